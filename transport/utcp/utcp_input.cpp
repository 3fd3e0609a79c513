// Segment input of the user-space TCP stack.
#include "utcp_input.h"

#include <string.h>

#include <algorithm>

#include "mem_utl.h"
#include "tcpip_pkt.h"
#include "utcp_budget.h"
#include "utcp_ev.h"
#include "utcp_fsm.h"
#include "utcp_ooo.h"
#include "utcp_output.h"
#include "utcp_pkt.h"
#include "utcp_timer.h"

static constexpr char kModule[] = "utcp_input";

// Fast recovery, beside the open (0) and loss (1) states of the congestion
// state.
enum : uint16_t { UTCP_CC_RECOVERY = 3 };

// Duplicate acknowledgements, or segments SACKed above a hole, that tell a
// segment lost (RFC 5681, RFC 6675).
static constexpr uint32_t kDupThresh = 3;

// A received segment, its headers contiguous at the front of the packet.
struct UtcpIn {
    const uint8_t* ip;
    const uint8_t* tcp;
    uint32_t seq;
    uint32_t ack;
    uint32_t len;       // data bytes
    uint16_t win;
    uint8_t flags;
    UTCP_OPTIONS opt;
};

// ---- Checks ----

static const uint8_t* _utcp_in_first(MBUF* m)
{
    uint32_t n = 0;
    return _utcp_mbuf_first(m, &n);
}

// Lengths, fragments, both checksums; the headers made contiguous and the
// packet marked IPv4. -1 drops it.
static int _utcp_in_parse(UTCPCTX* ctx, MBUF* m, UtcpIn* s)
{
    if (m->length < UTCP_IP4_HDR + UTCP_TCP_HDR || _MBUF_MakeContinue(m, UTCP_IP4_HDR) != 0) {
        return -1;
    }
    const uint8_t* ip = _utcp_in_first(m);
    uint32_t ihl = (ip[0] & 15) * 4u;
    uint32_t total = MEM_GetBe16(ip + 2);
    if ((ip[0] >> 4) != 4 || ihl < UTCP_IP4_HDR || ip[9] != 6 || total < ihl + UTCP_TCP_HDR || total > m->length ||
        (MEM_GetBe16(ip + 6) & 0x3FFF) != 0) {
        return -1;
    }
    if (m->length > total) {
        MBUF_CutTail(m, m->length - total);
    }
    if (_MBUF_MakeContinue(m, ihl + UTCP_TCP_HDR) != 0) {
        return -1;
    }
    ip = _utcp_in_first(m);
    uint32_t thl = (ip[ihl + 12] >> 4) * 4u;
    if (thl < UTCP_TCP_HDR || ihl + thl > total || _MBUF_MakeContinue(m, ihl + thl) != 0) {
        return -1;
    }
    ip = _utcp_in_first(m);
    if (IP_Checksum(ip, ihl) != 0) {
        return -1;
    }
    _utcp_pkt_set_family(m, 2);
    const uint8_t* tcp = ip + ihl;
    if (_utcp_verify_checksum(ctx, m, ip, tcp) != 0) {
        return -1;
    }
    *s = UtcpIn{ip, tcp, MEM_GetBe32(tcp + 4), MEM_GetBe32(tcp + 8), total - ihl - thl, MEM_GetBe16(tcp + 14),
                tcp[13], UTCP_OPTIONS{}};
    if (thl > UTCP_TCP_HDR) {
        _utcp_parse_options(tcp + UTCP_TCP_HDR, thl - UTCP_TCP_HDR, tcp[13] & UTCP_SYN, &s->opt);
    }
    return 0;
}

// ---- The RST for a segment without a connection ----

// A sender that no RST may go to: unspecified, multicast, broadcast.
static bool _utcp_unanswerable(const uint8_t* addr)
{
    return (addr[0] == 0 && addr[1] == 0 && addr[2] == 0 && addr[3] == 0) || addr[0] >= 224;
}

int _utcp_reply_rst(UTCPCTX* ctx, MBUF* packet, void* arg)
{
    uint32_t first = 0;
    const uint8_t* ip = _utcp_mbuf_first(packet, &first);
    uint32_t ihl = ip ? (ip[0] & 15) * 4u : 0;
    if (!ip || first < UTCP_IP4_HDR || (ip[0] >> 4) != 4 || ihl < UTCP_IP4_HDR || first < ihl + UTCP_TCP_HDR) {
        MBUF_Destroy(packet);
        return -1;
    }
    const uint8_t* tcp = ip + ihl;
    uint8_t flags = tcp[13];
    if ((flags & UTCP_RST) || _utcp_unanswerable(ip + 12) || _utcp_unanswerable(ip + 16)) {
        MBUF_Destroy(packet);
        return -1;
    }
    uint32_t seg_len = _utcp_seg_datalen(packet, tcp) + ((flags & UTCP_SYN) ? 1 : 0) + ((flags & UTCP_FIN) ? 1 : 0);
    uint8_t hdr[UTCP_IP4_HDR + UTCP_TCP_HDR] = {};
    uint8_t* rip = hdr;
    uint8_t* rtcp = hdr + UTCP_IP4_HDR;
    rip[0] = 0x45;
    MEM_PutBe16(rip + 2, sizeof(hdr));
    rip[8] = 255;
    rip[9] = 6;
    memcpy(rip + 12, ip + 16, 4);
    memcpy(rip + 16, ip + 12, 4);
    memcpy(rtcp, tcp + 2, 2);
    memcpy(rtcp + 2, tcp, 2);
    uint32_t seq = 0, ack = 0;
    if (flags & UTCP_ACK) {
        seq = MEM_GetBe32(tcp + 8);
        rtcp[13] = UTCP_RST;
    } else {
        ack = MEM_GetBe32(tcp + 4) + seg_len;
        rtcp[13] = UTCP_RST | UTCP_ACK;
    }
    MEM_PutBe32(MEM_PutBe32(rtcp + 4, seq), ack);
    rtcp[12] = 5 << 4;
    uint16_t sum = IP_Checksum(rip, UTCP_IP4_HDR);
    memcpy(rip + 10, &sum, 2);
    uint32_t saddr, daddr;
    memcpy(&saddr, rip + 12, 4);
    memcpy(&daddr, rip + 16, 4);
    sum = TCP_Checksum(rtcp, UTCP_TCP_HDR, saddr, daddr);
    memcpy(rtcp + 16, &sum, 2);
    MBUF_Destroy(packet);
    MBUF* m = MBUF_CreateFromBuf(UTCP_HEADROOM, hdr, sizeof(hdr), 2);
    if (!m) {
        return -1;
    }
    _utcp_pkt_set_family(m, 2);
    return _utcp_ctx_output(ctx, m, nullptr, arg);
}

// ---- Acknowledgements ----

static UTCP_SEG* _utcp_seg_at(UTCP_LIST* l) { return UTCP_CONTAINER(l, UTCP_SEG, link); }

static uint32_t _utcp_seg_len(const UTCP_SEG* seg) { return seg->mbuf ? seg->mbuf->length : 0; }

static void _utcp_dec16(uint16_t* n)
{
    if (*n) {
        (*n)--;
    }
}

static void _utcp_mark_sacked(UTCP_SEG* seg, UTCP_CC* cc)
{
    if (seg->flags & UTCP_SEG_LOST) {
        _utcp_dec16(&cc->lost);
    }
    if (seg->flags & UTCP_SEG_RETRANS) {
        _utcp_dec16(&cc->retrans);
    }
    cc->sacked++;
    seg->flags = UTCP_SEG_SACKED;
}

// Marks the retransmission-list records that one SACK block covers,
// splitting a record that the block covers only in part.
static void _utcp_sack_block(UTCP_TCB* tcb, uint32_t left, uint32_t right)
{
    if (!_utcp_seq_gt(right, left) || _utcp_seq_gt(right, tcb->snd_nxt) || !_utcp_seq_gt(right, tcb->snd_una)) {
        return;
    }
    if (_utcp_seq_lt(left, tcb->snd_una)) {
        left = tcb->snd_una;
    }
    for (UTCP_LIST* l = tcb->rtx_list.next; l != &tcb->rtx_list; l = l->next) {
        UTCP_SEG* seg = _utcp_seg_at(l);
        uint32_t s0 = seg->seq, s1 = seg->seq + _utcp_seg_len(seg);
        if (!_utcp_seq_gt(s1, left) || (seg->flags & UTCP_SEG_SACKED)) {
            continue;
        }
        if (!_utcp_seq_lt(s0, right)) {
            break;
        }
        if (_utcp_seq_lt(s0, left)) {
            if (_utcp_sack_may_split(tcb)) {
                _utcp_rtx_split(tcb, left - s0, seg);   // the covered part is the next record
            }
            continue;
        }
        if (_utcp_seq_gt(s1, right) && (!_utcp_sack_may_split(tcb) || _utcp_rtx_split(tcb, right - s0, seg) != 0)) {
            break;
        }
        _utcp_mark_sacked(seg, &tcb->cc);
    }
}

static void _utcp_in_sack(UTCP_TCB* tcb, const UtcpIn* s)
{
    for (uint32_t i = 0; i < s->opt.sack_count; i++) {
        const uint8_t* b = s->opt.sack + 8 * i;
        _utcp_sack_block(tcb, MEM_GetBe32(b), MEM_GetBe32(b + 4));
    }
}

// Records below the recovery point with kDupThresh SACKed records above
// them are lost (RFC 6675); without SACK, the first record is, when asked.
static void _utcp_mark_losses(UTCP_TCB* tcb, bool first)
{
    UTCP_CC* cc = &tcb->cc;
    if (tcb->opt & UTCP_OPT_SACK) {
        uint32_t above = 0;
        for (UTCP_LIST* l = tcb->rtx_list.prev; l != &tcb->rtx_list; l = l->prev) {
            UTCP_SEG* seg = _utcp_seg_at(l);
            if (seg->flags & UTCP_SEG_SACKED) {
                above++;
            } else if (seg->flags == 0 && above >= kDupThresh && _utcp_seq_lt(seg->seq, tcb->recovery)) {
                _utcp_seg_mark_lost(seg, cc);
            }
        }
    }
    UTCP_SEG* head = _utcp_seg_at(tcb->rtx_list.next);
    if (first && head->flags == 0) {
        _utcp_seg_mark_lost(head, cc);
    }
}

// The first segment's retransmission is lost too when kDupThresh segments
// sent after it was resent have been SACKed: it is resent once more rather
// than left to the retransmission timer.
static void _utcp_rescue_first(UTCP_TCB* tcb)
{
    UTCP_SEG* head = _utcp_seg_at(tcb->rtx_list.next);
    if (!(head->flags & UTCP_SEG_RETRANS) || (head->flags & UTCP_SEG_SACKED)) {
        return;
    }
    if (head->seq != tcb->rescue_seq) {
        // A new first segment: only what is sent from now on can tell.
        tcb->rescue_seq = head->seq;
        tcb->rescue_nxt = tcb->snd_nxt;
        return;
    }
    uint32_t later = 0;
    for (UTCP_LIST* l = tcb->rtx_list.prev; l != &tcb->rtx_list && later < kDupThresh; l = l->prev) {
        UTCP_SEG* seg = _utcp_seg_at(l);
        if (_utcp_seq_lt(seg->seq, tcb->rescue_nxt)) {
            break;
        }
        later += (seg->flags & UTCP_SEG_SACKED) != 0;
    }
    if (later >= kDupThresh) {
        _utcp_seg_mark_lost(head, &tcb->cc);
        tcb->rescue_nxt = tcb->snd_nxt;
        _utcp_retransmit_hole(tcb);
    }
}

// Fast retransmit and fast recovery; after a timeout, the segments marked
// lost go out again as acknowledgements open the window.
static void _utcp_in_loss(UTCP_TCB* tcb, bool partial)
{
    UTCP_CC* cc = &tcb->cc;
    if (_utcp_list_empty(&tcb->rtx_list)) {
        return;
    }
    if (cc->state == UTCP_CC_LOSS) {
        _utcp_retransmit_lost(tcb);
        return;
    }
    bool enter = cc->state == UTCP_CC_OPEN && (tcb->dupacks >= kDupThresh || cc->sacked >= kDupThresh);
    if (enter) {
        if (tcb->cc_ops && tcb->cc_ops->ssthresh) {
            cc->ssthresh = tcb->cc_ops->ssthresh(cc);
        }
        cc->cwnd = std::max<uint16_t>(cc->ssthresh, 2);
        tcb->recovery = tcb->rescue_nxt = tcb->snd_nxt;
        tcb->rescue_seq = tcb->snd_una;
        CC_SetState(UTCP_CC_RECOVERY, tcb->cc_ops, cc);
    }
    if (cc->state != UTCP_CC_RECOVERY) {
        return;
    }
    // Without SACK the first segment is taken as lost on entry and after
    // each partial acknowledgement (RFC 6582); with SACK the blocks tell.
    _utcp_mark_losses(tcb, !(tcb->opt & UTCP_OPT_SACK) ? (enter || partial) : (enter && cc->sacked == 0));
    if (enter) {
        _utcp_retransmit_hole(tcb);   // the fast retransmit, whatever the window
    } else if (tcb->opt & UTCP_OPT_SACK) {
        _utcp_rescue_first(tcb);
    }
    _utcp_retransmit_lost(tcb);
}

// Congestion control on an acknowledgement that took SND.UNA forward;
// true when it was a partial one during recovery.
static bool _utcp_cc_on_ack(UTCP_TCB* tcb, uint16_t flight, uint32_t freed)
{
    UTCP_CC* cc = &tcb->cc;
    if (cc->state != UTCP_CC_OPEN) {
        if (_utcp_seq_lt(tcb->snd_una, tcb->recovery)) {
            if (cc->state == UTCP_CC_RECOVERY) {
                return true;
            }
        } else {
            if (cc->state == UTCP_CC_RECOVERY) {
                cc->cwnd = std::max<uint16_t>(cc->ssthresh, 2);
            }
            CC_SetState(UTCP_CC_OPEN, tcb->cc_ops, cc);
        }
    }
    if (tcb->cc_ops && tcb->cc_ops->on_ack) {
        tcb->cc_ops->on_ack(flight, (uint16_t)std::min<uint32_t>(freed, 0xFFFF), cc);
    }
    return false;
}

// An echoed timestamp that this side can have sent within the longest RTO.
static uint32_t _utcp_plausible_tsecr(const UTCP_TCB* tcb, const UtcpIn* s)
{
    if (!(s->opt.present & UTCP_OPTP_TS) || s->opt.tsecr == 0) {
        return 0;
    }
    uint32_t age = _utcp_ts_now(tcb) - s->opt.tsecr;
    return age <= UTCP_RTO_MAX ? s->opt.tsecr : 0;
}

static void _utcp_in_ack(UTCP_TCB* tcb, const UtcpIn* s)
{
    uint32_t wnd = (s->flags & UTCP_SYN) ? s->win : (uint32_t)s->win << tcb->snd_wscale;
    bool partial = false;
    if (_utcp_seq_gt(s->ack, tcb->snd_una)) {
        uint16_t flight = _cc_in_flight(&tcb->cc);
        uint32_t acked = s->ack - tcb->snd_una;
        tcb->snd_una = s->ack;
        uint32_t freed = _utcp_rtx_trim(acked, tcb);
        tcb->rtx_tries = 0;
        tcb->persist_backoff = 0;
        tcb->dupacks = 0;
        _utcp_rtt_update(_utcp_plausible_tsecr(tcb, s), s->tcp, tcb);
        _utcp_rto_update(tcb);
        partial = _utcp_cc_on_ack(tcb, flight, freed);
        if (tcb->snd_una != tcb->snd_nxt) {
            _utcp_rtx_timer_arm(tcb);
        } else if (tcb->rtx_kind == UTCP_RTX_RETRANSMIT) {
            _utcp_rtx_timer_stop(tcb);
        }
    } else if (s->ack == tcb->snd_una && s->len == 0 && !(s->flags & (UTCP_SYN | UTCP_FIN)) &&
               !_utcp_seq_lt(s->seq, tcb->rcv_nxt) &&
               tcb->snd_una != tcb->snd_nxt && wnd == tcb->peer_wnd && tcb->dupacks < 255) {
        tcb->dupacks++;
    }
    if (!_utcp_seq_lt(s->ack, tcb->snd_una)) {
        _utcp_set_peer_wnd(tcb, wnd);
    }
    if ((tcb->opt & UTCP_OPT_SACK) && s->opt.sack_count) {
        _utcp_in_sack(tcb, s);
    }
    _utcp_in_loss(tcb, partial);
}

// ---- Processing common to the synchronised states ----

// The answer to a segment that is not taken (RFC 9293 3.10.7.4: every
// unacceptable segment but a RST is answered with an ACK), within the
// budgets of answers; the segment is dropped.
static int _utcp_in_answer(UTCP_TCB* tcb, MBUF* m)
{
    if (_utcp_answer_allowed(tcb)) {
        _utcp_send_ack_now(tcb);
    }
    MBUF_Destroy(m);
    return -1;
}

static int _utcp_in_drop(MBUF* m)
{
    MBUF_Destroy(m);
    return -1;
}

// A segment that brings nothing at or after RCV.NXT (RFC 9293 3.10.7.4): no
// byte, its FIN counted, from RCV.NXT on, or empty and before RCV.NXT (the
// peer's keepalive probe).
static bool _utcp_in_old(const UTCP_TCB* tcb, const UtcpIn* s)
{
    uint32_t n = s->len + ((s->flags & UTCP_FIN) ? 1 : 0);
    return n ? !_utcp_seq_gt(s->seq + n, tcb->rcv_nxt) : _utcp_seq_lt(s->seq, tcb->rcv_nxt);
}

// Old segments that the state machine answers itself: data sent again on
// an established connection (counted as such), and the peer's FIN sent
// again in the states that wait for the close to end.
static bool _utcp_fsm_answers_old(const UTCP_TCB* tcb, const UtcpIn* s, uint32_t event)
{
    if (tcb->state == UTCP_STATE_ESTABLISHED) {
        return event == UTCP_EV_ACK && s->len > 0;
    }
    bool again = event == UTCP_EV_FIN && tcb->rcv_nxt == s->seq + s->len + 1;
    return again && (tcb->state == UTCP_STATE_CLOSING || tcb->state == UTCP_STATE_LASTACK ||
                     tcb->state == UTCP_STATE_TIMEWAIT);
}

// TS.Recent stops being valid after 24 days without an update (RFC 7323
// 5.5), in ticks.
static constexpr uint64_t kPawsIdleTicks = 24ull * 24 * 3600 * UTCP_TICKS_PER_SEC;

// A segment's TSval against TS.Recent (RFC 7323 5.3): older than a valid
// TS.Recent (PAWS drops it), or not (TS.Recent may take it).
static bool _utcp_ts_older(const UTCP_TCB* tcb, const UtcpIn* s)
{
    return _utcp_seq_lt(s->opt.tsval, tcb->ts_recent) && _utcp_now() - tcb->ts_recent_at < kPawsIdleTicks;
}

static bool _utcp_ts_in_use(const UTCP_TCB* tcb, const UtcpIn* s)
{
    return (tcb->opt & UTCP_OPT_TS) && (s->opt.present & UTCP_OPTP_TS);
}

// An old duplicate by its timestamp (PAWS, RFC 7323 5.3).
static bool _utcp_in_paws(const UTCP_TCB* tcb, const UtcpIn* s) { return _utcp_ts_in_use(tcb, s) && _utcp_ts_older(tcb, s); }

// An acknowledgement that this side can take (RFC 5961 5.2):
// SND.UNA - MAX.SND.WND <= SEG.ACK <= SND.NXT.
static bool _utcp_in_ack_acceptable(const UTCP_TCB* tcb, uint32_t ack)
{
    return !_utcp_seq_gt(ack, tcb->snd_nxt) && !_utcp_seq_lt(ack, tcb->snd_una - _utcp_max_snd_wnd(tcb));
}

// New data for a connection that the application closed, which nobody
// will read (RFC 1122 4.2.2.13): the application gave it up in FINWAIT1 and
// FINWAIT2, and in ESTABLISHED with its FIN owed.
static bool _utcp_in_unreadable(const UTCP_TCB* tcb, const UtcpIn* s)
{
    bool closed = tcb->state == UTCP_STATE_FINWAIT1 || tcb->state == UTCP_STATE_FINWAIT2 ||
                  (tcb->status & UTCP_ST_FIN_OWED);
    return closed && s->len > 0 && _utcp_seq_gt(s->seq + s->len, tcb->rcv_nxt);
}

// A segment that the acceptability tests let through: the peer is alive
// (the keepalive counts from it and its probes are answered), and its
// timestamp becomes TS.Recent (RFC 7323 4.3) when it is at or before
// Last.ACK.sent and not older than TS.Recent, or TS.Recent went stale
// (RFC 7323 5.5, as Linux takes it).
static void _utcp_in_accepted(UTCP_TCB* tcb, const UtcpIn* s)
{
    tcb->last_rcv = _utcp_now();
    tcb->probes = 0;
    if (_utcp_ts_in_use(tcb, s) && !_utcp_ts_older(tcb, s) && !_utcp_seq_gt(s->seq, tcb->last_ack_sent)) {
        _utcp_ts_recent_set(tcb, s->opt.tsval);
    }
}

// The checks of RFC 9293 3.10.7.4 with RFC 5961 and RFC 7323, in their
// order, and the acknowledgement. 0: the state machine takes the segment;
// -1: consumed here.
static int _utcp_in_common(UTCP_TCB* tcb, MBUF* m, const UtcpIn* s)
{
    int32_t off = (int32_t)(s->seq - tcb->rcv_nxt);
    uint32_t wnd = tcb->rcv_wnd;
    if (s->flags & UTCP_RST) {
        // RFC 5961 3.2: only a reset at RCV.NXT ends the connection; one
        // elsewhere in the window gets a challenge ACK.
        if (off == 0) {
            return 0;
        }
        return off > 0 && (uint32_t)off < wnd ? _utcp_in_answer(tcb, m) : _utcp_in_drop(m);
    }
    // RFC 5961 4.2: a SYN on a synchronised connection gets a challenge
    // ACK wherever it lies, so that a peer that lost the connection learns
    // of it (its RST at RCV.NXT ends this one). An old duplicate by its
    // timestamp, or a segment beyond the window, gets an ACK.
    if ((s->flags & UTCP_SYN) || _utcp_in_paws(tcb, s) || (off > 0 && (uint32_t)off >= wnd)) {
        return _utcp_in_answer(tcb, m);
    }
    // Fifth check: without the ACK bit a segment is dropped, whatever it
    // carries; an acknowledgement out of range gets a challenge ACK.
    if (!(s->flags & UTCP_ACK)) {
        return _utcp_in_drop(m);
    }
    if (!_utcp_in_ack_acceptable(tcb, s->ack)) {
        return _utcp_in_answer(tcb, m);
    }
    _utcp_in_ack(tcb, s);
    uint32_t event = g_utcp_flags_event[s->flags];
    bool old = _utcp_in_old(tcb, s);
    if (old && !_utcp_fsm_answers_old(tcb, s, event)) {
        return _utcp_in_answer(tcb, m);
    }
    if (!old) {
        _utcp_in_accepted(tcb, s);
    }
    if (_utcp_in_unreadable(tcb, s)) {
        // Answered as Linux does, with a RST <SEQ=SEG.ACK>, and the
        // connection ends.
        _utcp_reply_rst(tcb->ctx, m, tcb->out_arg);
        _utcp_tcb_kill(tcb);
        return -1;
    }
    if (off > 0 && (s->len > 0 || (s->flags & UTCP_FIN))) {
        // Kept out of order on an established connection; past it nothing
        // more is kept. Either way the duplicate ACK tells the peer of the
        // hole.
        if (tcb->state == UTCP_STATE_ESTABLISHED && (event == UTCP_EV_ACK || event == UTCP_EV_FIN)) {
            uint32_t headers = (uint32_t)(s->tcp - s->ip) + (s->tcp[12] >> 4) * 4u;
            if (MBUF* run = _utcp_ooo_insert(tcb, m, headers, s->seq, (s->flags & UTCP_FIN) != 0)) {
                _utcp_sack_note(tcb, run);
            }
            m = nullptr;
        }
        MBUF_Destroy(m);
        _utcp_send_ack_now(tcb);
        return -1;
    }
    return 0;
}

// After the state machine: segments now in order, what the window lets go
// out, the owed FIN, the acknowledgement of new data and readiness.
static void _utcp_in_after(UTCP_TCB* tcb, uint32_t rcv_before)
{
    bool filled = _utcp_ooo_drain(tcb);
    if (tcb->status & UTCP_ST_DETACHED) {
        return;
    }
    if (tcb->state != UTCP_STATE_ESTABLISHED && tcb->ooo.head) {
        _utcp_ooo_free(tcb);   // what lay beyond the peer's FIN
    }
    if (tcb->sack.count || tcb->ooo.head) {
        _utcp_sack_rebuild(tcb);
    }
    if (tcb->state == UTCP_STATE_ESTABLISHED || tcb->state == UTCP_STATE_CLOSEWAIT) {
        _utcp_try_send(tcb);
        _utcp_send_owed_fin(tcb);
        _utcp_persist_check(tcb);
    }
    if (tcb->rcv_nxt != rcv_before && _utcp_seq_gt(tcb->rcv_nxt, tcb->last_ack_sent)) {
        if (filled || tcb->ooo.head) {
            _utcp_send_ack(tcb);
        } else {
            _utcp_delay_ack(tcb);
        }
    }
    _utcp_ev_after_segment(tcb);
}

// Under the state lock, a record still attached.
static int _utcp_in_live(UTCP_TCB* tcb, MBUF* m, const UtcpIn* s, void* arg)
{
    int rc = -1;
    if (tcb->state >= UTCP_STATE_ESTABLISHED) {
        uint32_t rcv_before = tcb->rcv_nxt;
        if (_utcp_in_common(tcb, m, s) == 0) {
            rc = _utcp_fsm_dispatch(m, s->tcp, tcb, arg);
        }
        _utcp_in_after(tcb, rcv_before);
    } else if (tcb->state == UTCP_STATE_SYNSENT && (s->flags & UTCP_RST) &&
               (!(s->flags & UTCP_ACK) || s->ack != tcb->snd_nxt)) {
        MBUF_Destroy(m);   // a reset that does not answer our SYN
    } else {
        tcb->last_rcv = _utcp_now();
        rc = _utcp_fsm_dispatch(m, s->tcp, tcb, arg);
        if (tcb->state == UTCP_STATE_ESTABLISHED && !(tcb->status & UTCP_ST_DETACHED)) {
            _utcp_try_send(tcb);
            _utcp_ev_update(tcb);
        }
    }
    return rc;
}

static int _utcp_in_record(UTCP_TCB* tcb, MBUF* m, const UtcpIn* s, void* arg)
{
    {
        MUTEX_GUARD hold(&tcb->state_lock, kModule, __LINE__);
        if (!(tcb->status & UTCP_ST_DETACHED)) {
            return _utcp_in_live(tcb, m, s, arg);
        }
    }
    return _utcp_reply_rst(tcb->ctx, m, arg);
}

int UTCPCTX_Input(UTCPCTX* ctx, MBUF* packet, void* arg)
{
    UtcpIn s;
    if (!packet) {
        return -1;
    }
    if (_utcp_in_parse(ctx, packet, &s) != 0) {
        MBUF_Destroy(packet);
        return -1;
    }
    UTCP_KEY key = {};
    memcpy(&key.lport, s.tcp + 2, 2);
    memcpy(&key.rport, s.tcp, 2);
    memcpy(key.laddr, s.ip + 16, 4);
    memcpy(key.raddr, s.ip + 12, 4);
    DEFER_SECTION section(&ctx->defer);
    UTCP_TCB* tcb = UTCPCTX_FindConn(ctx, &key);
    if (!tcb) {
        UTCP_TCB* l = UTCPCTX_FindListener(ctx, &key);
        if (l && l->listen) {
            tcb = _utcp_listen_find_child(l->listen, &key);
            tcb = tcb ? tcb : l;
        }
    }
    return tcb ? _utcp_in_record(tcb, packet, &s, arg) : _utcp_reply_rst(ctx, packet, arg);
}
