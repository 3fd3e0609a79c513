/*
 * Checks the random helpers against the C library's rand(): how the process is seeded before main,
 * and how RANDOM_U32, RANDOM_Below, RANDOM_Range and RANDOM_Bytes consume rand() draws and bound
 * their results. Tests that pin exact values reseed with srand first, so they depend only on the
 * rand() sequence. The statistical tests use whatever state earlier tests left.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <set>
#include <vector>

#include "random_utl.h"

// Declared first: in a run of the whole file nothing has touched rand()
// yet. The start-up constructor has seeded it with the time of start.
TEST(Random, SeededWithTheTimeBeforeMain)
{
    // This is the first draw after start-up seeding. Searching back an hour of seconds for a seed
    // that reproduces it shows the seed was a recent time() value. A process started more than an
    // hour before this call would fail.
    int first = rand();
    time_t now = time(nullptr);
    bool found = false;
    for (time_t t = now; t > now - 3600 && !found; t--) {
        srand((unsigned)t);
        found = rand() == first;
    }
    EXPECT_TRUE(found) << "rand() was not seeded with a recent time";
}

TEST(Random, DrawsAreBuiltFromRand)
{
    srand(7);
    uint32_t a = (uint32_t)rand(), b = (uint32_t)rand();
    srand(7);
    // Two draws make one 32-bit value: the low 16 bits of the second draw form the high half, and
    // the low 16 bits of the first form the low half.
    EXPECT_EQ(RANDOM_U32(), (b & 0xFFFF) << 16 | (a & 0xFFFF));

    // Below 2 nothing is drawn.
    srand(7);
    // Bounds 0 and 1 and an empty range return without using a draw. The next rand() call proves
    // this by returning the first value of seed 7 again.
    EXPECT_EQ(RANDOM_Below(0), 0u);
    EXPECT_EQ(RANDOM_Below(1), 0u);
    EXPECT_EQ(RANDOM_Range(5, 5), 5u);
    EXPECT_EQ((uint32_t)rand(), a);

    srand(3);
    std::vector<uint8_t> want(9);
    // Each byte is the low eight bits of its own rand() draw, so nine bytes take nine draws.
    for (auto& w : want) w = (uint8_t)rand();
    srand(3);
    std::vector<uint8_t> got(9);
    RANDOM_Bytes(got.data(), 9);
    EXPECT_EQ(got, want);
}

TEST(Random, BelowIsUniform)
{
    std::map<uint32_t, int> counts;
    // 30000 draws over three values expect about 10000 each. The 9000 to 11000 window is wide
    // enough that a uniform source misses it only rarely.
    for (int i = 0; i < 30000; i++) counts[RANDOM_Below(3)]++;
    ASSERT_EQ(counts.size(), 3u);
    for (auto [v, n] : counts) {
        EXPECT_LT(v, 3u);
        EXPECT_GT(n, 9000) << v;
        EXPECT_LT(n, 11000) << v;
    }
    // Bounds near 2^31 and 2^32 exercise the largest values, and every draw must still stay below
    // the bound.
    const uint32_t kBounds[] = {2, 7, 1000, 0x80000001u, 0xFFFFFFFFu};
    for (uint32_t n : kBounds) {
        for (int i = 0; i < 200; i++) ASSERT_LT(RANDOM_Below(n), n);
    }
}

TEST(Random, RangeStaysInside)
{
    struct Case { uint32_t low; uint32_t high; };
    const Case kCases[] = {{10, 12}, {0, 1}, {0xFFFFFFFEu, 0xFFFFFFFFu}, {100, 100000}};
    for (const auto& c : kCases) {
        std::set<uint32_t> seen;
        for (int i = 0; i < 300; i++) {
            uint32_t v = RANDOM_Range(c.low, c.high);
            ASSERT_GE(v, c.low);
            ASSERT_LE(v, c.high);
            seen.insert(v);
        }
        // Spans of at most three values must all show up in 300 draws, including both ends at the
        // very top of the 32-bit range.
        if (c.high - c.low < 3) {
            EXPECT_EQ(seen.size(), c.high - c.low + 1);
        }
    }
}

// The full span has 2^32 values: its draws are random, not always low.
TEST(Random, FullSpanIsRandom)
{
    const uint32_t kLows[] = {0, 5};
    for (uint32_t low : kLows) {
        std::set<uint32_t> seen;
        bool high_half = false;
        for (int i = 0; i < 64; i++) {
            // low - 1 wraps, so high is one below low: for low 0 it is 0xFFFFFFFF and for low 5 it
            // is 4. In both cases high - low + 1 is 0 mod 2^32, which means the full span.
            uint32_t v = RANDOM_Range(low, low - 1);
            seen.insert(v);
            high_half |= v >= 0x80000000u;
        }
        // More than 32 distinct values in 64 draws, plus at least one at or above 2^31, show the
        // draw is not folded into a small range.
        EXPECT_GT(seen.size(), 32u) << low;
        EXPECT_TRUE(high_half) << low;
    }
}

TEST(Random, NonZero)
{
    for (int i = 0; i < 1000; i++) {
        // Only the low 16 bits of RANDOM_NonZeroLow16 are checked, so the upper bits may hold
        // anything.
        ASSERT_NE(RANDOM_NonZeroU32(), 0u);
        ASSERT_NE(RANDOM_NonZeroLow16() & 0xFFFF, 0u);
    }
}
