// Hash storage of the handle pool: one node per element in a HASH keyed by
// index, freed at once or through the pool's DEFER context.
#include <stddef.h>
#include <string.h>

#include <atomic>

#include "dorp_utl.h"
#include "ic_vorn.h"

static constexpr char kModule[] = "dorp_hash";

struct DORP_HASH_NODE {
    HASH_NODE link;
    DEFER_NODE defer;
    DORP* pool;
    uint32_t index;
    uint64_t handle;  // then the element
};
static_assert(offsetof(DORP_HASH_NODE, handle) == 56);
static_assert(sizeof(DORP_HASH_NODE) == 64);

static constexpr size_t kNodeHeader = offsetof(DORP_HASH_NODE, handle);

static DORP_HASH_NODE* _dorp_hash_of_word(uint64_t* word)
{
    return reinterpret_cast<DORP_HASH_NODE*>(reinterpret_cast<char*>(word) - kNodeHeader);
}

static DORP_HASH_NODE* _dorp_hash_of_defer(DEFER_NODE* d)
{
    return reinterpret_cast<DORP_HASH_NODE*>(reinterpret_cast<char*>(d) - offsetof(DORP_HASH_NODE, defer));
}

static uint32_t _dorp_hash_node_hash(HASH_NODE* n, HASH*) { return reinterpret_cast<DORP_HASH_NODE*>(n)->index; }

static int _dorp_hash_cmp(void* probe, HASH_NODE* member, const void*)
{
    return (int)(static_cast<DORP_HASH_NODE*>(probe)->index - reinterpret_cast<DORP_HASH_NODE*>(member)->index);
}

// The pool record lives while its owner holds it or a node is still on its
// way through the DEFER context: whoever drops the last reference frees it.
static void _dorp_hash_hold(DORP* pool) { std::atomic_ref<uint32_t>(pool->refs).fetch_add(1); }

static void _dorp_hash_drop(DORP* pool)
{
    if (std::atomic_ref<uint32_t>(pool->refs).fetch_sub(1) == 1) {
        MEM_OPS_Free(pool->memops, pool, kModule, __LINE__);
    }
}

static void _dorp_hash_free_node(DORP* pool, DORP_HASH_NODE* node) { MEM_OPS_Free(pool->memops, node, kModule, __LINE__); }

// Final free of a node released through the deferred path.
static int _dorp_hash_release(DEFER_NODE* d)
{
    DORP_HASH_NODE* node = _dorp_hash_of_defer(d);
    DORP* pool = node->pool;
    if (pool->free_hook) {
        pool->free_hook(pool, &node->handle + 1, 1);
    }
    _dorp_hash_free_node(pool, node);
    _dorp_hash_drop(pool);
    return 0;
}

// Final free of a node that was still in the pool at its destruction.
static int _dorp_hash_release_quiet(DEFER_NODE* d)
{
    DORP_HASH_NODE* node = _dorp_hash_of_defer(d);
    DORP* pool = node->pool;
    _dorp_hash_free_node(pool, node);
    _dorp_hash_drop(pool);
    return 0;
}

static void _dorp_hash_defer(DORP* pool, DORP_HASH_NODE* node, DEFER_FREE_FN fn)
{
    _dorp_hash_hold(pool);
    DEFER_Free(pool->defer, &node->defer, fn);
}

static int _dorp_hash_drop_member(HASH*, HASH_NODE* member, void* pool)
{
    _dorp_hash_defer(static_cast<DORP*>(pool), reinterpret_cast<DORP_HASH_NODE*>(member), _dorp_hash_release_quiet);
    return 0;
}

static void dorp_hash_destroy(DORP* pool)
{
    if (!pool) {
        LOG_Warning(kModule, 73, "Null ptr!");
        return;
    }
    // A reader inside a section may still hold an element: the nodes go
    // through the DEFER context, which frees them once no section can see
    // them (at once when none is open or there is no context).
    HASH_Clear(pool->table, _dorp_hash_drop_member, pool);
    HASH_Destroy(pool->table);
    pool->table = nullptr;
    _dorp_hash_drop(pool);
}

static uint64_t* dorp_hash_alloc(DORP* pool, uint32_t index)
{
    auto* node = static_cast<DORP_HASH_NODE*>(MEM_OPS_Alloc(pool->memops, kNodeHeader + pool->node_size, kModule, __LINE__));
    if (!node) {
        return nullptr;
    }
    node->index = index;
    node->pool = pool;
    HASH_Insert(pool->table, &node->link);
    return &node->handle;
}

static void dorp_hash_free(DORP* pool, uint64_t* word, uint32_t, int deferred)
{
    DORP_HASH_NODE* node = _dorp_hash_of_word(word);
    HASH_Remove(pool->table, &node->link);
    if (deferred) {
        _dorp_hash_defer(pool, node, _dorp_hash_release);
    } else {
        _dorp_hash_free_node(pool, node);
    }
}

static uint64_t* dorp_hash_find(DORP* pool, uint32_t index)
{
    DORP_HASH_NODE probe;
    probe.index = index;
    HASH_NODE* n = HASH_Find(pool->table, _dorp_hash_cmp, &probe.link, nullptr);
    return n ? &reinterpret_cast<DORP_HASH_NODE*>(n)->handle : nullptr;
}

static constexpr DORP_OPS kDorpHashOps = {dorp_hash_destroy, dorp_hash_alloc, dorp_hash_free, dorp_hash_find};

DORP* dorp_hash_create(const DORP_ATTR* attr)
{
    if (!attr || attr->capacity < 0 || attr->element_size < 0) {
        return nullptr;
    }
    auto* pool = static_cast<DORP*>(MEM_OPS_Alloc(attr->memops, sizeof(DORP), kModule, __LINE__));
    if (!pool) {
        return nullptr;
    }
    memset(pool, 0, sizeof(*pool));
    pool->memops = attr->memops;
    pool->ops = &kDorpHashOps;
    pool->refs = 1;
    pool->table = HASH_Create(attr->memops, 1024, _dorp_hash_node_hash);
    if (!pool->table) {
        MEM_OPS_Free(attr->memops, pool, kModule, __LINE__);
        return nullptr;
    }
    pool->node_size = (uint32_t)attr->element_size + 8;
    if (DORP_Init(pool, attr) != 0) {
        DORP_Destroy(pool);
        return nullptr;
    }
    return pool;
}

void dorp_hash_SetDefer(DORP* pool, DEFER* defer) { pool->defer = defer; }

void dorp_hash_SetFreeHook(DORP* pool, DORP_FREE_HOOK fn) { pool->free_hook = fn; }
