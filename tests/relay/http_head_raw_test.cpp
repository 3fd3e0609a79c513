/*
 * Tests for a scanner that turns an HTTP head into a first line plus a list of name/value fields,
 * and for the helpers built on it: field lookup, body framing, content-type classes, rebuilding a
 * head into a buffer, printable-byte checks, and a strict request check. Each input is copied into
 * an Exact block with no terminating NUL, so any read past the given length is caught. Each input
 * is scanned into a RawHead that releases its list when the test ends. The result is compared
 * through Fields and ExpectInside. Most tests walk a case table, and SCOPED_TRACE names the
 * failing row.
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
#include "failing_alloc.h"  // so that the scanner's out-of-memory path can be driven
#include "http_head_raw.h"
#include "mem_alloc.h"

namespace {

// The text in a heap block of exactly its length (no NUL after it), so
// that ASan reports any read at or past the end.
struct Exact {
    // Holds exactly n bytes of text; the block is never NUL-terminated.
    std::unique_ptr<char[]> p;
    int n;
    // An empty string still gets a one-byte block so the pointer is real, while n stays 0 and that
    // byte is never in range.
    explicit Exact(const std::string& s) : p(new char[s.size() ? s.size() : 1]), n((int)s.size())
    {
        memcpy(p.get(), s.data(), s.size());
    }
};

// A scanned head that is released when the test leaves its scope.
struct RawHead {
    // Set up by HTTP_RawInit before any scan and released by HTTP_RawFini when the wrapper leaves
    // scope.
    HTTP_HEAD_RAW h;
    RawHead() { HTTP_RawInit(&h); }
    ~RawHead() { HTTP_RawFini(&h); }
    // Copying is deleted because two wrappers would both call HTTP_RawFini on the same list.
    RawHead(const RawHead&) = delete;
    RawHead& operator=(const RawHead&) = delete;
};

using Field = std::pair<std::string, std::optional<std::string>>;

std::string Str(const LSTR& s) { return std::string(s.data, s.len); }

// Walks the field list in order and reads each node as an HTTP_RAW_FIELD, which relies on the list
// node sitting at the start of the field. A value with null data becomes nullopt. That keeps a
// line without a colon apart from a field whose value is empty.
std::vector<Field> Fields(const HTTP_HEAD_RAW& h)
{
    std::vector<Field> out;
    for (const DLIST_NODE* n = DLIST_First(&h.fields); n; n = DLIST_Next(&h.fields, n)) {
        const HTTP_RAW_FIELD* f = reinterpret_cast<const HTTP_RAW_FIELD*>(n);
        out.emplace_back(Str(f->name), f->value.data ? std::optional<std::string>(Str(f->value)) : std::nullopt);
    }
    return out;
}

// Every slice of the head lies inside the scanned buffer.
void ExpectInside(const HTTP_HEAD_RAW& h, const Exact& buf)
{
    // A null slice counts as inside; otherwise both its start and its end must fall within [p, p +
    // n].
    auto inside = [&](const LSTR& s) {
        return !s.data || (s.data >= buf.p.get() && s.data + s.len <= buf.p.get() + buf.n);
    };
    EXPECT_TRUE(inside(h.first_line));
    for (const DLIST_NODE* n = DLIST_First(&h.fields); n; n = DLIST_Next(&h.fields, n)) {
        const HTTP_RAW_FIELD* f = reinterpret_cast<const HTTP_RAW_FIELD*>(n);
        EXPECT_TRUE(inside(f->name));
        EXPECT_TRUE(inside(f->value));
    }
}

}  // namespace

// The rows show the scanning rules. Spaces around a name or value are trimmed, but tabs are not. A
// line without a colon becomes a name with a null value. A backslash just before a line end joins
// the next line into the same slice. Blank lines are skipped, and a CR not followed by LF stays in
// the line. A NUL stops the search, so the rest of the buffer becomes one line. Example: "  Host
// : \ta.b  " yields name "Host" and value "\ta.b".
TEST(HttpHeadRaw, ScansLinesIntoSlices)
{
    using std::nullopt;
    // A first of nullopt means the scan must find no first line at all, as with empty or
    // blank-only input.
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> first;
        std::vector<Field> fields;
    };
    const Case kCases[] = {
        {"request", "GET / HTTP/1.1\r\nHost: a.b\r\n\r\n", "GET / HTTP/1.1", {{"Host", "a.b"}}},
        {"tab stays, blanks go", "GET /\r\n  Host  : \ta.b  \r\n", "GET /", {{"Host", "\ta.b"}}},
        {"tab before name stays", "GET /\r\n\tHost: a\r\n", "GET /", {{"\tHost", "a"}}},
        {"no colon", "GET /\r\n  Broken line \r\n", "GET /", {{"Broken line", nullopt}}},
        {"empty name", "GET /\r\n: v\r\n", "GET /", {{"", "v"}}},
        {"empty value", "GET /\r\nA:\r\nB:   \r\n", "GET /", {{"A", ""}, {"B", ""}}},
        {"colon in value", "GET /\r\nHost: a.b:8080\r\n", "GET /", {{"Host", "a.b:8080"}}},
        {"continuation", "GET /\r\nX: a\\\r\n b\r\nY: c\r\n", "GET /", {{"X", "a\\\r\n b"}, {"Y", "c"}}},
        {"continuation with LF", "GET /\nX: a\\\nb\nY: c\n", "GET /", {{"X", "a\\\nb"}, {"Y", "c"}}},
        {"continuation into an empty line", "GET /\r\nX: a\\\r\n\r\nY: c", "GET /", {{"X", "a\\"}, {"Y", "c"}}},
        {"backslash at the very end", "GET /\r\nX: a\\", "GET /", {{"X", "a\\"}}},
        {"first line continued", "GET /a\\\r\nb HTTP/1.1\r\nH: 1\r\n", "GET /a\\\r\nb HTTP/1.1", {{"H", "1"}}},
        {"leading empty lines", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: x\r\n", "GET / HTTP/1.1", {{"Host", "x"}}},
        {"lone LF inside", "GET /\r\nA: 1\n\nB: 2\r\n", "GET /", {{"A", "1"}, {"B", "2"}}},
        {"lone CR LF inside", "GET /\r\nA: 1\r\n\r\nB: 2\r\n", "GET /", {{"A", "1"}, {"B", "2"}}},
        {"first line untrimmed", "  GET /  \r\nA: 1", "  GET /  ", {{"A", "1"}}},
        {"no line end at the end", "GET /\r\nHost: a", "GET /", {{"Host", "a"}}},
        {"CR without LF stays in the line", "GET /\r\nA: 1\rB: 2\r\n", "GET /", {{"A", "1\rB: 2"}}},
        {"NUL ends the LF search", std::string("GET /\r\nA: x\0y\r\nB: 2", 19), "GET /",
         {{"A", std::string("x\0y\r\nB: 2", 9)}}},
        {"NUL ends the colon search", std::string("GET /\r\nA\0: b\r\n", 14), "GET /",
         {{std::string("A\0: b", 5), nullopt}}},
        {"NUL right after a line end", std::string("GET /\r\n\0A: 1\r\nB: 2", 18), "GET /",
         {{std::string("\0A: 1\r\nB: 2", 11), nullopt}}},
        {"only blank lines", "\r\n\r\n\n", nullopt, {}},
        {"nothing", "", nullopt, {}},
        {"two Host fields", "GET /\r\nHost: one\r\nHost: two\r\n", "GET /", {{"Host", "one"}, {"Host", "two"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Exact buf(c.text);
        RawHead head;
        // Every row, malformed ones included, must scan without error.
        ASSERT_EQ(HTTP_RawParse(&head.h, buf.p.get(), buf.n), 0);
        if (c.first) {
            ASSERT_NE(head.h.first_line.data, nullptr);
            EXPECT_EQ(Str(head.h.first_line), *c.first);
        } else {
            // With no first line, the slice must be both null and zero-length, not just empty.
            EXPECT_EQ(head.h.first_line.data, nullptr);
            EXPECT_EQ(head.h.first_line.len, 0u);
        }
        EXPECT_EQ(Fields(head.h), c.fields);
        // The list's own count must agree with the nodes actually linked.
        EXPECT_EQ(head.h.fields.count, c.fields.size());
        // No slice may point outside the scanned bytes, even in the NUL and continuation rows.
        ExpectInside(head.h, buf);
    }
}

TEST(HttpHeadRaw, FieldLookup)
{
    Exact buf("GET / HTTP/1.1\r\nHost: a.b\r\nHost: second\r\nNoColon\r\nX-Empty:\r\n\r\nbody: no");
    // "body: no" is 8 bytes, so scanning stops at the blank line; otherwise "body" would be listed
    // as a field.
    int head_len = buf.n - 8;   // the body after the empty line is not scanned
    RawHead head;
    ASSERT_EQ(HTTP_RawParse(&head.h, buf.p.get(), head_len), 0);
    // "GET / HTTP/1.1" is 14 bytes, without its CR LF.
    EXPECT_EQ(head.h.first_line.len, 14u);

    const LSTR* host = HTTP_RawGetField(&head.h, "Host");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(Str(*host), "a.b");                          // the first one in the text
    // The value starts at byte 22: 14 for the first line, 2 for CR LF, and 6 for "Host: ".
    EXPECT_EQ(host->data, buf.p.get() + 22);               // a slice of the buffer, not a copy
    // Lookup compares names exactly, so a different case or a prefix finds nothing.
    EXPECT_EQ(HTTP_RawGetField(&head.h, "host"), nullptr);   // names are case-sensitive
    EXPECT_EQ(HTTP_RawGetField(&head.h, "Hos"), nullptr);
    EXPECT_EQ(HTTP_RawGetField(&head.h, "body"), nullptr);

    const LSTR* bare = HTTP_RawGetField(&head.h, "NoColon");
    ASSERT_NE(bare, nullptr);
    // A field scanned without a colon is found, but its value is a null, zero-length slice.
    EXPECT_EQ(bare->data, nullptr);
    EXPECT_EQ(bare->len, 0u);
    const LSTR* empty = HTTP_RawGetField(&head.h, "X-Empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->len, 0u);

    RawHead none;
    // A head that was never scanned has an empty list, so every lookup returns null.
    EXPECT_EQ(HTTP_RawGetField(&none.h, "Host"), nullptr);
}

// A second scan adds to the same head rather than resetting it. The first line of the new text
// replaces the head's first line and is not listed as a field, so "B: 2" disappears as a field.
TEST(HttpHeadRaw, ParseAppendsAndFiniEmpties)
{
    Exact a("GET / HTTP/1.1\r\nA: 1\r\n");
    Exact b("B: 2\r\nC: 3\r\n");
    RawHead head;
    ASSERT_EQ(HTTP_RawParse(&head.h, a.p.get(), a.n), 0);
    // A second scan appends; its first line replaces the head's.
    ASSERT_EQ(HTTP_RawParse(&head.h, b.p.get(), b.n), 0);
    EXPECT_EQ(Str(head.h.first_line), "B: 2");
    EXPECT_EQ(Fields(head.h), (std::vector<Field>{{"A", "1"}, {"C", "3"}}));
    // A null buffer is accepted with any length and adds nothing.
    EXPECT_EQ(HTTP_RawParse(&head.h, nullptr, 10), 0);
    EXPECT_EQ(head.h.fields.count, 2u);

    // HTTP_RawFini empties the head so it can be reused. The destructor will call it again at
    // scope exit, which is why repeated calls on an empty head must work.
    HTTP_RawFini(&head.h);
    EXPECT_EQ(head.h.fields.count, 0u);
    EXPECT_EQ(head.h.first_line.data, nullptr);
    EXPECT_EQ(HTTP_RawGetField(&head.h, "A"), nullptr);
    HTTP_RawFini(&head.h);   // on an empty head too
}

TEST(HttpHeadRaw, LineSplitterStopsAtCallbackResult)
{
    struct Seen {
        std::vector<std::string> lines;
    } seen;
    // The first line reaches the callback with a null name. The callback returns 7 on its second
    // call, which must stop the splitter and become its result, so "B: 2" is never seen.
    auto cb = [](const char* name, uint32_t name_len, const char* value, uint32_t value_len, void* user) {
        auto* s = static_cast<Seen*>(user);
        s->lines.push_back((name ? std::string(name, name_len) : std::string("<first>")) + "=" +
                           (value ? std::string(value, value_len) : std::string("<null>")));
        return s->lines.size() == 2 ? 7 : 0;
    };
    Exact buf("GET /\r\nA: 1\r\nB: 2\r\n");
    EXPECT_EQ(_http_head_raw_lines(buf.p.get(), buf.n, cb, &seen), 7);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"<first>=GET /", "A=1"}));
    // A null buffer returns 0.
    EXPECT_EQ(_http_head_raw_lines(nullptr, 5, cb, &seen), 0);
}

TEST(HttpHeadRaw, NodeAllocationFailure)
{
    Exact buf("GET /\r\nA: 1\r\nB: 2\r\nC: 3\r\n");
    RawHead head;
    // Clears any earlier error so the record checked below comes from this scan.
    ERR_Clear();
    // One allocation is allowed. Field A gets its node, and the next node request fails partway
    // through the text.
    g_allocs_until_failure = 1;   // A gets its node, B does not
    int rc = HTTP_RawParse(&head.h, buf.p.get(), buf.n);
    // Restored at once after the call, before the checks, so nothing after the scan in this or
    // later tests meets a failing allocator.
    g_allocs_until_failure = -1;
    // The failure code is both returned and stored in the error record, together with the
    // reporting file name and a line.
    EXPECT_EQ(rc, -10);
    EXPECT_EQ(ERR_GetCode(), -10);
    EXPECT_STREQ(ERR_GetFile(), "http_head_raw");
    EXPECT_EQ(ERR_GetLine(), 31);
    // What was scanned before stays listed until the head is released.
    EXPECT_EQ(Fields(head.h), (std::vector<Field>{{"A", "1"}}));
}

TEST(HttpHeadRaw, BodyModes)
{
    // Only a Transfer-Encoding value that is exactly "chunked" gives chunked, ignoring case and
    // surrounding spaces. That mode wins over Content-Length. Otherwise a Content-Length field
    // with any value, or none, gives length mode, and anything else gives close. Only the first
    // Transfer-Encoding field and an exact-case name count: "chunked" then "gzip" is chunked,
    // while the reverse order is close.
    struct Case { const char* fields; int not_chunked; int mode; };
    const Case kCases[] = {
        {"Transfer-Encoding: chunked\r\n", 0, HTTP_BODY_CHUNKED},
        {"Transfer-Encoding: ChUnKeD\r\nContent-Length: 5\r\n", 0, HTTP_BODY_CHUNKED},
        {"Transfer-Encoding:   chunked  \r\n", 0, HTTP_BODY_CHUNKED},
        {"Transfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n", 1, HTTP_BODY_LENGTH},
        {"Transfer-Encoding: gzip, chunked\r\n", 1, HTTP_BODY_CLOSE},
        {"Transfer-Encoding: chunked1\r\n", 1, HTTP_BODY_CLOSE},
        {"transfer-encoding: chunked\r\n", 1, HTTP_BODY_CLOSE},   // field names are case-sensitive
        {"Content-Length: abc\r\n", 1, HTTP_BODY_LENGTH},        // any value
        {"Content-Length\r\n", 1, HTTP_BODY_LENGTH},
        {"", 1, HTTP_BODY_CLOSE},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 0, HTTP_BODY_CHUNKED},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 1, HTTP_BODY_CLOSE},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.fields);
        // Each row's fields sit under a status line and end with the blank line.
        Exact buf(std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n");
        RawHead head;
        ASSERT_EQ(HTTP_RawParse(&head.h, buf.p.get(), buf.n), 0);
        EXPECT_EQ(HTTP_RawNotChunked(&head.h), c.not_chunked);
        EXPECT_EQ(HTTP_RawGetBodyMode(&head.h), c.mode);
    }
}

TEST(HttpHeadRaw, ContentTypeClasses)
{
    // Only a whole value matches, ignoring case. Parameters, a subtype or a missing letter give 0,
    // as does a null pointer.
    struct Case { const char* value; int cls; };
    const Case kCases[] = {
        {"multipart", 1},
        {"MultiPart", 1},
        {"multipart/form-data", 0},
        {"application/ocsp-response", 2},
        {"APPLICATION/JSON", 3},
        {"application/json; charset=utf-8", 0},
        {"application/jso", 0},
        {"text/html", 0},
        {"", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        Exact v(c.value);
        EXPECT_EQ(HTTP_ContentTypeClass(v.p.get(), (uint32_t)v.n), c.cls);
    }
    EXPECT_EQ(HTTP_ContentTypeClass(nullptr, 9), 0);
}

TEST(HttpHeadRaw, BuildWritesFieldsThatFit)
{
    // first line 14 bytes; fields "Host: a.b" (9 + 2) and a long one
    const std::string first = "GET / HTTP/1.1";
    // 8 bytes of "X-Long: " plus 40, so the field needs 50 bytes with its CR LF.
    const std::string lng = "X-Long: " + std::string(40, 'x');
    // "Bare" has no colon, so it is scanned with a null value.
    Exact buf(first + "\r\n" + lng + "\r\nHost: a.b\r\nBare\r\n\r\n");
    RawHead head;
    ASSERT_EQ(HTTP_RawParse(&head.h, buf.p.get(), buf.n), 0);

    struct Case { int size; std::string text; };
    // Output is the first line, then each field as name, ": ", value and CR LF, then a final CR
    // LF. A null value still gets ": ". Total 87 = 14 + 2 + 50 + 11 + 8 + 2.
    const std::string all = first + "\r\n" + lng + "\r\nHost: a.b\r\nBare: \r\n\r\n";
    const Case kCases[] = {
        {(int)all.size() + 10, all},
        {(int)all.size(), all},
        // One byte short: Bare (8 bytes) no longer fits after the others.
        {(int)all.size() - 1, first + "\r\n" + lng + "\r\nHost: a.b\r\n\r\n"},
        // The long field is dropped; the shorter ones after it still go in.
        {14 + 4 + 11 + 8, first + "\r\nHost: a.b\r\nBare: \r\n\r\n"},
        {14 + 4, first + "\r\n\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.size);
        std::unique_ptr<char[]> out(new char[c.size]);
        // The return value is the number of bytes written.
        int n = HTTP_RawBuild(&head.h, out.get(), c.size);
        ASSERT_EQ(n, (int)c.text.size());
        EXPECT_EQ(std::string(out.get(), n), c.text);
    }
    char small[32];
    // Any size below 18, the space for the first line and the two line ends, fails with -15
    // however few fields there are. Zero and negative sizes fail the same way.
    EXPECT_EQ(HTTP_RawBuild(&head.h, small, 14 + 3), -15);
    EXPECT_EQ(HTTP_RawBuild(&head.h, small, 0), -15);
    EXPECT_EQ(HTTP_RawBuild(&head.h, small, -4), -15);

    // An empty head builds two line ends.
    RawHead empty;
    // An empty first line still gets its CR LF, followed by the closing CR LF.
    EXPECT_EQ(HTTP_RawBuild(&empty.h, small, 4), 4);
    EXPECT_EQ(std::string(small, 4), "\r\n\r\n");
}

TEST(HttpHeadRaw, PrintableText)
{
    struct Case { std::string bytes; int printable; int text; };
    // HTTP_IsPrintable allows only bytes 32 to 126, LF and CR, and empty input passes.
    // HTTP_IsTextData needs at least 16 bytes and looks only at the first 16. None of those may
    // fall outside the set, and input with no blank at all is refused. So a DEL at byte 17 still
    // passes as text while failing the printable check.
    const Case kCases[] = {
        {"GET /index.html HTTP/1.1\r\n", 1, 1},
        {"POST /a HTTP/1.1", 1, 1},                     // exactly 16 bytes
        {"POST /a HTTP/1.", 1, 0},                      // 15 bytes
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 1, 0},           // no blank
        {"GET\t/index.html HTTP/1.1", 0, 0},            // TAB is not printable
        {"GET /index.html\r\n", 1, 1},
        {"\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n", 1, 0},
        {std::string("GET /\0index.html HTTP/1.1", 25), 0, 0},
        {std::string("GET /index.html H\x7f", 18), 0, 1},   // only the first 16 bytes count
        {"GET /index.html\x80", 0, 0},
        {"~ ~~~~~~~~~~~~~~", 1, 1},
        {"", 1, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.bytes);
        Exact b(c.bytes);
        EXPECT_EQ(HTTP_IsPrintable(b.p.get(), (uint32_t)b.n), c.printable);
        EXPECT_EQ(HTTP_IsTextData(b.p.get(), (uint32_t)b.n), c.text);
    }
    // The set is exactly 32..126, LF and CR.
    for (int ch = 0; ch < 256; ch++) {
        // One byte at a time, so the result depends on that byte alone.
        uint8_t byte = (uint8_t)ch;
        int want = (ch >= 32 && ch <= 126) || ch == '\n' || ch == '\r';
        EXPECT_EQ(HTTP_IsPrintable(&byte, 1), want) << ch;
    }
}

// The Host capture reads a request head as an HTTP/1.1 server does (the
// site it names, how its body is framed, whether it asks to switch
// protocols), or refuses it when servers could read it otherwise.
TEST(HttpHeadRaw, RequestAsAServerReadsIt)
{
    // Sentinel host values. A refused row checks only the return code; a none row expects a null
    // host.
    const std::string kRefused = "(refused)";
    const std::string kNone = "(none)";
    // The first CR LF after the fields ends the last one, and the second is the blank line that
    // ends the head.
    auto req = [](const std::string& lines) { return "GET / HTTP/1.1\r\n" + lines + "\r\n\r\n"; };
    constexpr uint8_t kLen = HTTP_BODY_LENGTH;
    constexpr uint8_t kChunked = HTTP_BODY_CHUNKED;
    struct Case {
        std::string head;
        std::string host;   // kRefused, kNone, or the value
        // The defaults are length framing with 0 bytes, no upgrade and not HEAD, so most rows give
        // only the head and the expected host.
        uint8_t body = kLen;
        uint64_t length = 0;
        uint8_t upgrade = HTTP_UPGRADE_NONE;
        uint8_t head_method = 0;
    };
    // In this check, unlike HTTP_RawGetField, the Host name matches in any case, and its value is
    // trimmed of spaces and tabs. The check refuses anything a server could read two ways:
    // repeated Host fields, folded lines, bare LF or CR, backslash continuations, NUL or control
    // bytes, and a blank before a colon. Content-Length must be plain decimal digits that fit in
    // 64 bits: 18446744073709551616 is one past the largest and is refused. Repeated copies must
    // be equal. Chunked framing must be the last and only coding, must not be paired with
    // Content-Length, and is refused on HTTP/1.0. Absolute-form and CONNECT targets must name the
    // Host value.
    const std::vector<Case> kCases = {
        {req("Host: a.example"), "a.example"},
        {"HEAD / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example", kLen, 0, HTTP_UPGRADE_NONE, 1},
        {"head / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},   // methods are case-sensitive
        {"HEADER / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},
        {req("host: a.example"), "a.example"},
        {req("hOsT:a.example"), "a.example"},
        {req("Host: \t a.example \t"), "a.example"},
        {req("Host:"), ""},
        {req("Host: \t "), ""},
        {req("Accept: */*\r\nHost: a.example\r\nX-Hostname: b"), "a.example"},
        {req("X-Host: a.example\r\nHosts: b"), kNone},
        {req("Host a.example"), kNone},                            // no colon: not a field read here
        {"GET / HTTP/1.0\r\n\r\n", kNone},
        {"\r\n\nGET / HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},   // leading empty lines
        {"GET / HTTP/1.1\r\nHost: a.example\r\n\r\nHost: b.example\r\n", "a.example"},
        // the request line as nginx reads it
        {"GET  http://a.example/ \t HTTP/1.1\r\nHost: a.example\r\n\r\n", kRefused},
        {"GET  http://b.example/  HTTP/1.1\r\nHost: a.example\r\n\r\n", kRefused},
        {"GET   /   HTTP/1.1  \r\nHost: a.example\r\n\r\n", "a.example"},
        {"GET /\r\nHost: b.example\r\n\r\n", kRefused},             // HTTP/0.9: no fields are read
        {"GET / HTTP/2.0\r\nHost: a.example\r\n\r\n", kRefused},
        {"GET / HTTP/1.1x\r\nHost: a.example\r\n\r\n", kRefused},
        {"GET / http/1.1\r\nHost: a.example\r\n\r\n", kRefused},
        {"GET\t/ HTTP/1.1\r\nHost: a.example\r\n\r\n", kRefused},
        {" GET / HTTP/1.1\r\nHost: a.example\r\n\r\n", kRefused},
        {"G(T / HTTP/1.1\r\nHost: a.example\r\n\r\n", kRefused},
        {"GET / HTTP/1.1 x\r\nHost: a.example\r\n\r\n", kRefused},
        {"", kRefused},
        // line ends a server could read otherwise
        {"GET / HTTP/1.1\nHost: lf.example\r\n\r\n", kRefused},
        {"GET / HTTP/1.1\r\nHost: a.example\nX-A: 1\r\n\r\n", kRefused},
        {"GET / HTTP/1.1\r\nHost: a.example\r\n\nGET / HTTP/1.1\r\nHost: b.example\r\n\r\n", kRefused},
        // fields read otherwise by some server
        {req("Host: a.example\r\nHost: a.example"), kRefused},
        {req("Host: a.example\r\nhost: b.example"), kRefused},
        {req("Host: a.example\r\n b.example"), kRefused},
        {req("X-A: 1\r\n\tHost: a.example"), kRefused},
        {req("X-A: x\\\r\nHost: a.example"), kRefused},
        {req("Host: a.example\\"), kRefused},
        {req("Host : a.example"), kRefused},
        {req("X-A\t: 1\r\nHost: a.example"), kRefused},
        {req(std::string("Host: a\0.example", 16)), kRefused},
        {req(std::string("X-A: \0", 6) + "\r\nHost: a.example"), kRefused},
        {std::string("GET /\0 HTTP/1.1\r\nHost: a.example\r\n\r\n", 35), kRefused},
        {req("X-A: a\rb\r\nHost: a.example"), kRefused},
        {"GET / HTTP/1.1\rHost: a.example\r\n\r\n", kRefused},
        {req("Host: a\x01.example"), kRefused},
        {req("Host: a\x7f.example"), kRefused},
        {req("Host: a\tb.example"), kRefused},
        // a target in absolute form names the host a server serves
        {"GET http://a.example/x HTTP/1.1\r\nHost: A.Example\r\n\r\n", "A.Example"},
        {"GET https://a.example:8443?q HTTP/1.1\r\nHost: a.example:8443\r\n\r\n", "a.example:8443"},
        {"GET http://b.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n", kRefused},
        {"GET http://a.example/ HTTP/1.0\r\n\r\n", kRefused},
        {"GET http://u@a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n", kRefused},
        {"GET /http://b.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n", "a.example"},
        // how the body is framed
        {req("Host: a.example\r\nContent-Length: 12"), "a.example", kLen, 12},
        {req("Host: a.example\r\ncontent-length:  0 "), "a.example", kLen, 0},
        {req("Host: a.example\r\nContent-Length: 7\r\nContent-Length: 7"), "a.example", kLen, 7},
        {req("Host: a.example\r\nContent-Length: 9999999999999999999"), "a.example", kLen, 9999999999999999999ull},
        {req("Host: a.example\r\nContent-Length: 7\r\nContent-Length: 8"), kRefused},
        {req("Host: a.example\r\nContent-Length: 7, 7"), kRefused},
        {req("Host: a.example\r\nContent-Length: +7"), kRefused},
        {req("Host: a.example\r\nContent-Length: 0x7"), kRefused},
        {req("Host: a.example\r\nContent-Length:"), kRefused},
        {req("Host: a.example\r\nContent-Length: 18446744073709551616"), kRefused},
        {req("Host: a.example\r\nTransfer-Encoding: chunked"), "a.example", kChunked},
        {req("Host: a.example\r\ntransfer-encoding: Chunked"), "a.example", kChunked},
        {req("Host: a.example\r\nTransfer-Encoding: gzip, chunked"), "a.example", kChunked},
        {req("Host: a.example\r\nTransfer-Encoding: chunked\r\nContent-Length: 5"), kRefused},
        {req("Host: a.example\r\nContent-Length: 5\r\nTRANSFER-ENCODING: chunked"), kRefused},
        {req("Host: a.example\r\nTransfer-Encoding: chunked, gzip"), kRefused},
        {req("Host: a.example\r\nTransfer-Encoding: chunked, chunked"), kRefused},
        {req("Host: a.example\r\nTransfer-Encoding: gzip"), kRefused},
        {req("Host: a.example\r\nTransfer-Encoding: chunked;q=1"), kRefused},
        {req("Host: a.example\r\nTransfer-Encoding: \"chunked\""), kRefused},
        {req("Host: a.example\r\nTransfer-Encoding:"), kRefused},
        {req("Host: a.example\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked"), kRefused},
        {"POST / HTTP/1.0\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n", kRefused},
        // a switch of protocols
        {req("Host: a.example\r\nUpgrade: websocket\r\nConnection: Upgrade"), "a.example", kLen, 0, HTTP_UPGRADE_FIELD},
        {req("Host: a.example\r\nupgrade: h2c\r\nContent-Length: 3"), "a.example", kLen, 3, HTTP_UPGRADE_FIELD},
        {req("Host: a.example\r\nConnection: Upgrade"), "a.example"},
        {"CONNECT a.example:443 HTTP/1.1\r\nHost: A.example:443\r\n\r\n", "A.example:443", kLen, 0,
         HTTP_UPGRADE_CONNECT},
        {"CONNECT b.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", kRefused},
        {"CONNECT a.example:443 HTTP/1.1\r\n\r\n", kRefused},
        {"CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\nContent-Length: 0\r\n\r\n", kRefused},
        {"CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\nTransfer-Encoding: chunked\r\n\r\n", kRefused},
        {"connect a.example:443 HTTP/1.1\r\nHost: x.example\r\n\r\n", "x.example"},   // not the CONNECT method
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.head);
        Exact e(c.head);
        // Filled with stale values so each row shows that success overwrites every field,
        // including setting the host to null when there is none.
        HTTP_RAW_REQUEST r = {{"stale", 5}, 99, 99, 99, 99};
        int rc = HTTP_RawCheckRequest(e.p.get(), e.n, &r);
        // On refusal the request's fields are not checked.
        if (c.host == kRefused) {
            EXPECT_EQ(rc, -13);
            continue;
        }
        ASSERT_EQ(rc, 0);
        if (c.host == kNone) {
            EXPECT_EQ(r.host.data, nullptr);
            EXPECT_EQ(r.host.len, 0u);
        } else {
            ASSERT_NE(r.host.data, nullptr);
            EXPECT_EQ(std::string(r.host.data, r.host.len), c.host);
        }
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.upgrade, c.upgrade);
        EXPECT_EQ(r.head, c.head_method);
    }
    HTTP_RAW_REQUEST r;
    // Even when the buffer is null and the request is refused, the host slice is cleared.
    EXPECT_EQ(HTTP_RawCheckRequest(nullptr, 10, &r), -13);
    EXPECT_EQ(r.host.data, nullptr);
}
