// Segment input of the user-space TCP stack.
#include "utcp_input.h"

#include <string.h>

#include <algorithm>

#include "tcpip_pkt.h"
#include "utcp_ev.h"
#include "utcp_fsm.h"
#include "utcp_output.h"
#include "utcp_pkt.h"
#include "utcp_timer.h"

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
    uint32_t total = _utcp_hdr16(ip + 2);
    if ((ip[0] >> 4) != 4 || ihl < UTCP_IP4_HDR || ip[9] != 6 || total < ihl + UTCP_TCP_HDR || total > m->length ||
        (_utcp_hdr16(ip + 6) & 0x3FFF) != 0) {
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
    *s = UtcpIn{ip, tcp, _utcp_hdr32(tcp + 4), _utcp_hdr32(tcp + 8), total - ihl - thl, _utcp_hdr16(tcp + 14),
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
    rip[3] = sizeof(hdr);
    rip[8] = 255;
    rip[9] = 6;
    memcpy(rip + 12, ip + 16, 4);
    memcpy(rip + 16, ip + 12, 4);
    memcpy(rtcp, tcp + 2, 2);
    memcpy(rtcp + 2, tcp, 2);
    uint32_t seq = 0, ack = 0;
    if (flags & UTCP_ACK) {
        seq = _utcp_hdr32(tcp + 8);
        rtcp[13] = UTCP_RST;
    } else {
        ack = _utcp_hdr32(tcp + 4) + seg_len;
        rtcp[13] = UTCP_RST | UTCP_ACK;
    }
    for (int i = 0; i < 4; i++) {
        rtcp[4 + i] = (uint8_t)(seq >> (24 - 8 * i));
        rtcp[8 + i] = (uint8_t)(ack >> (24 - 8 * i));
    }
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

// ---- Out-of-order queue and the SACK report ----

// What the queue keeps of each segment in its packet's control area,
// behind the stack's family byte: the sequence numbers it starts at and
// ends before (its FIN counted).
struct UtcpOooCb {
    UTCP_PKT_CB pkt;
    uint32_t seq;
    uint32_t end;
};
static_assert(offsetof(UtcpOooCb, pkt) == 0);
static_assert(sizeof(UtcpOooCb) <= MBUF_CTRL_SIZE);

static UtcpOooCb* _utcp_ooo_cb(MBUF* m) { return reinterpret_cast<UtcpOooCb*>(m->ctrl); }
static uint32_t _utcp_ooo_seq(MBUF* m) { return _utcp_ooo_cb(m)->seq; }
static uint32_t _utcp_ooo_end(MBUF* m) { return _utcp_ooo_cb(m)->end; }

static const uint8_t* _utcp_tcp_of(MBUF* m)
{
    const uint8_t* ip = _utcp_in_first(m);
    return ip + (ip[0] & 15) * 4u;
}

// Packets the queue may hold: a bound on what a peer can make it keep.
static uint32_t _utcp_ooo_cap(const UTCP_TCB* tcb)
{
    uint32_t mss = std::max<uint32_t>(_utcp_effective_mss(tcb), UTCP_MSS_FLOOR);
    return 64 + 2 * (tcb->rcv_buf / mss);
}

static void _utcp_ooo_link_after(UTCP_TCB* tcb, MBUF* prev, MBUF* m)
{
    MBUF* next = prev ? prev->next : tcb->ooo.head;
    m->next = next;
    (prev ? prev->next : tcb->ooo.head) = m;
    if (!next) {
        tcb->ooo.tail = m;
    }
    tcb->ooo_count++;
}

// Keeps a segment that lies ahead of RCV.NXT, in order of sequence number;
// one whose bytes the queue holds already is dropped, and so are the ones
// that the new segment covers whole. Segments mostly arrive after the last
// one kept, which the tail finds at once. False when it was not kept.
static bool _utcp_ooo_insert(UTCP_TCB* tcb, MBUF* m, const UtcpIn* s)
{
    uint32_t seq = s->seq;
    uint32_t end = seq + s->len + ((s->flags & UTCP_FIN) ? 1 : 0);
    UtcpOooCb* cb = _utcp_ooo_cb(m);
    cb->seq = seq;
    cb->end = end;
    if (tcb->ooo_count >= _utcp_ooo_cap(tcb)) {
        MBUF_Destroy(m);
        return false;
    }
    MBUF* prev = nullptr;
    if (tcb->ooo.tail && !_utcp_seq_gt(_utcp_ooo_seq(tcb->ooo.tail), seq)) {
        prev = tcb->ooo.tail;
    } else {
        for (MBUF* cur = tcb->ooo.head; cur && !_utcp_seq_gt(_utcp_ooo_seq(cur), seq); cur = cur->next) {
            prev = cur;
        }
    }
    if (prev && !_utcp_seq_lt(_utcp_ooo_end(prev), end)) {
        MBUF_Destroy(m);
        return false;
    }
    _utcp_ooo_link_after(tcb, prev, m);
    while (m->next && !_utcp_seq_gt(_utcp_ooo_end(m->next), end)) {
        MBUF* covered = m->next;
        m->next = covered->next;
        if (tcb->ooo.tail == covered) {
            tcb->ooo.tail = m;
        }
        MBUF_Destroy(covered);
        tcb->ooo_count--;
    }
    return true;
}

static bool _utcp_in_block(uint32_t x, uint32_t l, uint32_t r) { return !_utcp_seq_lt(x, l) && !_utcp_seq_gt(x, r); }

// The blocks for outgoing segments (RFC 2018): first the run of queued
// bytes that holds the latest segment, then the runs reported before, then
// the others from the lowest. One pass over the queue.
static void _utcp_sack_rebuild(UTCP_TCB* tcb, const uint32_t* newest)
{
    const UTCP_SACK_REPORT old = tcb->sack;
    uint32_t first[2] = {}, kept[4][2] = {}, others[4][2] = {};
    bool have_first = false;
    bool have_kept[4] = {};
    uint32_t n_others = 0;
    auto take = [&](uint32_t l, uint32_t r) {
        if (newest && _utcp_in_block(*newest, l, r - 1)) {
            first[0] = l;
            first[1] = r;
            have_first = true;
            return;
        }
        for (uint32_t i = 0; i < old.count; i++) {
            if (_utcp_in_block(old.block[i][0], l, r - 1)) {
                kept[i][0] = l;
                kept[i][1] = r;
                have_kept[i] = true;
                return;
            }
        }
        if (n_others < 4) {
            others[n_others][0] = l;
            others[n_others][1] = r;
            n_others++;
        }
    };
    bool open = false;
    uint32_t l = 0, r = 0;
    for (MBUF* m = tcb->ooo.head; m; m = m->next) {
        uint32_t ms = _utcp_ooo_seq(m), me = _utcp_ooo_end(m);
        if (open && _utcp_seq_gt(ms, r)) {
            take(l, r);
            open = false;
        }
        if (!open) {
            l = ms;
            r = me;
            open = true;
        } else if (_utcp_seq_gt(me, r)) {
            r = me;
        }
    }
    if (open) {
        take(l, r);
    }
    UTCP_SACK_REPORT rep = {};
    auto add = [&rep](const uint32_t b[2]) {
        for (uint32_t i = 0; i < rep.count; i++) {
            if (rep.block[i][0] == b[0]) {
                return;
            }
        }
        if (rep.count < 4) {
            rep.block[rep.count][0] = b[0];
            rep.block[rep.count][1] = b[1];
            rep.count++;
        }
    };
    if (have_first) {
        add(first);
    }
    for (uint32_t i = 0; i < old.count; i++) {
        if (have_kept[i]) {
            add(kept[i]);
        }
    }
    for (uint32_t i = 0; i < n_others; i++) {
        add(others[i]);
    }
    tcb->sack = rep;
}

// After a segment joined the queue: when it only extends a reported block
// (the usual case behind one hole), that block grows and moves to the
// front; otherwise the report is built again.
static void _utcp_sack_after_insert(UTCP_TCB* tcb, uint32_t seq, uint32_t end)
{
    UTCP_SACK_REPORT* rep = &tcb->sack;
    for (uint32_t i = 0; i < rep->count; i++) {
        if (!_utcp_in_block(seq, rep->block[i][0], rep->block[i][1])) {
            continue;
        }
        uint32_t right = _utcp_seq_gt(end, rep->block[i][1]) ? end : rep->block[i][1];
        for (uint32_t j = 0; j < rep->count; j++) {
            if (j != i && _utcp_in_block(rep->block[j][0], rep->block[i][0], right)) {
                _utcp_sack_rebuild(tcb, &seq);   // it reaches another block
                return;
            }
        }
        uint32_t left = rep->block[i][0];
        for (uint32_t j = i; j > 0; j--) {
            rep->block[j][0] = rep->block[j - 1][0];
            rep->block[j][1] = rep->block[j - 1][1];
        }
        rep->block[0][0] = left;
        rep->block[0][1] = right;
        return;
    }
    _utcp_sack_rebuild(tcb, &seq);
}

// Hands the queued segments that RCV.NXT has reached to the state machine;
// true when one was taken.
static bool _utcp_ooo_drain(UTCP_TCB* tcb)
{
    bool taken = false;
    while (tcb->state == UTCP_STATE_ESTABLISHED && !(tcb->status & UTCP_ST_DETACHED) && tcb->ooo.head) {
        MBUF* m = tcb->ooo.head;
        if (_utcp_seq_gt(_utcp_ooo_seq(m), tcb->rcv_nxt)) {
            break;
        }
        tcb->ooo.head = m->next;
        if (!tcb->ooo.head) {
            tcb->ooo.tail = nullptr;
        }
        m->next = nullptr;
        tcb->ooo_count--;
        if (!_utcp_seq_gt(_utcp_ooo_end(m), tcb->rcv_nxt)) {
            MBUF_Destroy(m);
            continue;
        }
        _utcp_fsm_dispatch(m, _utcp_tcp_of(m), tcb, nullptr);
        taken = true;
    }
    return taken;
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

// Whether a record may be split for a block that covers it in part. A peer
// could cut what is in flight into records of a byte each, every one with a
// buffer of its own; splits stop once the list holds twice the records that
// full-size segments need, and the part covered is then taken as not SACKed
// (it goes again whole if it is lost).
static bool _utcp_sack_may_split(const UTCP_TCB* tcb)
{
    uint32_t mss = std::max<uint32_t>(_utcp_effective_mss(tcb), UTCP_MSS_FLOOR);
    uint32_t full = (tcb->snd_nxt - tcb->snd_una) / mss + 1;
    return tcb->cc.packets_out < 2 * full;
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
        _utcp_sack_block(tcb, _utcp_hdr32(b), _utcp_hdr32(b + 4));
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
static uint32_t _utcp_plausible_tsecr(const UtcpIn* s)
{
    if (!(s->opt.present & UTCP_OPTP_TS) || s->opt.tsecr == 0) {
        return 0;
    }
    uint32_t age = (uint32_t)_utcp_now() - s->opt.tsecr;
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
        tcb->probes = 0;
        tcb->persist_backoff = 0;
        tcb->dupacks = 0;
        _utcp_rtt_update(_utcp_plausible_tsecr(s), s->tcp, tcb);
        _utcp_rto_update(tcb);
        partial = _utcp_cc_on_ack(tcb, flight, freed);
        if (tcb->snd_una != tcb->snd_nxt) {
            _utcp_rtx_timer_arm(tcb);
        } else if (tcb->rtx_kind == UTCP_RTX_RETRANSMIT) {
            _utcp_rtx_timer_stop(tcb);
        }
    } else if (s->ack == tcb->snd_una && s->len == 0 && !(s->flags & (UTCP_SYN | UTCP_FIN)) &&
               tcb->snd_una != tcb->snd_nxt && wnd == tcb->peer_wnd && tcb->dupacks < 255) {
        tcb->dupacks++;
    }
    if (!_utcp_seq_lt(s->ack, tcb->snd_una)) {
        tcb->peer_wnd = wnd;
    }
    if ((tcb->opt & UTCP_OPT_SACK) && s->opt.sack_count) {
        _utcp_in_sack(tcb, s);
    }
    _utcp_in_loss(tcb, partial);
}

// ---- Processing common to the synchronised states ----

// 0: the state machine takes the segment; -1: consumed here.
static int _utcp_in_common(UTCP_TCB* tcb, MBUF* m, const UtcpIn* s)
{
    int32_t off = (int32_t)(s->seq - tcb->rcv_nxt);
    uint32_t wnd = tcb->rcv_wnd;
    if (s->flags & UTCP_RST) {
        // RFC 5961: only a reset at RCV.NXT ends the connection; one
        // elsewhere in the window is answered with an ACK.
        if (off == 0) {
            return 0;
        }
        if (off > 0 && (uint32_t)off < wnd) {
            _utcp_send_ack_now(tcb);
        }
        MBUF_Destroy(m);
        return -1;
    }
    if (off > 0 && (uint32_t)off >= wnd) {
        _utcp_send_ack_now(tcb);
        MBUF_Destroy(m);
        return -1;
    }
    if (s->flags & UTCP_ACK) {
        if (_utcp_seq_gt(s->ack, tcb->snd_nxt)) {
            _utcp_send_ack_now(tcb);
            MBUF_Destroy(m);
            return -1;
        }
        _utcp_in_ack(tcb, s);
    }
    if ((tcb->opt & UTCP_OPT_TS) && (s->opt.present & UTCP_OPTP_TS) && !_utcp_seq_lt(s->opt.tsval, tcb->ts_recent) &&
        !_utcp_seq_gt(s->seq, tcb->last_ack_sent)) {
        tcb->ts_recent = s->opt.tsval;
    }
    uint32_t event = g_utcp_flags_event[s->flags];
    if (off > 0 && tcb->state == UTCP_STATE_ESTABLISHED && (s->len > 0 || (s->flags & UTCP_FIN)) &&
        (event == UTCP_EV_ACK || event == UTCP_EV_FIN)) {
        if (_utcp_ooo_insert(tcb, m, s)) {
            _utcp_sack_after_insert(tcb, s->seq, _utcp_ooo_end(m));   // m is queued
        }
        _utcp_send_ack_now(tcb);   // the duplicate ACK that tells the peer of the hole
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
    if (filled || (tcb->sack.count && !tcb->ooo.head)) {
        _utcp_sack_rebuild(tcb, nullptr);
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
    _utcp_ev_update(tcb);
}

static int _utcp_in_record(UTCP_TCB* tcb, MBUF* m, const UtcpIn* s, void* arg)
{
    _utcp_tcb_lock(tcb);
    if (tcb->status & UTCP_ST_DETACHED) {
        _utcp_tcb_unlock(tcb);
        return _utcp_reply_rst(tcb->ctx, m, arg);
    }
    tcb->last_rcv = _utcp_now();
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
        rc = _utcp_fsm_dispatch(m, s->tcp, tcb, arg);
        if (tcb->state == UTCP_STATE_ESTABLISHED && !(tcb->status & UTCP_ST_DETACHED)) {
            _utcp_try_send(tcb);
            _utcp_ev_update(tcb);
        }
    }
    _utcp_tcb_unlock(tcb);
    return rc;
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
    int phase = DEFER_Enter(&ctx->defer);
    UTCP_TCB* tcb = UTCPCTX_FindConn(ctx, &key);
    if (!tcb) {
        UTCP_TCB* l = UTCPCTX_FindListener(ctx, &key);
        if (l && l->listen) {
            tcb = _utcp_listen_find_child(l->listen, &key);
            tcb = tcb ? tcb : l;
        }
    }
    int rc = tcb ? _utcp_in_record(tcb, packet, &s, arg) : _utcp_reply_rst(ctx, packet, arg);
    DEFER_Leave(&ctx->defer, phase);
    return rc;
}
