// Memory pools: every block handed out is kept in the pool's list, so that
// its owner can free all of them at once by destroying the pool.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mutex_utl.h"

enum {
    MEMPOOL_F_LOCKED = 1,   // a recursive mutex guards the list
};

struct MEMPOOL_LINK {
    MEMPOOL_LINK* next;
    MEMPOOL_LINK* prev;
};

struct MEMPOOL {
    MEMPOOL_LINK head;  // circular list of blocks; points at itself when empty
    uint32_t count;
    uint32_t flags;     // MEMPOOL_F_*
    MUTEX lock;         // only with MEMPOOL_F_LOCKED
};

// NULL when memory runs out.
MEMPOOL* MEMPOOL_Create(uint32_t flags);
// With a NULL pool a plain MEM_Malloc. The area is aligned like malloc's
// and not cleared; NULL when memory runs out.
void* MEMPOOL_Alloc(MEMPOOL* pool, size_t size);
// With a NULL pool a plain MEM_Free; a NULL pointer does nothing. The block
// must belong to the pool.
void MEMPOOL_Free(MEMPOOL* pool, void* pointer);
char* MEMPOOL_StrDup(MEMPOOL* pool, const char* text);
// Frees every block still held and the pool; no other use may overlap it.
void MEMPOOL_Destroy(MEMPOOL* pool);
