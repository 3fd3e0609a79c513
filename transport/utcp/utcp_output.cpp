// Output path of the user-space TCP stack.
#include "utcp_output.h"

#include <string.h>

#include <algorithm>

#include "mem_utl.h"
#include "utcp_budget.h"
#include "utcp_ev.h"
#include "utcp_pkt.h"
#include "utcp_timer.h"

// Signed comparison of sequence numbers.
static bool _utcp_seq_before(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }

// Every data segment carries the timestamps option when it is in use, so its bytes come off the
// payload limit; an MSS no larger than that gives 0 rather than a wrapped value, and
// _utcp_send_one then sends no data.
uint32_t _utcp_effective_mss(const UTCP_TCB* tcb)
{
    uint32_t less = (tcb->opt & UTCP_OPT_TS) ? UTCP_TS_OPT_LEN : 0;
    return tcb->mss > less ? tcb->mss - less : 0;
}

// Full when the congestion controller's in-flight count has reached cwnd, with no room left for
// even one more segment.
bool _utcp_cwnd_full(const UTCP_TCB* tcb) { return _cc_in_flight(&tcb->cc) >= tcb->cc.cwnd; }

uint32_t _utcp_max_snd_wnd(const UTCP_TCB* tcb) { return std::max(tcb->max_snd_wnd, tcb->peer_wnd); }

uint32_t _utcp_wnd_allows(const UTCP_TCB* tcb, uint32_t len, uint32_t room)
{
    if (len <= room) {
        return len;
    }
    // 2ull keeps the doubling from overflowing 32 bits. Example: len 3000, room 1000, largest
    // window 1800 gives 2000 >= 1800, so 1000 bytes go; with a largest window of 4000 none go.
    return room && 2ull * room >= _utcp_max_snd_wnd(tcb) ? room : 0;
}

// ---- Packet lists ----

static void _utcp_queue_append(UTCP_PKT_QUEUE* q, MBUF* m)
{
    // Cleared so that a packet taken from another list does not drag its followers into q.
    m->next = nullptr;
    _utcp_queue_join(q, m, m);
}

static MBUF* _utcp_queue_pop(UTCP_PKT_QUEUE* q)
{
    MBUF* m = q->head;
    if (m) {
        q->head = m->next;
        // Popping the last packet empties the tail as well, keeping head and tail both set or both
        // null.
        if (!q->head) {
            q->tail = nullptr;
        }
        m->next = nullptr;
    }
    return m;
}

static void _utcp_queue_output(UTCP_TCB* tcb, UTCP_PKT_QUEUE* out)
{
    // Copies go out in the order they were queued, which is sequence order for data.
    while (MBUF* m = _utcp_queue_pop(out)) {
        _utcp_output(tcb, m);
    }
}

// ---- Log lines ----

static void _utcp_log_failed_data(UTCP_TCB* tcb)
{
    char text[UTCP_TEXT_SIZE];
    _utcp_log(tcb->ctx, UTCP_LOG_ERROR, "Failed to create data packet on %s [%s].", _utcp_role(tcb, false),
              _utcp_tcb_to_string(tcb, text, sizeof(text)));
}

static void _utcp_log_window(UTCP_TCB* tcb, const char* format)
{
    // The record's text is formatted only when the line will be printed.
    if (_utcp_log_on(tcb->ctx, UTCP_LOG_APP)) {
        char text[UTCP_TEXT_SIZE];
        _utcp_log(tcb->ctx, UTCP_LOG_APP, format, _utcp_role(tcb, true), _utcp_tcb_to_string(tcb, text, sizeof(text)));
    }
}

static constexpr char kCwndLine[] = "%s [%s] cwnd is not enough. Stopped sending packet.\r\n";
static constexpr char kWindowLine[] = "%s [%s] window size is not enough. Stopped sending packet.\r\n";

// ---- Sending data ----

static bool _utcp_sndq_empty(UTCP_TCB* tcb)
{
    // The send queue has its own lock apart from the state lock, so even this check takes it.
    pthread_rwlock_rdlock(&tcb->sndq_lock);
    bool empty = tcb->sndq.head == nullptr;
    pthread_rwlock_unlock(&tcb->sndq_lock);
    return empty;
}

void _utcp_try_send(UTCP_TCB* tcb)
{
    // Cheap tests before the write lock: the peer's window already filled, the congestion window
    // full, or nothing queued.
    if (tcb->snd_nxt - tcb->snd_una >= tcb->peer_wnd || _utcp_cwnd_full(tcb) || _utcp_sndq_empty(tcb)) {
        return;
    }
    _utcp_send_queued(tcb);
}

void _utcp_send_queued(UTCP_TCB* tcb)
{
    // Remembered so that the retransmission timer is armed only when nothing was in flight as the
    // call began; a running timer for earlier segments stays as it is.
    uint16_t out_before = tcb->cc.packets_out;
    UTCP_PKT_QUEUE out = {};
    pthread_rwlock_wrlock(&tcb->sndq_lock);
    while (tcb->sndq.head && _utcp_send_one(tcb->sndq.head, tcb, &out)) {
    }
    pthread_rwlock_unlock(&tcb->sndq_lock);
    if (out.head) {
        // The state lock is dropped while the copies go out, so the connection can close
        // meanwhile; the state is checked again once it is retaken.
        _utcp_tcb_unlock(tcb);
        _utcp_queue_output(tcb, &out);
        _utcp_tcb_lock(tcb);
        if (tcb->state != UTCP_STATE_CLOSED) {
            // Each data segment carried RCV.NXT as its acknowledgement, so a pending delayed ACK
            // is no longer owed.
            _utcp_delack_del(tcb);
            tcb->last_ack_sent = tcb->rcv_nxt;
        }
    }
    if (out_before == 0 && tcb->state != UTCP_STATE_CLOSED) {
        _utcp_rtx_timer_arm(tcb);
    }
}

// The head of the send queue is cut in two, its first n bytes a packet of
// their own: to the segment size, so that a connection whose MSS shrank
// after the data was queued (or whose application queued a large packet)
// keeps sending, or to what a small window lets go. The caller holds the
// queue's write lock.
static MBUF* _utcp_split_head(UTCP_TCB* tcb, MBUF* p, uint32_t n)
{
    // Taken before the split so that the change in pinned charge covers the extra buffer record
    // and any extra cluster.
    uint32_t before = _utcp_pkt_charge(p);
    MBUF* first = MBUF_Split(p, n);
    if (!first) {
        return nullptr;
    }
    // The new first part goes in front of the rest at the queue's head.
    first->next = p;
    tcb->sndq.head = first;
    tcb->sndq_count++;
    tcb->sndq_pinned += _utcp_pkt_charge(first) + _utcp_pkt_charge(p) - before;
    return first;
}

int _utcp_send_one(MBUF* p, UTCP_TCB* tcb, UTCP_PKT_QUEUE* out)
{
    // Order of the checks: congestion window, retransmission bound, small-segment wait, then the
    // cut to MSS, then the peer's window.
    if (_utcp_cwnd_full(tcb)) {
        _utcp_log_window(tcb, kCwndLine);
        return 0;
    }
    if (!_utcp_rtx_room(tcb)) {
        return 0;   // what is in flight holds the connection's bound
    }
    uint32_t mss = _utcp_effective_mss(tcb);
    if (_utcp_small_waits(tcb, p, mss)) {
        return 0;
    }
    // Example: MSS 1448 and a 4000-byte head leave a 1448-byte packet at the head and 2552 bytes
    // behind it.
    if (mss && p->length > mss) {
        p = _utcp_split_head(tcb, p, mss);
        if (!p) {
            return 0;
        }
    }
    uint32_t len = p->length;
    uint32_t used = tcb->snd_nxt - tcb->snd_una;
    // A window not yet filled may still let only part of the head go; see _utcp_wnd_allows.
    if (used < tcb->peer_wnd) {
        uint32_t go = _utcp_wnd_allows(tcb, len, tcb->peer_wnd - used);
        if (go == 0) {
            _utcp_log_window(tcb, kWindowLine);
            return 0;
        }
        if (go < len) {
            p = _utcp_split_head(tcb, p, go);
            if (!p) {
                return 0;
            }
            len = go;
        }
        // Reached only when mss is 0 and the packet is not empty, since both cuts above otherwise
        // leave len at most mss; nothing is sent then.
        if (len > mss) {
            return 0;
        }
    } else if (len != 0) {
        _utcp_log_window(tcb, kWindowLine);
        return 0;
    }
    UTCP_SEG* seg = _utcp_seg_new(tcb->snd_nxt);
    if (!seg) {
        _utcp_log_failed_data(tcb);
        return 0;
    }
    _utcp_stat_tx_data(tcb->ctx);
    // p is the queue's head here, the cuts above having put it there.
    _utcp_queue_pop(&tcb->sndq);
    tcb->sndq_count--;
    tcb->sndq_pinned -= _utcp_pkt_charge(p);
    seg->mbuf = p;
    _utcp_list_append(&tcb->rtx_list, &seg->link);
    // The segment is on the retransmission list before its copy is built; when the copy fails, its
    // data stays listed with snd_nxt past it and the loop stops.
    _utcp_rtx_pin(tcb, _utcp_seg_pinned(seg));
    tcb->cc.packets_out++;
    MBUF* copy = _utcp_build_data_seg(p, tcb);
    // Advanced only after the copy was built, because the copy takes its sequence number from
    // snd_nxt.
    tcb->snd_nxt += len;
    if (!copy) {
        _utcp_log_failed_data(tcb);
        return 0;
    }
    _utcp_queue_append(out, copy);
    return 1;
}

void _utcp_send_override(UTCP_TCB* tcb)
{
    uint32_t used = tcb->snd_nxt - tcb->snd_una;
    // Room is 0 when the window is filled; the head is then left whole.
    uint32_t room = used < tcb->peer_wnd ? tcb->peer_wnd - used : 0;
    pthread_rwlock_wrlock(&tcb->sndq_lock);
    MBUF* p = tcb->sndq.head;
    if (p && room && p->length > room) {
        _utcp_split_head(tcb, p, room);
    }
    pthread_rwlock_unlock(&tcb->sndq_lock);
    _utcp_send_queued(tcb);
}

// ---- Control segments ----

static int _utcp_send_control(UTCP_TCB* tcb, uint8_t flags, int probe, int fail)
{
    // A nonzero probe makes the builder use snd_nxt - 1 as the sequence number; fail is what the
    // caller wants back when no segment can be built.
    MBUF* m = _utcp_build_segment(tcb, nullptr, flags, probe);
    if (!m) {
        return fail;
    }
    return _utcp_output(tcb, m);
}

int _utcp_send_syn(UTCP_TCB* tcb)
{
    MBUF* m = _utcp_build_segment(tcb, nullptr, UTCP_SYN, 0);
    if (!m) {
        return -12;
    }
    UTCP_BLOB* blob = tcb->syn_payload;
    // Only the record's first size - 16 bytes ride on the SYN, and only when there are any.
    if (blob && blob->size > 16) {
        if (MBUF_Append(m, blob->record, blob->size - 16) != 0) {
            MBUF_Destroy(m);
            return -12;
        }
        // Resealed because the appended bytes change the IP length and both checksums.
        _utcp_seal(m);
    }
    return _utcp_output(tcb, m);
}

int _utcp_send_ack_now(UTCP_TCB* tcb)
{
    MBUF* m = _utcp_build_segment(tcb, nullptr, UTCP_ACK, 0);
    if (!m) {
        return -1;
    }
    // Records what was acknowledged, so _utcp_ack_owed stays false until RCV.NXT moves.
    tcb->last_ack_sent = tcb->rcv_nxt;
    return _utcp_output(tcb, m);
}

// Signed difference handles wrap: last_ack_sent 0xFFFFFFF0 and rcv_nxt 0x10 still count as owed.
static bool _utcp_ack_owed(const UTCP_TCB* tcb) { return _utcp_seq_before(tcb->last_ack_sent, tcb->rcv_nxt); }

int _utcp_send_ack(UTCP_TCB* tcb)
{
    if ((tcb->opt & UTCP_OPT_DELACK) && _utcp_ack_owed(tcb)) {
        _utcp_delack_del(tcb);
    }
    return _utcp_send_ack_now(tcb);
}

int _utcp_delay_ack(UTCP_TCB* tcb)
{
    // Nothing owed: no ACK and no timer.
    if (!_utcp_ack_owed(tcb)) {
        return 0;
    }
    if (tcb->opt & UTCP_OPT_DELACK) {
        _utcp_delack_del(tcb);
        return _utcp_send_ack_now(tcb);
    }
    // A detached connection gets no delayed-ACK timer, and what it owes waits for the next segment
    // sent.
    if (!(tcb->status & UTCP_ST_DETACHED)) {
        _utcp_delack_add(tcb);
    }
    return 0;
}

static int _utcp_send_closing(UTCP_TCB* tcb, uint8_t flags)
{
    // The closing segment acknowledges RCV.NXT itself, so a pending delayed ACK is dropped first.
    _utcp_delack_del(tcb);
    MBUF* m = _utcp_build_segment(tcb, nullptr, flags, 0);
    if (!m) {
        return -12;
    }
    tcb->last_ack_sent = tcb->rcv_nxt;
    return _utcp_output(tcb, m);
}

int _utcp_send_fin(UTCP_TCB* tcb) { return _utcp_send_closing(tcb, UTCP_FIN | UTCP_ACK); }

int _utcp_send_rst(UTCP_TCB* tcb) { return _utcp_send_closing(tcb, UTCP_RST | UTCP_ACK); }

int _utcp_send_probe(UTCP_TCB* tcb) { return _utcp_send_control(tcb, UTCP_ACK, 1, 0); }

// ---- Retransmission ----

// Rebuilds a segment of the retransmission list and counts it; NULL (logged)
// when no copy can be made.
static MBUF* _utcp_rebuild(UTCP_TCB* tcb, UTCP_SEG* seg)
{
    MBUF* m = _utcp_build_data_hdr(seg, tcb);
    if (!m) {
        _utcp_log_failed_data(tcb);
        return nullptr;
    }
    _utcp_stat_tx_data(tcb->ctx);
    // The flag keeps _utcp_retransmit_lost from sending the segment again in the same recovery.
    seg->flags |= UTCP_SEG_RETRANS;
    tcb->cc.retrans++;
    return m;
}

static UTCP_SEG* _utcp_seg_of(UTCP_LIST* l) { return UTCP_CONTAINER(l, UTCP_SEG, link); }

void _utcp_retransmit_lost(UTCP_TCB* tcb)
{
    if (_utcp_cwnd_full(tcb) || _utcp_list_empty(&tcb->rtx_list)) {
        return;
    }
    UTCP_PKT_QUEUE out = {};
    for (UTCP_LIST* l = tcb->rtx_list.next; l != &tcb->rtx_list; l = l->next) {
        UTCP_SEG* seg = _utcp_seg_of(l);
        // Only segments below the recovery point are candidates; the list is in sequence order, so
        // the walk stops at the first beyond.
        if (!_utcp_seq_before(seg->seq, tcb->recovery)) {
            break;
        }
        // Taken only when LOST is set and RETRANS is not: LOST alone passes, LOST|RETRANS is
        // skipped.
        if ((seg->flags & (UTCP_SEG_LOST | UTCP_SEG_RETRANS)) != UTCP_SEG_LOST) {
            continue;
        }
        // Every segment resent counts in flight: the window bounds the
        // burst after a timeout as it bounds new data.
        if (_utcp_cwnd_full(tcb)) {
            break;
        }
        MBUF* m = _utcp_rebuild(tcb, seg);
        if (!m) {
            break;
        }
        _utcp_queue_append(&out, m);
    }
    // All copies go out after the walk, once the list is no longer being read.
    _utcp_queue_output(tcb, &out);
}

static UTCP_SEG* _utcp_hole(UTCP_TCB* tcb)
{
    UTCP_SEG* first = _utcp_seg_of(tcb->rtx_list.next);
    // Exact equality: a lost segment already resent is not taken here.
    if (first->flags == UTCP_SEG_LOST) {
        return first;
    }
    if (!(tcb->opt & UTCP_OPT_SACK)) {
        return nullptr;
    }
    // Starting at the first segment's own number, no SACKed segment means the second walk stops at
    // once and no hole is found.
    uint32_t limit = first->seq;
    for (UTCP_LIST* l = tcb->rtx_list.next; l != &tcb->rtx_list; l = l->next) {
        UTCP_SEG* seg = _utcp_seg_of(l);
        // Example: segments at 1000, 2000, 3000 and 4000 with 3000 SACKed and recovery 5000 make
        // the limit 3000, so the first unflagged segment among 1000 and 2000 is resent.
        if (!_utcp_seq_before(seg->seq, tcb->recovery)) {
            break;
        }
        if (seg->flags & UTCP_SEG_SACKED) {
            limit = seg->seq;
        }
    }
    for (UTCP_LIST* l = tcb->rtx_list.next; l != &tcb->rtx_list; l = l->next) {
        UTCP_SEG* seg = _utcp_seg_of(l);
        if (!_utcp_seq_before(seg->seq, limit)) {
            break;
        }
        if (seg->flags == 0) {
            return seg;
        }
    }
    return nullptr;
}

void _utcp_retransmit_hole(UTCP_TCB* tcb)
{
    // _utcp_hole reads the list's first entry without checking, so an empty list must stop here.
    if (_utcp_list_empty(&tcb->rtx_list)) {
        return;
    }
    UTCP_SEG* seg = _utcp_hole(tcb);
    MBUF* m = seg ? _utcp_rebuild(tcb, seg) : nullptr;
    if (m) {
        _utcp_output(tcb, m);
    }
}

void _utcp_retransmit(UTCP_TCB* tcb)
{
    switch (tcb->state) {
    case UTCP_STATE_SYNSENT:
        // The builder advances snd_nxt for a SYN; stepping it back first resends the SYN with its
        // own sequence number and leaves snd_nxt where it was.
        tcb->snd_nxt--;
        _utcp_send_syn(tcb);
        break;
    case UTCP_STATE_SYNRECEIVED:
        tcb->snd_nxt--;
        _utcp_send_control(tcb, UTCP_SYN | UTCP_ACK, 0, -1);
        break;
    case UTCP_STATE_ESTABLISHED:
        _utcp_retransmit_lost(tcb);
        break;
    case UTCP_STATE_FINWAIT1:
    case UTCP_STATE_CLOSING:
    case UTCP_STATE_LASTACK:
        _utcp_retransmit_lost(tcb);
        // The FIN is resent only when resending lost data left the retransmission timer unarmed
        // and the congestion window has room; snd_nxt steps back so that it keeps its sequence
        // number.
        if (!VCLOCK_IsTimerArmed(&tcb->rtx_timer) && !_utcp_cwnd_full(tcb)) {
            tcb->snd_nxt--;
            _utcp_send_fin(tcb);
        }
        break;
    default:
        break;
    }
}

// ---- Receive side ----

int _utcp_verify_checksum(UTCPCTX* ctx, MBUF* packet, const uint8_t* ip, const uint8_t* tcp)
{
    (void)tcp;
    // Packets of any other family are passed without a sum.
    if (_utcp_pkt_family(packet) != 2) {
        return 0;
    }
    // Header length is the low nibble in 32-bit words: 0x45 gives 20 bytes.
    uint32_t ihl = (ip[0] & 15) * 4u;
    uint32_t total = MEM_GetBe16(ip + 2);
    // A total length shorter than the header or longer than the packet fails without summing, so
    // the sum never runs past the data.
    bool fits = total >= ihl && total <= _utcp_mbuf_length(packet);
    // Over a correct segment, pseudo-header included, the complemented sum comes out 0.
    if (fits && _utcp_tcp_checksum4(packet, ihl, total - ihl, ip + 12, ip + 16) == 0) {
        return 0;
    }
    _utcp_stat_cksum_err(ctx);
    _utcp_log(ctx, UTCP_LOG_ERROR, "Checksum error, drop the packet.\r\n");
    return -1;
}
