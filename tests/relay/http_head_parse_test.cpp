/*
 * Drives the HTTP head library through gtest tables: each case hands a byte buffer to
 * HTTP_ParseHead or another entry point, then reads members, fields, derived values or built text
 * back through the library's getters. Input is copied into exact-length heap blocks, so every
 * function must work from the passed length. Each HTTP_HEAD is owned by a scoped wrapper that
 * destroys it. Build tests parse, write with HTTP_BuildHead, parse the result again and compare,
 * so parsing and building must agree. Allocation failure is injected through
 * g_allocs_until_failure, set before one call and reset to -1 after it; pool block counts show
 * what a failing call gave back.
 */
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
    // Owns the copy; new[] always gets at least one byte, so even the empty string gives a
    // non-null pointer that tests pass along with n = 0.
    std::unique_ptr<char[]> p;
    int n;
    // The length is cast to int to match the int size parameters of the functions under test.
    explicit Exact(const std::string& s) : p(new char[s.size() ? s.size() : 1]), n((int)s.size())
    {
        memcpy(p.get(), s.data(), s.size());
    }
};

// Scoped owner of one HTTP_HEAD, created on construction and destroyed on scope exit, so a failed
// ASSERT returning early does not leave the head behind.
struct Head {
    HTTP_HEAD* h = HTTP_CreateHead();
    ~Head() { HTTP_DestroyHead(h); }
    Head() = default;
    // Copying is deleted because two copies would both call HTTP_DestroyHead on the same pointer.
    Head(const Head&) = delete;
    Head& operator=(const Head&) = delete;
};

// Turns a nullable C string into an optional so EXPECT_EQ tells an absent member (nullptr) from an
// empty one ("").
Text T(const char* s) { return s ? Text(s) : nullopt; }

// Parses through an Exact copy, so the parser sees exactly text.size() bytes and nothing after
// them; type selects the kind of head and the parser's return code is passed through unchanged.
int Parse(HTTP_HEAD* h, const std::string& text, int type)
{
    Exact e(text);
    return HTTP_ParseHead(h, e.p.get(), e.n, type);
}

// Collects every field as a (name, value) pair in list order, which later checks use to prove
// order, duplicates and deletions.
std::vector<std::pair<std::string, std::string>> Fields(const HTTP_HEAD* h)
{
    std::vector<std::pair<std::string, std::string>> out;
    // The walk starts from nullptr and feeds each returned field back in; a nullptr result ends
    // it.
    for (HTTP_FIELD* f = HTTP_NextHeadField(h, nullptr); f; f = HTTP_NextHeadField(h, f)) {
        out.emplace_back(f->name, f->value);
    }
    return out;
}

}  // namespace

// HTTP_GetHeadLen reports how many bytes the head takes, counting through the first CR LF CR LF,
// or 0 while no complete head is present.
TEST(HttpHeadParse, HeadLength)
{
    // This request is 27 bytes: 16 for the request line, 9 for the Host line and 2 for the empty
    // line.
    const std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    struct Case { const char* what; std::string bytes; int len; };
    // Leading CR, LF, blank and tab bytes count toward the length, only CR LF CR LF ends a head
    // (bare LFs and mixed endings never do), and the first end wins: "A\r\n\r\nB\r\n\r\n" stops at
    // 5. A lone terminator of four bytes is not a head, while one byte before it is enough.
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
    // A null buffer reports 0 like an incomplete one, and the first 4 bytes of the request cannot
    // hold a terminator.
    EXPECT_EQ(HTTP_GetHeadLen(nullptr, 100), 0);
    EXPECT_EQ(HTTP_GetHeadLen(req.data(), 4), 0);
}

// Each request line is parsed alone, without field lines or a terminator, so a head of one line is
// accepted.
TEST(HttpHeadParse, RequestLines)
{
    // method and version are the numeric codes the getters return; for the text members nullopt
    // means the getter returned nullptr.
    struct Case {
        const char* line;
        int rc;
        uint32_t method;
        uint32_t version;
        Text url, query, params, fragment, path, norm;
    };
    // Version codes are 0 for HTTP/0.9, 1 for HTTP/1.0, 2 for HTTP/1.1 and 3 otherwise, including
    // a missing version, "HTTP/1.12" and lower-case "http/1.1". Method 8 covers names outside the
    // upper-case table, such as "get" and "PATCH". The target is split at '#' first, then '?',
    // then ';', so "#f?notquery" is all fragment and "?q;notparams" all query. The normalised path
    // decodes escapes and turns '\' into '/' but keeps '+'. An absolute URL without a path leaves
    // path and norm null.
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
        // Members after a failed parse are not looked at.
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
        // A request head leaves the status at HTTP_STATUS_UNKNOWN.
        EXPECT_EQ(HTTP_GetStatus(head.h), HTTP_STATUS_UNKNOWN);
    }

    // The method and target texts are kept as received.
    Head head;
    // A full head with a Host field shows that the stored texts keep the received case and
    // escapes.
    ASSERT_EQ(Parse(head.h, "get /a%41?b HTTP/1.1\r\nHost: x\r\n\r\n", HTTP_HEAD_REQUEST), 0);
    EXPECT_STREQ(HTTP_GetMethodText(head.h), "get");
    EXPECT_STREQ(HTTP_GetUri(head.h), "/a%41?b");
    // Field look-up ignores case, so "host" finds the field named "Host".
    EXPECT_STREQ(HTTP_GetHeadField(head.h, "host"), "x");
}

// Each path is sent as a request target; the raw path must come back untouched while the
// normalised form is checked separately.
TEST(HttpHeadParse, PathNormalisation)
{
    struct Case { const char* path; const char* norm; };
    // "." segments drop, ".." removes the previous segment but never climbs above "/"
    // ("/a/b/../../.." gives "/"), repeated slashes collapse, and segments that merely start or
    // end with dots ("..b", "...", ".b") stay. A trailing "." or ".." keeps the slash: "/a/b/.."
    // gives "/a/". Backslashes act as slashes.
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

// Status heads are parsed with HTTP_HEAD_STATUS; the status member holds a table index rather than
// the three-digit code.
TEST(HttpHeadParse, StatusHeads)
{
    struct Case { const char* text; int rc; uint32_t version; uint32_t status; Text reason; };
    // 404 gives index 20, 200 gives 2, 302 gives 11 and 505 gives 39, while codes with no entry
    // (999, 306) give 40. The code must be exactly three digits. The reason has its outer blanks
    // trimmed but inner ones kept ("Found  elsewhere"), and a code without a reason leaves the
    // reason null.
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
    // A status head followed by a body; the whole buffer is handed to the parser, body included.
    ASSERT_EQ(Parse(head.h, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nServer: t\r\n\r\nabc", HTTP_HEAD_STATUS), 0);
    // The body is not a field line (no ':'); the two fields are there.
    EXPECT_EQ(Fields(head.h), (std::vector<std::pair<std::string, std::string>>{{"Content-Length", "3"},
                                                                              {"Server", "t"}}));
    // Kind 4 is not one of the accepted kinds and is rejected with -1.
    EXPECT_EQ(Parse(head.h, "HTTP/1.1 200 OK", 4), -1);
    // "GET" alone has no target, so the request parse fails.
    EXPECT_EQ(HTTP_ParseHead(head.h, "GET", 3, HTTP_HEAD_REQUEST), -1);
    EXPECT_EQ(HTTP_ParseHead(nullptr, "GET / HTTP/1.1", 14, HTTP_HEAD_REQUEST), -1);
    EXPECT_EQ(HTTP_ParseHead(head.h, nullptr, 14, HTTP_HEAD_REQUEST), -1);
    // A request head made only of CR, LF, blank and tab bytes is rejected.
    EXPECT_EQ(Parse(head.h, "\r\n \t\r\n", HTTP_HEAD_REQUEST), -1);
}

// CGI output has no status line, so the status must come from the fields.
TEST(HttpHeadParse, CgiResponses)
{
    struct Case { const char* text; int rc; uint32_t status; Text reason; bool status_field_left; };
    // Without a Status field the status comes from Location (302, index 11) or defaults to 200
    // (index 2). A valid Status field is parsed with its reason and then removed from the list,
    // while an invalid one fails the parse with -1 and stays. The field name matches in any case
    // ("status:"). A head of blanks only parses as 200, unlike the request kind.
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
        // Checked on failure too, to prove a rejected Status field is left in the list.
        EXPECT_EQ(HTTP_GetHeadField(head.h, "Status") != nullptr, c.status_field_left);
        if (c.rc == 0) {
            EXPECT_EQ(HTTP_GetStatus(head.h), c.status);
            EXPECT_EQ(T(HTTP_GetReason(head.h)), c.reason);
        }
    }
}

// HTTP_HEAD_FIELDS parses field lines only, with no first line.
TEST(HttpHeadParse, FieldBlocks)
{
    using Fs = std::vector<std::pair<std::string, std::string>>;
    struct Case { const char* what; std::string text; int rc; Fs fields; };
    // A folded line joins the previous value with its leading blanks or tab kept ("one" plus
    // "\ttwo" gives "one\ttwo"). A bare LF is not a line end and stays in the value. Lines without
    // ':' are skipped, names and values are trimmed of blanks and tabs, and empty lines in the
    // middle are passed over. A block of only white space fails with -1 and no fields.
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
        // fields.count must equal the number of walked fields, so the count and the links stay in
        // step.
        EXPECT_EQ(head.h->fields.count, c.fields.size());
    }
}

TEST(HttpHeadParse, FieldListAndKnownCache)
{
    Head head;
    // Kind 0 parses this request text; the two Host fields differ in case and both are kept.
    ASSERT_EQ(Parse(head.h, "GET / HTTP/1.1\r\nHost: one\r\nContent-Length: 12\r\nhost: two\r\n\r\n", 0), 0);
    // Look-up ignores case and returns the first match, so "HOST" gives "one", not "two".
    EXPECT_STREQ(HTTP_GetHeadField(head.h, "HOST"), "one");
    EXPECT_STREQ(HTTP_GetHeadField(head.h, "content-length"), "12");
    // Names must match in full: a prefix of Content-Length finds nothing.
    EXPECT_EQ(HTTP_GetHeadField(head.h, "Content-Lengt"), nullptr);
    EXPECT_STREQ(HTTP_GetKnownField(head.h, HTTP_KNOWN_HOST), "one");
    EXPECT_EQ(HTTP_GetKnownField(head.h, HTTP_KNOWN_CONNECTION), nullptr);
    // Known-field indices outside the cache's range, 5 and -1 here, return nullptr.
    EXPECT_EQ(HTTP_GetKnownField(head.h, 5), nullptr);
    EXPECT_EQ(HTTP_GetKnownField(head.h, -1), nullptr);

    // A field added after the cache said "absent" is seen by the next look-up.
    ASSERT_EQ(HTTP_SetHeadField(head.h, "connection", "close"), 0);
    // The cached "absent" answer for Connection is not reused once the field has been set.
    EXPECT_STREQ(HTTP_GetKnownField(head.h, HTTP_KNOWN_CONNECTION), "close");
    // Deleting the first Host makes the second one the answer.
    HTTP_DelHeadField(head.h, "HOST");
    EXPECT_STREQ(HTTP_GetKnownField(head.h, HTTP_KNOWN_HOST), "two");
    // Each call removes only the first match, so two calls are needed to clear both Host fields.
    HTTP_DelHeadField(head.h, "Host");
    EXPECT_EQ(HTTP_GetKnownField(head.h, HTTP_KNOWN_HOST), nullptr);
    HTTP_DelHeadField(head.h, "Host");   // nothing left to delete

    // The remaining fields keep their order, and the field set later is appended at the end.
    EXPECT_EQ(Fields(head.h),
              (std::vector<std::pair<std::string, std::string>>{{"Content-Length", "12"}, {"connection", "close"}}));
    // A null name, value or head is rejected with -1.
    EXPECT_EQ(HTTP_SetHeadField(head.h, nullptr, "x"), -1);
    EXPECT_EQ(HTTP_SetHeadField(head.h, "x", nullptr), -1);
    EXPECT_EQ(HTTP_SetHeadField(nullptr, "x", "y"), -1);
    EXPECT_EQ(HTTP_NextHeadField(nullptr, nullptr), nullptr);

    // Names longer than 255 bytes: the stored length byte wraps, the name
    // comparison still decides.
    std::string long_name(300, 'n');
    // 300 mod 256 is 44, so this name's stored length byte equals that of a 44-byte name.
    ASSERT_EQ(HTTP_SetHeadField(head.h, long_name.c_str(), "v"), 0);
    EXPECT_STREQ(HTTP_GetHeadField(head.h, long_name.c_str()), "v");
    // The 44-byte name has the same wrapped length byte, yet the full comparison finds no match.
    EXPECT_EQ(HTTP_GetHeadField(head.h, std::string(44, 'n').c_str()), nullptr);

    Head empty;
    EXPECT_EQ(HTTP_NextHeadField(empty.h, nullptr), nullptr);
}

TEST(HttpHeadParse, ContentLength)
{
    struct Case { const char* value; int rc; uint64_t n; };
    // Accepted values are decimal digits only, with leading zeros allowed, up to UINT64_MAX; one
    // more than that, or twenty 9s, reports -8. A sign, blank, hex prefix, other byte or empty
    // value reports -7.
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
        // The trailing X field makes the Content-Length value end at CR LF rather than at the end
        // of the buffer.
        ASSERT_EQ(Parse(head.h, std::string("Content-Length: ") + c.value + "\r\nX: y", HTTP_HEAD_FIELDS), 0);
        // n starts at 777 to prove that failing calls leave it untouched.
        uint64_t n = 777;
        EXPECT_EQ(HTTP_GetContentLength(head.h, &n), c.rc);
        EXPECT_EQ(n, c.rc == 0 ? c.n : 777u);
    }
    Head none;
    uint64_t n = 0;
    // A head without Content-Length reports -2 and a null head -11.
    EXPECT_EQ(HTTP_GetContentLength(none.h, &n), -2);
    EXPECT_EQ(HTTP_GetContentLength(nullptr, &n), -11);
}

TEST(HttpHeadParse, StatusCodes)
{
    struct Case { const char* code; int rc; uint32_t index; };
    // Only exactly three decimal digits are accepted; codes with no table entry, including "000",
    // "306" and "506", map to 40. The index is written only on success.
    const Case kCases[] = {
        {"100", 0, 0},  {"200", 0, 2},  {"206", 0, 8},   {"307", 0, 15}, {"404", 0, 20},
        {"417", 0, 33}, {"500", 0, 34}, {"505", 0, 39},  {"306", 0, 40}, {"506", 0, 40},
        {"999", 0, 40}, {"000", 0, 40}, {"20", -1, 0},   {"2000", -1, 0}, {"2a0", -1, 0},
        {"-20", -1, 0}, {"", -1, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.code);
        Exact e(c.code);
        // A sentinel that must survive failed calls.
        uint32_t index = 12345;
        EXPECT_EQ(HTTP_StatusIndex(e.p.get(), e.n, &index), c.rc);
        EXPECT_EQ(index, c.rc == 0 ? c.index : 12345u);
    }
}

TEST(HttpHeadParse, PercentDecoding)
{
    // The pool's count field tracks the blocks it holds, which shows what each decode keeps.
    MEMPOOL* pool = MEMPOOL_Create(0);
    ASSERT_NE(pool, nullptr);
    struct Case { std::string text; Text out; };
    // Escapes decode in either hex case and '+' stays '+'. A short or non-hex escape fails, empty
    // input gives nullptr, and 8192 bytes is the largest accepted input: 8193 fail.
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
        // On success exactly one block stays in the pool, the returned string; on failure none
        // does.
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
    // With a null head the getters return the same values a fresh head holds, the text getters
    // return nullptr and the setters report -1.
    EXPECT_EQ(HTTP_GetVersion(nullptr), 3u);
    EXPECT_EQ(HTTP_GetMethod(nullptr), 8u);
    EXPECT_EQ(HTTP_GetStatus(nullptr), 40u);
    EXPECT_EQ(HTTP_GetUrl(nullptr), nullptr);
    EXPECT_EQ(HTTP_GetReason(nullptr), nullptr);
    EXPECT_EQ(HTTP_SetVersion(nullptr, 1), -1);
    EXPECT_EQ(HTTP_SetQuery(nullptr, "q"), -1);

    Head head;
    // A new head starts as version 3 ("HTTP/Unknown"), method 8 (no name) and status 40 (the index
    // for codes outside the table).
    EXPECT_EQ(HTTP_GetVersion(head.h), 3u);
    EXPECT_EQ(HTTP_GetMethod(head.h), 8u);
    EXPECT_EQ(HTTP_GetStatus(head.h), 40u);
    EXPECT_EQ(HTTP_SetVersion(head.h, 2), 0);
    EXPECT_EQ(HTTP_SetMethod(head.h, 3), 0);
    EXPECT_EQ(HTTP_SetStatus(head.h, 20), 0);
    EXPECT_EQ(HTTP_GetVersion(head.h), 2u);
    EXPECT_EQ(HTTP_GetMethod(head.h), 3u);
    EXPECT_EQ(HTTP_GetStatus(head.h), 20u);
    // Only the first 3 bytes are copied and terminated, giving "/ab".
    EXPECT_EQ(HTTP_SetUrl(head.h, "/abcdef", 3), 0);
    EXPECT_STREQ(HTTP_GetUrl(head.h), "/ab");
    EXPECT_EQ(HTTP_SetUrl(head.h, nullptr, 3), -1);
    EXPECT_EQ(HTTP_SetQuery(head.h, "q=1"), 0);
    EXPECT_STREQ(HTTP_GetQuery(head.h), "q=1");
    // Clearing sets the query back to null, not to an empty string.
    HTTP_ClearQuery(head.h);
    EXPECT_EQ(HTTP_GetQuery(head.h), nullptr);
    EXPECT_EQ(HTTP_SetQuery(head.h, nullptr), -1);
    EXPECT_EQ(HTTP_SetParams(head.h, "p"), 0);
    EXPECT_STREQ(HTTP_GetParams(head.h), "p");
    EXPECT_EQ(HTTP_SetFragment(head.h, "f"), 0);
    EXPECT_STREQ(HTTP_GetFragment(head.h), "f");
    EXPECT_EQ(HTTP_SetReason(head.h, "Fine"), 0);
    EXPECT_STREQ(HTTP_GetReason(head.h), "Fine");
    // Unlike SetQuery, a null reason is accepted and clears the reason.
    EXPECT_EQ(HTTP_SetReason(head.h, nullptr), 0);
    EXPECT_EQ(HTTP_GetReason(head.h), nullptr);

    // Method codes 0 to 7 name these methods in order; code 8 has no name.
    const char* kMethods[] = {"OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"};
    for (uint32_t i = 0; i < 8; i++) {
        EXPECT_STREQ(HTTP_MethodName(i), kMethods[i]);
    }
    EXPECT_EQ(HTTP_MethodName(8), nullptr);
    EXPECT_STREQ(HTTP_VersionName(0), "HTTP/0.9");
    EXPECT_STREQ(HTTP_VersionName(1), "HTTP/1.0");
    EXPECT_STREQ(HTTP_VersionName(2), "HTTP/1.1");
    EXPECT_STREQ(HTTP_VersionName(3), "HTTP/Unknown");
    // Every version code past 2 reads as "HTTP/Unknown", not only 3.
    EXPECT_STREQ(HTTP_VersionName(70), "HTTP/Unknown");
    // Destroying a null head must simply return.
    HTTP_DestroyHead(nullptr);
}

TEST(HttpHeadParse, CopyFailuresOfSetHeadField)
{
    // Allocations: the node, the name, the value.
    struct Case { int allocs_before_failure; int rc; int line; };
    // With 0 allocations allowed, the node allocation fails and -1 comes back with no error
    // location set. With 1 or 2, the name or the value copy fails and -10 comes back, with error
    // code -10 and a location in http_head_parse recorded.
    const Case kCases[] = {
        {0, -1, 0},
        {1, -10, 2288},
        {2, -10, 2294},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.allocs_before_failure);
        Head head;
        // A first field makes the list non-empty, so the failing insert must leave an existing
        // entry intact.
        ASSERT_EQ(HTTP_SetHeadField(head.h, "A", "1"), 0);
        // The block count after a successful insert; every failed insert must return to it.
        uint32_t blocks = head.h->pool->count;
        // Clearing first means ERR_GetLine reads 0 unless this call records an error.
        ERR_Clear();
        // This many allocations succeed and the next one fails; resetting to -1 right after the
        // call lets later calls allocate normally.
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

// ---- Heads written back as text

namespace {

// The members a built head must give back when parsed again.
struct Members {
    uint32_t version, method, status;
    Text url, query, params, fragment, reason;
    std::vector<std::pair<std::string, std::string>> fields;
    // Member-wise defaulted comparison (C++20) lets a test compare whole heads at once.
    bool operator==(const Members&) const = default;
};

// Reads each member back through the public getters, so only what the library exposes is compared.
Members MembersOf(const HTTP_HEAD* h)
{
    return {HTTP_GetVersion(h), HTTP_GetMethod(h), HTTP_GetStatus(h), T(HTTP_GetUrl(h)), T(HTTP_GetQuery(h)),
            T(HTTP_GetParams(h)), T(HTTP_GetFragment(h)), T(HTTP_GetReason(h)), Fields(h)};
}

// Gives nullopt when HTTP_BuildHead refuses; the reported length must equal strlen, so the built
// text holds no NUL.
Text Build(HTTP_HEAD* h, int kind)
{
    uint64_t len = 0;
    char* text = HTTP_BuildHead(h, kind, &len);
    if (!text) {
        return nullopt;
    }
    EXPECT_EQ(strlen(text), len);
    return std::string(text, len);
}

}  // namespace

TEST(HttpHeadBuild, ParsedHeadsBuildAndParseBackAlike)
{
    // A status head without a reason is written with the table's phrase,
    // which then parses back as its reason (the last member).
    struct Case { int kind; std::string text; std::string built; const char* table_reason = nullptr; };
    // Kind 0 writes a request and kind 1 a status head. Building writes single blanks between
    // parts, trims field values, puts a folded value on one line with its tab, and keeps percent
    // escapes as received. A missing reason is written as the table phrase, such as "OK" for 200
    // and "continue" for 100.
    const Case kCases[] = {
        {0, "GET /a;p=1?q=2#f HTTP/1.1\r\nHost: x\r\nA: b\r\n\r\n", "GET /a;p=1?q=2#f HTTP/1.1\r\nHost: x\r\nA: b\r\n\r\n"},
        {0, "  POST   /x  HTTP/1.0\r\nHost:   y  \r\n\r\n", "POST /x HTTP/1.0\r\nHost: y\r\n\r\n"},
        {0, "GET http://a.b/c?d HTTP/1.1\r\n\r\n", "GET http://a.b/c?d HTTP/1.1\r\n\r\n"},
        {0, "OPTIONS * HTTP/0.9\r\n\r\n", "OPTIONS * HTTP/0.9\r\n\r\n"},
        {0, "PUT /f HTTP/1.1\r\nX: a\r\n\tb\r\nX: second\r\n\r\n", "PUT /f HTTP/1.1\r\nX: a\tb\r\nX: second\r\n\r\n"},
        {0, "GET /%41%20b HTTP/1.1\r\n\r\n", "GET /%41%20b HTTP/1.1\r\n\r\n"},
        {1, "HTTP/1.1 404 Not Found\r\nServer: s\r\n\r\n", "HTTP/1.1 404 Not Found\r\nServer: s\r\n\r\n"},
        {1, "HTTP/1.0 200\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n", "OK"},
        {1, "HTTP/1.1 200 Fine by me\r\nA: 1\r\n\r\n", "HTTP/1.1 200 Fine by me\r\nA: 1\r\n\r\n"},
        {1, "HTTP/1.1 100\r\n\r\n", "HTTP/1.1 100 continue\r\n\r\n", "continue"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        Head first;
        // Round trip: parse, build, parse the built text, then build once more.
        ASSERT_EQ(Parse(first.h, c.text, c.kind), 0);
        Text built = Build(first.h, c.kind);
        ASSERT_TRUE(built);
        EXPECT_EQ(*built, c.built);
        Head second;
        ASSERT_EQ(Parse(second.h, *built, c.kind), 0);
        Members expect = MembersOf(first.h);
        // When the first head had no reason, the second parse picks up the phrase the build wrote.
        if (c.table_reason) {
            expect.reason = c.table_reason;
        }
        EXPECT_TRUE(MembersOf(second.h) == expect);
        // Building the reparsed head gives the same text, so one build already reaches a stable
        // form.
        EXPECT_EQ(Build(second.h, c.kind), built);
    }
}

TEST(HttpHeadBuild, HeadsThatCannotBeWritten)
{
    struct Case { const char* what; int kind; std::string text; void (*change)(HTTP_HEAD*); };
    // Building refuses method code 8, version code 3, a status with no table entry, a request head
    // built as a status head, kind 2, or any CR or LF in a name, value, url, query or reason. The
    // change callbacks plant such a byte after parsing.
    const Case kCases[] = {
        {"unknown method", 0, "get / HTTP/1.1\r\n\r\n", nullptr},
        {"unknown version", 0, "GET / HTTP/2\r\n\r\n", nullptr},
        {"no version", 0, "GET /\r\n\r\n", nullptr},
        {"unknown status", 1, "HTTP/1.1 299 Odd\r\n\r\n", nullptr},
        {"status of a request", 1, "GET / HTTP/1.1\r\n\r\n", nullptr},
        {"kind 2", 2, "GET / HTTP/1.1\r\n\r\n", nullptr},
        {"line end in a value", 0, "GET / HTTP/1.1\r\n\r\n",
         [](HTTP_HEAD* h) { HTTP_SetHeadField(h, "A", "1\r\nInjected: yes"); }},
        {"bare LF in a name", 0, "GET / HTTP/1.1\r\n\r\n", [](HTTP_HEAD* h) { HTTP_SetHeadField(h, "A\nB", "1"); }},
        {"line end in the url", 0, "GET / HTTP/1.1\r\n\r\n", [](HTTP_HEAD* h) { HTTP_SetUrl(h, "/a\r\nB: c", 9); }},
        {"line end in the query", 0, "GET / HTTP/1.1\r\n\r\n", [](HTTP_HEAD* h) { HTTP_SetQuery(h, "a\rb"); }},
        {"line end in the reason", 1, "HTTP/1.1 200 OK\r\n\r\n", [](HTTP_HEAD* h) { HTTP_SetReason(h, "OK\r\n"); }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Head head;
        // Every kind but 1 is parsed as a request, and the result is not checked, so the refusal
        // must come from the build alone.
        Parse(head.h, c.text, c.kind == 1 ? 1 : 0);
        if (c.change) {
            c.change(head.h);
        }
        EXPECT_EQ(Build(head.h, c.kind), nullopt);
    }
    uint64_t len = 0;
    Head head;
    ASSERT_EQ(Parse(head.h, "GET / HTTP/1.1\r\n\r\n", 0), 0);
    // A null head, a null length pointer or a negative kind gives nullptr.
    EXPECT_EQ(HTTP_BuildHead(nullptr, 0, &len), nullptr);
    EXPECT_EQ(HTTP_BuildHead(head.h, 0, nullptr), nullptr);
    EXPECT_EQ(HTTP_BuildHead(head.h, -1, &len), nullptr);
}

TEST(HttpHeadBuild, HeadsUpTo8192Bytes)
{
    // "GET / HTTP/1.1\r\n", "X: " value "\r\n", "\r\n": 23 bytes besides the value.
    for (size_t total : {8191u, 8192u, 8193u, 9000u}) {
        SCOPED_TRACE(total);
        Head head;
        ASSERT_EQ(Parse(head.h, "GET / HTTP/1.1\r\n\r\n", 0), 0);
        ASSERT_EQ(HTTP_SetHeadField(head.h, "X", std::string(total - 23, 'v').c_str()), 0);
        Text built = Build(head.h, 0);
        EXPECT_EQ(built ? built->size() : 0u, total <= 8192 ? total : 0u);
    }
}

TEST(HttpHeadBuild, CommonFields)
{
    Head head;
    // A head filled by setters alone, without a parse, can still be written: status index 2 writes
    // "200 OK".
    HTTP_SetVersion(head.h, HTTP_VERSION_1_1);
    HTTP_SetStatus(head.h, 2);
    // Each setter appends a field, so both Connection calls show up in the built text: 1 writes
    // Keep-Alive, 0 writes close, and 2 is rejected with -1.
    EXPECT_EQ(HTTP_SetConnection(head.h, 1), 0);
    EXPECT_EQ(HTTP_SetConnection(head.h, 0), 0);
    EXPECT_EQ(HTTP_SetConnection(head.h, 2), -1);
    EXPECT_EQ(HTTP_SetChunked(head.h), 0);
    EXPECT_EQ(HTTP_SetContentLength(head.h, UINT64_MAX), 0);
    EXPECT_EQ(HTTP_SetNoCache(head.h), 0);
    EXPECT_EQ(HTTP_SetMaxAge0(head.h), 0);
    // Fields come out in the order they were set, and UINT64_MAX is written in full decimal.
    EXPECT_EQ(Build(head.h, 1),
              "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
              "Content-Length: 18446744073709551615\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
              "Cache-Control: max-age=0\r\n\r\n");
    // Unary + turns each capture-less lambda into a plain function pointer, so all five share one
    // type in the list.
    for (auto set : {+[](HTTP_HEAD* h) { return HTTP_SetConnection(h, 1); }, +[](HTTP_HEAD* h) { return HTTP_SetChunked(h); },
                     +[](HTTP_HEAD* h) { return HTTP_SetContentLength(h, 1); }, +[](HTTP_HEAD* h) { return HTTP_SetNoCache(h); },
                     +[](HTTP_HEAD* h) { return HTTP_SetMaxAge0(h); }}) {
        // Each helper rejects a null head with -1.
        EXPECT_EQ(set(nullptr), -1);
    }
}

// ---- Dates

TEST(HttpDate, FormatAndParseBack)
{
    // seconds is unsigned 32-bit, so dates run from 1970 up to Sun, 07 Feb 2106 06:28:15. 2000 and
    // 2096 have 29 Feb, while 2100 goes from 28 Feb straight to 1 Mar.
    struct Case { uint32_t seconds; const char* text; };
    const Case kCases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
        {2147483648u, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {3981398399u, "Wed, 29 Feb 2096 23:59:59 GMT"},
        {4107499200u, "Sun, 28 Feb 2100 12:00:00 GMT"},
        {4107542400u, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {4294967295u, "Sun, 07 Feb 2106 06:28:15 GMT"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        char buf[HTTP_DATE_SIZE];
        // Filling with 'x' proves FormatDate writes its own terminating NUL.
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(HTTP_FormatDate(c.seconds, buf), 0);
        EXPECT_STREQ(buf, c.text);
        // Every formatted date is 29 bytes, so the parse gets exactly the written text.
        EXPECT_EQ(HTTP_ParseDate(buf, 29), (int64_t)c.seconds);
    }
    // A walk over the whole range in steps that touch every time of day.
    for (uint64_t s = 0; s <= UINT32_MAX; s += 86400 * 97 + 3607) {
        char buf[HTTP_DATE_SIZE];
        HTTP_FormatDate((uint32_t)s, buf);
        ASSERT_EQ(HTTP_ParseDate(buf, (int)strlen(buf)), (int64_t)s) << buf;
    }
}

TEST(HttpDate, ParseForms)
{
    struct Case { std::string text; int64_t seconds; };
    // The fixed form, the weekday form with a two-digit year and the asctime-like form with a one-
    // or two-digit day all give the same instant. Two-digit years below 70 fall in 20xx:
    // "31-Dec-69" gives 3155759999, one second before 2070. The weekday text is not checked, GMT
    // is optional and text after the seconds is ignored. Day 0 and times before 1970 give negative
    // results. Month starts add up: 1 Jun is 31+28+31+30+31 = 151 days.
    const Case kCases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 6 08:49:37 1994", 784111777},
        {"Sun Nov 06 08:49:37 1994", 784111777},
        {"Sun,   06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sun, 06 Nov 1994 08:49:37", 784111777},
        {"Sun, 06 Nov 1994 08:49:37 the rest is not read", 784111777},
        {"Thursday, 01-Jan-70 00:00:01 GMT", 1},
        {"Tuesday, 31-Dec-69 23:59:59 GMT", 3155759999},
        {"Wed Feb 29 23:59:59 2096", 3981398399},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Thu, 00 Jan 1970 00:00:00 GMT", -86400},
        {"x, 01 Jun 1970 00:00:00 GMT", 151 * 86400},
        {"x, 01 Jul 1970 00:00:00 GMT", 181 * 86400},
        {"x, 01 Aug 1970 00:00:00 GMT", 212 * 86400},
        // Invalid: 0.
        {"", 0},
        {"Sun", 0},
        {"Sun, 06 Nov 1994", 0},
        {"Sun, 06 Nov 1994 08:49", 0},
        {"Thu, 29 Feb 1900 00:00:00 GMT", 0},
        {"Mon, 29 Feb 2100 00:00:00 GMT", 0},
        {"Sun, 31 Apr 1994 00:00:00 GMT", 0},
        {"Sun, 32 Jan 1994 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 23:60:00 GMT", 0},
        {"Sun, 06 Nov 1994 23:59:60 GMT", 0},
        {"Sun, 06 Xov 1994 08:49:37 GMT", 0},
        {"Sun, 0a Nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 19x4 08:49:37 GMT", 0},
        {"Sun, 06/Nov/1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 08-49-37 GMT", 0},
        {"Sun Nov  6 08:49:37 94", 0},
        {"Sun Nov 106 08:49:37 1994", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        Exact e(c.text);
        // Failures return 0: missing time parts, 29 Feb in 1900 or 2100, a day past the month's
        // end, hour 24, minute or second 60, an unknown month, non-digits, wrong separators, a
        // two-digit year in the asctime form, or a three-digit day.
        EXPECT_EQ(HTTP_ParseDate(e.p.get(), e.n), c.seconds);
    }
    // A null text also returns 0.
    EXPECT_EQ(HTTP_ParseDate(nullptr, 10), 0);
}

// ---- Body questions

TEST(HttpHeadBody, ModesAndClasses)
{
    struct Case { std::string head; int not_chunked, keep_alive, mode, ctype; };
    // Mode order: lower-case "chunked" gives CHUNKED even beside Content-Length, then
    // Content-Length gives LENGTH, then keep-alive or close. HTTP/1.1 is keep-alive by default,
    // and HTTP/1.0 only with Connection: keep-alive. Both "close" and a list such as "Keep-Alive,
    // Upgrade" count as not keep-alive. Content types match in any case: "application/JSON" is
    // JSON.
    const Case kCases[] = {
        {"GET / HTTP/1.0\r\n\r\n", 1, 0, HTTP_BODY_CLOSE, 0},
        {"GET / HTTP/1.1\r\n\r\n", 1, 1, HTTP_BODY_KEEP_ALIVE, 0},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 0, 1, HTTP_BODY_CHUNKED, 0},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", 1, 1, HTTP_BODY_KEEP_ALIVE, 0},
        {"GET / HTTP/1.0\r\nContent-Length: 5\r\n\r\n", 1, 0, HTTP_BODY_LENGTH, 0},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1, 1, HTTP_BODY_KEEP_ALIVE, 0},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 1, 0, HTTP_BODY_CLOSE, 0},
        {"GET / HTTP/1.1\r\nConnection: Keep-Alive, Upgrade\r\n\r\n", 1, 0, HTTP_BODY_CLOSE, 0},
        {"GET / HTTP/1.1\r\ncontent-type: application/JSON\r\n\r\n", 1, 1, HTTP_BODY_KEEP_ALIVE, HTTP_CTYPE_JSON},
        {"GET / HTTP/1.1\r\nContent-Type: multipart\r\n\r\n", 1, 1, HTTP_BODY_KEEP_ALIVE, HTTP_CTYPE_MULTIPART},
        {"GET / HTTP/1.1\r\nContent-Type: text/html\r\n\r\n", 1, 1, HTTP_BODY_KEEP_ALIVE, HTTP_CTYPE_OTHER},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.head);
        Head head;
        ASSERT_EQ(Parse(head.h, c.head, 0), 0);
        EXPECT_EQ(HTTP_NotChunked(head.h), c.not_chunked);
        EXPECT_EQ(HTTP_IsKeepAlive(head.h), c.keep_alive);
        EXPECT_EQ(HTTP_GetBodyMode(head.h), c.mode);
        EXPECT_EQ(HTTP_GetContentTypeClass(head.h), c.ctype);
    }
    EXPECT_EQ(HTTP_NotChunked(nullptr), 1);
    EXPECT_EQ(HTTP_IsKeepAlive(nullptr), 0);
    EXPECT_EQ(HTTP_GetBodyMode(nullptr), HTTP_BODY_CLOSE);
    // A null head gives fixed answers: not chunked, not keep-alive, close mode and class 4.
    EXPECT_EQ(HTTP_GetContentTypeClass(nullptr), 4);
}

// ---- Byte ranges

TEST(HttpHeadBody, ByteRanges)
{
    // An omitted bound reads as N: "-500" is (N, 500) and "9500-" is (9500, N).
    constexpr uint32_t N = HTTP_RANGE_NONE;
    using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case { const char* range; std::optional<Pairs> pairs; };
    // "bytes" must be lower-case and followed by '=', with blanks allowed around '=' and the first
    // bound. Each range needs a '-'. Empty items, trailing commas, signs and blanks after a second
    // bound are malformed. 4294967294 fits as a bound while 4294967295 and larger fail. Twenty
    // digits with leading zeros still parse, but twenty-one fail.
    const Case kCases[] = {
        {"bytes=0-499", Pairs{{0, 499}}},
        {"bytes=500-999,-200", Pairs{{500, 999}, {N, 200}}},
        {"bytes=9500-", Pairs{{9500, N}}},
        {"bytes=-500", Pairs{{N, 500}}},
        {"bytes = 1-2, 3-4, 5-", Pairs{{1, 2}, {3, 4}, {5, N}}},
        {"bytes=\t 7 -8", Pairs{{7, 8}}},
        {"bytes=0-0,0-0,0-0,0-0", Pairs{{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {"bytes= -", Pairs{{N, N}}},
        {"bytes=0-4294967294", Pairs{{0, 0xFFFFFFFE}}},
        {"bytes=00000000000000000001-2", Pairs{{1, 2}}},
        // Malformed.
        {"bytes=a-1", nullopt},
        {"bytes=1-b", nullopt},
        {"bytes=1-2,", nullopt},
        {"bytes=1-2,,3-4", nullopt},
        {"bytes=12", nullopt},
        {"bytes=1 2-3", nullopt},
        {"bytes=+1-2", nullopt},
        // Blanks are dropped around the first bound only.
        {"bytes=1-2 ,3-4", nullopt},
        {"bytes=1- 2", nullopt},
        {"bytes=0-499 ", nullopt},
        {"bytes:0-1", nullopt},
        {"Bytes=0-1", nullopt},
        {"items=0-1", nullopt},
        {"bytes=", nullopt},
        {"bytes=1", nullopt},
        {"bytes=-", nullopt},   // shorter than 8
        // Bounds past 32 bits never wrap into small ones.
        {"bytes=0-4294967295", nullopt},
        {"bytes=4294967296-4294967297", nullopt},
        {"bytes=0-18446744073709551615", nullopt},
        {"bytes=0-18446744073709551616", nullopt},
        {"bytes=0-99999999999999999999", nullopt},
        {"bytes=0-000000000000000000001", nullopt},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.range);
        Head head;
        ASSERT_EQ(HTTP_SetHeadField(head.h, "range", c.range), 0);
        // Blocks before the parse, to check that a failed parse gives back what it took.
        uint32_t blocks = head.h->pool->count;
        // The ranges are parsed from the field on first call and the result is kept in
        // head->ranges.
        HTTP_RANGES* r = HTTP_GetRanges(head.h);
        if (!c.pairs) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(head.h->ranges, nullptr);
            EXPECT_EQ(head.h->pool->count, blocks);   // nothing kept
            continue;
        }
        ASSERT_NE(r, nullptr);
        Pairs got;
        for (uint64_t i = 0; i < r->count; i++) {
            got.emplace_back(r->ranges[i].first, r->ranges[i].last);
        }
        EXPECT_EQ(got, *c.pairs);
        // A second call returns the same pointer instead of parsing again.
        EXPECT_EQ(HTTP_GetRanges(head.h), r);   // kept
    }
}

TEST(HttpHeadBody, RangesAreParsedAgainAfterAFailure)
{
    Head head;
    EXPECT_EQ(HTTP_GetRanges(head.h), nullptr);
    EXPECT_EQ(HTTP_GetRanges(nullptr), nullptr);
    ASSERT_EQ(HTTP_SetHeadField(head.h, "Range", "bytes=a-1"), 0);
    EXPECT_EQ(HTTP_GetRanges(head.h), nullptr);
    // Once the malformed field is replaced, the next call parses the new value rather than
    // repeating the old failure.
    HTTP_DelHeadField(head.h, "Range");
    ASSERT_EQ(HTTP_SetHeadField(head.h, "Range", "bytes=7-8"), 0);
    HTTP_RANGES* r = HTTP_GetRanges(head.h);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->count, 1u);
    EXPECT_EQ(r->ranges[0].first, 7u);
    // Out of memory: nothing kept, and the next call tries again.
    Head other;
    ASSERT_EQ(HTTP_SetHeadField(other.h, "Range", "bytes=1-2"), 0);
    // Failing the first or the second allocation of the range parse returns nullptr and caches
    // nothing, so the call without a limit afterwards succeeds.
    for (int allocs : {0, 1}) {
        g_allocs_until_failure = allocs;
        EXPECT_EQ(HTTP_GetRanges(other.h), nullptr);
        g_allocs_until_failure = -1;
    }
    EXPECT_NE(HTTP_GetRanges(other.h), nullptr);
}

// ---- Set-Cookie

TEST(HttpHeadBuild, SetCookieLines)
{
    // A minimal cookie with name and value set, every other member zeroed, and max_age -1, which
    // leaves Max-Age out of the line.
    auto base = [] {
        HTTP_COOKIE c{};
        c.name = "id";
        c.value = "42";
        c.max_age = -1;
        return c;
    };
    struct Case { const char* what; HTTP_COOKIE cookie; int index; Text line; };
    HTTP_COOKIE full = base();
    full.comment = "c";
    full.comment_url = "http://u/";
    full.discard = 1;
    full.domain = ".example";
    full.max_age = 0;
    full.path = "/p";
    // Non-zero port entries are listed in array order, separated by commas and quoted; zero
    // entries are skipped.
    full.ports[1] = 80;
    full.ports[5] = 8080;
    full.secure = 1;
    full.version = 1;
    HTTP_COOKIE one_port = base();
    one_port.ports[15] = 443;
    one_port.max_age = 3600;
    HTTP_COOKIE no_value = base();
    no_value.value = nullptr;
    HTTP_COOKIE no_name = base();
    no_name.name = nullptr;
    HTTP_COOKIE injected = base();
    injected.path = "/\r\nSet-Cookie: admin=1";
    HTTP_COOKIE other_flags = base();
    // Discard and Secure are written only when the flag is exactly 1.
    other_flags.discard = 2;
    other_flags.secure = 2;
    // 4069 'v' bytes; with "Set-Cookie: id=" (15 bytes) and "; Version=0" (11 bytes) the line is
    // the largest accepted one.
    const std::string big(4096 - 12 - 14 - 1, 'v');   // "Set-Cookie: id=" + value + "; Version=0" = 4095
    HTTP_COOKIE fits = base();
    fits.value = big.c_str();
    const std::string bigger = big + "v";
    HTTP_COOKIE too_long = base();
    too_long.value = bigger.c_str();
    // Index 0 writes Set-Cookie, 1 writes Set-Cookie2, and other indices fail. Attributes follow a
    // fixed order and Version is always written. A null name or value, or a CR or LF in any
    // attribute, fails the build.
    const Case kCases[] = {
        {"plain", base(), 0, "Set-Cookie: id=42; Version=0"},
        {"second name", base(), 1, "Set-Cookie2: id=42; Version=0"},
        {"every attribute", full, 0,
         "Set-Cookie: id=42; Comment=c; CommentURL=\"http://u/\"; Discard; Domain=.example; Max-Age=0; Path=/p; "
         "Port=\"80,8080\"; Secure; Version=1"},
        {"one port", one_port, 0, "Set-Cookie: id=42; Max-Age=3600; Port=\"443\"; Version=0"},
        {"flags other than 1", other_flags, 0, "Set-Cookie: id=42; Version=0"},
        {"index 2", base(), 2, nullopt},
        {"no value", no_value, 0, nullopt},
        {"no name", no_name, 0, nullopt},
        {"line end in an attribute", injected, 0, nullopt},
        {"4095 bytes", fits, 0, "Set-Cookie: id=" + big + "; Version=0"},
        {"4096 bytes", too_long, 0, nullopt},
    };
    MEMPOOL* pool = MEMPOOL_Create(0);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        uint32_t blocks = pool->count;
        uint64_t len = 0;
        // The built line carries no trailing CR LF, and len gives its length.
        char* line = HTTP_BuildSetCookie(pool, &c.cookie, c.index, &len);
        EXPECT_EQ(T(line), c.line);
        if (line) {
            EXPECT_EQ(len, strlen(line));
        } else {
            // A failed build returns every block it took.
            EXPECT_EQ(pool->count, blocks);
        }
    }
    uint64_t len = 0;
    HTTP_COOKIE c = base();
    // A null pool, cookie or length pointer gives nullptr.
    EXPECT_EQ(HTTP_BuildSetCookie(nullptr, &c, 0, &len), nullptr);
    EXPECT_EQ(HTTP_BuildSetCookie(pool, nullptr, 0, &len), nullptr);
    EXPECT_EQ(HTTP_BuildSetCookie(pool, &c, 0, nullptr), nullptr);
    MEMPOOL_Destroy(pool);
}

// ---- Escaping and form encoding

TEST(HttpForm, EncodeAndDecode)
{
    struct Case { const char* what; char* (*fn)(MEMPOOL*, const char*, int); std::string in; Text out; };
    // FormEncode writes a blank as '+' and escapes delimiters and control bytes as %XX with
    // upper-case hex, keeping letters, digits, "-_.*@" and bytes above 0x7F. EscapeBlanks escapes
    // only blanks, tabs, '%' and control bytes, leaving '+' and '&'. FormDecode turns '+' into a
    // blank and decodes both %2b and %2B to '+'. Empty input and bad escapes give nullptr, and a
    // 9000-byte input still decodes.
    const Case kCases[] = {
        {"form", HTTP_FormEncode, "a b&c", "a+b%26c"},
        {"form delimiters", HTTP_FormEncode, "=`~!#$%^&()+{}|:\"<>?[]\\;',/\t",
         "%3D%60%7E%21%23%24%25%5E%26%28%29%2B%7B%7D%7C%3A%22%3C%3E%3F%5B%5D%5C%3B%27%2C%2F%09"},
        {"form keeps the rest", HTTP_FormEncode, "aZ09-_.*@\xe9", "aZ09-_.*@\xe9"},
        {"form controls", HTTP_FormEncode, std::string("\r\n\0\x7f", 4), "%0D%0A%00%7F"},
        {"blanks", HTTP_EscapeBlanks, "a b\t%+&", "a%20b%09%25+&"},
        {"blanks controls", HTTP_EscapeBlanks, "x\r\ny", "x%0D%0Ay"},
        {"empty", HTTP_FormEncode, "", nullopt},
        {"decode", HTTP_FormDecode, "a+b%26c%2b%2B", "a b&c++"},
        {"decode plain", HTTP_FormDecode, "abc", "abc"},
        {"decode short escape", HTTP_FormDecode, "ab%2", nullopt},
        {"decode bad escape", HTTP_FormDecode, "%zz", nullopt},
        {"decode empty", HTTP_FormDecode, "", nullopt},
        {"decode long", HTTP_FormDecode, std::string(9000, '+'), std::string(9000, ' ')},
    };
    MEMPOOL* pool = MEMPOOL_Create(0);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Exact e(c.in);
        char* out = c.fn(pool, e.p.get(), e.n);
        // Compares as many bytes as the expected text holds, or strlen bytes when nullopt is
        // expected, so any non-null result in that case still fails.
        EXPECT_EQ(out ? Text(std::string(out, c.out ? c.out->size() : strlen(out))) : nullopt, c.out);
    }
    EXPECT_EQ(HTTP_FormEncode(pool, nullptr, 3), nullptr);
    EXPECT_EQ(HTTP_EscapeBlanks(pool, nullptr, 3), nullptr);
    MEMPOOL_Destroy(pool);
}

// Every byte value survives encoding and decoding; the encoded text holds
// no blank and no control byte.
TEST(HttpForm, AllByteValuesRoundTrip)
{
    // All 256 byte values once each, NUL included, which Exact passes by length.
    std::string all(256, '\0');
    for (int i = 0; i < 256; i++) {
        all[i] = (char)i;
    }
    struct Case { const char* what; char* (*encode)(MEMPOOL*, const char*, int); char* (*decode)(MEMPOOL*, const char*, int); };
    const Case kCases[] = {
        {"form", HTTP_FormEncode, HTTP_FormDecode},
        {"blanks", HTTP_EscapeBlanks, HTTP_DecodePath},
    };
    MEMPOOL* pool = MEMPOOL_Create(0);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Exact e(all);
        char* encoded = c.encode(pool, e.p.get(), e.n);
        ASSERT_NE(encoded, nullptr);
        for (const char* p = encoded; *p; p++) {
            // Every encoded byte must be above 0x20 and not 0x7F; bytes above 0x7F may pass
            // through unescaped.
            EXPECT_TRUE((uint8_t)*p > 0x20 && *p != 0x7f) << (int)(uint8_t)*p;
        }
        // The encoded text ends in a NUL, so its length is found by strlen before the copy.
        Exact enc(encoded);
        char* decoded = c.decode(pool, enc.p.get(), enc.n);
        ASSERT_NE(decoded, nullptr);
        // Compares 256 bytes explicitly, because the decoded text starts with a NUL.
        EXPECT_EQ(std::string(decoded, 256), all);
        // The decoder ends its output with a NUL after the last decoded byte.
        EXPECT_EQ(decoded[256], '\0');
    }
    MEMPOOL_Destroy(pool);
}
