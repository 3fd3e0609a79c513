#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "txt_utl.h"

TEST(TxtLib, Strlcpy)
{
    char buf[8];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(TXT_Strlcpy(buf, "abcdef", 4), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(TXT_Strlcpy(buf, "abcdef", 1), 6u);
    EXPECT_STREQ(buf, "");
    buf[0] = 'z';
    EXPECT_EQ(TXT_Strlcpy(buf, "abcdef", 0), 6u);
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(TXT_Strlcpy(buf, nullptr, 8), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(TxtLib, Strlcat)
{
    char buf[8] = "abc";
    EXPECT_EQ(TXT_Strlcat(buf, "def", 5), 6u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(TXT_Strlcat(buf, "xyz", 0), 3u);
    EXPECT_STREQ(buf, "abcd");
    char full[4] = {'a', 'b', 'c', 'd'};  // no NUL within size
    EXPECT_EQ(TXT_Strlcat(full, "ef", 4), 6u);
    EXPECT_EQ(memcmp(full, "abcd", 4), 0);
}

TEST(TxtLib, SplitAndCountAgree)
{
    struct Case { const char* text; int max; std::vector<std::string> words; };
    const Case kCases[] = {
        {"  add   rule x", 32, {"add", "rule", "x"}},
        {"  add   rule   x", 2, {"add", "rule   x"}},
        {"del all-rule", 32, {"del", "all-rule"}},
        {"del  all-rule ", 32, {"del", "all-rule"}},
        {"   ", 32, {}},
        {"", 32, {}},
        {"a b", 0, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        char buf[64];
        TXT_Strlcpy(buf, c.text, sizeof(buf));
        char* words[32];
        int n = TXT_Split(buf, " ", words, c.max);
        ASSERT_EQ(n, (int)c.words.size());
        for (int i = 0; i < n; i++) EXPECT_EQ(words[i], c.words[i]);
        if (c.max == 32) {
            EXPECT_EQ(TXT_CountWords(c.text, " "), n);
        }
    }
}

TEST(TxtLib, CharSets)
{
    const char* t = "key=value";
    EXPECT_EQ(TXT_FindCharOf(t, "=:"), t + 3);
    EXPECT_EQ(TXT_FindCharOf(t, ""), nullptr);
    EXPECT_EQ(TXT_FindCharOf("", "="), nullptr);
    const char* s = "  x";
    EXPECT_EQ(TXT_SkipChars(s, 3, " ", 1), s + 2);
    EXPECT_EQ(TXT_SkipChars(s, 2, " ", 1), nullptr);
    EXPECT_EQ(TXT_SkipChars(s, 0, " ", 1), nullptr);

    const char data[] = {' ', '\0', ' ', 'a', ' '};
    EXPECT_EQ(TXT_SkipCharsN(data, 5, " "), data + 3);  // NUL counts as a member
    EXPECT_EQ(TXT_SkipCharsN(data, 3, " "), data + 3);
    EXPECT_EQ(TXT_SkipCharsN(nullptr, 3, " "), nullptr);
    EXPECT_EQ(TXT_RTrimLenN(data, 5, " "), 4);
    EXPECT_EQ(TXT_RTrimLenN(data, 3, " "), 0);
    EXPECT_EQ(TXT_RTrimLenN(data, 0, " "), 0);

    const char* h = "ab\0cd";
    EXPECT_EQ(TXT_StrnChr(h, 'b', 5), h + 1);
    EXPECT_EQ(TXT_StrnChr(h, 'c', 5), nullptr);  // stops after the NUL
    EXPECT_EQ(TXT_StrnChr(h, '\0', 5), h + 2);
    EXPECT_EQ(TXT_StrnChr(h, '\0', 2), nullptr);
    EXPECT_EQ(TXT_StrnChr(nullptr, 'a', 2), nullptr);

    const char bin[] = {'x', '\0', ':', 'y'};
    EXPECT_EQ(TXT_FindCharOfN(bin, 4, ":"), bin + 2);
    EXPECT_EQ(TXT_FindCharOfN(bin, 0, ":"), nullptr);
    const char* ab = "a:b";
    EXPECT_EQ(TXT_FindCharOfStr(ab, ":"), ab + 1);
}

TEST(TxtLib, SplitByCharAndMatchKey)
{
    LSTR l, r;
    const char* t = "port=80";
    TXT_SplitByChar(t, '=', &l, &r);
    EXPECT_EQ(std::string(l.data, l.len), "port");
    EXPECT_EQ(std::string(r.data, r.len), "80");
    TXT_SplitByChar("port=", '=', &l, &r);
    EXPECT_NE(r.data, nullptr);
    EXPECT_EQ(r.len, 0u);
    TXT_SplitByChar(t, ':', &l, &r);
    EXPECT_EQ(l.len, 7u);
    EXPECT_EQ(r.data, nullptr);
    TXT_SplitByChars("a:b=c", "=:", &l, &r);
    EXPECT_EQ(std::string(l.data, l.len), "a");
    EXPECT_EQ(std::string(r.data, r.len), "b=c");

    EXPECT_TRUE(TXT_MatchKey("port=80", "port", 4, '='));
    EXPECT_FALSE(TXT_MatchKey("portx=1", "port", 4, '='));
    EXPECT_TRUE(TXT_MatchKey("port", "port", 4, '='));
    EXPECT_FALSE(TXT_MatchKey("po", "port", 4, '='));
}
