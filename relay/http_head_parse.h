// A parsed HTTP/1.x head whose strings and field nodes all live in a memory
// pool of its own, so that one destroy call releases everything: request
// and status heads, field blocks and CGI-style responses, the request-target
// split with percent-decoding and path normalisation, a cache of the
// well-known fields, and the length of a complete head in a byte stream.
// Also the way back: heads written as text, HTTP dates, the body questions
// (chunked, keep-alive, body mode, content type, byte ranges), common
// response fields, Set-Cookie lines and the URL form encoding.
#pragma once

#include <stdint.h>

#include "dlist_utl.h"
#include "http_head_raw.h"
#include "mempool_utl.h"

// Body mode beyond those of the raw scanner: neither chunked nor a
// Content-Length field, but the connection stays open.
constexpr int HTTP_BODY_KEEP_ALIVE = 3;

// A Range bound that was not given: {NONE, n} is the last n bytes,
// {n, NONE} runs from n to the end.
constexpr uint32_t HTTP_RANGE_NONE = 0xFFFFFFFFu;

struct HTTP_RANGE {
    uint32_t first;
    uint32_t last;
};

// The parsed Range field, a block of the head's pool.
struct HTTP_RANGES {
    uint64_t count;
    HTTP_RANGE* ranges;   // count pairs
};

// A cookie for HTTP_BuildSetCookie; the caller's, nothing is copied.
struct HTTP_COOKIE {
    const char* name;
    const char* domain;        // or NULL
    const char* path;          // or NULL
    const char* value;
    const char* comment;       // or NULL
    const char* comment_url;   // or NULL
    int32_t max_age;           // -1 for none
    uint16_t ports[16];        // 0 for an unused slot
    uint8_t discard;           // 1 = set
    uint8_t secure;            // 1 = set
    uint32_t version;
};

// Field names of HTTP_BuildSetCookie.
enum {
    HTTP_SET_COOKIE = 0,
    HTTP_SET_COOKIE2 = 1,
};

constexpr int HTTP_HEAD_TEXT_MAX = 8192;   // longest head HTTP_BuildHead writes
constexpr int HTTP_COOKIE_BLOCK = 4096;    // block of HTTP_BuildSetCookie, NUL included
constexpr int HTTP_DATE_SIZE = 30;         // buffer of HTTP_FormatDate

// Kinds of text HTTP_ParseHead reads.
enum {
    HTTP_HEAD_REQUEST = 0,
    HTTP_HEAD_STATUS = 1,
    HTTP_HEAD_FIELDS = 2,
    HTTP_HEAD_CGI = 3,
};

// Version values; HTTP_VERSION_UNKNOWN is also a new head's.
constexpr uint32_t HTTP_VERSION_0_9 = 0;
constexpr uint32_t HTTP_VERSION_1_0 = 1;
constexpr uint32_t HTTP_VERSION_1_1 = 2;
constexpr uint32_t HTTP_VERSION_UNKNOWN = 3;

constexpr uint32_t HTTP_METHOD_UNKNOWN = 8;    // none, or not in the method table
constexpr uint32_t HTTP_STATUS_UNKNOWN = 40;   // none, or not in the status table

// Rows of the well-known field cache.
enum {
    HTTP_KNOWN_HOST = 0,
    HTTP_KNOWN_CONTENT_LENGTH = 1,
    HTTP_KNOWN_TRANSFER_ENCODING = 2,
    HTTP_KNOWN_CONNECTION = 3,
    HTTP_KNOWN_USER_AGENT = 4,
    HTTP_KNOWN_COUNT = 5,
};

// One field; name and value are NUL-terminated pool copies.
struct HTTP_FIELD {
    DLIST_NODE link;    // owner: the head's field list
    char* name;
    char* value;
    uint8_t name_len;   // low eight bits of the name's length
};

struct HTTP_HEAD {
    uint32_t version;
    uint32_t method;            // index into the method table
    char* method_text;          // the request line's first token as received
    char* target;               // its second token as received
    char* url;                  // target without fragment, query and parameters
    char* query;                // after the first '?', or NULL
    char* params;               // after the first ';', or NULL
    char* fragment;             // after the first '#', or NULL
    char* path;                 // url without scheme and authority, or NULL
    char* norm_path;            // path decoded and normalised, or NULL
    uint32_t status;            // index into the status table
    HTTP_RANGES* ranges;        // the parsed Range field once asked for
    char* reason;               // reason phrase of a status head, or NULL
    DLIST fields;               // HTTP_FIELD nodes in text order, with their count
    MEMPOOL* pool;              // unlocked; owns every string and node above
    const char* known[HTTP_KNOWN_COUNT];   // NULL: not looked up yet
};

HTTP_HEAD* HTTP_CreateHead();
void HTTP_DestroyHead(HTTP_HEAD* head);

// Parses text[0 .. length) as one of HTTP_HEAD_*; 0 or -1. The head may be
// partly filled after -1.
int HTTP_ParseHead(HTTP_HEAD* head, const char* text, int length, int type);
// Length of the complete head at the start of the bytes, through the first
// CR LF CR LF after any leading white space; 0 while it is incomplete.
int HTTP_GetHeadLen(const char* bytes, int length);

// Fields; names compare without regard to case.
int HTTP_SetHeadField(HTTP_HEAD* head, const char* name, const char* value);
const char* HTTP_GetHeadField(const HTTP_HEAD* head, const char* name);
const char* HTTP_GetKnownField(HTTP_HEAD* head, int index);
void HTTP_DelHeadField(HTTP_HEAD* head, const char* name);
HTTP_FIELD* HTTP_NextHeadField(const HTTP_HEAD* head, const HTTP_FIELD* field);
// 0 with the value; -11 for a NULL head, -2 without the field, -7 for a
// value that is not all decimal digits, -8 for one beyond 64 bits.
int HTTP_GetContentLength(HTTP_HEAD* head, uint64_t* out);

// 0 with the status index for exactly three decimal digits, else -1.
int HTTP_StatusIndex(const char* code, int length, uint32_t* out);
// A pool copy with every %XX escape decoded; NULL for an empty or too long
// text or a bad escape.
char* HTTP_DecodePath(MEMPOOL* pool, const char* text, int length);

const char* HTTP_MethodName(uint32_t index);
const char* HTTP_VersionName(uint32_t version);

// Members; a NULL head reads as a new head's value, setters give -1 for a
// NULL head or text or a failed copy.
uint32_t HTTP_GetVersion(const HTTP_HEAD* head);
int HTTP_SetVersion(HTTP_HEAD* head, uint32_t version);
uint32_t HTTP_GetMethod(const HTTP_HEAD* head);
int HTTP_SetMethod(HTTP_HEAD* head, uint32_t method);
const char* HTTP_GetMethodText(const HTTP_HEAD* head);
const char* HTTP_GetUri(const HTTP_HEAD* head);
const char* HTTP_GetUrl(const HTTP_HEAD* head);
int HTTP_SetUrl(HTTP_HEAD* head, const char* bytes, int length);
const char* HTTP_GetQuery(const HTTP_HEAD* head);
int HTTP_SetQuery(HTTP_HEAD* head, const char* text);
void HTTP_ClearQuery(HTTP_HEAD* head);
const char* HTTP_GetParams(const HTTP_HEAD* head);
int HTTP_SetParams(HTTP_HEAD* head, const char* text);
const char* HTTP_GetFragment(const HTTP_HEAD* head);
int HTTP_SetFragment(HTTP_HEAD* head, const char* text);
const char* HTTP_GetPath(const HTTP_HEAD* head);
const char* HTTP_GetNormPath(const HTTP_HEAD* head);
uint32_t HTTP_GetStatus(const HTTP_HEAD* head);
int HTTP_SetStatus(HTTP_HEAD* head, uint32_t status);
const char* HTTP_GetReason(const HTTP_HEAD* head);
// A NULL text clears the reason.
int HTTP_SetReason(HTTP_HEAD* head, const char* text);

// ---- Writing heads back, dates, body questions

// The head as text in a pool block of 8193 bytes (request for kind 0,
// status for 1), its length in *length. NULL for a NULL argument, another
// kind, an unknown method (request) or version, a status index of 40 or
// above (status), a text over 8192 bytes, or a piece that holds a CR or LF
// (which would add lines of its own to the head).
char* HTTP_BuildHead(HTTP_HEAD* head, int kind, uint64_t* length);

// "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters and a NUL) in buffer, which
// has room for HTTP_DATE_SIZE bytes; 0.
int HTTP_FormatDate(uint32_t seconds, char* buffer);
// Seconds since 1970-01-01 00:00:00 UTC of a date in the RFC 1123, RFC 850
// or asctime form; 0 for NULL, empty or invalid text (as for the epoch).
int64_t HTTP_ParseDate(const char* text, int length);

// 0 when Transfer-Encoding is exactly "chunked" (case-sensitive), else 1.
int HTTP_NotChunked(HTTP_HEAD* head);
// With a Connection field: 1 for "Keep-Alive" in any case; without one: 1
// for HTTP/1.1. Else 0.
int HTTP_IsKeepAlive(HTTP_HEAD* head);
// HTTP_BODY_CHUNKED, _LENGTH, HTTP_BODY_KEEP_ALIVE or HTTP_BODY_CLOSE.
int HTTP_GetBodyMode(HTTP_HEAD* head);
// The class of the Content-Type field (HTTP_CTYPE_*); 0 without one, 4 for
// a NULL head.
int HTTP_GetContentTypeClass(HTTP_HEAD* head);

// Appenders of common fields: the append's result, -1 for a NULL head.
int HTTP_SetConnection(HTTP_HEAD* head, int keep);   // keep 1 or 0, else -1
int HTTP_SetChunked(HTTP_HEAD* head);
int HTTP_SetContentLength(HTTP_HEAD* head, uint64_t length);
int HTTP_SetNoCache(HTTP_HEAD* head);
int HTTP_SetMaxAge0(HTTP_HEAD* head);

// The Range field's byte ranges, parsed on the first call and kept with the
// head. NULL without a usable field: no "bytes=" prefix, a range without
// '-', or a bound that is not 1 to 20 digits or exceeds 0xFFFFFFFE (the
// value that means "not given"); such a field is parsed again next time.
HTTP_RANGES* HTTP_GetRanges(HTTP_HEAD* head);

// One Set-Cookie (index 0) or Set-Cookie2 (index 1) field line in a pool
// block of 4096 bytes, its length in *length. NULL for a NULL argument,
// another index, a cookie without name or value, a text that does not fit,
// or a piece that holds a CR or LF.
char* HTTP_BuildSetCookie(MEMPOOL* pool, const HTTP_COOKIE* cookie, int index, uint64_t* length);

// Pool copies (3 x length + 1 bytes) with TAB, space, '%' and every control
// byte written as %XX (upper-case digits); NULL for NULL or empty input.
char* HTTP_EscapeBlanks(MEMPOOL* pool, const char* bytes, int length);
// As HTTP_EscapeBlanks, but a space becomes '+' and the form delimiters
// =`~!#$%^&()+{}|:"<>?[]\;',/ are escaped as well.
char* HTTP_FormEncode(MEMPOOL* pool, const char* bytes, int length);
// Every %XX decoded and '+' made a space, NUL-terminated (the text may hold
// NUL bytes of its own); NULL for empty input or a bad escape.
char* HTTP_FormDecode(MEMPOOL* pool, const char* bytes, int length);
