// Hash core and lookup3.
#include "hash_utl.h"

#include <string.h>

#include "err_utl.h"
#include "mem_alloc.h"

static constexpr char kModule[] = "hash_utl";

void* MEM_OPS_Alloc(MEM_OPS* ops, size_t size, const char* file, int line)
{
    // Falls back to MEM_Malloc when ops or its alloc hook is null.
    if (ops && ops->alloc) {
        return ops->alloc(size, file, line);
    }
    return MEM_Malloc(size, file, line);
}

void MEM_OPS_Free(MEM_OPS* ops, void* pointer, const char* file, int line)
{
    // The free hook receives only the pointer, not the file and line.
    if (ops && ops->free) {
        ops->free(pointer);
        return;
    }
    MEM_Free(pointer, file, line);
}

// Example: 8 & 7 = 0 passes, while 12 & 11 = 8 is refused, as is 0.
static bool _hash_count_ok(uint32_t count) { return count != 0 && (count & (count - 1)) == 0; }

int HASH_Init(HASH* t, HASH_NODE** buckets, uint32_t count, HASH_FUNC hash)
{
    if (!_hash_count_ok(count)) {
        ERR_Set(ERR_BAD_PARAMS, "bucket count must be a power of two", kModule, "HASH_Init", __LINE__);
        return ERR_BAD_PARAMS;
    }
    t->hash = hash;
    // The bucket is the hash ANDed with mask. Example: count 8 gives mask 7, and hash 0x2B lands
    // in bucket 3.
    t->mask = count - 1;
    t->buckets = buckets;
    // The caller supplies and owns the bucket array, which must hold count pointers.
    memset(buckets, 0, sizeof(*buckets) * count);
    return 0;
}

void HASH_InsertWithKey(HASH* t, HASH_NODE* n, uint32_t h)
{
    // The full hash is kept, so lookups can skip cmp on a mismatch and HASH_NextNode can find the
    // node's bucket.
    n->hash = h;
    HASH_ChainPublish(&t->buckets[h & t->mask], n);
    t->count++;
}

void HASH_Insert(HASH* t, HASH_NODE* n) { HASH_InsertWithKey(t, n, t->hash(n, t)); }

void HASH_Remove(HASH* t, HASH_NODE* n)
{
    if (n->pprev) {
        *n->pprev = n->next;
    }
    if (n->next) {
        n->next->pprev = n->pprev;
    }
    // n must be linked into t, or count drifts from the real number of nodes.
    t->count--;
}

int HASH_Clear(HASH* t, HASH_VISIT fn, void* user)
{
    if (t->count == 0) {
        return 0;
    }
    int previous = (int)t->count;
    // mask is the last bucket index, hence <=.
    for (uint32_t b = 0; b <= t->mask; b++) {
        HASH_NODE** slot = &t->buckets[b];
        if (!fn) {
            // The buckets are emptied in every case, so that nothing in the
            // table still reaches members the caller frees next.
            *slot = nullptr;
            continue;
        }
        // Each node is unlinked before fn sees it, so fn may free it.
        while (HASH_NODE* n = *slot) {
            HASH_NODE* next = n->next;
            *slot = next;
            if (next) {
                next->pprev = slot;
            }
            fn(t, n, user);
        }
    }
    t->count = 0;
    // With fn it returns 0; without fn it returns how many members the table held.
    return fn ? 0 : previous;
}

HASH_NODE* HASH_FindWithKey(HASH* t, uint32_t h, HASH_CMP cmp, void* user, const void* key)
{
    for (HASH_NODE* n = t->buckets[h & t->mask]; n; n = n->next) {
        // The stored hash is compared first, so cmp runs only on nodes with an equal hash.
        if (n->hash == h && cmp(user, n, key) == 0) {
            return n;
        }
    }
    return nullptr;
}

HASH_NODE* HASH_FindBy(HASH* t, HASH_CMP cmp, HASH_KEY_FUNC keyhash, void* user, const void* key)
{
    // keyhash must give the same value that t->hash gave the stored members, or the search looks
    // in the wrong bucket.
    return HASH_FindWithKey(t, keyhash(user, key), cmp, user, key);
}

HASH_NODE* HASH_Find(HASH* t, HASH_CMP cmp, HASH_NODE* probe, const void* key)
{
    // The probe node is hashed with the table's function and also passed to cmp as its user
    // argument.
    return HASH_FindWithKey(t, t->hash(probe, t), cmp, probe, key);
}

uint32_t HASH_Count(HASH* t) { return t->count; }

int HASH_Walk(HASH* t, HASH_VISIT fn, void* user)
{
    for (uint32_t b = 0; b <= t->mask; b++) {
        HASH_NODE* n = t->buckets[b];
        while (n) {
            // next is read before fn, so the visitor may remove or free n.
            HASH_NODE* next = n->next;
            int rc = fn(t, n, user);
            if (rc < 0) {
                return rc;
            }
            n = next;
        }
    }
    return 0;
}

// Head of the first non-empty bucket at or after b.
static HASH_NODE* _hash_first_from(HASH* t, uint64_t b)
{
    for (; b <= t->mask; b++) {
        if (t->buckets[b]) {
            return t->buckets[b];
        }
    }
    return nullptr;
}

HASH_NODE* HASH_NextNode(HASH* t, HASH_NODE* n)
{
    if (!n) {
        return _hash_first_from(t, 0);
    }
    if (n->next) {
        return n->next;
    }
    // The stored hash names the bucket the node was linked into, also for a
    // member inserted with a key of the caller's.
    return _hash_first_from(t, (uint64_t)(n->hash & t->mask) + 1);
}

HASH_NODE* HASH_FindMin(HASH* t, HASH_ORDER cmp, HASH_NODE* ref, void* user)
{
    HASH_NODE* best = nullptr;
    for (uint32_t b = 0; b <= t->mask; b++) {
        for (HASH_NODE* n = t->buckets[b]; n; n = n->next) {
            // With ref, only nodes ordered after ref are considered. Repeated calls with the last
            // result walk the members in cmp order, each call scanning the whole table.
            if (ref && cmp(ref, n, user) >= 0) {
                continue;
            }
            if (!best || cmp(best, n, user) > 0) {
                best = n;
            }
        }
    }
    return best;
}

HASH_NODE* HASH_NextOrdered(HASH* t, HASH_CURSOR* cursor)
{
    uint64_t b = cursor->bucket;
    uintptr_t last = (uintptr_t)cursor->last;
    for (; b <= t->mask; b++, last = 0) {
        HASH_NODE* best = nullptr;
        for (HASH_NODE* n = t->buckets[b]; n; n = n->next) {
            uintptr_t a = (uintptr_t)n;
            // Within a bucket, nodes come out by rising address after cursor->last. last is reset
            // to 0 on each new bucket, and a zeroed cursor starts at the beginning.
            if ((last == 0 || a > last) && (!best || a < (uintptr_t)best)) {
                best = n;
            }
        }
        if (best) {
            cursor->bucket = (uint32_t)b;
            cursor->last = best;
            return best;
        }
    }
    // At the end the cursor rests past the last bucket with last null, so further calls return
    // null.
    cursor->bucket = (uint32_t)b;
    cursor->last = nullptr;
    return nullptr;
}

// lookup3, after Bob Jenkins' description: three 32-bit lanes seeded with
// 0xdeadbeef + length + initval, twelve bytes (three words) mixed per round,
// and a final avalanche over the last partial block.

static constexpr uint32_t _hash_rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Every rotation here and in _hash_final uses k from 4 to 25; k of 0 would shift by 32.
static inline void _hash_mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= c; a ^= _hash_rot(c, 4);  c += b;
    b -= a; b ^= _hash_rot(a, 6);  a += c;
    c -= b; c ^= _hash_rot(b, 8);  b += a;
    a -= c; a ^= _hash_rot(c, 16); c += b;
    b -= a; b ^= _hash_rot(a, 19); a += c;
    c -= b; c ^= _hash_rot(b, 4);  b += a;
}

static inline void _hash_final(uint32_t& a, uint32_t& b, uint32_t& c)
{
    c ^= b; c -= _hash_rot(b, 14);
    a ^= c; a -= _hash_rot(c, 11);
    b ^= a; b -= _hash_rot(a, 25);
    c ^= b; c -= _hash_rot(b, 16);
    a ^= c; a -= _hash_rot(c, 4);
    b ^= a; b -= _hash_rot(a, 14);
    c ^= b; c -= _hash_rot(b, 24);
}

// Little-endian word from up to four bytes; missing high bytes count as 0.
static inline uint32_t _hash_le(const uint8_t* p, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < n && i < 4; i++) {
        v |= (uint32_t)p[i] << (8 * i);
    }
    return v;
}

uint32_t hashlittle(const void* key, size_t length, uint32_t initval)
{
    uint32_t a, b, c;
    // The length enters the seed truncated to 32 bits.
    a = b = c = 0xdeadbeef + (uint32_t)length + initval;
    const auto* k = static_cast<const uint8_t*>(key);
    // The test is strictly greater, so a key of exactly 12 bytes skips the loop and is mixed by
    // _hash_final instead.
    while (length > 12) {
        a += _hash_le(k, 4);
        b += _hash_le(k + 4, 4);
        c += _hash_le(k + 8, 4);
        _hash_mix(a, b, c);
        length -= 12;
        k += 12;
    }
    // A key of length 0 returns the seed without mixing.
    if (length == 0) {
        return c;
    }
    // The last 1..12 bytes, read one by one: never a byte past the key.
    a += _hash_le(k, length);
    if (length > 4) {
        b += _hash_le(k + 4, length - 4);
    }
    if (length > 8) {
        c += _hash_le(k + 8, length - 8);
    }
    _hash_final(a, b, c);
    return c;
}

uint32_t hashword(const uint32_t* k, size_t length, uint32_t initval)
{
    uint32_t a, b, c;
    // length counts 32-bit words; the shift turns it into a byte count for the seed.
    a = b = c = 0xdeadbeef + ((uint32_t)length << 2) + initval;
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        _hash_mix(a, b, c);
        length -= 3;
        k += 3;
    }
    if (length == 0) {
        return c;
    }
    a += k[0];
    if (length > 1) {
        b += k[1];
    }
    if (length > 2) {
        c += k[2];
    }
    _hash_final(a, b, c);
    return c;
}
