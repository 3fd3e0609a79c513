// Named function registry.
#include "functbl_vorn.h"

#include <stdarg.h>
#include <string.h>

#include <array>

#include "err_utl.h"
#include "ic_vorn.h"
#include "mem_alloc.h"
#include "mutex_utl.h"

static constexpr char kModule[] = "functbl_vorn";

// One list per bucket. Entries with the same name always hash to the same bucket, and they stay
// there in the order they were added.
static DLIST g_functbl_buckets[FUNCTBL_BUCKETS];
// Initialised as recursive in _functbl_init. It guards every bucket list for adds, removals and
// lookups.
static MUTEX g_functbl_lock;

// Runs before main, ordered among constructors by VORN_STARTUP_FUNCTBL, so the lock and the lists
// are set up before any later constructor calls FUNCTBL_Add.
__attribute__((constructor(VORN_STARTUP_FUNCTBL))) static void _functbl_init()
{
    MUTEX_InitRecursive(&g_functbl_lock);
    for (DLIST& bucket : g_functbl_buckets) {
        DLIST_Init(&bucket);
    }
}

// The sum of the name's bytes, each taken as unsigned, modulo 256.
static DLIST* _functbl_hash(const char* name)
{
    uint32_t sum = 0;
    for (const unsigned char* p = (const unsigned char*)name; *p; p++) {
        sum += *p;
    }
    // Example: "ab" sums to 97 + 98 = 195, and the bucket is 195 % FUNCTBL_BUCKETS.
    return &g_functbl_buckets[sum % FUNCTBL_BUCKETS];
}

// The oldest entry of the name; the caller holds the lock.
static FUNCTBL_ENTRY* _functbl_find(const char* name)
{
    DLIST* bucket = _functbl_hash(name);
    for (DLIST_NODE* n = DLIST_First(bucket); n; n = DLIST_Next(bucket, n)) {
        // The cast treats the list node as the entry itself, which holds only while link is the
        // first member of FUNCTBL_ENTRY.
        FUNCTBL_ENTRY* e = reinterpret_cast<FUNCTBL_ENTRY*>(n);
        if (strcmp(e->name, name) == 0) {
            return e;
        }
    }
    return nullptr;
}

int FUNCTBL_Add(const char* name, FUNCTBL_FUNC fn, int32_t value, const char* desc)
{
    if (!name) {
        return ERR_NULL_PARAM;
    }
    FUNCTBL_ENTRY* e = (FUNCTBL_ENTRY*)MEM_Malloc(sizeof(FUNCTBL_ENTRY), kModule, __LINE__);
    if (!e) {
        ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "FUNCTBL_Add", 63);
        return ERR_NO_MEMORY;
    }
    memset(e, 0, sizeof(*e));
    // Name and description are kept as pointers, not copied, so the caller's strings must outlive
    // the entry.
    e->name = name;
    e->desc = desc;
    e->value = value;
    e->fn = fn;
    // Only the insertion is locked. A second Add of the same name goes behind the first one, so
    // lookups keep finding the earlier entry.
    MUTEX_GUARD hold(&g_functbl_lock, kModule, 73);
    DLIST_AddTail(_functbl_hash(name), &e->link);
    return 0;
}

int FUNCTBL_Del(const char* name)
{
    if (!name) {
        return 0;
    }
    FUNCTBL_ENTRY* e;
    {
        MUTEX_GUARD hold(&g_functbl_lock, kModule, 89);
        e = _functbl_find(name);
        if (e) {
            // The node records its own list, which is the bucket it was added to.
            DLIST_Remove(e->link.owner, &e->link);
        }
    }
    // e is null here when no entry matched. The function returns 0 either way.
    MEM_Free(e, kModule, __LINE__);
    return 0;
}

FUNCTBL_FUNC FUNCTBL_Find(const char* name, int32_t* value_out, char* desc_out)
{
    if (!name) {
        return nullptr;
    }
    MUTEX_GUARD hold(&g_functbl_lock, kModule, 113);
    FUNCTBL_ENTRY* e = _functbl_find(name);
    if (!e) {
        return nullptr;
    }
    if (desc_out) {
        // The caller sizes desc_out; a missing description is copied as an empty string.
        strcpy(desc_out, e->desc ? e->desc : "");
    }
    if (value_out) {
        *value_out = e->value;
    }
    return e->fn;
}

intptr_t FUNCTBL_Call(const char* name, uint32_t count, ...)
{
    if (count > FUNCTBL_MAX_ARGS) {
        LOG_Warning(kModule, 146, "Args count is too large!");
        return -1;
    }
    // A null name makes this return null, so the call reports -2.
    FUNCTBL_FUNC fn = FUNCTBL_Find(name, nullptr, nullptr);
    if (!fn) {
        return -2;
    }
    // Zero-filled so slots past count are passed as 0. Example: count 2 fills a[0] and a[1], and
    // a[2] through a[9] stay 0.
    std::array<uintptr_t, FUNCTBL_MAX_ARGS> a{};
    va_list ap;
    va_start(ap, count);
    for (uint32_t i = 0; i < count; i++) {
        // Every variadic argument is read as uintptr_t, so callers must pass values of that width.
        a[i] = va_arg(ap, uintptr_t);
    }
    va_end(ap);
    return fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
}
