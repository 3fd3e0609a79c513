/*
 * Checks the byte-buffer helpers from mem_utl against hand-worked tables. It covers plain and
 * case-blind search, single-byte and set searches, case-blind compare, all-zero and all-0xFF
 * checks, a streaming matcher fed chunk by chunk, in-place rotation and moves, hex dumps into a
 * buffer or through a line callback, and big-endian field access. OffsetIn turns each returned
 * pointer into an offset, so a table can hold -1 for NULL. The streaming matcher is also compared
 * with memmem over thousands of random streams. Several tables pass zero or negative lengths,
 * which the helpers treat as empty input.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "capture.h"
#include "err_utl.h"
#include "mem_utl.h"

namespace {

// Offset of a found pointer, or -1 for NULL.
long OffsetIn(const std::string& data, const void* found)
{
    // Pointer difference from the start of data: a match at data.data() + 3 gives 3. The result
    // means something only when found points into data.
    return found ? (long)((const char*)found - data.data()) : -1;
}

// CollectLine appends to this vector and PrintHexLines reads it back. It lives across tests, so
// each use clears it before calling a printer.
std::vector<std::string> g_lines;
void CollectLine(const char* line) { g_lines.emplace_back(line); }

// Builds n bytes counting up from 0, so Bytes(40) holds 0x00 to 0x27 and each hex entry shows its
// own index.
std::string Bytes(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        s.push_back((char)i);
    }
    return s;
}

}  // namespace

TEST(MemUtl, FindAndCaseFind)
{
    // at is the expected MEM_Find offset and case_at the MEM_CaseFind offset, with -1 for no
    // match. Only the "xHOST: a" / "host" row tells them apart: MEM_Find is case-sensitive and
    // misses, while MEM_CaseFind matches "HOST" at 1.
    struct Case { std::string data; std::string pattern; long at; long case_at; };
    const Case kCases[] = {
        {"abcabd", "abd", 3, 3},
        {"abcabd", "bd", 4, 4},             // at the very end
        {"abc", "abcd", -1, -1},            // pattern longer than the data
        {"abc", "abc", 0, 0},
        {"abc", "x", -1, -1},
        {"Host: a\r\n\r\n", "\r\n\r\n", 7, 7},
        {"xHOST: a", "host", -1, 1},
        {"aaab", "aab", 1, 1},
        {std::string("a\0b", 3), std::string("\0b", 2), 1, 1},
        {"abc", "", 0, 0},                  // an empty pattern is at the start
        {"", "", 0, 0},
        {"", "a", -1, -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.data + " / " + c.pattern);
        const char* d = c.data.data();
        // Both searches take explicit lengths rather than NUL-terminated text, which is why the
        // "a\0b" row can match across the NUL byte.
        EXPECT_EQ(OffsetIn(c.data, MEM_Find(d, (uint32_t)c.data.size(), c.pattern.data(),
                                            (uint32_t)c.pattern.size())), c.at);
        EXPECT_EQ(OffsetIn(c.data, MEM_CaseFind(d, (uint32_t)c.data.size(), c.pattern.data(),
                                                (uint32_t)c.pattern.size())), c.case_at);
    }
}

TEST(MemUtl, FindCharAndCharOf)
{
    std::string s = "key: value";
    // ':' sits at index 3 of "key: value". With length 3 the search covers only "key" and fails,
    // and length 0 fails even for the first byte.
    EXPECT_EQ(OffsetIn(s, MEM_FindChar(s.data(), (uint32_t)s.size(), ':')), 3);
    EXPECT_EQ(OffsetIn(s, MEM_FindChar(s.data(), 3, ':')), -1);
    EXPECT_EQ(OffsetIn(s, MEM_FindChar(s.data(), 0, 'k')), -1);
    // MEM_FindCharOf returns the first data byte that is in the set. " :" hits ':' at 3 before the
    // space at 4, "zv" hits 'v' at 5, and a set length of 0 matches nothing.
    EXPECT_EQ(OffsetIn(s, MEM_FindCharOf(s.data(), (uint32_t)s.size(), " :", 2)), 3);
    EXPECT_EQ(OffsetIn(s, MEM_FindCharOf(s.data(), (uint32_t)s.size(), "zv", 2)), 5);
    EXPECT_EQ(OffsetIn(s, MEM_FindCharOf(s.data(), (uint32_t)s.size(), "zq", 2)), -1);
    EXPECT_EQ(OffsetIn(s, MEM_FindCharOf(s.data(), (uint32_t)s.size(), "k", 0)), -1);
}

TEST(MemUtl, CaseCmpAndAllBytes)
{
    // The table checks only the sign of the result. "\xff" ranking above "a" shows bytes are not
    // compared as signed char, and "b" above "A" shows case is folded before comparing.
    struct Case { const char* a; const char* b; int sign; };
    const Case kCases[] = {
        {"ABC", "abd", -1}, {"abc", "ab", 1}, {"ab", "abc", -1}, {"HoSt", "host", 0},
        {"", "", 0}, {"\xff", "a", 1}, {"b", "A", 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        int r = MEM_CaseCmp(c.a, (uint32_t)strlen(c.a), c.b, (uint32_t)strlen(c.b));
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    // Exact values: an equal prefix with the first text longer gives 1, and a differing byte gives
    // the difference of the folded bytes, here 'c' - 'd' = -1.
    EXPECT_EQ(MEM_CaseCmp("abc", 3, "ab", 2), 1);
    EXPECT_EQ(MEM_CaseCmp("ABC", 3, "abd", 3), 'c' - 'd');

    // mixed is {0, 0xff}, so its first byte alone is all zero and its second byte alone is all
    // 0xFF.
    const uint8_t zero[4] = {0, 0, 0, 0}, ff[3] = {0xff, 0xff, 0xff}, mixed[2] = {0, 0xff};
    EXPECT_EQ(MEM_IsAllZero(zero, 4), 1);
    EXPECT_EQ(MEM_IsAllZero(mixed, 2), 0);
    EXPECT_EQ(MEM_IsAllZero(mixed, 1), 1);
    EXPECT_EQ(MEM_IsAllZero(mixed, 0), 1);
    // Zero and negative lengths check no bytes and report 1.
    EXPECT_EQ(MEM_IsAllZero(mixed, -3), 1);
    EXPECT_EQ(MEM_IsAllFF(ff, 3), 1);
    EXPECT_EQ(MEM_IsAllFF(mixed, 2), 0);
    EXPECT_EQ(MEM_IsAllFF(mixed + 1, 1), 1);
    EXPECT_EQ(MEM_IsAllFF(zero, -1), 1);
}

TEST(MemUtl, SeekFeedAcrossChunks)
{
    // Holds the pattern and any partial match between feeds. MEM_SeekInit must run before the
    // first feed and again for each new pattern.
    MEM_SEEK seek;
    uint32_t off = 99;
    MEM_SeekInit(&seek, "\r\n\r\n", 4);
    // -20 means the pattern is not complete yet. The first "\r\n" is carried as a partial match,
    // the second feed completes it, and off reports 0, the start in the whole stream.
    EXPECT_EQ(MEM_SeekFeed(&seek, "\r\n", 2, &off), -20);
    EXPECT_EQ(MEM_SeekFeed(&seek, "\r\n", 2, &off), 0);
    EXPECT_EQ(off, 0u);

    // A partial match that overlaps the occurrence.
    MEM_SeekInit(&seek, "aab", 3);
    // After "aa" two bytes are pending. "ab" breaks that match, but the overlap "a" + "ab"
    // completes it, so off is 1 counted from the first byte ever fed.
    EXPECT_EQ(MEM_SeekFeed(&seek, "aa", 2, &off), -20);
    EXPECT_EQ(MEM_SeekFeed(&seek, "ab", 2, &off), 0);
    EXPECT_EQ(off, 1u);

    // An empty pattern is found at once, at offset 0.
    MEM_SeekInit(&seek, "", 0);
    EXPECT_EQ(MEM_SeekFeed(&seek, "xyz", 3, &off), 0);
    EXPECT_EQ(off, 0u);

    MEM_SeekInit(&seek, "GET", 3);
    // An empty chunk changes nothing. "GET" starts at stream offset 2, after "xx", and is reported
    // only by the feed that brings its last byte "T".
    EXPECT_EQ(MEM_SeekFeed(&seek, "", 0, &off), -20);
    EXPECT_EQ(MEM_SeekFeed(&seek, "xxG", 3, &off), -20);
    EXPECT_EQ(MEM_SeekFeed(&seek, "E", 1, &off), -20);
    EXPECT_EQ(MEM_SeekFeed(&seek, "T /", 3, &off), 0);
    EXPECT_EQ(off, 2u);
}

// The streaming matcher against memmem over the joined stream: random
// streams over a small alphabet (so partial matches overlap all the time),
// self-overlapping patterns, and random chunk splits including empty ones.
TEST(MemUtl, SeekFeedMatchesMemmem)
{
    // The fixed seed makes every round reproducible, and the trace below prints the pattern and
    // stream of a failing round.
    std::mt19937 rng(20240611);
    const std::vector<std::string> kFixed = {"aab", "abab", "aaaa", "abaab", "aabaaab", "abcabcabd",
                                             "\r\n\r\n", "a", "ba"};
    for (int round = 0; round < 4000; round++) {
        // Two- or three-symbol alphabets make partial matches and restarts frequent.
        std::string alphabet = round % 3 == 0 ? "ab" : (round % 3 == 1 ? "abc" : "\r\na");
        std::string pattern;
        if (round % 2 == 0) {
            pattern = kFixed[rng() % kFixed.size()];
        } else {
            // Random patterns are 1 to 7 bytes long; streams are 0 to 79 bytes.
            size_t plen = 1 + rng() % 7;
            for (size_t i = 0; i < plen; i++) {
                pattern.push_back(alphabet[rng() % alphabet.size()]);
            }
        }
        std::string stream;
        size_t slen = rng() % 80;
        for (size_t i = 0; i < slen; i++) {
            stream.push_back(alphabet[rng() % alphabet.size()]);
        }
        // memmem over the joined stream gives the reference offset of the first occurrence, or -1.
        const void* hit = memmem(stream.data(), stream.size(), pattern.data(), pattern.size());
        long expect = hit ? (long)((const char*)hit - stream.data()) : -1;

        MEM_SEEK seek;
        MEM_SeekInit(&seek, pattern.data(), (uint32_t)pattern.size());
        size_t pos = 0;
        long got = -1;
        size_t reported_end = 0;
        // The second condition gives an empty stream exactly one feed, of an empty chunk.
        while (pos < stream.size() || (pos == 0 && stream.empty())) {
            // Chunks are 0 to 8 bytes, so empty chunks also occur mid-stream. min keeps the last
            // chunk inside the stream.
            size_t n = std::min(stream.size() - pos, (size_t)(rng() % 9));
            std::string chunk = stream.substr(pos, n);  // the chunk dies after the call
            uint32_t off = 0;
            int r = MEM_SeekFeed(&seek, chunk.data(), (uint32_t)chunk.size(), &off);
            pos += n;
            if (r == 0) {
                // off counts from the start of the whole stream, not from the current chunk.
                got = off;
                reported_end = pos;
                break;
            }
            ASSERT_EQ(r, -20);
            // An empty stream needs only its single empty feed, so stop after it.
            if (stream.empty()) {
                break;
            }
        }
        SCOPED_TRACE("pattern " + pattern + " stream " + stream);
        ASSERT_EQ(got, expect);
        if (got >= 0) {
            // Reported with the chunk that holds the occurrence's last byte.
            size_t last = (size_t)got + pattern.size();
            // reported_end is the stream position after the reporting chunk. It must lie at or
            // past the occurrence's end, and less than one largest chunk (9 bytes) beyond it.
            EXPECT_GE(reported_end, last);
            EXPECT_LT(reported_end - last, 9u);
        }
    }
}

TEST(MemUtl, SwapByOff)
{
    // MEM_SwapByOff rotates the buffer left by offset, so 2 moves "ab" to the end and gives
    // "cdefab". An offset of 0, of the full length 6 or more, or a negative offset leaves the
    // buffer unchanged and still returns 0.
    struct Case { int offset; const char* after; };
    const Case kCases[] = {
        {2, "cdefab"}, {3, "defabc"}, {1, "bcdefa"}, {5, "fabcde"},
        {6, "abcdef"}, {7, "abcdef"}, {0, "abcdef"}, {-1, "abcdef"}, {-6, "abcdef"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.offset);
        char buf[] = "abcdef";
        EXPECT_EQ(MEM_SwapByOff(buf, 6, c.offset), 0);
        EXPECT_STREQ(buf, c.after);
    }
}

TEST(MemUtl, MoveDataRotatesTheRegion)
{
    // MoveData shifts the len bytes at from by shift places, and the bytes passed over fill the
    // gap: {2,2,2} turns "ab[cd]ef" into "abefcd". MEM_MoveDataTo takes the target address instead
    // of a shift and must give the same text.
    struct Case { int from; int len; int shift; const char* after; };
    const Case kCases[] = {
        {2, 2, 2, "abefcd"}, {2, 2, -2, "cdabef"}, {2, 2, 1, "abecdf"}, {2, 2, 0, "abcdef"},
        {0, 1, 5, "bcdefa"}, {5, 1, -5, "fabcde"}, {1, 4, 1, "afbcde"}, {3, 0, 2, "abcdef"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.shift));
        char buf[] = "abcdef";
        EXPECT_EQ(MEM_MoveData(buf + c.from, (uint32_t)c.len, c.shift), 0);
        EXPECT_STREQ(buf, c.after);
        char buf2[] = "abcdef";
        EXPECT_EQ(MEM_MoveDataTo(buf2 + c.from, (uint32_t)c.len, buf2 + c.from + c.shift), 0);
        EXPECT_STREQ(buf2, c.after);
    }
}

TEST(MemUtl, CopyReverseSwapReplace)
{
    char buf[] = "abcdef";
    // MEM_Copy handles overlap: copying "abcd" one place right gives "aabcd", followed by the
    // untouched 'f'.
    MEM_Copy(buf + 1, buf, 4);  // overlapping
    EXPECT_STREQ(buf, "aabcdf");
    // rev is zeroed so its fourth byte terminates the three reversed bytes.
    char rev[4] = {0};
    MEM_ReverseCopy("xyz", 3, rev);
    EXPECT_STREQ(rev, "zyx");
    // A zero length writes nothing, so rev keeps "zyx".
    MEM_ReverseCopy("xyz", 0, rev);
    EXPECT_STREQ(rev, "zyx");
    char a[] = "123", b[] = "abc";
    MEM_Swap(a, b, 3);
    EXPECT_STREQ(a, "abc");
    EXPECT_STREQ(b, "123");
    char text[] = "a-b-c";
    // MEM_ReplaceFirstByte returns how many bytes it changed, at most 1. MEM_ReplaceByte returns
    // the count of all bytes it replaced: one '-' remains here, and then two '+' become '/'.
    EXPECT_EQ(MEM_ReplaceFirstByte(text, 5, '-', '+'), 1);
    EXPECT_STREQ(text, "a+b-c");
    EXPECT_EQ(MEM_ReplaceByte(text, 5, '-', '+'), 1);
    EXPECT_EQ(MEM_ReplaceByte(text, 5, '+', '/'), 2);
    EXPECT_STREQ(text, "a/b/c");
    EXPECT_EQ(MEM_ReplaceFirstByte(text, 5, '-', '+'), 0);
    // A negative length replaces nothing and returns 0.
    EXPECT_EQ(MEM_ReplaceByte(text, -1, '/', '+'), 0);
}

TEST(MemUtl, HexStrRoomRules)
{
    std::string data = Bytes(40);
    char buf[256];
    // 49 bytes hold exactly one line of 16 entries.
    EXPECT_EQ(MEM_HexStr(data.data(), 40, buf, 49), 16);
    EXPECT_STREQ(buf, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n");
    // A larger buffer keeps going; the last entry ends the text with a line feed.
    EXPECT_EQ(MEM_HexStr(data.data(), 17, buf, sizeof(buf)), 17);
    EXPECT_STREQ(buf, "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n10\n");
    // Seven bytes fit two entries, "ab cd\n" plus the NUL, but not the third. The last entry
    // written still ends with a line feed.
    EXPECT_EQ(MEM_HexStr("\xab\xcd\xef", 3, buf, 7), 2);
    EXPECT_STREQ(buf, "ab cd\n");
    EXPECT_EQ(MEM_HexStr("\xab", 1, buf, 4), 1);
    EXPECT_STREQ(buf, "ab\n");
    strcpy(buf, "keep");
    // Three bytes cannot hold one entry and its NUL, so the result is 0 and buf is untouched. A
    // zero length also writes nothing.
    EXPECT_EQ(MEM_HexStr("\xab", 1, buf, 3), 0);
    EXPECT_EQ(MEM_HexStr("\xab", 0, buf, 64), 0);
    EXPECT_STREQ(buf, "keep");

    // The array form uses five characters per entry ("0x00,"), so 16 entries plus the line feed
    // and the NUL need 82 bytes.
    EXPECT_EQ(MEM_HexArrayStr(data.data(), 40, buf, 82), 16);
    EXPECT_STREQ(buf, "0x00,0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0a,0x0b,0x0c,0x0d,0x0e,0x0f,\n");
    EXPECT_EQ(MEM_HexArrayStr("\x01\xff", 2, buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "0x01,0xff,\n");
    // Seven bytes fit only "0x01,\n" and the NUL.
    EXPECT_EQ(MEM_HexArrayStr("\x01\xff", 2, buf, 7), 1);
    EXPECT_STREQ(buf, "0x01,\n");
    strcpy(buf, "keep");
    // Six bytes cannot hold one entry with its line feed and NUL, so buf is left alone.
    EXPECT_EQ(MEM_HexArrayStr("\x01", 1, buf, 6), 0);
    EXPECT_STREQ(buf, "keep");
}

TEST(MemUtl, PrintHexLines)
{
    std::string data = Bytes(40);
    g_lines.clear();
    // One line per 16 bytes goes to the callback, so 17 bytes give a full line and a line holding
    // only 0x10.
    MEM_PrintHex(data.data(), 17, CollectLine);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[1], "10\n");

    g_lines.clear();
    // 40 bytes split into 16 + 16 + 8 entries.
    MEM_PrintHex(data.data(), 40, CollectLine);
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[2], "20 21 22 23 24 25 26 27\n");

    g_lines.clear();
    // The array printer splits the same way: 18 bytes give 16 + 2 entries.
    MEM_PrintHexArray(data.data(), 18, CollectLine);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[1], "0x10,0x11,\n");

    g_lines.clear();
    MEM_PrintHex(data.data(), 0, CollectLine);
    MEM_PrintHex(data.data(), -5, CollectLine);
    EXPECT_TRUE(g_lines.empty());

    // With a null callback the lines go to stdout, where Capture collects them.
    tarn_test::Capture out(stdout);
    MEM_PrintHex(data.data(), 17, nullptr);
    EXPECT_EQ(out.Take(), "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n10\n");
    MEM_PrintHexArray("\x7f", 1, nullptr);
    EXPECT_EQ(out.Take(), "0x7f,\n");
}

TEST(MemUtl, BigEndianFieldsAtAnyAlignment)
{
    const uint8_t bytes[] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xff};
    struct Case { int at; uint16_t be16; uint32_t be24, be32; };
    const Case kCases[] = {
        {0, 0x0012, 0x001234, 0x00123456},
        {1, 0x1234, 0x123456, 0x12345678},
        {3, 0x5678, 0x56789a, 0x56789aff},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(MEM_GetBe16(bytes + c.at), c.be16);
        // Be24 reads three bytes into the low bits: at offset 1 that is 0x123456.
        EXPECT_EQ(MEM_GetBe24(bytes + c.at), c.be24);
        EXPECT_EQ(MEM_GetBe32(bytes + c.at), c.be32);
        // Written back at the same place in a buffer of 0xEE, the fields
        // give the same bytes and touch none beside them.
        for (int width : {2, 4}) {
            SCOPED_TRACE(width);
            uint8_t out[sizeof(bytes) + 2];
            memset(out, 0xEE, sizeof(out));
            // The write starts one byte later in out, so out[c.at] is the byte before the field
            // and out[1 + c.at + width] the byte after it. Both must stay 0xEE. The returned
            // pointer is just past the field.
            uint8_t* end = width == 2 ? MEM_PutBe16(out + 1 + c.at, c.be16) : MEM_PutBe32(out + 1 + c.at, c.be32);
            EXPECT_EQ(end, out + 1 + c.at + width);
            EXPECT_EQ(memcmp(out + 1 + c.at, bytes + c.at, width), 0);
            EXPECT_EQ(out[c.at], 0xEE);
            EXPECT_EQ(out[1 + c.at + width], 0xEE);
        }
    }
    // The last two bytes can be read without running past the array.
    EXPECT_EQ(MEM_GetBe16(bytes + 5), 0x9aff);
}
