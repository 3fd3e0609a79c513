// HTTP head parser. The texts come from the network and do not end in NUL:
// everything here works on counted slices and copies into the head's pool.
#include "http_head_parse.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "err_utl.h"
#include "http_tokens.h"
#include "mem_alloc.h"
#include "mem_utl.h"
#include "sprintf_utl.h"

// Module name passed to MEM_Malloc, MEM_Free and ERR_Set, so allocations and errors from this file
// carry it.
static constexpr char kModule[] = "http_head_parse";

using std::string_view;

// ---- Tables

static constexpr std::array<string_view, HTTP_KNOWN_COUNT> kKnownFields = {
    "Host", "Content-Length", "Transfer-Encoding", "Connection", "User-Agent",
};

// A method's row here is the number stored in head->method. _http_method_of matches tokens against
// it case-sensitively, and the request-line builder writes the name back by the same index.
static constexpr std::array<string_view, 8> kMethods = {
    "OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT",
};

// The row is head->version. HTTP_BuildHead checks that the version is below this size before
// either line builder indexes the table.
static constexpr std::array<string_view, 3> kVersions = {"HTTP/0.9", "HTTP/1.0", "HTTP/1.1"};

// Each entry begins with its three-digit code, which _http_status_rows reads back. The row is what
// head->status holds, and _http_parse_cgi uses rows 2 and 11 by number, so inserting or reordering
// entries shifts those meanings.
static constexpr std::array<string_view, HTTP_STATUS_UNKNOWN> kStatuses = {
    "100 continue",
    "101 Switching Protocols",
    "200 OK",
    "201 Created",
    "202 Accepted",
    "203 Non-Authoritative Information",
    "204 No Content",
    "205 Reset Content",
    "206 Partial Content",
    "300 Multiple Choices",
    "301 Moved Permanently",
    "302 Found",
    "303 See Other",
    "304 Not Modified",
    "305 Use Proxy",
    "307 Temporary Redirect",
    "400 Bad Request",
    "401 Unauthorized",
    "402 Payment Required",
    "403 Forbidden",
    "404 Not Found",
    "405 Method Not Allowed",
    "406 Not Acceptable",
    "407 Proxy Authentication Required",
    "408 Request Time-out",
    "409 Conflict",
    "410 Gone",
    "411 Length Required",
    "412 Precondition Failed",
    "413 Request Entity Too Large",
    "414 Request-URI Too Large",
    "415 Unsupported Media Type",
    "416 Requested range not satisfiable",
    "417 Expectation Failed",
    "500 Internal Server Error",
    "501 Method Not Implemented",
    "502 Bad Gateway",
    "503 Service Unavailable",
    "504 Gateway Time-out",
    "505 HTTP Version not supported",
};

// The highest listed code sizes the code-to-row table. HTTP_StatusIndex maps any larger code to
// HTTP_STATUS_UNKNOWN.
static constexpr int kMaxStatusCode = 505;

// Status code -> row of kStatuses, HTTP_STATUS_UNKNOWN for codes not listed.
static constexpr std::array<uint8_t, kMaxStatusCode + 1> _http_status_rows()
{
    std::array<uint8_t, kMaxStatusCode + 1> rows{};
    for (auto& r : rows) {
        // Every slot starts as unknown, so a three-digit code not listed, such as 306, resolves to
        // HTTP_STATUS_UNKNOWN.
        r = HTTP_STATUS_UNKNOWN;
    }
    for (size_t i = 0; i < kStatuses.size(); i++) {
        string_view t = kStatuses[i];
        // Example: "404 Not Found" gives 4*100 + 0*10 + 4 = 404, and slot 404 receives row 20.
        int code = (t[0] - '0') * 100 + (t[1] - '0') * 10 + (t[2] - '0');
        rows[code] = (uint8_t)i;
    }
    return rows;
}

// The table is computed at compile time. Rows are stored as uint8_t, which holds all 40 entries.
static constexpr auto kStatusRows = _http_status_rows();

// This set includes CR and LF, so HTTP_ParseHead trims away the blank line that ends a head, along
// with any empty lines before it.
static constexpr char kWhite[] = " \t\r\n";
// Non-form text longer than this is refused by _http_decode. Through _http_set_paths, a longer
// request path fails the whole request parse.
static constexpr int kMaxPathLen = 8192;

// Marks a well-known field that was looked up and is absent.
static const char kKnownAbsent = 0;

// ---- Slices

// The text up to the next blank; *rest is what follows it.
static string_view _http_token(string_view s, string_view* rest)
{
    // With no blank, the whole slice is the token and *rest becomes empty. Otherwise *rest starts
    // at the blank itself, so callers skip blanks before reading the next token.
    size_t e = s.find_first_of(kHttpBlanks);
    if (e == string_view::npos) {
        e = s.size();
    }
    *rest = s.substr(e);
    return s.substr(0, e);
}

static char* _http_copy(MEMPOOL* pool, string_view s)
{
    // One extra byte is allocated for the NUL, because slices of network text are not terminated.
    // On a failed allocation NULL comes back and nothing is written.
    char* p = (char*)MEMPOOL_Alloc(pool, s.size() + 1);
    if (p) {
        memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

// A copy of the part trimmed of blanks, or NULL for an absent part; false
// when the copy cannot be had.
static bool _http_copy_part(MEMPOOL* pool, const string_view* part, char** out)
{
    *out = nullptr;
    // An absent part (no separator in the target) is not a failure: the member stays NULL. A part
    // that is present but empty gets an empty copy.
    if (!part) {
        return true;
    }
    *out = _http_copy(pool, HTTP_Trim(*part));
    return *out != nullptr;
}

// ---- Head

HTTP_HEAD* HTTP_CreateHead()
{
    // The head struct itself comes from the general allocator. Every string, field and range list
    // hangs off its pool, so destroying the pool releases them all together.
    HTTP_HEAD* head = (HTTP_HEAD*)MEM_Malloc(sizeof(HTTP_HEAD), kModule, __LINE__);
    if (!head) {
        return nullptr;
    }
    // Zeroing leaves all text members, the known-field cache and head->ranges NULL. The three
    // enumerations are then set to unknown.
    memset(head, 0, sizeof(*head));
    head->pool = MEMPOOL_Create(0);
    if (!head->pool) {
        MEM_Free(head, kModule, __LINE__);
        return nullptr;
    }
    head->version = HTTP_VERSION_UNKNOWN;
    head->method = HTTP_METHOD_UNKNOWN;
    head->status = HTTP_STATUS_UNKNOWN;
    DLIST_Init(&head->fields);
    return head;
}

void HTTP_DestroyHead(HTTP_HEAD* head)
{
    if (!head) {
        return;
    }
    // Fields and copies are never freed one by one on destruction; the pool takes them all.
    MEMPOOL_Destroy(head->pool);
    MEM_Free(head, kModule, __LINE__);
}

// ---- Fields

static void _http_clear_known(HTTP_HEAD* head)
{
    for (auto& k : head->known) {
        k = nullptr;
    }
}

// This cast relies on the list link being the first member of HTTP_FIELD, so a node's address is
// its field's address.
static HTTP_FIELD* _http_field_of(DLIST_NODE* node) { return reinterpret_cast<HTTP_FIELD*>(node); }

// Appends a field with copies of name and value: 0; -1 when the node
// cannot be had; 1 or 2 when the copy of the name or of the value cannot
// (what was taken goes back to the pool).
static int _http_add_field(HTTP_HEAD* head, string_view name, string_view value)
{
    // All three pieces come from the head's pool. If a later copy fails, the earlier pieces are
    // handed back, so a failed add leaves nothing behind.
    HTTP_FIELD* f = (HTTP_FIELD*)MEMPOOL_Alloc(head->pool, sizeof(HTTP_FIELD));
    if (!f) {
        return -1;
    }
    f->name = _http_copy(head->pool, name);
    if (!f->name) {
        MEMPOOL_Free(head->pool, f);
        return 1;
    }
    f->value = _http_copy(head->pool, value);
    if (!f->value) {
        MEMPOOL_Free(head->pool, f->name);
        MEMPOOL_Free(head->pool, f);
        return 2;
    }
    f->name_len = (uint8_t)strlen(f->name);   // of the text as stored: a NUL byte ends it
    // Fields are appended, so repeated names are kept in arrival order and every lookup by name
    // finds the earliest one.
    DLIST_AddTail(&head->fields, &f->link);
    // A field just added may be one that the cache had recorded as absent, so the whole cache is
    // dropped.
    _http_clear_known(head);
    return 0;
}

int HTTP_SetHeadField(HTTP_HEAD* head, const char* name, const char* value)
{
    if (!head || !name || !value) {
        return -1;
    }
    int rc = _http_add_field(head, name, value);
    if (rc > 0) {
        // Only a failed name or value copy is recorded as ERR_NO_MEMORY. A failed node allocation
        // returns -1 without recording an error.
        ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "HTTP_SetHeadField", rc == 1 ? 2288 : 2294);
        return ERR_NO_MEMORY;
    }
    return rc;
}

static HTTP_FIELD* _http_find_field(const HTTP_HEAD* head, const char* name)
{
    // Stored and searched lengths go through the same uint8_t cast, so the length test only
    // screens candidates. strcasecmp then compares the whole names without regard to case.
    uint8_t len = (uint8_t)strlen(name);
    for (DLIST_NODE* n = DLIST_First(&head->fields); n; n = DLIST_Next(&head->fields, n)) {
        HTTP_FIELD* f = _http_field_of(n);
        if (f->name_len == len && strcasecmp(f->name, name) == 0) {
            return f;
        }
    }
    return nullptr;
}

const char* HTTP_GetHeadField(const HTTP_HEAD* head, const char* name)
{
    if (!head || !name) {
        return nullptr;
    }
    // Only the first field of a repeated name is reachable here. Later ones are reached by walking
    // with HTTP_NextHeadField.
    HTTP_FIELD* f = _http_find_field(head, name);
    return f ? f->value : nullptr;
}

const char* HTTP_GetKnownField(HTTP_HEAD* head, int index)
{
    if (!head || index < 0 || index >= HTTP_KNOWN_COUNT) {
        return nullptr;
    }
    // nullptr means "not looked up yet" and &kKnownAbsent means "looked up, missing". Example:
    // with no Host field, the first call walks the list and stores &kKnownAbsent; the next call
    // returns NULL without walking.
    if (!head->known[index]) {
        const char* v = HTTP_GetHeadField(head, kKnownFields[index].data());
        head->known[index] = v ? v : &kKnownAbsent;
    }
    // A cached value points into a field's pool copy. The pointer stays usable because adding or
    // deleting any field clears the cache first.
    return head->known[index] == &kKnownAbsent ? nullptr : head->known[index];
}

void HTTP_DelHeadField(HTTP_HEAD* head, const char* name)
{
    if (!head || !name) {
        return;
    }
    HTTP_FIELD* f = _http_find_field(head, name);
    if (!f) {
        return;
    }
    // The cache is cleared before the free, since a cached pointer may refer to the value about to
    // go.
    _http_clear_known(head);
    // Only the first field with this name is removed. A repeated name needs one call per copy.
    DLIST_Remove(&head->fields, &f->link);
    MEMPOOL_Free(head->pool, f->name);
    MEMPOOL_Free(head->pool, f->value);
    MEMPOOL_Free(head->pool, f);
}

HTTP_FIELD* HTTP_NextHeadField(const HTTP_HEAD* head, const HTTP_FIELD* field)
{
    if (!head) {
        return nullptr;
    }
    // Passing NULL starts at the first field; passing the last field returns NULL.
    DLIST_NODE* n = field ? DLIST_Next(&head->fields, &field->link) : DLIST_First(&head->fields);
    return n ? _http_field_of(n) : nullptr;
}

int HTTP_GetContentLength(HTTP_HEAD* head, uint64_t* out)
{
    if (!head) {
        return ERR_NULL_PARAM;
    }
    // The value is read through the cache, so only the first Content-Length field counts.
    const char* v = HTTP_GetKnownField(head, HTTP_KNOWN_CONTENT_LENGTH);
    if (!v) {
        return ERR_NO_SUCH;
    }
    // An empty value, a sign, blanks or any other non-digit give ERR_NOT_SUPPORT, never a length
    // of 0.
    if (!*v) {
        return ERR_NOT_SUPPORT;
    }
    uint64_t n = 0;
    for (const char* p = v; *p; p++) {
        if (*p < '0' || *p > '9') {
            return ERR_NOT_SUPPORT;
        }
        uint64_t d = (uint64_t)(*p - '0');
        // n*10 + d fits exactly when n <= (UINT64_MAX - d) / 10. For d = 5 that bound is
        // 1844674407370955161, so "18446744073709551615" is accepted and "18446744073709551616"
        // gives ERR_OUT_OF_RANGE.
        if (n > (UINT64_MAX - d) / 10) {
            return ERR_OUT_OF_RANGE;
        }
        n = n * 10 + d;
    }
    *out = n;
    return 0;
}

// ---- Tables by text

int HTTP_StatusIndex(const char* code, int length, uint32_t* out)
{
    // Exactly three digit characters are required, so "20", "2000" and "2x0" all fail. The code
    // does not need a NUL after it.
    if (!code || !out || length != 3) {
        return -1;
    }
    int n = 0;
    for (int i = 0; i < 3; i++) {
        if (code[i] < '0' || code[i] > '9') {
            return -1;
        }
        n = n * 10 + (code[i] - '0');
    }
    *out = n <= kMaxStatusCode ? kStatusRows[n] : HTTP_STATUS_UNKNOWN;
    return 0;
}

const char* HTTP_MethodName(uint32_t index) { return index < kMethods.size() ? kMethods[index].data() : nullptr; }

const char* HTTP_VersionName(uint32_t version)
{
    // Any version past the table yields a fixed text instead of NULL, so the result can always be
    // printed.
    return version < kVersions.size() ? kVersions[version].data() : "HTTP/Unknown";
}

static uint32_t _http_method_of(string_view token)
{
    for (size_t i = 0; i < kMethods.size(); i++) {
        // Matching is exact, so "get" maps to HTTP_METHOD_UNKNOWN, although the request line still
        // keeps it in method_text.
        if (token == kMethods[i]) {
            return (uint32_t)i;
        }
    }
    return HTTP_METHOD_UNKNOWN;
}

static uint32_t _http_version_of(string_view token)
{
    for (size_t i = 0; i < kVersions.size(); i++) {
        if (token == kVersions[i]) {
            return (uint32_t)i;
        }
    }
    return HTTP_VERSION_UNKNOWN;
}

// ---- Percent-decoding and normalisation

// The decoded copy and its length (it may hold NUL bytes from %00). A form
// text has no length limit and its '+' stands for a space.
static char* _http_decode(MEMPOOL* pool, const char* text, int length, int* out_len, bool form = false)
{
    // Zero-length input returns NULL as well, so callers treat an empty text as a failure. Only
    // non-form text is capped.
    if (!text || length <= 0 || (!form && length > kMaxPathLen)) {
        return nullptr;
    }
    // Each %XX shrinks three bytes to one and nothing grows, so length + 1 bytes always hold the
    // result and its NUL.
    char* out = (char*)MEMPOOL_Alloc(pool, (size_t)length + 1);
    if (!out) {
        return nullptr;
    }
    int w = 0;
    for (int i = 0; i < length; i++) {
        if (text[i] != '%') {
            out[w++] = form && text[i] == '+' ? ' ' : text[i];
            continue;
        }
        // A '%' needs two more bytes inside the slice. "%4" at the end, or "%G1", fails and
        // returns the buffer to the pool.
        int hi = i + 2 < length ? HTTP_HexDigit(text[i + 1]) : -1;
        int lo = hi >= 0 ? HTTP_HexDigit(text[i + 2]) : -1;
        if (lo < 0) {
            MEMPOOL_Free(pool, out);
            return nullptr;
        }
        // Example: "%2F" gives hi 2 and lo 15, the byte '/'. An encoded slash therefore becomes a
        // real separator before normalisation.
        out[w++] = (char)(hi << 4 | lo);
        i += 2;
    }
    out[w] = '\0';
    *out_len = w;
    return out;
}

char* HTTP_DecodePath(MEMPOOL* pool, const char* text, int length)
{
    int len = 0;
    // The decoded length is discarded, so a %00 makes the returned string read shorter than the
    // bytes actually decoded.
    return _http_decode(pool, text, length, &len);
}

// Writes the normalised form of in[0 .. n) (n >= 1) to out, which has room
// for n + 1 bytes; returns the output length. A segment is what was written
// after the byte at `open`; it is judged at every '/' and at the end.
static int _http_normalise(const char* in, int n, char* out)
{
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    out[0] = slash(in[0]) ? '/' : in[0];
    int w = 1;
    // open is the index of the '/' before the current segment and w is the next write index. last1
    // and last2 are the last two bytes written, which is enough to recognise "." and "..".
    int open = 0;
    char last1 = in[0];
    char last2 = '\0';
    bool dropped = false;
    for (int i = 1; i <= n; i++) {
        bool at_end = i == n;
        char c = at_end ? '\0' : (slash(in[i]) ? '/' : in[i]);
        if (!at_end && c != '/') {
            out[w++] = c;
            last2 = last1;
            last1 = c;
            continue;
        }
        // The segment length counts bytes written after the opening slash. In "/a/.." at the end,
        // open = 2 and w = 5 give 2.
        int seg_len = w - open - 1;
        dropped = true;
        // ".." moves open back to the previous '/'. Example: for "/a/../b", open goes from 2 to 0,
        // "b" is written at out[1], and the result is "/b". Above the root, open stays at 0.
        if (seg_len == 2 && last2 == '.' && last1 == '.') {
            int prev = open - 1;
            while (prev >= 0 && out[prev] != '/') {
                prev--;
            }
            open = prev >= 0 ? prev : 0;
        } else if (seg_len == 0 || (last2 == '/' && last1 == '.')) {
            // open stays: the segment goes
        } else {
            // A kept segment: the next segment opens at the slash about to be written at w, and
            // dropped is reset.
            open = w;
            dropped = false;
        }
        if (!at_end) {
            // At a separator, writing restarts just after out[open], overwriting any dropped text.
            // Example: "/a/./b" overwrites the "." at out[3], giving "/a/b".
            out[open] = '/';
            w = open + 1;
            last2 = last1;
            last1 = '/';
        }
    }
    // If the last segment judged was dropped, the output ends just after its opening slash. Both
    // "/a/" and "/a/." give "/a/", length 3.
    return dropped ? open + 1 : w;
}

// ---- Request target

// Cuts *s at the first `sep`: the part after it, or NULL when absent.
static const string_view* _http_cut(string_view* s, char sep, string_view* part)
{
    // The first separator wins, so later copies of it stay inside the part after it.
    size_t at = s->find(sep);
    if (at == string_view::npos) {
        return nullptr;
    }
    *part = s->substr(at + 1);
    *s = s->substr(0, at);
    // Returning a pointer rather than a bool lets _http_copy_part tell an absent part (NULL) from
    // an empty one.
    return part;
}

// Path, decoded and normalised path from the url (steps after the split).
static int _http_set_paths(HTTP_HEAD* head)
{
    // head->url is the trimmed pool copy made by _http_split_target; the view is sized by strlen.
    string_view url = head->url;
    size_t scheme = url.find("://");
    string_view path = url;
    if (scheme != string_view::npos) {
        size_t slash = url.find('/', scheme + 3);
        if (slash == string_view::npos) {
            head->path = head->norm_path = nullptr;
            return 0;
        }
        path = HTTP_Trim(url.substr(slash));
    }
    head->path = _http_copy(head->pool, path);
    if (!head->path) {
        return -1;
    }
    int len = 0;
    // An empty path (an empty url) makes _http_decode return NULL, which fails the parse.
    char* decoded = _http_decode(head->pool, path.data(), (int)path.size(), &len);
    if (!decoded) {
        return -1;
    }
    // Normalising never lengthens the decoded text, so len + 1 bytes are enough.
    head->norm_path = (char*)MEMPOOL_Alloc(head->pool, (size_t)len + 1);
    if (!head->norm_path) {
        return -1;
    }
    // path keeps the encoded form, while norm_path is decoded and normalised. The temporary
    // decoded copy goes back to the pool.
    head->norm_path[_http_normalise(decoded, len, head->norm_path)] = '\0';
    MEMPOOL_Free(head->pool, decoded);
    return 0;
}

static int _http_split_target(HTTP_HEAD* head, string_view target)
{
    string_view rest = target;
    string_view fragment, query, params;
    // The order of cuts matters. "/a;p?q=1#f" gives fragment "f", query "q=1", params "p" and url
    // "/a", and a '?' inside a fragment stays in the fragment.
    const string_view* f = _http_cut(&rest, '#', &fragment);
    const string_view* q = _http_cut(&rest, '?', &query);
    const string_view* p = _http_cut(&rest, ';', &params);
    if (!_http_copy_part(head->pool, f, &head->fragment) || !_http_copy_part(head->pool, q, &head->query) ||
        !_http_copy_part(head->pool, p, &head->params) || !_http_copy_part(head->pool, &rest, &head->url)) {
        return -1;
    }
    return _http_set_paths(head);
}

// ---- Field blocks

// True when the text holds a CR LF followed by a blank (a folded line).
static bool _http_has_fold(string_view s)
{
    // Each search resumes one byte past the last match. A CR LF at the very end has no following
    // byte and is never a fold.
    for (size_t at = s.find("\r\n"); at != string_view::npos; at = s.find("\r\n", at + 1)) {
        if (at + 2 < s.size() && HTTP_IsBlank(s[at + 2])) {
            return true;
        }
    }
    return false;
}

// Joins folded lines into a pool copy: a line that begins with a blank is
// appended to the one before it without the line end between them. The
// result ends at its first NUL byte.
static bool _http_unfold(MEMPOOL* pool, string_view* s)
{
    char* out = (char*)MEMPOOL_Alloc(pool, s->size() + 1);
    if (!out) {
        return false;
    }
    size_t w = 0;
    size_t pos = 0;
    for (bool first = true;; first = false) {
        size_t end = s->find("\r\n", pos);
        string_view line = s->substr(pos, end == string_view::npos ? string_view::npos : end - pos);
        // A later line that does not begin with a blank keeps its CR LF. A continuation line joins
        // directly with its leading blanks kept, so "A: 1\r\n 2" becomes "A: 1 2".
        if (!first && !(!line.empty() && HTTP_IsBlank(line[0]))) {
            memcpy(out + w, "\r\n", 2);
            w += 2;
        }
        memcpy(out + w, line.data(), line.size());
        w += line.size();
        if (end == string_view::npos) {
            break;
        }
        pos = end + 2;
    }
    out[w] = '\0';
    *s = string_view(out, strlen(out));
    return true;
}

static int _http_parse_fields(HTTP_HEAD* head, string_view text)
{
    if (text.empty()) {
        return -1;
    }
    // The block is copied only when a fold exists; otherwise lines are read straight from the
    // caller's text.
    if (_http_has_fold(text) && !_http_unfold(head->pool, &text)) {
        return -1;
    }
    while (!text.empty()) {
        size_t end = text.find("\r\n");
        string_view line = text.substr(0, end);
        // A last line without CR LF is taken whole, and the loop ends on the emptied text.
        text = end == string_view::npos ? text.substr(text.size()) : text.substr(end + 2);
        size_t colon = line.find(':');
        // A line without ':' is skipped rather than failing the head.
        if (colon == string_view::npos) {
            continue;
        }
        string_view name = HTTP_Trim(line.substr(0, colon));
        string_view value = HTTP_Trim(line.substr(colon + 1));
        // Any failed add, including one for lack of memory, fails the parse. Fields added before
        // it stay on the head.
        if (_http_add_field(head, name, value) != 0) {
            return -1;
        }
    }
    return 0;
}

// ---- Heads

// The version token at the start of s (after blanks); *rest follows it.
static uint32_t _http_parse_version(string_view s, string_view* rest)
{
    string_view token = _http_token(HTTP_SkipBlanks(s), rest);
    // No table entry is longer than eight characters, so a longer token is unknown without
    // comparing. A missing token is empty and also unknown.
    return token.size() > 8 ? HTTP_VERSION_UNKNOWN : _http_version_of(token);
}

static int _http_parse_request_line(HTTP_HEAD* head, string_view line)
{
    string_view rest;
    string_view method = _http_token(HTTP_SkipBlanks(line), &rest);
    // The raw method text is stored even when the method is not in kMethods.
    head->method_text = _http_copy(head->pool, method);
    if (!head->method_text) {
        return -1;
    }
    head->method = _http_method_of(method);
    rest = HTTP_SkipBlanks(rest);
    // A request line with only a method fails, because a target is required.
    if (rest.empty()) {
        return -1;
    }
    string_view target = _http_token(rest, &rest);
    head->target = _http_copy(head->pool, target);
    // target keeps the whole raw token. The split then fills fragment, query, params, url, path
    // and norm_path from it.
    if (!head->target || _http_split_target(head, target) != 0) {
        return -1;
    }
    // A missing or unknown version does not fail the line; it is stored as HTTP_VERSION_UNKNOWN.
    head->version = _http_parse_version(rest, &rest);
    return 0;
}

// The code token and the optional reason after it, from a status line or a
// CGI Status value.
static int _http_parse_code_reason(HTTP_HEAD* head, string_view s)
{
    s = HTTP_SkipBlanks(s);
    if (s.empty()) {
        return -1;
    }
    string_view rest;
    string_view code = _http_token(s, &rest);
    // The code token must be exactly three digits. "200OK" is a single five-character token and
    // fails.
    if (HTTP_StatusIndex(code.data(), (int)code.size(), &head->status) != 0) {
        return -1;
    }
    string_view reason = HTTP_Trim(rest);
    // reason is reset first, so a reason from an earlier parse does not survive a status line that
    // has none. A blank reason leaves it NULL.
    head->reason = nullptr;
    if (!reason.empty() && !(head->reason = _http_copy(head->pool, reason))) {
        return -1;
    }
    return 0;
}

static int _http_parse_status_line(HTTP_HEAD* head, string_view line)
{
    line = HTTP_SkipBlanks(line);
    if (line.empty()) {
        return -1;
    }
    string_view rest;
    // The version may come out unknown; only the code and reason parse decides success.
    head->version = _http_parse_version(line, &rest);
    return _http_parse_code_reason(head, rest);
}

static int _http_parse_cgi(HTTP_HEAD* head, string_view text)
{
    // An empty CGI block is allowed and falls through to the default status.
    if (!text.empty() && _http_parse_fields(head, text) != 0) {
        return -1;
    }
    const char* status = HTTP_GetHeadField(head, "Status");
    if (!status) {
        head->status = HTTP_GetHeadField(head, "Location") ? 11 : 2;   // 302 Found, 200 OK
        return 0;
    }
    // The Status value is parsed like a status line. Example: "404 Not Found" stores row 20 and
    // the reason "Not Found".
    if (_http_parse_code_reason(head, status) != 0) {
        return -1;
    }
    // The field is deleted once read, so HTTP_BuildHead does not write it out as an ordinary
    // field.
    HTTP_DelHeadField(head, "Status");
    return 0;
}

int HTTP_ParseHead(HTTP_HEAD* head, const char* text, int length, int type)
{
    if (!head || !text || length <= 3) {
        return -1;
    }
    // Because the trim includes line ends, any CR LF found later in s is always followed by text.
    string_view s = HTTP_Trim(string_view(text, (size_t)length), kWhite);
    if (type == HTTP_HEAD_FIELDS) {
        // A field block trimmed to nothing is an error here, while a CGI block may be empty.
        return s.empty() ? -1 : _http_parse_fields(head, s);
    }
    if (type == HTTP_HEAD_CGI) {
        return _http_parse_cgi(head, s);
    }
    if (s.empty() || (type != HTTP_HEAD_REQUEST && type != HTTP_HEAD_STATUS)) {
        return -1;
    }
    size_t end = s.find("\r\n");
    string_view line = s.substr(0, end);
    int rc = type == HTTP_HEAD_REQUEST ? _http_parse_request_line(head, line) : _http_parse_status_line(head, line);
    if (rc != 0) {
        return -1;
    }
    // A head made only of a start line is complete. Otherwise the text after its CR LF is parsed
    // as fields.
    return end == string_view::npos ? 0 : _http_parse_fields(head, s.substr(end + 2));
}

int HTTP_GetHeadLen(const char* bytes, int length)
{
    // A result of 0 means no complete head yet, including for inputs of four bytes or fewer.
    if (!bytes || length <= 4) {
        return 0;
    }
    int skip = 0;
    // Leading CR, LF and blanks are skipped, so stray line ends left before a message are not
    // taken as its end.
    while (skip < length && string_view(kWhite).find(bytes[skip]) != string_view::npos) {
        skip++;
    }
    if (length - skip < 5) {
        return 0;
    }
    // The result counts from bytes, so skipped bytes are included. Example: "\r\nA\r\n\r\n" has
    // skip 2, a match at 3, and returns 3 + 4 = 7.
    const char* end = (const char*)MEM_Find(bytes + skip, (uint32_t)(length - skip), "\r\n\r\n", 4);
    return end ? (int)(end - bytes) + 4 : 0;
}

// ---- Members

uint32_t HTTP_GetVersion(const HTTP_HEAD* head) { return head ? head->version : HTTP_VERSION_UNKNOWN; }
uint32_t HTTP_GetMethod(const HTTP_HEAD* head) { return head ? head->method : HTTP_METHOD_UNKNOWN; }
uint32_t HTTP_GetStatus(const HTTP_HEAD* head) { return head ? head->status : HTTP_STATUS_UNKNOWN; }
const char* HTTP_GetMethodText(const HTTP_HEAD* head) { return head ? head->method_text : nullptr; }
const char* HTTP_GetUri(const HTTP_HEAD* head) { return head ? head->target : nullptr; }
const char* HTTP_GetUrl(const HTTP_HEAD* head) { return head ? head->url : nullptr; }
const char* HTTP_GetQuery(const HTTP_HEAD* head) { return head ? head->query : nullptr; }
const char* HTTP_GetParams(const HTTP_HEAD* head) { return head ? head->params : nullptr; }
const char* HTTP_GetFragment(const HTTP_HEAD* head) { return head ? head->fragment : nullptr; }
const char* HTTP_GetPath(const HTTP_HEAD* head) { return head ? head->path : nullptr; }
const char* HTTP_GetNormPath(const HTTP_HEAD* head) { return head ? head->norm_path : nullptr; }
const char* HTTP_GetReason(const HTTP_HEAD* head) { return head ? head->reason : nullptr; }

static int _http_set_u32(HTTP_HEAD* head, uint32_t HTTP_HEAD::*member, uint32_t value)
{
    if (!head) {
        return -1;
    }
    // No range check is made, so a stored value the tables lack makes HTTP_BuildHead fail later.
    head->*member = value;
    return 0;
}

int HTTP_SetVersion(HTTP_HEAD* head, uint32_t version) { return _http_set_u32(head, &HTTP_HEAD::version, version); }
int HTTP_SetMethod(HTTP_HEAD* head, uint32_t method) { return _http_set_u32(head, &HTTP_HEAD::method, method); }
int HTTP_SetStatus(HTTP_HEAD* head, uint32_t status) { return _http_set_u32(head, &HTTP_HEAD::status, status); }

// Replaces a text member with a pool copy; the old copy stays in the pool.
static int _http_set_text(HTTP_HEAD* head, char* HTTP_HEAD::*member, const char* text, size_t len)
{
    if (!head || !text) {
        return -1;
    }
    // Exactly len bytes are copied, so a URL slice need not end in NUL.
    char* copy = _http_copy(head->pool, string_view(text, len));
    if (!copy) {
        return -1;
    }
    head->*member = copy;
    return 0;
}

int HTTP_SetUrl(HTTP_HEAD* head, const char* bytes, int length)
{
    // A negative length is refused, and zero stores an empty URL.
    return length < 0 ? -1 : _http_set_text(head, &HTTP_HEAD::url, bytes, (size_t)length);
}

int HTTP_SetQuery(HTTP_HEAD* head, const char* text)
{
    return _http_set_text(head, &HTTP_HEAD::query, text, text ? strlen(text) : 0);
}

void HTTP_ClearQuery(HTTP_HEAD* head)
{
    if (head) {
        // Only the pointer is cleared; the old copy stays in the pool. With no query, the request
        // line has no '?'.
        head->query = nullptr;
    }
}

int HTTP_SetParams(HTTP_HEAD* head, const char* text)
{
    return _http_set_text(head, &HTTP_HEAD::params, text, text ? strlen(text) : 0);
}

int HTTP_SetFragment(HTTP_HEAD* head, const char* text)
{
    return _http_set_text(head, &HTTP_HEAD::fragment, text, text ? strlen(text) : 0);
}

int HTTP_SetReason(HTTP_HEAD* head, const char* text)
{
    if (head && !text) {
        // NULL clears the reason, so the status line falls back to the table's text.
        head->reason = nullptr;
        return 0;
    }
    return _http_set_text(head, &HTTP_HEAD::reason, text, text ? strlen(text) : 0);
}

// ---- Text written piece by piece into a fixed block

// Pieces go behind each other while they fit in `max` characters (a NUL
// always fits behind them); the first that does not, or that holds a line
// end where none may be, fails the text for good.
struct HttpText {
    char* buf;
    // The most characters the text may hold, not counting its NUL.
    size_t max;
    size_t len = 0;
    // Once false it never turns true again, so later pieces are ignored.
    bool ok = true;

    HttpText& Add(string_view piece)
    {
        // len never exceeds max, so max - len cannot wrap, and the NUL at buf[len] stays inside
        // the max + 1 byte block.
        if (ok && piece.size() <= max - len) {
            memcpy(buf + len, piece.data(), piece.size());
            len += piece.size();
            buf[len] = '\0';
        } else {
            ok = false;
        }
        return *this;
    }
    // A piece that comes from a head or a caller: a CR or LF in it would
    // start a line of its own.
    HttpText& AddValue(string_view piece)
    {
        if (piece.find_first_of("\r\n") != string_view::npos) {
            ok = false;
        }
        return Add(piece);
    }
    HttpText& AddNumber(uint64_t n)
    {
        // 24 bytes hold the 20 digits of the largest uint64_t plus the NUL.
        char digits[24];
        int w = VORN_SafeSnprintf(digits, sizeof(digits), "%llu", (unsigned long long)n);
        return Add(string_view(digits, (size_t)w));
    }
};

static char* _http_text_block(MEMPOOL* pool, size_t size, HttpText* text)
{
    char* block = (char*)MEMPOOL_Alloc(pool, size);
    if (block) {
        // The block reads as an empty string before any piece is added. The text gets size - 1
        // characters, leaving one byte for the NUL.
        block[0] = '\0';
        *text = HttpText{block, size - 1};
    }
    return block;
}

// ---- Heads as text

static void _http_build_request_line(const HTTP_HEAD* head, HttpText* t)
{
    // A method with no table name fails the text; method_text is never written out.
    if (head->method >= kMethods.size()) {
        t->ok = false;
        return;
    }
    t->Add(kMethods[head->method]).Add(" ").AddValue(head->url ? head->url : "/");
    // Parts are written as ";params?query#fragment", reversing the cuts of _http_split_target. A
    // NULL part is left out along with its separator.
    const std::pair<char, const char*> parts[] = {{';', head->params}, {'?', head->query}, {'#', head->fragment}};
    for (const auto& [sep, text] : parts) {
        if (text) {
            t->Add(string_view(&sep, 1)).AddValue(text);
        }
    }
    t->Add(" ").Add(kVersions[head->version]);
}

static void _http_build_status_line(const HTTP_HEAD* head, HttpText* t)
{
    if (head->status >= kStatuses.size()) {
        t->ok = false;
        return;
    }
    t->Add(kVersions[head->version]).Add(" ");
    string_view status = kStatuses[head->status];
    if (head->reason) {
        // With a custom reason, only the three code digits come from the table. Example: row 20
        // with reason "Gone Away" writes "404 Gone Away".
        t->Add(status.substr(0, 3)).Add(" ").AddValue(head->reason);
    } else {
        t->Add(status);
    }
}

char* HTTP_BuildHead(HTTP_HEAD* head, int kind, uint64_t* length)
{
    // Only request and status heads can be built. An unknown version is refused before anything is
    // allocated.
    if (!head || !length || (kind != HTTP_HEAD_REQUEST && kind != HTTP_HEAD_STATUS) ||
        head->version >= kVersions.size()) {
        return nullptr;
    }
    HttpText t{nullptr, 0};
    char* block = _http_text_block(head->pool, HTTP_HEAD_TEXT_MAX + 1, &t);
    if (!block) {
        return nullptr;
    }
    if (kind == HTTP_HEAD_REQUEST) {
        _http_build_request_line(head, &t);
    } else {
        _http_build_status_line(head, &t);
    }
    t.Add("\r\n");
    // Fields are written in list order, duplicates included. A CR or LF in any name or value fails
    // the whole head.
    for (HTTP_FIELD* f = HTTP_NextHeadField(head, nullptr); f; f = HTTP_NextHeadField(head, f)) {
        t.AddValue(f->name).Add(": ").AddValue(f->value).Add("\r\n");
    }
    t.Add("\r\n");
    if (!t.ok) {
        return nullptr;   // the block stays in the pool until the head goes
    }
    *length = t.len;
    return block;
}

// ---- Dates

static constexpr std::array<string_view, 12> kMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};
// Index 0 is Sunday; day 0 of the count is a Thursday, hence (days + 4) % 7 below.
static constexpr std::array<string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static constexpr std::array<uint32_t, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

static constexpr int64_t kSecondsPerDay = 86400;

static bool _http_leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int HTTP_FormatDate(uint32_t seconds, char* buffer)
{
    uint64_t days = seconds / kSecondsPerDay;
    uint64_t rest = seconds % kSecondsPerDay;
    // Civil date of a day count, in eras of 400 years (146097 days) that
    // begin on 1 March, so that the leap day is the last of its year.
    uint64_t z = days + 719468;
    uint64_t era = z / 146097;
    uint64_t doe = z - era * 146097;
    // The year of the era is derived from the day of the era. Example, seconds 0: z 719468, era 4,
    // doe 135080, yoe 369, doy 306, mp 10, mday 1.
    uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    uint64_t mp = (5 * doy + 2) / 153;
    uint64_t mday = doy - (153 * mp + 2) / 5 + 1;
    uint64_t month = mp < 10 ? mp + 2 : mp - 10;   // 0 = January
    // January and February fall in the era year that began the March before, so the year is one
    // more. For seconds 0 that is 369 + 1600 + 1 = 1970.
    uint64_t year = yoe + era * 400 + (month < 2 ? 1 : 0);
    // The buffer must hold HTTP_DATE_SIZE bytes. For 0 seconds the text is "Thu, 01 Jan 1970
    // 00:00:00 GMT".
    VORN_SafeSnprintf(buffer, HTTP_DATE_SIZE, "%3s, %02lu %3s %lu %02lu:%02lu:%02lu GMT",
                      kDays[(days + 4) % 7].data(), (unsigned long)mday, kMonths[month].data(), (unsigned long)year,
                      (unsigned long)(rest / 3600), (unsigned long)(rest / 60 % 60), (unsigned long)(rest % 60));
    return 0;
}

// Reads a date's text left to right; every read checks the room left, and
// a failed read makes every later one fail too.
struct HttpDateCursor {
    string_view s;
    bool ok = true;

    bool Need(size_t n)
    {
        // ok is sticky: once false, every later Need fails and no read touches s again.
        ok = ok && s.size() >= n;
        return ok;
    }
    void Expect(char c)
    {
        if (Need(1)) {
            // The byte is consumed even on a mismatch; ok carries the failure.
            ok = s[0] == c;
            s.remove_prefix(1);
        }
    }
    int64_t Digits(size_t n)
    {
        int64_t v = 0;
        for (size_t i = 0; i < n && Need(1); i++) {
            // ok is reassigned for each digit, but the loop guard already required ok to be true,
            // so a bad digit ends the loop.
            ok = s[0] >= '0' && s[0] <= '9';
            v = v * 10 + (s[0] - '0');
            s.remove_prefix(1);
        }
        return v;
    }
    // The month from its first letters; 0 = January.
    int Month()
    {
        if (!Need(3)) {
            return 0;
        }
        char a = s[0], b = s[1], c = s[2];
        s.remove_prefix(3);
        switch (a) {
        // Only the letters needed are checked. 'J' then 'a' is January; otherwise a third letter
        // 'n' gives June, anything else July. 'M' with 'r' is March, else May; 'A' with 'p' is
        // April, else August.
        case 'J': return b == 'a' ? 0 : (c == 'n' ? 5 : 6);
        case 'F': return 1;
        case 'M': return c == 'r' ? 2 : 4;
        case 'A': return b == 'p' ? 3 : 7;
        case 'S': return 8;
        case 'O': return 9;
        case 'N': return 10;
        case 'D': return 11;
        }
        ok = false;
        return 0;
    }
};

struct HttpDate {
    int64_t year, month, day, hour, minute, second;
};

static void _http_date_time(HttpDateCursor* c, HttpDate* d)
{
    c->Expect(' ');
    d->hour = c->Digits(2);
    c->Expect(':');
    d->minute = c->Digits(2);
    c->Expect(':');
    d->second = c->Digits(2);
}

// After the day name and its ',': "06 Nov 1994 08:49:37" or "06-Nov-94 08:49:37".
static void _http_date_rfc(HttpDateCursor* c, HttpDate* d)
{
    d->day = c->Digits(2);
    // The byte after the day chooses the form. '-' means "06-Nov-94" with a two-digit year; a
    // space means "06 Nov 1994" with four digits.
    bool rfc850 = c->Need(1) && c->s[0] == '-';
    c->Expect(rfc850 ? '-' : ' ');
    d->month = c->Month();
    c->Expect(rfc850 ? '-' : ' ');
    if (rfc850) {
        int64_t yy = c->Digits(2);
        // Example: "94" gives 1994, while "05" gives 2005.
        d->year = yy >= 70 ? 1900 + yy : 2000 + yy;
    } else {
        d->year = c->Digits(4);
    }
    _http_date_time(c, d);
}

// After the day name and its space: "Nov  6 08:49:37 1994" or "Nov 16 ...".
static void _http_date_asctime(HttpDateCursor* c, HttpDate* d)
{
    d->month = c->Month();
    c->Expect(' ');
    // asctime pads a one-digit day with a second space ("Nov  6"), so one extra space is skipped.
    if (c->Need(1) && c->s[0] == ' ') {
        c->s.remove_prefix(1);
    }
    d->day = c->Digits(1);
    if (c->Need(1) && c->s[0] >= '0' && c->s[0] <= '9') {
        d->day = d->day * 10 + c->Digits(1);
    }
    _http_date_time(c, d);
    c->Expect(' ');
    d->year = c->Digits(4);
}

static bool _http_date_valid(const HttpDate& d)
{
    if (d.hour > 23 || d.minute > 59 || d.second > 59) {
        return false;
    }
    // February 29 passes only in leap years; every other day is checked against the non-leap
    // table.
    if (d.month == 1 && d.day == 29) {
        return _http_leap_year(d.year);
    }
    return d.day <= kMonthDays[d.month];
}

int64_t HTTP_ParseDate(const char* text, int length)
{
    if (!text || length <= 0) {
        return 0;
    }
    string_view s(text, (size_t)length);
    // The day name ends at ',' for the RFC forms or at ' ' for asctime; the name itself is never
    // checked.
    size_t end_of_name = s.find_first_of(", ");
    if (end_of_name == string_view::npos) {
        return 0;
    }
    bool asctime = s[end_of_name] == ' ';
    string_view rest = s.substr(end_of_name + 1);
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    HttpDateCursor c{rest};
    // The two-digit-year body "06-Nov-94 08:49:37" is exactly 18 characters. Text after the time,
    // such as " GMT", is not read.
    if (c.s.size() < 18) {
        return 0;
    }
    HttpDate d{};
    if (asctime) {
        _http_date_asctime(&c, &d);
    } else {
        _http_date_rfc(&c, &d);
    }
    // Every failure returns 0, which callers cannot tell apart from a valid zero time.
    if (!c.ok || !_http_date_valid(d)) {
        return 0;
    }
    // Months counted from March, so that February ends the year before.
    int64_t year = d.year - (d.month < 2 ? 1 : 0);
    int64_t month = d.month < 2 ? d.month + 11 : d.month - 1;
    // Days are counted from a March-based year. Example: day 1 of month 0 in 1970 becomes year
    // 1969, month 11, and 718685 + 492 + 4 - 19 + 336 + 1 - 719499 = 0.
    int64_t days = 365 * year + year / 4 + year / 400 - year / 100 + 367 * month / 12 + d.day - 719499;
    return days * kSecondsPerDay + d.hour * 3600 + d.minute * 60 + d.second;
}

// ---- Body questions

int HTTP_NotChunked(HTTP_HEAD* head)
{
    const char* te = HTTP_GetKnownField(head, HTTP_KNOWN_TRANSFER_ENCODING);
    // Only an exact, case-sensitive "chunked" counts. The sense is inverted: 0 means chunked, and
    // a NULL head gives 1.
    return te && strcmp(te, "chunked") == 0 ? 0 : 1;
}

int HTTP_IsKeepAlive(HTTP_HEAD* head)
{
    if (!head) {
        return 0;
    }
    const char* conn = HTTP_GetKnownField(head, HTTP_KNOWN_CONNECTION);
    if (!conn) {
        // Without a Connection field, only HTTP/1.1 is persistent.
        return head->version == HTTP_VERSION_1_1 ? 1 : 0;
    }
    // Any value other than Keep-Alive, in any case, counts as not persistent, including "close" or
    // a list of tokens.
    return strcasecmp(conn, "Keep-Alive") == 0 ? 1 : 0;
}

int HTTP_GetBodyMode(HTTP_HEAD* head)
{
    // Chunked takes precedence over Content-Length. With neither, the connection decides whether
    // the body runs until close.
    if (HTTP_NotChunked(head) == 0) {
        return HTTP_BODY_CHUNKED;
    }
    if (HTTP_GetKnownField(head, HTTP_KNOWN_CONTENT_LENGTH)) {
        return HTTP_BODY_LENGTH;
    }
    return HTTP_IsKeepAlive(head) ? HTTP_BODY_KEEP_ALIVE : HTTP_BODY_CLOSE;
}

int HTTP_GetContentTypeClass(HTTP_HEAD* head)
{
    if (!head) {
        return 4;
    }
    const char* type = HTTP_GetHeadField(head, "Content-Type");
    // Without the field, the class is HTTP_CTYPE_OTHER.
    return type ? HTTP_ContentTypeClass(type, (uint32_t)strlen(type)) : HTTP_CTYPE_OTHER;
}

// ---- Common response fields

int HTTP_SetConnection(HTTP_HEAD* head, int keep)
{
    if (!head || (keep != 0 && keep != 1)) {
        return -1;
    }
    // The field is appended, not replaced. An earlier Connection field stays first and is the one
    // HTTP_GetKnownField returns.
    return HTTP_SetHeadField(head, "Connection", keep ? "Keep-Alive" : "close") == 0 ? 0 : -1;
}

int HTTP_SetChunked(HTTP_HEAD* head) { return HTTP_SetHeadField(head, "Transfer-Encoding", "chunked"); }

int HTTP_SetContentLength(HTTP_HEAD* head, uint64_t length)
{
    char digits[24];
    VORN_SafeSnprintf(digits, sizeof(digits), "%llu", (unsigned long long)length);
    return HTTP_SetHeadField(head, "Content-Length", digits);
}

int HTTP_SetNoCache(HTTP_HEAD* head)
{
    HTTP_SetHeadField(head, "Pragma", "no-cache");
    return HTTP_SetHeadField(head, "Cache-Control", "no-cache");
}

int HTTP_SetMaxAge0(HTTP_HEAD* head) { return HTTP_SetHeadField(head, "Cache-Control", "max-age=0"); }

// ---- Byte ranges

// One bound: empty is HTTP_RANGE_NONE, else 1 to 20 digits of a value below
// it. False for anything else, so that a bound never wraps into a small one.
static bool _http_range_bound(string_view text, uint32_t* out)
{
    if (text.empty()) {
        *out = HTTP_RANGE_NONE;
        return true;
    }
    if (text.size() > 20) {
        return false;
    }
    uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        v = v * 10 + (uint64_t)(ch - '0');
        // The loop stops as soon as v reaches HTTP_RANGE_NONE, so v is never multiplied past that
        // bound and cannot wrap.
        if (v >= HTTP_RANGE_NONE) {
            return false;
        }
    }
    *out = (uint32_t)v;
    return true;
}

// "first-last": blanks around the first bound (those after the '=' or a
// ',') are dropped; the last bound runs from the '-' to the ',' or the end
// and takes none.
static bool _http_parse_range(string_view text, HTTP_RANGE* range)
{
    size_t dash = text.find('-');
    // Example: "0-499" gives 0 and 499, and "-500" gives HTTP_RANGE_NONE and 500. "10- 20" fails
    // because the blank after the dash is not a digit.
    return dash != string_view::npos && _http_range_bound(HTTP_Trim(text.substr(0, dash)), &range->first) &&
           _http_range_bound(text.substr(dash + 1), &range->last);
}

HTTP_RANGES* HTTP_GetRanges(HTTP_HEAD* head)
{
    if (!head) {
        return nullptr;
    }
    // The ranges are parsed once and cached on the head. A Range field changed later is not seen.
    if (head->ranges) {
        return head->ranges;
    }
    const char* field = HTTP_GetHeadField(head, "Range");
    string_view value = field ? string_view(field) : string_view();
    // The prefix check is case-sensitive. "bytes=0-" is the shortest accepted value, at 8
    // characters.
    if (value.size() < 8 || value.substr(0, 5) != "bytes") {
        return nullptr;
    }
    string_view rest = HTTP_SkipBlanks(value.substr(5));
    if (rest.empty() || rest[0] != '=') {
        return nullptr;
    }
    rest.remove_prefix(1);
    // There is one range per comma plus one, so "bytes=0-1,5-" gives 2.
    uint64_t count = (uint64_t)std::count(rest.begin(), rest.end(), ',') + 1;
    HTTP_RANGES* r = (HTTP_RANGES*)MEMPOOL_Alloc(head->pool, sizeof(HTTP_RANGES));
    HTTP_RANGE* pairs = (HTTP_RANGE*)MEMPOOL_Alloc(head->pool, count * sizeof(HTTP_RANGE));
    bool ok = r && pairs;
    for (uint64_t i = 0; ok && i < count; i++) {
        size_t comma = rest.find(',');
        ok = _http_parse_range(rest.substr(0, comma), &pairs[i]);
        rest = comma == string_view::npos ? string_view() : rest.substr(comma + 1);
    }
    // Any bad range fails the whole field. head->ranges stays NULL, so the next call parses the
    // field again.
    if (!ok) {
        MEMPOOL_Free(head->pool, pairs);
        MEMPOOL_Free(head->pool, r);
        return nullptr;
    }
    r->count = count;
    r->ranges = pairs;
    head->ranges = r;
    return r;
}

// ---- Set-Cookie

static constexpr std::array<string_view, 4> kCookieFields = {"Set-Cookie", "Set-Cookie2", "Cookie", "Cookie2"};

char* HTTP_BuildSetCookie(MEMPOOL* pool, const HTTP_COOKIE* cookie, int index, uint64_t* length)
{
    // Only the Set-Cookie rows of kCookieFields are accepted, and name and value are required.
    if (!pool || !cookie || !length || index < HTTP_SET_COOKIE || index > HTTP_SET_COOKIE2 || !cookie->name ||
        !cookie->value) {
        return nullptr;
    }
    HttpText t{nullptr, 0};
    char* block = _http_text_block(pool, HTTP_COOKIE_BLOCK, &t);
    if (!block) {
        return nullptr;
    }
    t.Add(kCookieFields[index]).Add(": ").AddValue(cookie->name).Add("=").AddValue(cookie->value);
    auto attr = [&t](string_view name, const char* value, bool quoted = false) {
        if (value) {
            t.Add("; ").Add(name).Add("=").Add(quoted ? "\"" : "").AddValue(value).Add(quoted ? "\"" : "");
        }
    };
    attr("Comment", cookie->comment);
    attr("CommentURL", cookie->comment_url, true);
    // discard and secure are written only when exactly 1.
    if (cookie->discard == 1) {
        t.Add("; Discard");
    }
    attr("Domain", cookie->domain);
    // A max_age of -1 leaves Max-Age out.
    if (cookie->max_age != -1) {
        char age[16];
        VORN_SafeSnprintf(age, sizeof(age), "%d", cookie->max_age);
        attr("Max-Age", age);
    }
    attr("Path", cookie->path);
    // sep opens the list at the first nonzero port, then becomes ",". Zero ports are skipped:
    // ports 80, 0, 8080 give "; Port=\"80,8080\"".
    const char* sep = "; Port=\"";
    for (uint16_t port : cookie->ports) {
        if (port) {
            t.Add(sep).AddNumber(port);
            sep = ",";
        }
    }
    // The closing quote is added only when a port opened the list.
    if (sep[0] == ',') {
        t.Add("\"");
    }
    if (cookie->secure == 1) {
        t.Add("; Secure");
    }
    t.Add("; Version=").AddNumber(cookie->version);
    if (!t.ok) {
        // Unlike HTTP_BuildHead, a failed cookie text returns its block to the pool at once.
        MEMPOOL_Free(pool, block);
        return nullptr;
    }
    *length = t.len;
    return block;
}

// ---- Escaping and the form encoding

static constexpr char kUpperHex[] = "0123456789ABCDEF";
// These bytes are percent-encoded for forms, in addition to controls and '%'. '+' is among them,
// so a literal plus survives HTTP_FormDecode, which turns '+' into a space.
static constexpr string_view kFormEscaped = "=`~!#$%^&()+{}|:\"<>?[]\\;',/\t";

// Each byte as itself, as %XX when `escape` says so, and a space as '+' for
// a form.
static char* _http_escape(MEMPOOL* pool, const char* bytes, int length, bool form)
{
    if (!bytes || length <= 0) {
        return nullptr;
    }
    // The worst case turns every byte into three.
    char* out = (char*)MEMPOOL_Alloc(pool, (size_t)length * 3 + 1);
    if (!out) {
        return nullptr;
    }
    size_t w = 0;
    for (int i = 0; i < length; i++) {
        uint8_t c = (uint8_t)bytes[i];
        bool escape = HTTP_IsCtl(c) || c == '%' ||
                      (form ? kFormEscaped.find((char)c) != string_view::npos : c == ' ');
        if (form && c == ' ') {
            out[w++] = '+';
        } else if (escape) {
            out[w++] = '%';
            // The high nibble comes first: '\t' gives "%09" and '%' gives "%25".
            out[w++] = kUpperHex[c >> 4];
            out[w++] = kUpperHex[c & 15];
        } else {
            out[w++] = (char)c;
        }
    }
    out[w] = '\0';
    return out;
}

// Only controls, '%' and spaces are escaped; '/' and '?' stay as they are.
char* HTTP_EscapeBlanks(MEMPOOL* pool, const char* bytes, int length) { return _http_escape(pool, bytes, length, false); }

char* HTTP_FormEncode(MEMPOOL* pool, const char* bytes, int length) { return _http_escape(pool, bytes, length, true); }

char* HTTP_FormDecode(MEMPOOL* pool, const char* bytes, int length)
{
    int len = 0;
    // Form decoding has no length cap and turns '+' into a space. The length is discarded, so a
    // %00 cuts the C string short.
    return _http_decode(pool, bytes, length, &len, true);
}
