#include "hash_utl.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "err_utl.h"

namespace {

struct Item {
    HASH_NODE node;  // first, so a node is its item
    uint32_t key;
};

Item* ItemOf(HASH_NODE* n) { return reinterpret_cast<Item*>(n); }

// Identity hash: the bucket is key & mask, so tests place members exactly.
uint32_t KeyHash(HASH_NODE* n, HASH*) { return ItemOf(n)->key; }

int g_cmp_calls;

int KeyCmp(void*, HASH_NODE* member, const void* key)
{
    g_cmp_calls++;
    return ItemOf(member)->key == *static_cast<const uint32_t*>(key) ? 0 : 1;
}

int KeyOrder(HASH_NODE* a, HASH_NODE* b, void*)
{
    uint32_t x = ItemOf(a)->key, y = ItemOf(b)->key;
    return x > y ? 1 : (x < y ? -1 : 0);
}

// A table of 8 buckets over the fixture's own slots, members in an array
// (so their addresses rise with their position).
class HashCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&t_, 0, sizeof(t_));
        ASSERT_EQ(HASH_Init(&t_, slots_, 8, KeyHash), 0);
    }
    void Insert(const std::vector<uint32_t>& keys)
    {
        for (uint32_t k : keys) {
            items_[n_].key = k;
            HASH_Insert(&t_, &items_[n_++].node);
        }
    }
    std::vector<uint32_t> WalkKeys()
    {
        std::vector<uint32_t> keys;
        EXPECT_EQ(HASH_Walk(&t_, Collect, &keys), 0);
        return keys;
    }
    static int Collect(HASH*, HASH_NODE* n, void* out)
    {
        static_cast<std::vector<uint32_t>*>(out)->push_back(ItemOf(n)->key);
        return 0;
    }
    HASH t_;
    HASH_NODE* slots_[8];
    Item items_[32];
    int n_ = 0;
};

}  // namespace

TEST(HashInit, BucketCountsThatCannotBeMaskedAreRefused)
{
    HASH_NODE* slots[8];
    for (uint32_t count : {0u, 3u, 6u, 7u, 0x80000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        HASH t;
        memset(&t, 0, sizeof(t));
        EXPECT_EQ(HASH_Init(&t, slots, count, KeyHash), -13);
        EXPECT_EQ(ERR_GetCode(), -13);
        EXPECT_EQ(t.buckets, nullptr);
        EXPECT_EQ(t.mask, 0u);
    }
    for (uint32_t count : {1u, 2u, 8u}) {
        HASH t;
        memset(slots, 0xAB, sizeof(slots));
        EXPECT_EQ(HASH_Init(&t, slots, count, KeyHash), 0);
        EXPECT_EQ(t.mask, count - 1);
        for (uint32_t i = 0; i < count; i++) {
            EXPECT_EQ(slots[i], nullptr);
        }
    }
}

// Members are linked at their chain's head; walks go by bucket, then chain.
TEST_F(HashCore, WalkAndNextNodeOrders)
{
    Insert({3, 11, 7, 19, 0, 8});
    const std::vector<uint32_t> expected = {8, 0, 19, 11, 3, 7};
    EXPECT_EQ(WalkKeys(), expected);
    std::vector<uint32_t> by_next;
    for (HASH_NODE* n = HASH_NextNode(&t_, nullptr); n; n = HASH_NextNode(&t_, n)) {
        by_next.push_back(ItemOf(n)->key);
    }
    EXPECT_EQ(by_next, expected);
    EXPECT_EQ(HASH_Count(&t_), 6u);
}

// A member linked under a hash of the caller's (not the table's function)
// still leads on to the following bucket.
TEST_F(HashCore, NextNodeFollowsTheStoredHash)
{
    items_[0].key = 100;  // the table's function would say bucket 4
    items_[1].key = 200;
    HASH_InsertWithKey(&t_, &items_[0].node, 1);
    HASH_InsertWithKey(&t_, &items_[1].node, 5);
    HASH_NODE* first = HASH_NextNode(&t_, nullptr);
    ASSERT_EQ(first, &items_[0].node);
    EXPECT_EQ(HASH_NextNode(&t_, first), &items_[1].node);
    EXPECT_EQ(HASH_NextNode(&t_, &items_[1].node), nullptr);
}

TEST_F(HashCore, RemoveKeepsTheRemovedNodesLinks)
{
    Insert({2, 10, 18, 5});  // bucket 2: 18, 10, 2; bucket 5: 5
    // The only member of a bucket.
    HASH_Remove(&t_, &items_[3].node);
    EXPECT_EQ(slots_[5], nullptr);
    EXPECT_EQ(items_[3].node.next, nullptr);
    // The middle of a chain: a walker standing on it goes on to 2.
    HASH_Remove(&t_, &items_[1].node);
    EXPECT_EQ(items_[1].node.next, &items_[0].node);
    EXPECT_EQ(WalkKeys(), (std::vector<uint32_t>{18, 2}));
    EXPECT_EQ(items_[0].node.pprev, &items_[2].node.next);
    // The head of a chain.
    HASH_Remove(&t_, &items_[2].node);
    EXPECT_EQ(slots_[2], &items_[0].node);
    EXPECT_EQ(items_[0].node.pprev, &slots_[2]);
    EXPECT_EQ(HASH_Count(&t_), 1u);
}

TEST(HashFind, StoredHashSortsOutMembersBeforeTheComparison)
{
    HASH* t = HASH_Create(nullptr, 1024, KeyHash);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mask, 1023u);
    // All in bucket 5: they differ only above bit 9.
    Item items[3] = {{{}, 0x005}, {{}, 0x405}, {{}, 0x1005}};
    for (Item& i : items) {
        HASH_Insert(t, &i.node);
    }
    struct Case { uint32_t key; int found; int cmp_calls; };
    const Case kCases[] = {
        {0x005, 0, 1}, {0x405, 1, 1}, {0x1005, 2, 1}, {0x805, -1, 0}, {0x006, -1, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.key);
        g_cmp_calls = 0;
        HASH_NODE* n = HASH_FindWithKey(t, c.key, KeyCmp, nullptr, &c.key);
        EXPECT_EQ(n, c.found < 0 ? nullptr : &items[c.found].node);
        EXPECT_EQ(g_cmp_calls, c.cmp_calls);
        // The same through a probe shaped like a member.
        Item probe{{}, c.key};
        EXPECT_EQ(HASH_Find(t, KeyCmp, &probe.node, &c.key), n);
    }
    // A bare key hashed by the caller's function.
    auto keyhash = [](void*, const void* key) { return *static_cast<const uint32_t*>(key); };
    uint32_t k = 0x1005;
    EXPECT_EQ(HASH_FindBy(t, KeyCmp, keyhash, nullptr, &k), &items[2].node);
    HASH_Destroy(t);
}

namespace {

struct WalkLog {
    std::vector<uint32_t> seen;
    uint32_t stop_at;  // key whose visit returns -5
    bool free_it;      // unlink and free each member as it is visited
};

int LoggingVisit(HASH* t, HASH_NODE* n, void* user)
{
    auto* log = static_cast<WalkLog*>(user);
    uint32_t key = ItemOf(n)->key;
    log->seen.push_back(key);
    if (log->free_it) {
        HASH_Remove(t, n);
        free(n);
    }
    return key == log->stop_at ? -5 : 0;
}

Item* NewItem(uint32_t key)
{
    auto* item = static_cast<Item*>(calloc(1, sizeof(Item)));
    item->key = key;
    return item;
}

}  // namespace

TEST(HashWalk, VisitorMayFreeTheCurrentMemberOrStopTheWalk)
{
    HASH_NODE* slots[4];
    HASH t{};
    HASH_Init(&t, slots, 4, KeyHash);
    for (uint32_t k : {1u, 5u, 9u, 2u, 3u}) {
        HASH_Insert(&t, &NewItem(k)->node);
    }
    WalkLog stop{{}, 5, false};
    EXPECT_EQ(HASH_Walk(&t, LoggingVisit, &stop), -5);
    EXPECT_EQ(stop.seen, (std::vector<uint32_t>{9, 5}));

    WalkLog all{{}, 0xFFFFFFFF, true};
    EXPECT_EQ(HASH_Walk(&t, LoggingVisit, &all), 0);
    EXPECT_EQ(all.seen, (std::vector<uint32_t>{9, 5, 1, 2, 3}));
    EXPECT_EQ(HASH_Count(&t), 0u);
    for (HASH_NODE* s : slots) {
        EXPECT_EQ(s, nullptr);
    }
}

// Whatever form of clear, the table keeps no pointer to a member: members
// freed right after are never reached again (ASan would see it).
TEST(HashClear, EmptiesEveryBucketWithOrWithoutCallback)
{
    for (bool with_fn : {false, true}) {
        SCOPED_TRACE(with_fn);
        HASH_NODE* slots[4];
        HASH t{};
        HASH_Init(&t, slots, 4, KeyHash);
        std::vector<Item*> items;
        for (uint32_t k : {0u, 4u, 1u, 7u}) {
            items.push_back(NewItem(k));
            HASH_Insert(&t, &items.back()->node);
        }
        WalkLog log{{}, 0xFFFFFFFF, false};
        EXPECT_EQ(HASH_Clear(&t, with_fn ? LoggingVisit : nullptr, &log), with_fn ? 0 : 4);
        EXPECT_EQ(log.seen, with_fn ? (std::vector<uint32_t>{4, 0, 1, 7}) : std::vector<uint32_t>{});
        EXPECT_EQ(HASH_Count(&t), 0u);
        for (Item* i : items) {
            free(i);
        }
        for (HASH_NODE* s : slots) {
            EXPECT_EQ(s, nullptr);
        }
        EXPECT_EQ(HASH_NextNode(&t, nullptr), nullptr);
        uint32_t k = 4;
        EXPECT_EQ(HASH_FindWithKey(&t, 4, KeyCmp, nullptr, &k), nullptr);
        Item fresh{{}, 4};
        HASH_Insert(&t, &fresh.node);
        EXPECT_EQ(fresh.node.next, nullptr);
        // An empty table: nothing called, 0.
        HASH_Remove(&t, &fresh.node);
        WalkLog none{{}, 0, false};
        EXPECT_EQ(HASH_Clear(&t, LoggingVisit, &none), 0);
        EXPECT_TRUE(none.seen.empty());
    }
}

TEST_F(HashCore, OrderedIterationByBucketThenAddress)
{
    Insert({3, 7, 11, 15, 19});  // items_[0..4]: bucket 3 holds 3, 11, 19; bucket 7 holds 7, 15
    HASH_CURSOR c{0, nullptr};
    std::vector<uint32_t> keys;
    while (HASH_NODE* n = HASH_NextOrdered(&t_, &c)) {
        keys.push_back(ItemOf(n)->key);
    }
    EXPECT_EQ(keys, (std::vector<uint32_t>{3, 11, 19, 7, 15}));
    EXPECT_EQ(c.bucket, 8u);
    EXPECT_EQ(c.last, nullptr);
    EXPECT_EQ(HASH_NextOrdered(&t_, &c), nullptr);
}

TEST_F(HashCore, OrderedIterationSeesEachMemberOnceWhileHeadsAreAdded)
{
    Insert({1, 9, 17, 2, 10, 3});
    HASH_CURSOR c{0, nullptr};
    std::vector<uint32_t> keys;
    int added = 0;
    while (HASH_NODE* n = HASH_NextOrdered(&t_, &c)) {
        keys.push_back(ItemOf(n)->key);
        if (added < 4) {
            Insert({ItemOf(n)->key + 64});  // same bucket, a higher address
            added++;
        }
    }
    // Nothing seen twice, nothing of the first members missed.
    std::vector<uint32_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (uint32_t k : {1u, 9u, 17u, 2u, 10u, 3u}) {
        EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
    }
}

TEST_F(HashCore, FindMinAndSuccessors)
{
    EXPECT_EQ(HASH_FindMin(&t_, KeyOrder, nullptr, nullptr), nullptr);
    Insert({42, 7, 99, 7, 13, 0x100});
    // Among equal keys the first met in bucket and chain order: the later 7
    // sits at the head of bucket 7.
    HASH_NODE* min = HASH_FindMin(&t_, KeyOrder, nullptr, nullptr);
    EXPECT_EQ(min, &items_[3].node);
    std::vector<uint32_t> rising;
    for (HASH_NODE* n = min; n; n = HASH_FindMin(&t_, KeyOrder, n, nullptr)) {
        rising.push_back(ItemOf(n)->key);
    }
    EXPECT_EQ(rising, (std::vector<uint32_t>{7, 13, 42, 99, 0x100}));
    EXPECT_EQ(HASH_FindMin(&t_, KeyOrder, &items_[5].node, nullptr), nullptr);
}

// Bob Jenkins' published test values.
TEST(Lookup3, PublishedValues)
{
    const char* text = "Four score and seven years ago";
    struct Case { const char* key; size_t len; uint32_t initval; uint32_t hash; };
    const Case kCases[] = {
        {"", 0, 0, 0xdeadbeef},
        {"", 0, 0xdeadbeef, 0xbd5b7dde},
        {text, 30, 0, 0x17770551},
        {text, 30, 1, 0xcd628161},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.initval));
        EXPECT_EQ(hashlittle(c.key, c.len, c.initval), c.hash);
        EXPECT_EQ(hashlittle(nullptr, 0, c.initval) == c.hash, c.len == 0);
    }
}

// Every length at every alignment, each key ending exactly at the end of its
// heap block: a read past the key is an ASan error. The hash depends on the
// bytes only, not on where they sit.
TEST(Lookup3, ReadsOnlyTheKeyAtAnyLengthAndAlignment)
{
    uint8_t bytes[64];
    for (size_t i = 0; i < sizeof(bytes); i++) {
        bytes[i] = (uint8_t)(i * 37 + 11);
    }
    for (size_t len = 0; len <= sizeof(bytes); len++) {
        uint32_t reference = 0;
        for (size_t offset = 0; offset < 8; offset++) {
            auto* block = static_cast<uint8_t*>(malloc(offset + len + 1));
            uint8_t* key = block + 1 + offset;  // the last byte of the block is the key's
            memcpy(key, bytes, len);
            uint32_t h = hashlittle(key, len, 7);
            if (offset == 0) {
                reference = h;
            }
            EXPECT_EQ(h, reference) << "len " << len << " offset " << offset;
            free(block);
        }
    }
}

TEST(Lookup3, WordsHashLikeTheirLittleEndianBytes)
{
    uint32_t words[7];
    for (uint32_t i = 0; i < 7; i++) {
        words[i] = 0x01020304u * (i + 1) + 0x9e3779b9u;
    }
    for (size_t n = 0; n <= 7; n++) {
        for (uint32_t initval : {0u, 1u, 0xdeadbeefu}) {
            EXPECT_EQ(hashword(words, n, initval), hashlittle(words, n * 4, initval)) << n;
        }
    }
    // Changing any one byte changes the hash.
    uint8_t key[13] = {};
    uint32_t base = hashlittle(key, sizeof(key), 0);
    for (size_t i = 0; i < sizeof(key); i++) {
        key[i] = 1;
        EXPECT_NE(hashlittle(key, sizeof(key), 0), base) << i;
        key[i] = 0;
    }
}
