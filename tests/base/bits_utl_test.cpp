/*
 * Checks bits_utl's scans, counts and walks against one-bit-at-a-time loops over the same words,
 * where bit i is bit i % 32 of word i / 32 counted from the least significant end. The random test
 * draws bitmaps of sizes -3 to 296 at five densities, with set bits above n that must be ignored.
 * It also runs walks whose callback stops early or flips the bit after each visited one. Fixed
 * cases then cover boundary positions and a bitmap of 65536 ports.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <random>
#include <vector>

#include "bits_utl.h"

namespace {

// Bit 40, for example, is bit 8 of w[1].
bool Bit(const std::vector<uint32_t>& w, int64_t i) { return w[i / 32] >> (i % 32) & 1; }

// The plain definitions, one bit at a time.
int64_t NaiveNext(const std::vector<uint32_t>& w, int64_t n, int64_t pos, bool set)
{
    // A negative pos starts at 0, and n of 0 or less yields -1 at once.
    for (int64_t i = pos < 0 ? 0 : pos; i < n; i++) {
        if (Bit(w, i) == set) return i;
    }
    return -1;
}

int64_t NaiveCount(const std::vector<uint32_t>& w, int64_t n, bool set)
{
    int64_t c = 0;
    for (int64_t i = 0; i < n; i++) c += Bit(w, i) == set;
    return c;
}

struct Walk {
    std::vector<int64_t> seen;
    // -1 and 0 never match, since seen already holds at least one index when compared, so such a
    // walk runs to the end.
    int64_t stop_after = -1;   // a negative result after this many calls
    std::vector<uint32_t>* flip = nullptr;  // flips the bit after each visited one
};

int WalkFn(int64_t index, void* user)
{
    Walk* w = (Walk*)user;
    w->seen.push_back(index);
    if (w->flip && (uint64_t)(index + 1) / 32 < w->flip->size()) {
        (*w->flip)[(index + 1) / 32] ^= 1u << ((index + 1) % 32);
    }
    return (int64_t)w->seen.size() == w->stop_after ? -1 : 0;
}

// w is taken by value so its flips mirror those on copy; as it re-reads w at each index, the walk
// under test must see a bit flipped just ahead of it.
std::vector<int64_t> NaiveWalk(std::vector<uint32_t> w, int64_t n, bool set, int64_t stop_after, bool flip)
{
    std::vector<int64_t> seen;
    for (int64_t i = 0; i < n; i++) {
        if (Bit(w, i) != set) continue;
        seen.push_back(i);
        if (flip && (uint64_t)(i + 1) / 32 < w.size()) w[(i + 1) / 32] ^= 1u << ((i + 1) % 32);
        if ((int64_t)seen.size() == stop_after) break;
    }
    return seen;
}

}  // namespace

TEST(Bits, EveryFunctionMatchesABitLoop)
{
    std::mt19937_64 rng(99);
    const double kDensity[] = {0.0, 0.02, 0.5, 0.98, 1.0};
    for (int round = 0; round < 2000; round++) {
        int64_t n = (int64_t)(rng() % 300) - 3;
        double p = kDensity[rng() % 5];
        // One spare word and random bits above n: they must be ignored.
        std::vector<uint32_t> w((n > 0 ? (n + 31) / 32 : 1) + 1);
        std::bernoulli_distribution coin(p);
        for (auto& word : w) {
            for (int b = 0; b < 32; b++) word |= (uint32_t)coin(rng) << b;
        }
        SCOPED_TRACE(testing::Message() << "n " << n << " p " << p);
        ASSERT_EQ(BITS_FirstZero(w.data(), n), NaiveNext(w, n, 0, false));
        ASSERT_EQ(BITS_CountZero(w.data(), n), NaiveCount(w, n, false));
        ASSERT_EQ(BITS_CountSet(w.data(), n), NaiveCount(w, n, true));
        for (int k = 0; k < 20; k++) {
            // pos runs from -40 to n + 39, so starts before 0 and past n are checked.
            int64_t pos = (int64_t)(rng() % (uint64_t)(n + 80 > 0 ? n + 80 : 1)) - 40;
            SCOPED_TRACE(pos);
            ASSERT_EQ(BITS_NextZeroFrom(w.data(), n, pos), NaiveNext(w, n, pos, false));
            ASSERT_EQ(BITS_NextSetFrom(w.data(), n, pos), NaiveNext(w, n, pos, true));
            // NextZero and NextSet look strictly after pos, the From variants from pos itself.
            ASSERT_EQ(BITS_NextZero(w.data(), n, pos), NaiveNext(w, n, pos + 1, false));
            ASSERT_EQ(BITS_NextSet(w.data(), n, pos), NaiveNext(w, n, pos + 1, true));
        }
        for (int set = 0; set < 2; set++) {
            for (int flip = 0; flip < 2; flip++) {
                int64_t stop = (int64_t)(rng() % 8) - 1;
                std::vector<uint32_t> copy = w;
                Walk walk;
                walk.stop_after = stop;
                walk.flip = flip ? &copy : nullptr;
                (set ? BITS_WalkSet : BITS_WalkZero)(copy.data(), n, WalkFn, &walk);
                ASSERT_EQ(walk.seen, NaiveWalk(w, n, set, stop, flip)) << "set " << set << " flip " << flip;
            }
        }
    }
}

TEST(Bits, EdgeCases)
{
    // The first clear bit lies at n: none below it.
    uint32_t w40[2] = {0xFFFFFFFF, 0xFF};
    // Word 1 is 0xFF, so bits 32 to 39 are set and bit 40 is clear.
    EXPECT_EQ(BITS_FirstZero(w40, 40), -1);
    EXPECT_EQ(BITS_FirstZero(w40, 41), 40);
    EXPECT_EQ(BITS_FirstZero(w40, 0), -1);
    EXPECT_EQ(BITS_FirstZero(w40, -5), -1);

    uint32_t w[2] = {0xFFFFFFFF, 0x1};
    EXPECT_EQ(BITS_NextZeroFrom(w, 64, 5), 33);
    // Bits 0 to 2 are clear and 3 to 31 set, so the next zero from 3 is 32.
    uint32_t v[2] = {0xFFFFFFF8 & ~0x2u, 0};
    EXPECT_EQ(BITS_NextZeroFrom(v, 64, 3), 32);
    EXPECT_EQ(BITS_NextZeroFrom(v, 64, 64), -1);
    // A position below 0 starts at 0.
    EXPECT_EQ(BITS_NextZeroFrom(v, 64, -7), 0);
    EXPECT_EQ(BITS_NextSetFrom(v, 64, INT64_MIN), 3);
    EXPECT_EQ(BITS_NextSet(v, 64, -1), BITS_NextSetFrom(v, 64, 0));
    // The largest position must give -1, so the step past pos may not wrap to a start below n.
    EXPECT_EQ(BITS_NextSet(v, 64, INT64_MAX), -1);
    EXPECT_EQ(BITS_NextZero(v, 64, INT64_MAX), -1);

    uint32_t c[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    // Bits from 33 up are set too but lie beyond n.
    EXPECT_EQ(BITS_CountSet(c, 33), 33);
    EXPECT_EQ(BITS_CountZero(c, 33), 0);
    EXPECT_EQ(BITS_CountSet(c, -1), 0);
    EXPECT_EQ(BITS_CountZero(c, -1), 0);

    // A callback that stops at once is called once.
    uint32_t z[1] = {0};
    Walk walk;
    walk.stop_after = 1;
    BITS_WalkZero(z, 32, WalkFn, &walk);
    EXPECT_EQ(walk.seen, std::vector<int64_t>{0});
}

TEST(Bits, FreePortsFromAFullBitmap)
{
    // 65536 bits, ports below 1024 and a few above taken.
    std::vector<uint32_t> ports(65536 / 32, 0);
    // Bits 0 to 1063 are set, so the first free port from 1024 is 1064.
    for (int i = 0; i < 1024 + 40; i++) ports[i / 32] |= 1u << (i % 32);
    EXPECT_EQ(BITS_NextZeroFrom(ports.data(), 65536, 1024), 1064);
    for (auto& word : ports) word = 0xFFFFFFFF;
    EXPECT_EQ(BITS_NextZeroFrom(ports.data(), 65536, 1024), -1);
    // Clears bit 31 of the last word, which is bit 65535.
    ports.back() &= 0x7FFFFFFF;
    EXPECT_EQ(BITS_NextZeroFrom(ports.data(), 65536, 1024), 65535);
    EXPECT_EQ(BITS_CountZero(ports.data(), 65536), 1);
}
