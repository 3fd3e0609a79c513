/*
 * Tests a pool that hands out fixed-size elements named by 64-bit handles. The low bits under
 * index_mask hold index + 1, and optional generation bits above them make stale handles miss.
 * KcpPool and SmallPool build the two pool shapes used throughout. RecordHook appends every
 * free-hook call to the shared g_hook, so each test clears it before counting. The final model
 * test runs thousands of seeded random operations and checks the pool against a std::map after
 * every one. CountingOps supplies the allocator; it counts live blocks and can be told to fail
 * after a given number of allocations.
 */
#include "dorp_utl.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <vector>

#include "counting_ops.h"

namespace {

using tarn_test::CountingOps;

// As a generation mask this puts the generation in the upper 32 bits, so gen_shift comes out as 32
// and the low 32 bits stay for the index.
constexpr uint64_t kGenHigh = 0xFFFFFFFF00000000ull;

// The conversation context's setting: capacity 0x7fffffff, 8-byte elements,
// 32 generation bits over 128 counters, fresh ids from 0x10000 up.
DORP* KcpPool(MEM_OPS* ops = nullptr)
{
    // Capacity 0 stands for 0x7fffffff, as CapacityGivesTheIndexMask checks, so the index mask
    // also becomes 0x7fffffff.
    DORP_ATTR attr{ops, 0, 8};
    DORP* pool = dorp_hash_create(&attr);
    EXPECT_NE(pool, nullptr);
    // With 128 counter slots, indexes that are equal modulo 128 share one generation counter.
    EXPECT_EQ(DORP_EnableGeneration(pool, kGenHigh, 128), 0);
    // Plain DORP_Alloc now starts at index 0x10000, so the first handle is (1 << 32) | 0x10001.
    DORP_SetRange(pool, 0x10000, 0x7ffffffe);
    return pool;
}

// No generations are enabled here, so each handle is just index + 1.
DORP* SmallPool(int32_t capacity, MEM_OPS* ops = nullptr)
{
    DORP_ATTR attr{ops, capacity, 16};
    DORP* pool = dorp_hash_create(&attr);
    EXPECT_NE(pool, nullptr);
    return pool;
}

struct HookCall {
    void* element;
    int phase;
};
// Shared by every test that sets RecordHook, and never cleared by the pool itself.
std::vector<HookCall> g_hook;

void RecordHook(DORP*, void* element, int phase) { g_hook.push_back({element, phase}); }

}  // namespace

// Also checks that DORP_Destroy releases live elements: three stay allocated, yet no block remains
// afterwards.
TEST(Dorp, HandlesAreIndexPlusOne)
{
    CountingOps mem;
    DORP* pool = SmallPool(1024, mem.ops());
    // Capacity 1024 needs handle values up to 1024, and the smallest all-ones mask holding that is
    // 0x7FF.
    EXPECT_EQ(pool->index_mask, 0x7FFu);
    EXPECT_EQ(DORP_GetMemOps(pool), mem.ops());
    EXPECT_EQ(DORP_GetElementSize(pool), 16);
    for (uint64_t want = 1; want <= 3; want++) {
        void* e = DORP_AllocZero(pool);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(DORP_HandleOf(pool, e), want);
        EXPECT_EQ(DORP_IndexOf(pool, e), (int)want - 1);
        EXPECT_EQ(DORP_FindIndex(pool, (uint32_t)want - 1), e);
        EXPECT_EQ(DORP_FindHandle(pool, want), e);
        EXPECT_EQ(memcmp(e, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    }
    EXPECT_EQ(DORP_Count(pool), 3);
    // Handle 0 never names an element.
    EXPECT_EQ(DORP_FindHandle(pool, 0), nullptr);
    EXPECT_EQ(DORP_FindHandle(nullptr, 1), nullptr);
    EXPECT_EQ(DORP_HandleOf(pool, nullptr), 0u);
    DORP_Destroy(pool);
    DORP_Destroy(nullptr);
    EXPECT_EQ(mem.live_blocks(), 0);
}

// The mask is the smallest all-ones value not below the capacity, so handle index + 1 fits for
// every index below the capacity; for example 3 gives 3, and 1024 and 1025 both give 0x7FF.
TEST(Dorp, CapacityGivesTheIndexMask)
{
    struct Case { int32_t capacity; uint32_t mask; };
    const Case kCases[] = {{1, 1}, {2, 3}, {3, 3}, {1024, 0x7FF}, {1025, 0x7FF}, {0, 0x7fffffff}, {0x7fffffff, 0x7fffffff}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.capacity);
        DORP* pool = SmallPool(c.capacity);
        EXPECT_EQ(pool->index_mask, c.mask);
        EXPECT_EQ(pool->capacity, c.capacity ? c.capacity : 0x7fffffff);
        // The default range ends at the last index below the capacity.
        EXPECT_EQ(pool->range_hi, (uint32_t)pool->capacity - 1);
        DORP_Destroy(pool);
    }
}

TEST(Dorp, GenerationsMakeStaleHandlesMiss)
{
    DORP* pool = KcpPool();
    EXPECT_EQ(pool->gen_shift, 32);
    void* e = DORP_Alloc(pool);
    const uint64_t first = (1ull << 32) | 0x10001;
    ASSERT_EQ(DORP_HandleOf(pool, e), first);
    DORP_Free(pool, e);

    // Same index 0x10000, and its counter slot has moved on to generation 2.
    void* again = DORP_Alloc(pool);
    const uint64_t second = (2ull << 32) | 0x10001;
    ASSERT_EQ(DORP_HandleOf(pool, again), second);
    EXPECT_EQ(DORP_FindHandle(pool, first), nullptr);
    EXPECT_EQ(DORP_FindHandle(pool, second), again);
    // The index is live again under generation 2, so the old handle must not free it.
    DORP_FreeHandle(pool, first);  // stale: nothing
    EXPECT_EQ(DORP_Count(pool), 1);

    // Counter slots are shared by indexes equal modulo 128.
    EXPECT_EQ(DORP_HandleOf(pool, DORP_Alloc(pool)), (1ull << 32) | 0x10002);
    // Index 0x10080 is 128 above 0x10000, so it shares that counter, which already stands at 2;
    // the next generation is therefore 3.
    EXPECT_EQ(DORP_HandleOf(pool, DORP_AllocIndex(pool, 0x10080)), (3ull << 32) | 0x10081);
    DORP_Destroy(pool);
}

TEST(Dorp, AllocByHandleAndByIndex)
{
    DORP* pool = SmallPool(1024);
    void* five = DORP_AllocHandle(pool, 5);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(DORP_IndexOf(pool, five), 4);
    EXPECT_EQ(DORP_HandleOf(pool, five), 5u);
    EXPECT_EQ(DORP_AllocHandle(pool, 5), nullptr);
    // Without generations the upper bits are ignored for matching: 0x...05 & 0x7FF still names
    // index 4, which is taken.
    EXPECT_EQ(DORP_AllocHandle(pool, (9ull << 32) | 5), nullptr);  // index 4 again
    EXPECT_EQ(DORP_Count(pool), 1);

    // Index 0 asks for the lowest free index in the range rather than index 0 itself; here that
    // happens to be 0.
    EXPECT_EQ(DORP_HandleOf(pool, DORP_AllocIndex(pool, 0)), 1u);  // index 0: the lowest free
    EXPECT_EQ(DORP_HandleOf(pool, DORP_AllocIndexZero(pool, 10)), 11u);
    EXPECT_EQ(DORP_AllocIndex(pool, 10), nullptr);
    // Only the index mask bounds an explicit index: 2000 is past capacity 1024 but within 0x7FF.
    EXPECT_EQ(DORP_HandleOf(pool, DORP_AllocIndex(pool, 2000)), 2001u);  // capacity not checked

    // Above the index mask a handle could not name the index: refused. At
    // the mask itself, the handle's index bits are 0, which names the mask.
    EXPECT_EQ(DORP_AllocIndex(pool, 0x800), nullptr);
    // Far above the mask, so also refused.
    EXPECT_EQ(DORP_AllocIndex(pool, 0xFFFFFFFF), nullptr);
    void* top = DORP_AllocIndex(pool, 0x7FF);
    ASSERT_NE(top, nullptr);
    // 0x800 & 0x7FF is 0, which is the encoding for index 0x7FF.
    EXPECT_EQ(DORP_HandleOf(pool, top), 0x800u);
    EXPECT_EQ(DORP_FindHandle(pool, 0x800), top);
    DORP_FreeHandle(pool, 0x800);
    EXPECT_EQ(DORP_FindIndex(pool, 0x7FF), nullptr);
    // Freeing by handle also clears the index's bit in the id bitmap.
    EXPECT_EQ(LARGE_BITMAP_Test(pool->ids, 0x7FF), 0);
    // Left live: indexes 4, 0, 10 and 2000.
    EXPECT_EQ(DORP_Count(pool), 4);

    EXPECT_EQ(DORP_Alloc(nullptr), nullptr);
    EXPECT_EQ(DORP_AllocIndex(nullptr, 3), nullptr);
    EXPECT_EQ(DORP_AllocHandle(nullptr, 3), nullptr);
    DORP_Destroy(pool);
}

TEST(Dorp, HandleToIndex)
{
    // HandleToIndex keeps only the bits under 0x7FF; a result of 0 means the top index 0x7FF, and
    // any other value v means index v - 1.
    DORP* pool = SmallPool(1024);
    struct Case { uint64_t handle; uint32_t index; };
    const Case kCases[] = {
        {1, 0}, {0x7FF, 0x7FE}, {0x800, 0x7FF}, {0x1000, 0x7FF}, {0x801, 0}, {(5ull << 32) | 3, 2}, {0, 0x7FF},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(DORP_HandleToIndex(pool, c.handle), c.index) << c.handle;
    }
    DORP_Destroy(pool);
}

// The handle is replaced but the element stays at its index; a new handle naming another index is
// refused.
TEST(Dorp, ChangeHandleKeepsTheIndex)
{
    DORP* pool = KcpPool();
    void* e = DORP_Alloc(pool);
    const uint64_t renamed = (5ull << 32) | 0x10001;
    EXPECT_EQ(DORP_ChangeHandle(pool, e, renamed), 0);
    EXPECT_EQ(DORP_FindHandle(pool, renamed), e);
    EXPECT_EQ(DORP_FindHandle(pool, (1ull << 32) | 0x10001), nullptr);
    // Low bits 0x10002 would name index 0x10001, not this element's index 0x10000, so the call
    // returns -7 and the handle stays unchanged.
    EXPECT_EQ(DORP_ChangeHandle(pool, e, (1ull << 32) | 0x10002), -7);
    EXPECT_EQ(DORP_HandleOf(pool, e), renamed);

    // An element whose handle has no index bits.
    void* bare = DORP_AllocHandle(pool, 1ull << 32);
    ASSERT_NE(bare, nullptr);
    // For this top index IndexOf gives -1 and ChangeHandle refuses with -2, just as it does for a
    // null element.
    EXPECT_EQ(DORP_IndexOf(pool, bare), -1);
    EXPECT_EQ(DORP_ChangeHandle(pool, bare, (2ull << 32)), -2);
    EXPECT_EQ(DORP_ChangeHandle(pool, nullptr, 1), -2);
    EXPECT_EQ(DORP_FindIndex(pool, 0x7fffffff), bare);
    DORP_Destroy(pool);
}

TEST(Dorp, EnableGeneration)
{
    // Rows show that bits inside index mask 0x7FF are dropped and a mask with nothing left above
    // them is refused with -1, that mask 0 picks every bit above 16, and that slot count 0 returns
    // -13.
    struct Case { uint64_t mask; uint32_t slots; int rc; int shift; uint64_t gen_mask; };
    const Case kCases[] = {
        {0x7FF, 8, -1, 0, 0},           // inside the index mask
        {0x400, 8, -1, 0, 0},
        {0, 0, -13, 0, 0},
        {1ull << 63, 8, -1, 0, 0},      // would start at bit 63
        {0x800, 8, 0, 11, 0x800},
        {0, 8, 0, 16, ~0xFFFFull},
        {0x107FF, 8, 0, 16, 0x10000},
        {kGenHigh, 128, 0, 32, kGenHigh},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mask);
        DORP* pool = SmallPool(1024);
        EXPECT_EQ(DORP_EnableGeneration(pool, c.mask, c.slots), c.rc);
        EXPECT_EQ(pool->gen_on, c.rc == 0);
        if (c.rc == 0) {
            EXPECT_EQ(pool->gen_shift, c.shift);
            EXPECT_EQ(pool->gen_mask, c.gen_mask);
            EXPECT_EQ(pool->gen_slots, c.slots);
            // Again with another count: the counters stay.
            uint64_t* counters = pool->counters;
            // A second call succeeds but leaves the first counter array and slot count as they
            // were.
            EXPECT_EQ(DORP_EnableGeneration(pool, c.mask, c.slots * 2), 0);
            EXPECT_EQ(pool->counters, counters);
            EXPECT_EQ(pool->gen_slots, c.slots);
        }
        DORP_Destroy(pool);
    }
    CountingOps mem;
    DORP* pool = SmallPool(1024, mem.ops());
    // The first allocation, for the counter array, fails: -10 is returned and generations stay off
    // with no counters.
    mem.FailAfter(0);
    EXPECT_EQ(DORP_EnableGeneration(pool, 0, 128), -10);
    EXPECT_EQ(pool->counters, nullptr);
    EXPECT_EQ(pool->gen_on, 0);
    mem.FailAfter(-1);
    DORP_Destroy(pool);
    EXPECT_EQ(mem.live_blocks(), 0);
}

// Generation bits that wrap skip the value whose bits vanish: with two bits
// the generations run 1, 2, 3, 1, ...
TEST(Dorp, NarrowGenerationsSkipZero)
{
    DORP* pool = SmallPool(64);
    // Mask 0x30000 starts at bit 16, so the generation is the handle shifted right by 16.
    ASSERT_EQ(DORP_EnableGeneration(pool, 0x30000, 1), 0);
    std::vector<uint64_t> gens;
    for (int i = 0; i < 7; i++) {
        void* e = DORP_Alloc(pool);
        gens.push_back(DORP_HandleOf(pool, e) >> 16);
        // Each round frees and reallocates index 0, so the low bits are always 1.
        EXPECT_EQ(DORP_HandleOf(pool, e) & 0xFFFF, 1u);
        DORP_Free(pool, e);
    }
    EXPECT_EQ(gens, (std::vector<uint64_t>{1, 2, 3, 1, 2, 3, 1}));
    DORP_Destroy(pool);
}

TEST(Dorp, FreeHookPhases)
{
    // The DEFER context delays a deferred free's phase 1 until the section that was open at the
    // time of the free has been left.
    DEFER defer;
    DEFER_Init(&defer);
    DORP* pool = KcpPool();
    dorp_hash_SetFreeHook(pool, RecordHook);

    // Immediate free: phase 0 only.
    g_hook.clear();
    void* e = DORP_Alloc(pool);
    DORP_Free(pool, e);
    ASSERT_EQ(g_hook.size(), 1u);
    EXPECT_EQ(g_hook[0].phase, 0);
    EXPECT_EQ(g_hook[0].element, e);

    // Deferred without a context: both phases at once.
    g_hook.clear();
    DORP_FreeDeferred(pool, DORP_Alloc(pool));
    ASSERT_EQ(g_hook.size(), 2u);
    EXPECT_EQ(g_hook[1].phase, 1);

    // Deferred with an open section: phase 1 when the section is left.
    dorp_hash_SetDefer(pool, &defer);
    g_hook.clear();
    void* held = DORP_Alloc(pool);
    uint64_t handle = DORP_HandleOf(pool, held);
    // Enter returns a token that must be passed back to the matching Leave.
    int phase = DEFER_Enter(&defer);
    DORP_FreeDeferred(pool, held);
    ASSERT_EQ(g_hook.size(), 1u);
    EXPECT_EQ(g_hook[0].phase, 0);
    // Phase 0 takes the element out of the pool at once: it is no longer counted or found by
    // handle, but its memory stays readable until phase 1.
    EXPECT_EQ(DORP_Count(pool), 0);
    EXPECT_EQ(DORP_FindHandle(pool, handle), nullptr);
    EXPECT_EQ(DORP_HandleOf(pool, held), handle);  // the reader's element is intact
    DEFER_Leave(&defer, phase);
    ASSERT_EQ(g_hook.size(), 2u);
    EXPECT_EQ(g_hook[1].phase, 1);
    EXPECT_EQ(g_hook[1].element, held);
    DORP_Destroy(pool);
}

TEST(Dorp, NextIndexAndFreeAll)
{
    DORP* pool = SmallPool(1024);
    dorp_hash_SetFreeHook(pool, RecordHook);
    // -1 starts a walk and is also returned when no live index follows; for handles the same role
    // is played by 0.
    EXPECT_EQ(DORP_NextIndex(pool, -1), -1);
    EXPECT_EQ(DORP_NextHandle(pool, 0), 0u);
    ASSERT_NE(DORP_AllocIndex(pool, 9), nullptr);
    ASSERT_NE(DORP_AllocIndex(pool, 3), nullptr);
    EXPECT_EQ(DORP_NextIndex(pool, -1), 3);
    EXPECT_EQ(DORP_NextIndex(pool, 3), 9);
    EXPECT_EQ(DORP_NextIndex(pool, 9), -1);
    EXPECT_EQ(DORP_NextHandle(pool, 0), 4u);
    EXPECT_EQ(DORP_NextHandle(pool, 4), 10u);
    EXPECT_EQ(DORP_NextHandle(pool, 10), 0u);
    // For a free index HandleAtIndex gives 0.
    EXPECT_EQ(DORP_HandleAtIndex(pool, 9), 10u);
    EXPECT_EQ(DORP_HandleAtIndex(pool, 8), 0u);
    g_hook.clear();
    DORP_FreeAll(pool);
    EXPECT_EQ(DORP_Count(pool), 0);
    // FreeAll called the hook once for each of the two live elements.
    EXPECT_EQ(g_hook.size(), 2u);
    EXPECT_EQ(DORP_NextIndex(pool, -1), -1);
    DORP_FreeIndex(pool, 3);  // already free: nothing
    DORP_Free(pool, nullptr);
    DORP_Free(nullptr, nullptr);
    DORP_FreeAll(nullptr);
    // Freeing a free index, a null element or a null pool reached no hook.
    EXPECT_EQ(g_hook.size(), 2u);
    DORP_Destroy(pool);
}

// The highest index a handle can name is the mask itself (a handle whose low
// bits are 0); a walk from the start reaches it and ends there.
TEST(Dorp, WalkEndsAtTheTopIndex)
{
    DORP* pool = KcpPool();
    // Generation 1 with index bits 0 names the top index 0x7fffffff.
    ASSERT_NE(DORP_AllocHandle(pool, 1ull << 32), nullptr);
    // Handle 1 with no generation bits is accepted for index 0.
    ASSERT_NE(DORP_AllocHandle(pool, 1), nullptr);
    EXPECT_EQ(DORP_NextIndex(pool, -1), 0);
    EXPECT_EQ(DORP_NextIndex(pool, 0), 0x7fffffff);
    EXPECT_EQ(DORP_NextIndex(pool, 0x7fffffff), -1);
    // Nothing follows the top index, so the walk ends with 0.
    EXPECT_EQ(DORP_NextHandle(pool, 1ull << 32), 0u);
    DORP_FreeAll(pool);
    EXPECT_EQ(DORP_Count(pool), 0);
    DORP_Destroy(pool);
}

TEST(DorpCreate, RefusalsAndFailuresLeaveNothing)
{
    DORP_ATTR negative_capacity{nullptr, -1, 8};
    DORP_ATTR negative_size{nullptr, 16, -1};
    EXPECT_EQ(dorp_hash_create(nullptr), nullptr);
    EXPECT_EQ(dorp_hash_create(&negative_capacity), nullptr);
    EXPECT_EQ(dorp_hash_create(&negative_size), nullptr);

    CountingOps mem;
    DORP_ATTR attr{mem.ops(), 1024, 8};
    int fail_at = 0;
    DORP* pool = nullptr;
    // Each pass lets one more allocation succeed before the next one fails; every failed create
    // must leave no block behind.
    for (; !pool; fail_at++) {  // the pool, the table, its buckets, the bitmap
        SCOPED_TRACE(fail_at);
        mem.FailAfter(fail_at);
        pool = dorp_hash_create(&attr);
        if (!pool) {
            EXPECT_EQ(mem.live_blocks(), 0);
        }
    }
    mem.FailAfter(-1);
    // Success came on the pass that let four allocations through, and the loop's increment then
    // made fail_at 5.
    EXPECT_EQ(fail_at, 5);
    EXPECT_EQ(pool->memops, mem.ops());
    // With element size 8 the node size is 16.
    EXPECT_EQ(pool->node_size, 16u);

    // A node that cannot be allocated gives its index back.
    mem.FailAfter(0);
    EXPECT_EQ(DORP_Alloc(pool), nullptr);
    EXPECT_EQ(DORP_AllocIndex(pool, 7), nullptr);
    EXPECT_EQ(DORP_AllocHandle(pool, 9), nullptr);
    mem.FailAfter(-1);
    EXPECT_EQ(DORP_Count(pool), 0);
    EXPECT_EQ(DORP_NextIndex(pool, -1), -1);
    // Index 0 was given back, so the next allocation gets handle 1.
    EXPECT_EQ(DORP_HandleOf(pool, DORP_Alloc(pool)), 1u);
    DORP_Destroy(pool);
    EXPECT_EQ(mem.live_blocks(), 0);
}

namespace {

// A pool shape for the model check.
struct ModelConfig {
    const char* name;
    int32_t capacity;
    uint32_t lo, hi;      // asked of DORP_SetRange
    // For example, 1000..5000 at capacity 1024 becomes 1000..1023, and 40..50 at capacity 16
    // becomes 15..15.
    uint32_t want_lo, want_hi;   // the range it sets: cut at capacity - 1
    uint64_t gen_mask;    // 0: no generations
    uint32_t slots;
    // The number of nonzero values the generation bits can hold: 3 for two bits, 0xFFFFFFFF for
    // 32.
    uint32_t gen_cycle;   // generations run 1..gen_cycle, then again
};

const ModelConfig kModelConfigs[] = {
    {"conversation ids at the top of the space", 0, 0x7FFFFF00, 0xFFFFFFFF, 0x7FFFFF00, 0x7FFFFFFE, kGenHigh, 128,
     0xFFFFFFFF},
    {"two generation bits", 64, 0, 63, 0, 63, 0x30000, 4, 3},
    {"plain handles, range cut at the capacity", 1024, 1000, 5000, 1000, 1023, 0, 0, 0},
    {"a range wholly past the capacity", 16, 40, 50, 15, 15, 0, 0, 0},
};

// The model: live index -> handle, and per counter slot the number of
// fresh handles given out.
struct Model {
    const ModelConfig& cfg;
    uint32_t index_mask;
    uint32_t lo, hi;
    std::map<uint32_t, uint64_t> live;
    std::map<uint32_t, uint64_t> fresh_count;

    // Mirrors DORP_HandleToIndex: low bits 0 mean the top index.
    uint32_t IndexOf(uint64_t h) const
    {
        uint32_t low = (uint32_t)h & index_mask;
        return low ? low - 1 : index_mask;
    }
    // Counts up from lo through consecutive live indexes; x is 64-bit so the step past hi cannot
    // wrap, and nothing is returned once x passes hi.
    std::optional<uint32_t> LowestFree() const
    {
        uint64_t x = lo;
        for (auto it = live.lower_bound(lo); it != live.end() && it->first == x; ++it) {
            x++;
        }
        return x <= hi ? std::optional<uint32_t>((uint32_t)x) : std::nullopt;
    }
    // The k-th fresh handle of a slot gets generation (k - 1) % gen_cycle + 1; with two bits the
    // fourth gives (3 % 3) + 1 = 1, placed at bit ctz(0x30000) = 16.
    uint64_t Fresh(uint32_t i)
    {
        if (!cfg.gen_mask) {
            return (uint64_t)i + 1;
        }
        uint64_t k = ++fresh_count[i % cfg.slots];
        uint64_t gen = (k - 1) % cfg.gen_cycle + 1;
        return (gen << __builtin_ctzll(cfg.gen_mask)) | ((uint64_t)i + 1);
    }
    // A handle matches only if its whole value, generation included, equals the one stored at its
    // index, so stale handles miss.
    bool Found(uint64_t h) const
    {
        auto it = live.find(IndexOf(h));
        return h != 0 && it != live.end() && it->second == h;
    }
};

}  // namespace

// Seeded random operations against a std::map model, compared at every
// step: lowest free index up to the range's end, exhaustion, handles given
// by index and by value, stale handles, deferred frees inside sections.
TEST(DorpModel, AgreesWithAMapAtEveryStep)
{
    for (const ModelConfig& cfg : kModelConfigs) {
        SCOPED_TRACE(cfg.name);
        CountingOps mem;
        DEFER defer;
        DEFER_Init(&defer);
        DORP_ATTR attr{mem.ops(), cfg.capacity, 8};
        DORP* pool = dorp_hash_create(&attr);
        ASSERT_NE(pool, nullptr);
        if (cfg.gen_mask) {
            ASSERT_EQ(DORP_EnableGeneration(pool, cfg.gen_mask, cfg.slots), 0);
        }
        DORP_SetRange(pool, cfg.lo, cfg.hi);
        dorp_hash_SetDefer(pool, &defer);
        dorp_hash_SetFreeHook(pool, RecordHook);
        g_hook.clear();

        ASSERT_EQ(pool->range_lo, cfg.want_lo);
        ASSERT_EQ(pool->range_hi, cfg.want_hi);
        Model m{cfg, pool->index_mask, cfg.want_lo, cfg.want_hi, {}, {}};
        std::vector<uint64_t> given;  // every handle ever stored, live or stale
        // The seed depends on the capacity, so each config runs its own fixed sequence.
        std::mt19937 rng(20240 + cfg.capacity);
        int deferred = 0;
        // -1 means no section is open.
        int section = -1;

        auto stored = [&](void* e, uint64_t want) {
            ASSERT_NE(e, nullptr);
            ASSERT_EQ(DORP_HandleOf(pool, e), want);
            // Writing the handle into the element lets a later FindHandle confirm it returned the
            // right element.
            memcpy(e, &want, 8);  // the element carries its handle
            m.live[m.IndexOf(want)] = want;
            given.push_back(want);
        };
        auto some_handle = [&]() -> uint64_t {
            if (!given.empty() && rng() % 4) {
                return given[rng() % given.size()];
            }
            // Otherwise a random generation 0..3 in the upper 32 bits and low bits from lo to hi +
            // 2, which also reaches past the range.
            return ((uint64_t)(rng() % 4) << 32) | (m.lo + rng() % (m.hi - m.lo + 3));
        };
        auto some_index = [&]() -> uint32_t {
            switch (rng() % 4) {
            // Picks indexes around the index mask, 0..2 where 0 means lowest free, or lo - 1
            // through hi + 1.
            case 0: return m.index_mask - rng() % 3 + rng() % 3;
            case 1: return rng() % 3;
            default: return m.lo - 1 + rng() % (m.hi - m.lo + 3);
            }
        };

        for (int step = 0; step < 6000; step++) {
            SCOPED_TRACE(step);
            // Shares: 30 Alloc, 6 AllocIndex, 6 AllocHandle, 20 free a live element, 8 FreeHandle,
            // 18 FindHandle, 7 NextIndex, 5 section enter or leave; when nothing is live the free
            // share falls through to FreeHandle.
            unsigned op = rng() % 100;
            if (op < 30) {
                std::optional<uint32_t> want = m.LowestFree();
                void* e = DORP_Alloc(pool);
                ASSERT_EQ(e != nullptr, want.has_value());
                if (want) {
                    stored(e, m.Fresh(*want));
                }
            } else if (op < 36) {
                uint32_t i = some_index();
                void* e = DORP_AllocIndex(pool, i);
                if (i == 0) {
                    std::optional<uint32_t> want = m.LowestFree();
                    ASSERT_EQ(e != nullptr, want.has_value());
                    if (want) {
                        stored(e, m.Fresh(*want));
                    }
                } else if (i > m.index_mask || m.live.count(i)) {
                    ASSERT_EQ(e, nullptr) << i;
                } else {
                    stored(e, m.Fresh(i));
                }
            } else if (op < 42) {
                uint64_t h = some_handle();
                void* e = DORP_AllocHandle(pool, h);
                // AllocHandle refuses 0 and any handle whose index is live whatever its
                // generation; otherwise it keeps the given handle and the model counts no fresh
                // generation.
                if (h == 0 || m.live.count(m.IndexOf(h))) {
                    ASSERT_EQ(e, nullptr);
                } else {
                    stored(e, h);
                }
            } else if (op < 62 && !m.live.empty()) {
                auto it = std::next(m.live.begin(), rng() % m.live.size());
                void* e = DORP_FindIndex(pool, it->first);
                ASSERT_NE(e, nullptr);
                if (rng() % 2) {
                    DORP_FreeDeferred(pool, e);
                    deferred++;
                } else {
                    DORP_Free(pool, e);
                }
                // Both kinds of free take the element out of the pool at once, which the count
                // check at the end of each step relies on.
                m.live.erase(it);
            } else if (op < 70) {
                uint64_t h = some_handle();
                // Looked up before the free, since a stale or unknown handle must leave the pool
                // unchanged.
                bool found = m.Found(h);
                DORP_FreeHandle(pool, h);
                if (found) {
                    m.live.erase(m.IndexOf(h));
                }
            } else if (op < 88) {
                uint64_t h = some_handle();
                void* e = DORP_FindHandle(pool, h);
                ASSERT_EQ(e != nullptr, m.Found(h)) << std::hex << h;
                if (e) {
                    uint64_t carried;
                    memcpy(&carried, e, 8);
                    ASSERT_EQ(carried, h);
                }
            } else if (op < 95) {
                // Half the walks start from -1; the others start from an index cleared to a
                // non-negative int.
                int from = (int)(rng() % 2 ? -1 : some_index() & 0x7fffffff);
                auto it = from < 0 ? m.live.begin() : m.live.upper_bound((uint32_t)from);
                ASSERT_EQ(DORP_NextIndex(pool, from), it == m.live.end() ? -1 : (int)it->first);
            } else if (section < 0) {
                section = DEFER_Enter(&defer);
            } else {
                DEFER_Leave(&defer, section);
                section = -1;
            }
            ASSERT_EQ(DORP_Count(pool), (int)m.live.size());
        }
        // Closing a still-open section lets its deferred frees reach phase 1 before they are
        // counted.
        if (section >= 0) {
            DEFER_Leave(&defer, section);
        }
        // Every free left the pool at once (phase 0); every deferred one was
        // finally released (phase 1) once the last section closed.
        int phase1 = 0;
        for (const HookCall& c : g_hook) {
            // Phases are 0 or 1, so the sum counts phase-1 calls.
            phase1 += c.phase;
        }
        EXPECT_EQ(phase1, deferred);
        // Ensures the deferred path was actually exercised.
        EXPECT_GT(deferred, 100);
        DORP_Destroy(pool);
        EXPECT_EQ(mem.live_blocks(), 0);
    }
}
