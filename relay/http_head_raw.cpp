// Zero-copy HTTP head scanner. The relay's buffers do not end in NUL:
// every scan here is bounded by the length it is given.
#include "http_head_raw.h"

#include <string.h>

#include <array>
#include <string_view>

#include "err_utl.h"
#include "http_tokens.h"
#include "mem_alloc.h"
#include "mem_utl.h"
#include "txt_utl.h"

static constexpr char kModule[] = "http_head_raw";

// ---- Printable text

using HttpCharSet = std::array<uint32_t, 8>;

// The bytes 32 to 126, then LF and CR; nothing else (no TAB).
static constexpr HttpCharSet _http_init_text_chars()
{
    HttpCharSet set{};
    auto add = [&set](unsigned c) { set[c / 32] |= 1u << (c % 32); };
    for (unsigned c = 32; c <= 126; c++) {
        add(c);
    }
    add('\n');
    add('\r');
    return set;
}

static constexpr HttpCharSet kTextChars = _http_init_text_chars();

static bool _http_raw_printable(uint8_t c) { return (kTextChars[c / 32] >> (c % 32)) & 1u; }

int HTTP_IsPrintable(const void* data, uint32_t len)
{
    const uint8_t* p = (const uint8_t*)data;
    for (uint32_t i = 0; i < len; i++) {
        if (!_http_raw_printable(p[i])) {
            return 0;
        }
    }
    return 1;
}

int HTTP_IsTextData(const void* data, uint32_t len)
{
    constexpr int kProbe = 16;
    if (!data || len < kProbe) {
        return 0;
    }
    if (!TXT_StrnChr((const char*)data, ' ', kProbe)) {
        return 0;
    }
    return HTTP_IsPrintable(data, kProbe);
}

// ---- Content-Type classes

int HTTP_ContentTypeClass(const char* value, uint32_t len)
{
    static constexpr std::array<std::string_view, 3> kClasses = {
        "multipart", "application/ocsp-response", "application/json"};
    if (!value) {
        return HTTP_CTYPE_OTHER;
    }
    for (size_t i = 0; i < kClasses.size(); i++) {
        if (MEM_CaseCmp(value, len, kClasses[i].data(), (uint32_t)kClasses[i].size()) == 0) {
            return (int)i + 1;
        }
    }
    return HTTP_CTYPE_OTHER;
}

// ---- Line splitting

// The slice without spaces, CRs and LFs at either end (TAB stays).
static LSTR _http_raw_trim(const char* p, uint32_t n)
{
    const std::string_view t = HTTP_Trim(std::string_view(p, n), " \r\n");
    return {t.data(), (uint32_t)t.size()};
}

// One logical line from buffer[pos]: physical lines joined while one ends
// in a backslash. *line_end is the end of the last physical line without
// its line end; the result is where the next logical line starts.
static int _http_raw_next_line(const char* buffer, int length, int pos, int* line_end)
{
    for (;;) {
        int len = 0;
        int found = 0;
        const char* next = nullptr;
        TXT_FindLineEnd(buffer + pos, length - pos, &len, &found, &next);
        *line_end = pos + len;
        if (!found) {
            return length;
        }
        // The LF stands right after the line, or after its CR.
        pos += buffer[pos + len] == '\n' ? len + 1 : len + 2;
        if (len == 0 || buffer[*line_end - 1] != '\\' || pos >= length) {
            return pos;
        }
    }
}

// Splits a field line at its first ':' and hands both trimmed parts on.
static int _http_raw_field_line(const char* line, uint32_t len, HTTP_RAW_LINE_FUNC cb, void* user)
{
    const char* colon = TXT_StrnChr(line, ':', (int)len);
    if (!colon) {
        LSTR name = _http_raw_trim(line, len);
        return cb(name.data, name.len, nullptr, 0, user);
    }
    LSTR name = _http_raw_trim(line, (uint32_t)(colon - line));
    LSTR value = {colon + 1, (uint32_t)(line + len - colon - 1)};
    if (value.len > 0) {
        value = _http_raw_trim(value.data, value.len);
    }
    return cb(name.data, name.len, value.data, value.len, user);
}

int _http_head_raw_lines(const char* buffer, int length, HTTP_RAW_LINE_FUNC cb, void* user)
{
    if (!buffer) {
        return 0;
    }
    bool first = true;
    int pos = 0;
    while (pos < length) {
        int start = pos;
        int end = pos;
        pos = _http_raw_next_line(buffer, length, pos, &end);
        if (end == start) {
            continue;
        }
        int rc = first ? cb(nullptr, 0, buffer + start, (uint32_t)(end - start), user)
                       : _http_raw_field_line(buffer + start, (uint32_t)(end - start), cb, user);
        if (rc != 0) {
            return rc;
        }
        first = false;
    }
    return 0;
}

// ---- The head

int _http_head_raw_cb(const char* name, uint32_t name_len, const char* value, uint32_t value_len, void* user)
{
    HTTP_HEAD_RAW* head = (HTTP_HEAD_RAW*)user;
    if (!name) {
        head->first_line = {value, value_len};
        return 0;
    }
    HTTP_RAW_FIELD* field = (HTTP_RAW_FIELD*)MEM_Malloc(sizeof(HTTP_RAW_FIELD), kModule, __LINE__);
    if (!field) {
        ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "_http_head_raw_cb", 31);
        return ERR_NO_MEMORY;
    }
    field->name = {name, name_len};
    field->value = {value, value_len};
    DLIST_AddTail(&head->fields, &field->link);
    return 0;
}

void HTTP_RawInit(HTTP_HEAD_RAW* head)
{
    head->first_line = {nullptr, 0};
    DLIST_Init(&head->fields);
}

int HTTP_RawParse(HTTP_HEAD_RAW* head, const char* buffer, int length)
{
    return _http_head_raw_lines(buffer, length, _http_head_raw_cb, head);
}

static const HTTP_RAW_FIELD* _http_raw_field_of(const DLIST_NODE* node)
{
    return reinterpret_cast<const HTTP_RAW_FIELD*>(node);
}

const LSTR* HTTP_RawGetField(const HTTP_HEAD_RAW* head, const char* name)
{
    for (const DLIST_NODE* n = DLIST_First(&head->fields); n; n = DLIST_Next(&head->fields, n)) {
        const HTTP_RAW_FIELD* f = _http_raw_field_of(n);
        if (LSTR_StrCmp(&f->name, name) == 0) {
            return &f->value;
        }
    }
    return nullptr;
}

void HTTP_RawFini(HTTP_HEAD_RAW* head)
{
    while (DLIST_NODE* n = DLIST_First(&head->fields)) {
        DLIST_Remove(&head->fields, n);
        MEM_Free(n, kModule, __LINE__);
    }
    HTTP_RawInit(head);
}

// ---- The request a server reads

namespace {

using std::string_view;

// A coding value "chunked", in any case: the request's body is chunked.
bool _http_raw_is_chunked(string_view v) { return MEM_CaseCmp(v.data(), (uint32_t)v.size(), "chunked", 7) == 0; }

bool _http_req_same(string_view a, string_view b)
{
    return MEM_CaseCmp(a.data(), (uint32_t)a.size(), b.data(), (uint32_t)b.size()) == 0;
}

// The token characters of HTTP (method names, codings).
constexpr std::array<bool, 256> _http_req_token_table()
{
    std::array<bool, 256> t{};
    for (unsigned c = '0'; c <= '9'; c++) {
        t[c] = true;
    }
    for (unsigned c = 'a'; c <= 'z'; c++) {
        t[c] = t[c - 'a' + 'A'] = true;
    }
    for (char c : string_view("!#$%&'*+-.^_`|~")) {
        t[(uint8_t)c] = true;
    }
    return t;
}

constexpr std::array<bool, 256> kTokenChars = _http_req_token_table();

bool _http_req_token(string_view v)
{
    if (v.empty()) {
        return false;
    }
    for (char c : v) {
        if (!kTokenChars[(uint8_t)c]) {
            return false;
        }
    }
    return true;
}

// What the field lines and the request line told so far.
struct HttpReqScan {
    string_view method;
    string_view target;
    string_view host;
    uint64_t length = 0;
    bool http10 = false;
    bool has_host = false;
    bool has_length = false;
    bool chunked = false;   // a Transfer-Encoding field, ending in chunked
    bool upgrade = false;
};

// The request line: method, a run of spaces, target, a run of spaces,
// HTTP/1.x and spaces at most (as nginx reads it).
int _http_req_line(string_view line, HttpReqScan* scan)
{
    constexpr string_view kVersion = "HTTP/1.";
    auto token = [&line]() {
        string_view t = line.substr(0, line.find(' '));
        line.remove_prefix(t.size());
        return t;
    };
    auto spaces = [&line]() {
        size_t n = line.find_first_not_of(' ');
        n = n == string_view::npos ? line.size() : n;
        line.remove_prefix(n);
        return n;
    };
    scan->method = token();
    if (!_http_req_token(scan->method) || spaces() == 0) {
        return ERR_BAD_PARAMS;
    }
    scan->target = token();
    for (char c : scan->target) {
        if (HTTP_IsCtl(c)) {
            return ERR_BAD_PARAMS;
        }
    }
    if (scan->target.empty() || spaces() == 0) {
        return ERR_BAD_PARAMS;
    }
    string_view version = token();
    spaces();
    if (!line.empty() || version.size() != kVersion.size() + 1 || version.substr(0, kVersion.size()) != kVersion
        || version.back() < '0' || version.back() > '9') {
        return ERR_BAD_PARAMS;
    }
    scan->http10 = version.back() == '0';
    return 0;
}

int _http_req_host(string_view value, HttpReqScan* scan)
{
    for (char c : value) {
        if (HTTP_IsCtl(c)) {
            return ERR_BAD_PARAMS;
        }
    }
    if (scan->has_host) {
        return ERR_BAD_PARAMS;
    }
    scan->has_host = true;
    scan->host = value;
    return 0;
}

// Decimal digits that fit in 64 bits; a repeated field must say the same.
int _http_req_length(string_view value, HttpReqScan* scan)
{
    constexpr size_t kMaxDigits = 19;
    if (value.empty() || value.size() > kMaxDigits) {
        return ERR_BAD_PARAMS;
    }
    uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return ERR_BAD_PARAMS;
        }
        n = n * 10 + (uint64_t)(c - '0');
    }
    if (scan->has_length && scan->length != n) {
        return ERR_BAD_PARAMS;
    }
    scan->has_length = true;
    scan->length = n;
    return 0;
}

// One field, a list of codings whose last is the only chunked one (empty
// list elements are skipped).
int _http_req_coding(string_view value, HttpReqScan* scan)
{
    if (scan->chunked) {
        return ERR_BAD_PARAMS;
    }
    bool last_chunked = false;
    while (!value.empty()) {
        size_t comma = value.find(',');
        string_view coding = HTTP_Trim(value.substr(0, comma));
        value.remove_prefix(comma == string_view::npos ? value.size() : comma + 1);
        if (coding.empty()) {
            continue;
        }
        if (!_http_req_token(coding) || last_chunked) {
            return ERR_BAD_PARAMS;
        }
        last_chunked = _http_raw_is_chunked(coding);
    }
    if (!last_chunked) {
        return ERR_BAD_PARAMS;
    }
    scan->chunked = true;
    return 0;
}

int _http_req_upgrade(string_view, HttpReqScan* scan)
{
    scan->upgrade = true;
    return 0;
}

typedef int (*HTTP_REQ_FIELD_FN)(string_view value, HttpReqScan* scan);

struct HttpReqField {
    string_view name;
    HTTP_REQ_FIELD_FN read;
};

// The fields that name the site or frame the body, in any case.
constexpr std::array<HttpReqField, 4> kReqFields = {{
    {"Host", _http_req_host},
    {"Content-Length", _http_req_length},
    {"Transfer-Encoding", _http_req_coding},
    {"Upgrade", _http_req_upgrade},
}};

// One field line.
int _http_req_field(string_view line, HttpReqScan* scan)
{
    if (HTTP_IsBlank(line.front()) || line.back() == '\\') {
        return ERR_BAD_PARAMS;
    }
    size_t colon = line.find(':');
    if (colon == string_view::npos) {
        return 0;
    }
    string_view name = line.substr(0, colon);
    if (!name.empty() && HTTP_IsBlank(name.back())) {
        return ERR_BAD_PARAMS;
    }
    for (const HttpReqField& f : kReqFields) {
        if (_http_req_same(name, f.name)) {
            return f.read(HTTP_Trim(line.substr(colon + 1)), scan);
        }
    }
    return 0;
}

bool _http_req_scheme_char(char c)
{
    const char lower = (char)(c | 0x20);
    return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The authority a target names: all of it for CONNECT; for the absolute
// form ("scheme://authority/...") the part after "//"; empty otherwise.
string_view _http_req_authority(const HttpReqScan& scan)
{
    string_view target = scan.target;
    if (scan.method == "CONNECT") {
        return target;
    }
    size_t i = 0;
    while (i < target.size() && _http_req_scheme_char(target[i])) {
        i++;
    }
    if (i == 0 || target.substr(i, 3) != "://") {
        return {};
    }
    string_view rest = target.substr(i + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// Framing that servers could read in more than one way.
bool _http_req_framing_clear(const HttpReqScan& scan, bool connect)
{
    if (scan.chunked && (scan.has_length || scan.http10)) {
        return false;
    }
    return !connect || (!scan.chunked && !scan.has_length);
}

// Bytes a server takes otherwise than a line scan: NUL, or CR not before LF.
bool _http_req_clean_bytes(string_view head)
{
    for (size_t i = 0; i < head.size(); i++) {
        if (head[i] == '\0' || (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))) {
            return false;
        }
    }
    return true;
}

// The head's lines: leading empty lines, the request line, the fields up to
// the first empty line. Every line ends in CR LF, but for the leading ones.
int _http_req_lines(string_view head, HttpReqScan* scan)
{
    bool started = false;
    while (!head.empty()) {
        size_t lf = head.find('\n');
        string_view line = head.substr(0, lf);
        head.remove_prefix(lf == string_view::npos ? head.size() : lf + 1);
        const bool crlf = lf != string_view::npos && !line.empty() && line.back() == '\r';
        if (crlf) {
            line.remove_suffix(1);
        }
        if (!started && line.empty()) {
            continue;   // an empty line before the request line
        }
        if (lf != string_view::npos && !crlf) {
            return ERR_BAD_PARAMS;   // an LF without its CR
        }
        if (!started) {
            started = true;
            if (_http_req_line(line, scan) != 0) {
                return ERR_BAD_PARAMS;
            }
            continue;
        }
        if (line.empty()) {
            return 0;
        }
        if (_http_req_field(line, scan) != 0) {
            return ERR_BAD_PARAMS;
        }
    }
    return started ? 0 : ERR_BAD_PARAMS;
}

}  // namespace

int HTTP_RawCheckRequest(const char* buffer, int length, HTTP_RAW_REQUEST* req)
{
    *req = {};
    HttpReqScan scan;
    string_view head(buffer ? buffer : "", buffer && length > 0 ? (size_t)length : 0);
    if (!_http_req_clean_bytes(head) || _http_req_lines(head, &scan) != 0) {
        return ERR_BAD_PARAMS;
    }
    const bool connect = scan.method == "CONNECT";
    string_view authority = _http_req_authority(scan);
    if ((!authority.empty() || connect) && !(scan.has_host && _http_req_same(authority, scan.host))) {
        return ERR_BAD_PARAMS;
    }
    if (!_http_req_framing_clear(scan, connect)) {
        return ERR_BAD_PARAMS;
    }
    if (scan.has_host) {
        req->host = {scan.host.data(), (uint32_t)scan.host.size()};
    }
    req->body = scan.chunked ? HTTP_BODY_CHUNKED : HTTP_BODY_LENGTH;
    req->length = scan.length;
    req->upgrade = connect ? HTTP_UPGRADE_CONNECT : scan.upgrade ? HTTP_UPGRADE_FIELD : HTTP_UPGRADE_NONE;
    req->head = scan.method == "HEAD";
    return 0;
}

// ---- Body modes

int HTTP_RawNotChunked(const HTTP_HEAD_RAW* head)
{
    const LSTR* te = HTTP_RawGetField(head, "Transfer-Encoding");
    return te && _http_raw_is_chunked(std::string_view(te->data, te->len)) ? 0 : 1;
}

int HTTP_RawGetBodyMode(const HTTP_HEAD_RAW* head)
{
    if (HTTP_RawNotChunked(head) == 0) {
        return HTTP_BODY_CHUNKED;
    }
    return HTTP_RawGetField(head, "Content-Length") ? HTTP_BODY_LENGTH : HTTP_BODY_CLOSE;
}

// ---- Serialising

static int _http_raw_put(char* out, int pos, const char* data, uint32_t len)
{
    if (len > 0) {
        memcpy(out + pos, data, len);
    }
    return pos + (int)len;
}

int HTTP_RawBuild(const HTTP_HEAD_RAW* head, char* out, int size)
{
    const LSTR& first = head->first_line;
    if (size < 1 || (int64_t)size < (int64_t)first.len + 4) {
        return ERR_FULL;
    }
    int pos = _http_raw_put(out, 0, first.data, first.len);
    pos = _http_raw_put(out, pos, "\r\n", 2);
    for (const DLIST_NODE* n = DLIST_First(&head->fields); n; n = DLIST_Next(&head->fields, n)) {
        const HTTP_RAW_FIELD* f = _http_raw_field_of(n);
        int64_t room = (int64_t)size - pos - 2;
        if (room < (int64_t)f->name.len + f->value.len + 4) {
            continue;
        }
        pos = _http_raw_put(out, pos, f->name.data, f->name.len);
        pos = _http_raw_put(out, pos, ": ", 2);
        pos = _http_raw_put(out, pos, f->value.data, f->value.len);
        pos = _http_raw_put(out, pos, "\r\n", 2);
    }
    return _http_raw_put(out, pos, "\r\n", 2);
}
