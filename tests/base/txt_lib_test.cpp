/*
 * Checks the string helpers of txt_utl.h one family at a time, each test feeding a table of inputs
 * and expecting exact pointers, lengths or words. Copy and concatenation return the length they
 * tried to build, as the BSD strl functions do. Split, trim and search helpers work either on
 * NUL-terminated text or on counted bytes that may hold a NUL. The line finders answer through the
 * out-parameters found, len and next. Failures are read back from shared error state, so each
 * error case calls ERR_Clear first and then checks ERR_GetCode and ERR_GetFile.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "err_utl.h"
#include "txt_utl.h"

TEST(TxtLib, Strlcpy)
{
    char buf[8];
    // The '#' fill makes any byte that TXT_Strlcpy leaves unwritten show up in the string
    // comparisons below.
    memset(buf, '#', sizeof(buf));
    // Size 4 leaves room for 3 characters plus the NUL, but the return is the full source length
    // 6, so a caller detects truncation by comparing it with the size.
    EXPECT_EQ(TXT_Strlcpy(buf, "abcdef", 4), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(TXT_Strlcpy(buf, "abcdef", 1), 6u);
    EXPECT_STREQ(buf, "");
    // With size 0 nothing is written, not even a NUL, so this 'z' survives, while the source
    // length is still returned.
    buf[0] = 'z';
    EXPECT_EQ(TXT_Strlcpy(buf, "abcdef", 0), 6u);
    EXPECT_EQ(buf[0], 'z');
    // A null source acts as empty text: it returns 0 and leaves an empty string.
    EXPECT_EQ(TXT_Strlcpy(buf, nullptr, 8), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(TxtLib, Strlcat)
{
    char buf[8] = "abc";
    // "abc" already uses 3 of the 5 bytes, so only 'd' and the NUL fit; the return 6 is 3 + 3, the
    // length it tried to make.
    EXPECT_EQ(TXT_Strlcat(buf, "def", 5), 6u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(TXT_Strlcat(buf, "xyz", 0), 3u);
    EXPECT_STREQ(buf, "abcd");
    char full[4] = {'a', 'b', 'c', 'd'};  // no NUL within size
    // When no NUL lies within size, the return is size plus source length, 4 + 2 = 6, and the
    // bytes are left as they were.
    EXPECT_EQ(TXT_Strlcat(full, "ef", 4), 6u);
    EXPECT_EQ(memcmp(full, "abcd", 4), 0);
}

TEST(TxtLib, SplitAndCountAgree)
{
    struct Case { const char* text; int max; std::vector<std::string> words; };
    // With max 2 the last word takes the rest of the text, inner separators and all, which gives
    // "rule   x"; max 0 yields no words.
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
        // TXT_Split writes NULs into the text it splits, so it gets a writable copy, and words
        // points into buf.
        TXT_Strlcpy(buf, c.text, sizeof(buf));
        char* words[32];
        int n = TXT_Split(buf, " ", words, c.max);
        ASSERT_EQ(n, (int)c.words.size());
        for (int i = 0; i < n; i++) EXPECT_EQ(words[i], c.words[i]);
        // TXT_CountWords is compared only when the limit of 32 cannot cut the split short.
        if (c.max == 32) {
            EXPECT_EQ(TXT_CountWords(c.text, " "), n);
        }
    }
}

TEST(TxtLib, CharSets)
{
    const char* t = "key=value";
    // Returns the first byte of t that is in the set, here '=' at index 3; an empty set never
    // matches.
    EXPECT_EQ(TXT_FindCharOf(t, "=:"), t + 3);
    EXPECT_EQ(TXT_FindCharOf(t, ""), nullptr);
    EXPECT_EQ(TXT_FindCharOf("", "="), nullptr);
    const char* s = "  x";
    // SkipChars returns the first byte outside the set, s + 2. If the count runs out while only
    // set members have been seen, as with 2 or 0, it returns null.
    EXPECT_EQ(TXT_SkipChars(s, 3, " ", 1), s + 2);
    EXPECT_EQ(TXT_SkipChars(s, 2, " ", 1), nullptr);
    EXPECT_EQ(TXT_SkipChars(s, 0, " ", 1), nullptr);

    const char data[] = {' ', '\0', ' ', 'a', ' '};
    EXPECT_EQ(TXT_SkipCharsN(data, 5, " "), data + 3);  // NUL counts as a member
    // All 3 counted bytes are members, yet the result is data + 3, one past them, not null as
    // TXT_SkipChars gives.
    EXPECT_EQ(TXT_SkipCharsN(data, 3, " "), data + 3);
    EXPECT_EQ(TXT_SkipCharsN(nullptr, 3, " "), nullptr);
    // RTrimLenN drops trailing members: the 5 bytes end in ' ', so 4 remain, while the first 3
    // bytes are all members (NUL included), so 0 remain.
    EXPECT_EQ(TXT_RTrimLenN(data, 5, " "), 4);
    EXPECT_EQ(TXT_RTrimLenN(data, 3, " "), 0);
    EXPECT_EQ(TXT_RTrimLenN(data, 0, " "), 0);

    const char* h = "ab\0cd";
    // StrnChr stops at a NUL or after n bytes. Searching for '\0' finds the terminator inside the
    // count (h + 2), but not when a count of 2 ends before it.
    EXPECT_EQ(TXT_StrnChr(h, 'b', 5), h + 1);
    EXPECT_EQ(TXT_StrnChr(h, 'c', 5), nullptr);  // stops after the NUL
    EXPECT_EQ(TXT_StrnChr(h, '\0', 5), h + 2);
    EXPECT_EQ(TXT_StrnChr(h, '\0', 2), nullptr);
    EXPECT_EQ(TXT_StrnChr(nullptr, 'a', 2), nullptr);

    const char bin[] = {'x', '\0', ':', 'y'};
    // FindCharOfN treats the NUL as an ordinary byte and finds ':' beyond it.
    EXPECT_EQ(TXT_FindCharOfN(bin, 4, ":"), bin + 2);
    EXPECT_EQ(TXT_FindCharOfN(bin, 0, ":"), nullptr);
    const char* ab = "a:b";
    EXPECT_EQ(TXT_FindCharOfStr(ab, ":"), ab + 1);
}

TEST(TxtLib, SplitByCharAndMatchKey)
{
    LSTR l, r;
    const char* t = "port=80";
    // SplitByChar sets l to the bytes before the first separator and r to the bytes after it, as
    // data/length pairs.
    TXT_SplitByChar(t, '=', &l, &r);
    EXPECT_EQ(std::string(l.data, l.len), "port");
    EXPECT_EQ(std::string(r.data, r.len), "80");
    // A trailing separator gives an empty right part whose data is not null, so "port=" and "port"
    // can be told apart.
    TXT_SplitByChar("port=", '=', &l, &r);
    EXPECT_NE(r.data, nullptr);
    EXPECT_EQ(r.len, 0u);
    // Without the separator, l covers the whole text and r.data is null.
    TXT_SplitByChar(t, ':', &l, &r);
    EXPECT_EQ(l.len, 7u);
    EXPECT_EQ(r.data, nullptr);
    // SplitByChars splits at the first byte from the set, ':' at index 1, so the '=' stays in the
    // right part.
    TXT_SplitByChars("a:b=c", "=:", &l, &r);
    EXPECT_EQ(std::string(l.data, l.len), "a");
    EXPECT_EQ(std::string(r.data, r.len), "b=c");

    // MatchKey needs the first 4 bytes to equal the key and the next byte to be '=' or the end:
    // "portx" fails on 'x', and "po" is too short.
    EXPECT_TRUE(TXT_MatchKey("port=80", "port", 4, '='));
    EXPECT_FALSE(TXT_MatchKey("portx=1", "port", 4, '='));
    EXPECT_TRUE(TXT_MatchKey("port", "port", 4, '='));
    EXPECT_FALSE(TXT_MatchKey("po", "port", 4, '='));
}

TEST(TxtLib, Trims)
{
    // del_white is the text with all white space removed, inner white space too, not just the
    // ends.
    struct Case { const char* text; const char* trim; const char* del_white; };
    const Case kCases[] = {
        {"  a b \t\r\n", "a b", "ab"},
        {"   ", "", ""},
        {"", "", ""},
        {"\va\v", "\va\v", "\va\v"},  // vertical tab is not white space
        {"x", "x", "x"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        char buf[32], dst[32];
        // Each in-place function gets a fresh copy because the one before it changed buf.
        strcpy(buf, c.text);
        EXPECT_STREQ(TXT_Trim(buf), c.trim);
        strcpy(buf, c.text);
        // TrimInPlace must return buf itself, so the trimmed text is moved to the start of the
        // buffer.
        EXPECT_EQ(TXT_TrimInPlace(buf), buf);
        EXPECT_STREQ(buf, c.trim);
        // The Copy variants read c.text, write into dst and return the result that is compared.
        EXPECT_STREQ(TXT_CopyTrim(c.text, dst), c.trim);
        strcpy(buf, c.text);
        EXPECT_STREQ(TXT_DelWhite(buf), c.del_white);
        EXPECT_STREQ(TXT_CopyDelWhite(c.text, dst), c.del_white);
    }
    char buf[] = "xxaxbxx";
    // TrimSet cuts set members only at the ends, so the inner 'x' stays.
    EXPECT_STREQ(TXT_TrimSet(buf, "x"), "axb");
    EXPECT_EQ(TXT_TrimSet(nullptr, "x"), nullptr);
    EXPECT_EQ(TXT_Trim(nullptr), nullptr);

    int len = -1;
    const char dots[] = "..ab..";
    // TrimN returns the first byte outside the set and stores the remaining length: "..ab.." gives
    // dots + 2 and len 2.
    EXPECT_EQ(TXT_TrimN(dots, 6, ".", &len), dots + 2);
    EXPECT_EQ(len, 2);
    const char nul[] = {'\0', 'a', 'b', '\0'};
    // A NUL at either end is dropped as if it were in the set, so the result is "ab" at nul + 1.
    EXPECT_EQ(TXT_TrimN(nul, 4, " ", &len), nul + 1);
    EXPECT_EQ(len, 2);
    // When every counted byte is a member, the pointer is one past them (dots + 2) and len is 0.
    EXPECT_EQ(TXT_TrimN(dots, 2, ".", &len), dots + 2);
    EXPECT_EQ(len, 0);

    const char* sw = " \t x";
    // The three white bytes are skipped to reach 'x'. With a count of 3 only white space is seen
    // and the result is null, unlike SkipCharsN.
    EXPECT_EQ(TXT_SkipWhiteN(sw, 4), sw + 3);
    EXPECT_EQ(TXT_SkipWhiteN(sw, 3), nullptr);

    char crlf[] = "a\r\nb\rc\n";
    // Every CR and LF is removed wherever it stands, not only at the end.
    EXPECT_STREQ(TXT_DelCRLF(crlf), "abc");
}

TEST(TxtLib, LfToCrLf)
{
    struct Case { const char* src; int size; const char* out; };
    // size is the whole dst capacity, NUL included. An existing CRLF is not doubled, and
    // truncation works per byte, so size 3 keeps a lone CR.
    const Case kCases[] = {
        {"a\nb\r\nc\n", 32, "a\r\nb\r\nc\r\n"},
        {"\n", 32, "\r\n"},
        {"a\nb", 4, "a\r\n"},
        {"a\nb", 3, "a\r"},
        {"abc", 1, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.src);
        char dst[32];
        // The '#' fill shows whether the terminating NUL was written.
        memset(dst, '#', sizeof(dst));
        TXT_LfToCrLf(c.src, dst, c.size);
        EXPECT_STREQ(dst, c.out);
    }
    char dst[4] = "xyz";
    // Size 0 writes nothing, so dst keeps "xyz".
    TXT_LfToCrLf("a", dst, 0);
    EXPECT_STREQ(dst, "xyz");
}

TEST(TxtLib, FindLineEnd)
{
    struct Case { const char* data; int n; int found; int len; int next; };
    // An LF ends the line, and a CR just before it is left out of len; next points past the LF.
    // Without an LF, len covers every counted byte and next is null.
    const Case kCases[] = {
        {"ab\r\ncd", 6, 1, 2, 4},
        {"\nab", 3, 1, 0, 1},
        {"\r\nab", 4, 1, 0, 2},
        {"abc", 3, 0, 3, -1},
        {"ab\0\ncd", 6, 0, 6, -1},  // the search stops at a NUL
        {"ab\n\0", 4, 1, 2, -1},     // a NUL after the LF: no next line
        {"ab\ncd", 2, 0, 2, -1},     // the LF lies beyond the counted bytes
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.data);
        // The -7 starting values show that each out-parameter gets written.
        int len = -7, found = -7;
        const char* next = c.data;
        EXPECT_EQ(TXT_FindLineEnd(c.data, c.n, &len, &found, &next), 0);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(next, c.next < 0 ? nullptr : c.data + c.next);
    }
}

// The relay scans a full 8192-byte buffer with no NUL behind it: an LF in
// the last counted byte must not make the scan read the byte after it.
TEST(TxtLib, FindLineEndStaysInsideTheCountedBytes)
{
    const int kSize = 8192;
    std::vector<char> buf(kSize, 'a');
    // The CRLF fills the last two counted bytes, so len leaves both out and next is null. The
    // vector has exactly kSize bytes, so a read past them lands outside the allocation.
    buf[kSize - 1] = '\n';
    buf[kSize - 2] = '\r';
    int len = 0, found = 0;
    const char* next = buf.data();
    EXPECT_EQ(TXT_FindLineEnd(buf.data(), kSize, &len, &found, &next), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(len, kSize - 2);
    EXPECT_EQ(next, nullptr);

    std::vector<char> one(1, '\n');
    // A lone LF with nothing after it gives an empty line and no next line.
    EXPECT_EQ(TXT_FindLineEnd(one.data(), 1, &len, &found, &next), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(next, nullptr);
}

TEST(TxtLib, GetLine)
{
    struct Case { const char* text; int found; int len; int next; };
    // A CR before an LF is dropped from len. In "a\r\r\n" only the second CR is dropped, giving
    // len 2, and an LF at the very end leaves next null.
    const Case kCases[] = {
        {"ab\r\ncd", 1, 2, 4},
        {"ab\rcd", 1, 2, 3},   // without an LF a CR ends the line
        {"ab", 0, 2, -1},
        {"ab\n", 1, 2, -1},
        {"\n\nx", 1, 0, 1},
        {"a\r\r\n", 1, 2, -1},
        {"", 0, 0, -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        int len = -7, found = -7;
        const char* next = c.text;
        EXPECT_EQ(TXT_GetLine(c.text, &len, &found, &next), 0);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(next, c.next < 0 ? nullptr : c.text + c.next);
    }
}

TEST(TxtLib, SplitAllAndSplitToStack)
{
    struct Case { const char* text; int max; std::vector<std::string> words; };
    // Unlike TXT_Split, SplitAll keeps empty fields between adjacent separators and after a
    // trailing one. At the limit it stops: "a,b,c" with max 2 yields only "a" and "b", not the
    // rest of the text.
    const Case kCases[] = {
        {"a,,b,", 8, {"a", "", "b", ""}},
        {",", 8, {"", ""}},
        {"a", 8, {"a"}},
        {"", 8, {}},
        {"a,b,c", 2, {"a", "b"}},
        {"a,b", 0, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        char buf[32];
        strcpy(buf, c.text);
        char* words[8];
        int n = TXT_SplitAll(buf, ",", words, c.max);
        ASSERT_EQ(n, (int)c.words.size());
        for (int i = 0; i < n; i++) EXPECT_EQ(words[i], c.words[i]);
    }

    struct StackCase { const char* text; std::vector<std::string> words; };
    const StackCase kStack[] = {
        {"  add rule   x ", {"add", "rule", "x"}},
        {"one", {"one"}},
        {"   ", {}},
    };
    for (const auto& c : kStack) {
        SCOPED_TRACE(c.text);
        char buf[32];
        strcpy(buf, c.text);
        // SplitToStack returns an HSTACK whose entries HSTACK_Get hands back as word pointers; the
        // caller releases it with HSTACK_Destroy.
        HSTACK* s = TXT_SplitToStack(buf, " ");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(HSTACK_Count(s), c.words.size());
        for (uint32_t i = 0; i < HSTACK_Count(s); i++) EXPECT_STREQ((char*)HSTACK_Get(s, i), c.words[i].c_str());
        HSTACK_Destroy(s);
    }
    char empty[1] = "";
    // Empty text gives null, while text of only separators gives a stack with no entries.
    EXPECT_EQ(TXT_SplitToStack(empty, " "), nullptr);

    // More words than the first block of slots.
    std::string many;
    // The 300 words each carry a trailing separator.
    for (int i = 0; i < 300; i++) many += std::to_string(i) + " ";
    HSTACK* s = TXT_SplitToStack(many.data(), " ");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(HSTACK_Count(s), 300u);
    EXPECT_STREQ((char*)HSTACK_Get(s, 299), "299");
    HSTACK_Destroy(s);
}

TEST(TxtLib, Searching)
{
    const char bin[] = {'a', 'b', '\0', 'c', 'd'};
    EXPECT_EQ(TXT_MemFindStr(bin, "cd", 5), bin + 3);  // a NUL in the buffer is just a byte
    EXPECT_EQ(TXT_MemFindStr(bin, "cd", 4), nullptr);
    // An empty needle matches at the start of the buffer.
    EXPECT_EQ(TXT_MemFindStr(bin, "", 5), bin);
    EXPECT_EQ(TXT_MemFindStr(bin, "x", 5), nullptr);

    const char* head = "xxHoSt: a";
    // MemFindStrCase ignores case, so "HoSt" matches "host" at index 2.
    EXPECT_EQ(TXT_MemFindStrCase(head, "host", 9), head + 2);
    const char nulhost[] = {'a', '\0', 'h', 'o', 's', 't'};
    EXPECT_EQ(TXT_MemFindStrCase(nulhost, "host", 6), nullptr);  // stops at the NUL

    const char* file = "file.tar.gz";
    // EndsWith compares only the first 3 bytes of the suffix, so ".gzip" matches like ".gz". It
    // returns where the suffix starts, and null when the text is shorter than the count.
    EXPECT_EQ(TXT_EndsWith(file, ".gz", 3), file + 8);
    EXPECT_EQ(TXT_EndsWith(file, ".gzip", 3), file + 8);
    EXPECT_EQ(TXT_EndsWith("gz", ".gz", 3), nullptr);
    EXPECT_EQ(TXT_EndsWith(file, ".bz", 3), nullptr);

    const char* dots = "a.b.c";
    // StrnRChr finds the last match within the first n bytes; a count of 100 runs past the text
    // and stops at its NUL.
    EXPECT_EQ(TXT_StrnRChr(dots, '.', 3), dots + 1);
    EXPECT_EQ(TXT_StrnRChr(dots, '.', 5), dots + 3);
    EXPECT_EQ(TXT_StrnRChr(dots, '.', 100), dots + 3);
    EXPECT_EQ(TXT_StrnRChr(dots, '.', 0), nullptr);
    EXPECT_EQ(TXT_StrRChr(dots, '.'), dots + 3);
    EXPECT_EQ(TXT_StrRChr(dots, 'x'), nullptr);

    // NthChr with 0 returns the text itself, and n counts matches from there, so a third '.' that
    // does not exist gives null.
    EXPECT_EQ(TXT_NthChr(dots, '.', 0), dots);
    EXPECT_EQ(TXT_NthChr(dots, '.', 1), dots + 1);
    EXPECT_EQ(TXT_NthChr(dots, '.', 2), dots + 3);
    EXPECT_EQ(TXT_NthChr(dots, '.', 3), nullptr);
    EXPECT_EQ(TXT_NthChr(nullptr, '.', 1), nullptr);
}

TEST(TxtLib, FindBracket)
{
    // recorded tells whether the failure code must also be left in the error state.
    struct Case { const char* data; int rc; int open; int close; bool recorded; };
    const Case kCases[] = {
        {"x(a(b)c)d", 0, 1, 7, false},
        {"()", 0, 0, 1, false},
        {"a(b)(c)", 0, 1, 3, false},
        {")(", -1, 0, 0, true},
        {"((a)", -20, 0, 0, false},
        {"abc", -20, 0, 0, false},
        {"", -20, 0, 0, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.data);
        ERR_Clear();
        const char* open = nullptr;
        const char* close = nullptr;
        // With nesting, the outermost pair matches, and of separate pairs the first one wins.
        EXPECT_EQ(TXT_FindBracket(c.data, (int)strlen(c.data), "()", &open, &close), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(open, c.data + c.open);
            EXPECT_EQ(close, c.data + c.close);
        }
        // Success and the -20 result leave the cleared code at 0; only the stray closing bracket
        // records its code, under the module name "txt_lib".
        EXPECT_EQ(ERR_GetCode(), c.recorded ? c.rc : 0);
        if (c.recorded) {
            EXPECT_STREQ(ERR_GetFile(), "txt_lib");
        }
    }
}
