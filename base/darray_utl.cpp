// Dynamic array of pointers.
#include "darray_utl.h"

#include <limits.h>
#include <string.h>

#include "err_utl.h"
#include "mem_alloc.h"

static constexpr char kModule[] = "darray_utl";

// Indexes travel as int results (DARRAY_Add, DARRAY_Find), so the array
// never grows beyond what an int can index.
static constexpr uint64_t kDarrayMaxSlots = (uint64_t)INT_MAX + 1;

DARRAY* DARRAY_Create(uint32_t capacity, uint16_t step)
{
    DARRAY* a = (DARRAY*)MEM_Malloc(sizeof(DARRAY), kModule, __LINE__);
    if (!a) {
        return nullptr;
    }
    memset(a, 0, sizeof(*a));
    a->step = step ? step : DARRAY_DEFAULT_STEP;
    if (capacity) {
        a->items = (void**)MEM_Malloc((size_t)capacity * sizeof(void*), kModule, __LINE__);
        if (!a->items) {
            MEM_Free(a, kModule, __LINE__);
            return nullptr;
        }
        memset(a->items, 0, (size_t)capacity * sizeof(void*));
        a->capacity = capacity;
    }
    return a;
}

void DARRAY_Destroy(DARRAY* a)
{
    if (!a) {
        return;
    }
    MEM_Free(a->items, kModule, __LINE__);
    MEM_Free(a, kModule, __LINE__);
}

// Grows to exactly `slots` slots (more than now), the new ones NULL;
// false with nothing changed when that cannot be done.
static bool _darray_grow_to(DARRAY* a, uint64_t slots)
{
    if (slots > kDarrayMaxSlots) {
        return false;
    }
    void** items = (void**)MEM_Malloc((size_t)slots * sizeof(void*), kModule, __LINE__);
    if (!items) {
        return false;
    }
    if (a->capacity) {
        memcpy(items, a->items, (size_t)a->capacity * sizeof(void*));
    }
    memset(items + a->capacity, 0, (size_t)(slots - a->capacity) * sizeof(void*));
    MEM_Free(a->items, kModule, __LINE__);
    a->items = items;
    a->capacity = (uint32_t)slots;
    return true;
}

int DARRAY_Add(DARRAY* a, void* item)
{
    int free_slot = DARRAY_Find(a, nullptr);
    if (free_slot < 0) {
        free_slot = (int)a->capacity;
        if (!_darray_grow_to(a, (uint64_t)a->capacity + a->step)) {
            return -1;
        }
    }
    a->items[free_slot] = item;
    return free_slot;
}

int DARRAY_Set(DARRAY* a, uint32_t index, void* item)
{
    // index + 1 is formed in 64 bits: the last u32 index cannot wrap the
    // new size to 0, it is refused like any growth that cannot be done.
    if (index >= a->capacity && !_darray_grow_to(a, (uint64_t)index + 1)) {
        return ERR_NO_MEMORY;
    }
    a->items[index] = item;
    return 0;
}

void* DARRAY_Get(const DARRAY* a, uint32_t index) { return index < a->capacity ? a->items[index] : nullptr; }

void* DARRAY_Take(DARRAY* a, uint32_t index)
{
    if (index >= a->capacity) {
        return nullptr;
    }
    void* item = a->items[index];
    a->items[index] = nullptr;
    return item;
}

int DARRAY_Find(const DARRAY* a, const void* item)
{
    for (uint32_t i = 0; i < a->capacity; i++) {
        if (a->items[i] == item) {
            return (int)i;
        }
    }
    return -1;
}

uint32_t DARRAY_Size(const DARRAY* a) { return a->capacity; }
