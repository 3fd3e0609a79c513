// The framing of the requests that a client sends on one connection,
// followed as a server reads it: every request head is checked
// (HTTP_RawCheckRequest) before a byte of it may pass, and must name the
// same Host as the first; a body (Content-Length, or chunked with its size
// lines, extensions and trailers) passes as it comes. The server's answers
// are followed too, from its first byte: how many of the requests that
// passed are still to be answered, and the answer to a first request that
// asks to switch protocols (Upgrade, CONNECT), which decides what the
// client's bytes after that request are: a tunnel then passes unread, and
// until the answer came they are held. The Host capture keeps one per
// relayed connection.
#pragma once

#include <stdint.h>

#include "lstr_utl.h"

// States of the client's side; also the results of the two readers below.
enum {
    HTTP_FRAME_HEAD = 0,     // the next request head
    HTTP_FRAME_BODY,         // a Content-Length body
    HTTP_FRAME_CHUNK_SIZE,   // a chunk-size line
    HTTP_FRAME_CHUNK_DATA,   // a chunk's data
    HTTP_FRAME_CHUNK_END,    // the CR LF after a chunk's data
    HTTP_FRAME_TRAILER,      // trailer lines, up to the empty one
    HTTP_FRAME_ANSWER,       // the server's answer to the first request decides
    HTTP_FRAME_TUNNEL,       // the server switched: everything passes unread
    HTTP_FRAME_REFUSED,      // nothing more passes
};

// States of the reading of the server's answers.
enum {
    HTTP_ANSWER_HEAD = 0,     // a status head: its line, its fields
    HTTP_ANSWER_BODY,         // a Content-Length body
    HTTP_ANSWER_CHUNK_SIZE,   // a chunk-size line, with its extensions
    HTTP_ANSWER_CHUNK_DATA,   // a chunk's data
    HTTP_ANSWER_CHUNK_END,    // the line end after a chunk's data
    HTTP_ANSWER_TRAILER,      // trailer lines, up to the empty one
    HTTP_ANSWER_UNREAD,       // the rest is not read: a body until the server closes, a tunnel, or what
                              // cannot be followed
};

// The server's answer to the first request when it asks to switch.
enum {
    HTTP_SWITCH_UNDECIDED = 0,
    HTTP_SWITCH_DONE,         // it switched
    HTTP_SWITCH_REFUSED,      // it answered otherwise: requests go on
};

// Where the reading of a status head (or a trailer block) stands.
struct HTTP_HEAD_READING {
    uint64_t length;        // its Content-Length, as far as it came
    uint16_t code;          // its status code, as far as it came
    uint8_t at;             // where in the head the next byte falls
    uint8_t status_at;      // bytes of its status line matched against "HTTP/1.x NNN"; past them: none
    uint8_t field;          // the field being read, while its name is matched and after
    uint8_t name_len;       // bytes of that name matched
    uint8_t seen;           // what its fields said (Content-Length, Transfer-Encoding)
    uint8_t coding;         // bytes of "chunked" the last transfer coding matched, and how it stands
};

// Where the reading of a chunk-size line stands.
struct HTTP_SIZE_READING {
    uint64_t size;          // the chunk's size, as far as its digits came
    uint8_t digits;         // its hex digits so far
    uint8_t extensions;     // past the digits: the rest of the line is not read
};

// The server's side: where the reading of its answers stands, with the
// fields of the state it is in. Kept small: every relayed connection
// holds one.
struct HTTP_ANSWERS {
    uint32_t head_bits;     // the requests waiting for their answers, the oldest in bit 0: 1 for HEAD
    uint16_t due;           // requests that passed whose answers have not ended
    uint8_t state;          // HTTP_ANSWER_*
    union {
        HTTP_HEAD_READING head;        // HEAD and TRAILER
        uint64_t remain;               // BODY and CHUNK_DATA: bytes left of the body or the chunk
        HTTP_SIZE_READING size_line;   // CHUNK_SIZE
        uint8_t end_cr;                // CHUNK_END: the line end's CR came
    };
};
static_assert(sizeof(HTTP_ANSWERS) == 24);

struct HTTP_REQ_FRAME {
    uint64_t remain;          // bytes left of a body or a chunk
    LSTR host;                // the first head's Host, a copy; {NULL, 0} when it had none
    uint16_t heads;           // request heads accepted (the count stops at 65535)
    uint16_t host_max;        // the longest Host a head may name (0: any); a longer one is refused
    uint8_t state;            // HTTP_FRAME_*
    uint8_t upgrade;          // HTTP_UPGRADE_* of the request being read
    uint8_t switched;         // HTTP_SWITCH_*: the answer to a first request that asks to switch
    uint8_t asked;            // HTTP_UPGRADE_* of that request, until its answer decides
    HTTP_ANSWERS answers;
};

// Zeroed is initialised: expecting the first head. Fini frees the copy of
// the Host.
void HTTP_FrameInit(HTTP_REQ_FRAME* frame);
void HTTP_FrameFini(HTTP_REQ_FRAME* frame);

// Reads the client's bytes that follow those which passed before,
// data[0 .. len), as far as it can: *pass of them may pass now. Once bytes
// pass, the caller hands the rest first the next time. The result:
//   1   the rest waits for more client bytes (a head, a chunk-size line,
//       a trailer line or a chunk's CR LF that is not complete yet);
//   0   nothing waits for client bytes: all passed, or the state is ANSWER
//       (the rest waits for the server) or TUNNEL (all of it passed);
//   -13 refused (state REFUSED): a head that HTTP_RawCheckRequest refuses,
//       that a server taking a bare LF for a line end reads as complete
//       before its CR LF CR LF, that names a Host longer than host_max or
//       another Host than the first (compared in any case, over both
//       lengths; a head without Host differing from one with it), or that
//       asks to switch protocols after the first; a malformed chunk-size
//       line, chunk end or trailer line. Nothing at or after it ever passes.
//   -10 no memory for the copy of the Host (state REFUSED).
// In state ANSWER, TUNNEL or REFUSED nothing is read (REFUSED gives -13
// again).
int HTTP_FrameScan(HTTP_REQ_FRAME* frame, const char* data, uint32_t len, uint32_t* pass);

// Reads the server's bytes that follow those read before, from its first
// byte on; every answer to a request that passed ends after its head and
// body (interim 1xx heads are skipped; a HEAD request's answer, 204 and
// 304 have no body; Transfer-Encoding ending in chunked, else
// Content-Length, else the server's close ends it). The answer to a first
// request that asks to switch decides at the end of its head: the server
// switched (101 to an Upgrade, 2xx to CONNECT) and the client's bytes
// after that request go on as a tunnel, or it answered otherwise and they
// are read as requests; it may come while that request's body still
// passes. Returns the client side's state afterwards: ANSWER while the
// client's bytes wait for that answer.
int HTTP_FrameAnswer(HTTP_REQ_FRAME* frame, const char* data, uint32_t len);
// Whether the server's bytes are still read (not in a tunnel, a body that
// runs until the server closes, or what could not be followed).
bool HTTP_FrameReadsAnswers(const HTTP_REQ_FRAME* frame);
// Whether the server has answered every request that passed, and nothing
// of another answer came: false while answers are due, or when that can
// no longer be told (the server's close tells).
bool HTTP_FrameAnswered(const HTTP_REQ_FRAME* frame);
