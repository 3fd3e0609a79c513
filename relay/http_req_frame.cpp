// The framing of a client's requests: heads checked before they pass,
// bodies passed as they come, chunk-size lines and trailers checked line by
// line, and the server's answer to an upgrade read up to its end.
#include "http_req_frame.h"

#include <string.h>

#include <array>
#include <charconv>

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

int _frame_refuse(HTTP_REQ_FRAME* f, int code)
{
    f->state = HTTP_FRAME_REFUSED;
    return code;
}

// The request has ended: the next one follows, or the server's answer to
// this one decides what the bytes after it are.
int _frame_request_done(HTTP_REQ_FRAME* f)
{
    if (f->upgrade == HTTP_UPGRADE_NONE) {
        f->state = HTTP_FRAME_HEAD;
        return kStepOn;
    }
    f->state = HTTP_FRAME_ANSWER;
    f->status_len = 0;
    f->answer_at = 0;
    return kStepOn;
}

// The first head's Host is kept; later heads must name the same one.
int _frame_host(HTTP_REQ_FRAME* f, const LSTR& host)
{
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

int _frame_head(HTTP_REQ_FRAME* f, FrameIn* in)
{
    const uint32_t window = in->left() > (uint32_t)INT32_MAX ? (uint32_t)INT32_MAX : in->left();
    const int head_len = HTTP_GetHeadLen(in->at(), (int)window);
    if (head_len == 0) {
        return kStepWait;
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
    f->heads++;
    f->upgrade = req.upgrade;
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

// ---- The server's answer ----

namespace {

enum : uint8_t {
    kAnswerStatus = 0,     // in the status line
    kAnswerLineStart = 1,  // a field line or the empty line begins
    kAnswerLineCr = 2,     // a CR began it
    kAnswerField = 3,      // in a field line
};

// The status code of "HTTP/1.x NNN", or -1.
int _frame_status(const HTTP_REQ_FRAME* f)
{
    const char* s = f->status;
    if (f->status_len < HTTP_FRAME_STATUS_KEEP || memcmp(s, "HTTP/1.", 7) != 0 || s[7] < '0' || s[7] > '9'
        || s[8] != ' ') {
        return -1;
    }
    unsigned code = 0;
    const std::from_chars_result r = std::from_chars(s + 9, s + 12, code);
    return r.ec == std::errc() && r.ptr == s + 12 ? (int)code : -1;
}

// A head of the answer has ended: an interim one is skipped, a final one
// decides.
void _frame_answer_head(HTTP_REQ_FRAME* f)
{
    const int code = _frame_status(f);
    f->status_len = 0;
    f->answer_at = kAnswerStatus;
    if (code >= 100 && code < 200 && code != 101) {
        return;
    }
    const bool switched = (f->upgrade == HTTP_UPGRADE_FIELD && code == 101)
                          || (f->upgrade == HTTP_UPGRADE_CONNECT && code >= 200 && code < 300);
    f->upgrade = HTTP_UPGRADE_NONE;
    f->state = switched ? HTTP_FRAME_TUNNEL : HTTP_FRAME_HEAD;
}

// Where the reading goes after byte c in a field line or at a line start;
// kAnswerStatus for the empty line that ends the head.
constexpr uint8_t _frame_answer_next(uint8_t at, char c)
{
    if (c == '\n') {
        return at == kAnswerField ? kAnswerLineStart : kAnswerStatus;
    }
    return at == kAnswerLineStart && c == '\r' ? kAnswerLineCr : kAnswerField;
}

}  // namespace

int HTTP_FrameAnswer(HTTP_REQ_FRAME* frame, const char* data, uint32_t len)
{
    for (uint32_t i = 0; i < len && frame->state == HTTP_FRAME_ANSWER; i++) {
        const char c = data[i];
        if (frame->answer_at == kAnswerStatus) {
            if (c == '\n') {
                frame->answer_at = kAnswerLineStart;
            } else if (frame->status_len < HTTP_FRAME_STATUS_KEEP) {
                frame->status[frame->status_len++] = c;
            }
            continue;
        }
        frame->answer_at = _frame_answer_next(frame->answer_at, c);
        if (frame->answer_at == kAnswerStatus) {
            _frame_answer_head(frame);
        }
    }
    return frame->state;
}
