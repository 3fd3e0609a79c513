/*
 * Tests HASH_Create through a counting allocator. Of the counts tried, 1, 8, 16 and 1024 are
 * accepted and stored as mask = count - 1. Zero, counts that are not a power of two, and counts
 * above 1024 fail with error -13 before anything is allocated. A successful create makes exactly
 * two blocks, the record and the bucket array, and both go back through the same ops. If either
 * allocation fails, no block is left live.
 */
#include <gtest/gtest.h>

#include "counting_ops.h"
#include "err_utl.h"
#include "hash_utl.h"

namespace {

// A constant hash is enough here, because these tests only create and destroy tables.
uint32_t ZeroHash(HASH_NODE*, HASH*) { return 0; }

}  // namespace

TEST(HashCreate, CountsThatCannotBeMaskedAreRefusedBeforeAnyAllocation)
{
    tarn_test::CountingOps mem;
    // 3 and 1000 cannot be masked, 0 has no mask, and 1025 and 0xFFFFFFFF are larger than 1024.
    for (uint32_t count : {0u, 3u, 1000u, 1025u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        ERR_Clear();
        EXPECT_EQ(HASH_Create(mem.ops(), count, ZeroHash), nullptr);
        EXPECT_EQ(ERR_GetCode(), -13);
        EXPECT_STREQ(ERR_GetFile(), "hash_utl_create");
    }
    EXPECT_EQ(mem.allocs(), 0);
}

TEST(HashCreate, AllocatesAndFreesThroughTheGivenOps)
{
    tarn_test::CountingOps mem;
    for (uint32_t count : {1u, 8u, 1024u}) {
        SCOPED_TRACE(count);
        HASH* t = HASH_Create(mem.ops(), count, ZeroHash);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->mask, count - 1);
        EXPECT_EQ(t->ops, mem.ops());
        EXPECT_EQ(t->count, 0u);
        EXPECT_EQ(t->hash, ZeroHash);
        for (uint32_t i = 0; i < count; i++) {
            ASSERT_EQ(t->buckets[i], nullptr);
        }
        EXPECT_EQ(mem.live_blocks(), 2);
        // For count 8 this is sizeof(HASH) plus eight bucket pointers.
        EXPECT_EQ(mem.live_bytes(), (int64_t)(sizeof(HASH) + sizeof(HASH_NODE*) * count));
        HASH_Destroy(t);
        EXPECT_EQ(mem.live_blocks(), 0);
    }
    HASH_Destroy(nullptr);
}

TEST(HashCreate, FailedAllocationLeavesNothingBehind)
{
    tarn_test::CountingOps mem;
    for (int fail_at : {0, 1}) {  // the record, then the buckets
        SCOPED_TRACE(fail_at);
        mem.FailAfter(fail_at);
        EXPECT_EQ(HASH_Create(mem.ops(), 64, ZeroHash), nullptr);
        // Even when the second block fails, the first has already been released.
        EXPECT_EQ(mem.live_blocks(), 0);
    }
    mem.FailAfter(-1);
}

// A NULL MEM_OPS, or NULL slots in one, mean the plain allocator (the leak
// checker sees anything left).
TEST(HashCreate, PlainAllocatorWithoutOps)
{
    MEM_OPS empty{nullptr, nullptr};
    for (MEM_OPS* ops : {(MEM_OPS*)nullptr, &empty}) {
        HASH* t = HASH_Create(ops, 16, ZeroHash);
        ASSERT_NE(t, nullptr);
        // Count 16 gives mask 15.
        EXPECT_EQ(t->mask, 15u);
        HASH_Destroy(t);
    }
}
