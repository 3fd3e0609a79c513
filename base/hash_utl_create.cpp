// Hash tables allocated through optional allocator operations.
#include <string.h>

#include "err_utl.h"
#include "hash_utl.h"

static constexpr char kModule[] = "hash_utl_create";

HASH* HASH_Create(MEM_OPS* ops, uint32_t count, HASH_FUNC hash)
{
    // A count that is 0 or not a power of two would make the mask index
    // outside the bucket array.
    if (count == 0 || (count & (count - 1)) != 0) {
        ERR_Set(ERR_BAD_PARAMS, "bucket count must be a power of two", kModule, "HASH_Create", __LINE__);
        return nullptr;
    }
    auto* t = static_cast<HASH*>(MEM_OPS_Alloc(ops, sizeof(HASH), kModule, __LINE__));
    if (!t) {
        return nullptr;
    }
    memset(t, 0, sizeof(*t));
    auto* buckets = static_cast<HASH_NODE**>(MEM_OPS_Alloc(ops, sizeof(HASH_NODE*) * count, kModule, __LINE__));
    if (!buckets) {
        MEM_OPS_Free(ops, t, kModule, __LINE__);
        return nullptr;
    }
    t->ops = ops;
    HASH_Init(t, buckets, count, hash);
    return t;
}

void HASH_Destroy(HASH* t)
{
    if (!t) {
        return;
    }
    MEM_OPS_Free(t->ops, t->buckets, kModule, __LINE__);
    MEM_OPS_Free(t->ops, t, kModule, __LINE__);
}
