/*
 * Exercises the MEMPOOL allocator, which links each live block into a circular doubly linked list
 * anchored at pool->head and tracks live blocks in pool->count. The tests cover zero-byte and
 * oversized requests, alignment, string copies, freeing in random order while checking the links,
 * NULL pool and NULL pointer calls, and a pool created with MEMPOOL_F_LOCKED used by four threads.
 * MEMPOOL_Destroy is left to release whatever is still linked.
 */
#include "mempool_utl.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "mem_alloc.h"

TEST(Mempool, ZeroBytesIsAValidBlock)
{
    MEMPOOL* pool = MEMPOOL_Create(0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->count, 0u);
    void* p = MEMPOOL_Alloc(pool, 0);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(pool->count, 1u);
    MEMPOOL_Free(pool, p);
    EXPECT_EQ(pool->count, 0u);
    // An empty pool's head points to itself in both directions.
    EXPECT_EQ(pool->head.next, &pool->head);
    EXPECT_EQ(pool->head.prev, &pool->head);
    MEMPOOL_Destroy(pool);
}

// The leak checker at the end of the test program sees a block that
// destruction missed.
TEST(Mempool, DestroyFreesLiveBlocks)
{
    MEMPOOL* pool = MEMPOOL_Create(0);
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(MEMPOOL_Alloc(pool, 100 * (i + 1)), nullptr);
    }
    EXPECT_EQ(pool->count, 3u);
    MEMPOOL_Destroy(pool);
    // Destroying NULL is accepted.
    MEMPOOL_Destroy(nullptr);
}

TEST(Mempool, NullPoolAndNullPointer)
{
    // A NULL pool still hands out a block. Free with a NULL pool also accepts a block taken
    // straight from MEM_Malloc, and a NULL pointer.
    void* plain = MEMPOOL_Alloc(nullptr, 24);
    ASSERT_NE(plain, nullptr);
    MEMPOOL_Free(nullptr, plain);
    MEMPOOL_Free(nullptr, MEM_Malloc(8, "test", __LINE__));
    MEMPOOL_Free(nullptr, nullptr);

    MEMPOOL* pool = MEMPOOL_Create(0);
    void* kept = MEMPOOL_Alloc(pool, 8);
    MEMPOOL_Free(pool, nullptr);  // nothing happens
    EXPECT_EQ(pool->count, 1u);
    MEMPOOL_Free(pool, kept);
    MEMPOOL_Destroy(pool);
}

TEST(Mempool, BlocksAreAlignedForAnyType)
{
    MEMPOOL* pool = MEMPOOL_Create(0);
    for (size_t size = 0; size < 70; size++) {
        SCOPED_TRACE(size);
        auto* p = static_cast<unsigned char*>(MEMPOOL_Alloc(pool, size));
        ASSERT_NE(p, nullptr);
        // Every size from 0 to 69 must come back aligned to alignof(max_align_t).
        EXPECT_EQ((uintptr_t)p % alignof(max_align_t), 0u);
        memset(p, 0xAB, size);  // the whole area is the caller's
    }
    // A long double array placed in a block must store and read back.
    auto* ld = static_cast<long double*>(MEMPOOL_Alloc(pool, sizeof(long double) * 4));
    ld[3] = 1.5L;
    EXPECT_EQ(ld[3], 1.5L);
    MEMPOOL_Destroy(pool);
}

TEST(Mempool, SizesThatCannotBeServed)
{
    MEMPOOL* pool = MEMPOOL_Create(0);
    // Sizes at or just below SIZE_MAX cannot be served. Each one returns NULL and links nothing,
    // so count stays 0.
    for (size_t size : {SIZE_MAX, SIZE_MAX - 8, SIZE_MAX - sizeof(void*) * 3}) {
        EXPECT_EQ(MEMPOOL_Alloc(pool, size), nullptr);
    }
    EXPECT_EQ(pool->count, 0u);
    MEMPOOL_Destroy(pool);
}

TEST(Mempool, StrDup)
{
    MEMPOOL* pool = MEMPOOL_Create(0);
    struct Case { const char* text; };
    for (const Case& c : {Case{""}, Case{"Host"}, Case{"a longer field value"}}) {
        char* copy = MEMPOOL_StrDup(pool, c.text);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, c.text);
        // The copy is a separate block, even for "". A NULL source gives NULL and allocates
        // nothing, so three copies leave count at 3.
        EXPECT_NE(copy, c.text);
    }
    EXPECT_EQ(MEMPOOL_StrDup(pool, nullptr), nullptr);
    EXPECT_EQ(pool->count, 3u);
    MEMPOOL_Destroy(pool);
}

TEST(Mempool, FreeInAnyOrder)
{
    std::mt19937 rng(7);
    MEMPOOL* pool = MEMPOOL_Create(0);
    struct Block {
        int* p;
        int value;
        int ints;
    };
    std::vector<Block> blocks;
    for (int i = 0; i < 200; i++) {
        // Blocks hold 1 to 9 ints, each filled with its own index so damage can be traced.
        const int ints = 1 + i % 9;
        auto* p = static_cast<int*>(MEMPOOL_Alloc(pool, sizeof(int) * ints));
        ASSERT_NE(p, nullptr);
        std::fill(p, p + ints, i);
        blocks.push_back({p, i, ints});
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (int i = 0; i < 150; i++) {
        MEMPOOL_Free(pool, blocks[i].p);
    }
    EXPECT_EQ(pool->count, 50u);
    // The list still holds exactly the other 50, whose bytes are untouched.
    size_t walked = 0;
    for (MEMPOOL_LINK* l = pool->head.next; l != &pool->head; l = l->next) {
        // Each link's successor must point back to it, so the removals kept both directions
        // consistent.
        ASSERT_EQ(l->next->prev, l);
        walked++;
    }
    EXPECT_EQ(walked, 50u);
    for (int i = 150; i < 200; i++) {
        const Block& b = blocks[i];
        EXPECT_EQ(std::count(b.p, b.p + b.ints, b.value), b.ints) << "block " << b.value;
    }
    MEMPOOL_Destroy(pool);
}

TEST(Mempool, LockedPoolSharedByThreads)
{
    MEMPOOL* pool = MEMPOOL_Create(MEMPOOL_F_LOCKED);
    // The locked flag makes Create initialise pool->lock.
    ASSERT_EQ(MUTEX_IsInit(&pool->lock), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([pool, t] {
            std::mt19937 rng(t);
            std::vector<void*> mine;
            for (int i = 0; i < 5000; i++) {
                // About two thirds of the steps allocate 0 to 63 bytes. The rest free one of this
                // thread's blocks and swap-remove it from mine.
                if (mine.empty() || rng() % 3) {
                    mine.push_back(MEMPOOL_Alloc(pool, rng() % 64));
                } else {
                    size_t k = rng() % mine.size();
                    MEMPOOL_Free(pool, mine[k]);
                    mine[k] = mine.back();
                    mine.pop_back();
                }
            }
            // Each thread frees half of its survivors and leaves the rest for MEMPOOL_Destroy.
            for (size_t i = 0; i < mine.size() / 2; i++) {
                MEMPOOL_Free(pool, mine[i]);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    size_t walked = 0;
    for (MEMPOOL_LINK* l = pool->head.next; l != &pool->head; l = l->next) {
        walked++;
    }
    // Once all threads have joined, the linked blocks must match count, and no lock level may
    // remain held.
    EXPECT_EQ(walked, pool->count);
    EXPECT_EQ(MUTEX_GetDepth(&pool->lock), 0);
    MEMPOOL_Destroy(pool);
}
