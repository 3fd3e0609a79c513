// The bit-vector classifier against the area layout written out here from
// its definition: bitmap (p, v) at (p * V + v) * B, rule r as bit r % 32 of
// the u32 at (r / 32) * 4, digit i of a string at bit i * bits.
#include "bitmatch_utl.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "err_utl.h"
#include "mem_alloc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The layout, independent of the module.
struct Layout {
    uint32_t positions;
    uint32_t bits;
    uint32_t rules;

    uint32_t Values() const { return 1u << bits; }
    size_t BitmapBytes() const { return rules / 8; }
    size_t AreaBytes() const { return (size_t)positions * Values() * BitmapBytes(); }
    size_t KeyBytes() const { return positions * bits / 8; }

    void SetBit(Bytes& area, uint32_t p, uint32_t v, uint32_t id) const
    {
        size_t word = (p * Values() + v) * BitmapBytes() + (id / 32) * 4;
        uint32_t w;
        memcpy(&w, &area[word], 4);
        w |= 1u << (id % 32);
        memcpy(&area[word], &w, 4);
    }

    uint32_t Digit(const Bytes& s, uint32_t i) const
    {
        return (s[i * bits / 8] >> (bits * (i % (8 / bits)))) & (Values() - 1);
    }
};

struct Owned {
    BITMATCH* bm;
    explicit Owned(BITMATCH* b) : bm(b) {}
    ~Owned()
    {
        if (bm) {
            MEM_Free(bm->data, __FILE__, __LINE__);
            MEM_Free(bm, __FILE__, __LINE__);
        }
    }
    Bytes Area(const Layout& l) const
    {
        const uint8_t* p = (const uint8_t*)bm->data;
        return Bytes(p, p + l.AreaBytes());
    }
};

}  // namespace

TEST(Bitmatch, InitChecksTheParametersAndZeroesExactlyTheArea)
{
    // 1024 rules, 26 positions of 4 bits: 53248 bytes, then a guard.
    Bytes buf(53248 + 64, 0xA5);
    BITMATCH bm = {26, 4, 1024, buf.data()};
    ASSERT_EQ(BITMATCH_Init(&bm), 0);
    for (size_t i = 0; i < buf.size(); i++) {
        ASSERT_EQ(buf[i], i < 53248 ? 0 : 0xA5) << i;
    }

    struct Case {
        uint16_t positions;
        uint8_t bits;
        uint32_t rules;
        int rc;
        int line;
    };
    const Case kCases[] = {
        {26, 4, 1000, -13, 19},   // not a multiple of 64
        {26, 3, 1024, -13, 24},
        {13, 16, 1024, -13, 24},
        {0, 8, 1024, -1, 29},     // nothing to hold
        {13, 8, 0, -1, 29},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.positions << " " << (int)c.bits << " " << c.rules);
        Bytes untouched(64, 0xA5);
        BITMATCH b = {c.positions, c.bits, c.rules, untouched.data()};
        ERR_Clear();
        EXPECT_EQ(BITMATCH_Init(&b), c.rc);
        EXPECT_EQ(ERR_GetCode(), c.rc);
        EXPECT_EQ(ERR_GetLine(), c.line);
        EXPECT_STREQ(ERR_GetFile(), "bitmatch_utl");
        EXPECT_EQ(untouched, Bytes(64, 0xA5));
        EXPECT_EQ(BITMATCH_Create(c.positions, c.bits, c.rules), nullptr);
    }
}

TEST(Bitmatch, CreateGivesAZeroedAreaOfTheLayoutsSize)
{
    Layout l = {13, 8, 1024};
    Owned o(BITMATCH_Create(13, 8, 1024));
    ASSERT_NE(o.bm, nullptr);
    EXPECT_EQ(o.bm->positions, 13);
    EXPECT_EQ(o.bm->bits, 8);
    EXPECT_EQ(o.bm->rules, 1024u);
    ASSERT_EQ(l.AreaBytes(), 425984u);
    EXPECT_EQ(o.Area(l), Bytes(425984, 0));
    // The very last bit of the area is the area's own (ASan guards the end).
    BITMATCH_SetRange(o.bm, 12, 255, 255, 1023);
    EXPECT_EQ(((const uint8_t*)o.bm->data)[425983], 0x80);
}

TEST(Bitmatch, SetRangeSetsTheGoldenBits)
{
    Layout l = {26, 4, 1024};
    Owned o(BITMATCH_Create(26, 4, 1024));
    ASSERT_NE(o.bm, nullptr);
    Bytes want(l.AreaBytes(), 0);

    struct Case {
        uint32_t position;
        uint8_t low;
        uint8_t high;
        uint32_t id;
    };
    const Case kCases[] = {
        {0, 0, 0, 0}, {0, 3, 9, 33}, {25, 15, 15, 1023}, {7, 0, 15, 64}, {12, 5, 5, 511}, {3, 5, 3, 7},
    };
    for (const auto& c : kCases) {
        BITMATCH_SetRange(o.bm, c.position, c.low, c.high, c.id);
        for (uint32_t v = c.low; v <= c.high; v++) {
            l.SetBit(want, c.position, v, c.id);
        }
    }
    EXPECT_EQ(o.Area(l), want);

    // A few bytes by hand: id 33 is bit 1 of the u32 at 4, i.e. byte 4 bit 1
    // of bitmaps (0, 3) .. (0, 9); id 1023 is the last byte's top bit of
    // bitmap (25, 15), the area's last bitmap.
    const uint8_t* a = (const uint8_t*)o.bm->data;
    EXPECT_EQ(a[0], 0x01);
    EXPECT_EQ(a[3 * 128 + 4], 0x02);
    EXPECT_EQ(a[9 * 128 + 4], 0x02);
    EXPECT_EQ(a[10 * 128 + 4], 0x00);
    EXPECT_EQ(a[l.AreaBytes() - 1], 0x80);
}

TEST(Bitmatch, RulesComeBackExactlyAndDeleteTouchesOnlyTheirOwnBits)
{
    std::mt19937 rng(7);
    for (uint32_t bits : {2u, 4u, 8u}) {
        Layout l = {104 / bits, bits, 1024};
        SCOPED_TRACE(testing::Message() << bits << " bits");
        Owned o(BITMATCH_Create((uint16_t)l.positions, (uint8_t)bits, 1024));
        ASSERT_NE(o.bm, nullptr);
        struct Rule {
            uint32_t id;
            Bytes low, high;
        };
        std::vector<Rule> rules;
        std::vector<bool> taken(1024);
        for (int n = 0; n < 60; n++) {
            // Every other id is the one after the last, so that deleted and
            // kept rules share bytes of the bitmaps.
            uint32_t id = n % 2 && !rules.empty() ? (rules.back().id + 1) % 1024 : (uint32_t)(rng() % 1024);
            Rule r = {id, Bytes(l.KeyBytes(), 0), Bytes(l.KeyBytes(), 0)};
            if (taken[r.id]) {
                continue;
            }
            taken[r.id] = true;
            for (uint32_t i = 0; i < l.positions; i++) {
                uint32_t a = rng() % l.Values(), b = rng() % l.Values();
                uint32_t lo = std::min(a, b), hi = std::max(a, b);
                if (rng() % 4 == 0) {
                    lo = 0, hi = l.Values() - 1;
                }
                uint32_t bit = i * bits;
                r.low[bit / 8] |= (uint8_t)(lo << (bit % 8));
                r.high[bit / 8] |= (uint8_t)(hi << (bit % 8));
                BITMATCH_SetRange(o.bm, i, (uint8_t)lo, (uint8_t)hi, r.id);
            }
            rules.push_back(r);
        }
        Bytes low(l.KeyBytes()), high(l.KeyBytes());
        for (const Rule& r : rules) {
            SCOPED_TRACE(r.id);
            ASSERT_EQ(BITMATCH_GetRule(o.bm, r.id, low.data(), high.data()), 0);
            EXPECT_EQ(low, r.low);
            EXPECT_EQ(high, r.high);
            for (uint32_t i = 0; i < l.positions; i++) {
                ASSERT_LE(l.Digit(low, i), l.Digit(high, i));
            }
        }
        // Half of them deleted (with neighbours of kept ids among them):
        // the area then holds exactly the kept rules' bits.
        for (size_t k = 0; k < rules.size(); k += 2) {
            BITMATCH_DelRule(o.bm, rules[k].id);
        }
        Bytes want(l.AreaBytes(), 0);
        for (size_t k = 1; k < rules.size(); k += 2) {
            for (uint32_t i = 0; i < l.positions; i++) {
                for (uint32_t v = l.Digit(rules[k].low, i); v <= l.Digit(rules[k].high, i); v++) {
                    l.SetBit(want, i, v, rules[k].id);
                }
            }
        }
        EXPECT_EQ(o.Area(l), want);
        for (size_t k = 0; k < rules.size(); k++) {
            SCOPED_TRACE(rules[k].id);
            memset(low.data(), 0xEE, low.size());
            int rc = BITMATCH_GetRule(o.bm, rules[k].id, low.data(), high.data());
            if (k % 2 == 0) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(low, Bytes(l.KeyBytes(), 0));
                EXPECT_EQ(high, Bytes(l.KeyBytes(), 0));
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(low, rules[k].low);
                EXPECT_EQ(high, rules[k].high);
            }
        }
    }
}

TEST(Bitmatch, FullRangesReadBackAsWholeDigits)
{
    Owned o(BITMATCH_Create(26, 4, 1024));
    ASSERT_NE(o.bm, nullptr);
    for (uint32_t i = 0; i < 26; i++) {
        BITMATCH_SetRange(o.bm, i, 0, 15, 7);
    }
    Bytes low(13, 0xEE), high(13, 0);
    ASSERT_EQ(BITMATCH_GetRule(o.bm, 7, low.data(), high.data()), 0);
    EXPECT_EQ(low, Bytes(13, 0x00));
    EXPECT_EQ(high, Bytes(13, 0xFF));
    // A rule at only some positions leaves the others zero in both.
    BITMATCH_SetRange(o.bm, 1, 2, 4, 8);
    ASSERT_EQ(BITMATCH_GetRule(o.bm, 8, low.data(), high.data()), 0);
    Bytes want_low(13, 0), want_high(13, 0);
    want_low[0] = 0x20;
    want_high[0] = 0x40;
    EXPECT_EQ(low, want_low);
    EXPECT_EQ(high, want_high);
}

TEST(Bitmatch, UsedRulesAreTheOrOfEveryBitmap)
{
    for (uint32_t bits : {2u, 4u, 8u}) {
        SCOPED_TRACE(bits);
        uint16_t positions = (uint16_t)(104 / bits);
        Owned o(BITMATCH_Create(positions, (uint8_t)bits, 1024));
        ASSERT_NE(o.bm, nullptr);
        Bytes used(128, 0xEE);
        BITMATCH_GetUsedRules(o.bm, used.data());
        EXPECT_EQ(used, Bytes(128, 0));

        // Only id 1023, in the very last bitmap.
        BITMATCH_SetRange(o.bm, positions - 1u, (uint8_t)((1u << bits) - 1), (uint8_t)((1u << bits) - 1), 1023);
        BITMATCH_GetUsedRules(o.bm, used.data());
        Bytes want(128, 0);
        want[127] = 0x80;
        EXPECT_EQ(used, want);

        // Ids spread over words and bitmaps, also in the first bitmap.
        for (uint32_t id : {0u, 63u, 64u, 127u, 500u}) {
            BITMATCH_SetRange(o.bm, id % positions, (uint8_t)(id % (1u << bits)), (uint8_t)(id % (1u << bits)), id);
            want[id / 8] |= (uint8_t)(1u << (id % 8));
        }
        BITMATCH_GetUsedRules(o.bm, used.data());
        EXPECT_EQ(used, want);
    }
    // A rule count of one 64-bit word: the odd word of the pairs.
    Owned small(BITMATCH_Create(3, 2, 64));
    ASSERT_NE(small.bm, nullptr);
    BITMATCH_SetRange(small.bm, 2, 3, 3, 63);
    BITMATCH_SetRange(small.bm, 0, 0, 0, 1);
    uint8_t used[8];
    BITMATCH_GetUsedRules(small.bm, used);
    const uint8_t want[8] = {0x02, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(memcmp(used, want, 8), 0);
}
