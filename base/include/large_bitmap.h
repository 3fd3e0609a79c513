// A sparse set of 32-bit ids: a four-level tree of 256-way nodes, one level
// per byte of the id, with memory only where ids are used. Takes the lowest
// free id of a range, marks, clears and tests ids, and walks the used ids in
// rising order.
#pragma once

#include <stdint.h>

#include "hash_utl.h"

// Levels 1 to 3.
struct LARGE_BITMAP_NODE {
    uint8_t level;
    uint32_t full[8];     // bit i: child i is known to be completely used
    void* children[256];  // inner nodes, or leaves below level 3
};

// Level 4: the ids whose last byte is i, bit i of the 256.
struct LARGE_BITMAP_LEAF {
    uint8_t level;
    uint32_t bits[8];
};

// The root: a level-1 node and the allocator of every node of the tree.
struct LARGE_BITMAP {
    LARGE_BITMAP_NODE node;
    MEM_OPS* ops;
};

// opsref: the address of a MEM_OPS pointer, or NULL. NULL when memory runs out.
LARGE_BITMAP* LARGE_BITMAP_Create(MEM_OPS** opsref);
void LARGE_BITMAP_Destroy(LARGE_BITMAP* root);
// Empties the set; only the root stays.
void LARGE_BITMAP_Clear(LARGE_BITMAP* root);

// Marks the lowest free id of [lo, hi] used and stores it in out: 0, or -1
// when lo > hi, no id of the range is free or memory runs out.
int LARGE_BITMAP_TakeFree(LARGE_BITMAP* root, uint32_t lo, uint32_t hi, uint32_t* out);
// The id TakeFree would take, left free: 0..0xFFFFFFFF, -20 when none is
// free, -13 when lo > hi. Ids and codes never overlap.
int64_t LARGE_BITMAP_FindFree(LARGE_BITMAP* root, uint32_t lo, uint32_t hi);

// 0, or -10 when a node cannot be allocated.
int LARGE_BITMAP_Set(LARGE_BITMAP* root, uint32_t id);
// Frees the nodes that became empty.
void LARGE_BITMAP_Release(LARGE_BITMAP* root, uint32_t id);
// 1 when used, else 0.
int LARGE_BITMAP_Test(LARGE_BITMAP* root, uint32_t id);

// The lowest used id: 0, or -20 when the set is empty.
int LARGE_BITMAP_FirstSet(LARGE_BITMAP* root, uint32_t* out);
// The lowest used id above id: 0, or -20 when there is none. id + 1 is
// computed in 32 bits, so after 0xFFFFFFFF it gives the lowest used id: a
// rising walk that reaches 0xFFFFFFFF stops there itself.
int LARGE_BITMAP_NextSet(LARGE_BITMAP* root, uint32_t id, uint32_t* out);
