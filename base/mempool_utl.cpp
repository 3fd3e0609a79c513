// Memory pools.
#include "mempool_utl.h"

#include <stddef.h>
#include <string.h>

#include "mem_alloc.h"

static constexpr char kModule[] = "mempool_utl";

// In front of every block; its size keeps the caller's area aligned for any
// type, as malloc's own result is.
struct alignas(alignof(max_align_t)) MEMPOOL_BLOCK {
    MEMPOOL_LINK link;  // next and previous block, or the pool's head
    MEMPOOL* pool;
};
// This makes block + 1, the address handed out, as aligned as malloc's own result.
static_assert(sizeof(MEMPOOL_BLOCK) % alignof(max_align_t) == 0);

static MEMPOOL_BLOCK* _mempool_block_of(void* pointer)
{
    // The inverse of block + 1 in MEMPOOL_Alloc; only valid for pointers that came from
    // MEMPOOL_Alloc with a non-null pool.
    return reinterpret_cast<MEMPOOL_BLOCK*>(static_cast<char*>(pointer) - sizeof(MEMPOOL_BLOCK));
}

// The pool's lock when it was created locked, else none.
static MUTEX* _mempool_lock_of(MEMPOOL* pool) { return (pool->flags & MEMPOOL_F_LOCKED) ? &pool->lock : nullptr; }

MEMPOOL* MEMPOOL_Create(uint32_t flags)
{
    auto* pool = static_cast<MEMPOOL*>(MEM_Malloc(sizeof(MEMPOOL), kModule, __LINE__));
    if (!pool) {
        return nullptr;
    }
    memset(pool, 0, sizeof(*pool));
    // An empty circular list: the head links to itself, so inserting and unlinking need no null
    // checks.
    pool->head.next = &pool->head;
    pool->head.prev = &pool->head;
    pool->flags = flags;
    if (flags & MEMPOOL_F_LOCKED) {
        MUTEX_InitRecursive(&pool->lock);
    }
    return pool;
}

void* MEMPOOL_Alloc(MEMPOOL* pool, size_t size)
{
    if (!pool) {
        // Without a pool there is no header, so such memory must be released with a null pool too.
        return MEM_Malloc(size, kModule, __LINE__);
    }
    // Keeps sizeof(MEMPOOL_BLOCK) + size from wrapping around.
    if (size > SIZE_MAX - sizeof(MEMPOOL_BLOCK)) {
        return nullptr;
    }
    auto* block = static_cast<MEMPOOL_BLOCK*>(MEM_Malloc(sizeof(MEMPOOL_BLOCK) + size, kModule, __LINE__));
    if (!block) {
        return nullptr;
    }
    // Set before taking the lock, since no other thread can see the block yet.
    block->pool = pool;
    MUTEX_GUARD hold(_mempool_lock_of(pool), kModule, __LINE__);
    // Each new block is linked right after the head, so head.next is the newest and head.prev the
    // oldest.
    block->link.prev = &pool->head;
    block->link.next = pool->head.next;
    pool->head.next->prev = &block->link;
    pool->head.next = &block->link;
    pool->count++;
    return block + 1;
}

void MEMPOOL_Free(MEMPOOL* pool, void* pointer)
{
    if (!pointer) {
        return;
    }
    if (!pool) {
        MEM_Free(pointer, kModule, __LINE__);
        return;
    }
    MEMPOOL_BLOCK* block = _mempool_block_of(pointer);
    {
        MUTEX_GUARD hold(_mempool_lock_of(pool), kModule, __LINE__);
        block->link.prev->next = block->link.next;
        block->link.next->prev = block->link.prev;
        block->pool = nullptr;
        pool->count--;
    }
    // The block is freed only after the guard has released the lock, so the lock is held just for
    // the unlinking.
    MEM_Free(block, kModule, __LINE__);
}

char* MEMPOOL_StrDup(MEMPOOL* pool, const char* text)
{
    if (!text) {
        return nullptr;
    }
    size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(MEMPOOL_Alloc(pool, n));
    if (copy) {
        memcpy(copy, text, n);
    }
    return copy;
}

void MEMPOOL_Destroy(MEMPOOL* pool)
{
    if (!pool) {
        return;
    }
    // Walks from the oldest block back to the head, reading prev before each block is freed. Any
    // pointer still held from this pool is invalid afterwards.
    MEMPOOL_LINK* link = pool->head.prev;
    while (link != &pool->head) {
        MEMPOOL_LINK* prev = link->prev;
        MEM_Free(link, kModule, __LINE__);  // the link is the block's first member
        link = prev;
    }
    if (pool->flags & MEMPOOL_F_LOCKED) {
        MUTEX_Fini(&pool->lock);
    }
    MEM_Free(pool, kModule, __LINE__);
}
