// Segment input of the user-space TCP stack.
#include "utcp_input.h"

#include <string.h>

#include <algorithm>

#include "mem_utl.h"
#include "tcpip_pkt.h"
#include "utcp_ev.h"
#include "utcp_fsm.h"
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

// What a flood of spoofed segments can draw from the stack is bounded: RSTs
// for segments without a connection go out at most kRstPerTick in one tick
// of the stack's clock, and the ACKs that answer segments a connection does
// not take (challenge ACKs, RFC 5961 section 7, and the ACKs of RFC 9293
// 3.10.7.4 for segments outside the window, old or PAWS-rejected) at most
// kAnswersPerConn a second for one connection and kAnswersPerStack a second
// for the whole stack: more than a live peer's stray segments need.
static constexpr uint32_t kRstPerTick = 10;
static constexpr uint32_t kAnswersPerConn = 10;
static constexpr uint32_t kAnswersPerStack = 1000;
static constexpr uint64_t kTicksPerSecond = 100;

// Takes one from a budget of limit for the window now names; false when
// the window's budget is spent. The instance's budgets are shared by the
// segment input of every thread, hence the atomics.
static bool _utcp_rate_take(UTCP_RATE* r, uint64_t now, uint32_t limit)
{
    if (__atomic_load_n(&r->window, __ATOMIC_RELAXED) != now) {
        __atomic_store_n(&r->window, now, __ATOMIC_RELAXED);
        __atomic_store_n(&r->used, 0u, __ATOMIC_RELAXED);
    }
    return __atomic_load_n(&r->used, __ATOMIC_RELAXED) < limit &&
           __atomic_fetch_add(&r->used, 1u, __ATOMIC_RELAXED) < limit;
}

static bool _utcp_rst_allowed(UTCPCTX* ctx) { return _utcp_rate_take(&ctx->rst_rate, _utcp_now(), kRstPerTick); }

bool _utcp_answer_allowed(UTCP_TCB* tcb)
{
    uint64_t second = _utcp_now() / kTicksPerSecond;
    return _utcp_rate_take(&tcb->ack_rate, second, kAnswersPerConn) &&
           _utcp_rate_take(&tcb->ctx->ack_rate, second, kAnswersPerStack);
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
    if ((flags & UTCP_RST) || _utcp_unanswerable(ip + 12) || _utcp_unanswerable(ip + 16) || !_utcp_rst_allowed(ctx)) {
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

// ---- Out-of-order queue and the SACK report ----
//
// The queue keeps what arrived ahead of RCV.NXT as runs: each entry is a
// packet buffer of data alone (its headers cut off) holding the bytes
// [seq, end), end past the FIN when the run ends with one; runs neither
// overlap nor touch, and stand in order of sequence number. A segment that
// continues a run joins it: its bytes are copied into the room behind the
// run's last bytes when they fit there, so that a peer sending a byte at a
// time does not pin a cluster per byte, and otherwise its blocks move
// behind the run's. What the runs pin, buffer records and whole clusters,
// is held to about twice the receive buffer: a segment that would take the
// queue beyond is dropped, and the peer sends it again. The SACK report
// follows the runs: each of its blocks is a run.
//
// Beside the list, which keeps the runs in order for delivery, the runs
// form a treap: a binary search tree by sequence number that is a heap by
// a random priority, so that a segment finds its place in about log n
// steps wherever it falls, at the head of a long queue or at its end.

struct UtcpOooCb {
    UTCP_PKT_CB pkt;
    uint8_t fin;        // the run ends with the peer's FIN
    uint32_t seq;
    uint32_t end;       // past the last byte, and past the FIN
    uint32_t pinned;    // bytes the run pins
    uint32_t prio;      // the run's treap priority
    MBUF* left;         // the treap's runs before it, and after it
    MBUF* right;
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

MBUF* _utcp_ooo_before(const UTCP_TCB* tcb, uint32_t seq, uint32_t* steps)
{
    MBUF* best = nullptr;
    uint32_t n = 0;
    for (MBUF* t = tcb->ooo_root; t; n++) {
        UtcpOooCb* c = _utcp_ooo_cb(t);
        if (_utcp_seq_gt(c->seq, seq)) {
            t = c->left;
        } else {
            best = t;
            t = c->right;
        }
    }
    if (steps) {
        *steps = n;
    }
    return best;
}

// A priority no peer can steer: the run's buffer address and sequence
// number, mixed (splitmix64).
static uint32_t _utcp_ooo_prio(const MBUF* m, uint32_t seq)
{
    uint64_t z = (uint64_t)(uintptr_t)m ^ ((uint64_t)seq << 32);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (uint32_t)(z ^ (z >> 31));
}

// The runs of the subtree t before seq go to *lo, the others to *hi.
static void _utcp_treap_split(MBUF* t, uint32_t seq, MBUF** lo, MBUF** hi)
{
    while (t) {
        UtcpOooCb* c = _utcp_ooo_cb(t);
        if (_utcp_seq_lt(c->seq, seq)) {
            *lo = t;
            lo = &c->right;
            t = c->right;
        } else {
            *hi = t;
            hi = &c->left;
            t = c->left;
        }
    }
    *lo = *hi = nullptr;
}

static void _utcp_treap_insert(MBUF** root, MBUF* m)
{
    UtcpOooCb* mc = _utcp_ooo_cb(m);
    mc->prio = _utcp_ooo_prio(m, mc->seq);
    MBUF** at = root;
    while (*at && _utcp_ooo_cb(*at)->prio >= mc->prio) {
        UtcpOooCb* c = _utcp_ooo_cb(*at);
        at = _utcp_seq_lt(mc->seq, c->seq) ? &c->left : &c->right;
    }
    _utcp_treap_split(*at, mc->seq, &mc->left, &mc->right);
    *at = m;
}

// Takes m out of the tree: its two subtrees, merged, take its place.
static void _utcp_treap_erase(MBUF** root, MBUF* m)
{
    UtcpOooCb* mc = _utcp_ooo_cb(m);
    MBUF** at = root;
    while (*at != m) {
        UtcpOooCb* c = _utcp_ooo_cb(*at);
        at = _utcp_seq_lt(mc->seq, c->seq) ? &c->left : &c->right;
    }
    MBUF* lo = mc->left;
    MBUF* hi = mc->right;
    while (lo && hi) {
        UtcpOooCb* l = _utcp_ooo_cb(lo);
        UtcpOooCb* h = _utcp_ooo_cb(hi);
        if (l->prio >= h->prio) {
            *at = lo;
            at = &l->right;
            lo = l->right;
        } else {
            *at = hi;
            at = &h->left;
            hi = h->left;
        }
    }
    *at = lo ? lo : hi;
    mc->left = mc->right = nullptr;
}

static void _utcp_ooo_link_after(UTCP_TCB* tcb, MBUF* prev, MBUF* m)
{
    MBUF*& link = prev ? prev->next : tcb->ooo.head;
    m->next = link;
    link = m;
    if (!m->next) {
        tcb->ooo.tail = m;
    }
    _utcp_treap_insert(&tcb->ooo_root, m);
    tcb->ooo_count++;
    tcb->ooo_pinned += _utcp_ooo_cb(m)->pinned;
}

// Takes the run behind prev (the first when prev is NULL) off the queue.
static MBUF* _utcp_ooo_unlink_after(UTCP_TCB* tcb, MBUF* prev)
{
    MBUF*& link = prev ? prev->next : tcb->ooo.head;
    MBUF* m = link;
    link = m->next;
    if (tcb->ooo.tail == m) {
        tcb->ooo.tail = prev;
    }
    m->next = nullptr;
    _utcp_treap_erase(&tcb->ooo_root, m);
    tcb->ooo_count--;
    tcb->ooo_pinned -= _utcp_ooo_cb(m)->pinned;
    return m;
}

// Puts the bytes of m, which starts at or before the end of run r (a run
// without FIN), behind r's: what r holds already is cut from m's front,
// and the rest is copied into the room behind r's last bytes when it fits
// there, else m's blocks move behind r's. bounded: when that would take the
// queue past its limit, r stays as it was and the result is false. m is
// consumed.
static bool _utcp_ooo_join(UTCP_TCB* tcb, MBUF* r, MBUF* m, bool bounded)
{
    UtcpOooCb* rc = _utcp_ooo_cb(r);
    UtcpOooCb* mc = _utcp_ooo_cb(m);
    MBUF_CutHead(m, rc->end - mc->seq);
    uint32_t added = 0;
    if (!MBUF_AppendInRoom(r, m)) {
        added = MBUF_Footprint(m) - (uint32_t)sizeof(MBUF);   // its blocks move, its record goes
        if (bounded && tcb->ooo_pinned + added > _utcp_pin_limit(tcb)) {
            MBUF_Destroy(m);
            return false;
        }
        MBUF_Concat(r, m);
    }
    rc->end = mc->end;
    rc->fin = mc->fin;
    rc->pinned += added;
    tcb->ooo_pinned += added;
    MBUF_Destroy(m);
    return true;
}

// The runs that run r reaches now join it, or go when it covers them.
static void _utcp_ooo_absorb(UTCP_TCB* tcb, MBUF* r)
{
    while (r->next && !_utcp_seq_gt(_utcp_ooo_seq(r->next), _utcp_ooo_end(r))) {
        bool beyond = _utcp_seq_gt(_utcp_ooo_end(r->next), _utcp_ooo_end(r));
        if (beyond && _utcp_ooo_cb(r)->fin) {
            break;   // nothing joins behind a FIN
        }
        MBUF* n = _utcp_ooo_unlink_after(tcb, r);
        if (beyond) {
            _utcp_ooo_join(tcb, r, n, false);
        } else {
            MBUF_Destroy(n);
        }
    }
}

// Keeps a segment that starts ahead of RCV.NXT inside the window; what
// lies beyond the window (with a FIN there) is cut off. The run that holds
// its bytes afterwards, or NULL when the queue had no room for them; the
// packet is consumed.
static MBUF* _utcp_ooo_insert(UTCP_TCB* tcb, MBUF* m, const UtcpIn* s)
{
    MBUF_CutHead(m, (uint32_t)(s->tcp - s->ip) + (s->tcp[12] >> 4) * 4u);
    uint32_t room = tcb->rcv_nxt + tcb->rcv_wnd - s->seq;
    bool cut = m->length > room;
    if (cut) {
        MBUF_CutTail(m, m->length - room);
    }
    UtcpOooCb* cb = _utcp_ooo_cb(m);
    cb->fin = (s->flags & UTCP_FIN) && !cut ? 1 : 0;
    cb->seq = s->seq;
    cb->end = s->seq + m->length + cb->fin;
    cb->pinned = MBUF_Footprint(m);
    MBUF* prev = _utcp_ooo_before(tcb, cb->seq, nullptr);
    if (prev && !_utcp_seq_lt(_utcp_ooo_end(prev), cb->end)) {
        MBUF_Destroy(m);
        return prev;   // nothing new
    }
    MBUF* run = m;
    if (prev && !_utcp_ooo_cb(prev)->fin && !_utcp_seq_gt(cb->seq, _utcp_ooo_end(prev))) {
        if (!_utcp_ooo_join(tcb, prev, m, true)) {
            return nullptr;
        }
        run = prev;
    } else if (tcb->ooo_pinned + cb->pinned > _utcp_pin_limit(tcb)) {
        MBUF_Destroy(m);
        return nullptr;
    } else {
        _utcp_ooo_link_after(tcb, prev, m);
    }
    _utcp_ooo_absorb(tcb, run);
    return run;
}

static void _utcp_sack_add(UTCP_SACK_REPORT* rep, uint32_t left, uint32_t right)
{
    if (rep->count < UTCP_SACK_BLOCKS) {
        rep->block[rep->count][0] = left;
        rep->block[rep->count][1] = right;
        rep->count++;
    }
}

// Takes out of the report the blocks that start at or before upto: runs
// that left the queue.
static void _utcp_sack_forget(UTCP_TCB* tcb, uint32_t upto)
{
    const UTCP_SACK_REPORT old = tcb->sack;
    tcb->sack.count = 0;
    for (uint32_t i = 0; i < old.count; i++) {
        if (_utcp_seq_gt(old.block[i][0], upto)) {
            _utcp_sack_add(&tcb->sack, old.block[i][0], old.block[i][1]);
        }
    }
}

// The run that the latest segment went into comes first (RFC 2018); the
// blocks it took in leave, the others keep their order behind it.
static void _utcp_sack_note(UTCP_TCB* tcb, MBUF* run)
{
    const UTCP_SACK_REPORT old = tcb->sack;
    uint32_t left = _utcp_ooo_seq(run), right = _utcp_ooo_end(run);
    tcb->sack.count = 0;
    _utcp_sack_add(&tcb->sack, left, right);
    for (uint32_t i = 0; i < old.count; i++) {
        uint32_t l = old.block[i][0];
        if (_utcp_seq_lt(l, left) || !_utcp_seq_lt(l, right)) {
            _utcp_sack_add(&tcb->sack, l, old.block[i][1]);
        }
    }
}

static bool _utcp_sack_has(const UTCP_SACK_REPORT* rep, uint32_t left)
{
    for (uint32_t i = 0; i < rep->count; i++) {
        if (rep->block[i][0] == left) {
            return true;
        }
    }
    return false;
}

// After the queue drained: the blocks at or below RCV.NXT leave, and runs
// from the lowest that the report lacks fill it up again. The work is a
// few blocks and runs, never the whole queue.
static void _utcp_sack_rebuild(UTCP_TCB* tcb)
{
    if (!tcb->ooo.head) {
        tcb->sack.count = 0;
        return;
    }
    _utcp_sack_forget(tcb, tcb->rcv_nxt);
    uint32_t looked = 0;
    for (MBUF* m = tcb->ooo.head; m && tcb->sack.count < UTCP_SACK_BLOCKS && looked < 2 * UTCP_SACK_BLOCKS;
         m = m->next, looked++) {
        if (!_utcp_sack_has(&tcb->sack, _utcp_ooo_seq(m))) {
            _utcp_sack_add(&tcb->sack, _utcp_ooo_seq(m), _utcp_ooo_end(m));
        }
    }
}

// The front of a run that RCV.NXT has reached, at most what one IPv4
// packet carries, with IPv4 and TCP headers before it that give the state
// machine its sequence number and, on the run's last part, the FIN. *run
// keeps the rest, or becomes NULL when the part is the whole run. NULL when
// memory is short (*run is then freed).
static MBUF* _utcp_ooo_part(MBUF** run)
{
    constexpr uint32_t kMax = 0xFFFF - UTCP_IP4_HDR - UTCP_TCP_HDR;
    UtcpOooCb* cb = _utcp_ooo_cb(*run);
    uint32_t seq = cb->seq;
    bool whole = (*run)->length <= kMax;
    uint8_t flags = UTCP_ACK | (whole && cb->fin ? UTCP_FIN : 0);
    MBUF* part = whole ? *run : MBUF_Split(*run, kMax);
    if (whole) {
        *run = nullptr;
    } else {
        cb->seq += kMax;
    }
    uint8_t hdr[UTCP_IP4_HDR + UTCP_TCP_HDR] = {};
    uint8_t* tcp = hdr + UTCP_IP4_HDR;
    hdr[0] = 0x45;
    hdr[9] = 6;
    if (part) {
        MEM_PutBe16(hdr + 2, (uint16_t)(sizeof(hdr) + part->length));
    }
    MEM_PutBe32(tcp + 4, seq);
    tcp[12] = (UTCP_TCP_HDR / 4) << 4;
    tcp[13] = flags;
    if (!part || MBUF_Prepend(part, hdr, sizeof(hdr)) != 0) {
        MBUF_Destroy(part);
        MBUF_Destroy(*run);
        *run = nullptr;
        return nullptr;
    }
    _utcp_pkt_set_family(part, 2);
    return part;
}

// Hands a run that RCV.NXT has reached to the state machine, part by part,
// while the connection takes data and the run reaches beyond RCV.NXT
// (bytes that the receive window cut off come again from the peer); the
// run is consumed. True when a part was taken.
static bool _utcp_ooo_deliver(UTCP_TCB* tcb, MBUF* run)
{
    bool taken = false;
    while (run) {
        if (tcb->state != UTCP_STATE_ESTABLISHED || (tcb->status & UTCP_ST_DETACHED) ||
            _utcp_seq_gt(_utcp_ooo_seq(run), tcb->rcv_nxt) || !_utcp_seq_gt(_utcp_ooo_end(run), tcb->rcv_nxt)) {
            MBUF_Destroy(run);
            break;
        }
        MBUF* part = _utcp_ooo_part(&run);
        if (!part) {
            break;
        }
        _utcp_fsm_dispatch(part, _utcp_tcp_of(part), tcb, nullptr);
        taken = true;
    }
    return taken;
}

// Hands the runs that RCV.NXT has reached to the state machine; true when
// one was taken. Each run's block leaves the SACK report before its bytes
// are delivered, so that no ACK sent meanwhile reports it.
static bool _utcp_ooo_drain(UTCP_TCB* tcb)
{
    bool taken = false;
    while (tcb->state == UTCP_STATE_ESTABLISHED && !(tcb->status & UTCP_ST_DETACHED) && tcb->ooo.head &&
           !_utcp_seq_gt(_utcp_ooo_seq(tcb->ooo.head), tcb->rcv_nxt)) {
        MBUF* run = _utcp_ooo_unlink_after(tcb, nullptr);
        _utcp_sack_forget(tcb, _utcp_ooo_seq(run));
        taken |= _utcp_ooo_deliver(tcb, run);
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
static constexpr uint64_t kPawsIdleTicks = 24ull * 24 * 3600 * kTicksPerSecond;

// An old duplicate by its timestamp (PAWS, RFC 7323 5.3): a TSval before
// TS.Recent while TS.Recent is valid.
static bool _utcp_in_paws(const UTCP_TCB* tcb, const UtcpIn* s)
{
    return (tcb->opt & UTCP_OPT_TS) && (s->opt.present & UTCP_OPTP_TS) && _utcp_seq_lt(s->opt.tsval, tcb->ts_recent) &&
           _utcp_now() - tcb->ts_recent_at < kPawsIdleTicks;
}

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
// timestamp becomes TS.Recent (RFC 7323 4.3).
static void _utcp_in_accepted(UTCP_TCB* tcb, const UtcpIn* s)
{
    tcb->last_rcv = _utcp_now();
    tcb->probes = 0;
    if ((tcb->opt & UTCP_OPT_TS) && (s->opt.present & UTCP_OPTP_TS) && !_utcp_seq_lt(s->opt.tsval, tcb->ts_recent) &&
        !_utcp_seq_gt(s->seq, tcb->last_ack_sent)) {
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
            if (MBUF* run = _utcp_ooo_insert(tcb, m, s)) {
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
    _utcp_ev_update(tcb);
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
