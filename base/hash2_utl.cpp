// Fixed-size tables indexed by the caller's function.
#include "hash2_utl.h"

#include <string.h>

#include "mem_alloc.h"

static constexpr char kModule[] = "hash2_utl";

// Each member's first pointer-sized field is its chain link. It is read here and never written.
static void* _hash2_next(void* member) { return *static_cast<void**>(member); }

HASH2* HASH2_Create(uint32_t size, HASH2_INDEX index)
{
    if (size == 0 || !index) {
        return nullptr;
    }
    // The bucket pointers follow the header in the same allocation, size of them.
    size_t bytes = sizeof(HASH2) + sizeof(void*) * (size_t)size;
    auto* t = static_cast<HASH2*>(MEM_Malloc(bytes, kModule, __LINE__));
    if (!t) {
        return nullptr;
    }
    // Zeroing leaves every bucket empty.
    memset(t, 0, bytes);
    t->size = size;
    t->index = index;
    return t;
}

void* HASH2_Find(HASH2* t, const void* key, HASH2_CMP cmp)
{
    if (!t || !key || !cmp) {
        return nullptr;
    }
    uint64_t i = t->index(key);
    // An index at or past size returns null instead of reading past the buckets.
    if (i >= t->size) {
        return nullptr;
    }
    for (void* m = t->buckets[i]; m; m = _hash2_next(m)) {
        // cmp returns 0 on a match, and the first match in the chain is returned.
        if (cmp(m, key) == 0) {
            return m;
        }
    }
    return nullptr;
}

void* HASH2_FindEx(HASH2* t, const void* key, HASH2_CMP cmp) { return HASH2_Find(t, key, cmp); }

void HASH2_Destroy(HASH2* t, HASH2_FREE fn)
{
    if (!t) {
        return;
    }
    // A null fn frees only the table and leaves the members to the caller.
    for (uint32_t i = 0; fn && i < t->size; i++) {
        void* m = t->buckets[i];
        while (m) {
            // The link is read before fn, so fn may free the member.
            void* next = _hash2_next(m);
            fn(m);
            m = next;
        }
    }
    MEM_Free(t, kModule, __LINE__);
}
