// KCP engine.
#include "kcp_lib.h"

#include <endian.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

// ---- Defaults ----

static constexpr uint32_t kMtuDefault = 1400;
static constexpr uint32_t kSndWndDefault = 32;
static constexpr uint32_t kRcvWndDefault = 128;
static constexpr int32_t kRtoDefault = 200;
static constexpr int32_t kRtoMin = 100;
static constexpr int32_t kRtoNodelayMin = 30;
static constexpr int32_t kRtoMax = 60000;
static constexpr uint32_t kIntervalDefault = 100;
static constexpr uint32_t kSsthreshInit = 2;
static constexpr uint32_t kSsthreshMin = 2;
static constexpr uint32_t kDeadLinkDefault = 20;
static constexpr int32_t kFastLimitDefault = 5;
static constexpr uint32_t kProbeInit = 7000;
static constexpr uint32_t kProbeLimit = 120000;
static constexpr uint32_t kAskSend = 1;   // probe bit: send a window probe
static constexpr uint32_t kAskTell = 2;   // probe bit: send a window answer
static constexpr uint32_t kWndField = 0xFFFF;  // the header's window is 16 bits
static constexpr int kMtuMinimum = 50;
// What a held segment costs beside its data.
static constexpr uint64_t kSegRecord = sizeof(KCP_SEG);
// Acknowledgements a flush may owe: every segment of the receive window
// twice (a resend beside the first sending). A segment beyond that is
// neither acknowledged nor stored, and comes again.
static constexpr uint32_t kAcksPerWindow = 2;
// The list of acknowledgements owed starts with room for this many, and
// grows to this many whatever the budgets above the block hold: a
// conversation can always acknowledge what a flush interval brings it.
static constexpr uint32_t kAcksFree = 8;
static constexpr uint64_t kAckBytes = 2 * sizeof(uint32_t);

// ---- Allocation ----

static void* (*g_kcp_malloc)(size_t) = nullptr;
static void (*g_kcp_free)(void*) = nullptr;

static void* _ikcp_malloc(size_t size) { return g_kcp_malloc ? g_kcp_malloc(size) : malloc(size); }

static void _ikcp_free(void* p)
{
    if (g_kcp_free) {
        g_kcp_free(p);
    } else {
        free(p);
    }
}

void ikcp_allocator(void* (*new_malloc)(size_t), void (*new_free)(void*))
{
    g_kcp_malloc = new_malloc;
    g_kcp_free = new_free;
}

// ---- Lists and time ----

static KCP_SEG* _ikcp_seg_of(KCP_LINK* node) { return reinterpret_cast<KCP_SEG*>(node); }
static_assert(offsetof(KCP_SEG, node) == 0);

// Signed distance of modular clocks and sequence numbers: negative when a
// is before b.
static int32_t _itimediff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }

static uint32_t _ikcp_mul_sat(uint32_t a, uint32_t b) { return (uint32_t)std::min<uint64_t>((uint64_t)a * b, UINT32_MAX); }

static KCP_SEG* _ikcp_seg_new(uint32_t len)
{
    KCP_SEG* seg = (KCP_SEG*)_ikcp_malloc(sizeof(KCP_SEG) + len);
    if (seg) {
        memset(seg, 0, sizeof(KCP_SEG));
        seg->size = len;
    }
    return seg;
}

static void _ikcp_settle(KCPCB* kcp);

static void _ikcp_free_list(KCP_LINK* head)
{
    while (!ikcp_list_empty(head)) {
        KCP_LINK* node = head->next;
        ikcp_list_del(node);
        _ikcp_free(node);
    }
}

// ---- Wire ----

char* ikcp_encode_seg(char* ptr, const KCP_SEG* seg)
{
    KCP_SEG_HDR h;
    h.dst_conv = htobe64(seg->peer_conv);
    h.src_conv = htobe64(seg->conv);
    h.cmd = (uint8_t)seg->cmd;
    h.frg = (uint8_t)seg->frg;
    h.wnd = htobe16((uint16_t)seg->wnd);
    h.ts = htobe32(seg->ts);
    h.sn = htobe32(seg->sn);
    h.una = htobe32(seg->una);
    h.len = htobe32(seg->len);
    h.spare = 0;
    memcpy(ptr, &h, sizeof(h));
    return ptr + sizeof(h);
}

static KCP_SEG_HDR _ikcp_decode_hdr(const char* data)
{
    KCP_SEG_HDR h;
    memcpy(&h, data, sizeof(h));
    h.dst_conv = be64toh(h.dst_conv);
    h.src_conv = be64toh(h.src_conv);
    h.wnd = be16toh(h.wnd);
    h.ts = be32toh(h.ts);
    h.sn = be32toh(h.sn);
    h.una = be32toh(h.una);
    h.len = be32toh(h.len);
    return h;
}

uint64_t ikcp_get_dst_conv(const char* data)
{
    uint64_t v;
    memcpy(&v, data + offsetof(KCP_SEG_HDR, dst_conv), sizeof(v));
    return be64toh(v);
}

uint64_t ikcp_get_src_conv(const char* data)
{
    uint64_t v;
    memcpy(&v, data + offsetof(KCP_SEG_HDR, src_conv), sizeof(v));
    return be64toh(v);
}

// ---- Life ----

// The output buffer holds three datagrams' worth, and always one whole
// unit of the largest queued segment behind a nearly full datagram.
static uint64_t _ikcp_buffer_bytes(uint64_t mtu) { return 3 * (mtu + KCP_OVERHEAD); }

KCPCB* ikcp_create(uint64_t conv, void* user)
{
    KCPCB* kcp = (KCPCB*)_ikcp_malloc(sizeof(KCPCB));
    if (!kcp) {
        return nullptr;
    }
    memset(kcp, 0, sizeof(*kcp));
    kcp->conv = conv;
    kcp->user = user;
    kcp->mtu = kMtuDefault;
    kcp->mss = kMtuDefault - KCP_OVERHEAD;
    kcp->buffer_size = (uint32_t)_ikcp_buffer_bytes(kMtuDefault);
    kcp->buffer = (char*)_ikcp_malloc(kcp->buffer_size);
    if (!kcp->buffer) {
        _ikcp_free(kcp);
        return nullptr;
    }
    kcp->ssthresh = kSsthreshInit;
    kcp->rto = kRtoDefault;
    kcp->min_rto = kRtoMin;
    kcp->snd_wnd = kSndWndDefault;
    kcp->rcv_wnd = kRcvWndDefault;
    kcp->rmt_wnd = kRcvWndDefault;
    kcp->interval = kIntervalDefault;
    kcp->ts_flush = kIntervalDefault;
    kcp->dead_link = kDeadLinkDefault;
    kcp->fastlimit = kFastLimitDefault;
    ikcp_list_init(&kcp->snd_queue);
    ikcp_list_init(&kcp->rcv_queue);
    ikcp_list_init(&kcp->snd_buf);
    ikcp_list_init(&kcp->rcv_buf);
    return kcp;
}

void ikcp_release(KCPCB* kcp)
{
    if (!kcp) {
        return;
    }
    ikcp_set_budget(kcp, nullptr);
    ikcp_discard(kcp);
    _ikcp_free(kcp->rcv_seen);
    _ikcp_free(kcp->buffer);
    _ikcp_free(kcp);
}

void ikcp_discard(KCPCB* kcp)
{
    _ikcp_free_list(&kcp->snd_buf);
    _ikcp_free_list(&kcp->rcv_buf);
    _ikcp_free_list(&kcp->snd_queue);
    _ikcp_free_list(&kcp->rcv_queue);
    kcp->nsnd_buf = kcp->nrcv_buf = kcp->nsnd_que = kcp->nrcv_que = 0;
    kcp->snd_bytes = kcp->rcv_buf_bytes = kcp->rcv_que_bytes = 0;
    if (kcp->rcv_seen) {
        memset(kcp->rcv_seen, 0, kcp->rcv_seen_bits / 8);
    }
    _ikcp_free(kcp->acklist);
    kcp->acklist = nullptr;
    kcp->ackcount = kcp->ackblock = 0;
    _ikcp_settle(kcp);
}

void ikcp_setoutput(KCPCB* kcp, KCP_OUTPUT_CB output) { kcp->output = output; }

void ikcp_set_dead(KCPCB* kcp)
{
    if (kcp->engine_state < 0) {
        return;
    }
    kcp->engine_state = -1;
    if (kcp->state == KCP_STATE_CLOSED) {
        return;  // nobody listens any more; the tick releases it
    }
    kcp->state = KCP_STATE_IDLE;
    if (kcp->state_cb) {
        kcp->state_cb(kcp, 1, nullptr);
    }
}

// ---- Budgets ----

static uint64_t _ikcp_left(uint64_t limit, uint64_t held) { return limit > held ? limit - held : 0; }

// The share of kind that member may claim of fair budget b beyond what b's
// limit leaves: what it lacks of the limit divided among b's members.
static uint64_t _ikcp_share_left(const KCP_BUDGET* b, const KCP_BUDGET* member, int kind)
{
    if (!b->fair || !member || !b->members) {
        return 0;
    }
    return _ikcp_left(b->limit[kind] / b->members, member->held[kind]);
}

uint64_t ikcp_budget_room(const KCP_BUDGET* budget, int kind)
{
    uint64_t room = UINT64_MAX;
    const KCP_BUDGET* member = nullptr;
    for (const KCP_BUDGET* b = budget; b; member = b, b = b->up) {
        const uint64_t here = _ikcp_left(b->limit[kind], b->held[kind]);
        room = std::min(room, std::max(here, _ikcp_share_left(b, member, kind)));
    }
    return room;
}

uint64_t ikcp_budget_claim(KCP_BUDGET* budget, int kind, uint64_t need)
{
    uint64_t room = UINT64_MAX;
    const KCP_BUDGET* member = nullptr;
    for (KCP_BUDGET* b = budget; b; member = b, b = b->up) {
        const uint64_t want = std::min({need, room, _ikcp_share_left(b, member, kind)});
        if (b->reclaim && _ikcp_left(b->limit[kind], b->held[kind]) < want) {
            const uint64_t short_of = want - _ikcp_left(b->limit[kind], b->held[kind]);
            b->reclaim(b, member, kind, b->limit[kind] / b->members, short_of);
        }
        room = std::min(room, _ikcp_left(b->limit[kind], b->held[kind]));
    }
    return room;
}

void ikcp_budget_add(KCP_BUDGET* budget, int kind, int64_t n)
{
    for (KCP_BUDGET* b = budget; b; b = b->up) {
        b->held[kind] += (uint64_t)n;
        if (b->moved) {
            b->moved(b, kind);
        }
    }
}

// The received segments a block may hold: rcv_wnd of its mss, records
// included.
static uint64_t _ikcp_rcv_segs_budget(const KCPCB* kcp) { return (uint64_t)kcp->rcv_wnd * (kcp->mss + kSegRecord); }
uint64_t ikcp_rcv_budget(const KCPCB* kcp)
{
    return _ikcp_rcv_segs_budget(kcp) + (uint64_t)kAcksPerWindow * kcp->rcv_wnd * kAckBytes;
}
uint64_t ikcp_snd_budget(const KCPCB* kcp) { return 2 * (uint64_t)kcp->snd_wnd * (kcp->mss + kSegRecord); }

// The received segments held, records included (the block's own budget
// counts these).
static uint64_t _ikcp_rcv_segs_held(const KCPCB* kcp)
{
    return kcp->rcv_buf_bytes + kcp->rcv_que_bytes + ((uint64_t)kcp->nrcv_buf + kcp->nrcv_que) * kSegRecord;
}

uint64_t ikcp_held(const KCPCB* kcp, int kind)
{
    if (kind == KCP_HOLD_RCV) {
        return _ikcp_rcv_segs_held(kcp) + (uint64_t)kcp->ackblock * kAckBytes;
    }
    return kcp->snd_bytes + ((uint64_t)kcp->nsnd_que + kcp->nsnd_buf) * kSegRecord;
}

bool ikcp_held_up(const KCPCB* kcp, int kind)
{
    if (kind == KCP_HOLD_SND) {
        return kcp->nsnd_que + kcp->nsnd_buf > 0 && kcp->current - kcp->snd_moved >= KCP_STALL_MS;
    }
    // rcv_buf may hold the next one expected too, while rcv_queue is full:
    // that waits for the reader, not for the peer.
    return kind == KCP_HOLD_RCV && kcp->nrcv_buf > 0 && _ikcp_seg_of(kcp->rcv_buf.next)->sn != kcp->rcv_nxt
           && kcp->current - kcp->rcv_moved >= KCP_STALL_MS;
}

bool ikcp_idle(const KCPCB* kcp)
{
    return kcp->nsnd_que + kcp->nsnd_buf + kcp->nrcv_buf + kcp->nrcv_que == 0
           && kcp->current - kcp->used >= KCP_STALL_MS;
}

// Brings the budgets above the block up to what it holds now.
static void _ikcp_settle(KCPCB* kcp)
{
    for (int kind : {KCP_HOLD_RCV, KCP_HOLD_SND}) {
        const uint64_t now = ikcp_held(kcp, kind);
        if (now != kcp->charged[kind]) {
            ikcp_budget_add(kcp->budget, kind, (int64_t)(now - kcp->charged[kind]));
            kcp->charged[kind] = now;
        }
    }
}

void ikcp_set_budget(KCPCB* kcp, KCP_BUDGET* budget)
{
    _ikcp_settle(kcp);
    for (int kind : {KCP_HOLD_RCV, KCP_HOLD_SND}) {
        ikcp_budget_add(kcp->budget, kind, -(int64_t)kcp->charged[kind]);
        ikcp_budget_add(budget, kind, (int64_t)kcp->charged[kind]);
    }
    kcp->budget = budget;
}

// Data bytes that may be queued now, in whole segments; with want > 0 the
// room above the block is claimed for a write of want bytes, else it is
// what the budgets above would give.
static uint64_t _ikcp_snd_room(KCPCB* kcp, uint64_t want)
{
    _ikcp_settle(kcp);
    const uint64_t unit = kcp->mss + kSegRecord;
    const uint64_t held = ikcp_held(kcp, KCP_HOLD_SND);
    uint64_t room = _ikcp_left(ikcp_snd_budget(kcp), held);
    if (kcp->budget) {
        const uint64_t need = std::min(room, (want + kcp->mss - 1) / kcp->mss * unit);
        room = std::min(room, want ? ikcp_budget_claim(kcp->budget, KCP_HOLD_SND, need)
                                   : ikcp_budget_room(kcp->budget, KCP_HOLD_SND));
    }
    if (held == 0) {
        room = std::max(room, unit);
    }
    return room / unit * kcp->mss;
}

uint64_t ikcp_snd_room(KCPCB* kcp) { return _ikcp_snd_room(kcp, 0); }

// ---- Sending ----

// Stream mode: fills up the last queued segment. Returns the bytes taken.
static int _ikcp_stream_append(KCPCB* kcp, const char* buffer, int len)
{
    if (ikcp_list_empty(&kcp->snd_queue)) {
        return 0;
    }
    KCP_SEG* old = _ikcp_seg_of(kcp->snd_queue.prev);
    if (old->len >= kcp->mss) {
        return 0;
    }
    int extend = (int)std::min<uint32_t>((uint32_t)len, kcp->mss - old->len);
    KCP_SEG* seg = _ikcp_seg_new(old->len + (uint32_t)extend);
    if (!seg) {
        return 0;  // the rest goes into new segments, or fails there
    }
    memcpy(seg->data, old->data, old->len);
    memcpy(seg->data + old->len, buffer, (size_t)extend);
    seg->len = old->len + (uint32_t)extend;
    ikcp_list_add(&seg->node, &old->node);
    ikcp_list_del(&old->node);
    _ikcp_free(old);
    kcp->snd_bytes += (uint64_t)extend;
    return extend;
}

static uint32_t _ikcp_pieces(const KCPCB* kcp, int len)
{
    return len <= (int)kcp->mss ? 1 : (uint32_t)(((uint64_t)len + kcp->mss - 1) / kcp->mss);
}

static bool _ikcp_too_many(const KCPCB* kcp, uint32_t count)
{
    return count >= kcp->snd_wnd || (!kcp->stream && count > KCP_MAX_FRAGMENTS);
}

static int _ikcp_queue(KCPCB* kcp, const char* buffer, int len)
{
    if (len < 0) {
        return -1;
    }
    if (kcp->stream && len == 0) {
        return 0;
    }
    int sent = 0;
    if (kcp->stream) {
        sent = _ikcp_stream_append(kcp, buffer, len);
        buffer += sent;
        len -= sent;
        if (len == 0) {
            return sent;
        }
    }
    uint32_t count = _ikcp_pieces(kcp, len);
    if (_ikcp_too_many(kcp, count)) {
        return sent > 0 ? sent : -2;
    }
    // A message goes into the queue whole or not at all; stream pieces stand
    // alone, so those made before memory ran out stay queued.
    KCP_LINK pieces;
    ikcp_list_init(&pieces);
    uint32_t made = 0;
    int taken = 0;
    for (; made < count; made++) {
        uint32_t size = std::min<uint32_t>((uint32_t)(len - taken), kcp->mss);
        KCP_SEG* seg = _ikcp_seg_new(size);
        if (!seg) {
            break;
        }
        if (size) {
            memcpy(seg->data, buffer + taken, size);
        }
        seg->len = size;
        seg->frg = kcp->stream ? 0 : count - made - 1;
        ikcp_list_add_tail(&seg->node, &pieces);
        taken += (int)size;
    }
    if (made < count && !kcp->stream) {
        _ikcp_free_list(&pieces);
        return -3;
    }
    while (!ikcp_list_empty(&pieces)) {
        KCP_LINK* node = pieces.next;
        ikcp_list_del(node);
        ikcp_list_add_tail(node, &kcp->snd_queue);
        kcp->nsnd_que++;
    }
    kcp->snd_bytes += (uint64_t)taken;
    sent += taken;
    return sent > 0 || made == count ? sent : -3;
}

int ikcp_send(KCPCB* kcp, const char* buffer, int len)
{
    if (kcp->nsnd_que + kcp->nsnd_buf == 0) {
        kcp->snd_moved = kcp->current;  // the peer's wait starts with the first byte pending
    }
    const int rc = _ikcp_queue(kcp, buffer, len);
    if (rc > 0) {
        kcp->used = kcp->current;
    }
    _ikcp_settle(kcp);
    return rc;
}

int ikcp_send_within(KCPCB* kcp, const char* buffer, int len)
{
    if (len <= 0) {
        return ikcp_send(kcp, buffer, len);
    }
    const uint64_t room = _ikcp_snd_room(kcp, (uint64_t)len);
    if ((uint64_t)len <= room) {
        return ikcp_send(kcp, buffer, len);
    }
    if (kcp->stream) {
        return room ? ikcp_send(kcp, buffer, (int)room) : 0;
    }
    return _ikcp_too_many(kcp, _ikcp_pieces(kcp, len)) ? -2 : 0;
}

// ---- Receiving ----

// The segments of the first message: walks from the head up to the one
// with frg 0. Returns its total length, or -1 when it is not complete.
static int _ikcp_first_message(const KCPCB* kcp)
{
    const KCP_LINK* p = kcp->rcv_queue.next;
    if (p == &kcp->rcv_queue) {
        return -1;
    }
    const KCP_SEG* first = reinterpret_cast<const KCP_SEG*>(p);
    if (kcp->nrcv_que < first->frg + 1) {
        return -1;
    }
    int64_t length = 0;
    for (; p != &kcp->rcv_queue; p = p->next) {
        const KCP_SEG* seg = reinterpret_cast<const KCP_SEG*>(p);
        length += seg->len;
        if (length > INT_MAX) {
            return -1;
        }
        if (seg->frg == 0) {
            return (int)length;
        }
    }
    return -1;
}

int ikcp_peeksize(const KCPCB* kcp) { return _ikcp_first_message(kcp); }

// ---- The numbers held ahead of a gap ----

// A bit for each number of the receive window, set while rcv_buf holds the
// segment of that number: a repeat of a held segment is found without
// walking rcv_buf. Every number held lies within the largest window the
// block had since it was taken, so bit sn % rcv_seen_bits names one.

static void _ikcp_seen_mark(KCPCB* kcp, uint32_t sn, bool held)
{
    const uint32_t bit = sn & (kcp->rcv_seen_bits - 1);
    const uint64_t mask = 1ull << (bit % 64);
    kcp->rcv_seen[bit / 64] = held ? kcp->rcv_seen[bit / 64] | mask : kcp->rcv_seen[bit / 64] & ~mask;
}

static bool _ikcp_seen(const KCPCB* kcp, uint32_t sn)
{
    const uint32_t bit = sn & (kcp->rcv_seen_bits - 1);
    return (kcp->rcv_seen[bit / 64] >> (bit % 64)) & 1;
}

// The bits sized for the receive window (made again, from rcv_buf, when the
// window grew past them); false when memory runs out.
static bool _ikcp_seen_ready(KCPCB* kcp)
{
    if (kcp->rcv_seen_bits >= kcp->rcv_wnd) {
        return true;
    }
    uint32_t bits = 64;
    while (bits < kcp->rcv_wnd) {
        bits <<= 1;
    }
    auto* words = (uint64_t*)_ikcp_malloc(bits / 8);
    if (!words) {
        return false;
    }
    memset(words, 0, bits / 8);
    _ikcp_free(kcp->rcv_seen);
    kcp->rcv_seen = words;
    kcp->rcv_seen_bits = bits;
    for (KCP_LINK* p = kcp->rcv_buf.next; p != &kcp->rcv_buf; p = p->next) {
        _ikcp_seen_mark(kcp, _ikcp_seg_of(p)->sn, true);
    }
    return true;
}

// Moves in-order segments from rcv_buf to rcv_queue while the window allows.
static void _ikcp_move_ready(KCPCB* kcp)
{
    while (!ikcp_list_empty(&kcp->rcv_buf)) {
        KCP_SEG* seg = _ikcp_seg_of(kcp->rcv_buf.next);
        if (seg->sn != kcp->rcv_nxt || kcp->nrcv_que >= kcp->rcv_wnd) {
            break;
        }
        ikcp_list_del(&seg->node);
        kcp->nrcv_buf--;
        kcp->rcv_buf_bytes -= seg->size;
        _ikcp_seen_mark(kcp, seg->sn, false);
        ikcp_list_add_tail(&seg->node, &kcp->rcv_queue);
        kcp->nrcv_que++;
        kcp->rcv_que_bytes += seg->size;
        kcp->rcv_nxt++;
        kcp->rcv_moved = kcp->current;
    }
}

// Copies the first message into buffer (NULL: discards it), removing its
// segments unless peeking. Only in stream mode may the message be longer
// than limit: a stream has no messages to keep whole, so the segment that
// does not fit gives its first bytes and keeps the rest at the head (its
// allocation, and what it counts, stay until it goes).
static int _ikcp_take(KCPCB* kcp, char* buffer, int64_t limit, bool peek)
{
    bool was_full = kcp->nrcv_que >= kcp->rcv_wnd;
    int64_t copied = 0;
    KCP_LINK* p = kcp->rcv_queue.next;
    while (p != &kcp->rcv_queue) {
        KCP_SEG* seg = _ikcp_seg_of(p);
        p = p->next;
        if (buffer && copied + seg->len > limit) {
            uint32_t part = (uint32_t)(limit - copied);
            memcpy(buffer + copied, seg->data, part);
            if (!peek) {
                seg->len -= part;
                memmove(seg->data, seg->data + part, seg->len);
            }
            copied += part;
            break;
        }
        if (buffer) {
            memcpy(buffer + copied, seg->data, seg->len);
        }
        copied += seg->len;
        uint32_t frg = seg->frg;
        if (!peek) {
            ikcp_list_del(&seg->node);
            kcp->rcv_que_bytes -= seg->size;
            _ikcp_free(seg);
            kcp->nrcv_que--;
        }
        if (frg == 0) {
            break;
        }
    }
    _ikcp_move_ready(kcp);
    if (was_full && kcp->nrcv_que < kcp->rcv_wnd) {
        kcp->probe |= kAskTell;
    }
    return (int)copied;
}

int ikcp_recv(KCPCB* kcp, char* buffer, int len)
{
    if (ikcp_list_empty(&kcp->rcv_queue)) {
        return -1;
    }
    bool peek = len < 0;
    int64_t limit = peek ? -(int64_t)len : len;
    int size = _ikcp_first_message(kcp);
    if (size < 0) {
        return -2;
    }
    if (buffer && size > limit && (!kcp->stream || limit == 0)) {
        return -3;
    }
    const int taken = _ikcp_take(kcp, buffer, limit, peek);
    _ikcp_settle(kcp);
    return taken;
}

// ---- Input ----

static void _ikcp_update_ack(KCPCB* kcp, int32_t rtt)
{
    if (kcp->srtt == 0) {
        kcp->srtt = rtt;
        kcp->rttvar = rtt / 2;
    } else {
        int64_t delta = rtt > kcp->srtt ? (int64_t)rtt - kcp->srtt : (int64_t)kcp->srtt - rtt;
        kcp->rttvar = (int32_t)((3 * (int64_t)kcp->rttvar + delta) / 4);
        kcp->srtt = (int32_t)std::max<int64_t>((7 * (int64_t)kcp->srtt + rtt) / 8, 1);
    }
    int64_t rto = (int64_t)kcp->srtt + std::max<int64_t>(kcp->interval, 4 * (int64_t)kcp->rttvar);
    kcp->rto = (int32_t)std::clamp<int64_t>(rto, kcp->min_rto, kRtoMax);
}

static void _ikcp_shrink_buf(KCPCB* kcp)
{
    kcp->snd_una = ikcp_list_empty(&kcp->snd_buf) ? kcp->snd_nxt : _ikcp_seg_of(kcp->snd_buf.next)->sn;
}

// The segment in flight with number sn, or NULL.
static KCP_SEG* _ikcp_find_sent(KCPCB* kcp, uint32_t sn)
{
    if (_itimediff(sn, kcp->snd_una) < 0 || _itimediff(sn, kcp->snd_nxt) >= 0) {
        return nullptr;
    }
    for (KCP_LINK* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        KCP_SEG* seg = _ikcp_seg_of(p);
        if (seg->sn == sn) {
            return seg;
        }
        if (_itimediff(sn, seg->sn) < 0) {
            break;
        }
    }
    return nullptr;
}

static void _ikcp_parse_ack(KCPCB* kcp, uint32_t sn)
{
    KCP_SEG* seg = _ikcp_find_sent(kcp, sn);
    if (seg) {
        ikcp_list_del(&seg->node);
        kcp->snd_bytes -= seg->len;
        _ikcp_free(seg);
        kcp->nsnd_buf--;
    }
}

// Karn's rule: a round trip is measured only by the acknowledgement of a
// segment still in flight that was sent once, echoing that sending's
// time. An acknowledgement of a segment already gone (a duplicate, a
// replay) or sent again (which sending does it answer?), or one whose
// echoed time is not the segment's, says nothing about the path. The
// sample runs to `current`, the clock at which the acknowledgement is read.
static void _ikcp_sample_rtt(KCPCB* kcp, uint32_t sn, uint32_t ts)
{
    const KCP_SEG* seg = _ikcp_find_sent(kcp, sn);
    if (!seg || seg->xmit != 1 || seg->ts != ts) {
        return;
    }
    int32_t rtt = _itimediff(kcp->current, ts);
    if (rtt >= 0) {
        _ikcp_update_ack(kcp, rtt);
    }
}

static void _ikcp_parse_una(KCPCB* kcp, uint32_t una)
{
    while (!ikcp_list_empty(&kcp->snd_buf)) {
        KCP_SEG* seg = _ikcp_seg_of(kcp->snd_buf.next);
        if (_itimediff(seg->sn, una) >= 0) {
            break;
        }
        ikcp_list_del(&seg->node);
        kcp->snd_bytes -= seg->len;
        _ikcp_free(seg);
        kcp->nsnd_buf--;
    }
}

// Counts a fast-ack for every segment before sn that was sent no later
// than the acknowledgement's own segment.
static void _ikcp_parse_fastack(KCPCB* kcp, uint32_t sn, uint32_t ts)
{
    if (_itimediff(sn, kcp->snd_una) < 0 || _itimediff(sn, kcp->snd_nxt) >= 0) {
        return;
    }
    for (KCP_LINK* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        KCP_SEG* seg = _ikcp_seg_of(p);
        if (_itimediff(sn, seg->sn) < 0) {
            break;
        }
        if (sn != seg->sn && _itimediff(seg->ts, ts) <= 0) {
            seg->fastack++;
        }
    }
}

// The pairs a list of acknowledgements grows to when it must take one more:
// twice as many, up to all it may hold.
static uint64_t _ikcp_ack_block_for(const KCPCB* kcp)
{
    uint64_t block = kAcksFree;
    while (block < (uint64_t)kcp->ackcount + 1) {
        block <<= 1;
    }
    return std::min(block, std::max<uint64_t>(kAcksFree, (uint64_t)kAcksPerWindow * kcp->rcv_wnd));
}

// The bytes by which one more acknowledgement grows the list (0: it has
// room), counted against the budgets above the block; a list of kAcksFree
// pairs is everyone's.
static uint64_t _ikcp_ack_growth(const KCPCB* kcp)
{
    if (kcp->ackcount < kcp->ackblock) {
        return 0;
    }
    const uint64_t block = _ikcp_ack_block_for(kcp);
    return block <= kAcksFree ? 0 : (block - kcp->ackblock) * kAckBytes;
}

// Queues an acknowledgement; false when the list cannot grow.
static bool _ikcp_ack_push(KCPCB* kcp, uint32_t sn, uint32_t ts)
{
    if (kcp->ackcount >= kAcksPerWindow * kcp->rcv_wnd) {
        return false;
    }
    if (kcp->ackcount + 1 > kcp->ackblock) {
        const uint64_t block = _ikcp_ack_block_for(kcp);
        if (block > UINT32_MAX / 2) {
            return false;
        }
        uint32_t* list = (uint32_t*)_ikcp_malloc((size_t)(block * kAckBytes));
        if (!list) {
            return false;
        }
        if (kcp->acklist) {
            memcpy(list, kcp->acklist, (size_t)(kcp->ackcount * kAckBytes));
            _ikcp_free(kcp->acklist);
        }
        kcp->acklist = list;
        kcp->ackblock = (uint32_t)block;
    }
    kcp->acklist[kcp->ackcount * 2] = sn;
    kcp->acklist[kcp->ackcount * 2 + 1] = ts;
    kcp->ackcount++;
    return true;
}

// Where in rcv_buf a new segment numbered sn (none held with that number)
// goes: after the returned link.
static KCP_LINK* _ikcp_rcv_place(KCPCB* kcp, uint32_t sn)
{
    KCP_LINK* p = kcp->rcv_buf.prev;
    for (; p != &kcp->rcv_buf && _itimediff(sn, _ikcp_seg_of(p)->sn) < 0; p = p->prev) {
    }
    return p;
}

// Stores a new segment (rcv_seen ready for it) in its place in rcv_buf.
static void _ikcp_parse_data(KCPCB* kcp, KCP_SEG* newseg)
{
    if (kcp->nrcv_buf == 0) {
        kcp->rcv_moved = kcp->current;  // the peer's gap, if one stays, is open from now
    }
    kcp->used = kcp->current;
    ikcp_list_add(&newseg->node, _ikcp_rcv_place(kcp, newseg->sn));
    kcp->nrcv_buf++;
    kcp->rcv_buf_bytes += newseg->size;
    _ikcp_seen_mark(kcp, newseg->sn, true);
    _ikcp_move_ready(kcp);
}

// What becomes of a new data segment (sn not before rcv_nxt).
enum KcpRoom { kStore, kRefuse, kOverShare };

// Segments still missing from rcv_nxt up to the last one held ahead of a
// gap, or up to sn when that is later; sn itself, new, not counted.
static uint32_t _ikcp_missing_with(const KCPCB* kcp, uint32_t sn)
{
    uint32_t last = sn;
    if (!ikcp_list_empty(&kcp->rcv_buf)) {
        const uint32_t held_last = _ikcp_seg_of(kcp->rcv_buf.prev)->sn;
        if (_itimediff(held_last, last) > 0) {
            last = held_last;
        }
    }
    return last - kcp->rcv_nxt + 1 - (kcp->nrcv_buf + 1);
}

// A new data segment is stored while it fits the block's budget, with the
// room kept for every segment missing before it, and the budgets above it
// (with its acknowledgement). The next one expected while nothing in order
// is held is stored whatever the block holds (nothing could be read
// without it), and whatever the budgets above hold when it is no longer
// than the mss (its acknowledgement still fits them, or it waits for the
// flush that empties the list). A conversation of messages whose first
// message cannot be read within its budget, now or ever, is over its
// share: when the next one expected does not fit beside the part of that
// message held, with nothing ahead of a gap, it never will.
static KcpRoom _ikcp_rcv_room(KCPCB* kcp, const KCP_SEG_HDR& h)
{
    if (!kcp->stream && h.frg >= kcp->rcv_wnd) {
        return kOverShare;  // more fragments than the queue takes
    }
    const uint64_t cost = kSegRecord + h.len;
    const bool next = h.sn == kcp->rcv_nxt;
    const bool first = next && ikcp_list_empty(&kcp->rcv_queue);
    const uint64_t longest = std::max({kcp->mss, kcp->rcv_seg_max, h.len});
    const uint64_t kept = (uint64_t)_ikcp_missing_with(kcp, h.sn) * (kSegRecord + longest);
    if (!first && _ikcp_rcv_segs_held(kcp) + cost + kept > _ikcp_rcv_segs_budget(kcp)) {
        const bool never = next && kcp->nrcv_buf == 0 && _ikcp_first_message(kcp) < 0;
        return never ? kOverShare : kRefuse;
    }
    _ikcp_settle(kcp);
    const uint64_t growth = _ikcp_ack_growth(kcp);
    const uint64_t above = first && h.len <= kcp->mss ? growth : cost + growth;
    if (kcp->budget && above && ikcp_budget_claim(kcp->budget, KCP_HOLD_RCV, above) < above) {
        return kRefuse;
    }
    return kStore;
}

// Whether a duplicate's acknowledgement fits: the list's growth within the
// budgets above the block.
static bool _ikcp_ack_fits(KCPCB* kcp)
{
    const uint64_t growth = _ikcp_ack_growth(kcp);
    if (!growth || !kcp->budget) {
        return true;
    }
    _ikcp_settle(kcp);
    return ikcp_budget_claim(kcp->budget, KCP_HOLD_RCV, growth) >= growth;
}

// A data segment inside the receive window: acknowledged, and stored when
// it is new. One that cannot be stored is not acknowledged either, so that
// the peer sends it again. In stream mode its fragment number is not kept.
// A repeat costs the same whatever rcv_buf holds: only a new segment that
// is stored walks it for its place.
static void _ikcp_input_push(KCPCB* kcp, const KCP_SEG_HDR& h, const char* data)
{
    if (_itimediff(h.sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0) {
        return;
    }
    const bool ahead = _itimediff(h.sn, kcp->rcv_nxt) >= 0;
    if (ahead && !_ikcp_seen_ready(kcp)) {
        return;  // out of memory: it comes again
    }
    const bool fresh = ahead && !_ikcp_seen(kcp, h.sn);
    if (fresh) {
        const KcpRoom room = _ikcp_rcv_room(kcp, h);
        if (room == kOverShare) {
            ikcp_set_dead(kcp);
        }
        if (room != kStore) {
            return;
        }
    } else if (!_ikcp_ack_fits(kcp)) {
        return;
    }
    if (!_ikcp_ack_push(kcp, h.sn, h.ts) || !fresh) {
        return;
    }
    KCP_SEG* seg = _ikcp_seg_new(h.len);
    if (!seg) {
        kcp->ackcount--;
        return;
    }
    seg->conv = h.dst_conv;
    seg->peer_conv = h.src_conv;
    seg->cmd = h.cmd;
    seg->frg = kcp->stream ? 0 : h.frg;
    seg->wnd = h.wnd;
    seg->ts = h.ts;
    seg->sn = h.sn;
    seg->una = h.una;
    seg->len = h.len;
    if (h.len) {
        memcpy(seg->data, data, h.len);
    }
    kcp->rcv_seg_max = std::max(kcp->rcv_seg_max, h.len);
    _ikcp_parse_data(kcp, seg);
}

// Congestion window growth after acknowledgements moved snd_una.
static void _ikcp_grow_cwnd(KCPCB* kcp)
{
    if (kcp->cwnd >= kcp->rmt_wnd) {
        return;
    }
    uint32_t mss = kcp->mss;
    if (kcp->cwnd < kcp->ssthresh) {
        kcp->cwnd++;
        kcp->incr += mss;
    } else {
        kcp->incr = std::max(kcp->incr, mss);
        uint64_t incr = kcp->incr + (uint64_t)mss * mss / kcp->incr + mss / 16;
        kcp->incr = (uint32_t)std::min<uint64_t>(incr, UINT32_MAX);
        if ((uint64_t)(kcp->cwnd + 1) * mss <= kcp->incr) {
            kcp->cwnd = (uint32_t)(((uint64_t)kcp->incr + mss - 1) / std::max<uint32_t>(mss, 1));
        }
    }
    if (kcp->cwnd > kcp->rmt_wnd) {
        kcp->cwnd = kcp->rmt_wnd;
        kcp->incr = _ikcp_mul_sat(kcp->rmt_wnd, mss);
    }
}

int ikcp_input(KCPCB* kcp, const char* data, long size)
{
    if (!data || size < KCP_OVERHEAD) {
        return -1;
    }
    uint32_t prev_una = kcp->snd_una;
    const uint32_t prev_in_flight = kcp->nsnd_buf;
    const bool was_dead = kcp->engine_state < 0;
    bool acked = false;
    uint32_t maxack = 0;
    uint32_t latest_ts = 0;
    int result = 0;
    while (size >= KCP_OVERHEAD) {
        KCP_SEG_HDR h = _ikcp_decode_hdr(data);
        if (h.dst_conv != kcp->conv || h.src_conv == 0) {
            result = -1;
            break;
        }
        data += KCP_OVERHEAD;
        size -= KCP_OVERHEAD;
        if ((long)h.len > size) {
            result = -2;
            break;
        }
        if (h.cmd < KCP_CMD_PUSH || h.cmd > KCP_CMD_WINS) {
            result = -3;
            break;
        }
        const char* body = data;
        data += h.len;
        size -= (long)h.len;
        // A unit that acknowledges what was never sent is no unit of this
        // conversation's peer: it changes nothing (as TCP drops such an ACK).
        if (_itimediff(h.una, kcp->snd_nxt) > 0) {
            continue;
        }
        if (h.cmd == KCP_CMD_ACK) {
            _ikcp_sample_rtt(kcp, h.sn, h.ts);  // before the una below takes the segment
        }
        kcp->rmt_wnd = h.wnd;
        _ikcp_parse_una(kcp, h.una);
        _ikcp_shrink_buf(kcp);
        switch (h.cmd) {
        case KCP_CMD_ACK:
            _ikcp_parse_ack(kcp, h.sn);
            _ikcp_shrink_buf(kcp);
            if (!acked) {
                acked = true;
                maxack = h.sn;
                latest_ts = h.ts;
            } else if (_itimediff(h.sn, maxack) > 0 && _itimediff(h.ts, latest_ts) > 0) {
                maxack = h.sn;
                latest_ts = h.ts;
            }
            break;
        case KCP_CMD_PUSH:
            _ikcp_input_push(kcp, h, body);
            if (kcp->engine_state < 0 && !was_dead) {
                size = 0;  // over its share: the rest of the datagram is not taken
            }
            break;
        case KCP_CMD_WASK:
            kcp->probe |= kAskTell;
            break;
        default:  // KCP_CMD_WINS: the window was taken above
            break;
        }
    }
    if (acked) {
        _ikcp_parse_fastack(kcp, maxack, latest_ts);
    }
    if (_itimediff(kcp->snd_una, prev_una) > 0) {
        _ikcp_grow_cwnd(kcp);
    }
    if (kcp->nsnd_buf < prev_in_flight) {
        kcp->snd_moved = kcp->current;  // the peer acknowledged something new
    }
    _ikcp_settle(kcp);
    return result;
}

// ---- Output ----

// The free receive window in segments. A peer whose segments are longer
// than the mss is shown, in its segments, what the budget has left beside
// rcv_queue (at least one, so that the window reopens without a probe).
static uint32_t _ikcp_wnd_unused(const KCPCB* kcp)
{
    if (kcp->nrcv_que >= kcp->rcv_wnd) {
        return 0;
    }
    uint32_t wnd = kcp->rcv_wnd - kcp->nrcv_que;
    if (kcp->rcv_seg_max > kcp->mss) {
        const uint64_t budget = _ikcp_rcv_segs_budget(kcp);
        const uint64_t queued = kcp->rcv_que_bytes + (uint64_t)kcp->nrcv_que * kSegRecord;
        const uint64_t left = budget > queued ? budget - queued : 0;
        wnd = (uint32_t)std::clamp<uint64_t>(left / (kcp->rcv_seg_max + kSegRecord), 1, wnd);
    }
    return std::min(wnd, kWndField);
}

// Appends one unit to the output buffer, handing the buffer out first when
// the unit would not fit the datagram.
struct FlushBuf {
    KCPCB* kcp;
    uint32_t used;

    void Out()
    {
        if (used) {
            kcp->output(kcp->buffer, (int)used, kcp, kcp->user);
            used = 0;
        }
    }

    void Put(const KCP_SEG* seg, const char* data)
    {
        if ((uint64_t)used + KCP_OVERHEAD + seg->len > kcp->mtu) {
            Out();
        }
        ikcp_encode_seg(kcp->buffer + used, seg);
        used += KCP_OVERHEAD;
        if (seg->len && data) {
            memcpy(kcp->buffer + used, data, seg->len);
            used += seg->len;
        }
    }
};

static void _ikcp_probe_schedule(KCPCB* kcp)
{
    if (kcp->rmt_wnd != 0) {
        kcp->ts_probe = 0;
        kcp->probe_wait = 0;
        return;
    }
    if (kcp->probe_wait == 0) {
        kcp->probe_wait = kProbeInit;
        kcp->ts_probe = kcp->current + kcp->probe_wait;
    } else if (_itimediff(kcp->current, kcp->ts_probe) >= 0) {
        uint32_t wait = std::max(kcp->probe_wait, kProbeInit);
        kcp->probe_wait = std::min<uint32_t>(wait + wait / 2, kProbeLimit);
        kcp->ts_probe = kcp->current + kcp->probe_wait;
        kcp->probe |= kAskSend;
    }
}

// Moves queued segments into flight while the window allows.
static void _ikcp_fill_window(KCPCB* kcp, uint32_t cwnd, uint32_t wnd)
{
    while (_itimediff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !ikcp_list_empty(&kcp->snd_queue)) {
        KCP_SEG* seg = _ikcp_seg_of(kcp->snd_queue.next);
        ikcp_list_del(&seg->node);
        ikcp_list_add_tail(&seg->node, &kcp->snd_buf);
        kcp->nsnd_que--;
        kcp->nsnd_buf++;
        seg->conv = kcp->conv;
        seg->peer_conv = kcp->peer_conv;
        seg->cmd = KCP_CMD_PUSH;
        seg->wnd = wnd;
        seg->ts = kcp->current;
        seg->sn = kcp->snd_nxt++;
        seg->una = kcp->rcv_nxt;
        seg->resendts = kcp->current;
        seg->rto = (uint32_t)kcp->rto;
        seg->fastack = 0;
        seg->xmit = 0;
    }
}

void ikcp_flush(KCPCB* kcp)
{
    // Nothing leaves before the first update, nor without an output.
    if (!kcp->updated || !kcp->output) {
        return;
    }
    uint32_t current = kcp->current;
    FlushBuf out{kcp, 0};

    KCP_SEG tmpl;
    memset(&tmpl, 0, sizeof(tmpl));
    tmpl.conv = kcp->conv;
    tmpl.peer_conv = kcp->peer_conv;
    tmpl.cmd = KCP_CMD_ACK;
    tmpl.wnd = _ikcp_wnd_unused(kcp);
    tmpl.una = kcp->rcv_nxt;

    for (uint32_t i = 0; i < kcp->ackcount; i++) {
        tmpl.sn = kcp->acklist[i * 2];
        tmpl.ts = kcp->acklist[i * 2 + 1];
        out.Put(&tmpl, nullptr);
    }
    // The list holds nothing between flushes: a peer that made it long
    // leaves nothing behind.
    kcp->ackcount = 0;
    kcp->ackblock = 0;
    _ikcp_free(kcp->acklist);
    kcp->acklist = nullptr;

    _ikcp_probe_schedule(kcp);
    if (kcp->probe & kAskSend) {
        tmpl.cmd = KCP_CMD_WASK;
        out.Put(&tmpl, nullptr);
    }
    if (kcp->probe & kAskTell) {
        tmpl.cmd = KCP_CMD_WINS;
        out.Put(&tmpl, nullptr);
    }
    kcp->probe = 0;

    uint32_t cwnd = std::min(kcp->snd_wnd, kcp->rmt_wnd);
    if (!kcp->nocwnd) {
        cwnd = std::min(kcp->cwnd, cwnd);
    }
    _ikcp_fill_window(kcp, cwnd, tmpl.wnd);

    uint32_t resent = kcp->fastresend > 0 ? (uint32_t)kcp->fastresend : 0xFFFFFFFFu;
    uint32_t rtomin = kcp->nodelay == 0 ? (uint32_t)(kcp->rto >> 3) : 0;
    bool lost = false;
    bool change = false;
    for (KCP_LINK* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        KCP_SEG* seg = _ikcp_seg_of(p);
        bool send = false;
        if (seg->xmit == 0) {
            send = true;
            seg->xmit++;
            seg->rto = (uint32_t)kcp->rto;
            seg->resendts = current + seg->rto + rtomin;
        } else if (_itimediff(current, seg->resendts) >= 0) {
            send = true;
            seg->xmit++;
            if (kcp->nodelay == 0) {
                seg->rto += std::max(seg->rto, (uint32_t)kcp->rto);
            } else {
                uint32_t step = kcp->nodelay < 2 ? seg->rto : (uint32_t)kcp->rto;
                seg->rto += step / 2;
            }
            seg->resendts = current + seg->rto;
            lost = true;
        } else if (seg->fastack >= resent &&
                   ((int32_t)seg->xmit <= kcp->fastlimit || kcp->fastlimit <= 0)) {
            send = true;
            seg->xmit++;
            seg->fastack = 0;
            seg->resendts = current + seg->rto;
            change = true;
        }
        if (!send) {
            continue;
        }
        seg->ts = current;
        seg->wnd = tmpl.wnd;
        seg->una = kcp->rcv_nxt;
        out.Put(seg, seg->data);
        if (seg->xmit >= kcp->dead_link) {
            ikcp_set_dead(kcp);
        }
    }
    out.Out();

    if (change) {
        uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
        kcp->ssthresh = std::max(inflight / 2, kSsthreshMin);
        kcp->cwnd = kcp->ssthresh + resent;
        kcp->incr = _ikcp_mul_sat(kcp->cwnd, kcp->mss);
    }
    if (lost) {
        kcp->ssthresh = std::max(cwnd / 2, kSsthreshMin);
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
    if (kcp->cwnd < 1) {
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
    _ikcp_settle(kcp);
}

// ---- Clock ----

void ikcp_update(KCPCB* kcp, uint32_t current)
{
    kcp->current = current;
    if (!kcp->updated) {
        kcp->updated = 1;
        kcp->ts_flush = current;
        kcp->snd_moved = kcp->rcv_moved = kcp->used = current;
    }
    int32_t slap = _itimediff(current, kcp->ts_flush);
    if (slap >= 10000 || slap < -10000) {
        kcp->ts_flush = current;
        slap = 0;
    }
    if (slap >= 0) {
        kcp->ts_flush += kcp->interval;
        if (_itimediff(current, kcp->ts_flush) >= 0) {
            kcp->ts_flush = current + kcp->interval;
        }
        ikcp_flush(kcp);
    }
}

uint32_t ikcp_check(const KCPCB* kcp, uint32_t current)
{
    if (!kcp->updated) {
        return current;
    }
    int32_t diff = _itimediff(current, kcp->ts_flush);
    if (diff >= 10000 || diff < -10000 || diff >= 0) {
        return current;
    }
    int32_t tm_flush = _itimediff(kcp->ts_flush, current);
    int32_t tm_packet = INT32_MAX;
    for (const KCP_LINK* p = kcp->snd_buf.next; p != &kcp->snd_buf; p = p->next) {
        const KCP_SEG* seg = reinterpret_cast<const KCP_SEG*>(p);
        int32_t d = _itimediff(seg->resendts, current);
        if (d <= 0) {
            return current;
        }
        tm_packet = std::min(tm_packet, d);
    }
    uint32_t minimal = (uint32_t)std::min(tm_packet, tm_flush);
    minimal = std::min(minimal, kcp->interval);
    return current + minimal;
}

// ---- Settings ----

// The largest unit that a queued segment will put into the output buffer.
static uint32_t _ikcp_largest_queued(const KCPCB* kcp)
{
    uint32_t largest = 0;
    for (const KCP_LINK* head : {&kcp->snd_queue, &kcp->snd_buf}) {
        for (const KCP_LINK* p = head->next; p != head; p = p->next) {
            largest = std::max(largest, reinterpret_cast<const KCP_SEG*>(p)->len);
        }
    }
    return largest;
}

int ikcp_setmtu(KCPCB* kcp, int mtu)
{
    if (mtu < kMtuMinimum || _ikcp_buffer_bytes((uint64_t)mtu) > INT_MAX) {
        return -1;
    }
    // Segments queued under a larger mtu keep their size: the buffer keeps
    // room for a datagram's worth in front of the largest of them.
    uint64_t room = std::max<uint64_t>((uint64_t)mtu, (uint64_t)_ikcp_largest_queued(kcp) + KCP_OVERHEAD);
    uint64_t bytes = _ikcp_buffer_bytes(room);
    if (bytes > INT_MAX) {
        return -1;
    }
    char* buffer = (char*)_ikcp_malloc((size_t)bytes);
    if (!buffer) {
        return -2;
    }
    _ikcp_free(kcp->buffer);
    kcp->buffer = buffer;
    kcp->buffer_size = (uint32_t)bytes;
    kcp->mtu = (uint32_t)mtu;
    kcp->mss = kcp->mtu - KCP_OVERHEAD;
    return 0;
}

static uint32_t _ikcp_clamp_interval(int interval) { return (uint32_t)std::clamp(interval, 10, 5000); }

int ikcp_interval(KCPCB* kcp, int interval)
{
    kcp->interval = _ikcp_clamp_interval(interval);
    return 0;
}

int ikcp_nodelay(KCPCB* kcp, int nodelay, int interval, int resend, int nc)
{
    if (nodelay >= 0) {
        kcp->nodelay = (uint32_t)nodelay;
        kcp->min_rto = nodelay ? kRtoNodelayMin : kRtoMin;
    }
    if (interval >= 0) {
        kcp->interval = _ikcp_clamp_interval(interval);
    }
    if (resend >= 0) {
        kcp->fastresend = resend;
    }
    if (nc >= 0) {
        kcp->nocwnd = nc;
    }
    return 0;
}

int ikcp_wndsize(KCPCB* kcp, int sndwnd, int rcvwnd)
{
    if (!kcp) {
        return 0;
    }
    if (sndwnd > 0) {
        kcp->snd_wnd = (uint32_t)sndwnd;
    }
    if (rcvwnd > 0) {
        kcp->rcv_wnd = std::max<uint32_t>((uint32_t)rcvwnd, kRcvWndDefault);
    }
    return 0;
}

int ikcp_waitsnd(const KCPCB* kcp) { return (int)(kcp->nsnd_buf + kcp->nsnd_que); }
