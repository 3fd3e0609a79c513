// Handle pool.
#include <string.h>

#include "dorp_utl.h"

static constexpr char kModule[] = "dorp_utl";

// The handle word sits just before the element; backends return the word and callers get word + 1.
static uint64_t* _dorp_handle_word(void* element) { return static_cast<uint64_t*>(element) - 1; }

// The index a handle names: its low bits under the index mask, less one.
static uint32_t _dorp_index(const DORP* pool, uint64_t handle)
{
    uint32_t low = (uint32_t)handle & pool->index_mask;
    // Mask + 1 masks to 0, so low bits of 0 map back to the top index: with mask 0xFF, handle
    // 0x100 gives 255 and handle 5 gives 4.
    return low ? low - 1 : pool->index_mask;
}

int DORP_Init(DORP* pool, const DORP_ATTR* attr)
{
    // Capacity 0 takes 0x7fffffff. index_mask is the smallest all-ones value covering capacity:
    // 200 gives top bit 7 and mask 0xFF.
    pool->capacity = attr->capacity ? attr->capacity : 0x7fffffff;
    pool->element_size = attr->element_size;
    if (pool->capacity < 0) {
        pool->index_mask = 0xFFFFFFFFu;
    } else {
        int top = 31 - __builtin_clz((uint32_t)pool->capacity);
        pool->index_mask = (uint32_t)((2ull << top) - 1);
    }
    MEM_OPS* ops = attr->memops;
    pool->ids = LARGE_BITMAP_Create(&ops);
    if (!pool->ids) {
        // -10 when the index bitmap cannot be made.
        return -10;
    }
    pool->range_lo = 0;
    pool->range_hi = (uint32_t)pool->capacity - 1;
    return 0;
}

void DORP_SetRange(DORP* pool, uint32_t lo, uint32_t hi)
{
    // Both ends are clamped to capacity - 1. The range limits only DORP_Alloc; allocations by
    // explicit index or handle ignore it.
    uint32_t top = (uint32_t)pool->capacity - 1;
    pool->range_lo = lo > top ? top : lo;
    pool->range_hi = hi > top ? top : hi;
}

int DORP_EnableGeneration(DORP* pool, uint64_t mask, uint32_t slots)
{
    // Generation bits are the given mask, or all bits above the low 16, less the index bits; with
    // index mask 0xFF the default keeps bits 16 to 63 and gives a shift of 16.
    uint64_t bits = (mask ? mask : ~0xFFFFull) & ~(uint64_t)pool->index_mask;
    if (bits == 0) {
        return -1;
    }
    if (slots == 0) {
        return -13;
    }
    int shift = __builtin_ctzll(bits);
    if (shift == 0 || shift == 63) {
        return -1;
    }
    pool->gen_mask = bits;
    pool->gen_shift = (uint8_t)shift;
    // Counters are allocated once; a later call keeps the first slot count.
    if (!pool->counters) {
        size_t size = sizeof(uint64_t) * slots;
        auto* counters = static_cast<uint64_t*>(MEM_OPS_Alloc(pool->memops, size, kModule, __LINE__));
        if (!counters) {
            return -10;
        }
        memset(counters, 0, size);
        pool->counters = counters;
        pool->gen_slots = slots;
    }
    pool->gen_on = 1;
    return 0;
}

// A fresh handle for index i: i + 1, under the next generation of its
// counter slot when generations are on. A generation whose bits vanish in
// the mask is skipped, so the generation part is never 0.
static uint64_t _dorp_fresh_handle(DORP* pool, uint32_t i)
{
    uint64_t plain = (uint64_t)i + 1;
    if (!pool->gen_on) {
        return plain;
    }
    // Indexes with the same i % gen_slots share one counter.
    uint64_t& counter = pool->counters[i % pool->gen_slots];
    uint64_t c = counter;
    uint64_t g;
    for (;;) {
        counter = c + 1;
        // Example: shift 16, mask from bit 16 up, counter 0, index 4. c = 0 gives g = 0 and is
        // skipped, c = 1 gives 0x10000, the counter ends at 2 and the handle is 0x10005.
        g = (c << pool->gen_shift) & pool->gen_mask;
        if (g) {
            break;
        }
        c++;
    }
    return g | (plain & ~pool->gen_mask);
}

// Gives the index i, already marked used, its node; handle 0 asks for a
// fresh one. On failure the index is released again.
static void* _dorp_attach(DORP* pool, uint32_t i, uint64_t handle)
{
    uint64_t* word = pool->ops->alloc(pool, i);
    if (!word) {
        LARGE_BITMAP_Release(pool->ids, i);
        return nullptr;
    }
    *word = handle ? handle : _dorp_fresh_handle(pool, i);
    // used counts only attached elements; a failed alloc has already released its index.
    pool->used++;
    return word + 1;
}

static void* _dorp_zero(DORP* pool, void* element)
{
    if (element) {
        // Only the element_size bytes after the handle word are cleared.
        memset(element, 0, (size_t)pool->element_size);
    }
    return element;
}

void* DORP_Alloc(DORP* pool)
{
    uint32_t i;
    if (!pool || LARGE_BITMAP_TakeFree(pool->ids, pool->range_lo, pool->range_hi, &i) != 0) {
        return nullptr;
    }
    return _dorp_attach(pool, i, 0);
}

void* DORP_AllocZero(DORP* pool) { return _dorp_zero(pool, DORP_Alloc(pool)); }

// Marks a given index used; false when it is in use or cannot be marked.
static bool _dorp_claim(DORP* pool, uint32_t i)
{
    return !LARGE_BITMAP_Test(pool->ids, i) && LARGE_BITMAP_Set(pool->ids, i) == 0;
}

void* DORP_AllocIndex(DORP* pool, uint32_t index)
{
    // Index 0 means any free index, so index 0 itself can never be asked for here.
    if (index == 0) {
        return DORP_Alloc(pool);
    }
    // Above the mask, index + 1 would name another index: the element could
    // be neither found nor freed by its handle.
    if (!pool || index > pool->index_mask || !_dorp_claim(pool, index)) {
        return nullptr;
    }
    return _dorp_attach(pool, index, 0);
}

void* DORP_AllocIndexZero(DORP* pool, uint32_t index) { return _dorp_zero(pool, DORP_AllocIndex(pool, index)); }

void* DORP_AllocHandle(DORP* pool, uint64_t handle)
{
    if (handle == 0) {
        return DORP_Alloc(pool);
    }
    if (!pool) {
        return nullptr;
    }
    // _dorp_index never exceeds the mask, so no mask check is needed; the whole handle, generation
    // bits included, becomes the element's handle.
    uint32_t i = _dorp_index(pool, handle);
    if (!_dorp_claim(pool, i)) {
        return nullptr;
    }
    return _dorp_attach(pool, i, handle);
}

void* DORP_AllocHandleZero(DORP* pool, uint64_t handle) { return _dorp_zero(pool, DORP_AllocHandle(pool, handle)); }

static void _dorp_free(DORP* pool, void* element, int deferred)
{
    if (!pool || !element) {
        return;
    }
    uint64_t* word = _dorp_handle_word(element);
    uint32_t i = _dorp_index(pool, *word);
    // The index is free again before the backend frees the node. The hook gets 0 here, and a
    // deferred release by the hash storage calls it again with 1 when the node is finally freed.
    LARGE_BITMAP_Release(pool->ids, i);
    if (pool->free_hook) {
        pool->free_hook(pool, element, 0);
    }
    pool->ops->free(pool, word, i, deferred);
    pool->used--;
}

void DORP_Free(DORP* pool, void* element) { _dorp_free(pool, element, 0); }

void DORP_FreeDeferred(DORP* pool, void* element) { _dorp_free(pool, element, 1); }

// A handle whose generation differs finds nothing, so nothing is freed.
void DORP_FreeHandle(DORP* pool, uint64_t handle) { DORP_Free(pool, DORP_FindHandle(pool, handle)); }

void DORP_FreeIndex(DORP* pool, uint32_t index) { DORP_Free(pool, DORP_FindIndex(pool, index)); }

void DORP_FreeAll(DORP* pool)
{
    if (!pool) {
        return;
    }
    for (int i = DORP_NextIndex(pool, -1); i >= 0; i = DORP_NextIndex(pool, i)) {
        DORP_FreeIndex(pool, (uint32_t)i);
    }
}

void* DORP_FindIndex(DORP* pool, uint32_t index)
{
    // The bitmap is checked first, so an index already released is not looked up even while its
    // node waits in the DEFER context.
    if (!pool || !LARGE_BITMAP_Test(pool->ids, index)) {
        return nullptr;
    }
    uint64_t* word = pool->ops->find(pool, index);
    return word ? word + 1 : nullptr;
}

void* DORP_FindHandle(DORP* pool, uint64_t handle)
{
    if (!pool || handle == 0) {
        return nullptr;
    }
    void* element = DORP_FindIndex(pool, _dorp_index(pool, handle));
    // The whole handle must match, so a stale handle of a reused index gives null.
    return element && *_dorp_handle_word(element) == handle ? element : nullptr;
}

uint64_t DORP_HandleOf(DORP*, void* element) { return element ? *_dorp_handle_word(element) : 0; }

uint64_t DORP_HandleAtIndex(DORP* pool, uint32_t index) { return DORP_HandleOf(pool, DORP_FindIndex(pool, index)); }

uint32_t DORP_HandleToIndex(DORP* pool, uint64_t handle) { return _dorp_index(pool, handle); }

int DORP_IndexOf(DORP* pool, void* element)
{
    uint64_t handle = DORP_HandleOf(pool, element);
    // A null element reads as handle 0 and gives -1, as does a handle whose low 32 bits are 0.
    if ((uint32_t)handle == 0) {
        return -1;
    }
    return (int)_dorp_index(pool, handle);
}

int DORP_ChangeHandle(DORP* pool, void* element, uint64_t handle)
{
    uint64_t old = DORP_HandleOf(pool, element);
    if ((uint32_t)old == 0) {
        return -2;
    }
    // The new handle must name the same index and may change only the bits outside it, such as the
    // generation. The result is -2 for a null element and -7 for another index.
    if (_dorp_index(pool, handle) != _dorp_index(pool, old)) {
        return -7;
    }
    *_dorp_handle_word(element) = handle;
    return 0;
}

int DORP_NextIndex(DORP* pool, int index)
{
    uint32_t next;
    // A negative index starts from the first set bit; -1 when none follows.
    int rc = index < 0 ? LARGE_BITMAP_FirstSet(pool->ids, &next) : LARGE_BITMAP_NextSet(pool->ids, (uint32_t)index, &next);
    return rc == 0 ? (int)next : -1;
}

uint64_t DORP_NextHandle(DORP* pool, uint64_t handle)
{
    // Handle 0 starts the walk, and 0 is returned at the end.
    int i = DORP_NextIndex(pool, handle ? (int)_dorp_index(pool, handle) : -1);
    return i < 0 ? 0 : DORP_HandleAtIndex(pool, (uint32_t)i);
}

int DORP_Count(DORP* pool) { return pool->used; }

MEM_OPS* DORP_GetMemOps(DORP* pool) { return pool->memops; }

int DORP_GetElementSize(DORP* pool) { return pool->element_size; }

void DORP_Destroy(DORP* pool)
{
    if (!pool) {
        return;
    }
    LARGE_BITMAP_Destroy(pool->ids);
    pool->ids = nullptr;
    if (pool->counters) {
        MEM_OPS_Free(pool->memops, pool->counters, kModule, __LINE__);
        pool->counters = nullptr;
    }
    // Backend destroy comes last because the hash storage drops the pool record there, and pool
    // must not be touched after it. Elements still present there do not reach the free hook.
    pool->ops->destroy(pool);
}
