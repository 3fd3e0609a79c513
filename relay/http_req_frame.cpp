// The framing of a client's requests: heads checked before they pass,
// bodies passed as they come, chunk-size lines and trailers checked line by
// line; and the server's answers followed from its first byte, each to the
// end of its body.
#include "http_req_frame.h"

#include <string.h>

#include <array>
#include <string_view>

#include "err_utl.h"
#include "http_head_parse.h"
#include "http_head_raw.h"
#include "http_tokens.h"
#include "mem_alloc.h"
#include "mem_utl.h"

static constexpr char kModule[] = "http_req_frame";

static constexpr uint32_t kMaxChunkDigits = 16;   // the size fits in 64 bits

void HTTP_FrameInit(HTTP_REQ_FRAME* frame) { memset(frame, 0, sizeof(*frame)); }

void HTTP_FrameFini(HTTP_REQ_FRAME* frame)
{
    if (frame->host.data) {
        MEM_Free(const_cast<char*>(frame->host.data), kModule, __LINE__);
    }
    HTTP_FrameInit(frame);
}

// ---- Client bytes ----

namespace {

// Where the reading of one call stands: data[pos ..) is unread.
struct FrameIn {
    const char* data;
    uint32_t len;
    uint32_t pos;
    uint32_t left() const { return len - pos; }
    const char* at() const { return data + pos; }
};

// A result of a step: go on with the next, wait for more bytes, or refuse.
enum { kStepOn = 0, kStepWait = 1 };

// Answers whose HEAD requests can be told apart: one bit each.
constexpr uint32_t kHeadBits = 32;

int _frame_refuse(HTTP_REQ_FRAME* f, int code)
{
    f->state = HTTP_FRAME_REFUSED;
    return code;
}

// The answers cannot be followed any further: the rest of the server's
// stream goes unread. A first request that asks to switch counts as
// answered without a switch, as a malformed answer is no switch.
void _answer_lose(HTTP_REQ_FRAME* f);

// A request passed: its answer is due.
void _answer_expect(HTTP_REQ_FRAME* f, bool head)
{
    HTTP_ANSWERS* a = &f->answers;
    if (a->due < kHeadBits) {
        a->head_bits |= (uint32_t)head << a->due;
    } else if (head || a->due == UINT16_MAX) {
        _answer_lose(f);   // where its answer ends, or how many are due, could not be told
        return;
    }
    a->due++;
}

// The request has ended: the next one follows, or the server's answer to
// this one decides what the bytes after it are, once it came.
int _frame_request_done(HTTP_REQ_FRAME* f)
{
    if (f->upgrade == HTTP_UPGRADE_NONE) {
        f->state = HTTP_FRAME_HEAD;
        return kStepOn;
    }
    f->upgrade = HTTP_UPGRADE_NONE;
    static constexpr uint8_t kAfter[] = {HTTP_FRAME_ANSWER, HTTP_FRAME_TUNNEL, HTTP_FRAME_HEAD};
    f->state = kAfter[f->switched];
    return kStepOn;
}

// The first head's Host is kept; later heads must name the same one, the
// same bytes in any case and of the same length.
int _frame_host(HTTP_REQ_FRAME* f, const LSTR& host)
{
    if (host.data && f->host_max && host.len > f->host_max) {
        return _frame_refuse(f, ERR_BAD_PARAMS);
    }
    if (f->heads > 0) {
        const bool same = (host.data == nullptr) == (f->host.data == nullptr)
                          && (!host.data || MEM_CaseCmp(host.data, host.len, f->host.data, f->host.len) == 0);
        return same ? kStepOn : _frame_refuse(f, ERR_BAD_PARAMS);
    }
    if (!host.data) {
        return kStepOn;
    }
    char* copy = static_cast<char*>(MEM_Malloc(host.len + 1, kModule, __LINE__));
    if (!copy) {
        ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "HTTP_FrameScan", __LINE__);
        return _frame_refuse(f, ERR_NO_MEMORY);
    }
    memcpy(copy, host.data, host.len);
    copy[host.len] = '\0';
    f->host = {copy, host.len};
    return kStepOn;
}

// Whether a server that takes a bare LF for a line end finds a head in
// p[0 .. n) (after the empty lines before it): an empty line, ended by an
// LF, right after an LF. Where the head has CR LF CR LF it ends the same
// way; where it has not, such a server reads a head that does not end as
// the check reads it.
bool _frame_bare_lf_head(const char* p, uint32_t n)
{
    uint32_t i = 0;
    while (i < n && (HTTP_IsBlank(p[i]) || p[i] == '\r' || p[i] == '\n')) {
        i++;
    }
    for (const char* lf; i < n && (lf = static_cast<const char*>(memchr(p + i, '\n', n - i)));) {
        i = (uint32_t)(lf - p) + 1;
        const uint32_t next = i < n && p[i] == '\r' ? i + 1 : i;
        if (next < n && p[next] == '\n') {
            return true;
        }
    }
    return false;
}

int _frame_head(HTTP_REQ_FRAME* f, FrameIn* in)
{
    const uint32_t window = in->left() > (uint32_t)INT32_MAX ? (uint32_t)INT32_MAX : in->left();
    const int head_len = HTTP_GetHeadLen(in->at(), (int)window);
    if (head_len == 0) {
        return _frame_bare_lf_head(in->at(), window) ? _frame_refuse(f, ERR_BAD_PARAMS) : kStepWait;
    }
    HTTP_RAW_REQUEST req;
    if (HTTP_RawCheckRequest(in->at(), head_len, &req) != 0
        || (f->heads > 0 && req.upgrade != HTTP_UPGRADE_NONE)) {
        return _frame_refuse(f, ERR_BAD_PARAMS);
    }
    int rc = _frame_host(f, req.host);
    if (rc != kStepOn) {
        return rc;
    }
    f->heads += f->heads < UINT16_MAX;
    f->upgrade = req.upgrade;
    if (req.upgrade != HTTP_UPGRADE_NONE) {
        f->asked = req.upgrade;   // the first request: its answer decides
    }
    _answer_expect(f, req.head);
    in->pos += (uint32_t)head_len;
    if (req.body == HTTP_BODY_CHUNKED) {
        f->state = HTTP_FRAME_CHUNK_SIZE;
        return kStepOn;
    }
    if (req.length > 0) {
        f->state = HTTP_FRAME_BODY;
        f->remain = req.length;
        return kStepOn;
    }
    return _frame_request_done(f);
}

// Body or chunk bytes: as many as are there, up to what is left.
uint32_t _frame_take(HTTP_REQ_FRAME* f, FrameIn* in)
{
    const uint32_t n = f->remain < in->left() ? (uint32_t)f->remain : in->left();
    in->pos += n;
    f->remain -= n;
    return n;
}

int _frame_body(HTTP_REQ_FRAME* f, FrameIn* in)
{
    _frame_take(f, in);
    return f->remain > 0 ? kStepWait : _frame_request_done(f);
}

int _frame_chunk_data(HTTP_REQ_FRAME* f, FrameIn* in)
{
    _frame_take(f, in);
    if (f->remain > 0) {
        return kStepWait;
    }
    f->state = HTTP_FRAME_CHUNK_END;
    return kStepOn;
}

// The bytes a chunk-size line's extension or a trailer line may hold:
// visible characters, blanks and tabs, and bytes above 127.
bool _frame_line_char(uint8_t c) { return c == '\t' || !HTTP_IsCtl(c); }

// The next complete line, ended by CR LF, without them: its length, -1
// while it is not complete, -2 when a byte in it is not allowed.
int64_t _frame_line(const FrameIn& in)
{
    const char* p = in.at();
    for (uint32_t i = 0; i < in.left(); i++) {
        if (p[i] == '\r') {
            if (i + 1 == in.left()) {
                return -1;
            }
            return p[i + 1] == '\n' ? (int64_t)i : -2;
        }
        if (!_frame_line_char((uint8_t)p[i])) {
            return -2;
        }
    }
    return -1;
}

typedef int (*FRAME_LINE_FN)(HTTP_REQ_FRAME* f, const char* line, uint32_t n);

// A step over the next complete line: on_line reads it (without its CR
// LF), and it passes unless refused; a line not complete yet waits.
int _frame_on_line(HTTP_REQ_FRAME* f, FrameIn* in, FRAME_LINE_FN on_line)
{
    const int64_t n = _frame_line(*in);
    if (n == -1) {
        return kStepWait;
    }
    const int rc = n < 0 ? _frame_refuse(f, ERR_BAD_PARAMS) : on_line(f, in->at(), (uint32_t)n);
    if (rc == kStepOn) {
        in->pos += (uint32_t)n + 2;
    }
    return rc;
}

// chunk-size [ BWS ";" extension ].
int _frame_size_line(HTTP_REQ_FRAME* f, const char* line, uint32_t n)
{
    uint64_t size = 0;
    uint32_t i = 0;
    for (int d; i < n && (d = HTTP_HexDigit(line[i])) >= 0; i++) {
        size = size * 16 + (uint64_t)d;
    }
    if (i == 0 || i > kMaxChunkDigits) {
        return _frame_refuse(f, ERR_BAD_PARAMS);
    }
    uint32_t ext = i;
    while (ext < n && HTTP_IsBlank(line[ext])) {
        ext++;
    }
    if (ext < n ? line[ext] != ';' : ext != i) {
        return _frame_refuse(f, ERR_BAD_PARAMS);
    }
    f->remain = size;
    f->state = size > 0 ? HTTP_FRAME_CHUNK_DATA : HTTP_FRAME_TRAILER;
    return kStepOn;
}

// Trailer lines pass one by one; the empty one ends the request.
int _frame_trailer_line(HTTP_REQ_FRAME* f, const char*, uint32_t n)
{
    return n == 0 ? _frame_request_done(f) : kStepOn;
}

int _frame_chunk_size(HTTP_REQ_FRAME* f, FrameIn* in) { return _frame_on_line(f, in, _frame_size_line); }

int _frame_trailer(HTTP_REQ_FRAME* f, FrameIn* in) { return _frame_on_line(f, in, _frame_trailer_line); }

int _frame_chunk_end(HTTP_REQ_FRAME* f, FrameIn* in)
{
    if (in->left() < 2) {
        return in->left() == 1 && in->at()[0] != '\r' ? _frame_refuse(f, ERR_BAD_PARAMS) : kStepWait;
    }
    if (memcmp(in->at(), "\r\n", 2) != 0) {
        return _frame_refuse(f, ERR_BAD_PARAMS);
    }
    in->pos += 2;
    f->state = HTTP_FRAME_CHUNK_SIZE;
    return kStepOn;
}

typedef int (*FRAME_STEP_FN)(HTTP_REQ_FRAME* f, FrameIn* in);

// By state; the others read nothing.
constexpr std::array<FRAME_STEP_FN, HTTP_FRAME_TRAILER + 1> kFrameSteps = {
    _frame_head, _frame_body, _frame_chunk_size, _frame_chunk_data, _frame_chunk_end, _frame_trailer,
};

}  // namespace

int HTTP_FrameScan(HTTP_REQ_FRAME* frame, const char* data, uint32_t len, uint32_t* pass)
{
    FrameIn in = {data, len, 0};
    int rc = kStepOn;
    while (rc == kStepOn && frame->state < kFrameSteps.size() && in.left() > 0) {
        rc = kFrameSteps[frame->state](frame, &in);
    }
    *pass = frame->state == HTTP_FRAME_TUNNEL ? len : in.pos;
    if (rc < 0 || frame->state == HTTP_FRAME_REFUSED) {
        return rc < 0 ? rc : ERR_BAD_PARAMS;
    }
    return rc == kStepWait && in.left() > 0 ? 1 : 0;
}

// ---- The server's answers ----
//
// Read byte by byte inside a head, and a body or a chunk's data at once:
// nothing of the server's bytes is held, and a head split anywhere reads
// the same. A head's fields say how its body ends: only Content-Length
// and Transfer-Encoding are looked at, their names matched as they come.

namespace {

// Where the reading of a head or a trailer stands.
enum : uint8_t {
    kAtStatus = 0,     // in the status line (the empty lines before it skipped)
    kAtLineStart,      // a field line or the empty line begins
    kAtLineCr,         // a CR began it
    kAtName,           // in a field name
    kAtValue,          // in a field value
    kAtSkip,           // in a line that is not read
};

// The fields a head's body depends on; bits while a name is matched.
enum : uint8_t { kFieldLength = 1, kFieldCoding = 2 };
constexpr std::array<std::string_view, 3> kFieldNames = {"", "content-length", "transfer-encoding"};

// What the fields said.
enum : uint8_t {
    kSeenLength = 1,     // a Content-Length field
    kLengthDigits = 2,   // digits of its value came
    kLengthEnded = 4,    // and a blank after them
    kLengthBad = 8,      // it is not one decimal number, or came twice
    kSeenCoding = 16,    // a Transfer-Encoding field
};

// The last transfer coding: bytes of "chunked" matched, and two marks.
constexpr uint8_t kCodingCount = 0x0F;
constexpr uint8_t kCodingEnded = 0x10;   // a blank after it
constexpr uint8_t kCodingOther = 0x20;   // it is not chunked
constexpr std::string_view kChunked = "chunked";

constexpr char _answer_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c | 0x20) : c; }

// The client's side hears how the first request's answer decided: bytes it
// held for it go on.
void _answer_decide(HTTP_REQ_FRAME* f, bool switched)
{
    f->asked = HTTP_UPGRADE_NONE;
    f->switched = switched ? HTTP_SWITCH_DONE : HTTP_SWITCH_REFUSED;
    if (f->state == HTTP_FRAME_ANSWER) {
        f->state = switched ? HTTP_FRAME_TUNNEL : HTTP_FRAME_HEAD;
    }
}

void _answer_lose(HTTP_REQ_FRAME* f)
{
    f->answers.state = HTTP_ANSWER_UNREAD;
    if (f->asked != HTTP_UPGRADE_NONE) {
        _answer_decide(f, false);
    }
}

// The states that read a head (or a trailer block) from where at says.
void _answer_read_head(HTTP_ANSWERS* a, uint8_t state, uint8_t at)
{
    a->state = state;
    a->head = {};
    a->head.at = at;
}

// Ready for the next head.
void _answer_next_head(HTTP_ANSWERS* a) { _answer_read_head(a, HTTP_ANSWER_HEAD, kAtStatus); }

void _answer_next_size(HTTP_ANSWERS* a)
{
    a->state = HTTP_ANSWER_CHUNK_SIZE;
    a->size_line = {};
}

// A body or a chunk's data of length bytes follows.
void _answer_data(HTTP_ANSWERS* a, uint8_t state, uint64_t length)
{
    a->state = state;
    a->remain = length;
}

// An answer has ended; the oldest request waiting for one has it.
void _answer_done(HTTP_ANSWERS* a)
{
    if (a->due > 0) {
        a->due--;
        a->head_bits >>= 1;
    }
    _answer_next_head(a);
}

// The start of a status line: 'd' stands for a digit, 'c' for a digit of
// the code. What follows it is not read.
constexpr std::string_view kStatusForm = "HTTP/1.d ccc";
constexpr uint8_t kStatusLen = (uint8_t)kStatusForm.size();
constexpr uint8_t kStatusNone = kStatusLen + 1;   // the line began otherwise

// A byte of a status line, past the empty lines before it.
void _answer_status_byte(HTTP_HEAD_READING* h, char c)
{
    if (h->status_at >= kStatusLen) {
        return;
    }
    const char want = kStatusForm[h->status_at];
    const bool digit = c >= '0' && c <= '9';
    if (want == 'd' || want == 'c' ? !digit : c != want) {
        h->status_at = kStatusNone;
        return;
    }
    if (want == 'c') {
        h->code = (uint16_t)(h->code * 10 + (c - '0'));
    }
    h->status_at++;
}

// The status code of the head read, or -1.
int _answer_status(const HTTP_HEAD_READING* h) { return h->status_at == kStatusLen ? h->code : -1; }

// A head has ended: an interim one is skipped; a final one answers the
// oldest request waiting (and decides a switch it asked for), and says
// how its body ends.
void _answer_head_end(HTTP_REQ_FRAME* f)
{
    HTTP_ANSWERS* a = &f->answers;
    const HTTP_HEAD_READING h = a->head;
    const int code = _answer_status(&h);
    if (code < 0) {
        _answer_lose(f);
        return;
    }
    if (code >= 100 && code < 200 && code != 101) {
        _answer_next_head(a);
        return;
    }
    if (f->asked != HTTP_UPGRADE_NONE) {
        const bool switched = (f->asked == HTTP_UPGRADE_FIELD && code == 101)
                              || (f->asked == HTTP_UPGRADE_CONNECT && code >= 200 && code < 300);
        _answer_decide(f, switched);
        if (switched) {
            a->state = HTTP_ANSWER_UNREAD;
            return;
        }
    }
    const bool chunked = (h.coding & (kCodingCount | kCodingOther)) == kChunked.size();
    if (code == 101) {
        _answer_lose(f);   // another protocol follows
    } else if ((a->head_bits & 1) || code == 204 || code == 304) {
        _answer_done(a);
    } else if (h.seen & kSeenCoding) {
        if (chunked) {
            _answer_next_size(a);
        } else {
            a->state = HTTP_ANSWER_UNREAD;   // the body runs until the server closes
        }
    } else if (!(h.seen & kSeenLength)) {
        a->state = HTTP_ANSWER_UNREAD;   // the body runs until the server closes
    } else if (h.seen & kLengthBad) {
        _answer_lose(f);   // where it ends cannot be told
    } else if (h.length == 0) {
        _answer_done(a);
    } else {
        _answer_data(a, HTTP_ANSWER_BODY, h.length);
    }
}

// A field's value begins.
void _answer_field_start(HTTP_HEAD_READING* h, uint8_t field)
{
    h->field = field;
    if (field == kFieldLength) {
        h->seen |= (h->seen & kSeenLength) ? kLengthBad : kSeenLength;
        h->length = 0;
    } else if (field == kFieldCoding) {
        h->seen |= kSeenCoding;
        h->coding = 0;
    }
}

// A byte of a Content-Length value: decimal digits with blanks around.
void _answer_length_byte(HTTP_HEAD_READING* h, char c)
{
    if (c >= '0' && c <= '9') {
        const uint64_t d = (uint64_t)(c - '0');
        if ((h->seen & kLengthEnded) || h->length > (UINT64_MAX - d) / 10) {
            h->seen |= kLengthBad;
        }
        h->length = h->length * 10 + d;
        h->seen |= kLengthDigits;
    } else if (HTTP_IsBlank(c)) {
        h->seen |= (h->seen & kLengthDigits) ? kLengthEnded : 0;
    } else if (c != '\r') {
        h->seen |= kLengthBad;
    }
}

// A byte of a Transfer-Encoding value: the codings of a list, of which the
// last counts.
void _answer_coding_byte(HTTP_HEAD_READING* h, char c)
{
    const uint8_t count = h->coding & kCodingCount;
    if (c == ',') {
        h->coding = 0;
    } else if (HTTP_IsBlank(c)) {
        h->coding |= count ? kCodingEnded : 0;
    } else if (c != '\r') {
        const bool fits = !(h->coding & (kCodingEnded | kCodingOther)) && count < kChunked.size()
                          && _answer_lower(c) == kChunked[count];
        h->coding = fits ? (uint8_t)(h->coding + 1) : (uint8_t)(h->coding | kCodingOther);
    }
}

// A byte of a field name: the fields it may still be.
void _answer_name_byte(HTTP_HEAD_READING* h, char c)
{
    for (uint8_t field : {kFieldLength, kFieldCoding}) {
        const std::string_view name = kFieldNames[field];
        if (h->name_len >= name.size() || _answer_lower(c) != name[h->name_len]) {
            h->field &= (uint8_t)~field;
        }
    }
    h->name_len += h->name_len < UINT8_MAX;
}

// The colon after a name: the field it named.
uint8_t _answer_named(const HTTP_HEAD_READING* h)
{
    for (uint8_t field : {kFieldLength, kFieldCoding}) {
        if ((h->field & field) && h->name_len == kFieldNames[field].size()) {
            return field;
        }
    }
    return 0;
}

// One byte of a head (trailer: of a trailer block, whose lines are not
// read). An LF ends a line, a line end alone the head.
void _answer_head_byte(HTTP_REQ_FRAME* f, char c, bool trailer)
{
    HTTP_HEAD_READING* h = &f->answers.head;
    switch (h->at) {
    case kAtStatus:
        if (c == '\n') {
            h->at = h->status_at ? kAtLineStart : kAtStatus;
        } else if (h->status_at || c != '\r') {
            _answer_status_byte(h, c);
        }
        return;
    case kAtLineStart:
    case kAtLineCr:
        if (c == '\n') {
            trailer ? _answer_done(&f->answers) : _answer_head_end(f);
        } else if (c == '\r' && h->at == kAtLineStart) {
            h->at = kAtLineCr;
        } else if (h->at == kAtLineCr) {
            _answer_lose(f);   // a CR that ends no line
        } else if (trailer) {
            h->at = kAtSkip;
        } else {
            h->at = kAtName;
            h->field = kFieldLength | kFieldCoding;
            h->name_len = 0;
            _answer_name_byte(h, c);
        }
        return;
    case kAtName:
        if (c == ':') {
            _answer_field_start(h, _answer_named(h));
            h->at = kAtValue;
        } else if (c == '\n') {
            h->at = kAtLineStart;
        } else {
            _answer_name_byte(h, c);
        }
        return;
    case kAtValue:
        if (c == '\n') {
            if (h->field == kFieldLength && !(h->seen & kLengthDigits)) {
                h->seen |= kLengthBad;
            }
            h->seen &= (uint8_t)~(kLengthDigits | kLengthEnded);
            h->at = kAtLineStart;
        } else if (h->field == kFieldLength) {
            _answer_length_byte(h, c);
        } else if (h->field == kFieldCoding) {
            _answer_coding_byte(h, c);
        }
        return;
    default:
        h->at = c == '\n' ? kAtLineStart : kAtSkip;
        return;
    }
}

// One byte of a chunk-size line: hex digits, then extensions up to its LF.
void _answer_size_byte(HTTP_REQ_FRAME* f, char c)
{
    HTTP_ANSWERS* a = &f->answers;
    HTTP_SIZE_READING* line = &a->size_line;
    const int d = HTTP_HexDigit(c);
    if (c == '\n') {
        if (line->digits == 0) {
            _answer_lose(f);
        } else if (line->size == 0) {
            _answer_read_head(a, HTTP_ANSWER_TRAILER, kAtLineStart);
        } else {
            _answer_data(a, HTTP_ANSWER_CHUNK_DATA, line->size);
        }
    } else if (!line->extensions && d >= 0) {
        if (line->digits >= kMaxChunkDigits) {
            _answer_lose(f);
            return;
        }
        line->size = line->size * 16 + (uint64_t)d;
        line->digits++;
    } else if (line->digits == 0) {
        _answer_lose(f);
    } else {
        line->extensions = 1;
    }
}

// The line end after a chunk's data.
void _answer_chunk_end_byte(HTTP_REQ_FRAME* f, char c)
{
    HTTP_ANSWERS* a = &f->answers;
    if (c == '\n') {
        _answer_next_size(a);
    } else if (c != '\r' || a->end_cr) {
        _answer_lose(f);
    } else {
        a->end_cr = 1;
    }
}

// Whether the rest of the current line is read only for its end: the
// status line past its code, a field that is not looked at, a trailer
// line, chunk extensions.
bool _answer_skips_line(const HTTP_ANSWERS* a)
{
    if (a->state == HTTP_ANSWER_CHUNK_SIZE) {
        return a->size_line.extensions;
    }
    const HTTP_HEAD_READING* h = &a->head;
    return (a->state == HTTP_ANSWER_HEAD || a->state == HTTP_ANSWER_TRAILER)
           && (h->at == kAtSkip || (h->at == kAtValue && h->field == 0)
               || (h->at == kAtStatus && h->status_at >= kStatusLen));
}

// Whether the rest of a field name is read only for its colon or the
// line's end: it is none of the names looked at.
bool _answer_skips_name(const HTTP_ANSWERS* a)
{
    return a->state == HTTP_ANSWER_HEAD && a->head.at == kAtName && a->head.field == 0;
}

}  // namespace

int HTTP_FrameAnswer(HTTP_REQ_FRAME* frame, const char* data, uint32_t len)
{
    HTTP_ANSWERS* a = &frame->answers;
    for (uint32_t i = 0; i < len && a->state != HTTP_ANSWER_UNREAD;) {
        if (_answer_skips_line(a)) {
            const void* lf = memchr(data + i, '\n', len - i);
            if (!lf) {
                break;
            }
            i = (uint32_t)(static_cast<const char*>(lf) - data);   // the LF is read below
        } else if (_answer_skips_name(a)) {
            while (i < len && data[i] != ':' && data[i] != '\n') {
                i++;
            }
            if (i == len) {
                break;
            }
        }
        if (a->state == HTTP_ANSWER_BODY || a->state == HTTP_ANSWER_CHUNK_DATA) {
            const uint64_t n = a->remain < (uint64_t)(len - i) ? a->remain : (uint64_t)(len - i);
            i += (uint32_t)n;
            a->remain -= n;
            if (a->remain > 0) {
                continue;
            }
            if (a->state == HTTP_ANSWER_BODY) {
                _answer_done(a);
            } else {
                a->state = HTTP_ANSWER_CHUNK_END;
                a->end_cr = 0;
            }
            continue;
        }
        const char c = data[i++];
        if (a->state == HTTP_ANSWER_HEAD || a->state == HTTP_ANSWER_TRAILER) {
            _answer_head_byte(frame, c, a->state == HTTP_ANSWER_TRAILER);
        } else if (a->state == HTTP_ANSWER_CHUNK_SIZE) {
            _answer_size_byte(frame, c);
        } else {
            _answer_chunk_end_byte(frame, c);
        }
    }
    return frame->state;
}

bool HTTP_FrameReadsAnswers(const HTTP_REQ_FRAME* frame) { return frame->answers.state != HTTP_ANSWER_UNREAD; }

bool HTTP_FrameAnswered(const HTTP_REQ_FRAME* frame)
{
    const HTTP_ANSWERS* a = &frame->answers;
    return a->state == HTTP_ANSWER_HEAD && a->due == 0 && a->head.at == kAtStatus && a->head.status_at == 0;
}
