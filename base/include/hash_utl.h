// Intrusive chained hash tables: members embed a HASH_NODE, the table keeps
// a fixed power-of-two array of chain heads and never allocates, locks or
// resizes. Owners lock around changes; a reader inside a DEFER read section
// may walk a chain while one writer inserts and removes.
//
// Also the allocator hook shared by the tables, the large bitmap and the
// handle pool, and Bob Jenkins' lookup3 hashes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

// Links n at the head of the chain that *slot starts, while readers may
// walk that chain without the writers' lock (inside a DEFER read section);
// the writer holds the lock. NODE has `NODE* next` and `NODE** pprev`.
// Memory order: the node's own links are written first, and a full fence
// keeps them ahead of every store that makes the node reachable; the back
// link of the old head follows, and the head itself is stored last with
// release order, so a reader that loads the head (acquire) or the next
// pointer meets a node whose links are complete.
template <class NODE>
inline void HASH_ChainPublish(NODE** slot, NODE* n)
{
    n->next = *slot;
    n->pprev = slot;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (n->next) {
        n->next->pprev = &n->next;
    }
    std::atomic_ref<NODE*>(*slot).store(n, std::memory_order_release);
}

// Allocator operations. A NULL MEM_OPS, or a NULL slot in it, means
// MEM_Malloc / MEM_Free.
struct MEM_OPS {
    void* (*alloc)(size_t size, const char* file, int line);
    void (*free)(void* pointer);
};

// Allocation through ops or the plain allocator; file and line are the
// caller's.
void* MEM_OPS_Alloc(MEM_OPS* ops, size_t size, const char* file, int line);
void MEM_OPS_Free(MEM_OPS* ops, void* pointer, const char* file, int line);

// The header of a member, usually at its start.
struct HASH_NODE {
    HASH_NODE* next;     // next node of the same chain, NULL at the end
    HASH_NODE** pprev;   // the pointer that points at this node
    uint32_t hash;       // the member's full hash, stored at insertion
};

struct HASH;
// The table's hash over a member (or a probe shaped like one).
typedef uint32_t (*HASH_FUNC)(HASH_NODE* node, HASH* t);
// 0 when member matches key.
typedef int (*HASH_CMP)(void* user, HASH_NODE* member, const void* key);
// The hash of a bare key.
typedef uint32_t (*HASH_KEY_FUNC)(void* user, const void* key);
// > 0 when a sorts after b.
typedef int (*HASH_ORDER)(HASH_NODE* a, HASH_NODE* b, void* user);
// Called per member by walks and clears.
typedef int (*HASH_VISIT)(HASH* t, HASH_NODE* member, void* user);

struct HASH {
    uint32_t mask;        // bucket count - 1
    uint32_t count;       // linked members
    MEM_OPS* ops;         // allocator of the record and buckets (HASH_Create)
    void* user;           // the owner's, free for the hash function's use
    HASH_FUNC hash;
    HASH_NODE** buckets;  // mask + 1 chain heads
};

// Position of an ordered iteration; start at {0, NULL}.
struct HASH_CURSOR {
    uint32_t bucket;
    HASH_NODE* last;
};

// Sets up t over the caller's count slots (zeroed here); count must be a
// power of two above 0, else -13 and t is untouched. The member count is
// left as it was: the caller zeroes the record.
int HASH_Init(HASH* t, HASH_NODE** buckets, uint32_t count, HASH_FUNC hash);

// Links n at the head of bucket h & mask with h as its stored hash.
void HASH_InsertWithKey(HASH* t, HASH_NODE* n, uint32_t h);
void HASH_Insert(HASH* t, HASH_NODE* n);
// Unlinks n; n keeps its own next and pprev, so a walker standing on it goes
// on to the member that followed it.
void HASH_Remove(HASH* t, HASH_NODE* n);
// Empties every bucket. Without fn returns the previous count; with fn
// unlinks each member in bucket and chain order and calls fn on it, then 0.
int HASH_Clear(HASH* t, HASH_VISIT fn, void* user);

// First member of bucket h & mask, in chain order, whose stored hash is h
// and for which cmp(user, member, key) is 0; NULL when none.
HASH_NODE* HASH_FindWithKey(HASH* t, uint32_t h, HASH_CMP cmp, void* user, const void* key);
// As above with h = keyhash(user, key).
HASH_NODE* HASH_FindBy(HASH* t, HASH_CMP cmp, HASH_KEY_FUNC keyhash, void* user, const void* key);
// As above with h = t->hash(probe, t) and cmp(probe, member, key).
HASH_NODE* HASH_Find(HASH* t, HASH_CMP cmp, HASH_NODE* probe, const void* key);
uint32_t HASH_Count(HASH* t);

// Calls fn on every member in bucket and chain order, reading the member's
// next first (fn may unlink and free the member). A negative result ends
// the walk and is returned; else 0.
int HASH_Walk(HASH* t, HASH_VISIT fn, void* user);
// The member after n in bucket and chain order (n NULL: the first); NULL at
// the end.
HASH_NODE* HASH_NextNode(HASH* t, HASH_NODE* n);
// The smallest member by cmp (ref NULL), or the smallest that sorts after
// ref; among equals the first in bucket and chain order. NULL when none.
HASH_NODE* HASH_FindMin(HASH* t, HASH_ORDER cmp, HASH_NODE* ref, void* user);
// Members by bucket, then by address; members added at chain heads during
// the iteration never make it repeat or skip a later bucket's members.
HASH_NODE* HASH_NextOrdered(HASH* t, HASH_CURSOR* cursor);

// A table with count buckets (a power of two above 0) allocated through ops;
// NULL when refused or out of memory. HASH_Destroy frees the buckets and the
// record the same way; the members are the owner's.
HASH* HASH_Create(MEM_OPS* ops, uint32_t count, HASH_FUNC hash);
void HASH_Destroy(HASH* t);

// lookup3: hashlittle over length bytes of key (any alignment; reads only
// those bytes) and hashword over length 32-bit words. On this little-endian
// machine hashword(k, n, v) equals hashlittle(k, 4 * n, v).
uint32_t hashlittle(const void* key, size_t length, uint32_t initval);
uint32_t hashword(const uint32_t* k, size_t length, uint32_t initval);
