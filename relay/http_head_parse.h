// A parsed HTTP/1.x head whose strings and field nodes all live in a memory
// pool of its own, so that one destroy call releases everything: request
// and status heads, field blocks and CGI-style responses, the request-target
// split with percent-decoding and path normalisation, a cache of the
// well-known fields, and the length of a complete head in a byte stream.
#pragma once

#include <stdint.h>

#include "dlist_utl.h"
#include "http_head_raw.h"
#include "mempool_utl.h"

struct HTTP_RANGES;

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
