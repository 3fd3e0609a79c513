// Zero-copy scan of an HTTP head in the caller's buffer: the first line and
// every field are slices of the caller's bytes, so the relay can read the
// Host of a request while the bytes sit in its buffer. Also the body-mode
// tests, a serialiser back to text, the Content-Type classes and the
// printable-text tests.
#pragma once

#include <stdint.h>

#include "dlist_utl.h"
#include "lstr_utl.h"

// How a message body ends.
enum {
    HTTP_BODY_LENGTH = 0,    // after Content-Length bytes
    HTTP_BODY_CLOSE = 1,     // when the connection closes
    HTTP_BODY_CHUNKED = 2,   // chunked transfer coding
};

// Content-Type classes of HTTP_ContentTypeClass.
enum {
    HTTP_CTYPE_OTHER = 0,
    HTTP_CTYPE_MULTIPART = 1,
    HTTP_CTYPE_OCSP_RESPONSE = 2,
    HTTP_CTYPE_JSON = 3,
};

// One field line; name and value point into the scanned buffer. A line
// without ':' has the value {NULL, 0}.
struct HTTP_RAW_FIELD {
    DLIST_NODE link;   // owner: the head's field list
    LSTR name;
    LSTR value;
};

// A scanned head, usually on the caller's stack. The buffer it was scanned
// from must stay in place while the head is read. Not copyable once
// initialised: the field list links back to its own address.
struct HTTP_HEAD_RAW {
    LSTR first_line;   // without its line end; {NULL, 0} when none
    DLIST fields;      // HTTP_RAW_FIELD nodes in text order, with their count
};

// Receives each line of a head: name NULL for the first line (in value),
// else the trimmed name and value. A non-zero result stops the scan.
typedef int (*HTTP_RAW_LINE_FUNC)(const char* name, uint32_t name_len, const char* value, uint32_t value_len,
                                  void* user);

void HTTP_RawInit(HTTP_HEAD_RAW* head);
// Appends the lines of buffer[0 .. length); 0, or -10 when a field node
// cannot be allocated (the fields scanned before stay listed).
int HTTP_RawParse(HTTP_HEAD_RAW* head, const char* buffer, int length);
// The value of the first field named exactly name (case-sensitive), or NULL.
const LSTR* HTTP_RawGetField(const HTTP_HEAD_RAW* head, const char* name);
// Frees every field node and empties the head; the buffer is not touched.
void HTTP_RawFini(HTTP_HEAD_RAW* head);

// What a request head asks of the connection, as an HTTP/1.1 server reads
// it (HTTP_RawCheckRequest).
enum {
    HTTP_UPGRADE_NONE = 0,
    HTTP_UPGRADE_FIELD = 1,     // an Upgrade field: a 101 answer switches protocols
    HTTP_UPGRADE_CONNECT = 2,   // the CONNECT method: a 2xx answer makes a tunnel
};

struct HTTP_RAW_REQUEST {
    LSTR host;         // the Host value; {NULL, 0} when the head has no Host field
    uint64_t length;   // body bytes, when the body is HTTP_BODY_LENGTH (0: no body)
    uint8_t body;      // HTTP_BODY_LENGTH or HTTP_BODY_CHUNKED
    uint8_t upgrade;   // HTTP_UPGRADE_*
    uint8_t head;      // the HEAD method: the answer has no body
};

// Checks a request head (buffer[0 .. length), the head's length) as an
// HTTP/1.1 server reads it, for a capture that must name the site the
// server serves and follow the requests' framing. 0 with *req filled;
// -13 when a server could read the head otherwise than this check does.
//
// Lines end at CR LF; empty lines (CR LF or a bare LF) before the request
// line are skipped, and the first empty line after it ends the head. The
// request line is a method token, a run of spaces, the target, a run of
// spaces and HTTP/1.x, then spaces at most. Field names match in any case;
// values go without the blanks and tabs around them. A target in absolute
// form must name the Host (any case), as a server takes the host from it;
// so must the target of CONNECT.
//
// Refused: a NUL, a CR without an LF after it, or an LF without a CR
// before it (past the leading empty lines); a request line that is not as
// above (no HTTP/1.x version, a tab, a control character); a field line
// folded onto the one before (starting with a blank or tab); a field line
// that ends in a backslash (the raw scanner joins it with the next);
// blanks or tabs between a field name and its colon; more than one Host
// field; control characters in the Host value; an absolute-form target
// naming another authority. For the framing: a Content-Length that is not
// decimal digits, two that differ, both Content-Length and
// Transfer-Encoding, Transfer-Encoding in more than one field, in an
// HTTP/1.0 request, or not ending in one chunked coding; a body on CONNECT.
int HTTP_RawCheckRequest(const char* buffer, int length, HTTP_RAW_REQUEST* req);

// 0 when Transfer-Encoding is exactly "chunked" (any case), else 1.
int HTTP_RawNotChunked(const HTTP_HEAD_RAW* head);
int HTTP_RawGetBodyMode(const HTTP_HEAD_RAW* head);
// The head as text (not NUL-terminated): the byte count, or -15 when not
// even the first line and two line ends fit. Fields that do not fit are
// left out.
int HTTP_RawBuild(const HTTP_HEAD_RAW* head, char* out, int size);

int HTTP_ContentTypeClass(const char* value, uint32_t len);
// 1 when every byte is printable ASCII, CR or LF (TAB is not), else 0.
int HTTP_IsPrintable(const void* data, uint32_t len);
// 1 when the first 16 bytes look like the start of a text protocol line.
int HTTP_IsTextData(const void* data, uint32_t len);

// The line splitter behind HTTP_RawParse (0 or the first non-zero
// callback result) and its callback, whose user pointer is the head.
int _http_head_raw_lines(const char* buffer, int length, HTTP_RAW_LINE_FUNC cb, void* user);
int _http_head_raw_cb(const char* name, uint32_t name_len, const char* value, uint32_t value_len, void* user);
