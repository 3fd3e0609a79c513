// Fixed-key map over the hash core.
#include "smap_hash.h"

#include <string.h>

#include "err_utl.h"
#include "mem_alloc.h"

static constexpr char kModule[] = "smap_hash";

// Positional initializer: the functions must stay in the field order of SMAP_OPS, or calls through
// map->ops reach the wrong function.
static constexpr SMAP_OPS kSmapOps = {
    smap_hash_destroy, smap_hash_clear, smap_hash_add, smap_hash_update, smap_hash_remove,
    smap_hash_find,    smap_hash_next,  smap_hash_count, smap_hash_walk,
};

static HASH* _smap_hash_table(SMAP* map) { return *map->holder; }

// The key is key_len bytes found key_off bytes from the start of the node. smap_hash_create
// requires key_off to lie past the HASH_NODE header, so the key never overlaps the links.
static const void* _smap_hash_key_of(SMAP* map, HASH_NODE* node)
{
    return reinterpret_cast<const char*>(node) + map->key_off;
}

// Uses seed 0 and the same key length as _smap_hash_node_hash, so a key that is looked up hashes
// to the bucket its node was inserted in.
static uint32_t _smap_hash_key_hash(void* map, const void* key)
{
    return hashlittle(key, (size_t)static_cast<SMAP*>(map)->key_len, 0);
}

static uint32_t _smap_hash_node_hash(HASH_NODE* node, HASH* t)
{
    // The map is recovered through the table's user field, which smap_hash_create sets before it
    // hands the map out.
    auto* map = static_cast<SMAP*>(t->user);
    return hashlittle(_smap_hash_key_of(map, node), (size_t)map->key_len, 0);
}

static int _smap_hash_key_cmp(void* map, HASH_NODE* node, const void* key)
{
    auto* m = static_cast<SMAP*>(map);
    // memcmp gives 0 on equal bytes, and 0 is what the hash core treats as a match.
    return memcmp(key, _smap_hash_key_of(m, node), (size_t)m->key_len);
}

SMAP* smap_hash_create(uint32_t buckets, int key_len, int key_off)
{
    if (key_len < 0 || key_off < (int)sizeof(HASH_NODE)) {
        ERR_Set(ERR_BAD_PARAMS, "key must lie past the node header", kModule, "smap_hash_create", __LINE__);
        return nullptr;
    }
    auto* map = static_cast<SMAP*>(MEM_Malloc(sizeof(SMAP), kModule, __LINE__));
    if (!map) {
        return nullptr;
    }
    // Zeroing leaves limit at 0, meaning no cap on nodes, and node_size at 0, so smap_hash_update
    // refuses until node_size is set.
    memset(map, 0, sizeof(*map));
    map->holder = static_cast<HASH**>(MEM_Malloc(sizeof(HASH*), kModule, __LINE__));
    // A bucket count of 0 becomes 1024.
    HASH* t = map->holder ? HASH_Create(nullptr, buckets ? buckets : 1024, _smap_hash_node_hash) : nullptr;
    if (!t) {
        MEM_Free(map->holder, kModule, __LINE__);
        MEM_Free(map, kModule, __LINE__);
        return nullptr;
    }
    t->user = map;
    *map->holder = t;
    map->ops = &kSmapOps;
    map->key_len = key_len;
    map->key_off = key_off;
    return map;
}

// Adapts a map visitor to the hash core's.
struct SMAP_VISIT_ARGS {
    SMAP_VISIT fn;
    void* user;
};

static int _smap_hash_visit(HASH*, HASH_NODE* node, void* args)
{
    auto* a = static_cast<SMAP_VISIT_ARGS*>(args);
    return a->fn(node, a->user);
}

int smap_hash_clear(SMAP* map, SMAP_VISIT fn, void* user)
{
    SMAP_VISIT_ARGS args{fn, user};
    // A null visitor is passed on as null, so clearing unlinks nodes without a per-node call. args
    // lives only for this call.
    return HASH_Clear(_smap_hash_table(map), fn ? _smap_hash_visit : nullptr, &args);
}

void smap_hash_destroy(SMAP* map, SMAP_VISIT fn, void* user)
{
    // Order matters: nodes are cleared first, then the table, the holder and the map are freed.
    // The map must not be used afterwards.
    smap_hash_clear(map, fn, user);
    HASH_Destroy(_smap_hash_table(map));
    MEM_Free(map->holder, kModule, __LINE__);
    MEM_Free(map, kModule, __LINE__);
}

static int _smap_hash_add_check(SMAP* map, HASH_NODE* node, uint32_t h, uint32_t flags)
{
    HASH* t = _smap_hash_table(map);
    // limit caps the node count: with limit 3 and 3 nodes stored, a fourth add fails with
    // ERR_NO_RESOURCE.
    if (map->limit != 0 && HASH_Count(t) >= (uint32_t)map->limit) {
        ERR_Set(ERR_NO_RESOURCE, nullptr, kModule, "_smap_hash_add_check", 52);
        return ERR_NO_RESOURCE;
    }
    // SMAP_ADD_F_DUP skips the lookup, so several nodes may then share a key.
    if (!(flags & SMAP_ADD_F_DUP) &&
        HASH_FindWithKey(t, h, _smap_hash_key_cmp, map, _smap_hash_key_of(map, node))) {
        ERR_Set(ERR_ALREADY_EXIST, nullptr, kModule, "_smap_hash_add_check", 58);
        return ERR_ALREADY_EXIST;
    }
    return 0;
}

int smap_hash_add(SMAP* map, HASH_NODE* node, uint32_t flags)
{
    HASH* t = _smap_hash_table(map);
    // The hash is computed once and used both for the duplicate lookup and for the insert.
    uint32_t h = _smap_hash_node_hash(node, t);
    int rc = _smap_hash_add_check(map, node, h, flags);
    if (rc == 0) {
        HASH_InsertWithKey(t, node, h);
    }
    return rc;
}

int smap_hash_update(SMAP* map, HASH_NODE* node)
{
    // With no node size known there is no sound number of bytes to copy.
    if (map->node_size <= (int)sizeof(HASH_NODE)) {
        ERR_Set(ERR_BAD_PARAMS, "node size not set", kModule, "smap_hash_update", __LINE__);
        return ERR_BAD_PARAMS;
    }
    HASH_NODE* stored = smap_hash_find(map, _smap_hash_key_of(map, node));
    if (!stored) {
        ERR_Set(ERR_NOT_FOUND, nullptr, kModule, "smap_hash_update", 144);
        return ERR_NOT_FOUND;
    }
    // Copies everything after the header into the stored node, so the stored node keeps its own
    // links. With node_size 40 this copies 40 - sizeof(HASH_NODE) bytes. memmove also covers the
    // case where node is the stored node itself.
    memmove(stored + 1, node + 1, (size_t)map->node_size - sizeof(HASH_NODE));
    return 0;
}

// Takes the node, not a key; callers get it from smap_hash_find first.
void smap_hash_remove(SMAP* map, HASH_NODE* node) { HASH_Remove(_smap_hash_table(map), node); }

HASH_NODE* smap_hash_find(SMAP* map, const void* key)
{
    // Hashing and comparing both take map as their context, matching the key layout set in create.
    return HASH_FindBy(_smap_hash_table(map), _smap_hash_key_cmp, _smap_hash_key_hash, map, key);
}

HASH_NODE* smap_hash_next(SMAP* map, HASH_CURSOR* cursor)
{
    return HASH_NextOrdered(_smap_hash_table(map), cursor);
}

uint32_t smap_hash_count(SMAP* map) { return HASH_Count(_smap_hash_table(map)); }

int smap_hash_walk(SMAP* map, SMAP_VISIT fn, void* user)
{
    SMAP_VISIT_ARGS args{fn, user};
    return HASH_Walk(_smap_hash_table(map), _smap_hash_visit, &args);
}
