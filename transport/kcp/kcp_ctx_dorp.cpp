// KCP conversation context.
#include "kcp_ctx_dorp.h"

#include <string.h>

#include <algorithm>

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
static constexpr uint32_t kAcceptBuckets = 1024;
static constexpr uint32_t kCookieBuckets = 8192;
static constexpr int kCookieShift = 48;  // the listener's port above the digest
static constexpr uint64_t kCookieDigestMask = (1ull << kCookieShift) - 1;
// How long an ended conversation's cookie, or a kept SYN payload, can still
// be named: the rest of its period and the next.
static constexpr uint32_t kCookieLifeTicks = 2 * KCP_COOKIE_PERIOD_TICKS;

// A conversation made from a SYN cookie, under that id. Once it ended it
// stays (pool_id 0) until its cookie can no longer be valid.
struct KCP_COOKIE_ENTRY {
    HASH_NODE node;
    uint64_t cookie;   // key
    uint64_t pool_id;  // 0 once ended
    uint32_t ended_tick;
    KCP_COOKIE_ENTRY* next_ended;
};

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
    ctx->accept_tbl = smap_hash_create(kAcceptBuckets, KCP_ACCEPT_KEY_LEN, offsetof(KCP_ACCEPT_ENTRY, listener_id));
    if (!ctx->accept_tbl) {
        DORP_Destroy(ctx->pool);
        ctx->pool = nullptr;
        ERR_Set(-1, nullptr, kModule, "KCPCTX_Init", 60);
        return -1;
    }
    // Cookies are never made with a key that is not secret.
    ctx->cookie_tbl = smap_hash_create(kCookieBuckets, sizeof(uint64_t), offsetof(KCP_COOKIE_ENTRY, cookie));
    if (!ctx->cookie_tbl || RANDOM_SecretBytes(ctx->secret, sizeof(ctx->secret)) != 0) {
        if (ctx->cookie_tbl) {
            smap_hash_destroy(ctx->cookie_tbl, nullptr, nullptr);
            ctx->cookie_tbl = nullptr;
        }
        smap_hash_destroy(ctx->accept_tbl, nullptr, nullptr);
        ctx->accept_tbl = nullptr;
        DORP_Destroy(ctx->pool);
        ctx->pool = nullptr;
        ERR_Set(-1, "no cookie table or secret", kModule, "KCPCTX_Init", __LINE__);
        return -1;
    }
    MUTEX_Init(&ctx->lock);
    return 0;
}

void KCPCTX_SetDefer(KCPCTX* ctx, DEFER* defer) { dorp_hash_SetDefer(ctx->pool, defer); }
void KCPCTX_SetOutput(KCPCTX* ctx, KCP_OUTPUT_CB output) { ctx->output = output; }
void KCPCTX_SetClock(KCPCTX* ctx, KCPCTX_CLOCK clock) { ctx->clock = clock; }

uint32_t KCPCTX_Now(KCPCTX* ctx) { return ctx->clock ? ctx->clock() : (uint32_t)(VCLOCK_ReadTsc() / g_tsc_per_ms); }

static int _kcpctx_free_entry(HASH_NODE* node, void*)
{
    MEM_Free(node, kModule, __LINE__);
    return 0;
}

void KCPCTX_Fini(KCPCTX* ctx)
{
    if (!ctx->pool) {
        return;
    }
    // Every release completes here: no reader may keep a block past this.
    dorp_hash_SetDefer(ctx->pool, nullptr);
    for (int i = DORP_NextIndex(ctx->pool, -1); i >= 0; i = DORP_NextIndex(ctx->pool, i)) {
        DORP_FreeDeferred(ctx->pool, DORP_FindIndex(ctx->pool, (uint32_t)i));
    }
    DORP_Destroy(ctx->pool);
    ctx->pool = nullptr;
    if (ctx->cookie_tbl) {
        smap_hash_destroy(ctx->cookie_tbl, _kcpctx_free_entry, nullptr);
        ctx->cookie_tbl = nullptr;
        ctx->ended_first = ctx->ended_last = nullptr;
    }
    if (ctx->accept_tbl) {
        {
            MUTEX_GUARD hold(&ctx->lock, kModule, __LINE__);
            smap_hash_destroy(ctx->accept_tbl, _kcpctx_free_entry, nullptr);
            ctx->accept_tbl = nullptr;
            ctx->payload_first = ctx->payload_last = nullptr;
        }
        MUTEX_Fini(&ctx->lock);
    }
}

// ---- Ids and blocks ----

uint64_t KCPCTX_ReserveConv(KCPCTX* ctx, uint64_t id)
{
    if (id == 0) {
        return KCPCTX_AllocConv(ctx);
    }
    return DORP_AllocHandleZero(ctx->pool, id) ? id : 0;
}

uint64_t KCPCTX_AllocConv(KCPCTX* ctx)
{
    void* element = DORP_AllocZero(ctx->pool);
    return element ? DORP_HandleOf(ctx->pool, element) : 0;
}

void KCPCTX_FreeConv(KCPCTX* ctx, uint64_t id)
{
    void* element = DORP_FindHandle(ctx->pool, id);
    if (element && !*_kcpctx_slot(element)) {
        DORP_Free(ctx->pool, element);
    }
}

int KCPCTX_AssignKcp(KCPCTX* ctx, uint64_t id, KCPCB* kcp)
{
    void* element = DORP_FindHandle(ctx->pool, id);
    if (!element) {
        ERR_Set(-20, nullptr, kModule, "KCPCTX_AssignKcp", 131);
        return -20;
    }
    *_kcpctx_slot(element) = kcp;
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

// The conversation made for cookie ended: its id stays known as ended.
static void _kcpctx_cookie_end(KCPCTX* ctx, uint64_t cookie)
{
    KCP_COOKIE_ENTRY* e = _kcpctx_cookie_entry(ctx, cookie);
    if (!e || !e->pool_id) {
        return;
    }
    e->pool_id = 0;
    e->ended_tick = ctx->ticks;
    e->next_ended = nullptr;
    (ctx->ended_last ? ctx->ended_last->next_ended : ctx->ended_first) = e;
    ctx->ended_last = e;
}

void KCPCTX_RemoveKcp(KCPCTX* ctx, uint64_t id)
{
    void* element = _kcpctx_element(ctx, id);
    if (!element) {
        return;
    }
    KCPCB* kcp = *_kcpctx_slot(element);
    if (kcp && kcp->conv != DORP_HandleOf(ctx->pool, element)) {
        _kcpctx_cookie_end(ctx, kcp->conv);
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

// ---- Accept table ----

namespace {
// The 24 key bytes of an accept entry, laid out as in the entry.
struct AcceptKey {
    uint64_t listener_id;
    uint64_t peer_id;
    uint32_t src_addr;
    uint16_t src_port;
    uint16_t pad;
};
static_assert(sizeof(AcceptKey) == KCP_ACCEPT_KEY_LEN);

AcceptKey _kcpctx_key(uint64_t listener_id, uint64_t peer_id, uint32_t src_addr, uint16_t src_port)
{
    AcceptKey k;
    memset(&k, 0, sizeof(k));
    k.listener_id = listener_id;
    k.peer_id = peer_id;
    k.src_addr = src_addr;
    k.src_port = src_port;
    return k;
}
}  // namespace

// With the lock held: the entry joins the newest end of the age list, and
// the oldest go while there are too many.
static void _kcpctx_payload_link(KCPCTX* ctx, KCP_ACCEPT_ENTRY* e)
{
    e->made_tick = ctx->ticks;
    e->newer = nullptr;
    e->older = ctx->payload_last;
    (ctx->payload_last ? ctx->payload_last->newer : ctx->payload_first) = e;
    ctx->payload_last = e;
}

static void _kcpctx_payload_unlink(KCPCTX* ctx, KCP_ACCEPT_ENTRY* e)
{
    (e->older ? e->older->newer : ctx->payload_first) = e->newer;
    (e->newer ? e->newer->older : ctx->payload_last) = e->older;
    e->older = e->newer = nullptr;
}

// With the lock held; the caller frees the entry.
static void _kcpctx_payload_remove(KCPCTX* ctx, KCP_ACCEPT_ENTRY* e)
{
    smap_hash_remove(ctx->accept_tbl, &e->node);
    _kcpctx_payload_unlink(ctx, e);
}

// With the lock held: the oldest entries while the table holds more than
// keep, or while they are older than any cookie that could name them.
static void _kcpctx_payload_trim(KCPCTX* ctx, uint32_t keep)
{
    for (KCP_ACCEPT_ENTRY* e; (e = ctx->payload_first) != nullptr;) {
        bool expired = ctx->ticks - e->made_tick >= kCookieLifeTicks;
        if (!expired && smap_hash_count(ctx->accept_tbl) <= keep) {
            break;
        }
        _kcpctx_payload_remove(ctx, e);
        MEM_Free(e, kModule, __LINE__);
    }
}

static void _kcpctx_fill_payload(KCP_ACCEPT_ENTRY* e, const void* payload, int len)
{
    e->payload_len = 0;
    memset(e->payload, 0, sizeof(e->payload));
    if (len > 0 && payload) {
        e->payload_len = (uint8_t)std::min(len, (int)sizeof(e->payload));
        memcpy(e->payload, payload, e->payload_len);
    }
}

static void _kcpctx_fill_entry(KCP_ACCEPT_ENTRY* e, const AcceptKey& k, uint64_t new_id, const void* payload, int len)
{
    memset(e, 0, sizeof(*e));
    memcpy(&e->listener_id, &k, sizeof(k));
    e->new_id = new_id;
    _kcpctx_fill_payload(e, payload, len);
}

static KCP_ACCEPT_ENTRY* _kcpctx_new_entry(const AcceptKey& k, uint64_t new_id, const void* payload, int len)
{
    KCP_ACCEPT_ENTRY* e = (KCP_ACCEPT_ENTRY*)MEM_Malloc(sizeof(KCP_ACCEPT_ENTRY), kModule, __LINE__);
    if (e) {
        _kcpctx_fill_entry(e, k, new_id, payload, len);
    }
    return e;
}

// The key of a conversation made from a SYN: its listener's id, its peer's
// id and where the SYN came from.
static AcceptKey _kcpctx_key_of(const KCPCB* kcp)
{
    return _kcpctx_key(kcp->dst_conv, kcp->peer_conv, kcp->src_addr, kcp->src_port);
}

void _kcpctx_entry_of(const KCPCB* kcp, KCP_ACCEPT_ENTRY* e)
{
    _kcpctx_fill_entry(e, _kcpctx_key_of(kcp), kcp->conv, nullptr, 0);
}

int KCPCTX_AddToAcceptTbl(KCPCTX* ctx, KCPCB* kcp, const void* payload, int len)
{
    KCP_ACCEPT_ENTRY* e = _kcpctx_new_entry(_kcpctx_key_of(kcp), kcp->conv, payload, len);
    if (!e) {
        ERR_Set(-10, nullptr, kModule, "KCPCTX_AddToAcceptTbl", 218);
        return -10;
    }
    int rc;
    {
        MUTEX_GUARD hold(&ctx->lock, kModule, __LINE__);
        rc = smap_hash_add(ctx->accept_tbl, &e->node, 0);
        if (rc == 0) {
            _kcpctx_payload_link(ctx, e);
            _kcpctx_payload_trim(ctx, KCP_SYN_PAYLOADS_KEPT);
        }
    }
    if (rc != 0) {
        MEM_Free(e, kModule, __LINE__);
        ERR_Set(-1, nullptr, kModule, "KCPCTX_AddToAcceptTbl", 238);
        return -1;
    }
    return 0;
}

KCP_ACCEPT_ENTRY* KCPCTX_FindInAcceptTbl(KCPCTX* ctx, uint64_t listener_id, uint64_t peer_id, uint32_t src_addr,
                                         uint16_t src_port)
{
    AcceptKey k = _kcpctx_key(listener_id, peer_id, src_addr, src_port);
    MUTEX_GUARD hold(&ctx->lock, kModule, __LINE__);
    return reinterpret_cast<KCP_ACCEPT_ENTRY*>(smap_hash_find(ctx->accept_tbl, &k));
}

void KCPCTX_DelFromAcceptTbl(KCPCTX* ctx, uint64_t listener_id, uint64_t peer_id, uint32_t src_addr,
                             uint16_t src_port)
{
    AcceptKey k = _kcpctx_key(listener_id, peer_id, src_addr, src_port);
    KCP_ACCEPT_ENTRY* e;
    {
        MUTEX_GUARD hold(&ctx->lock, kModule, __LINE__);
        e = reinterpret_cast<KCP_ACCEPT_ENTRY*>(smap_hash_find(ctx->accept_tbl, &k));
        if (e) {
            _kcpctx_payload_remove(ctx, e);
        }
    }
    if (e) {
        MEM_Free(e, kModule, __LINE__);
    }
}

int _kcpctx_keep_payload(KCPCTX* ctx, const KCP_SYN_FROM* from, uint64_t cookie, const uint8_t* payload, uint8_t len)
{
    AcceptKey k = _kcpctx_key(from->listener_id, from->peer_id, from->src_addr, from->src_port);
    MUTEX_GUARD hold(&ctx->lock, kModule, __LINE__);
    auto* e = reinterpret_cast<KCP_ACCEPT_ENTRY*>(smap_hash_find(ctx->accept_tbl, &k));
    if (e) {
        // The same client's SYN again: the latest one stands, as the newest.
        _kcpctx_payload_unlink(ctx, e);
        e->new_id = cookie;
        _kcpctx_fill_payload(e, payload, len);
    } else {
        e = _kcpctx_new_entry(k, cookie, payload, len);
        if (!e) {
            return -10;
        }
        smap_hash_add(ctx->accept_tbl, &e->node, 0);
    }
    _kcpctx_payload_link(ctx, e);
    _kcpctx_payload_trim(ctx, KCP_SYN_PAYLOADS_KEPT);
    return 0;
}

// ---- SYN cookies ----

static uint32_t _kcpctx_period(const KCPCTX* ctx) { return ctx->ticks / KCP_COOKIE_PERIOD_TICKS; }

static uint64_t _kcpctx_cookie_in(const KCPCTX* ctx, const KCP_SYN_FROM* from, const uint8_t* payload, uint8_t len,
                                  uint32_t period)
{
    MD5_CTX md;
    md5_init(&md);
    md5_update(&md, ctx->secret, sizeof(ctx->secret));
    md5_update(&md, &from->listener_id, sizeof(from->listener_id));
    md5_update(&md, &from->peer_id, sizeof(from->peer_id));
    md5_update(&md, &from->src_addr, sizeof(from->src_addr));
    md5_update(&md, &from->src_port, sizeof(from->src_port));
    md5_update(&md, &from->orig_addr, sizeof(from->orig_addr));
    md5_update(&md, &from->orig_port, sizeof(from->orig_port));
    md5_update(&md, &period, sizeof(period));
    md5_update(&md, &len, sizeof(len));
    md5_update(&md, payload, len);
    uint8_t digest[16];
    md5_final(digest, &md);
    uint64_t mac;
    memcpy(&mac, digest, sizeof(mac));
    return (from->listener_id << kCookieShift) | (mac & kCookieDigestMask);
}

uint64_t _kcpctx_cookie(KCPCTX* ctx, const KCP_SYN_FROM* from, const uint8_t* payload, uint8_t len)
{
    return _kcpctx_cookie_in(ctx, from, payload, len, _kcpctx_period(ctx));
}

bool _kcpctx_cookie_holds(KCPCTX* ctx, uint64_t cookie, const KCP_SYN_FROM* from, const uint8_t* payload, uint8_t len)
{
    uint32_t now = _kcpctx_period(ctx);
    return cookie == _kcpctx_cookie_in(ctx, from, payload, len, now)
           || (now > 0 && cookie == _kcpctx_cookie_in(ctx, from, payload, len, now - 1));
}

bool _kcpctx_cookie_ended(KCPCTX* ctx, uint64_t cookie)
{
    KCP_COOKIE_ENTRY* e = _kcpctx_cookie_entry(ctx, cookie);
    return e && !e->pool_id;
}

// Takes an ended entry out of the age list.
static void _kcpctx_ended_unlink(KCPCTX* ctx, KCP_COOKIE_ENTRY* e)
{
    KCP_COOKIE_ENTRY** at = &ctx->ended_first;
    KCP_COOKIE_ENTRY* prev = nullptr;
    while (*at && *at != e) {
        prev = *at;
        at = &(*at)->next_ended;
    }
    if (*at) {
        *at = e->next_ended;
        if (ctx->ended_last == e) {
            ctx->ended_last = prev;
        }
    }
}

int _kcpctx_bind_cookie(KCPCTX* ctx, uint64_t cookie, uint64_t id)
{
    KCP_COOKIE_ENTRY* e = _kcpctx_cookie_entry(ctx, cookie);
    if (e) {
        if (!e->pool_id) {
            _kcpctx_ended_unlink(ctx, e);
        }
        e->pool_id = id;
        return 0;
    }
    e = (KCP_COOKIE_ENTRY*)MEM_Malloc(sizeof(KCP_COOKIE_ENTRY), kModule, __LINE__);
    if (!e) {
        return -10;
    }
    memset(e, 0, sizeof(*e));
    e->cookie = cookie;
    e->pool_id = id;
    smap_hash_add(ctx->cookie_tbl, &e->node, 0);
    return 0;
}

void _kcpctx_forget_ended(KCPCTX* ctx, uint64_t cookie)
{
    KCP_COOKIE_ENTRY* e = _kcpctx_cookie_entry(ctx, cookie);
    if (e && !e->pool_id) {
        _kcpctx_ended_unlink(ctx, e);
        smap_hash_remove(ctx->cookie_tbl, &e->node);
        MEM_Free(e, kModule, __LINE__);
    }
}

// Drops the ids of ended conversations that no cookie can name any more,
// and the SYN payloads no handshake can complete with.
static void _kcpctx_expire(KCPCTX* ctx)
{
    for (KCP_COOKIE_ENTRY* e; (e = ctx->ended_first) != nullptr && ctx->ticks - e->ended_tick >= kCookieLifeTicks;) {
        ctx->ended_first = e->next_ended;
        if (!ctx->ended_first) {
            ctx->ended_last = nullptr;
        }
        smap_hash_remove(ctx->cookie_tbl, &e->node);
        MEM_Free(e, kModule, __LINE__);
    }
    MUTEX_GUARD hold(&ctx->lock, kModule, __LINE__);
    _kcpctx_payload_trim(ctx, KCP_SYN_PAYLOADS_KEPT);
}

// ---- Driver side ----

// A datagram to an id that no conversation holds may answer a SYN cookie:
// the listener whose port the cookie carries decides. An id whose
// conversation ended is not made again.
static KCPCB* _kcpctx_cookie_listener(KCPCTX* ctx, uint64_t dst)
{
    if (_kcpctx_cookie_ended(ctx, dst)) {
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
    for (int i = DORP_NextIndex(ctx->pool, -1); i >= 0; i = DORP_NextIndex(ctx->pool, i)) {
        KCPCB* kcp = KCPCTX_KcpAtIndex(ctx, i);
        if (kcp) {
            KCP_Update(kcp, KCPCTX_Now(ctx));
        }
    }
    ctx->ticks++;
    _kcpctx_expire(ctx);
}
