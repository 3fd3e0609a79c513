// State machine of the user-space TCP stack.
#include "utcp_fsm.h"

#include <string.h>

#include <algorithm>
#include <atomic>

#include "mem_utl.h"
#include "utcp_budget.h"
#include "utcp_ev.h"
#include "utcp_input.h"
#include "utcp_output.h"
#include "utcp_timer.h"

static constexpr char kModule[] = "utcp_fsm";

// Indexed by state number, so the order here has to match the state enumeration; _utcp_state_name
// guards indexes past the end.
const char* const g_utcp_state_names[UTCP_STATE_COUNT] = {
    "CLOSED",   "LISTEN",  "SYNSENT", "SYNRECEIVED", "ESTABLISHED", "CLOSEWAIT",
    "FINWAIT1", "CLOSING", "LASTACK", "FINWAIT2",    "TIMEWAIT",
};

// Indexed by event number in the same order as the table columns; the trailing null is an extra
// slot beyond UTCP_EV_COUNT.
const char* const g_utcp_event_names[UTCP_EV_COUNT + 1] = {
    "SYN", "SYNACK", "FIN", "ACK", "RST", "NONE", "TIMEOUT", nullptr,
};

// Maps a TCP flags byte to an event. As a zero-filled static it reads UTCP_EV_SYN (0) for every
// byte until _utcp_fsm_init fills it, which is why the dispatcher calls the init before each
// lookup.
uint32_t g_utcp_flags_event[256];

const char* _utcp_state_name(uint8_t state)
{
    // Any value from UTCP_STATE_COUNT up gets the fixed text instead of indexing past the array.
    return state < UTCP_STATE_COUNT ? g_utcp_state_names[state] : "unknown";
}

// ---- Log lines ----

static constexpr char kNoMemory[] = "Failed to create TCP proxy data block due to insufficient memory.";
static constexpr char kSynAckFailed[] = "Failed to send SYN ACK packet.";
static constexpr char kFinFailedEst[] = "Failed to send FIN packet when Established state close.";
static constexpr char kFinFailedCloseWait[] = "Failed to send FIN packet when CloseWait state close.";

// A line about a record: the format's first two conversions are the role
// (capitalised when asked) and the handle text, then one number if any.
static void _utcp_log_tcb(UTCP_TCB* tcb, uint32_t bit, const char* format, bool capital)
{
    // The handle text is formatted only when this log bit is on, so a disabled log costs one
    // check.
    if (_utcp_log_on(tcb->ctx, bit)) {
        char text[UTCP_TEXT_SIZE];
        _utcp_log(tcb->ctx, bit, format, _utcp_role(tcb, capital), _utcp_tcb_to_string(tcb, text, sizeof(text)));
    }
}

// The line is logged before the assignment, so it prints the old state first and the new state
// second, for example "ESTABLISHED -> FINWAIT1".
void _utcp_fsm_set_state(uint8_t state, UTCP_TCB* tcb)
{
    if (_utcp_log_on(tcb->ctx, UTCP_LOG_APP)) {
        char text[UTCP_TEXT_SIZE];
        _utcp_log(tcb->ctx, UTCP_LOG_APP, "%s [%s] state migrated: %s -> %s.\r\n", _utcp_role(tcb, true),
                  _utcp_tcb_to_string(tcb, text, sizeof(text)), _utcp_state_name(tcb->state),
                  _utcp_state_name(state));
    }
    tcb->state = state;
}

// ---- Segment fields ----

static const uint8_t* _utcp_ip_of(MBUF* packet)
{
    // The length of the first block is not used. The caller only needs the pointer to the IP
    // header that opens the block.
    uint32_t len = 0;
    return _utcp_mbuf_first(packet, &len);
}

uint32_t _utcp_seg_datalen(MBUF* packet, const uint8_t* tcp)
{
    // Both the IP header and the TCP header are read from the first block of the packet.
    const uint8_t* ip = _utcp_ip_of(packet);
    // The high nibble of byte 12 is the TCP data offset in 32-bit words. For example, 0x80 gives 8
    // * 4 = 32 header bytes.
    uint32_t thl = (tcp[12] >> 4) * 4u;
    uint32_t total, hdr;
    // Family 2 reads the IPv4 layout: total length at offset 2 covers the IP header too, so the
    // IHL (low nibble of byte 0, times 4) is subtracted. Example: total 100, IHL 5 (20 bytes), TCP
    // 32, so 48 data bytes.
    if (_utcp_pkt_family(packet) == 2) {
        total = MEM_GetBe16(ip + 2);
        hdr = (ip[0] & 15) * 4u + thl;
    } else {
        // The other family reads the payload length at offset 4, which excludes the fixed header,
        // so only the TCP header is subtracted. Example: 52 - 32 = 20.
        total = MEM_GetBe16(ip + 4);
        hdr = thl;
    }
    // A length that is not larger than the headers yields 0 rather than wrapping the unsigned
    // subtraction.
    return total > hdr ? total - hdr : 0;
}

// The sequence number, acknowledgement number and window are read big-endian from their fixed
// offsets 4, 8 and 14 in the TCP header.
static uint32_t _utcp_seq(const uint8_t* tcp) { return MEM_GetBe32(tcp + 4); }
static uint32_t _utcp_ack(const uint8_t* tcp) { return MEM_GetBe32(tcp + 8); }
static uint16_t _utcp_win(const uint8_t* tcp) { return MEM_GetBe16(tcp + 14); }

static void _utcp_options_of(const uint8_t* tcp, int syn, UTCP_OPTIONS* o)
{
    *o = UTCP_OPTIONS{};
    // Options exist only when the header is longer than the fixed part. With a data offset of 8,
    // the 12 bytes after UTCP_TCP_HDR are parsed. The syn argument tells the parser that the
    // segment is a SYN.
    uint32_t thl = (tcp[12] >> 4) * 4u;
    if (thl > UTCP_TCP_HDR) {
        _utcp_parse_options(tcp + UTCP_TCP_HDR, thl - UTCP_TCP_HDR, syn, o);
    }
}

// Keeps the value between UTCP_MSS_FLOOR and 0xFFFF, so it fits the uint16_t return. For example,
// 40 becomes 64 and 70000 becomes 65535.
uint16_t _utcp_mss_floor(uint32_t mss) { return (uint16_t)std::clamp<uint32_t>(mss, UTCP_MSS_FLOOR, 0xFFFF); }

// The four-tuple of a connection made for the sender of a segment.
static void _utcp_key_from(MBUF* packet, const uint8_t* tcp, UTCP_TCB* c)
{
    // The new connection is keyed from the sender's point of view. The segment's destination port
    // and address (TCP offset 2, IP offset 16) become local, and its source (TCP offset 0, IP
    // offset 12) becomes remote. The bytes are copied in network order.
    const uint8_t* ip = _utcp_ip_of(packet);
    memcpy(&c->key.lport, tcp + 2, 2);
    memcpy(&c->key.rport, tcp, 2);
    memcpy(c->key.laddr, ip + 16, 4);
    memcpy(c->key.raddr, ip + 12, 4);
    _utcp_ts_offset_set(c);
}

// ---- Options and the RTT estimator ----

void _utcp_apply_syn_options(uint16_t own_mss, const UTCP_OPTIONS* o, UTCP_TCB* tcb)
{
    // The connection uses the smaller of the peer's announced MSS and its own, or its own when the
    // peer sent none. It is then raised to the floor: a peer announcing 536 against own 1460 gives
    // 536, and 20 gives 64.
    uint32_t mss = (o->present & UTCP_OPTP_MSS) ? std::min<uint32_t>(o->mss, own_mss) : own_mss;
    tcb->mss = _utcp_mss_floor(mss);
    // Window scaling is turned on only when this side offered it and the peer answered. Both shift
    // counts are fixed here: the peer's for its windows, and this side's from want_wscale.
    if ((o->present & UTCP_OPTP_WS) && (tcb->opt & UTCP_OPT_WS_OFFER)) {
        tcb->opt |= UTCP_OPT_WS;
        tcb->snd_wscale = o->wscale;
        tcb->rcv_wscale = tcb->want_wscale;
    }
    // SACK, if set at init or inherited, is dropped when the peer did not send SACK-permitted. It
    // is never turned on here.
    if (!(o->present & UTCP_OPTP_SACK_OK)) {
        tcb->opt &= ~UTCP_OPT_SACK;
    }
    // Timestamps need both an offer and a peer option. A zero TSval does not enable them, and
    // TS.Recent is seeded from the peer's first value.
    if ((o->present & UTCP_OPTP_TS) && (tcb->opt & UTCP_OPT_TS_OFFER) && o->tsval != 0) {
        _utcp_ts_recent_set(tcb, o->tsval);
        tcb->opt |= UTCP_OPT_TS;
    }
}

void _utcp_ts_recent_set(UTCP_TCB* tcb, uint32_t tsval)
{
    tcb->ts_recent = tsval;
    tcb->ts_recent_at = _utcp_now();
}

// Samples one RTT in ticks and folds it into srtt (kept times 8) and rtt_dev (kept times 4); the
// caller follows with _utcp_rto_update.
void _utcp_rtt_update(uint32_t tsecr, const uint8_t* tcp, UTCP_TCB* tcb)
{
    uint32_t now = (uint32_t)_utcp_now();
    uint32_t m;
    // A timestamp echo is preferred. Otherwise the timed sequence started at rtt_start counts only
    // when this segment acknowledges past rtt_seq. Without either, no sample is taken.
    if ((tcb->opt & UTCP_OPT_TS) && tsecr != 0) {
        m = _utcp_ts_now(tcb) - tsecr;
    } else if (tcb->rtt_start != 0 && tcp && _utcp_ack(tcp) > tcb->rtt_seq) {
        m = now - tcb->rtt_start;
    } else {
        return;
    }
    // A zero measurement is counted as 1 tick, so that srtt never stays 0, which is the "no
    // estimate yet" marker below.
    if (m == 0) {
        m = 1;
    }
    // First sample, m = 10: srtt = 80, rtt_dev = 20, rttvar = max(20, 20) = 20, so the RTO becomes
    // 80/8 + 20 = 30.
    if (tcb->srtt == 0) {
        tcb->srtt = 8 * m;
        tcb->rtt_dev = 2 * m;
        tcb->rtt_dev_max = tcb->rttvar = std::max<uint32_t>(2 * m, 20);
        tcb->rtt_seq = tcb->rtt_start = 0;
        return;
    }
    // Fixed-point step: adding err moves srtt/8 by err/8. Next sample m = 18: err = 18 - 10 = 8
    // and srtt = 88. The deviation becomes 20 - 5 + 8 = 23, which then lifts rtt_dev_max and
    // rttvar to 23.
    int32_t err = (int32_t)(m - tcb->srtt / 8);
    tcb->srtt += (uint32_t)err;
    if (err >= 0) {
        tcb->rtt_dev = tcb->rtt_dev - tcb->rtt_dev / 4 + (uint32_t)err;
    } else if ((uint32_t)-err > tcb->rtt_dev / 4) {
        tcb->rtt_dev = tcb->rtt_dev - tcb->rtt_dev / 32 + (uint32_t)-err / 8;
    } else {
        tcb->rtt_dev = tcb->rtt_dev - tcb->rtt_dev / 4 + (uint32_t)-err;
    }
    if (tcb->rtt_dev > tcb->rtt_dev_max) {
        tcb->rtt_dev_max = tcb->rtt_dev;
        if (tcb->rtt_dev_max > tcb->rttvar) {
            tcb->rttvar = tcb->rtt_dev_max;
        }
    }
    // Once the timed sequence is acknowledged (rtt_seq below snd_una), rttvar decays a quarter of
    // the way toward this round's peak deviation. Timing is then re-armed, and the peak restarts
    // at 20.
    if (tcb->rtt_seq < tcb->snd_una) {
        if (tcb->rtt_dev_max < tcb->rttvar) {
            tcb->rttvar -= (tcb->rttvar - tcb->rtt_dev_max) / 4;
        }
        tcb->rtt_seq = tcb->rtt_start = 0;
        tcb->rtt_dev_max = 20;
    }
}

// RTO = srtt/8 + rttvar, capped at UTCP_RTO_MAX. For example, srtt 88 and rttvar 23 give 34.
void _utcp_rto_update(UTCP_TCB* tcb) { tcb->rto = std::min<uint32_t>(tcb->srtt / 8 + tcb->rttvar, UTCP_RTO_MAX); }

// ---- Sending from handlers ----

static int _utcp_fin_or_log(UTCP_TCB* tcb, const char* failure)
{
    int rc = _utcp_send_fin(tcb);
    if (rc < 0) {
        _utcp_log(tcb->ctx, UTCP_LOG_ERROR, "%s", failure);
    }
    return rc;
}

// The FIN of a close: keepalive off, FIN out, retransmission timer armed.
static int _utcp_close_fin(UTCP_TCB* tcb, const char* failure)
{
    // Keepalive is stopped before the FIN goes out, and the retransmission timer is armed whatever
    // the send returned.
    _utcp_keepalive_stop(tcb);
    int rc = _utcp_fin_or_log(tcb, failure);
    _utcp_rtx_timer_arm(tcb);
    return rc;
}

// Each queue is tested under its read lock because other threads append to and drain it.
bool _utcp_sndq_empty(UTCP_TCB* tcb)
{
    pthread_rwlock_rdlock(&tcb->sndq_lock);
    bool empty = tcb->sndq.head == nullptr;
    pthread_rwlock_unlock(&tcb->sndq_lock);
    return empty;
}

bool _utcp_rcvq_empty(UTCP_TCB* tcb)
{
    pthread_rwlock_rdlock(&tcb->rcvq_lock);
    bool empty = tcb->rcvq.head == nullptr;
    pthread_rwlock_unlock(&tcb->rcvq_lock);
    return empty;
}

int _utcp_send_owed_fin(UTCP_TCB* tcb)
{
    bool est = tcb->state == UTCP_STATE_ESTABLISHED;
    // Nothing happens unless a close left a FIN owed, the state is ESTABLISHED or CLOSEWAIT, and
    // every queued byte has been sent.
    if (!(tcb->status & UTCP_ST_FIN_OWED) || !(est || tcb->state == UTCP_STATE_CLOSEWAIT) || !_utcp_sndq_empty(tcb)) {
        return 0;
    }
    // The flag is cleared before sending, so this path sends the owed FIN once even if the send
    // fails. ESTABLISHED then goes to FINWAIT1 and CLOSEWAIT to LASTACK.
    tcb->status &= (uint8_t)~UTCP_ST_FIN_OWED;
    _utcp_close_fin(tcb, est ? kFinFailedEst : kFinFailedCloseWait);
    _utcp_fsm_set_state(est ? UTCP_STATE_FINWAIT1 : UTCP_STATE_LASTACK, tcb);
    return 1;
}

static bool _utcp_detached(const UTCP_TCB* tcb) { return (tcb->status & UTCP_ST_DETACHED) != 0; }

// A SYN-ACK built in the SYN's own packet and sent.
static int _utcp_send_synack(UTCP_TCB* tcb, MBUF* packet)
{
    // The SYN-ACK is built in the received packet's buffer. A failed build yields -1 and the same
    // error line as a failed output.
    MBUF* m = _utcp_build_segment(tcb, packet, UTCP_SYN | UTCP_ACK, 0);
    int rc = m ? _utcp_output(tcb, m) : -1;
    if (rc < 0) {
        _utcp_log(tcb->ctx, UTCP_LOG_ERROR, "%s", kSynAckFailed);
    }
    return rc;
}

// ---- Handshake, passive side ----

static UTCP_TCB* _utcp_new_child(UTCP_TCB* listener, MBUF* packet, const uint8_t* tcp)
{
    // Allocation failure is logged and returns null; each caller then destroys the packet itself.
    UTCP_TCB* c = _utcp_tcb_alloc_child(listener->ctx);
    if (!c) {
        _utcp_log(listener->ctx, UTCP_LOG_ERROR, "%s", kNoMemory);
        return nullptr;
    }
    // Order matters: init resets the record, inherit copies the listener's settings over it, and
    // then the four-tuple is filled from the segment.
    _utcp_tcb_init(listener->family, 1, c);
    _utcp_tcb_inherit(listener, c);
    _utcp_key_from(packet, tcp, c);
    return c;
}

// Answers a SYN on a listener. Below the backlog, a SYNRECEIVED child is kept. At the backlog, a
// SYN cookie is sent instead and nothing is kept.
static int _utcp_fsm_listen_syn(const uint8_t* tcp, MBUF* packet, UTCP_TCB* l, void* arg)
{
    UTCP_TCB* c = _utcp_new_child(l, packet, tcp);
    if (!c) {
        MBUF_Destroy(packet);
        return -1;
    }
    c->out_arg = arg;
    // The window of a SYN is never scaled, so it is stored as received.
    _utcp_set_peer_wnd(c, _utcp_win(tcp));
    UTCP_OPTIONS o;
    _utcp_options_of(tcp, 1, &o);
    UTCP_LISTEN* lb = l->listen;
    bool full;
    {
        MUTEX_GUARD hold(&lb->lock, kModule, __LINE__);
        // The half-open count is compared with the backlog under the listener lock. The lock is
        // held only for this read.
        full = lb->half_open_count >= (int32_t)lb->backlog;
    }
    // An MSS of 0xFFFF means none was set on the record, so the family's default is announced
    // instead.
    uint16_t own = c->mss != 0xFFFF ? c->mss : _utcp_default_mss(c->ctx, c->family);
    // In cookie mode, the options are first cut down to what a cookie can carry before they are
    // applied.
    if (full) {
        _utcp_cookie_syn_options(&o);
    }
    _utcp_apply_syn_options(own, &o, c);
    // snd_una starts at 0 and rcv_nxt at the peer's ISN + 1, since the SYN takes one sequence
    // number. last_ack_sent is set to the same value, which the SYNRECEIVED ACK handler later
    // matches the sequence number against.
    c->snd_una = 0;
    c->rcv_nxt = c->last_ack_sent = _utcp_seq(tcp) + 1;
    int rc;
    {
        MUTEX_GUARD hold(&c->state_lock, kModule, __LINE__);
        // The kept child is registered with the listener's half-open list and both timers before
        // its ISN is chosen from a hash of the four-tuple.
        if (!full) {
            _utcp_fsm_set_state(UTCP_STATE_SYNRECEIVED, c);
            _utcp_listen_add_child(lb, c);
            _utcp_estab_timer_add(c);
            _utcp_rtx_timer_arm(c);
            c->snd_nxt = c->family == 2 ? _utcp_isn4(c->key.laddr, c->key.raddr, c->key.lport, c->key.rport)
                                        : _utcp_isn6(c->key.laddr, c->key.raddr, c->key.lport, c->key.rport);
        } else {
            // In cookie mode the ISN itself is the cookie. For the other family,
            // _utcp_cookie_make6 is called without the packet.
            c->snd_nxt = c->family == 2 ? _utcp_cookie_make(c, packet) : _utcp_cookie_make6();
            // This flag is set before the SYN-ACK is built from this record.
            if (c->opt & UTCP_OPT_TS) {
                c->status |= UTCP_ST_COOKIE_TS;
            }
        }
        rc = _utcp_send_synack(c, packet);
        // The cookie child is detached while its state lock is still held, and freed only after
        // the guard releases that lock.
        if (full) {
            _utcp_tcb_detach(c);
        }
    }
    if (full) {
        _utcp_tcb_free(&c->defer);
    }
    return rc;
}

// A segment with an acknowledgement that a listener cannot take gets a RST
// <SEQ=SEG.ACK> (RFC 9293 3.10.7.2), so that a peer whose connection this
// side forgot learns of it; one without is dropped. The result is -1.
static int _utcp_fsm_listen_refuse(const uint8_t* tcp, MBUF* packet, UTCP_TCB* l, void* arg)
{
    if (tcp[13] & UTCP_ACK) {
        _utcp_reply_rst(l->ctx, packet, arg);
    } else {
        MBUF_Destroy(packet);
    }
    return -1;
}

// An ACK (or a FIN with one) on a listener: the answer to a SYN cookie, or
// refused.
static int _utcp_fsm_listen_ack(const uint8_t* tcp, MBUF* packet, UTCP_TCB* l, void* arg)
{
    uint16_t mss = 0;
    // Only family 2 checks cookies, and only on a segment with ACK set. A valid cookie yields the
    // MSS it encoded, and the connection is built from the ACK alone. Everything else falls
    // through to the refusal path.
    if (l->family == 2 && (tcp[13] & UTCP_ACK) && _utcp_cookie_check(packet, &mss) == 0) {
        return _utcp_cookie_child(l->ctx, tcp, packet, l, mss);
    }
    _utcp_log(l->ctx, UTCP_LOG_ERROR, "Invalid Cookie. Dropped it.");
    return _utcp_fsm_listen_refuse(tcp, packet, l, arg);
}

// Builds an ESTABLISHED connection from the ACK that returned a valid SYN cookie, since no record
// was kept for the SYN.
int _utcp_cookie_child(UTCPCTX*, const uint8_t* tcp, MBUF* packet, UTCP_TCB* listener, uint16_t mss)
{
    UTCP_OPTIONS o;
    _utcp_options_of(tcp, 0, &o);
    o.mss = mss;
    o.present |= UTCP_OPTP_MSS;
    if (o.present & UTCP_OPTP_TS) {
        // The peer echoes in TSecr the TSval of the SYN-ACK. Its low 8 bits carry the peer's
        // window scale and bit 8 carries SACK-permitted. For example, 0x107 gives wscale 7 plus
        // SACK, and 0x100 gives SACK without window scaling.
        uint32_t carried = o.tsecr;
        // A carried scale above 14 is held to 14.
        if (carried & 0xFF) {
            o.present |= UTCP_OPTP_WS;
            o.wscale = (uint8_t)std::min<uint32_t>(carried & 0xFF, 14);
        }
        if (carried & 0x100) {
            o.present |= UTCP_OPTP_SACK_OK;
        }
    }
    UTCP_TCB* c = _utcp_new_child(listener, packet, tcp);
    if (!c) {
        MBUF_Destroy(packet);
        return -1;
    }
    // The cookie carries the MSS this side chose for the SYN, from the
    // listener's own (inherited) or the default.
    uint16_t own = c->mss != 0xFFFF ? c->mss : _utcp_default_mss(c->ctx, c->family);
    _utcp_apply_syn_options(own, &o, c);
    // The ACK acknowledges the cookie ISN + 1, so that becomes snd_nxt. Its sequence number is the
    // peer's ISN + 1, because the SYN was already counted.
    c->snd_nxt = _utcp_ack(tcp);
    c->rcv_nxt = c->last_ack_sent = _utcp_seq(tcp);
    // The state lock is held through _utcp_passive_established, which itself releases and retakes
    // it around the listener callback.
    MUTEX_GUARD hold(&c->state_lock, kModule, __LINE__);
    return _utcp_passive_established(tcp, 1, packet, c);
}

// A SYN on a half-open connection changes nothing of what the first SYN
// set up: the first SYN sent again (the SYN-ACK was lost) gets the SYN-ACK
// again at once, which only a sender that knows the peer's ISN can draw,
// and once in 500 ms at most for replays of it; any other gets a challenge
// ACK (RFC 5961 4.2) within the connection's budget of answers to segments
// that are not taken.
static int _utcp_fsm_synrcvd_syn(const uint8_t* tcp, MBUF* packet, UTCP_TCB* c, void*)
{
    // A SYN whose sequence number + 1 equals rcv_nxt is the same SYN sent again.
    if (_utcp_seq(tcp) + 1 == c->rcv_nxt) {
        if (!_utcp_syn_answer_allowed(c)) {
            MBUF_Destroy(packet);
            return -1;
        }
        // snd_nxt is stepped back one so that the SYN-ACK goes out again from the ISN rather than
        // ISN + 1.
        c->snd_nxt--;
        return _utcp_send_synack(c, packet);
    }
    MBUF_Destroy(packet);
    return _utcp_answer_allowed(c) ? _utcp_send_ack_now(c) : -1;
}

// The third segment of the passive handshake: an ACK that must acknowledge exactly the SYN-ACK and
// start exactly at the peer's ISN + 1.
static int _utcp_fsm_synrcvd_ack(const uint8_t* tcp, MBUF* packet, UTCP_TCB* c, void* arg)
{
    if (_utcp_ack(tcp) != c->snd_nxt) {
        _utcp_reply_rst(c->ctx, packet, arg);   // RFC 9293 3.10.7.4: <SEQ=SEG.ACK><CTL=RST>
        return -1;
    }
    // A wrong sequence number is dropped silently instead of reset, because the acknowledgement
    // already proved the peer's knowledge of the ISN.
    if (_utcp_seq(tcp) != c->last_ack_sent) {
        MBUF_Destroy(packet);
        return -1;
    }
    UTCP_OPTIONS o;
    _utcp_options_of(tcp, 0, &o);
    // TS.Recent is updated from this ACK's TSval before the RTT sample uses its TSecr.
    if (o.present & UTCP_OPTP_TS) {
        _utcp_ts_recent_set(c, o.tsval);
    }
    _utcp_rtt_update(o.tsecr, tcp, c);
    _utcp_rto_update(c);
    // The handshake is complete: retransmission tries, the retransmission timer and the
    // establishment timer are all cleared before the state changes.
    c->rtx_tries = 0;
    _utcp_rtx_timer_stop(c);
    _utcp_estab_timer_del(c);
    return _utcp_passive_established(tcp, 0, packet, c);
}

static int _utcp_fsm_synrcvd_rst(const uint8_t* tcp, MBUF* packet, UTCP_TCB* c, void*)
{
    // The signed distance from rcv_nxt accepts a reset from rcv_nxt up to 65535 past it. With
    // rcv_nxt 1000, seq 1000 kills the record, while seq 999 (d = -1) or 70000 are ignored.
    int32_t d = (int32_t)(_utcp_seq(tcp) - c->rcv_nxt);
    MBUF_Destroy(packet);
    if (d < 0 || d > 0xFFFF) {
        return -1;
    }
    _utcp_tcb_kill(c);
    return 0;
}

// Moves a handshake-complete child to ESTABLISHED and hands it to the listener's accept queue.
// from_cookie is 1 when no half-open entry exists to remove.
int _utcp_passive_established(const uint8_t* tcp, int from_cookie, MBUF* packet, UTCP_TCB* c)
{
    uint32_t len = _utcp_seg_datalen(packet, tcp);
    // This is the first window after the handshake, so it is shifted by the peer's scale. The
    // SYN's window was stored unshifted.
    _utcp_set_peer_wnd(c, (uint32_t)_utcp_win(tcp) << c->snd_wscale);
    c->snd_una = _utcp_ack(tcp);
    UTCP_TCB* l = _utcp_find_listener_of(c);
    // Without a live listener the child cannot be accepted, so it is killed and the segment
    // dropped.
    if (!l || !l->listen) {
        MBUF_Destroy(packet);
        _utcp_log_tcb(c, UTCP_LOG_ERROR, "Can't find listening TCP proxy data block for %s [%s].", false);
        _utcp_tcb_kill(c);
        return -1;
    }
    // Only a child created by a SYN was put on a half-open list; a cookie child never was.
    if (!from_cookie && c->half_open_in) {
        _utcp_listen_remove_child(c->half_open_in, c);
    }
    _utcp_fsm_set_state(UTCP_STATE_ESTABLISHED, c);
    // The child is queued for accept and hashed for lookup before any application callback can
    // run.
    _utcp_accept_enqueue(l, c);
    _utcp_conn_hash_add(c);
    // ka_idle is multiplied by 100 before it is handed to the keepalive timer.
    if (c->opt & UTCP_OPT_KEEPALIVE) {
        _utcp_keepalive_start((uint32_t)c->ka_idle * 100, c);
    }
    // The congestion state is ready before anyone can send on it.
    CC_Init(c->cc_ops, &c->cc);
    // With no listener callback, the child stays queued and ESTABLISHED, but any data on the ACK
    // is dropped and -1 returned.
    if (!l->ev_cb) {
        _utcp_log_tcb(c, UTCP_LOG_APP, "Application ignored a new connection on %s [%s].\r\n", false);
        MBUF_Destroy(packet);
        return -1;
    }
    _utcp_log_tcb(c, UTCP_LOG_APP, "%s [%s] submitted a new connection to application.\r\n", true);
    // The child's lock is released while the listener's callback runs and is retaken after. The
    // record may have been detached meanwhile, which is why both steps below check for that.
    _utcp_tcb_unlock(c);
    if (l->ev_mask & EV_READ) {
        l->ev_cb(l, EV_READ, 0, l->user);
    }
    _utcp_ev_update(l);
    _utcp_tcb_lock(c);
    // Data riding on the handshake ACK is delivered only if the record survived the callback, and
    // is acknowledged with a delayed ACK.
    if (len && !_utcp_detached(c)) {
        _utcp_deliver_data(tcp, len, packet, c);
        _utcp_delay_ack(c);
    } else {
        MBUF_Destroy(packet);
    }
    // If the application already set a callback on the child and bytes are waiting, it gets a read
    // event for them.
    if (c->ev_cb && !_utcp_detached(c) && !_utcp_rcvq_empty(c)) {
        _utcp_log(c->ctx, UTCP_LOG_APP, "Resubmitted data to application.\r\n");
        _utcp_ev_notify(c, EV_READ);
    }
    return 0;
}

// ---- Handshake, active side ----

static int _utcp_fsm_synsent_synack(const uint8_t* tcp, MBUF* packet, UTCP_TCB* h, void* arg)
{
    // A SYN-ACK that does not acknowledge exactly this side's SYN is answered with a reset.
    if (_utcp_ack(tcp) != h->snd_nxt) {
        _utcp_reply_rst(h->ctx, packet, arg);
        return -1;
    }
    UTCP_OPTIONS o;
    _utcp_options_of(tcp, 1, &o);
    // The SYN announced this handle's MSS (the default unless one was set).
    _utcp_apply_syn_options(h->mss != 0xFFFF ? h->mss : _utcp_default_mss(h->ctx, h->family), &o, h);
    // rcv_nxt is the peer's ISN + 1. The SYN-ACK's window is stored unshifted, as the window of a
    // SYN segment.
    h->rcv_nxt = h->last_ack_sent = _utcp_seq(tcp) + 1;
    h->snd_una = _utcp_ack(tcp);
    _utcp_set_peer_wnd(h, _utcp_win(tcp));
    // An RTT sample is taken from the echo only if the SYN-ACK carried timestamps, and otherwise
    // from the timed SYN.
    _utcp_rtt_update((o.present & UTCP_OPTP_TS) ? o.tsecr : 0, tcp, h);
    _utcp_rto_update(h);
    _utcp_rtx_timer_stop(h);
    _utcp_estab_timer_del(h);
    h->rtx_tries = 0;
    // The final ACK is built in the SYN-ACK's own buffer. last_ack_sent advances only when it was
    // built.
    MBUF* m = _utcp_build_segment(h, packet, UTCP_ACK, 0);
    if (m) {
        h->last_ack_sent = h->rcv_nxt;
        _utcp_output(h, m);
    }
    // The state is ESTABLISHED even if the ACK could not be built. The congestion state is set up
    // before the writable event invites the application to send.
    _utcp_fsm_set_state(UTCP_STATE_ESTABLISHED, h);
    CC_Init(h->cc_ops, &h->cc);
    if (h->opt & UTCP_OPT_KEEPALIVE) {
        _utcp_keepalive_start((uint32_t)h->ka_idle * 100, h);
    }
    if (h->ev_cb) {
        _utcp_log_tcb(h, UTCP_LOG_APP, "%s [%s] submitted a pipe writable event to application.\r\n", true);
        _utcp_ev_notify(h, EV_WRITE);
    } else {
        _utcp_log_tcb(h, UTCP_LOG_APP, "Application ignored a pipe writable event on %s [%s].\r\n", false);
    }
    return 0;
}

static int _utcp_fsm_synsent_rst(const uint8_t*, MBUF* packet, UTCP_TCB* h, void*)
{
    // The reset is reported through the error event with code 0. The record's state is not changed
    // here.
    _utcp_error_event(0, h);
    MBUF_Destroy(packet);
    return 0;
}

// ---- Data ----

// Bytes that fit in the room behind the last packet of the receive queue
// are copied there, so that a peer sending a byte at a time does not pin a
// cluster per byte; other packets join the queue.
static void _utcp_rcvq_append(UTCP_TCB* tcb, MBUF* m)
{
    // The packet is unlinked before it goes onto the queue or is merged into the tail.
    m->next = nullptr;
    pthread_rwlock_wrlock(&tcb->rcvq_lock);
    // When the bytes fit in the tail's spare room, they are copied there and this packet is
    // destroyed after the lock is released.
    if (tcb->rcvq.tail && MBUF_AppendInRoom(tcb->rcvq.tail, m)) {
        pthread_rwlock_unlock(&tcb->rcvq_lock);
        MBUF_Destroy(m);
        return;
    }
    _utcp_queue_join(&tcb->rcvq, m, m);
    // rcvq_count counts packets on the queue, not bytes, and a merge does not change it.
    tcb->rcvq_count++;
    pthread_rwlock_unlock(&tcb->rcvq_lock);
}

int _utcp_deliver_data(const uint8_t* tcp, uint32_t len, MBUF* packet, UTCP_TCB* tcb)
{
    UTCPCTX* ctx = tcb->ctx;
    uint32_t seq = _utcp_seq(tcp);
    // The header span is the IP header (the distance from the block's start to the TCP header)
    // plus the TCP header. Cutting it leaves only payload in the packet.
    uint32_t hdr = (uint32_t)(tcp - _utcp_ip_of(packet)) + (tcp[12] >> 4) * 4u;
    MBUF_CutHead(packet, hdr);
    // d is how many of the segment's bytes rcv_nxt has already passed. With rcv_nxt 1000, seq 900
    // and len 150, d = 100 and 50 bytes are new.
    uint32_t d = tcb->rcv_nxt - seq;
    // Fully old data (seq 800, len 150 gives d = 200) is answered with an ACK and dropped. A
    // segment starting beyond rcv_nxt makes d wrap to a large value and takes this branch too.
    if (d >= len) {
        _utcp_stat_dup_data(ctx);
        _utcp_log_tcb(tcb, UTCP_LOG_APP, "%s [%s] received a retransmitted packet and ignored it.\r\n", true);
        _utcp_send_ack(tcb);
        MBUF_Destroy(packet);
        return 0;
    }
    if (d > 0) {
        // After trimming, the packet must hold exactly len - d bytes. If not, it is dropped
        // without moving rcv_nxt.
        if (MBUF_CutHead(packet, d) != 0 || packet->length != len - d) {
            _utcp_log(ctx, UTCP_LOG_ERROR, "Failed to erase %u bytes of overlapping data from packet.", d);
            MBUF_Destroy(packet);
            return 0;
        }
        _utcp_log(ctx, UTCP_LOG_APP, "%u bytes of overlapping data has been erased from packet.\r\n", d);
    }
    // New bytes beyond the receive window are not taken: the peer sends
    // them again once the window opens.
    uint32_t fresh = len - d;
    bool closed;
    {
        MUTEX_GUARD wnd(&tcb->wnd_lock, kModule, __LINE__);
        // With 30 bytes of window and 50 new bytes, 20 are cut from the tail, the window drops to
        // 0 and closed is set.
        if (fresh > tcb->rcv_wnd) {
            fresh = tcb->rcv_wnd;
            MBUF_CutTail(packet, packet->length - fresh);
        }
        // The receive window is charged under wnd_lock, since the reader side enlarges it.
        tcb->rcv_wnd -= fresh;
        closed = tcb->rcv_wnd == 0;
    }
    tcb->rcv_nxt += fresh;
    // A zero window leaves nothing to take. The segment is dropped, and the ACK tells the peer the
    // window is still shut.
    if (fresh == 0) {
        MBUF_Destroy(packet);
        _utcp_send_ack(tcb);
        return 0;
    }
    // An ACK announcing the now-closed window goes out at once, without waiting for a delayed ACK.
    if (closed) {
        _utcp_send_ack(tcb);
    }
    _utcp_rcvq_append(tcb, packet);
    _utcp_stat_rx_data(ctx);
    char text[UTCP_TEXT_SIZE];
    if (tcb->ev_cb) {
        if (_utcp_log_on(ctx, UTCP_LOG_APP)) {
            _utcp_log(ctx, UTCP_LOG_APP, "%s [%s] submitted %u bytes of data to application.\r\n", _utcp_role(tcb, true),
                      _utcp_tcb_to_string(tcb, text, sizeof(text)), fresh);
        }
        _utcp_ev_notify(tcb, EV_READ);
    } else if (_utcp_log_on(ctx, UTCP_LOG_APP)) {
        _utcp_log(ctx, UTCP_LOG_APP, "Application ignored %u bytes of data on %s [%s].\r\n", fresh,
                  _utcp_role(tcb, false), _utcp_tcb_to_string(tcb, text, sizeof(text)));
    }
    // 1 only when bytes were queued; the duplicate, failed-trim and zero-window paths return 0.
    return 1;
}

// An ACK in ESTABLISHED (the CLOSEWAIT row does not use it): carried data is delivered, and then
// an owed FIN is sent if the send queue has drained.
static int _utcp_fsm_est_ack(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void*)
{
    uint32_t len = _utcp_seg_datalen(packet, tcp);
    if (len) {
        _utcp_deliver_data(tcp, len, packet, tcb);
    } else {
        MBUF_Destroy(packet);
    }
    // Delivery can run the application's callback, which may detach the record.
    if (!_utcp_detached(tcb)) {
        _utcp_send_owed_fin(tcb);
    }
    return 0;
}

static int _utcp_fsm_fin(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void*)
{
    uint32_t len = _utcp_seg_datalen(packet, tcp);
    // The FIN's sequence number is computed before delivery, which consumes the packet that the
    // header pointer lies in.
    uint32_t end = _utcp_seq(tcp) + len;
    if (len) {
        _utcp_deliver_data(tcp, len, packet, tcb);
    } else {
        MBUF_Destroy(packet);
    }
    // If the read callback detached the record, the FIN is left untouched.
    if (_utcp_detached(tcb)) {
        return 0;
    }
    // The FIN ends the stream only where the stream has arrived up to it.
    if (end != tcb->rcv_nxt) {
        _utcp_send_ack(tcb);
        return -1;
    }
    tcb->rcv_nxt++;
    int rc = 0;
    // If a close is owed and nothing is left to send, this side's FIN answers at once and the
    // state becomes CLOSING. This path sends no separate ACK.
    if ((tcb->status & UTCP_ST_FIN_OWED) && _utcp_sndq_empty(tcb)) {
        tcb->status &= (uint8_t)~UTCP_ST_FIN_OWED;
        rc = _utcp_close_fin(tcb, kFinFailedEst);
        _utcp_fsm_set_state(UTCP_STATE_CLOSING, tcb);
        return rc;
    }
    // In FINWAIT1 this side's FIN is still unacknowledged: the peer's FIN is acknowledged, and
    // CLOSING waits on the retransmission timer.
    if (tcb->state == UTCP_STATE_FINWAIT1) {
        _utcp_fsm_set_state(UTCP_STATE_CLOSING, tcb);
        _utcp_rtx_timer_arm(tcb);
        return _utcp_send_ack(tcb) < 0 ? -1 : 0;
    }
    // Otherwise the peer has closed first. CLOSEWAIT is set before the application hears of it,
    // and any unread data is signalled with the error.
    _utcp_fsm_set_state(UTCP_STATE_CLOSEWAIT, tcb);
    if (tcb->ev_cb) {
        _utcp_log_tcb(tcb, UTCP_LOG_APP, "%s [%s] submitted a disconnection event to application.\r\n", true);
        _utcp_ev_notify(tcb, _utcp_rcvq_empty(tcb) ? EV_ERROR : EV_READ | EV_ERROR);
    } else {
        _utcp_log_tcb(tcb, UTCP_LOG_APP, "Application ignored a disconnection event on %s [%s].\r\n", false);
        rc = -1;
    }
    // The state is checked again because the callback may have closed or detached the record. Only
    // a record still in CLOSEWAIT acknowledges the FIN here.
    if (tcb->state == UTCP_STATE_CLOSEWAIT && !_utcp_detached(tcb)) {
        rc |= _utcp_send_ack(tcb);
    }
    return rc;
}

static int _utcp_fsm_est_synack(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void*)
{
    // A SYN-ACK that repeats the peer's ISN means the handshake's ACK was lost, so it is answered
    // at once. Any other SYN-ACK is dropped.
    if (_utcp_seq(tcp) + 1 == tcb->rcv_nxt) {
        _utcp_send_ack_now(tcb);
    }
    MBUF_Destroy(packet);
    return 0;
}

// A reset in ESTABLISHED or CLOSEWAIT, where the application still holds
// the connection: it learns of it through the error event.
static int _utcp_fsm_est_rst(const uint8_t*, MBUF* packet, UTCP_TCB* tcb, void*)
{
    _utcp_error_event(0, tcb);
    MBUF_Destroy(packet);
    return 0;
}

// ---- Closing states ----

static bool _utcp_all_acked(const UTCP_TCB* tcb) { return tcb->snd_una == tcb->snd_nxt; }

// Enters TIMEWAIT: the close-wait timer is started and retransmission stops, since nothing more is
// sent.
static void _utcp_to_timewait(UTCP_TCB* tcb)
{
    // Every handler that enters TIMEWAIT goes through here.
    _utcp_fsm_set_state(UTCP_STATE_TIMEWAIT, tcb);
    _utcp_closewait_timer_add(tcb);
    _utcp_rtx_timer_stop(tcb);
}

// Whether a segment of a closing state continues the stream: it starts at
// or before RCV.NXT and ends at or after it. Bytes beyond a gap are never
// acknowledged.
static bool _utcp_continues(const uint8_t* tcp, uint32_t end, const UTCP_TCB* tcb)
{
    return !_utcp_seq_gt(_utcp_seq(tcp), tcb->rcv_nxt) && !_utcp_seq_lt(end, tcb->rcv_nxt);
}

// RCV.NXT taken up to the end of a segment that continues the stream.
static void _utcp_advance_to(UTCP_TCB* tcb, const uint8_t* tcp, uint32_t end)
{
    // Example with rcv_nxt 500: seq 480 ending at 520 continues the stream and advances to 520,
    // while seq 510 leaves a gap and seq 400 ending at 450 is old.
    if (_utcp_continues(tcp, end, tcb)) {
        tcb->rcv_nxt = end;
    }
}

// In FINWAIT1, an ACK that leaves nothing unacknowledged covers this side's FIN, so the state
// moves to FINWAIT2.
static int _utcp_fsm_finwait1_ack(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void*)
{
    uint32_t len = _utcp_seg_datalen(packet, tcp);
    if (_utcp_all_acked(tcb)) {
        _utcp_fsm_set_state(UTCP_STATE_FINWAIT2, tcb);
        _utcp_closewait_timer_add(tcb);
    }
    // Data arriving in FINWAIT1 is only acknowledged: rcv_nxt advances over it, but the bytes are
    // destroyed with the packet and never queued.
    _utcp_advance_to(tcb, tcp, _utcp_seq(tcp) + len);
    if (len) {
        _utcp_delay_ack(tcb);
    }
    MBUF_Destroy(packet);
    return 0;
}

// The peer's FIN in FINWAIT1 or FINWAIT2: taken (RCV.NXT past it, ACK
// now) only when its segment continues the stream; one behind RCV.NXT or
// beyond a gap is not. Consumes the packet.
static bool _utcp_take_fin(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb)
{
    uint32_t end = _utcp_seq(tcp) + _utcp_seg_datalen(packet, tcp);
    bool continues = _utcp_continues(tcp, end, tcb);
    MBUF_Destroy(packet);
    if (!continues) {
        return false;
    }
    // The FIN takes one sequence number past the data, so rcv_nxt = end + 1.
    tcb->rcv_nxt = end + 1;
    _utcp_send_ack(tcb);
    return true;
}

// Handles a FIN received in FINWAIT1.
static int _utcp_fsm_finwait1_fin(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void*)
{
    if (!_utcp_take_fin(tcp, packet, tcb)) {
        return -1;
    }
    // If the peer's FIN also acknowledged this side's FIN, the state goes straight to TIMEWAIT.
    // Otherwise both sides are closing at once, in CLOSING.
    if (_utcp_all_acked(tcb)) {
        _utcp_to_timewait(tcb);
    } else {
        _utcp_fsm_set_state(UTCP_STATE_CLOSING, tcb);
        _utcp_rtx_timer_arm(tcb);
    }
    return 0;
}

static int _utcp_fsm_closing_ack(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void*)
{
    uint32_t len = _utcp_seg_datalen(packet, tcp);
    MBUF_Destroy(packet);
    // In CLOSING, the acknowledgement of this side's FIN is what enters TIMEWAIT. Any data is only
    // acknowledged.
    if (_utcp_all_acked(tcb)) {
        _utcp_to_timewait(tcb);
    }
    if (len) {
        _utcp_send_ack(tcb);
    }
    return 0;
}

// A FIN that the peer sent again: RCV.NXT already counts it.
static bool _utcp_repeated_fin(const uint8_t* tcp, MBUF* packet, const UTCP_TCB* tcb)
{
    // Example: seq 700, no data and rcv_nxt 701 means this FIN was already counted.
    return tcb->rcv_nxt == _utcp_seq(tcp) + _utcp_seg_datalen(packet, tcp) + 1;
}

static int _utcp_fsm_closing_fin(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void*)
{
    bool again = _utcp_repeated_fin(tcp, packet, tcb);
    MBUF_Destroy(packet);
    // A FIN that is not a repeat is dropped. A repeat means the peer lost this side's ACK, so that
    // ACK is sent again.
    if (!again) {
        return -1;
    }
    _utcp_send_ack(tcb);
    if (_utcp_all_acked(tcb)) {
        _utcp_to_timewait(tcb);
    }
    return 0;
}

// FINWAIT2 still receives data until the peer's FIN. As in FINWAIT1, the bytes are acknowledged
// but not queued.
static int _utcp_fsm_finwait2_ack(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void*)
{
    uint32_t len = _utcp_seg_datalen(packet, tcp);
    _utcp_advance_to(tcb, tcp, _utcp_seq(tcp) + len);
    MBUF_Destroy(packet);
    if (len) {
        _utcp_send_ack(tcb);
    }
    return 0;
}

static int _utcp_fsm_finwait2_fin(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void*)
{
    if (!_utcp_take_fin(tcp, packet, tcb)) {
        return -1;
    }
    // The close-wait timer started on entry to FINWAIT2 is removed before TIMEWAIT adds its own.
    _utcp_closewait_timer_del(tcb);
    _utcp_to_timewait(tcb);
    return 0;
}

// In LASTACK, only the acknowledgement of this side's FIN is awaited. Once it arrives, the record
// is killed.
static int _utcp_fsm_lastack_ack(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void*)
{
    uint32_t len = _utcp_seg_datalen(packet, tcp);
    MBUF_Destroy(packet);
    if (len) {
        _utcp_send_ack(tcb);
    }
    if (_utcp_all_acked(tcb)) {
        _utcp_tcb_kill(tcb);
    }
    return 0;
}

static int _utcp_fsm_lastack_fin(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void*)
{
    bool again = _utcp_repeated_fin(tcp, packet, tcb);
    MBUF_Destroy(packet);
    if (!again) {
        return -1;
    }
    // A repeated FIN shows the peer has not seen this side's FIN, so snd_nxt steps back one and
    // the FIN is sent again with its original sequence number.
    tcb->snd_nxt--;
    _utcp_send_fin(tcb);
    if (_utcp_all_acked(tcb)) {
        _utcp_tcb_kill(tcb);
    }
    return 0;
}

static int _utcp_fsm_timewait_fin(const uint8_t* tcp, MBUF* packet, UTCP_TCB* tcb, void*)
{
    // rcv_nxt is set to just past the resent FIN without a continuity check, and the ACK is sent
    // again.
    tcb->rcv_nxt = _utcp_seq(tcp) + _utcp_seg_datalen(packet, tcp) + 1;
    MBUF_Destroy(packet);
    _utcp_send_ack(tcb);
    return 0;
}

// A reset in any closing state ends the record at once. The application receives no error event
// from here.
static int _utcp_fsm_rst_release(const uint8_t*, MBUF* packet, UTCP_TCB* tcb, void*)
{
    _utcp_tcb_kill(tcb);
    MBUF_Destroy(packet);
    return 0;
}

// The handler for every undefined pair. It discards the segment and always returns -1; the
// dispatcher also compares against this address to log the drop.
int _utcp_fsm_drop(const uint8_t*, MBUF* packet, UTCP_TCB*, void*)
{
    MBUF_Destroy(packet);
    return -1;
}

// ---- Tables and the dispatcher ----

#define D _utcp_fsm_drop
// Rows follow the state enumeration and columns the event enumeration. NONE and TIMEOUT drop in
// every state, and CLOSEWAIT handles only RST.
const UTCP_FSM_FN g_utcp_fsm_table[UTCP_STATE_COUNT][UTCP_EV_COUNT] = {
    // SYN, SYNACK, FIN, ACK, RST, NONE, TIMEOUT
    {D, D, D, D, D, D, D},                                                              // CLOSED
    {_utcp_fsm_listen_syn, _utcp_fsm_listen_refuse, _utcp_fsm_listen_ack, _utcp_fsm_listen_ack, D, D, D},  // LISTEN
    {D, _utcp_fsm_synsent_synack, D, D, _utcp_fsm_synsent_rst, D, D},                   // SYNSENT
    {_utcp_fsm_synrcvd_syn, D, D, _utcp_fsm_synrcvd_ack, _utcp_fsm_synrcvd_rst, D, D},  // SYNRECEIVED
    {D, _utcp_fsm_est_synack, _utcp_fsm_fin, _utcp_fsm_est_ack, _utcp_fsm_est_rst, D, D},  // ESTABLISHED
    {D, D, D, D, _utcp_fsm_est_rst, D, D},                                              // CLOSEWAIT
    {D, D, _utcp_fsm_finwait1_fin, _utcp_fsm_finwait1_ack, _utcp_fsm_rst_release, D, D},   // FINWAIT1
    {D, D, _utcp_fsm_closing_fin, _utcp_fsm_closing_ack, _utcp_fsm_rst_release, D, D},     // CLOSING
    {D, D, _utcp_fsm_lastack_fin, _utcp_fsm_lastack_ack, _utcp_fsm_rst_release, D, D},     // LASTACK
    {D, D, _utcp_fsm_finwait2_fin, _utcp_fsm_finwait2_ack, _utcp_fsm_rst_release, D, D},   // FINWAIT2
    {D, D, _utcp_fsm_timewait_fin, D, _utcp_fsm_rst_release, D, D},                     // TIMEWAIT
};
#undef D

// Set last, after the flags table is filled, so a true value means the table is complete.
static std::atomic<bool> s_fsm_init{false};

void _utcp_fsm_init()
{
    if (s_fsm_init.load()) {
        return;
    }
    // Each entry maps the TCP flag bits (FIN 0x01, SYN 0x02, RST 0x04, PSH 0x08, ACK 0x10) to an
    // event. A combination not listed, such as FIN+PSH without ACK, stays NONE.
    static constexpr struct {
        uint8_t flags;
        uint32_t event;
    } kEvents[] = {
        {0x02, UTCP_EV_SYN}, {0x12, UTCP_EV_SYNACK}, {0x01, UTCP_EV_FIN}, {0x11, UTCP_EV_FIN},
        {0x19, UTCP_EV_FIN}, {0x10, UTCP_EV_ACK},    {0x18, UTCP_EV_ACK}, {0x04, UTCP_EV_RST},
        {0x14, UTCP_EV_RST},
    };
    // Every byte starts as NONE, so unlisted combinations fall to the drop handler in every state.
    for (uint32_t& e : g_utcp_flags_event) {
        e = UTCP_EV_NONE;
    }
    // URG, ECE and CWR (the top three bits) change no event: urgent data is
    // delivered in line (RFC 6093), and the stack, which does not negotiate
    // ECN, ignores the ECN bits (RFC 3168 6.1.1), so that an ECN-setup SYN
    // is answered like any other.
    for (const auto& e : kEvents) {
        // Each listed combination is copied to its 8 variants across bits 0x20, 0x40 and 0x80, so
        // 0x12 also fills 0x32, 0x52 and up to 0xF2.
        for (uint32_t top = 0; top < 0x100; top += 0x20) {
            g_utcp_flags_event[e.flags | top] = e.event;
        }
    }
    // A RST is a RST whatever else is set (RFC 9293 3.10.7.4: the RST bit
    // is checked before SYN, ACK and data).
    for (uint32_t flags = 0; flags < 0x100; flags++) {
        // This pass runs after the others, so RST wins, for example 0x06 (SYN+RST) becomes RST.
        if (flags & UTCP_RST) {
            g_utcp_flags_event[flags] = UTCP_EV_RST;
        }
    }
    s_fsm_init.store(true);
}

// Logs the sequence state around each dispatch: Seq is snd_nxt, Ack is rcv_nxt, and received Ack
// is snd_una.
static void _utcp_fsm_trace(UTCP_TCB* tcb, const char* when, uint32_t event)
{
    if (!_utcp_log_on(tcb->ctx, UTCP_LOG_FSM)) {
        return;
    }
    char text[UTCP_TEXT_SIZE];
    _utcp_log(tcb->ctx, UTCP_LOG_FSM,
              "%s [%s] %s FSM processed %s\r\n   Info:Seq=0x%08x, Ack=0x%08x, sent Ack=0x%08x, received Ack=0x%08x, "
              "lwin=%u, fwin=%u, State: %s.\r\n",
              _utcp_role(tcb, true), _utcp_tcb_to_string(tcb, text, sizeof(text)), when, g_utcp_event_names[event],
              tcb->snd_nxt, tcb->rcv_nxt, tcb->last_ack_sent, tcb->snd_una, tcb->rcv_wnd, tcb->peer_wnd,
              _utcp_state_name(tcb->state));
}

int _utcp_fsm_dispatch(MBUF* packet, const uint8_t* tcp, UTCP_TCB* tcb, void* arg)
{
    // Called on every dispatch because the flags table reads SYN for every byte until it is built;
    // after the first call this is a single atomic load.
    _utcp_fsm_init();
    // Byte 13 of the TCP header is the flags byte, used directly as the index.
    uint32_t event = g_utcp_flags_event[tcp[13]];
    // An out-of-range state is handled as CLOSED, whose row only drops.
    uint8_t state = tcb->state < UTCP_STATE_COUNT ? tcb->state : (uint8_t)UTCP_STATE_CLOSED;
    UTCP_FSM_FN fn = g_utcp_fsm_table[state][event];
    _utcp_fsm_trace(tcb, "before", event);
    // Undefined state and event pairs are logged at error level before the drop handler consumes
    // the packet.
    if (fn == _utcp_fsm_drop && _utcp_log_on(tcb->ctx, UTCP_LOG_ERROR)) {
        char text[UTCP_TEXT_SIZE];
        _utcp_log(tcb->ctx, UTCP_LOG_ERROR, "%s [%s] is unable to process %s event in %s state.\r\n",
                  _utcp_role(tcb, true), _utcp_tcb_to_string(tcb, text, sizeof(text)), g_utcp_event_names[event],
                  _utcp_state_name(tcb->state));
    }
    // The handler owns the packet from here. Its result is returned as the dispatch result.
    int rc = fn(tcp, packet, tcb, arg);
    _utcp_fsm_trace(tcb, "after", event);
    return rc;
}
