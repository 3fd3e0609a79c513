/*
 * Tests the length-delimited string helpers (LSTR) and the IP text parsers against tables of
 * inputs and expected outputs. Slices are built from C strings by S and read back by Str, which
 * renders a null data pointer as "<absent>" so that a missing part and an empty one can be told
 * apart. Each table runs in a loop under SCOPED_TRACE naming the input, so a failure reports the
 * row that broke. The IP parser tests fill their outputs with sentinel values first, so they can
 * check that a refused input writes nothing.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "lstr_utl.h"

namespace {

// The length comes from strlen, so the slice never includes the terminating NUL; slices with
// embedded NULs are written as brace initialisers with an explicit length instead.
LSTR S(const char* text) { return {text, (uint32_t)strlen(text)}; }

// A null data pointer gives "<absent>" whatever the length, while {"x", 0} gives the empty string;
// the split and key-value expectations rely on this difference.
std::string Str(const LSTR& s) { return s.data ? std::string(s.data, s.len) : "<absent>"; }

}  // namespace

TEST(LstrUtl, TrimAndSearch)
{
    LSTR out;
    LSTR src = S(" \tab c\r\n");
    // Trimming works from both ends: the leading space and tab and the trailing CR LF go, and the
    // inner space of "ab c" stays.
    LSTR_Trim(&src, " \t\r\n", &out);
    EXPECT_EQ(Str(out), "ab c");
    // A NUL byte inside the slice belongs to every set.
    LSTR nul = {"\0ab\0", 4};
    LSTR_Trim(&nul, " ", &out);
    EXPECT_EQ(Str(out), "ab");
    LSTR none = {nullptr, 0};
    LSTR_Trim(&none, " ", &out);
    // A null input gives a null output rather than an empty slice over some pointer.
    EXPECT_EQ(out.data, nullptr);

    LSTR s = {"a=b\0=c", 6};
    // The first '=' is found at offset 1, inside the stated length of 6.
    EXPECT_EQ(LSTR_Chr(&s, '='), s.data + 1);
    EXPECT_EQ(LSTR_Chr(&s, 'c'), nullptr);        // the scan stops at the NUL
    EXPECT_EQ(LSTR_Strrchr(&s, '='), s.data + 4);  // this one does not
    LSTR empty = {"x", 0};
    // A zero-length slice finds nothing, even though its data pointer points at an 'x'.
    EXPECT_EQ(LSTR_Strrchr(&empty, 'x'), nullptr);
    LSTR hay = S("GET /index.html");
    EXPECT_EQ(LSTR_FindStr(&hay, "index"), hay.data + 5);
    // An empty needle matches at the start of the haystack.
    EXPECT_EQ(LSTR_FindStr(&hay, ""), hay.data);
    // "html!" would need one byte past the slice's end, so it does not match even though "html"
    // does.
    EXPECT_EQ(LSTR_FindStr(&hay, "html!"), nullptr);
}

TEST(LstrUtl, Split)
{
    // right is "<absent>" when the separator is missing, so Str shows the right part stays null in
    // that case.
    struct Case { const char* text; const char* left; const char* right; };
    const Case kCases[] = {
        {"k=v", "k", "v"},
        {"k=", "k", ""},
        {"k", "k", "<absent>"},
        {"=v", "", "v"},
        {"a=b=c", "a", "b=c"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        LSTR src = S(c.text), l, r;
        // The split happens at the first separator only, so "a=b=c" keeps "b=c" whole on the
        // right.
        LSTR_Split(&src, '=', &l, &r);
        EXPECT_EQ(Str(l), c.left);
        EXPECT_EQ(Str(r), c.right);
    }
    // The right part of "k=" is empty but present.
    LSTR src = S("k="), l, r;
    LSTR_Split(&src, '=', &l, &r);
    EXPECT_NE(r.data, nullptr);
    // Splitting into the source itself.
    LSTR_Split(&src, '=', &src, &r);
    // The left output may be the source itself: src is read before it is overwritten and ends up
    // as "k".
    EXPECT_EQ(Str(src), "k");

    LSTR range = S("1 - 5"), lo, hi;
    // The split happens at the first byte that belongs to the set, and the blanks around it are
    // not trimmed.
    LSTR_SplitByChars(&range, "-/", &lo, &hi);
    EXPECT_EQ(Str(lo), "1 ");
    EXPECT_EQ(Str(hi), " 5");

    // max caps how many parts are written into the array.
    struct AllCase { const char* text; int max; std::vector<std::string> parts; };
    const AllCase kAll[] = {
        {"a,,b", 8, {"a", "", "b"}},
        {"a,", 8, {"a"}},
        {"", 8, {}},
        {"a,b,c", 2, {"a", "b"}},
    };
    for (const auto& c : kAll) {
        SCOPED_TRACE(c.text);
        LSTR all = S(c.text);
        LSTR parts[8];
        // From the table: an empty middle field counts ("a,,b" gives 3 parts), a trailing
        // separator adds no empty last part, empty input gives 0, and with max 2 the rest after
        // the second part is dropped rather than kept in the last part.
        int n = LSTR_SplitAll(&all, ',', parts, c.max);
        // ASSERT rather than EXPECT, so the loop below never reads parts that were not filled.
        ASSERT_EQ(n, (int)c.parts.size());
        for (int i = 0; i < n; i++) EXPECT_EQ(Str(parts[i]), c.parts[i]);
    }
}

TEST(LstrUtl, UnquoteAndDelCRLF)
{
    struct Case { const char* text; const char* out; };
    // One quote of either kind is stripped at each end, and the two need not match ("\"a'" gives
    // "a"). A lone quote leaves an empty slice, and a quote inside the text stays.
    const Case kCases[] = {
        {"\"x", "x"}, {"'a'", "a"}, {"\"a'", "a"}, {"\"", ""}, {"", ""}, {"a\"b", "a\"b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        LSTR s = S(c.text);
        // The return value is the new length.
        EXPECT_EQ(LSTR_Unquote(&s), strlen(c.out));
        EXPECT_EQ(Str(s), c.out);
    }
    // A writable array, because the result "abc" comes from bytes that were spread out, so the
    // remaining bytes are moved together in place.
    char buf[] = "a\r\nb\nc\r";
    LSTR s = S(buf);
    LSTR_DelCRLF(&s);
    EXPECT_EQ(Str(s), "abc");
}

TEST(LstrUtl, Compare)
{
    struct Case { const char* a; const char* b; int cmp; int casecmp; };
    // cmp is the expected exact value, not only its sign: a proper prefix gives -1 or 1, and
    // differing bytes give their difference ('o' - 'O' for "Host" against "HOST").
    const Case kCases[] = {
        {"ab", "abc", -1, -1},
        {"abc", "ab", 1, 1},
        {"abc", "abc", 0, 0},
        {"b", "a", 1, 1},
        {"Host", "HOST", 'o' - 'O', 0},
        {"ABC", "abd", 'A' - 'a', 'c' - 'd'},
        {"\x80", "\x01", -128 - 1, -128 - 1},  // bytes compare as signed chars
        {"", "", 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        LSTR a = S(c.a), b = S(c.b);
        EXPECT_EQ(LSTR_Cmp(&a, &b), c.cmp);
        // The C-string forms take the second operand as a plain string and must give the same
        // results as the LSTR forms.
        EXPECT_EQ(LSTR_StrCmp(&a, c.b), c.cmp);
        EXPECT_EQ(LSTR_CaseCmp(&a, &b), c.casecmp);
        EXPECT_EQ(LSTR_StrCaseCmp(&a, c.b), c.casecmp);
    }
}

TEST(LstrUtl, Convert)
{
    char buf[8];
    LSTR s = S("abcdefghij");
    // At most size - 1 bytes are copied, then a NUL: 10 bytes into 8 give "abcdefg", and a size of
    // 1 leaves only the terminator.
    EXPECT_STREQ(LSTR_ToStr(buf, &s, sizeof(buf)), "abcdefg");
    EXPECT_STREQ(LSTR_ToStr(buf, &s, 1), "");
    LSTR none = {nullptr, 5};
    // A null data pointer gives "" and its length of 5 is ignored.
    EXPECT_STREQ(LSTR_ToStr(buf, &none, sizeof(buf)), "");
    // CopyToStr takes the source first; a null source gives "".
    EXPECT_STREQ(LSTR_CopyToStr(nullptr, buf, sizeof(buf)), "");
    buf[0] = 'z';
    // With size 0 not even the terminator is written, so buf[0] keeps its 'z'.
    LSTR_CopyToStr(&s, buf, 0);
    EXPECT_EQ(buf[0], 'z');

    // The appended bytes may overlap the source.
    char text[16] = "abcdef";
    LSTR dst = {text, 2};
    LSTR src = {text + 1, 4};
    // The return value is the number of bytes appended: dst grows from 2 to 6, and the overlapping
    // source still arrives intact as "bcde".
    EXPECT_EQ(LSTR_Append(&dst, &src), 4u);
    EXPECT_EQ(Str(dst), "abbcde");

    struct NumCase { const char* text; int base; uint64_t value; };
    // From the table: base 16 accepts a "0x" prefix, a leading blank is skipped, parsing stops at
    // the first non-digit, empty text gives 0, and overflow saturates at UINT64_MAX.
    const NumCase kNums[] = {
        {"0x1F", 16, 31}, {"1f", 16, 31}, {" 12", 10, 12}, {"12z", 10, 12}, {"", 10, 0},
        {"18446744073709551615", 10, UINT64_MAX},
        {"1234567890123456789012345678901234", 10, UINT64_MAX},  // first 31 digits saturate
    };
    for (const auto& c : kNums) {
        SCOPED_TRACE(c.text);
        LSTR n = S(c.text);
        EXPECT_EQ(LSTR_ToNum(&n, c.base), c.value);
    }
    LSTR digits = S("0000000000000000000000000000001234");  // only 31 bytes are read
    // Traced: the text is 30 zeros followed by "1234", so the first 31 bytes are the zeros and the
    // "1", which gives 1.
    EXPECT_EQ(LSTR_ToNum(&digits, 10), 1u);
    EXPECT_EQ(LSTR_ToNum(nullptr, 10), 0u);

    struct U32Case { const char* text; int rc; uint32_t value; };
    const U32Case kU32[] = {
        {"12", 0, 12}, {"-1", 0, 4294967295u}, {"12a", -7, 99}, {"", -4, 99}, {" 1", -7, 99},
    };
    for (const auto& c : kU32) {
        SCOPED_TRACE(c.text);
        LSTR n = S(c.text);
        uint32_t v = 99;
        EXPECT_EQ(LSTR_ToU32(&n, &v), c.rc);
        EXPECT_EQ(v, c.value);
        // OrZero returns the parsed value on success and 0 on every failure.
        EXPECT_EQ(LSTR_ToU32OrZero(&n), c.rc == 0 ? c.value : 0u);
    }
    uint32_t v = 0;
    LSTR hex = S("0x1g");
    // The hex form is lenient: it stops at 'g' and still succeeds, with the value 1.
    EXPECT_EQ(LSTR_XToU32(&hex, &v), 0);
    EXPECT_EQ(v, 1u);
    LSTR empty = S("");
    EXPECT_EQ(LSTR_XToU32(&empty, &v), -4);

    struct ExtCase { const char* text; int rc; const char* ext; };
    const ExtCase kExt[] = {
        {"a.tar.gz", 0, "gz"}, {"a.", -1, "<absent>"}, {"abc", -1, "<absent>"}, {"", -1, "<absent>"},
        {".rc", 0, "rc"},
    };
    for (const auto& c : kExt) {
        SCOPED_TRACE(c.text);
        LSTR n = S(c.text), ext;
        EXPECT_EQ(LSTR_GetExt(&n, &ext), c.rc);
        EXPECT_EQ(Str(ext), c.ext);
    }
}

TEST(LstrUtl, Lists)
{
    struct Case { const char* list; const char* item; const char* out; };
    const Case kCases[] = {
        {"a,bbbbb,a", "a", "bbbbb"},  // a kept item moves over bytes still to be read
        {"x,a,y,a,z", "a", "x,y,z"},
        {"a,a", "a", ""},
        {"ab,a,ba", "a", "ab,ba"},
        {"b", "a", "b"},
        {"", "a", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.list);
        char buf[32];
        // Copied into a writable buffer because the removal rewrites the list's bytes.
        strcpy(buf, c.list);
        LSTR list = S(buf), item = S(c.item);
        LSTR_ListRemove(&list, ',', &item);
        EXPECT_EQ(Str(list), c.out);
    }
    LSTR absent = {nullptr, 3}, item = S("a");
    LSTR_ListRemove(&absent, ',', &item);
    // A null list comes back with length 0.
    EXPECT_EQ(absent.len, 0u);

    LSTR list = S("ab,a,b");
    LSTR b = S("b"), a = S("a"), c = S("c");
    // The match has to be a whole field, so "b" is found at offset 5 and not inside "ab" at offset
    // 1.
    EXPECT_EQ(LSTR_ListFind(&list, ',', &b), list.data + 5);
    EXPECT_EQ(LSTR_ListFind(&list, ',', &a), list.data + 3);
    EXPECT_EQ(LSTR_ListFind(&list, ',', &c), nullptr);
}

TEST(LstrUtl, KeyValue)
{
    struct Case { const char* text; int rc; const char* value; };
    // The key must equal the whole name before the separator ("portx" fails). An empty value
    // counts as a failure with value left null, and the value runs to the end, including later '='
    // bytes.
    const Case kCases[] = {
        {"port=80", 0, "80"}, {"port=", -1, "<absent>"}, {"portx=1", -1, "<absent>"},
        {"port", -1, "<absent>"}, {"port=a=b", 0, "a=b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        LSTR s = S(c.text), value;
        EXPECT_EQ(LSTR_GetKeyValue(&s, '=', "port", &value), c.rc);
        EXPECT_EQ(Str(value), c.value);
    }

    LSTR text = S("a=1;b=2;c");
    LSTR_ITER it;
    // IterInit must come first; each IterNext then fills it.key and it.value from the next ';'
    // field and returns false once the text is used up.
    LSTR_IterInit(&text, &it);
    std::vector<std::pair<std::string, std::string>> seen;
    while (LSTR_IterNext(&it, ';', '=')) {
        // A field without '=' gives an absent value, as "c" shows in kWant.
        seen.emplace_back(Str(it.key), Str(it.value));
    }
    const std::vector<std::pair<std::string, std::string>> kWant = {
        {"a", "1"}, {"b", "2"}, {"c", "<absent>"}};
    EXPECT_EQ(seen, kWant);

    seen.clear();
    LSTR pairs = S("a=1;=5;c");
    // A lambda without captures converts to the plain callback type; the collected vector travels
    // through the user pointer.
    auto collect = [](const LSTR* k, const LSTR* v, void* user) {
        ((std::vector<std::pair<std::string, std::string>>*)user)->emplace_back(Str(*k), Str(*v));
    };
    // The field "=5" has an empty key and is skipped, "c" is passed with an absent value, and the
    // call returns 0.
    EXPECT_EQ(LSTR_ForEachPair(&pairs, ';', '=', collect, &seen), 0);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"c", "<absent>"}}));
    LSTR none = {nullptr, 0};
    // A null text is not an error: the call returns 0.
    EXPECT_EQ(LSTR_ForEachPair(&none, ';', '=', collect, &seen), 0);
}

TEST(IpText, ProtocolNames)
{
    // Five protocol numbers have names; the other numbers are printed in decimal.
    EXPECT_STREQ(IP_ProtocolName(0), "IP");
    EXPECT_STREQ(IP_ProtocolName(1), "ICMP");
    EXPECT_STREQ(IP_ProtocolName(2), "IGMP");
    EXPECT_STREQ(IP_ProtocolName(6), "TCP");
    EXPECT_STREQ(IP_ProtocolName(17), "UDP");
    EXPECT_STREQ(IP_ProtocolName(3), "3");
    EXPECT_STREQ(IP_ProtocolName(100), "100");
    EXPECT_STREQ(IP_ProtocolName(255), "255");
    // 256 + 17 gives the same name as 17, so only the low byte of the argument is used.
    EXPECT_STREQ(IP_ProtocolName(256 + 17), "UDP");

    struct Case { const char* text; const char* out; };
    const Case kCases[] = {
        {"tcp,udp", "6,17"},
        {"icmp ip igmp", "1 0 2"},
        {"ship", "SH0"},
        {"TcpUdp", "617"},
        {"", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        char buf[32];
        // Copied into a writable buffer because the replacement happens in place.
        strcpy(buf, c.text);
        EXPECT_EQ(IP_ReplaceProtocolNames(buf), 0);
        EXPECT_STREQ(buf, c.out);
    }
}

TEST(IpText, ParseProtocol)
{
    struct Case { const char* text; int proto; };
    const Case kCases[] = {
        {"17", 17}, {"udp", 17}, {"Udp", 17}, {"tcp", 6}, {"ICMP", 1}, {"igmp", 2}, {"ip", 0},
        {"006", 6}, {"255", 255}, {"300", 300}, {"-1", -1}, {"4294967295", -1}, {"-", -1},
        {"", -1}, {"6a", -1}, {"+6", -1}, {" tcp", -1}, {"sctp", -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IP_ParseProtocol(c.text), c.proto);
    }
    // A null text gives -1.
    EXPECT_EQ(IP_ParseProtocol(nullptr), -1);
}

TEST(IpText, ParseIpPrefix)
{
    struct Case { const char* text; int rc; uint32_t addr; uint8_t len; };
    const Case kCases[] = {
        {"10.1.2.3/8", 0, 0x0A000000, 8},
        {" 10.1.2.3 ", 0, 0x0A010203, 32},
        {"1.2.3.4/", 0, 0x01020304, 32},        // a bare '/' keeps the whole address
        {"1.2.3.4 / 16 ", 0, 0x01020000, 16},
        {"1.2.3.4/32", 0, 0x01020304, 32},
        {"1.2.3.4/31", 0, 0x01020304, 31},
        {"1.2.3.4/1", 0, 0x00000000, 1},
        {"129.2.3.4/1", 0, 0x80000000, 1},
        {"1.2.3.4/0", 0, 0, 0},                 // only a typed 0 matches everything
        {"1.2.3.4/08", 0, 0x01000000, 8},
        {"255.255.255.255/32", 0, 0xFFFFFFFF, 32},
        {"010.001.000.009/24", 0, 0x0A010000, 24},  // zero-padded parts are decimal
        // A length that is not decimal or above 32 is refused.
        {"1.2.3.4/x", -13, 0, 0},
        {"1.2.3.4/33", -13, 0, 0},
        {"10.1.2.3/99", -13, 0, 0},
        {"1.2.3.4/-1", -13, 0, 0},
        {"1.2.3.4/1x", -13, 0, 0},
        {"1.2.3.4/+8", -13, 0, 0},
        {"10.1.2.3/123", -13, 0, 0},
        {"1.2.3.4/3 2", -13, 0, 0},
        {"1.2.3.4/8/8", -13, 0, 0},
        // Addresses follow the strict dotted rule.
        {"1.2.3", -13, 0, 0},
        {"1.2.3.", -13, 0, 0},
        {"1..3.4", -13, 0, 0},
        {"1.2.3.256", -13, 0, 0},
        {"1.2.3.4.5", -13, 0, 0},
        {"0x1.2.3.4", -13, 0, 0},
        {"a.b.c.d/8", -13, 0, 0},
        {"1111.2.3.4/8", -13, 0, 0},
        {"001.002.003.0004/8", -13, 0, 0},      // longer than 15 bytes
        {"", -13, 0, 0},
        {"/8", -13, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // Sentinel values, so the else branch can prove that a refused text wrote nothing into p.
        IP_PREFIX p = {0xDEADBEEF, 77};
        EXPECT_EQ(IP_ParseIpPrefix(c.text, &p), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(p.addr, c.addr);
            EXPECT_EQ(p.len, c.len);
        } else {
            EXPECT_EQ(p.addr, 0xDEADBEEFu);  // nothing is written on failure
            EXPECT_EQ(p.len, 77);
        }
    }
}

namespace {

// An address and port case: on failure the result is left as it was.
struct IpPortCase {
    const char* text;
    int rc;
    uint32_t addr;
    uint16_t port;
};

// Placed in the output before each call, and expected to remain whenever the call is refused.
constexpr IP_PORT kUntouched = {0xDEADBEEF, 777};

void ExpectIpPort(const IP_PORT& p, const IpPortCase& c)
{
    // On failure the row's addr and port are ignored and kUntouched is expected instead.
    const IP_PORT want = c.rc == 0 ? IP_PORT{c.addr, c.port} : kUntouched;
    EXPECT_EQ(p.addr, want.addr);
    EXPECT_EQ(p.port, want.port);
}

}  // namespace

TEST(IpText, ParseIpPort)
{
    const IpPortCase kCases[] = {
        {":80", 0, 0, 80},
        {"10.1.1.2", 0, 0x0A010102, 0},
        {"10.1.1.2:", 0, 0x0A010102, 0},
        {"10.1.1.2:80", 0, 0x0A010102, 80},
        {" 10.1.1.2 : 80 ", 0, 0x0A010102, 80},
        {"10.1.1.2:65535", 0, 0x0A010102, 65535},
        {"10.1.1.2:0", 0, 0x0A010102, 0},
        {"10.1.1.2:00080", 0, 0x0A010102, 80},
        {"", 0, 0, 0},
        {"10.1.1.2:123456", -13, 0, 0},
        // A port is decimal and at most 65535.
        {"10.1.1.2:70000", -13, 0, 0},
        {"10.1.1.2:65536", -13, 0, 0},
        {"10.1.1.2:ab", -13, 0, 0},
        {"10.1.1.2:8a", -13, 0, 0},
        {"10.1.1.2:-1", -13, 0, 0},
        {"10.1.1.2:+80", -13, 0, 0},
        {"10.1.1.2:8 0", -13, 0, 0},
        {"10.1.1.2:80:90", -13, 0, 0},
        {"1.2.3.:80", -13, 0, 0},
        {"1.2.3.4.5:80", -13, 0, 0},
        {"host:80", -13, 0, 0},
        {"1234.123.123.12:80", -13, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        IP_PORT p = kUntouched;
        EXPECT_EQ(IP_ParseIpPort(c.text, &p), c.rc);
        ExpectIpPort(p, c);
    }
}

TEST(IpText, SplitHostPort)
{
    struct Case { const char* text; int rc; const char* host; uint16_t port; };
    // The text is cut in place: host points into buf, and port is written only when digits follow
    // the colon.
    const Case kCases[] = {
        {"example.com:8080", 0, "example.com", 8080},
        {" h : 80 ", 0, "h", 80},
        {"h", 0, "h", 7},             // no port: the variable is left alone
        {"h:", 0, "h", 7},
        {":80", 0, "", 80},
        {"a-very-long-host-name.example.org:1", 0, "a-very-long-host-name.example.org", 1},
        {"h:123456", -13, nullptr, 7},
        {"h:70000", -13, nullptr, 7},
        {"h:x", -13, nullptr, 7},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        char buf[64];
        strcpy(buf, c.text);
        char* host = nullptr;
        uint16_t port = 7;
        // buf has to be writable, because the host is ended inside it; the EXPECT_GE check
        // confirms that host points into buf.
        EXPECT_EQ(IP_SplitHostPort(buf, &host, &port), c.rc);
        if (c.host) {
            ASSERT_NE(host, nullptr);
            EXPECT_STREQ(host, c.host);
            EXPECT_GE(host, buf);
        } else {
            EXPECT_EQ(host, nullptr);
            EXPECT_STREQ(buf, c.text);  // a refused text is left as it was
        }
        EXPECT_EQ(port, c.port);
    }
}

TEST(IpText, ResolveHostPort)
{
    const IpPortCase kCases[] = {
        {"localhost", 0, 0x7F000001, 0},
        {"LocalHost:8080", 0, 0x7F000001, 8080},
        {"10.0.0.1:22", 0, 0x0A000001, 22},
        {":80", 0, 0, 80},
        {"", 0, 0, 0},
        {"0.0.0.0:1", 0, 0, 1},
        {"255.255.255.255:1", 0, 0xFFFFFFFF, 1},
        // A host that does not resolve is refused, never address 0.
        {"no-such-host.invalid:80", -13, 0, 0},
        {"1.2.3.:80", -13, 0, 0},
        {"localhost:99999", -13, 0, 0},
        {"localhost:http", -13, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        char buf[64];
        // Copied into a writable buffer because the text may be cut in place.
        strcpy(buf, c.text);
        IP_PORT p = kUntouched;
        EXPECT_EQ(IP_ResolveHostPort(buf, &p), c.rc);
        ExpectIpPort(p, c);
    }
}
