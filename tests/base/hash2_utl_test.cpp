/*
 * Tests the chained hash table HASH2 using an index function that maps a key to a bucket. The
 * tests link members into the bucket chains by hand. They check the refusals at creation, that
 * lookups return the nearest match from the head of a chain, that out-of-range indexes are
 * rejected, and the order in which Destroy frees members. The global g_index_result can override
 * the index function, so each test that needs real indexes sets it to ~0 first and restores it
 * afterwards.
 */
#include "hash2_utl.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <vector>

namespace {

// Linked the way the transport links its members: next, then pprev.
struct Member {
    Member* next;
    Member** pprev;
    uint32_t key;
    uint32_t tag;
};

// Static storage starts this at 0, not ~0, so the index function sends every key to bucket 0 until
// a test sets it to ~0.
uint64_t g_index_result;  // when not ~0, the index function returns this

uint64_t IndexOf(const void* key)
{
    if (g_index_result != ~0ull) {
        return g_index_result;
    }
    // Uses the low three bits as the index: key 3 and key 11 go to bucket 3, and keys 12, 20 and 4
    // go to bucket 4.
    return *static_cast<const uint32_t*>(key) & 7;
}

int KeyCmp(void* member, const void* key)
{
    return static_cast<Member*>(member)->key == *static_cast<const uint32_t*>(key) ? 0 : 1;
}

// Pushes m onto the head of its chain. pprev points at whichever pointer holds m, which is the
// bucket slot for a head, so a later member in front of it only needs its own next field rewired.
void Link(HASH2* t, Member* m)
{
    void** slot = &t->buckets[IndexOf(&m->key)];
    m->next = static_cast<Member*>(*slot);
    m->pprev = reinterpret_cast<Member**>(slot);
    if (m->next) {
        m->next->pprev = &m->next;
    }
    *slot = m;
}

std::vector<uint32_t> g_destroyed;

// Records the tag before freeing, so tests can check the order in which Destroy visits members.
void FreeMember(void* m)
{
    g_destroyed.push_back(static_cast<Member*>(m)->tag);
    free(m);
}

Member* NewMember(uint32_t key, uint32_t tag)
{
    // calloc zeroes next and pprev, so an unlinked member has no links.
    auto* m = static_cast<Member*>(calloc(1, sizeof(Member)));
    m->key = key;
    m->tag = tag;
    return m;
}

}  // namespace

TEST(Hash2, CreationRefusals)
{
    EXPECT_EQ(HASH2_Create(0, IndexOf), nullptr);
    EXPECT_EQ(HASH2_Create(8, nullptr), nullptr);
    HASH2* t = HASH2_Create(3, IndexOf);  // any size above 0
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, 3u);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(t->buckets[i], nullptr);
    }
    HASH2_Destroy(t, nullptr);
    HASH2_Destroy(nullptr, FreeMember);
}

TEST(Hash2, FindInChainOrder)
{
    g_index_result = ~0ull;
    HASH2* t = HASH2_Create(8, IndexOf);
    Member* a = NewMember(3, 1);
    Member* b = NewMember(12, 2);
    Member* c = NewMember(3, 3);  // same key, linked later: at the head
    for (Member* m : {a, b, c}) {
        Link(t, m);
    }
    struct Case { uint32_t key; Member* found; };
    // Keys 20 and 4 share bucket 4 with 12, and key 11 shares bucket 3 with the 3s. Each misses on
    // comparison, not on an empty bucket.
    const Case kCases[] = {{3, c}, {12, b}, {20, nullptr}, {4, nullptr}, {11, nullptr}};
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(HASH2_Find(t, &k.key, KeyCmp), k.found);
        EXPECT_EQ(HASH2_FindEx(t, &k.key, KeyCmp), k.found);
    }
    uint32_t key = 3;
    EXPECT_EQ(HASH2_Find(nullptr, &key, KeyCmp), nullptr);
    EXPECT_EQ(HASH2_Find(t, nullptr, KeyCmp), nullptr);
    EXPECT_EQ(HASH2_Find(t, &key, nullptr), nullptr);

    // An index function that answers the size or more finds nothing and
    // reads no bucket.
    for (uint64_t bad : {8ull, 9ull, 1ull << 40, ~1ull}) {
        // Each value is at or above the size of 8.
        g_index_result = bad;
        EXPECT_EQ(HASH2_Find(t, &key, KeyCmp), nullptr) << bad;
    }
    g_index_result = ~0ull;

    // Clears the record so that only the frees from this Destroy are compared.
    g_destroyed.clear();
    HASH2_Destroy(t, FreeMember);
    EXPECT_EQ(g_destroyed, (std::vector<uint32_t>{3, 1, 2}));  // bucket 3 in chain order, then bucket 4
}
