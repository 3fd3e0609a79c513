#include "large_bitmap.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <optional>
#include <random>
#include <set>
#include <vector>

#include "counting_ops.h"

namespace {

using tarn_test::CountingOps;

LARGE_BITMAP_NODE* Child(LARGE_BITMAP_NODE* n, uint32_t i) { return static_cast<LARGE_BITMAP_NODE*>(n->children[i]); }

bool FullFlag(const LARGE_BITMAP_NODE* n, uint32_t i) { return (n->full[i / 32] >> (i % 32)) & 1; }

std::vector<uint32_t> UsedIds(LARGE_BITMAP* b)
{
    std::vector<uint32_t> ids;
    uint32_t id;
    for (int rc = LARGE_BITMAP_FirstSet(b, &id); rc == 0; rc = LARGE_BITMAP_NextSet(b, id, &id)) {
        if (!ids.empty() && id <= ids.back()) {
            // Only the step after the highest id starts again from 0.
            EXPECT_EQ(ids.back(), 0xFFFFFFFFu) << "the walk went back to " << id;
            break;
        }
        ids.push_back(id);
        if (id == 0xFFFFFFFFu) {
            break;
        }
    }
    return ids;
}

class LargeBitmap : public ::testing::Test {
protected:
    void SetUp() override
    {
        b_ = LARGE_BITMAP_Create(mem_.ref());
        ASSERT_NE(b_, nullptr);
        EXPECT_EQ(b_->ops, mem_.ops());
        EXPECT_EQ(b_->node.level, 1);
    }
    void TearDown() override
    {
        LARGE_BITMAP_Destroy(b_);
        EXPECT_EQ(mem_.live_blocks(), 0);
    }
    uint32_t Take(uint32_t lo, uint32_t hi)
    {
        uint32_t id = 0xDEADDEAD;
        EXPECT_EQ(LARGE_BITMAP_TakeFree(b_, lo, hi, &id), 0);
        return id;
    }
    CountingOps mem_;
    LARGE_BITMAP* b_;
};

}  // namespace

TEST_F(LargeBitmap, TakesRisingIdsAndSkipsFullLeavesByTheirFlag)
{
    for (uint32_t want = 0x10000; want <= 0x100ff; want++) {
        ASSERT_EQ(Take(0x10000, 0x7ffffffe), want);
    }
    LARGE_BITMAP_NODE* l3 = Child(Child(&b_->node, 0), 1);
    ASSERT_NE(l3, nullptr);
    EXPECT_EQ(l3->level, 3);
    EXPECT_TRUE(FullFlag(l3, 0));
    EXPECT_EQ(Take(0x10000, 0x7ffffffe), 0x10100u);

    LARGE_BITMAP_Release(b_, 0x10005);
    EXPECT_FALSE(FullFlag(l3, 0));
    EXPECT_EQ(LARGE_BITMAP_Test(b_, 0x10005), 0);
    EXPECT_EQ(LARGE_BITMAP_FindFree(b_, 0x10000, 0x7ffffffe), 0x10005);
    EXPECT_EQ(Take(0x10000, 0x7ffffffe), 0x10005u);
}

TEST_F(LargeBitmap, ReleasingTheLastIdFreesItsPath)
{
    ASSERT_EQ(LARGE_BITMAP_Set(b_, 0x12345678), 0);
    EXPECT_EQ(mem_.live_blocks(), 4);  // root, two inner nodes, a leaf
    EXPECT_EQ(LARGE_BITMAP_Test(b_, 0x12345678), 1);
    ASSERT_EQ(LARGE_BITMAP_Set(b_, 0x12345679), 0);
    LARGE_BITMAP_Release(b_, 0x12345678);
    EXPECT_EQ(mem_.live_blocks(), 4);  // the leaf still holds ...79
    LARGE_BITMAP_Release(b_, 0x12345679);
    EXPECT_EQ(mem_.live_blocks(), 1);
    EXPECT_EQ(b_->node.children[0x12], nullptr);
    EXPECT_EQ(LARGE_BITMAP_Test(b_, 0x12345679), 0);
    // A missing path: only flags on the existing part change.
    LARGE_BITMAP_Release(b_, 0xAABBCCDD);
    EXPECT_EQ(mem_.live_blocks(), 1);
}

TEST_F(LargeBitmap, RangesThatGiveNothing)
{
    uint32_t id = 77;
    EXPECT_EQ(LARGE_BITMAP_TakeFree(b_, 10, 9, &id), -1);
    EXPECT_EQ(LARGE_BITMAP_FindFree(b_, 10, 9), -13);
    EXPECT_EQ(LARGE_BITMAP_FindFree(b_, 0xFFFFFFFF, 0), -13);
    for (uint32_t i = 0x300; i <= 0x30f; i++) {
        ASSERT_EQ(LARGE_BITMAP_Set(b_, i), 0);
    }
    EXPECT_EQ(LARGE_BITMAP_TakeFree(b_, 0x300, 0x30f, &id), -1);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(LARGE_BITMAP_FindFree(b_, 0x300, 0x30f), -20);
    // Clearing one makes a full range give its lowest id again.
    LARGE_BITMAP_Release(b_, 0x300);
    EXPECT_EQ(Take(0x300, 0x30f), 0x300u);
    // After Clear the whole range is free.
    LARGE_BITMAP_Clear(b_);
    EXPECT_EQ(mem_.live_blocks(), 1);
    EXPECT_EQ(Take(0x300, 0x30f), 0x300u);
}

// An id that, read as a signed 32-bit number, looks like an error code is
// still an id.
TEST_F(LargeBitmap, FindFreeKeepsIdsApartFromCodes)
{
    struct Case { uint32_t lo, hi; int64_t found; };
    const Case kCases[] = {
        {0xFFFFFFEC, 0xFFFFFFFF, 0xFFFFFFEC},  // would read as -20
        {0xFFFFFFF3, 0xFFFFFFF3, 0xFFFFFFF3},  // -13
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},  // -1
        {0, 0xFFFFFFFF, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.lo);
        EXPECT_EQ(LARGE_BITMAP_FindFree(b_, c.lo, c.hi), c.found);
        EXPECT_EQ(LARGE_BITMAP_Test(b_, (uint32_t)c.found), 0);  // still free
    }
    EXPECT_EQ(mem_.live_blocks(), 1);  // looking allocates nothing
    ASSERT_EQ(LARGE_BITMAP_Set(b_, 0xFFFFFFEC), 0);
    EXPECT_EQ(LARGE_BITMAP_FindFree(b_, 0xFFFFFFEC, 0xFFFFFFEC), -20);
    EXPECT_EQ(LARGE_BITMAP_FindFree(b_, 0xFFFFFFEC, 0xFFFFFFED), 0xFFFFFFED);
}

TEST_F(LargeBitmap, RisingWalkAndTheStepAfterTheHighestId)
{
    EXPECT_TRUE(UsedIds(b_).empty());
    uint32_t id;
    EXPECT_EQ(LARGE_BITMAP_FirstSet(b_, &id), -20);
    const std::vector<uint32_t> used = {5, 255 * 65536 + 1, 0xFF000000};
    for (uint32_t i : used) {
        ASSERT_EQ(LARGE_BITMAP_Set(b_, i), 0);
        ASSERT_EQ(LARGE_BITMAP_Set(b_, i), 0);  // again: unchanged
    }
    EXPECT_EQ(UsedIds(b_), used);
    EXPECT_EQ(LARGE_BITMAP_NextSet(b_, 0xFF000000, &id), -20);
    // id + 1 in 32 bits: the step after 0xFFFFFFFF starts again at 0.
    id = 0;
    EXPECT_EQ(LARGE_BITMAP_NextSet(b_, 0xFFFFFFFF, &id), 0);
    EXPECT_EQ(id, 5u);
    ASSERT_EQ(LARGE_BITMAP_Set(b_, 0xFFFFFFFF), 0);
    std::vector<uint32_t> with_last = used;
    with_last.push_back(0xFFFFFFFF);
    EXPECT_EQ(UsedIds(b_), with_last);
    ASSERT_EQ(LARGE_BITMAP_Set(b_, 0), 0);
    EXPECT_EQ(LARGE_BITMAP_NextSet(b_, 0xFFFFFFFF, &id), 0);
    EXPECT_EQ(id, 0u);
}

TEST_F(LargeBitmap, AllocationFailures)
{
    mem_.FailAfter(0);
    EXPECT_EQ(LARGE_BITMAP_Set(b_, 0x01020304), -10);
    uint32_t id;
    EXPECT_EQ(LARGE_BITMAP_TakeFree(b_, 0, 0xFFFF, &id), -1);
    mem_.FailAfter(-1);
    // A part of the range whose leaf cannot be made is skipped.
    ASSERT_EQ(LARGE_BITMAP_Set(b_, 0x100), 0);
    mem_.FailAfter(0);
    EXPECT_EQ(LARGE_BITMAP_TakeFree(b_, 0, 0x1FF, &id), 0);
    EXPECT_EQ(id, 0x101u);
    mem_.FailAfter(-1);
    EXPECT_EQ(Take(0, 0x1FF), 0u);
}

TEST(LargeBitmapCreate, PlainAllocatorAndFailure)
{
    LARGE_BITMAP* plain = LARGE_BITMAP_Create(nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->ops, nullptr);
    ASSERT_EQ(LARGE_BITMAP_Set(plain, 1u << 31), 0);
    LARGE_BITMAP_Destroy(plain);
    LARGE_BITMAP_Destroy(nullptr);

    CountingOps mem;
    mem.FailAfter(0);
    EXPECT_EQ(LARGE_BITMAP_Create(mem.ref()), nullptr);
}

// Memory follows the used ids, not the id space (a flat bitmap of 2^32 ids
// takes 512 MiB). Measured on x86-64: a node is 2088 bytes, a leaf 36, the
// root 2096.
//   one id:                 4 blocks (root, 2 inner nodes, 1 leaf) = 6,308 bytes
//   10^6 consecutive ids:   3,925 blocks (root, 1 + 16 inner nodes, 3,907 leaves)
//                           = 178,244 bytes, about 0.18 bytes per id
TEST(LargeBitmapMemory, NodeCountOfOneIdAndOfAMillion)
{
    CountingOps mem;
    LARGE_BITMAP* one = LARGE_BITMAP_Create(mem.ref());
    ASSERT_EQ(LARGE_BITMAP_Set(one, 0x10000), 0);
    EXPECT_EQ(mem.live_blocks(), 4);
    EXPECT_EQ(mem.live_bytes(), 6308);
    LARGE_BITMAP_Destroy(one);

    LARGE_BITMAP* many = LARGE_BITMAP_Create(mem.ref());
    uint32_t id;
    for (uint32_t i = 0; i < 1000000; i++) {
        ASSERT_EQ(LARGE_BITMAP_TakeFree(many, 0, 0xFFFFFFFE, &id), 0);
        ASSERT_EQ(id, i);
    }
    EXPECT_EQ(mem.live_blocks(), 1 + 1 + 16 + 3907);
    EXPECT_EQ(mem.live_bytes(), 178244);
    ::testing::Test::RecordProperty("bytes_one_id", "6308");
    ::testing::Test::RecordProperty("bytes_million_ids", std::to_string(mem.live_bytes()));
    LARGE_BITMAP_Destroy(many);
    EXPECT_EQ(mem.live_blocks(), 0);
}

namespace {

// Ids cluster in windows that straddle leaf, level-3 and level-2 borders and
// both ends of the id space, so that ranges fill up and empty again.
struct Window {
    uint32_t lo, hi;
};
constexpr Window kWindows[] = {
    {0, 0x1FF},
    {0xFF80, 0x1007F},
    {0xFFFF80, 0x100007F},
    {0x7FFFFF00, 0x800000FF},
    {0xFFFFFE00, 0xFFFFFFFF},
};

std::optional<uint32_t> ModelLowestFree(const std::set<uint32_t>& used, uint32_t lo, uint32_t hi)
{
    uint64_t x = lo;
    for (auto it = used.lower_bound(lo); it != used.end() && *it == x; ++it) {
        x++;
    }
    if (lo > hi || x > hi) {
        return std::nullopt;
    }
    return (uint32_t)x;
}

}  // namespace

// Seeded random operations against std::set, compared at every step.
TEST(LargeBitmapModel, AgreesWithASetAtEveryStep)
{
    CountingOps mem;
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        LARGE_BITMAP* b = LARGE_BITMAP_Create(mem.ref());
        std::set<uint32_t> model;
        auto pick = [&](const Window& w) { return w.lo + (uint32_t)(rng() % ((uint64_t)w.hi - w.lo + 1)); };
        // A range: a window's own ends, the ends of the id space, or random
        // points of a window; sometimes upside down.
        auto range = [&](uint32_t* lo, uint32_t* hi) {
            const Window& w = kWindows[rng() % std::size(kWindows)];
            switch (rng() % 6) {
            case 0: *lo = w.lo; *hi = w.hi; break;
            case 1: *lo = 0; *hi = pick(w); break;
            case 2: *lo = pick(w); *hi = 0xFFFFFFFE; break;
            case 3: *lo = pick(w); *hi = 0xFFFFFFFF; break;
            case 4: *lo = pick(w); *hi = pick(w); break;
            default: *lo = pick(w); *hi = *lo + (uint32_t)(rng() % 40); if (*hi < *lo) *hi = 0xFFFFFFFF; break;
            }
        };
        for (int step = 0; step < 20000; step++) {
            SCOPED_TRACE(step);
            uint32_t lo, hi, id = 0;
            unsigned op = rng() % 100;
            if (op < 35) {
                range(&lo, &hi);
                std::optional<uint32_t> want = ModelLowestFree(model, lo, hi);
                int rc = LARGE_BITMAP_TakeFree(b, lo, hi, &id);
                ASSERT_EQ(rc, want ? 0 : -1) << lo << ".." << hi;
                if (want) {
                    ASSERT_EQ(id, *want);
                    model.insert(id);
                }
            } else if (op < 50) {
                range(&lo, &hi);
                std::optional<uint32_t> want = ModelLowestFree(model, lo, hi);
                ASSERT_EQ(LARGE_BITMAP_FindFree(b, lo, hi), want ? (int64_t)*want : (lo > hi ? -13 : -20));
            } else if (op < 75) {
                id = (!model.empty() && rng() % 2) ? *std::next(model.begin(), rng() % model.size())
                                                   : pick(kWindows[rng() % std::size(kWindows)]);
                LARGE_BITMAP_Release(b, id);
                model.erase(id);
            } else if (op < 83) {
                id = pick(kWindows[rng() % std::size(kWindows)]);
                ASSERT_EQ(LARGE_BITMAP_Set(b, id), 0);
                model.insert(id);
            } else if (op < 92) {
                id = pick(kWindows[rng() % std::size(kWindows)]);
                ASSERT_EQ(LARGE_BITMAP_Test(b, id), (int)model.count(id));
            } else {
                id = pick(kWindows[rng() % std::size(kWindows)]);
                uint32_t next = 0;
                auto it = id == 0xFFFFFFFFu ? model.begin() : model.upper_bound(id);  // id + 1 in 32 bits
                ASSERT_EQ(LARGE_BITMAP_NextSet(b, id, &next), it == model.end() ? -20 : 0);
                if (it != model.end()) {
                    ASSERT_EQ(next, *it);
                }
            }
        }
        EXPECT_EQ(UsedIds(b), std::vector<uint32_t>(model.begin(), model.end()));
        // Emptied id by id, the tree shrinks back to its root.
        for (uint32_t i : model) {
            LARGE_BITMAP_Release(b, i);
        }
        EXPECT_EQ(mem.live_blocks(), 1);
        LARGE_BITMAP_Destroy(b);
    }
}
