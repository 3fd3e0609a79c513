// KCP conversation context.
#include "kcp_ctx_dorp.h"

#include <string.h>

#include <algorithm>

#include "dorp_utl.h"
#include "err_utl.h"
#include "kcp_ext.h"
#include "mem_alloc.h"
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
    MUTEX_Init(&ctx->lock);
    return 0;
}

void KCPCTX_SetDefer(KCPCTX* ctx, DEFER* defer) { dorp_hash_SetDefer(ctx->pool, defer); }
void KCPCTX_SetOutput(KCPCTX* ctx, KCP_OUTPUT_CB output) { ctx->output = output; }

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
    if (ctx->accept_tbl) {
        MUTEX_Lock(&ctx->lock, kModule, __LINE__);
        smap_hash_destroy(ctx->accept_tbl, _kcpctx_free_entry, nullptr);
        ctx->accept_tbl = nullptr;
        MUTEX_Unlock(&ctx->lock);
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

KCPCB* KCPCTX_FindKcp(KCPCTX* ctx, uint64_t id)
{
    void* element = DORP_FindHandle(ctx->pool, id);
    return element ? *_kcpctx_slot(element) : nullptr;
}

void KCPCTX_RemoveKcp(KCPCTX* ctx, uint64_t id)
{
    void* element = DORP_FindHandle(ctx->pool, id);
    if (element) {
        DORP_FreeDeferred(ctx->pool, element);
    }
}

int KCPCTX_NextIndex(KCPCTX* ctx, int index) { return DORP_NextIndex(ctx->pool, index); }
uint64_t KCPCTX_ConvAtIndex(KCPCTX* ctx, int index) { return DORP_HandleAtIndex(ctx->pool, (uint32_t)index); }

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

// Holds the context's lock for one table operation.
class AcceptLock {
public:
    AcceptLock(KCPCTX* ctx, int line) : ctx_(ctx) { MUTEX_Lock(&ctx_->lock, kModule, line); }
    ~AcceptLock() { MUTEX_Unlock(&ctx_->lock); }
    AcceptLock(const AcceptLock&) = delete;
    AcceptLock& operator=(const AcceptLock&) = delete;

private:
    KCPCTX* ctx_;
};
}  // namespace

int KCPCTX_AddToAcceptTbl(KCPCTX* ctx, KCPCB* kcp, const void* payload, int len)
{
    KCP_ACCEPT_ENTRY* e = (KCP_ACCEPT_ENTRY*)MEM_Malloc(sizeof(KCP_ACCEPT_ENTRY), kModule, __LINE__);
    if (!e) {
        ERR_Set(-10, nullptr, kModule, "KCPCTX_AddToAcceptTbl", 218);
        return -10;
    }
    memset(e, 0, sizeof(*e));
    e->listener_id = kcp->dst_conv;
    e->peer_id = kcp->peer_conv;
    e->src_addr = kcp->src_addr;
    e->src_port = kcp->src_port;
    e->new_id = kcp->conv;
    if (len > 0 && payload) {
        e->payload_len = (uint8_t)std::min(len, (int)sizeof(e->payload));
        memcpy(e->payload, payload, e->payload_len);
    }
    int rc;
    {
        AcceptLock lock(ctx, __LINE__);
        rc = smap_hash_add(ctx->accept_tbl, &e->node, 0);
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
    AcceptLock lock(ctx, __LINE__);
    return reinterpret_cast<KCP_ACCEPT_ENTRY*>(smap_hash_find(ctx->accept_tbl, &k));
}

void KCPCTX_DelFromAcceptTbl(KCPCTX* ctx, uint64_t listener_id, uint64_t peer_id, uint32_t src_addr,
                             uint16_t src_port)
{
    AcceptKey k = _kcpctx_key(listener_id, peer_id, src_addr, src_port);
    HASH_NODE* node;
    {
        AcceptLock lock(ctx, __LINE__);
        node = smap_hash_find(ctx->accept_tbl, &k);
        if (node) {
            smap_hash_remove(ctx->accept_tbl, node);
        }
    }
    if (node) {
        MEM_Free(node, kModule, __LINE__);
    }
}

// ---- Driver side ----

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
    KCPCB* kcp = KCPCTX_FindKcp(ctx, dst);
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
            KCP_Update(kcp, (uint32_t)(VCLOCK_ReadTsc() / g_tsc_per_ms));
        }
    }
}
