#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "err_utl.h"
#include "failing_alloc.h"  // so that the copy failures of HTTP_SetHeadField can be driven
#include "http_head_parse.h"
#include "mem_alloc.h"

namespace {

using std::nullopt;
using Text = std::optional<std::string>;

// The text in a heap block of exactly its length, without a NUL after it.
struct Exact {
    std::unique_ptr<char[]> p;
    int n;
    explicit Exact(const std::string& s) : p(new char[s.size() ? s.size() : 1]), n((int)s.size())
    {
        memcpy(p.get(), s.data(), s.size());
    }
};

struct Head {
    HTTP_HEAD* h = HTTP_CreateHead();
    ~Head() { HTTP_DestroyHead(h); }
    Head() = default;
    Head(const Head&) = delete;
    Head& operator=(const Head&) = delete;
};

Text T(const char* s) { return s ? Text(s) : nullopt; }

int Parse(HTTP_HEAD* h, const std::string& text, int type)
{
    Exact e(text);
    return HTTP_ParseHead(h, e.p.get(), e.n, type);
}

std::vector<std::pair<std::string, std::string>> Fields(const HTTP_HEAD* h)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (HTTP_FIELD* f = HTTP_NextHeadField(h, nullptr); f; f = HTTP_NextHeadField(h, f)) {
        out.emplace_back(f->name, f->value);
    }
    return out;
}

}  // namespace

TEST(HttpHeadParse, HeadLength)
{
    const std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    struct Case { const char* what; std::string bytes; int len; };
    const Case kCases[] = {
        {"complete", req, (int)req.size()},
        {"body after the head", req + "BODY\r\n\r\n", (int)req.size()},
        {"leading CR LFs count", "\r\n\r\n" + req, (int)req.size() + 4},
        {"leading blanks and tabs count", " \t\r\n" + req, (int)req.size() + 4},
        {"no empty line yet", "GET / HTTP/1.1\r\nHost: a\r\n", 0},
        {"bare LFs never end a head", "GET / HTTP/1.1\nHost: a\n\n", 0},
        {"LF then CR LF", "GET / HTTP/1.1\r\nHost: a\n\r\n", 0},
        {"CR LF then LF", "GET / HTTP/1.1\r\nHost: a\r\n\n", 0},
        {"five bytes", "A\r\n\r\n", 5},
        {"four bytes", "\r\n\r\n", 0},
        {"four after white space", "\r\nA\r\n\r", 0},
        {"five after white space", " \t\r\nX\r\n\r\n", 9},
        {"only white space", "\r\n\r\n\r\n\r\n\r\n", 0},
        {"the first end wins", "A\r\n\r\nB\r\n\r\n", 5},
        {"end split from the start", "GET /\r\n\r", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Exact e(c.bytes);
        EXPECT_EQ(HTTP_GetHeadLen(e.p.get(), e.n), c.len);
        // Bytes up to the reported length are enough, one fewer is not.
        if (c.len > 0) {
            Exact cut(c.bytes.substr(0, c.len - 1));
            EXPECT_EQ(HTTP_GetHeadLen(cut.p.get(), cut.n), 0);
        }
    }
    EXPECT_EQ(HTTP_GetHeadLen(nullptr, 100), 0);
    EXPECT_EQ(HTTP_GetHeadLen(req.data(), 4), 0);
}

TEST(HttpHeadParse, RequestLines)
{
    struct Case {
        const char* line;
        int rc;
        uint32_t method;
        uint32_t version;
        Text url, query, params, fragment, path, norm;
    };
    const Case kCases[] = {
        {"GET / HTTP/1.1", 0, 1, 2, "/", nullopt, nullopt, nullopt, "/", "/"},
        {"GET http://a.b HTTP/1.1", 0, 1, 2, "http://a.b", nullopt, nullopt, nullopt, nullopt, nullopt},
        {"GET http://a.b/x/../y?q HTTP/1.0", 0, 1, 1, "http://a.b/x/../y", "q", nullopt, nullopt, "/x/../y", "/y"},
        {"GET /a%2Fb%3f?x=1#top HTTP/1.1", 0, 1, 2, "/a%2Fb%3f", "x=1", nullopt, "top", "/a%2Fb%3f", "/a/b?"},
        {"GET /a;p=1?q=2#f HTTP/1.1", 0, 1, 2, "/a", "q=2", "p=1", "f", "/a", "/a"},
        {"GET /a#f?notquery HTTP/1.1", 0, 1, 2, "/a", nullopt, nullopt, "f?notquery", "/a", "/a"},
        {"GET /a?q;notparams HTTP/1.1", 0, 1, 2, "/a", "q;notparams", nullopt, nullopt, "/a", "/a"},
        {"GET /x", 0, 1, 3, "/x", nullopt, nullopt, nullopt, "/x", "/x"},
        {"get /x HTTP/1.1", 0, 8, 2, "/x", nullopt, nullopt, nullopt, "/x", "/x"},
        {"PATCH /x HTTP/1.1", 0, 8, 2, "/x", nullopt, nullopt, nullopt, "/x", "/x"},
        {"CONNECT /x HTTP/1.0", 0, 7, 1, "/x", nullopt, nullopt, nullopt, "/x", "/x"},
        {"  OPTIONS \t /x   HTTP/0.9  ", 0, 0, 0, "/x", nullopt, nullopt, nullopt, "/x", "/x"},
        {"GET / HTTP/1.12", 0, 1, 3, "/", nullopt, nullopt, nullopt, "/", "/"},
        {"GET / HTTP/2", 0, 1, 3, "/", nullopt, nullopt, nullopt, "/", "/"},
        {"GET / http/1.1", 0, 1, 3, "/", nullopt, nullopt, nullopt, "/", "/"},
        {"GET /a\\b HTTP/1.1", 0, 1, 2, "/a\\b", nullopt, nullopt, nullopt, "/a\\b", "/a/b"},
        {"GET /%41+b HTTP/1.1", 0, 1, 2, "/%41+b", nullopt, nullopt, nullopt, "/%41+b", "/A+b"},
        {"GET /a%zz HTTP/1.1", -1, 1, 3, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
        {"GET /a%2 HTTP/1.1", -1, 1, 3, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
        {"GET ?q HTTP/1.1", -1, 1, 3, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},   // empty path
        {"GET      ", -1, 1, 3, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        Head head;
        ASSERT_EQ(Parse(head.h, c.line, HTTP_HEAD_REQUEST), c.rc);
        if (c.rc != 0) {
            continue;
        }
        EXPECT_EQ(HTTP_GetMethod(head.h), c.method);
        EXPECT_EQ(HTTP_GetVersion(head.h), c.version);
        EXPECT_EQ(T(HTTP_GetUrl(head.h)), c.url);
        EXPECT_EQ(T(HTTP_GetQuery(head.h)), c.query);
        EXPECT_EQ(T(HTTP_GetParams(head.h)), c.params);
        EXPECT_EQ(T(HTTP_GetFragment(head.h)), c.fragment);
        EXPECT_EQ(T(HTTP_GetPath(head.h)), c.path);
        EXPECT_EQ(T(HTTP_GetNormPath(head.h)), c.norm);
        EXPECT_EQ(HTTP_GetStatus(head.h), HTTP_STATUS_UNKNOWN);
    }

    // The method and target texts are kept as received.
    Head head;
    ASSERT_EQ(Parse(head.h, "get /a%41?b HTTP/1.1\r\nHost: x\r\n\r\n", HTTP_HEAD_REQUEST), 0);
    EXPECT_STREQ(HTTP_GetMethodText(head.h), "get");
    EXPECT_STREQ(HTTP_GetUri(head.h), "/a%41?b");
    EXPECT_STREQ(HTTP_GetHeadField(head.h, "host"), "x");
}

TEST(HttpHeadParse, PathNormalisation)
{
    struct Case { const char* path; const char* norm; };
    const Case kCases[] = {
        {"/a/./b", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/..", "/a/"},
        {"/../a", "/a"},
        {"//a", "/a"},
        {"/a//b", "/a/b"},
        {"/a/..b", "/a/..b"},
        {"/a/...", "/a/..."},
        {"/a/b.", "/a/b."},
        {"/a/.b", "/a/.b"},
        {"abc", "abc"},
        {"a/b", "/b"},
        {"ab/c", "ab/c"},
        {"../a", "../a"},
        {"/", "/"},
        {"/a/", "/a/"},
        {"/a/.", "/a/"},
        {"/./", "/"},
        {"/a/b/../../..", "/"},
        {"/a/b/c/../../d", "/a/d"},
        {"/a\\..\\b", "/b"},
        {"/%2e%2e/x", "/x"},   // decoded before normalising
        {"/a/%2E/b", "/a/b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        Head head;
        ASSERT_EQ(Parse(head.h, std::string("GET ") + c.path + " HTTP/1.1", HTTP_HEAD_REQUEST), 0);
        EXPECT_STREQ(HTTP_GetPath(head.h), c.path);
        EXPECT_STREQ(HTTP_GetNormPath(head.h), c.norm);
    }
}

TEST(HttpHeadParse, StatusHeads)
{
    struct Case { const char* text; int rc; uint32_t version; uint32_t status; Text reason; };
    const Case kCases[] = {
        {"HTTP/1.1 404 Not Found", 0, 2, 20, "Not Found"},
        {"HTTP/1.0 200", 0, 1, 2, nullopt},
        {"HTTP/1.0 200   ", 0, 1, 2, nullopt},
        {"  HTTP/1.1   302   Found  elsewhere ", 0, 2, 11, "Found  elsewhere"},
        {"HTTP/1.1 999 Odd", 0, 2, 40, "Odd"},
        {"HTTP/1.1 306 Unused", 0, 2, 40, "Unused"},
        {"HTTP/2 505 x", 0, 3, 39, "x"},
        {"HTTP/1.1 4040 Not Found", -1, 2, 40, nullopt},
        {"HTTP/1.1 40 Not Found", -1, 2, 40, nullopt},
        {"HTTP/1.1 4x4", -1, 2, 40, nullopt},
        {"HTTP/1.1", -1, 2, 40, nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        Head head;
        ASSERT_EQ(Parse(head.h, c.text, HTTP_HEAD_STATUS), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(HTTP_GetVersion(head.h), c.version);
            EXPECT_EQ(HTTP_GetStatus(head.h), c.status);
            EXPECT_EQ(T(HTTP_GetReason(head.h)), c.reason);
        }
    }

    Head head;
    ASSERT_EQ(Parse(head.h, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nServer: t\r\n\r\nabc", HTTP_HEAD_STATUS), 0);
    // The body is not a field line (no ':'); the two fields are there.
    EXPECT_EQ(Fields(head.h), (std::vector<std::pair<std::string, std::string>>{{"Content-Length", "3"},
                                                                              {"Server", "t"}}));
    EXPECT_EQ(Parse(head.h, "HTTP/1.1 200 OK", 4), -1);
    EXPECT_EQ(HTTP_ParseHead(head.h, "GET", 3, HTTP_HEAD_REQUEST), -1);
    EXPECT_EQ(HTTP_ParseHead(nullptr, "GET / HTTP/1.1", 14, HTTP_HEAD_REQUEST), -1);
    EXPECT_EQ(HTTP_ParseHead(head.h, nullptr, 14, HTTP_HEAD_REQUEST), -1);
    EXPECT_EQ(Parse(head.h, "\r\n \t\r\n", HTTP_HEAD_REQUEST), -1);
}

TEST(HttpHeadParse, CgiResponses)
{
    struct Case { const char* text; int rc; uint32_t status; Text reason; bool status_field_left; };
    const Case kCases[] = {
        {"Location: /x\r\nContent-Type: text/html", 0, 11, nullopt, false},
        {"Content-Type: text/plain", 0, 2, nullopt, false},
        {"Status: 404 Gone Away\r\nX: 1", 0, 20, "Gone Away", false},
        {"status:   201  \r\nLocation: /y", 0, 3, nullopt, false},
        {"Status: 4044 x", -1, 0, nullopt, true},
        {"Status: abc", -1, 0, nullopt, true},
        {"Status:   \r\nX: 1", -1, 0, nullopt, true},
        {"     ", 0, 2, nullopt, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        Head head;
        ASSERT_EQ(Parse(head.h, c.text, HTTP_HEAD_CGI), c.rc);
        EXPECT_EQ(HTTP_GetHeadField(head.h, "Status") != nullptr, c.status_field_left);
        if (c.rc == 0) {
            EXPECT_EQ(HTTP_GetStatus(head.h), c.status);
            EXPECT_EQ(T(HTTP_GetReason(head.h)), c.reason);
        }
    }
}

TEST(HttpHeadParse, FieldBlocks)
{
    using Fs = std::vector<std::pair<std::string, std::string>>;
    struct Case { const char* what; std::string text; int rc; Fs fields; };
    const Case kCases[] = {
        {"plain", "A: 1\r\nB:2\r\n", 0, {{"A", "1"}, {"B", "2"}}},
        {"starts with CR LF", "\r\nA: 1\r\nB: 2", 0, {{"A", "1"}, {"B", "2"}}},
        {"folded by a TAB", "A: one\r\n\ttwo\r\nB: 3", 0, {{"A", "one\ttwo"}, {"B", "3"}}},
        {"folded by blanks", "A: one\r\n   two\r\n three\r\nB: 3", 0, {{"A", "one   two three"}, {"B", "3"}}},
        {"bare LF stays in the line", "A: 1\nB: 2\r\nC: 3", 0, {{"A", "1\nB: 2"}, {"C", "3"}}},
        {"no colon is skipped", "junk\r\nA: 1\r\n", 0, {{"A", "1"}}},
        {"empty name kept", ": v\r\nA:\r\n", 0, {{"", "v"}, {"A", ""}}},
        {"blanks trimmed", " \tA \t:\t 1 \t\r\n", 0, {{"A", "1"}}},
        {"empty lines inside", "A: 1\r\n\r\nB: 2", 0, {{"A", "1"}, {"B", "2"}}},
        {"only white space", "  \r\n\t ", -1, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Head head;
        ASSERT_EQ(Parse(head.h, c.text, HTTP_HEAD_FIELDS), c.rc);
        EXPECT_EQ(Fields(head.h), c.fields);
        EXPECT_EQ(head.h->fields.count, c.fields.size());
    }
}

TEST(HttpHeadParse, FieldListAndKnownCache)
{
    Head head;
    ASSERT_EQ(Parse(head.h, "GET / HTTP/1.1\r\nHost: one\r\nContent-Length: 12\r\nhost: two\r\n\r\n", 0), 0);
    EXPECT_STREQ(HTTP_GetHeadField(head.h, "HOST"), "one");
    EXPECT_STREQ(HTTP_GetHeadField(head.h, "content-length"), "12");
    EXPECT_EQ(HTTP_GetHeadField(head.h, "Content-Lengt"), nullptr);
    EXPECT_STREQ(HTTP_GetKnownField(head.h, HTTP_KNOWN_HOST), "one");
    EXPECT_EQ(HTTP_GetKnownField(head.h, HTTP_KNOWN_CONNECTION), nullptr);
    EXPECT_EQ(HTTP_GetKnownField(head.h, 5), nullptr);
    EXPECT_EQ(HTTP_GetKnownField(head.h, -1), nullptr);

    // A field added after the cache said "absent" is seen by the next look-up.
    ASSERT_EQ(HTTP_SetHeadField(head.h, "connection", "close"), 0);
    EXPECT_STREQ(HTTP_GetKnownField(head.h, HTTP_KNOWN_CONNECTION), "close");
    // Deleting the first Host makes the second one the answer.
    HTTP_DelHeadField(head.h, "HOST");
    EXPECT_STREQ(HTTP_GetKnownField(head.h, HTTP_KNOWN_HOST), "two");
    HTTP_DelHeadField(head.h, "Host");
    EXPECT_EQ(HTTP_GetKnownField(head.h, HTTP_KNOWN_HOST), nullptr);
    HTTP_DelHeadField(head.h, "Host");   // nothing left to delete

    EXPECT_EQ(Fields(head.h),
              (std::vector<std::pair<std::string, std::string>>{{"Content-Length", "12"}, {"connection", "close"}}));
    EXPECT_EQ(HTTP_SetHeadField(head.h, nullptr, "x"), -1);
    EXPECT_EQ(HTTP_SetHeadField(head.h, "x", nullptr), -1);
    EXPECT_EQ(HTTP_SetHeadField(nullptr, "x", "y"), -1);
    EXPECT_EQ(HTTP_NextHeadField(nullptr, nullptr), nullptr);

    // Names longer than 255 bytes: the stored length byte wraps, the name
    // comparison still decides.
    std::string long_name(300, 'n');
    ASSERT_EQ(HTTP_SetHeadField(head.h, long_name.c_str(), "v"), 0);
    EXPECT_STREQ(HTTP_GetHeadField(head.h, long_name.c_str()), "v");
    EXPECT_EQ(HTTP_GetHeadField(head.h, std::string(44, 'n').c_str()), nullptr);

    Head empty;
    EXPECT_EQ(HTTP_NextHeadField(empty.h, nullptr), nullptr);
}

TEST(HttpHeadParse, ContentLength)
{
    struct Case { const char* value; int rc; uint64_t n; };
    const Case kCases[] = {
        {"0", 0, 0},
        {"5", 0, 5},
        {"0005", 0, 5},
        {"5368709120", 0, 5368709120ull},             // 5 GiB
        {"18446744073709551615", 0, UINT64_MAX},
        {"18446744073709551616", -8, 0},
        {"99999999999999999999", -8, 0},
        {"-1", -7, 0},
        {"+5", -7, 0},
        {"12a", -7, 0},
        {"1 2", -7, 0},
        {"0x10", -7, 0},
        {"", -7, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        Head head;
        ASSERT_EQ(Parse(head.h, std::string("Content-Length: ") + c.value + "\r\nX: y", HTTP_HEAD_FIELDS), 0);
        uint64_t n = 777;
        EXPECT_EQ(HTTP_GetContentLength(head.h, &n), c.rc);
        EXPECT_EQ(n, c.rc == 0 ? c.n : 777u);
    }
    Head none;
    uint64_t n = 0;
    EXPECT_EQ(HTTP_GetContentLength(none.h, &n), -2);
    EXPECT_EQ(HTTP_GetContentLength(nullptr, &n), -11);
}

TEST(HttpHeadParse, StatusCodes)
{
    struct Case { const char* code; int rc; uint32_t index; };
    const Case kCases[] = {
        {"100", 0, 0},  {"200", 0, 2},  {"206", 0, 8},   {"307", 0, 15}, {"404", 0, 20},
        {"417", 0, 33}, {"500", 0, 34}, {"505", 0, 39},  {"306", 0, 40}, {"506", 0, 40},
        {"999", 0, 40}, {"000", 0, 40}, {"20", -1, 0},   {"2000", -1, 0}, {"2a0", -1, 0},
        {"-20", -1, 0}, {"", -1, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        Exact e(c.code);
        uint32_t index = 12345;
        EXPECT_EQ(HTTP_StatusIndex(e.p.get(), e.n, &index), c.rc);
        EXPECT_EQ(index, c.rc == 0 ? c.index : 12345u);
    }
}

TEST(HttpHeadParse, PercentDecoding)
{
    MEMPOOL* pool = MEMPOOL_Create(0);
    ASSERT_NE(pool, nullptr);
    struct Case { std::string text; Text out; };
    const Case kCases[] = {
        {"%41%62c", "Abc"},
        {"a+b", "a+b"},
        {"%2f%2F", "//"},
        {"%4", nullopt},
        {"%", nullopt},
        {"a%g0", nullopt},
        {"", nullopt},
        {std::string(8192, 'x'), std::string(8192, 'x')},
        {std::string(8193, 'x'), nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text.substr(0, 16));
        Exact e(c.text);
        uint32_t before = pool->count;
        char* out = HTTP_DecodePath(pool, e.p.get(), e.n);
        EXPECT_EQ(T(out), c.out);
        // A failed decode gives its partial copy back.
        EXPECT_EQ(pool->count, before + (out ? 1 : 0));
    }
    MEMPOOL_Destroy(pool);
}

TEST(HttpHeadParse, MembersAndNames)
{
    EXPECT_EQ(HTTP_GetVersion(nullptr), 3u);
    EXPECT_EQ(HTTP_GetMethod(nullptr), 8u);
    EXPECT_EQ(HTTP_GetStatus(nullptr), 40u);
    EXPECT_EQ(HTTP_GetUrl(nullptr), nullptr);
    EXPECT_EQ(HTTP_GetReason(nullptr), nullptr);
    EXPECT_EQ(HTTP_SetVersion(nullptr, 1), -1);
    EXPECT_EQ(HTTP_SetQuery(nullptr, "q"), -1);

    Head head;
    EXPECT_EQ(HTTP_GetVersion(head.h), 3u);
    EXPECT_EQ(HTTP_GetMethod(head.h), 8u);
    EXPECT_EQ(HTTP_GetStatus(head.h), 40u);
    EXPECT_EQ(HTTP_SetVersion(head.h, 2), 0);
    EXPECT_EQ(HTTP_SetMethod(head.h, 3), 0);
    EXPECT_EQ(HTTP_SetStatus(head.h, 20), 0);
    EXPECT_EQ(HTTP_GetVersion(head.h), 2u);
    EXPECT_EQ(HTTP_GetMethod(head.h), 3u);
    EXPECT_EQ(HTTP_GetStatus(head.h), 20u);
    EXPECT_EQ(HTTP_SetUrl(head.h, "/abcdef", 3), 0);
    EXPECT_STREQ(HTTP_GetUrl(head.h), "/ab");
    EXPECT_EQ(HTTP_SetUrl(head.h, nullptr, 3), -1);
    EXPECT_EQ(HTTP_SetQuery(head.h, "q=1"), 0);
    EXPECT_STREQ(HTTP_GetQuery(head.h), "q=1");
    HTTP_ClearQuery(head.h);
    EXPECT_EQ(HTTP_GetQuery(head.h), nullptr);
    EXPECT_EQ(HTTP_SetQuery(head.h, nullptr), -1);
    EXPECT_EQ(HTTP_SetParams(head.h, "p"), 0);
    EXPECT_STREQ(HTTP_GetParams(head.h), "p");
    EXPECT_EQ(HTTP_SetFragment(head.h, "f"), 0);
    EXPECT_STREQ(HTTP_GetFragment(head.h), "f");
    EXPECT_EQ(HTTP_SetReason(head.h, "Fine"), 0);
    EXPECT_STREQ(HTTP_GetReason(head.h), "Fine");
    EXPECT_EQ(HTTP_SetReason(head.h, nullptr), 0);
    EXPECT_EQ(HTTP_GetReason(head.h), nullptr);

    const char* kMethods[] = {"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"};
    for (uint32_t i = 0; i < 8; i++) {
        EXPECT_STREQ(HTTP_MethodName(i), kMethods[i]);
    }
    EXPECT_EQ(HTTP_MethodName(8), nullptr);
    EXPECT_STREQ(HTTP_VersionName(0), "HTTP/0.9");
    EXPECT_STREQ(HTTP_VersionName(1), "HTTP/1.0");
    EXPECT_STREQ(HTTP_VersionName(2), "HTTP/1.1");
    EXPECT_STREQ(HTTP_VersionName(3), "HTTP/Unknown");
    EXPECT_STREQ(HTTP_VersionName(70), "HTTP/Unknown");
    HTTP_DestroyHead(nullptr);
}

TEST(HttpHeadParse, CopyFailuresOfSetHeadField)
{
    // Allocations: the node, the name, the value.
    struct Case { int allocs_before_failure; int rc; int line; };
    const Case kCases[] = {
        {0, -1, 0},
        {1, -10, 2288},
        {2, -10, 2294},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.allocs_before_failure);
        Head head;
        ASSERT_EQ(HTTP_SetHeadField(head.h, "A", "1"), 0);
        uint32_t blocks = head.h->pool->count;
        ERR_Clear();
        g_allocs_until_failure = c.allocs_before_failure;
        int rc = HTTP_SetHeadField(head.h, "Name", "value");
        g_allocs_until_failure = -1;
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(ERR_GetLine(), c.line);
        if (c.line) {
            EXPECT_EQ(ERR_GetCode(), -10);
            EXPECT_STREQ(ERR_GetFile(), "http_head_parse");
        }
        // Whatever was taken went back to the pool; the list is unchanged.
        EXPECT_EQ(head.h->pool->count, blocks);
        EXPECT_EQ(head.h->fields.count, 1u);
    }
    // A parse that runs out of memory reports -1 and the head stays
    // destroyable.
    for (int allocs = 0; allocs < 12; allocs++) {
        Head head;
        g_allocs_until_failure = allocs;
        int rc = Parse(head.h, "GET /a/../b?q#f HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", 0);
        g_allocs_until_failure = -1;
        EXPECT_EQ(rc, -1) << allocs;
    }
}
