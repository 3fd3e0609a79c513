/*
 * Checks the number parsers, case and character edits, binary formatting, replace and delete,
 * escaping and random-string helpers of txt_utl.h. TXT_Atoui writes its result only on success and
 * otherwise keeps the starting value. Some failures are also recorded in the shared error state,
 * which is checked after ERR_Clear. Helpers that write into a buffer take its size and are also
 * run at sizes that cut the output short.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "err_utl.h"
#include "txt_utl.h"

TEST(TxtUtl, Atoui)
{
    // value 7 is the starting value, which must survive a failed parse.
    struct Case { const char* text; int rc; uint32_t value; bool recorded; };
    // Values wrap instead of being range-checked: "4294967296" gives 0 and "-1" gives 4294967295.
    // A sign '+' or trailing letters give -7 without a record, while empty or null text gives -4
    // and is recorded.
    const Case kCases[] = {
        {"0", 0, 0, false},
        {"4294967295", 0, 4294967295u, false},
        {"4294967296", 0, 0, false},     // the low 32 bits of strtoul
        {"-1", 0, 4294967295u, false},
        {"-5", 0, 4294967291u, false},
        {"12a", -7, 7, false},
        {"+5", -7, 7, false},
        {"-", -7, 7, false},
        {"", -4, 7, true},
        {nullptr, -4, 7, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        ERR_Clear();
        uint32_t v = 7;
        EXPECT_EQ(TXT_Atoui(c.text, &v), c.rc);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(ERR_GetCode(), c.recorded ? c.rc : 0);
    }
    // AtouiOrZero turns any failure into 0, so "0" and bad text give the same result.
    EXPECT_EQ(TXT_AtouiOrZero("12a"), 0u);
    EXPECT_EQ(TXT_AtouiOrZero("12"), 12u);
}

TEST(TxtUtl, AtouiWithCheckRefusesLongTexts)
{
    uint32_t v = 7;
    ERR_Clear();
    // More than 10 characters are refused with -8 before any parsing, recorded under "txt_utl",
    // and v stays 7; exactly 10 digits pass.
    EXPECT_EQ(TXT_AtouiWithCheck("12345678901", &v), -8);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(ERR_GetCode(), -8);
    EXPECT_STREQ(ERR_GetFile(), "txt_utl");
    EXPECT_EQ(TXT_AtouiWithCheck("1234567890", &v), 0);
    EXPECT_EQ(v, 1234567890u);
    EXPECT_EQ(TXT_AtouiWithCheck(nullptr, &v), -4);
}

TEST(TxtUtl, AtollAndHex)
{
    int64_t ll = 0;
    // Atoll holds signed values beyond 32 bits.
    EXPECT_EQ(TXT_Atoll("-9000000000", &ll), 0);
    EXPECT_EQ(ll, -9000000000ll);
    ERR_Clear();
    EXPECT_EQ(TXT_Atoll("9x", &ll), -1);
    EXPECT_EQ(ERR_GetCode(), -1);
    EXPECT_EQ(TXT_Atoll("", &ll), -4);

    uint32_t v = 0;
    EXPECT_EQ(TXT_XAtoui("ff", &v), 0);
    EXPECT_EQ(v, 255u);
    // XAtoui accepts a "0x" prefix and stops at the first byte that is not a hex digit, returning
    // 0 with what it read so far: "0x1g" gives 1.
    EXPECT_EQ(TXT_XAtoui("0x1g", &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(TXT_XAtoui("", &v), -4);
    EXPECT_EQ(TXT_Strtol("-0x10", 16), -16);
}

TEST(TxtUtl, CaseAndCharacters)
{
    char buf[16] = "AbC-z9";
    EXPECT_EQ(TXT_Lower(buf), 0);
    EXPECT_STREQ(buf, "abc-z9");
    EXPECT_EQ(TXT_Upper(buf), 0);
    EXPECT_STREQ(buf, "ABC-Z9");
    EXPECT_EQ(TXT_ToLower(buf), 0);
    EXPECT_STREQ(buf, "abc-z9");
    // Both case functions refuse null with -11 and record it under "txt_utl".
    for (auto fn : {TXT_Lower, TXT_Upper}) {
        ERR_Clear();
        EXPECT_EQ(fn(nullptr), -11);
        EXPECT_EQ(ERR_GetCode(), -11);
        EXPECT_STREQ(ERR_GetFile(), "txt_utl");
    }

    TXT_ReplaceChar(buf, '-', '_');
    EXPECT_STREQ(buf, "abc_z9");
    EXPECT_EQ(TXT_CountChar("a.b.c", '.'), 2);
    EXPECT_EQ(TXT_CountChar("abc", '.'), 0);
    // PrefixLen counts the leading bytes the two strings share.
    EXPECT_EQ(TXT_PrefixLen("abcd", "abxy"), 2);
    EXPECT_EQ(TXT_PrefixLen("ab", "ab"), 2);
    EXPECT_EQ(TXT_PrefixLen("", "a"), 0);

    struct EditCase { const char* text; int pos; int insert_rc; const char* inserted; int delete_rc; const char* deleted; };
    // Insert returns 1 when it changed the text and 0 for a position outside 0 to the length.
    // Inserting at the length appends, but deleting there finds no character and changes nothing.
    const EditCase kEdits[] = {
        {"abc", 0, 1, "xabc", 1, "bc"},
        {"abc", 2, 1, "abxc", 1, "ab"},
        {"abc", 3, 1, "abcx", 0, "abc"},
        {"abc", 4, 0, "abc", 0, "abc"},
        {"abc", -1, 0, "abc", 0, "abc"},
        {"", 0, 1, "x", 0, ""},
    };
    for (const auto& c : kEdits) {
        SCOPED_TRACE(testing::Message() << c.text << " at " << c.pos);
        // Eight bytes leave room for the inserted character and the NUL.
        char text[8];
        strcpy(text, c.text);
        EXPECT_EQ(TXT_InsertChar(text, c.pos, 'x'), c.insert_rc);
        EXPECT_STREQ(text, c.inserted);
        strcpy(text, c.text);
        EXPECT_EQ(TXT_DeleteChar(text, c.pos), c.delete_rc);
        EXPECT_STREQ(text, c.deleted);
    }
    char rev[8];
    EXPECT_STREQ(TXT_ReverseCopy("abc", rev), "cba");
    EXPECT_STREQ(TXT_ReverseCopy("", rev), "");
}

TEST(TxtUtl, BinaryDigits)
{
    // min is the least number of digits, padded with zeros on the left. Zero with min 0 gives an
    // empty string, min is capped at 64 digits, and a min below the needed digit count is ignored.
    struct Case { uint64_t value; int min; std::string out; };
    const Case kCases[] = {
        {5, 0, "101"},
        {0, 0, ""},
        {5, 8, "00000101"},
        {1, 1, "1"},
        {0, 64, std::string(64, '0')},
        {0, 100, std::string(64, '0')},
        {UINT64_MAX, 0, std::string(64, '1')},
        {0x8000000000000000ULL, 3, "1" + std::string(63, '0')},
        {6, 63, std::string(60, '0') + "110"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.out);
        // 64 digits plus the NUL.
        char buf[65];
        EXPECT_EQ(TXT_U64ToBinStr(c.value, c.min, buf), buf);
        EXPECT_EQ(std::string(buf), c.out);
    }
}

TEST(TxtUtl, ReplaceAndDelete)
{
    struct Case { const char* src; const char* old_text; const char* new_text; int size; const char* out; };
    const Case kCases[] = {
        {"TCP,UDP", "TCP", "6", 32, "6,UDP"},
        {"aXbXc", "X", "--", 6, "a--b-"},
        {"aaa", "a", "bb", 32, "bbbbbb"},
        {"aaaa", "aa", "a", 32, "aa"},
        {"aab", "ab", "b", 32, "ab"},       // the output is not scanned again
        {"abc", "", "X", 32, "abc"},
        {"abc", "", "X", 3, "ab"},
        {"", "a", "b", 32, ""},
        {"abc", "b", "", 32, "ac"},
        {"abc", "x", "y", 1, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.src << " " << c.old_text << "->" << c.new_text);
        char dst[32];
        // The '#' fill shows whether the NUL is written at each size.
        memset(dst, '#', sizeof(dst));
        EXPECT_EQ(TXT_ReplaceAll(c.src, c.old_text, c.new_text, dst, c.size), (int)strlen(c.out));
        EXPECT_STREQ(dst, c.out);
    }
    char keep[4] = "xyz";
    // Size 0 returns 0 and leaves dst untouched.
    EXPECT_EQ(TXT_ReplaceAll("abc", "a", "b", keep, 0), 0);
    EXPECT_STREQ(keep, "xyz");

    // In place while the new text is not longer than the old one.
    char same[] = "TCP,TCP,UDP";
    TXT_ReplaceAll(same, "TCP", "6", same, sizeof(same));
    EXPECT_STREQ(same, "6,6,UDP");

    struct DelCase { const char* src; const char* old_text; const char* all; const char* first; };
    const DelCase kDel[] = {
        {"aabb", "ab", "ab", "ab"},
        {"abXab", "ab", "X", "Xab"},
        {"abc", "x", "abc", "abc"},
        {"abc", "", "abc", "abc"},
        {"", "a", "", ""},
    };
    for (const auto& c : kDel) {
        SCOPED_TRACE(testing::Message() << c.src << " - " << c.old_text);
        char buf[16];
        strcpy(buf, c.src);
        TXT_DeleteAll(buf, c.old_text, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.all);
        strcpy(buf, c.src);
        TXT_DelFirst(buf, c.old_text, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.first);
    }
    char cut[4];
    // The result "abXcdef" minus "X" is cut to fit 4 bytes, and the return 3 is the length
    // written.
    EXPECT_EQ(TXT_DelFirst("abXcdef", "X", cut, sizeof(cut)), 3);
    EXPECT_STREQ(cut, "abc");
}

TEST(TxtUtl, DelKeyLines)
{
    struct Case { const char* src; const char* key; const char* out; };
    const Case kCases[] = {
        {"a=1\r\nb=2\r\n", "a=", "b=2\r\n"},
        {"b=2\na=1\nc=3\n", "a=", "b=2\nc=3\n"},
        {"x a=1\nb", "a=", "x b"},
        {"b=2\na=1", "a=", "b=2\n"},          // no line end after the key
        {"a=1\n\nb", "a=", "b"},             // a second line-end byte goes too
        {"a=1\na=2\nb", "a=", "b"},
        {"b", "a=", "b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.src);
        char dst[32];
        EXPECT_STREQ(TXT_DelKeyLines(c.src, c.key, dst), c.out);
        char same[32];
        strcpy(same, c.src);
        // Passing the same buffer as source and destination must give the same result.
        EXPECT_STREQ(TXT_DelKeyLines(same, c.key, same), c.out);
    }
}

TEST(TxtUtl, Escape)
{
    char buf[8];
    // The size must hold the escaped text plus NUL: "a\\.b" needs 5, so 4 gives null. Even empty
    // text needs size 1.
    EXPECT_EQ(TXT_Escape("a.b", ".", buf, 4), nullptr);
    EXPECT_EQ(TXT_Escape("a.b", ".", buf, 5), buf);
    EXPECT_STREQ(buf, "a\\.b");
    EXPECT_EQ(TXT_Escape("", ".", buf, 1), buf);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(TXT_Escape("ab", ".", buf, 2), nullptr);
    EXPECT_EQ(TXT_Escape("a", ".", buf, 0), nullptr);
    // Each character of the set gets its own backslash.
    EXPECT_STREQ(TXT_Escape("a\"b'", "\"'", buf, sizeof(buf)), "a\\\"b\\'");
}

TEST(TxtUtl, RandomStrings)
{
    // The 89 characters the random helpers are checked against; the first 62 are the letters and
    // digits.
    const std::string kAll =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789~!@#$%^*()<>[]{}_+=-|\\/,.:`";
    const std::string kAlnum = kAll.substr(0, 62);
    std::string seen;
    for (int round = 0; round < 200; round++) {
        char buf[33];
        memset(buf, '#', sizeof(buf));
        // 33 bytes hold 32 characters plus NUL; a missing NUL would let '#' bytes change strlen.
        EXPECT_EQ(TXT_RandStr(buf, sizeof(buf)), buf);
        ASSERT_EQ(strlen(buf), 32u);
        for (char ch : std::string(buf)) ASSERT_NE(kAll.find(ch), std::string::npos) << ch;
        seen += buf;
        TXT_RandAlnumStr(buf, sizeof(buf));
        ASSERT_EQ(strlen(buf), 32u);
        for (char ch : std::string(buf)) ASSERT_NE(kAlnum.find(ch), std::string::npos) << ch;
        ASSERT_NE(kAll.find(TXT_RandChar()), std::string::npos);
        char one = TXT_RandCharOf("xyz");
        ASSERT_TRUE(one == 'x' || one == 'y' || one == 'z');
    }
    // 6400 draws from 89 characters reach the last ones of the alphabet too.
    EXPECT_NE(seen.find('`'), std::string::npos);
    // Finding the last characters of the alphabet shows that draws span all of it and not just a
    // prefix.
    EXPECT_NE(seen.find('\\'), std::string::npos);

    char small[4] = "abc";
    // Size 0 leaves small untouched, size 1 writes only the NUL, and size 4 writes three
    // characters.
    TXT_RandStrOf("q", small, 0);
    EXPECT_STREQ(small, "abc");
    TXT_RandStrOf("q", small, 1);
    EXPECT_STREQ(small, "");
    TXT_RandStrOf("q", small, 4);
    EXPECT_STREQ(small, "qqq");
}
