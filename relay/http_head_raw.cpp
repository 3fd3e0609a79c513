// Zero-copy HTTP head scanner. The relay's buffers do not end in NUL:
// every scan here is bounded by the length it is given.
#include "http_head_raw.h"

#include <string.h>

#include <array>
#include <string_view>

#include "err_utl.h"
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

static bool _http_raw_trimmed(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// The slice without blanks, CRs and LFs at either end (TAB stays).
static LSTR _http_raw_trim(const char* p, uint32_t n)
{
    while (n > 0 && _http_raw_trimmed(p[0])) {
        p++;
        n--;
    }
    while (n > 0 && _http_raw_trimmed(p[n - 1])) {
        n--;
    }
    return {p, n};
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

// ---- The Host a server reads

namespace {

using std::string_view;

bool _http_host_blank(char c) { return c == ' ' || c == '\t'; }

bool _http_host_ctl(char c) { return (uint8_t)c < 0x20 || c == 0x7f; }

string_view _http_host_trim(string_view v)
{
    while (!v.empty() && _http_host_blank(v.front())) {
        v.remove_prefix(1);
    }
    while (!v.empty() && _http_host_blank(v.back())) {
        v.remove_suffix(1);
    }
    return v;
}

bool _http_host_same(string_view a, string_view b)
{
    return MEM_CaseCmp(a.data(), (uint32_t)a.size(), b.data(), (uint32_t)b.size()) == 0;
}

// Bytes a server takes otherwise than a line scan: NUL, or CR not before LF.
bool _http_host_clean_bytes(string_view head)
{
    for (size_t i = 0; i < head.size(); i++) {
        if (head[i] == '\0' || (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n'))) {
            return false;
        }
    }
    return true;
}

bool _http_host_scheme_char(char c)
{
    const char lower = (char)(c | 0x20);
    return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The authority of an absolute-form request target ("scheme://authority/..."),
// empty for any other form.
string_view _http_host_authority(string_view request_line)
{
    size_t sp = request_line.find(' ');
    if (sp == string_view::npos) {
        return {};
    }
    string_view target = request_line.substr(sp + 1);
    target = target.substr(0, target.find(' '));
    size_t i = 0;
    while (i < target.size() && _http_host_scheme_char(target[i])) {
        i++;
    }
    if (i == 0 || target.substr(i, 3) != "://") {
        return {};
    }
    string_view rest = target.substr(i + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// Checks one field line; a Host field fills *host (found: one was before).
int _http_host_field(string_view line, bool* found, string_view* host)
{
    if (_http_host_blank(line.front()) || line.back() == '\\') {
        return ERR_BAD_PARAMS;
    }
    size_t colon = line.find(':');
    if (colon == string_view::npos) {
        return 0;
    }
    string_view name = line.substr(0, colon);
    if (!name.empty() && _http_host_blank(name.back())) {
        return ERR_BAD_PARAMS;
    }
    if (!_http_host_same(name, "Host")) {
        return 0;
    }
    string_view value = _http_host_trim(line.substr(colon + 1));
    for (char c : value) {
        if (_http_host_ctl(c)) {
            return ERR_BAD_PARAMS;
        }
    }
    if (*found) {
        return ERR_BAD_PARAMS;
    }
    *found = true;
    *host = value;
    return 0;
}

}  // namespace

int HTTP_RawGetHost(const char* buffer, int length, LSTR* host)
{
    *host = {nullptr, 0};
    string_view head(buffer ? buffer : "", buffer && length > 0 ? (size_t)length : 0);
    if (!_http_host_clean_bytes(head)) {
        return ERR_BAD_PARAMS;
    }
    string_view request_line;
    string_view value;
    bool found = false;
    while (!head.empty()) {
        size_t lf = head.find('\n');
        string_view line = head.substr(0, lf);
        head.remove_prefix(lf == string_view::npos ? head.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (request_line.empty()) {
            request_line = line;
            continue;
        }
        if (line.empty()) {
            break;
        }
        int rc = _http_host_field(line, &found, &value);
        if (rc != 0) {
            return rc;
        }
    }
    string_view authority = _http_host_authority(request_line);
    if (!authority.empty() && !(found && _http_host_same(authority, value))) {
        return ERR_BAD_PARAMS;
    }
    if (found) {
        *host = {value.data(), (uint32_t)value.size()};
    }
    return 0;
}

// ---- Body modes

int HTTP_RawNotChunked(const HTTP_HEAD_RAW* head)
{
    const LSTR* te = HTTP_RawGetField(head, "Transfer-Encoding");
    return te && te->len == 7 && MEM_CaseCmp(te->data, te->len, "chunked", 7) == 0 ? 0 : 1;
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
