// Handle pool: fixed-size elements named by 64-bit handles, so that a handle
// that outlives its element (a stale id from the network) misses instead of
// reaching a reused one. A handle is index + 1, optionally with a per-slot
// generation counter in its high bits; the indexes come from a
// LARGE_BITMAP. Storage sits behind DORP_OPS; dorp_hash is its back end,
// which can free nodes through a DEFER context. The pool takes no lock.
//
// Every element is preceded by its handle: the 8 bytes before an element
// hold it. Handles are never 0.
#pragma once

#include <stdint.h>

#include "defer_utl.h"
#include "hash_utl.h"
#include "large_bitmap.h"

struct DORP;

// Called with each element that leaves the pool: phase 0 when it leaves,
// and, for a deferred free, phase 1 right before its memory is freed.
typedef void (*DORP_FREE_HOOK)(DORP* pool, void* element, int phase);

struct DORP_OPS {
    void (*destroy)(DORP* pool);
    uint64_t* (*alloc)(DORP* pool, uint32_t index);  // the new node's handle word
    void (*free)(DORP* pool, uint64_t* handle_word, uint32_t index, int deferred);
    uint64_t* (*find)(DORP* pool, uint32_t index);
};

struct DORP_ATTR {
    MEM_OPS* memops;
    int32_t capacity;      // 0: 0x7fffffff; negative: refused
    int32_t element_size;  // negative: refused
};

struct DORP {
    const DORP_OPS* ops;
    int32_t capacity;
    int32_t element_size;
    int32_t used;
    uint32_t index_mask;       // smallest all-ones mask covering capacity
    uint32_t range_lo, range_hi;
    LARGE_BITMAP* ids;         // used indexes
    uint8_t gen_on;
    uint8_t gen_shift;
    uint32_t gen_slots;
    uint64_t gen_mask;
    uint64_t* counters;        // slot i serves indexes with index % gen_slots == i
    MEM_OPS* memops;
    DORP_FREE_HOOK free_hook;
    DEFER* defer;              // NULL: deferred frees happen at once
    uint32_t node_size;        // element size + 8
    HASH* table;
    uint32_t refs;             // the owner's, plus one per node on its way through the DEFER context
};

// Pool (dorp_utl).
int DORP_Init(DORP* pool, const DORP_ATTR* attr);
void DORP_SetRange(DORP* pool, uint32_t lo, uint32_t hi);
// 0; -1 for a mask left empty by the index bits or starting at bit 0 or 63;
// -13 for 0 slots; -10 when the counters cannot be allocated. Mask 0: every
// bit from 16 up that is not an index bit.
int DORP_EnableGeneration(DORP* pool, uint64_t mask, uint32_t slots);

void* DORP_Alloc(DORP* pool);
void* DORP_AllocZero(DORP* pool);
// index 0: DORP_Alloc. NULL when the index is in use, or lies above the
// index mask (its handle could not name it).
void* DORP_AllocIndex(DORP* pool, uint32_t index);
void* DORP_AllocIndexZero(DORP* pool, uint32_t index);
// handle 0: DORP_Alloc. Stores handle unchanged; NULL when its index is in use.
void* DORP_AllocHandle(DORP* pool, uint64_t handle);
void* DORP_AllocHandleZero(DORP* pool, uint64_t handle);

void DORP_Free(DORP* pool, void* element);
// As DORP_Free, but the node's memory goes through the DEFER context.
void DORP_FreeDeferred(DORP* pool, void* element);
// Frees only when the stored handle is exactly handle.
void DORP_FreeHandle(DORP* pool, uint64_t handle);
void DORP_FreeIndex(DORP* pool, uint32_t index);
void DORP_FreeAll(DORP* pool);

// The element whose stored handle is exactly handle, else NULL.
void* DORP_FindHandle(DORP* pool, uint64_t handle);
void* DORP_FindIndex(DORP* pool, uint32_t index);
uint64_t DORP_HandleOf(DORP* pool, void* element);
uint64_t DORP_HandleAtIndex(DORP* pool, uint32_t index);
// (handle & index mask) - 1, or the index mask when that part is 0.
uint32_t DORP_HandleToIndex(DORP* pool, uint64_t handle);
// -1 when the element's handle has low 32 bits 0.
int DORP_IndexOf(DORP* pool, void* element);
// 0; -2 when the element has no handle, -7 when the new handle names another index.
int DORP_ChangeHandle(DORP* pool, void* element, uint64_t handle);
// The lowest used index above index (-1: the lowest), -1 when none.
int DORP_NextIndex(DORP* pool, int index);
// The handle at the next used index after handle's (0: from the start), 0 when none.
uint64_t DORP_NextHandle(DORP* pool, uint64_t handle);
int DORP_Count(DORP* pool);
MEM_OPS* DORP_GetMemOps(DORP* pool);
int DORP_GetElementSize(DORP* pool);
// Destroys the pool. Elements still inside, and any whose deferred free is
// still queued, are freed only once no DEFER read section can reach them:
// Destroy never blocks and never frees under a reader.
void DORP_Destroy(DORP* pool);

// Hash storage back end (dorp_hash). NULL when attr is NULL, its capacity or
// element size is negative, or memory runs out.
DORP* dorp_hash_create(const DORP_ATTR* attr);
void dorp_hash_SetDefer(DORP* pool, DEFER* defer);
void dorp_hash_SetFreeHook(DORP* pool, DORP_FREE_HOOK fn);
