// KCP conversation context.
#include "kcp_ctx_dorp.h"

#include <string.h>

#include <algorithm>
#include <initializer_list>

#include "dorp_utl.h"
#include "err_utl.h"
#include "kcp_ext.h"
#include "md5_utl.h"
#include "mem_alloc.h"
#include "random_utl.h"
#include "smap_hash.h"
#include "vclock_utl.h"

static constexpr char kModule[] = "kcp_ctx_dorp";

// Fresh ids take indexes above every port, with 32 generation bits.
static constexpr int32_t kPoolCapacity = 0x7fffffff;
static constexpr uint32_t kFreshLo = 0x10000;
static constexpr uint32_t kFreshHi = 0x7ffffffe;
static constexpr uint64_t kGenerationMask = 0xFFFFFFFF00000000ull;
static constexpr uint32_t kGenerationSlots = 128;
// A table starts with this many buckets and grows fourfold once it holds
// twice as many nodes, so that a chain stays short however many it holds.
static constexpr uint32_t kTableBuckets = 1024;
static constexpr uint32_t kTableLoad = 2;
static constexpr int kCookieShift = 48;  // the listener's port above the payload bit and the digest
static constexpr uint64_t kCookiePayloadBit = 1ull << 47;
static constexpr uint64_t kCookieDigestMask = kCookiePayloadBit - 1;
// How long an ended conversation's cookie can still be named: the rest of
// its period and the next.
static constexpr uint32_t kCookieLifeTicks = 2 * KCP_COOKIE_PERIOD_TICKS;
// The addresses' heaps grow from this many, and shrink back to no fewer.
static constexpr uint32_t kHeapFirst = 64;
static constexpr uint32_t kHeapKeep = 1024;
// Conversations reset for one claim at most: a claim that needs more takes
// what they freed, and claims again later.
static constexpr int kReclaimMost = 16;
// Addresses over their share looked at for one that has a conversation to
// give, at most: the claim's cost does not grow with the addresses.
static constexpr uint32_t kScanMost = 64;
// The kinds a conversation may be taken back for (KCP_HOLD_RCV, _SND and
// _CONVS), each with a list of an address's conversations that may be.
static constexpr int kSpareKinds = KCP_HOLD_CONVS + 1;
static_assert(KCP_HOLD_RCV < kSpareKinds && KCP_HOLD_SND < kSpareKinds && KCP_HOLD_COOKIES == kSpareKinds);
// Keepalives a tick sends at least, whatever few conversations it walks.
static constexpr uint32_t kKeepalivesLeast = 8;

struct KCP_PEER;

// A conversation made from a SYN cookie, under that id, counted against
// its peer (host_link in its address's `live`, and spare_link[kind] in its
// address's `spare[kind]` while it may be taken back for kind). A
// conversation reset to make room for another address stays (uncounted,
// its links unlinked) until its owner lets it go. Once it ended it stays
// (pool_id 0, in its address's `ended` and the context's) until its cookie
// can no longer be valid; its cookie counts against its peer's budgets
// until then, and is never forgotten before.
struct KCP_COOKIE_ENTRY {
    HASH_NODE node;
    uint64_t cookie;   // key
    uint64_t pool_id;  // 0 once ended
    KCP_PEER* peer;
    uint32_t ended_tick;
    KCP_LINK host_link;
    KCP_LINK ended_link;
    KCP_LINK spare_link[kSpareKinds];
};

// One address, with the budget that its ports share, its conversations and
// its ended cookies, each oldest first, the conversations that may be taken
// back for each kind, and its place in the context's heaps.
struct KCP_HOST {
    HASH_NODE node;
    uint32_t addr;  // key
    KCP_BUDGET budget;
    KCP_LINK live;
    KCP_LINK ended;
    KCP_LINK spare[kSpareKinds];
    uint32_t rank[KCP_HOLD_KINDS];
};

// The record of type T whose member at offset is `member`.
template <typename T>
static T* _kcpctx_of(void* member, size_t offset)
{
    return reinterpret_cast<T*>(static_cast<char*>(member) - offset);
}

// One peer address and port, with what it holds: it lives while any
// cookie of its conversations is kept.
struct KCP_PEER {
    HASH_NODE node;
    uint32_t addr;  // key: addr, port and pad
    uint16_t port;
    uint16_t pad;
    KCP_HOST* host;
    KCP_BUDGET budget;
};
static constexpr int kPeerKeyLen = 8;
static_assert(offsetof(KCP_PEER, pad) + sizeof(uint16_t) - offsetof(KCP_PEER, addr) == kPeerKeyLen);

// A pool element holds the block pointer.
static KCPCB** _kcpctx_slot(void* element) { return static_cast<KCPCB**>(element); }

// Acts on the final free of an entry that holds a block: the state
// callback hears it, then the block goes.
static void _kcpctx_free_hook(DORP*, void* element, int phase)
{
    KCPCB* kcp = *_kcpctx_slot(element);
    if (phase != 1 || !kcp) {
        return;
    }
    *_kcpctx_slot(element) = nullptr;
    if (kcp->state_cb) {
        kcp->state_cb(kcp, 2, nullptr);
    }
    KCP_Release(kcp);
}

// ---- Tables that grow ----

static uint32_t _kcpctx_buckets(SMAP* map) { return (*map->holder)->mask + 1; }

static int _kcpctx_move_node(HASH_NODE* node, void* to) { return smap_hash_add(static_cast<SMAP*>(to), node, 0); }

// Adds node: 0, or -3 when its key is present. A table that holds too
// many for its buckets moves into one of four times as many first; when
// that one cannot be made, the old one serves on.
static int _kcpctx_table_add(SMAP** map, HASH_NODE* node)
{
    SMAP* old = *map;
    const uint32_t buckets = _kcpctx_buckets(old);
    if (smap_hash_count(old) >= kTableLoad * buckets && buckets < (1u << 30)) {
        SMAP* grown = smap_hash_create(buckets * 4, old->key_len, old->key_off);
        if (grown) {
            smap_hash_destroy(old, _kcpctx_move_node, grown);
            *map = grown;
        }
    }
    return smap_hash_add(*map, node, 0);
}

// Removes node; a table grown for many that now holds few moves into one
// of a quarter as many buckets (so that a flood that passed leaves no
// large table behind).
static void _kcpctx_table_remove(SMAP** map, HASH_NODE* node)
{
    SMAP* old = *map;
    smap_hash_remove(old, node);
    const uint32_t buckets = _kcpctx_buckets(old);
    if (buckets <= kTableBuckets || smap_hash_count(old) >= buckets / (4 * kTableLoad)) {
        return;
    }
    SMAP* shrunk = smap_hash_create(buckets / 4, old->key_len, old->key_off);
    if (shrunk) {
        smap_hash_destroy(old, _kcpctx_move_node, shrunk);
        *map = shrunk;
    }
}

static int _kcpctx_free_node(HASH_NODE* node, void*)
{
    MEM_Free(node, kModule, __LINE__);
    return 0;
}

static void _kcpctx_table_destroy(SMAP** map)
{
    if (*map) {
        smap_hash_destroy(*map, _kcpctx_free_node, nullptr);
        *map = nullptr;
    }
}

// ---- The addresses by what they hold ----

// Each kind's heap keeps the address that holds the most of it on top;
// an address moves in them whenever what it holds changes.

static bool _kcpctx_heap_above(const KCP_HOST* a, const KCP_HOST* b, int kind)
{
    return a->budget.held[kind] > b->budget.held[kind];
}

static void _kcpctx_heap_put(KCPCTX* ctx, int kind, uint32_t at, KCP_HOST* h)
{
    ctx->heap[kind][at] = h;
    h->rank[kind] = at;
}

static void _kcpctx_heap_fix(KCPCTX* ctx, int kind, uint32_t at)
{
    KCP_HOST** heap = ctx->heap[kind];
    const uint32_t n = ctx->all.members;
    KCP_HOST* h = heap[at];
    while (at > 0 && _kcpctx_heap_above(h, heap[(at - 1) / 2], kind)) {
        _kcpctx_heap_put(ctx, kind, at, heap[(at - 1) / 2]);
        at = (at - 1) / 2;
    }
    for (uint32_t child; (child = 2 * at + 1) < n; at = child) {
        if (child + 1 < n && _kcpctx_heap_above(heap[child + 1], heap[child], kind)) {
            child++;
        }
        if (!_kcpctx_heap_above(heap[child], h, kind)) {
            break;
        }
        _kcpctx_heap_put(ctx, kind, at, heap[child]);
    }
    _kcpctx_heap_put(ctx, kind, at, h);
}

// Moves the heaps into room for cap addresses; false when out of memory.
static bool _kcpctx_heap_resize(KCPCTX* ctx, uint32_t cap)
{
    auto* base =
        static_cast<KCP_HOST**>(MEM_Malloc((size_t)cap * KCP_HOLD_KINDS * sizeof(KCP_HOST*), kModule, __LINE__));
    if (!base) {
        return false;
    }
    for (int kind = 0; kind < KCP_HOLD_KINDS; kind++) {
        if (ctx->all.members) {
            memcpy(base + (size_t)kind * cap, ctx->heap[kind], ctx->all.members * sizeof(KCP_HOST*));
        }
    }
    MEM_Free(ctx->heap[0], kModule, __LINE__);
    for (int kind = 0; kind < KCP_HOLD_KINDS; kind++) {
        ctx->heap[kind] = base + (size_t)kind * cap;
    }
    ctx->heap_cap = cap;
    return true;
}

// A new address joins the context's members; false when out of memory.
static bool _kcpctx_heap_join(KCPCTX* ctx, KCP_HOST* h)
{
    const uint32_t n = ctx->all.members;
    if (n == ctx->heap_cap && !_kcpctx_heap_resize(ctx, n ? 2 * n : kHeapFirst)) {
        return false;
    }
    ctx->all.members = n + 1;
    for (int kind = 0; kind < KCP_HOLD_KINDS; kind++) {
        _kcpctx_heap_put(ctx, kind, n, h);
        _kcpctx_heap_fix(ctx, kind, n);
    }
    return true;
}

static void _kcpctx_heap_leave(KCPCTX* ctx, KCP_HOST* h)
{
    const uint32_t n = --ctx->all.members;
    for (int kind = 0; kind < KCP_HOLD_KINDS; kind++) {
        const uint32_t at = h->rank[kind];
        KCP_HOST* last = ctx->heap[kind][n];
        if (last != h) {
            _kcpctx_heap_put(ctx, kind, at, last);
            _kcpctx_heap_fix(ctx, kind, at);
        }
    }
    if (ctx->heap_cap > kHeapKeep && n < ctx->heap_cap / 4) {
        _kcpctx_heap_resize(ctx, ctx->heap_cap / 2);  // or the larger heaps serve on
    }
}

// The address whose holding of kind changed takes its place again.
static void _kcpctx_host_moved(KCP_BUDGET* b, int kind)
{
    KCP_HOST* h = _kcpctx_of<KCP_HOST>(b, offsetof(KCP_HOST, budget));
    KCPCTX* ctx = static_cast<KCPCTX*>(b->owner);
    _kcpctx_heap_fix(ctx, kind, h->rank[kind]);
}

static void _kcpctx_reclaim(KCP_BUDGET* all, const KCP_BUDGET* asker, int kind, uint64_t share, uint64_t need);

// ---- Life ----

int KCPCTX_Init(KCPCTX* ctx)
{
    VCLOCK_InitTscRate();  // the ticks and timeouts read the counter rate
    DORP_ATTR attr = {nullptr, kPoolCapacity, (int32_t)sizeof(KCPCB*)};
    ctx->pool = dorp_hash_create(&attr);
    if (ctx->pool && DORP_EnableGeneration(ctx->pool, kGenerationMask, kGenerationSlots) != 0) {
        DORP_Destroy(ctx->pool);
        ctx->pool = nullptr;
    }
    if (!ctx->pool) {
        ERR_Set(-1, nullptr, kModule, "KCPCTX_Init", 50);
        return -1;
    }
    DORP_SetRange(ctx->pool, kFreshLo, kFreshHi);
    dorp_hash_SetFreeHook(ctx->pool, _kcpctx_free_hook);
    ctx->cookie_tbl = smap_hash_create(kTableBuckets, sizeof(uint64_t), offsetof(KCP_COOKIE_ENTRY, cookie));
    ctx->peer_tbl = smap_hash_create(kTableBuckets, kPeerKeyLen, offsetof(KCP_PEER, addr));
    ctx->host_tbl = smap_hash_create(kTableBuckets, sizeof(uint32_t), offsetof(KCP_HOST, addr));
    int line = !ctx->cookie_tbl || !ctx->peer_tbl || !ctx->host_tbl ? 60 : 0;
    // Cookies and ids are never made with a key that is not secret.
    if (!line && RANDOM_SecretBytes(ctx->secret, sizeof(ctx->secret)) != 0) {
        line = __LINE__;
    }
    if (line) {
        _kcpctx_table_destroy(&ctx->cookie_tbl);
        _kcpctx_table_destroy(&ctx->peer_tbl);
        _kcpctx_table_destroy(&ctx->host_tbl);
        DORP_Destroy(ctx->pool);
        ctx->pool = nullptr;
        ERR_Set(-1, nullptr, kModule, "KCPCTX_Init", line);
        return -1;
    }
    ikcp_list_init(&ctx->convs);
    ikcp_list_init(&ctx->ended);
    for (int scope = 0; scope < KCPCTX_SCOPES; scope++) {
        KCPCTX_SetLimits(ctx, scope, nullptr);
    }
    ctx->all = {};
    ctx->all.limit = ctx->limits[KCPCTX_ALL];
    ctx->all.fair = 1;
    ctx->all.reclaim = _kcpctx_reclaim;
    ctx->all.owner = ctx;
    return 0;
}

void KCPCTX_SetDefer(KCPCTX* ctx, DEFER* defer) { dorp_hash_SetDefer(ctx->pool, defer); }
void KCPCTX_SetOutput(KCPCTX* ctx, KCP_OUTPUT_CB output) { ctx->output = output; }
void KCPCTX_SetClock(KCPCTX* ctx, KCPCTX_CLOCK clock) { ctx->clock = clock; }

uint32_t KCPCTX_Now(KCPCTX* ctx) { return ctx->clock ? ctx->clock() : (uint32_t)(VCLOCK_ReadTsc() / g_tsc_per_ms); }

void KCPCTX_SetLimits(KCPCTX* ctx, int scope, const KCPCTX_LIMITS* limits)
{
    if (scope < 0 || scope >= KCPCTX_SCOPES) {
        return;
    }
    const KCPCTX_LIMITS& d = kKcpCtxDefaults[scope];
    const KCPCTX_LIMITS& l = limits ? *limits : d;
    uint64_t* to = ctx->limits[scope];
    to[KCP_HOLD_CONVS] = l.conversations ? l.conversations : d.conversations;
    to[KCP_HOLD_COOKIES] = l.cookies ? l.cookies : d.cookies;
    to[KCP_HOLD_RCV] = l.received ? l.received : d.received;
    to[KCP_HOLD_SND] = l.sending ? l.sending : d.sending;
}

void KCPCTX_Fini(KCPCTX* ctx)
{
    if (!ctx->pool) {
        return;
    }
    // Every release completes here: no reader may keep a block past this,
    // nor a block its peer's share.
    dorp_hash_SetDefer(ctx->pool, nullptr);
    for (int i = DORP_NextIndex(ctx->pool, -1); i >= 0; i = DORP_NextIndex(ctx->pool, i)) {
        DORP_FreeDeferred(ctx->pool, DORP_FindIndex(ctx->pool, (uint32_t)i));
    }
    DORP_Destroy(ctx->pool);
    ctx->pool = nullptr;
    ikcp_list_init(&ctx->convs);
    ctx->nconvs = 0;
    _kcpctx_table_destroy(&ctx->cookie_tbl);
    ikcp_list_init(&ctx->ended);
    _kcpctx_table_destroy(&ctx->peer_tbl);
    _kcpctx_table_destroy(&ctx->host_tbl);
    MEM_Free(ctx->heap[0], kModule, __LINE__);
    memset(ctx->heap, 0, sizeof(ctx->heap));
    ctx->heap_cap = 0;
    ctx->all = {};
}

// ---- Keyed digests ----

struct KcpBytes {
    const void* at;
    uint32_t len;
};

// 64 bits of MD5 over the context's secret and the parts.
static uint64_t _kcpctx_digest(const KCPCTX* ctx, std::initializer_list<KcpBytes> parts)
{
    MD5_CTX md;
    md5_init(&md);
    md5_update(&md, ctx->secret, sizeof(ctx->secret));
    for (const KcpBytes& p : parts) {
        md5_update(&md, p.at, p.len);
    }
    uint8_t digest[16];
    md5_final(digest, &md);
    uint64_t v;
    memcpy(&v, digest, sizeof(v));
    return v;
}

// ---- Ids and blocks ----

uint64_t KCPCTX_ReserveConv(KCPCTX* ctx, uint64_t id)
{
    if (id == 0) {
        return KCPCTX_AllocConv(ctx);
    }
    return DORP_AllocHandleZero(ctx->pool, id) ? id : 0;
}

// A fresh id keeps its pool index in the low half; its high half is a
// digest, keyed with the secret, of how many ids were drawn before it
// (never 0). Its bit 47 is clear: a datagram that names it after it went
// is never taken for a SYN cookie whose SYN carried a payload (which a
// listener cannot check before the payload comes back), so it draws an
// RST, not a SYNACK.
uint64_t KCPCTX_AllocConv(KCPCTX* ctx)
{
    void* element = DORP_AllocZero(ctx->pool);
    if (!element) {
        return 0;
    }
    const uint64_t n = ctx->ids_drawn++;
    const uint64_t high = _kcpctx_digest(ctx, {{"id", 2}, {&n, sizeof(n)}}) & kGenerationMask & ~kCookiePayloadBit;
    const uint64_t id = (high ? high : 1ull << 32) | (DORP_HandleOf(ctx->pool, element) & ~kGenerationMask);
    DORP_ChangeHandle(ctx->pool, element, id);
    return id;
}

void KCPCTX_FreeConv(KCPCTX* ctx, uint64_t id)
{
    void* element = DORP_FindHandle(ctx->pool, id);
    if (element && !*_kcpctx_slot(element)) {
        DORP_Free(ctx->pool, element);
    }
}

static KCPCB* _kcpctx_kcp_of(KCP_LINK* link) { return _kcpctx_of<KCPCB>(link, offsetof(KCPCB, ctx_link)); }

// A block leaves the list of those the tick walks; a walk standing before
// it goes on behind it.
static void _kcpctx_unlink(KCPCTX* ctx, KCPCB* kcp)
{
    if (!kcp->ctx_link.next) {
        return;
    }
    if (ctx->walk_next == &kcp->ctx_link) {
        ctx->walk_next = kcp->ctx_link.next;
    }
    ikcp_list_del(&kcp->ctx_link);
    ctx->nconvs--;
}

int KCPCTX_AssignKcp(KCPCTX* ctx, uint64_t id, KCPCB* kcp)
{
    void* element = DORP_FindHandle(ctx->pool, id);
    if (!element) {
        ERR_Set(-20, nullptr, kModule, "KCPCTX_AssignKcp", 131);
        return -20;
    }
    KCPCB** slot = _kcpctx_slot(element);
    if (*slot) {
        _kcpctx_unlink(ctx, *slot);
    }
    *slot = kcp;
    if (kcp) {
        ikcp_list_add_tail(&kcp->ctx_link, &ctx->convs);
        ctx->nconvs++;
    }
    return 0;
}

static KCP_COOKIE_ENTRY* _kcpctx_cookie_entry(KCPCTX* ctx, uint64_t cookie)
{
    return reinterpret_cast<KCP_COOKIE_ENTRY*>(smap_hash_find(ctx->cookie_tbl, &cookie));
}

// The pool element of an id, or of the conversation made for a cookie.
static void* _kcpctx_element(KCPCTX* ctx, uint64_t id)
{
    void* element = DORP_FindHandle(ctx->pool, id);
    if (element) {
        return element;
    }
    KCP_COOKIE_ENTRY* e = _kcpctx_cookie_entry(ctx, id);
    return e && e->pool_id ? DORP_FindHandle(ctx->pool, e->pool_id) : nullptr;
}

KCPCB* KCPCTX_FindKcp(KCPCTX* ctx, uint64_t id)
{
    void* element = _kcpctx_element(ctx, id);
    return element ? *_kcpctx_slot(element) : nullptr;
}

// ---- Peers and addresses ----

static KCP_HOST* _kcpctx_host(KCPCTX* ctx, uint32_t addr)
{
    return reinterpret_cast<KCP_HOST*>(smap_hash_find(ctx->host_tbl, &addr));
}

static KCP_PEER* _kcpctx_peer(KCPCTX* ctx, uint32_t addr, uint16_t port)
{
    KCP_PEER key;
    memset(&key, 0, sizeof(key));
    key.addr = addr;
    key.port = port;
    return reinterpret_cast<KCP_PEER*>(smap_hash_find(ctx->peer_tbl, &key.addr));
}

static void _kcpctx_budget_init(KCP_BUDGET* b, const uint64_t* limit, KCP_BUDGET* up)
{
    *b = {};
    b->limit = limit;
    b->up = up;
}

// A newcomer's conversation and its cookie count against its peer, its
// address and the context. Where the context's cookies are spent, the
// newcomer is refused: a cookie is never forgotten before it lapses (an
// ended conversation could be made again from its handshake played
// again). Where the context's conversations are spent, one is taken back
// when the newcomer's address is below its share (counted with the
// newcomer's address among the members, when it is not yet), from the
// address most over its share, if that one has a conversation that is
// idle or that its peer holds up (_kcpctx_give); else the newcomer is
// refused.
bool KCPCTX_Admits(KCPCTX* ctx, uint32_t addr, uint16_t port)
{
    KCP_HOST* h = _kcpctx_host(ctx, addr);
    KCP_PEER* p = h ? _kcpctx_peer(ctx, addr, port) : nullptr;
    const uint32_t members = ctx->all.members + (h ? 0 : 1);
    for (int kind : {KCP_HOLD_COOKIES, KCP_HOLD_CONVS}) {
        const uint64_t at_host = h ? h->budget.held[kind] : 0;
        if ((p ? p->budget.held[kind] : 0) >= ctx->limits[KCPCTX_PEER][kind]
            || at_host >= ctx->limits[KCPCTX_HOST][kind]) {
            return false;
        }
        const uint64_t limit = ctx->limits[KCPCTX_ALL][kind];
        if (ctx->all.held[kind] >= limit && (kind == KCP_HOLD_COOKIES || at_host >= limit / members)) {
            return false;  // the context is full, and nothing may be taken back for the newcomer
        }
    }
    const uint64_t limit = ctx->limits[KCPCTX_ALL][KCP_HOLD_CONVS];
    if (ctx->all.held[KCP_HOLD_CONVS] >= limit) {
        _kcpctx_reclaim(&ctx->all, h ? &h->budget : nullptr, KCP_HOLD_CONVS, limit / members,
                        ctx->all.held[KCP_HOLD_CONVS] + 1 - limit);
    }
    return ctx->all.held[KCP_HOLD_CONVS] < limit;
}

// A new address, a member of the context's budgets; NULL when memory runs
// out.
static KCP_HOST* _kcpctx_host_join(KCPCTX* ctx, uint32_t addr)
{
    auto* h = static_cast<KCP_HOST*>(MEM_Malloc(sizeof(KCP_HOST), kModule, __LINE__));
    if (!h) {
        return nullptr;
    }
    memset(h, 0, sizeof(*h));
    h->addr = addr;
    _kcpctx_budget_init(&h->budget, ctx->limits[KCPCTX_HOST], &ctx->all);
    h->budget.moved = _kcpctx_host_moved;
    h->budget.owner = ctx;
    ikcp_list_init(&h->live);
    ikcp_list_init(&h->ended);
    for (KCP_LINK& spare : h->spare) {
        ikcp_list_init(&spare);
    }
    if (!_kcpctx_heap_join(ctx, h)) {
        MEM_Free(h, kModule, __LINE__);
        return nullptr;
    }
    if (_kcpctx_table_add(&ctx->host_tbl, &h->node) != 0) {
        _kcpctx_heap_leave(ctx, h);
        MEM_Free(h, kModule, __LINE__);
        return nullptr;
    }
    return h;
}

static void _kcpctx_host_leave(KCPCTX* ctx, KCP_HOST* h)
{
    _kcpctx_table_remove(&ctx->host_tbl, &h->node);
    _kcpctx_heap_leave(ctx, h);
    MEM_Free(h, kModule, __LINE__);
}

// The peer of addr and port, made (with its address) when it is the
// first; NULL when memory runs out.
static KCP_PEER* _kcpctx_peer_join(KCPCTX* ctx, uint32_t addr, uint16_t port)
{
    KCP_PEER* p = _kcpctx_peer(ctx, addr, port);
    if (p) {
        return p;
    }
    KCP_HOST* h = _kcpctx_host(ctx, addr);
    if (!h && !(h = _kcpctx_host_join(ctx, addr))) {
        return nullptr;
    }
    p = static_cast<KCP_PEER*>(MEM_Malloc(sizeof(KCP_PEER), kModule, __LINE__));
    if (p) {
        memset(p, 0, sizeof(*p));
        p->addr = addr;
        p->port = port;
        p->host = h;
        _kcpctx_budget_init(&p->budget, ctx->limits[KCPCTX_PEER], &h->budget);
    }
    if (p && _kcpctx_table_add(&ctx->peer_tbl, &p->node) != 0) {
        MEM_Free(p, kModule, __LINE__);
        p = nullptr;
    }
    if (p) {
        h->budget.members++;
    } else if (h->budget.members == 0) {
        _kcpctx_host_leave(ctx, h);
    }
    return p;
}

// A peer whose last cookie went leaves, and its address with its last port.
static void _kcpctx_peer_leave(KCPCTX* ctx, KCP_PEER* p)
{
    if (p->budget.held[KCP_HOLD_COOKIES] != 0) {
        return;
    }
    KCP_HOST* h = p->host;
    _kcpctx_table_remove(&ctx->peer_tbl, &p->node);
    MEM_Free(p, kModule, __LINE__);
    if (--h->budget.members == 0) {
        _kcpctx_host_leave(ctx, h);
    }
}

// ---- Releasing ----

// The conversation of e, block kcp, no longer counts against its peer, nor
// what it holds (once only).
static void _kcpctx_uncount(KCP_COOKIE_ENTRY* e, KCPCB* kcp)
{
    if (!e->host_link.next) {
        return;
    }
    ikcp_list_del(&e->host_link);
    for (KCP_LINK& link : e->spare_link) {
        if (link.next) {
            ikcp_list_del(&link);
        }
    }
    if (kcp) {
        kcp->spare_marks = 0;
        ikcp_set_budget(kcp, nullptr);
    }
    ikcp_budget_add(&e->peer->budget, KCP_HOLD_CONVS, -1);
}

// The conversation made for cookie ended: it and what it holds no longer
// count against its peer; its cookie does, and stays known as ended.
static void _kcpctx_cookie_end(KCPCTX* ctx, uint64_t cookie, KCPCB* kcp)
{
    KCP_COOKIE_ENTRY* e = _kcpctx_cookie_entry(ctx, cookie);
    if (!e || !e->pool_id) {
        return;
    }
    _kcpctx_uncount(e, kcp);
    e->pool_id = 0;
    e->ended_tick = ctx->ticks;
    ikcp_list_add_tail(&e->host_link, &e->peer->host->ended);
    ikcp_list_add_tail(&e->ended_link, &ctx->ended);
}

// An ended cookie is forgotten: its peer's budget is freed of it, and the
// peer leaves with its last one.
static void _kcpctx_cookie_drop(KCPCTX* ctx, KCP_COOKIE_ENTRY* e)
{
    KCP_PEER* p = e->peer;
    ikcp_list_del(&e->ended_link);
    ikcp_list_del(&e->host_link);
    _kcpctx_table_remove(&ctx->cookie_tbl, &e->node);
    MEM_Free(e, kModule, __LINE__);
    ikcp_budget_add(&p->budget, KCP_HOLD_COOKIES, -1);
    _kcpctx_peer_leave(ctx, p);
}

// Resets the live conversation of e to make room for another address: it
// counts no more, what it holds is freed, and it ends as if its peer had
// sent an RST, which its peer is sent.
static void _kcpctx_evict(KCPCTX* ctx, KCP_COOKIE_ENTRY* e)
{
    void* element = DORP_FindHandle(ctx->pool, e->pool_id);
    KCPCB* kcp = element ? *_kcpctx_slot(element) : nullptr;
    _kcpctx_uncount(e, kcp);
    if (kcp) {
        ikcp_discard(kcp);
        _kcp_reset(kcp);
    }
}

// ---- What may be taken back ----

// The kinds a conversation may be taken back for now, as bits: what its
// peer holds up (ikcp_held_up), and a conversation for one whose peer holds
// up either, or that is idle. Never what waits for its own reader, nor one
// whose peer keeps acknowledging or sending.
static uint8_t _kcpctx_spare_marks(const KCPCB* kcp)
{
    const bool rcv = ikcp_held_up(kcp, KCP_HOLD_RCV), snd = ikcp_held_up(kcp, KCP_HOLD_SND);
    return (uint8_t)(rcv << KCP_HOLD_RCV | snd << KCP_HOLD_SND | (rcv || snd || ikcp_idle(kcp)) << KCP_HOLD_CONVS);
}

// The tick brings the lists of its address up to what kcp may be taken
// back for: a conversation joins them once its peer held it up (or it was
// idle) for the stall time, and leaves them when it moves again (or when
// a claim finds it moved).
static void _kcpctx_mark_spare(KCPCTX* ctx, KCPCB* kcp)
{
    if (!kcp->budget) {
        return;  // not counted against a peer
    }
    const uint8_t marks = _kcpctx_spare_marks(kcp);
    if (marks == kcp->spare_marks) {
        return;
    }
    KCP_COOKIE_ENTRY* e = _kcpctx_cookie_entry(ctx, kcp->conv);
    if (!e || !e->host_link.next) {
        return;
    }
    for (int kind = 0; kind < kSpareKinds; kind++) {
        KCP_LINK* link = &e->spare_link[kind];
        const bool spare = (marks >> kind) & 1;
        if (spare && !link->next) {
            ikcp_list_add_tail(link, &e->peer->host->spare[kind]);
        } else if (!spare && link->next) {
            ikcp_list_del(link);
        }
    }
    kcp->spare_marks = marks;
}

// Frees some of kind that address h holds: resets the conversation listed
// longest as one that may be taken back for kind, if it still may (a
// conversation that moved since the tick listed it leaves the list). false
// when it has none to give. Ended cookies are never given.
static bool _kcpctx_give(KCPCTX* ctx, KCP_HOST* h, int kind)
{
    KCP_LINK* head = &h->spare[kind];
    while (!ikcp_list_empty(head)) {
        KCP_LINK* link = head->next;
        KCP_COOKIE_ENTRY* e = _kcpctx_of<KCP_COOKIE_ENTRY>(
            link, offsetof(KCP_COOKIE_ENTRY, spare_link) + (size_t)kind * sizeof(KCP_LINK));
        void* element = DORP_FindHandle(ctx->pool, e->pool_id);
        KCPCB* kcp = element ? *_kcpctx_slot(element) : nullptr;
        if (kcp && ((_kcpctx_spare_marks(kcp) >> kind) & 1)) {
            _kcpctx_evict(ctx, e);
            return true;
        }
        ikcp_list_del(link);
        if (kcp) {
            kcp->spare_marks &= (uint8_t)~(1u << kind);
        }
    }
    return false;
}

// An address over share (of the most first, in the heap's order, looking at
// kScanMost of them at most) listing a conversation that may be taken back
// for kind, never asker; NULL when there is none.
static KCP_HOST* _kcpctx_giver(KCPCTX* ctx, const KCP_BUDGET* asker, int kind, uint64_t share)
{
    uint32_t queue[kScanMost];
    uint32_t head = 0, tail = 0;
    if (ctx->all.members) {
        queue[tail++] = 0;
    }
    while (head < tail) {
        const uint32_t at = queue[head++];
        KCP_HOST* h = ctx->heap[kind][at];
        if (h->budget.held[kind] <= share) {
            continue;  // nor any below it in the heap
        }
        if (&h->budget != asker && !ikcp_list_empty(&h->spare[kind])) {
            return h;
        }
        for (uint32_t child = 2 * at + 1; child <= 2 * at + 2 && child < ctx->all.members && tail < kScanMost;
             child++) {
            queue[tail++] = child;
        }
    }
    return nullptr;
}

// The context's budget of kind frees need for asker, taking it from the
// addresses over share that have something to give, again and again,
// never from asker and never from one that holds no more than share.
static void _kcpctx_reclaim(KCP_BUDGET* all, const KCP_BUDGET* asker, int kind, uint64_t share, uint64_t need)
{
    KCPCTX* ctx = static_cast<KCPCTX*>(all->owner);
    if (kind >= kSpareKinds) {
        return;
    }
    const uint64_t goal = ctx->all.held[kind] > need ? ctx->all.held[kind] - need : 0;
    for (int i = 0; i < kReclaimMost && ctx->all.held[kind] > goal; i++) {
        KCP_HOST* h = _kcpctx_giver(ctx, asker, kind, share);
        if (!h) {
            return;
        }
        _kcpctx_give(ctx, h, kind);
    }
}

void KCPCTX_RemoveKcp(KCPCTX* ctx, uint64_t id)
{
    void* element = _kcpctx_element(ctx, id);
    if (!element) {
        return;
    }
    KCPCB* kcp = *_kcpctx_slot(element);
    if (kcp) {
        _kcpctx_unlink(ctx, kcp);
        if (kcp->conv != DORP_HandleOf(ctx->pool, element)) {
            _kcpctx_cookie_end(ctx, kcp->conv, kcp);
        }
    }
    DORP_FreeDeferred(ctx->pool, element);
}

int KCPCTX_NextIndex(KCPCTX* ctx, int index) { return DORP_NextIndex(ctx->pool, index); }
// A conversation made from a SYN cookie goes by the cookie.
uint64_t KCPCTX_ConvAtIndex(KCPCTX* ctx, int index)
{
    KCPCB* kcp = KCPCTX_KcpAtIndex(ctx, index);
    return kcp ? kcp->conv : DORP_HandleAtIndex(ctx->pool, (uint32_t)index);
}

KCPCB* KCPCTX_KcpAtIndex(KCPCTX* ctx, int index)
{
    void* element = DORP_FindIndex(ctx->pool, (uint32_t)index);
    return element ? *_kcpctx_slot(element) : nullptr;
}

// ---- SYN cookies ----

static uint32_t _kcpctx_period(const KCPCTX* ctx) { return ctx->ticks / KCP_COOKIE_PERIOD_TICKS; }

static uint64_t _kcpctx_cookie_in(const KCPCTX* ctx, const KCP_SYN_FROM* from, const uint8_t* payload, uint8_t len,
                                  uint32_t period)
{
    const uint64_t mac = _kcpctx_digest(ctx, {{&from->listener_id, sizeof(from->listener_id)},
                                              {&from->peer_id, sizeof(from->peer_id)},
                                              {&from->src_addr, sizeof(from->src_addr)},
                                              {&from->src_port, sizeof(from->src_port)},
                                              {&from->orig_addr, sizeof(from->orig_addr)},
                                              {&from->orig_port, sizeof(from->orig_port)},
                                              {&period, sizeof(period)},
                                              {&len, sizeof(len)},
                                              {payload, len}});
    return (from->listener_id << kCookieShift) | (len ? kCookiePayloadBit : 0) | (mac & kCookieDigestMask);
}

uint64_t KCPCTX_MakeCookie(KCPCTX* ctx, const KCP_SYN_FROM* from, const uint8_t* payload, uint8_t len)
{
    return _kcpctx_cookie_in(ctx, from, payload, len, _kcpctx_period(ctx));
}

bool KCPCTX_CookieHolds(KCPCTX* ctx, uint64_t cookie, const KCP_SYN_FROM* from, const uint8_t* payload, uint8_t len)
{
    const uint32_t now = _kcpctx_period(ctx);
    return cookie == _kcpctx_cookie_in(ctx, from, payload, len, now)
           || (now > 0 && cookie == _kcpctx_cookie_in(ctx, from, payload, len, now - 1));
}

bool KCPCTX_CookieCarries(uint64_t cookie) { return (cookie & kCookiePayloadBit) != 0; }

int KCPCTX_BindCookie(KCPCTX* ctx, uint64_t cookie, uint64_t id)
{
    void* element = DORP_FindHandle(ctx->pool, id);
    KCPCB* kcp = element ? *_kcpctx_slot(element) : nullptr;
    auto* e = static_cast<KCP_COOKIE_ENTRY*>(MEM_Malloc(sizeof(KCP_COOKIE_ENTRY), kModule, __LINE__));
    if (!kcp || !e) {
        MEM_Free(e, kModule, __LINE__);
        return -10;
    }
    memset(e, 0, sizeof(*e));
    e->cookie = cookie;
    e->pool_id = id;
    // A cookie is bound once: one that is held (alive or ended) names no
    // new conversation.
    if (_kcpctx_table_add(&ctx->cookie_tbl, &e->node) != 0) {
        MEM_Free(e, kModule, __LINE__);
        return -3;
    }
    e->peer = _kcpctx_peer_join(ctx, kcp->src_addr, kcp->src_port);
    if (!e->peer) {
        _kcpctx_table_remove(&ctx->cookie_tbl, &e->node);
        MEM_Free(e, kModule, __LINE__);
        return -10;
    }
    ikcp_list_add_tail(&e->host_link, &e->peer->host->live);
    ikcp_budget_add(&e->peer->budget, KCP_HOLD_CONVS, 1);
    ikcp_budget_add(&e->peer->budget, KCP_HOLD_COOKIES, 1);
    ikcp_set_budget(kcp, &e->peer->budget);
    return 0;
}

// Drops the ids of ended conversations that no cookie can name any more.
static void _kcpctx_expire(KCPCTX* ctx)
{
    while (!ikcp_list_empty(&ctx->ended)) {
        KCP_COOKIE_ENTRY* e = _kcpctx_of<KCP_COOKIE_ENTRY>(ctx->ended.next, offsetof(KCP_COOKIE_ENTRY, ended_link));
        if (ctx->ticks - e->ended_tick < kCookieLifeTicks) {
            return;
        }
        _kcpctx_cookie_drop(ctx, e);
    }
}

// ---- Driver side ----

// A datagram to an id that no conversation holds may answer a SYN cookie:
// the listener whose port the cookie carries decides. An id whose
// conversation ended is not made again.
static KCPCB* _kcpctx_cookie_listener(KCPCTX* ctx, uint64_t dst)
{
    if (_kcpctx_cookie_entry(ctx, dst)) {
        return nullptr;
    }
    KCPCB* l = KCPCTX_FindKcp(ctx, dst >> kCookieShift);
    return l && KCP_GetState(l) == KCP_STATE_LISTEN ? l : nullptr;
}

int KCPCTX_Input(KCPCTX* ctx, uint32_t src_addr, uint16_t src_port, uint32_t orig_addr, uint16_t orig_port,
                 const char* data, uint32_t size)
{
    if (!data || size < KCP_OVERHEAD) {
        return -1;
    }
    uint64_t dst = ikcp_get_dst_conv(data);
    if (dst == 0) {
        return -1;
    }
    // A conversation made from a SYN cookie goes by the cookie only, not
    // by its pool id.
    KCPCB* kcp = KCPCTX_FindKcp(ctx, dst);
    if (!kcp || kcp->conv != dst) {
        kcp = _kcpctx_cookie_listener(ctx, dst);
    }
    if (!kcp) {
        _kcp_send_rst(ctx, src_addr, src_port, data);
        return -2;
    }
    return KCP_Input(kcp, src_addr, src_port, orig_addr, orig_port, data, size);
}

void KCPCTX_UpdateAll(KCPCTX* ctx)
{
    ctx->keepalive_room = KCPCTX_KeepalivesPerTick(ctx);
    ctx->ticking = 1;
    for (KCP_LINK* p = ctx->convs.next; p != &ctx->convs; p = ctx->walk_next) {
        ctx->walk_next = p->next;
        KCPCB* kcp = _kcpctx_kcp_of(p);
        // Each conversation's turn comes once in KCPCTX_SPARE_TICKS ticks,
        // their turns spread by id: what it reads lies outside what a quiet
        // conversation's tick touches.
        if (((uint32_t)kcp->conv + ctx->ticks) % KCPCTX_SPARE_TICKS == 0) {
            _kcpctx_mark_spare(ctx, kcp);
        }
        KCP_Update(kcp, KCPCTX_Now(ctx));
    }
    ctx->walk_next = nullptr;
    ctx->ticking = 0;
    ctx->ticks++;
    _kcpctx_expire(ctx);
}

// Conversations made together send a keepalive each over half a period
// (KCP_KeepaliveTicks): the allowance is half as much again as that even
// spread, so that it holds back none of theirs for long, and a burst that
// a peer timed leaves in as many ticks as it needs.
uint32_t KCPCTX_KeepalivesPerTick(const KCPCTX* ctx)
{
    constexpr uint64_t kSpread = KCP_KEEPALIVE_TICKS / 2;
    return std::max<uint32_t>(kKeepalivesLeast,
                              (uint32_t)((3 * (uint64_t)ctx->nconvs + 2 * kSpread - 1) / (2 * kSpread)));
}

bool KCPCTX_TakeKeepalive(KCPCTX* ctx)
{
    if (!ctx->ticking) {
        return true;
    }
    if (!ctx->keepalive_room) {
        return false;
    }
    ctx->keepalive_room--;
    return true;
}
