/*
 * Tests the named function table of functbl_vorn: adding, finding, deleting, and calling by name
 * with a count of word-sized arguments. Record keeps the ten words it receives in g_args and
 * returns their sum, so a test sees exactly what arrived; Seven ignores its arguments and returns
 * 7. The Registry fixture deletes each name once per registration it made, so the process-wide
 * table is empty again after each test.
 */
#include "functbl_vorn.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "capture.h"

using tarn_test::Capture;

namespace {

// Shared by all tests; each check fills it before a call so stale words cannot pass for new ones.
std::array<uintptr_t, FUNCTBL_MAX_ARGS> g_args;

intptr_t Record(uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6,
                uintptr_t a7, uintptr_t a8, uintptr_t a9)
{
    g_args = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9};
    // The sum shows the words in the result too; ten words 1 to 10 give 55.
    return (intptr_t)(a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9);
}

intptr_t Seven(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
               uintptr_t)
{
    return 7;
}

// Every name a test registers is removed again, once per registration.
class Registry : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const char* name : added_) {
            FUNCTBL_Del(name);
        }
    }
    void Add(const char* name, FUNCTBL_FUNC fn, int32_t value, const char* desc = "")
    {
        ASSERT_EQ(FUNCTBL_Add(name, fn, value, desc), 0);
        // The name is kept only after a successful add, so TearDown deletes only what is really in
        // the table.
        added_.push_back(name);
    }
    std::vector<const char*> added_;
};

}  // namespace

// Names whose bytes sum alike share a bucket; bytes above 0x7F count as
// unsigned, so no name reaches outside the table.
TEST_F(Registry, NamesAreToldApartWithinABucket)
{
    struct Case { const char* name; int32_t value; const char* desc; };
    const Case kCases[] = {
        {"ab", 1, "first"},
        {"ba", 2, "second"},
        {"\xff\xfe\x80", 3, "high bytes"},
        {"\x80", 4, "one high byte"},
        {"\x7f\x01", 5, "same sum as 0x80"},
        {"\xff\xff\xff\xff\xff\xff\xff\xff", 6, ""},
    };
    for (const auto& c : kCases) {
        // All six names are added before any lookup, so each must still be found while names that
        // share a bucket are present.
        Add(c.name, Seven, c.value, c.desc);
    }
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        int32_t value = -1;
        char desc[32] = "untouched";
        EXPECT_EQ(FUNCTBL_Find(c.name, &value, desc), Seven);
        EXPECT_EQ(value, c.value);
        EXPECT_STREQ(desc, c.desc);
        EXPECT_EQ(FUNCTBL_Call(c.name, 0), 7);
    }
}

TEST_F(Registry, UnknownNamesLeaveTheOutputsAlone)
{
    Add("ab", Seven, 1);
    int32_t value = 99;
    char desc[16] = "untouched";
    // "a" is a prefix of "ab" but not a match; misses return null and leave value and desc
    // untouched.
    EXPECT_EQ(FUNCTBL_Find("ba", &value, desc), nullptr);
    EXPECT_EQ(FUNCTBL_Find("a", &value, desc), nullptr);
    EXPECT_EQ(value, 99);
    EXPECT_STREQ(desc, "untouched");
    // Calling an unknown name gives -2, and deleting one gives 0.
    EXPECT_EQ(FUNCTBL_Call("ba", 0), -2);
    EXPECT_EQ(FUNCTBL_Del("ba"), 0);
    EXPECT_EQ(FUNCTBL_Find("ab", nullptr, nullptr), Seven);
}

TEST_F(Registry, TheOldestRegistrationAnswersAndGoesFirst)
{
    // Not recorded by the fixture, because FUNCTBL_Del below removes this oldest registration.
    ASSERT_EQ(FUNCTBL_Add("twice", Seven, 1, "old"), 0);
    Add("twice", Record, 2, "new");
    int32_t value = 0;
    EXPECT_EQ(FUNCTBL_Find("twice", &value, nullptr), Seven);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(FUNCTBL_Del("twice"), 0);
    EXPECT_EQ(FUNCTBL_Find("twice", &value, nullptr), Record);
    EXPECT_EQ(value, 2);
}

// The call takes exactly count words from its arguments; the others reach
// the function as 0.
TEST_F(Registry, CallPassesCountWords)
{
    Add("record", Record, 0);
    using W = uintptr_t;
    struct Case { const char* what; intptr_t (*call)(); intptr_t rc; std::array<W, FUNCTBL_MAX_ARGS> seen; };
    const Case kCases[] = {
        {"none", [] { return FUNCTBL_Call("record", 0); }, 0, {}},
        {"one", [] { return FUNCTBL_Call("record", 1, (W)1); }, 1, {1}},
        {"three", [] { return FUNCTBL_Call("record", 3, (W)1, (W)2, (W)3); }, 6, {1, 2, 3}},
        {"ten",
         [] { return FUNCTBL_Call("record", 10, (W)1, (W)2, (W)3, (W)4, (W)5, (W)6, (W)7, (W)8, (W)9, (W)10); },
         55, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // 0xdead in every slot shows that words not passed arrive as 0, not as leftovers.
        g_args.fill(0xdead);
        EXPECT_EQ(c.call(), c.rc);
        EXPECT_EQ(g_args, c.seen);
    }
}

TEST_F(Registry, TooManyArgumentsWarnsBeforeAnyLookup)
{
    Capture out(stdout);
    // 11 is refused with -1 and a warning, though the name was never added, so the count is
    // checked before the lookup.
    EXPECT_EQ(FUNCTBL_Call("not registered", 11), -1);
    EXPECT_EQ(out.Take(), "\e[93mWarnning:functbl_vorn(146): \e[0m\r\nArgs count is too large! \r\n");
}

TEST_F(Registry, FindHandsBackAFunctionThatOutlivesItsEntry)
{
    // A null description is found again as an empty string.
    ASSERT_EQ(FUNCTBL_Add("gone", Record, 0, nullptr), 0);
    char desc[4] = "x";
    FUNCTBL_FUNC fn = FUNCTBL_Find("gone", nullptr, desc);
    EXPECT_STREQ(desc, "");
    EXPECT_EQ(FUNCTBL_Del("gone"), 0);
    EXPECT_EQ(FUNCTBL_Find("gone", nullptr, nullptr), nullptr);
    ASSERT_NE(fn, nullptr);
    // The pointer still calls the function after the entry is deleted: 1 + 1 gives 2.
    EXPECT_EQ(fn(1, 1, 0, 0, 0, 0, 0, 0, 0, 0), 2);
}
