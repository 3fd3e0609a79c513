// Pointer stack, fixed or growing.
#include "hstack_utl.h"

#include <string.h>

#include "err_utl.h"
#include "mem_alloc.h"

static constexpr char kModule[] = "hstack_utl";

// A slots value of 0 makes a growable stack that starts with HSTACK_GROW_SLOTS slots; any other
// value fixes the capacity, and Push then fails with ERR_FULL once it is full.
HSTACK* HSTACK_Create(uint32_t slots)
{
    HSTACK* s = (HSTACK*)MEM_Malloc(sizeof(HSTACK), kModule, __LINE__);
    if (!s) {
        return nullptr;
    }
    s->growable = slots == 0;
    s->capacity = slots ? slots : HSTACK_GROW_SLOTS;
    s->count = 0;
    s->items = (void**)MEM_Malloc((size_t)s->capacity * sizeof(void*), kModule, __LINE__);
    if (!s->items) {
        MEM_Free(s, kModule, __LINE__);
        return nullptr;
    }
    return s;
}

void HSTACK_Destroy(HSTACK* stack)
{
    if (!stack) {
        return;
    }
    MEM_Free(stack->items, kModule, __LINE__);
    MEM_Free(stack, kModule, __LINE__);
}

// Only the count is reset: the stored pointers are neither freed nor cleared.
void HSTACK_Clear(HSTACK* stack) { stack->count = 0; }

uint32_t HSTACK_Capacity(const HSTACK* stack) { return stack->capacity; }

uint8_t HSTACK_IsGrowable(const HSTACK* stack) { return stack->growable; }

uint32_t HSTACK_Count(const HSTACK* stack) { return stack->count; }

// 128 more slots; false (stack unchanged) when that is impossible.
static bool _hstack_grow(HSTACK* s)
{
    // Refusing capacities above UINT32_MAX - HSTACK_GROW_SLOTS keeps the new capacity from
    // wrapping to a small value.
    if (!s->growable || s->capacity > UINT32_MAX - HSTACK_GROW_SLOTS) {
        return false;
    }
    uint32_t cap = s->capacity + HSTACK_GROW_SLOTS;
    void** items = (void**)MEM_Malloc((size_t)cap * sizeof(void*), kModule, __LINE__);
    if (!items) {
        return false;
    }
    // The old array is freed only after the copy, so a failed allocation leaves the stack intact.
    memcpy(items, s->items, (size_t)s->capacity * sizeof(void*));
    MEM_Free(s->items, kModule, __LINE__);
    s->items = items;
    s->capacity = cap;
    return true;
}

int HSTACK_Push(HSTACK* stack, void* item)
{
    if (stack->count >= stack->capacity && !_hstack_grow(stack)) {
        return ERR_FULL;
    }
    stack->items[stack->count++] = item;
    return 0;
}

int HSTACK_Pop(HSTACK* stack, void** item)
{
    // Pop writes NULL when the stack is empty, so the caller never reads a stale pointer; Top
    // leaves item untouched instead.
    if (stack->count == 0) {
        if (item) {
            *item = nullptr;
        }
        return ERR_EMPTY;
    }
    stack->count--;
    if (item) {
        *item = stack->items[stack->count];
    }
    return 0;
}

int HSTACK_Top(const HSTACK* stack, void** item)
{
    if (stack->count == 0) {
        return ERR_EMPTY;
    }
    *item = stack->items[stack->count - 1];
    return 0;
}

void* HSTACK_Get(const HSTACK* stack, uint32_t index)
{
    return index < stack->count ? stack->items[index] : nullptr;
}

int HSTACK_Set(HSTACK* stack, uint32_t index, void* item)
{
    // Set checks against capacity, not count: it may write above the top without changing count,
    // and a later Push overwrites that slot.
    if (index >= stack->capacity) {
        return ERR_OUT_OF_RANGE;
    }
    stack->items[index] = item;
    return 0;
}
