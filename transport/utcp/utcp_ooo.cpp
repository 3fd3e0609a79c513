// Out-of-order queue and SACK report of the user-space TCP stack.
#include "utcp_ooo.h"

#include "mem_utl.h"
#include "utcp_budget.h"
#include "utcp_fsm.h"
#include "utcp_pkt.h"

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
    uint32_t n = 0;
    const uint8_t* ip = _utcp_mbuf_first(m, &n);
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

MBUF* _utcp_ooo_insert(UTCP_TCB* tcb, MBUF* m, uint32_t headers, uint32_t seq, bool fin)
{
    MBUF_CutHead(m, headers);
    uint32_t room = tcb->rcv_nxt + tcb->rcv_wnd - seq;
    bool cut = m->length > room;
    if (cut) {
        MBUF_CutTail(m, m->length - room);
    }
    UtcpOooCb* cb = _utcp_ooo_cb(m);
    cb->fin = fin && !cut ? 1 : 0;
    cb->seq = seq;
    cb->end = seq + m->length + cb->fin;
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

void _utcp_sack_note(UTCP_TCB* tcb, MBUF* run)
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

// The work is a few blocks and runs, never the whole queue.
void _utcp_sack_rebuild(UTCP_TCB* tcb)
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

// Each run's block leaves the SACK report before its bytes are delivered,
// so that no ACK sent meanwhile reports it.
bool _utcp_ooo_drain(UTCP_TCB* tcb)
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

void _utcp_ooo_free(UTCP_TCB* tcb)
{
    for (MBUF* m = tcb->ooo.head; m;) {
        MBUF* next = m->next;
        MBUF_Destroy(m);
        m = next;
    }
    tcb->ooo.head = tcb->ooo.tail = nullptr;
    tcb->ooo_root = nullptr;
    tcb->ooo_count = 0;
    tcb->ooo_pinned = 0;
}
