// The framing of the requests that a client sends on one connection,
// followed as a server reads it: every request head is checked
// (HTTP_RawCheckRequest) before a byte of it may pass, and must name the
// same Host as the first; a body (Content-Length, or chunked with its size
// lines, extensions and trailers) passes as it comes. The first request
// may ask to switch protocols (Upgrade, CONNECT): what follows it is held
// until the server's answer to it shows whether it switched, and a tunnel
// then passes unread. The Host capture keeps one per relayed connection.
#pragma once

#include <stdint.h>

#include "lstr_utl.h"

// States; also the results of the two readers below.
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

#define HTTP_FRAME_STATUS_KEEP 12   // "HTTP/1.1 101"

struct HTTP_REQ_FRAME {
    uint64_t remain;          // bytes left of a body or a chunk
    LSTR host;                // the first head's Host, a copy; {NULL, 0} when it had none
    uint32_t heads;           // request heads accepted
    uint8_t state;            // HTTP_FRAME_*
    uint8_t upgrade;          // HTTP_UPGRADE_* of the request being read
    // The server's answer, while the state is ANSWER: the start of the
    // status line of the head being read, and where the reading stands.
    uint8_t status_len;
    uint8_t answer_at;        // line start, after a CR there, inside the status line, inside a field line
    char status[HTTP_FRAME_STATUS_KEEP];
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
//       that names another Host than the first (compared in any case, a
//       head without Host differing from one with it), or that asks to
//       switch protocols after the first; a malformed chunk-size line,
//       chunk end or trailer line. Nothing at or after it ever passes.
//   -10 no memory for the copy of the Host (state REFUSED).
// In state ANSWER, TUNNEL or REFUSED nothing is read (REFUSED gives -13
// again).
int HTTP_FrameScan(HTTP_REQ_FRAME* frame, const char* data, uint32_t len, uint32_t* pass);

// In state ANSWER: reads the server's bytes that follow those read before.
// The state afterwards: TUNNEL when the server switched (101 to an
// Upgrade, 2xx to CONNECT, at the end of that head), HEAD when it answered
// otherwise (the requests after it are read as before), ANSWER while no
// final answer is complete (interim 1xx heads are skipped).
int HTTP_FrameAnswer(HTTP_REQ_FRAME* frame, const char* data, uint32_t len);
