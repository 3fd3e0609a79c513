/*
 * Tests NUM_LIST, a linked list of inclusive [low, high] ranges of 64-bit numbers. It covers
 * parsing single elements, comma lists and hex prefixes from length-bounded LSTR slices, as well
 * as lookup, deletion, moving, sorting and the Uniq and Merge normalisations. Parse errors return
 * -1 and record error code -1, file "num_list" and a line that differs with the check that failed.
 * Dump flattens a list into pairs for comparison, and List owns a list for one test. A randomised
 * test checks that Uniq and Merge cover exactly the input numbers, including near INT64_MIN and
 * INT64_MAX.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "err_utl.h"
#include "num_list.h"

namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

Ranges Dump(const NUM_LIST* list)
{
    Ranges out;
    // Walks in list order, so the pairs show the order the list holds, not a sorted one.
    for (DLIST_NODE* n = DLIST_First(list); n; n = DLIST_Next(list, n)) {
        // The cast treats each list node as the start of its NUM_RANGE.
        const NUM_RANGE* r = reinterpret_cast<const NUM_RANGE*>(n);
        out.emplace_back(r->low, r->high);
    }
    return out;
}

// A list that frees its ranges when the test ends.
struct List {
    NUM_LIST l;
    List() { NumList_Init(&l); }
    ~List() { NumList_Clear(&l); }
    void Add(const Ranges& rs)
    {
        // ASSERT_EQ inside a void function returns only from Add, so the calling test goes on
        // after a failed add.
        for (auto [lo, hi] : rs) ASSERT_EQ(NumList_AddRange(&l, (uint64_t)lo, (uint64_t)hi), 0);
    }
};

// Views a C string as an LSTR without its NUL.
LSTR S(const char* text) { return {text, (uint32_t)strlen(text)}; }

}  // namespace

TEST(NumList, ParseElement)
{
    struct Case { const char* text; int rc; uint32_t low; uint32_t high; int line; };
    // '-' and '/' both separate the bounds, and spaces around the numbers are skipped. A missing
    // high bound repeats the low one ("7-" is 7..7), and a high below the low is refused. line
    // groups the failing inputs by the check that rejected them.
    const Case kCases[] = {
        {"8", 0, 8, 8, 0},
        {"1-5", 0, 1, 5, 0},
        {"1/5", 0, 1, 5, 0},
        {" 1 - 5 ", 0, 1, 5, 0},
        {"5-5", 0, 5, 5, 0},
        {"7-", 0, 7, 7, 0},
        {"0-4294967295", 0, 0, 4294967295u, 0},
        {"", -1, 0, 0, 76},
        {"-5", -1, 0, 0, 76},
        {" /5", -1, 0, 0, 76},
        {"x", -1, 0, 0, 80},
        {"1x-5", -1, 0, 0, 80},
        {"1-x", -1, 0, 0, 89},
        {"1-5 5", -1, 0, 0, 89},
        {"5-1", -1, 0, 0, 93},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        ERR_Clear();
        LSTR s = S(c.text);
        uint32_t low = 0, high = 0;
        EXPECT_EQ(NumList_ParseElement(&s, &low, &high), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(low, c.low);
            EXPECT_EQ(high, c.high);
            EXPECT_EQ(ERR_GetCode(), 0);
        } else {
            // The code, file and line come from the err_utl record, cleared before each case.
            EXPECT_EQ(ERR_GetCode(), -1);
            EXPECT_STREQ(ERR_GetFile(), "num_list");
            EXPECT_EQ(ERR_GetLine(), c.line);
        }
    }
}

TEST(NumList, ParseList)
{
    struct Case { const char* text; int rc; Ranges ranges; };
    // An empty string or a trailing comma makes the result -1, yet the good elements stay added.
    // Elements are kept in the order written, not sorted.
    const Case kCases[] = {
        {"1-5,8,10/20", 0, {{1, 5}, {8, 8}, {10, 20}}},
        {"1-5,x,8", -1, {{1, 5}, {8, 8}}},   // a bad element does not stop the rest
        {"", -1, {}},
        {"3,", -1, {{3, 3}}},
        {" 4 , 2-3 ", 0, {{4, 4}, {2, 3}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        List l;
        EXPECT_EQ(NumList_ParseStr(&l.l, c.text), c.rc);
        EXPECT_EQ(Dump(&l.l), c.ranges);
    }
    // The scan stops at a NUL byte inside the slice.
    List l;
    // The length 6 includes ",3" after the NUL, which the scan never reaches.
    LSTR s = {"1,2\0,3", 6};
    EXPECT_EQ(NumList_ParseList(&l.l, &s), 0);
    EXPECT_EQ(Dump(&l.l), (Ranges{{1, 1}, {2, 2}}));
    // A null slice adds nothing and returns 0.
    LSTR none = {nullptr, 0};
    EXPECT_EQ(NumList_ParseList(&l.l, &none), 0);
    EXPECT_EQ(l.l.count, 2u);
}

TEST(NumList, ParseHexPrefix)
{
    struct Case { const char* text; int rc; uint64_t value; uint8_t len; };
    // The number after '/' is how many leading bits of the 64-bit value to keep. "ff00/8" keeps
    // the top 8 bits, which are zero here. A missing or empty length means 64, larger lengths
    // clamp to 64, and "ffffffffffffffff/63" clears only the lowest bit.
    const Case kCases[] = {
        {"ff00/8", 0, 0, 8},
        {"ff/64", 0, 0xff, 64},
        {"ff/65", 0, 0xff, 64},
        {"ff", 0, 0xff, 64},
        {"ff/", 0, 0xff, 64},
        {"0xff00000000000000/4", 0, 0xf000000000000000, 4},
        {"ffffffffffffffff/63", 0, 0xfffffffffffffffe, 63},
        {" 0x12 / 0 ", 0, 0, 0},
        {"/8", -1, 0, 0},
        {"", -1, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        ERR_Clear();
        LSTR s = S(c.text);
        // value and len start at 1, so a result of 0 shows they were written.
        uint64_t value = 1;
        uint8_t len = 1;
        EXPECT_EQ(NumList_ParseHexPrefix(&s, &value, &len), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(len, c.len);
        } else {
            // Both kinds of failure are recorded at the same line.
            EXPECT_EQ(ERR_GetLine(), 44);
            EXPECT_STREQ(ERR_GetFile(), "num_list");
        }
    }
}

TEST(NumList, FindContainsAndDelete)
{
    List l;
    l.Add({{0, 4294967295LL}, {5, 9}, {5, 9}});
    EXPECT_EQ(NumList_Contains(&l.l, 7), 1);
    EXPECT_EQ(NumList_Contains(&l.l, -1), 0);  // the value is sign-extended
    NUM_RANGE* r = NumList_Find(&l.l, 5, 9);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->node.owner, &l.l);
    // With {5,9} present twice, DelRange removes just one of them.
    EXPECT_EQ(NumList_DelRange(&l.l, 5, 9), 0);
    EXPECT_EQ(Dump(&l.l), (Ranges{{0, 4294967295LL}, {5, 9}}));
    // Deleting a range that is not in the list still returns 0.
    EXPECT_EQ(NumList_DelRange(&l.l, 1, 2), 0);
    EXPECT_EQ(NumList_Find(&l.l, 1, 2), nullptr);
    List neg;
    neg.Add({{-3, -1}});
    EXPECT_EQ(NumList_Contains(&neg.l, -1), 1);

    List other;
    other.Add({{1, 1}});
    // MoveAll appends every range of l after other's own ranges and leaves l empty.
    NumList_MoveAll(&other.l, &l.l);
    EXPECT_EQ(l.l.count, 0u);
    EXPECT_EQ(Dump(&other.l), (Ranges{{1, 1}, {0, 4294967295LL}, {5, 9}}));
}

TEST(NumList, SortUniqMerge)
{
    struct Case { Ranges in; Ranges sorted; Ranges uniq; Ranges merged; };
    // Sorting orders by low, and for equal lows the higher high comes first, so {2,7} comes before
    // {2,3}. Uniq drops contained ranges and trims a later range to start after the previous high
    // ({3,8} becomes {6,8}), but keeps touching ranges apart. Merge also joins touching ranges.
    const Case kCases[] = {
        {{{1, 5}, {3, 8}}, {{1, 5}, {3, 8}}, {{1, 5}, {6, 8}}, {{1, 8}}},
        {{{4, 6}, {1, 9}}, {{1, 9}, {4, 6}}, {{1, 9}}, {{1, 9}}},
        {{{2, 3}, {2, 7}}, {{2, 7}, {2, 3}}, {{2, 7}}, {{2, 7}}},
        {{{1, 3}, {2, 6}, {7, 9}}, {{1, 3}, {2, 6}, {7, 9}}, {{1, 3}, {4, 6}, {7, 9}}, {{1, 9}}},
        {{{7, 9}, {1, 2}}, {{1, 2}, {7, 9}}, {{1, 2}, {7, 9}}, {{1, 2}, {7, 9}}},
        {{}, {}, {}, {}},
        // The top of the range: nothing can follow INT64_MAX.
        {{{INT64_MAX - 1, INT64_MAX}, {INT64_MAX - 3, INT64_MAX - 2}},
         {{INT64_MAX - 3, INT64_MAX - 2}, {INT64_MAX - 1, INT64_MAX}},
         {{INT64_MAX - 3, INT64_MAX - 2}, {INT64_MAX - 1, INT64_MAX}},
         {{INT64_MAX - 3, INT64_MAX}}},
        {{{INT64_MAX, INT64_MAX}, {INT64_MAX - 5, INT64_MAX}},
         {{INT64_MAX - 5, INT64_MAX}, {INT64_MAX, INT64_MAX}},
         {{INT64_MAX - 5, INT64_MAX}},
         {{INT64_MAX - 5, INT64_MAX}}},
    };
    for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); i++) {
        const auto& c = kCases[i];
        SCOPED_TRACE(i);
        // Three lists with the same input let each operation start from unsorted ranges.
        List a, b, m;
        a.Add(c.in);
        b.Add(c.in);
        m.Add(c.in);
        NumList_Sort(&a.l);
        EXPECT_EQ(Dump(&a.l), c.sorted);
        NumList_Uniq(&b.l);
        EXPECT_EQ(Dump(&b.l), c.uniq);
        NumList_Merge(&m.l);
        EXPECT_EQ(Dump(&m.l), c.merged);
    }
}

// Uniq and Merge over random ranges must cover exactly the numbers of the
// input, as sorted disjoint ranges (and, after Merge, never adjacent).
TEST(NumList, UniqAndMergeCoverTheSameNumbers)
{
    std::mt19937_64 rng(20240611);
    // Bases near both ends of int64_t check that no step overflows.
    const int64_t kBases[] = {-40, 0, INT64_MAX - 63, INT64_MIN};
    for (int64_t base : kBases) {
        for (int round = 0; round < 300; round++) {
            SCOPED_TRACE(testing::Message() << "base " << base << " round " << round);
            int count = (int)(rng() % 12);
            Ranges in;
            std::set<int64_t> want;
            for (int i = 0; i < count; i++) {
                int64_t lo = base + (int64_t)(rng() % 64);
                // hi stays at or below base + 63, so each range fits a 64-number window and the
                // modulus is at least 1.
                int64_t hi = lo + (int64_t)(rng() % (uint64_t)(base + 63 - lo + 1));
                in.emplace_back(lo, hi);
                // v is compared with hi before it is incremented, so a range ending at INT64_MAX
                // stops there without overflowing.
                for (int64_t v = lo;; v++) {
                    want.insert(v);
                    if (v == hi) break;
                }
            }
            for (int merge = 0; merge < 2; merge++) {
                List l;
                l.Add(in);
                if (merge) {
                    NumList_Merge(&l.l);
                } else {
                    NumList_Uniq(&l.l);
                }
                Ranges out = Dump(&l.l);
                std::set<int64_t> got;
                for (size_t i = 0; i < out.size(); i++) {
                    ASSERT_LE(out[i].first, out[i].second);
                    if (i > 0) {
                        ASSERT_GT(out[i].first, out[i - 1].second);
                        if (merge) {
                            // Merge must leave at least one missing number between ranges. first -
                            // 1 cannot underflow because first lies above the previous second.
                            ASSERT_GT(out[i].first - 1, out[i - 1].second);
                        }
                    }
                    for (int64_t v = out[i].first;; v++) {
                        got.insert(v);
                        if (v == out[i].second) break;
                    }
                }
                ASSERT_EQ(got, want) << (merge ? "Merge" : "Uniq");
                // count must match the number of ranges actually linked.
                ASSERT_EQ(l.l.count, out.size());
            }
        }
    }
}
