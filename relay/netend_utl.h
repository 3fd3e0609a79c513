// One side of a relayed connection: a transport reached through three
// operations, a read buffer, a write buffer, the endpoint of the other side
// (its peer) and the hooks through which the relay follows the data.
// netend_utl holds the endpoint with its buffers and the room for the next
// read, netend_inner the transport adapters.
#pragma once

#include <stdint.h>

#include "event_bits.h"
#include "mypoll_utl.h"
#include "vbuf_utl.h"

// The module name that the endpoints' buffer allocations and records carry.
inline constexpr char kNetendModule[] = "netend_utl";

#define NETEND_BUF_HIGH 8192
// rbuf_pass of an endpoint whose receive step holds nothing back by count.
#define NETEND_PASS_ALL UINT32_MAX

enum {
    NETEND_KIND_NONE = 0,     // never open
    NETEND_KIND_FD = 1,       // socket, socket adapter
    NETEND_KIND_CONN = 2,     // CONN pointer
    NETEND_KIND_FD_BARE = 3,  // socket without an adapter
    NETEND_KIND_KCP = 4,      // KCP conversation
    NETEND_KIND_UTCP = 5,     // user-space TCP handle
    NETEND_KIND_COUNT = 6,       // kinds of the table; a kind at or above it is its owner's own
};

enum {
    NETEND_F_PROXY_EXPECT = 1,    // a PROXY v2 header is expected at the start of the received data
    NETEND_F_PROXY_DONE = 2,      // that header was consumed
    NETEND_F_RECV_PENDING = 4,    // the receive step waits for more data
    NETEND_F_WRITE_STOPPED = 8,
    NETEND_F_CLOSED = 16,
    NETEND_F_FORWARD = 32,        // pull the peer's received bytes into the write buffer
    NETEND_F_INPUT_ENDED = 64,    // the transport's stream ended: nothing more is read
    NETEND_F_WRITE_SHUT = 128,    // the write side was shut down: nothing more is sent
    NETEND_F_FAILED = 256,        // a read or write of the transport failed (a reset, an error)
    NETEND_F_END_HELD = 512,      // the end of the peer's stream is not passed on to it while its own goes on
    NETEND_F_INPUT_CUT = 1024,    // its owner stopped reading it before the stream ended (NETEND_EndInput)
    NETEND_F_LINGER = 2048,       // what the transport still receives is only dropped (NETEND_Linger)
    NETEND_F_LINGER_FULL = 4096,  // it dropped all it may: reading stopped, until the transport's end
    NETEND_F_LINGER_OPEN = 8192,  // it lingers with its stream toward the peer not ended (no half-close)
};

// ctrl operations; *events is the operation's argument.
enum {
    NETEND_CTRL_CLOSE = 0,        // close the transport
    NETEND_CTRL_ADD = 1,          // add the event bits *events
    NETEND_CTRL_DEL = 2,          // remove the event bits *events
    NETEND_CTRL_WATCH = 3,        // deliver the transport's events, *events first, to the event callback
    NETEND_CTRL_IDLE = 4,         // *events seconds without an event give EV_TIMEOUT (0: never); from now
    NETEND_CTRL_SHUTDOWN = 5,     // end the stream toward the transport's peer after what was sent
    NETEND_CTRL_DEADLINE = 6,     // *events seconds from now give EV_TIMEOUT, whatever events come between
    NETEND_CTRL_UNSENT = 7,       // *events = bytes sent that the transport's peer has not acknowledged yet
    NETEND_CTRL_COUNT = 8,
};

struct NETEND;
struct CONN;

typedef int (*NETEND_HOOK)(NETEND* endpoint);
// The owner's entry for the events of a watched endpoint's transport.
typedef void (*NETEND_EVENT_CB)(NETEND* endpoint, uint32_t events);

// read: > 0 bytes read, 0 nothing now, < 0 error or closed (-31: the
// stream ended).
// write: > 0 bytes taken, 0 nothing now, < 0 error.
// ctrl: the operations above; 0, or for WATCH, IDLE, SHUTDOWN, DEADLINE
// and UNSENT a negative result when the transport refused (a deadline
// needs the poller's timer tick; a transport that keeps no queue of its
// peer's acknowledgements cannot tell what is unsent).
// write2: as write, of the bytes of first and then those of second in one
// call; NULL where the transport has no such call.
struct NETEND_OPS {
    int (*ctrl)(NETEND* endpoint, int op, int* events);
    int (*read)(NETEND* endpoint, void* buffer, int length);
    int (*write)(NETEND* endpoint, const void* data, int length);
    int (*write2)(NETEND* endpoint, const void* first, int first_len, const void* second, int second_len);
};

struct NETEND {
    uint8_t kind;                 // NETEND_KIND_*
    uint16_t flags;               // NETEND_F_*
    uint32_t proxy_src_addr;      // from a received PROXY v2 header, network order
    uint32_t proxy_dst_addr;
    uint16_t proxy_src_port;
    uint16_t proxy_dst_port;
    union {
        int32_t fd;               // kinds 1 and 3; -1 when none
        void* handle;             // kinds 2, 4, 5; NULL when none
    };
    MYPOLL* poller;               // where the socket adapter registers
    NETEND* peer;                 // the other side
    VBUF rbuf;                    // received bytes not yet taken
    VBUF wbuf;                    // bytes waiting to be sent
    uint32_t rbuf_high;           // 8192
    uint32_t wbuf_high;           // 8192
    uint32_t rbuf_pass;           // bytes at the front of rbuf that may be taken; NETEND_PASS_ALL (below)
    uint32_t linger_left;         // while it lingers: bytes it may still drop
    NETEND_OPS ops;
    NETEND_HOOK recv_hook;        // > 0 wants more data, 0 done, < 0 error
    NETEND_HOOK writable_hook;    // result unused
    NETEND_EVENT_CB event_cb;     // where a watched transport's events go
    void* owner;                  // the event callback's record (the relay's connection)
};

// Both buffers start without storage: an endpoint holds a buffer only while
// it holds bytes (see NETEND_TakeBuf).
int NETEND_Init(NETEND* endpoint);
void NETEND_FreeBuffers(NETEND* endpoint);
// Gives a buffer without storage NETEND_BUF_HIGH bytes of it, from the
// thread's spare blocks or the allocator; true when the buffer has storage
// (also when it had), false (nothing recorded) when none can be had.
bool NETEND_TakeBuf(VBUF* vb);
// A drained buffer gives its storage back (to the thread's spares when it
// is of the high-water size).
void NETEND_ReleaseIfEmpty(VBUF* vb);
// Blocks that the calling thread keeps for its next buffers.
uint32_t NETEND_SpareBufs();
// -7 for a kind outside the table or one whose transport this build lacks.
int NETEND_SetKind(NETEND* endpoint, int kind);
// Whether the kind's transport is a descriptor (else a pointer).
bool NETEND_KindHasFd(int kind);
void NETEND_SetFd(NETEND* endpoint, int fd);
void NETEND_SetHandle(NETEND* endpoint, void* handle);
void NETEND_SetRecvHook(NETEND* endpoint, NETEND_HOOK hook);
void NETEND_SetWritableHook(NETEND* endpoint, NETEND_HOOK hook);

uint64_t NETEND_GetRecvLen(const NETEND* endpoint);
uint64_t NETEND_GetSendLen(const NETEND* endpoint);
bool NETEND_IsOpen(const NETEND* endpoint);
bool NETEND_IsClosed(const NETEND* endpoint);
// Whether the transport is still read: until its stream ended, or while
// the endpoint lingers.
bool NETEND_ReadsTransport(const NETEND* endpoint);

int NETEND_AddPollerEvent(NETEND* endpoint, uint32_t bits);
int NETEND_DelPollerEvent(NETEND* endpoint, uint32_t bits);
int NETEND_StopWrite(NETEND* endpoint);
int NETEND_ResumeWrite(NETEND* endpoint);
int NETEND_SetForwardMode(NETEND* endpoint, int on);
int NETEND_Close(NETEND* endpoint);

// The transport's events go to cb from now on, events (EV_READ, EV_WRITE)
// first; owner is kept for cb. The ctrl operation's result.
int NETEND_Watch(NETEND* endpoint, uint32_t events, NETEND_EVENT_CB cb, void* owner);
// seconds without an event give the event callback EV_TIMEOUT; counted from
// now and from every event after (0 disarms). Also restarts a running count.
int NETEND_SetIdleTimeout(NETEND* endpoint, uint32_t seconds);
// Ends the stream toward the transport's peer once, after the bytes already
// sent (the write buffer is the caller's to empty first); reading goes on.
int NETEND_Shutdown(NETEND* endpoint);

// What of the read buffer may be taken. By default (rbuf_pass
// NETEND_PASS_ALL) all of it, unless the receive step waits (then none);
// the receive hook may instead let a count of bytes at the front pass and
// hold the rest back (NETEND_SetPass). Bytes taken come off the count.
uint64_t NETEND_GetPassLen(const NETEND* endpoint);
// The first pass bytes of the read buffer may be taken (NETEND_PASS_ALL:
// back to the default); waits: the rest waits for more bytes of this
// endpoint (the receive is pending). Such bytes can never be completed once
// the stream ends: they are dropped then. Bytes held without waiting wait
// for something else (the other side), and stay.
void NETEND_SetPass(NETEND* endpoint, uint32_t pass, bool waits);
// Nothing more is taken from the transport: the bytes held back are
// dropped, reading stops, and the stream counts as ended (what may still
// be taken goes on, and then the end). When the stream had not ended, the
// endpoint is marked NETEND_F_INPUT_CUT: its peer may still be sending.
void NETEND_EndInput(NETEND* endpoint);
// The endpoint's owner is done with it, but for what the transport's peer
// may still send: closing a socket with bytes unread would reset the
// connection, and the peer would lose what it had not acknowledged yet of
// the bytes sent to it. Its stream toward the peer ends after the bytes
// already sent (NETEND_Shutdown), and from now on its pump reads what
// arrives and drops it (its read buffer is left alone), up to bytes bytes,
// for seconds at most. The pump then gives -31 once the peer ended its
// stream, a failure as it is, and the deadline EV_TIMEOUT: the owner
// closes it then. A byte beyond those it may drop gives -15 once: reading
// stops (NETEND_F_LINGER_FULL), so that the peer's sends are pushed back,
// and the owner closes it once the transport holds nothing unsent
// (NETEND_Unsent), or at the deadline; the peer's end (a hang-up) is then
// read up to, after the bytes before it, which can no longer grow.
// Without a deadline (a poller without a timer tick, an instance without a
// clock) it lingers all the same, bounded in bytes, while the transport
// can tell what is unsent. A transport without a half-close (a user-space
// TCP connection) lingers with its stream open (NETEND_F_LINGER_OPEN),
// its write interest on, so that its events keep coming: its peer sees
// the end only at the close, which the owner makes once the transport
// holds nothing unsent, after NETEND_DropUnread. 0, or the failure of the
// shutdown, or of the unsent count (a transport that can tell nothing, as
// a KCP conversation: close it).
int NETEND_Linger(NETEND* endpoint, uint32_t bytes, uint32_t seconds);
// Up to bytes of what the transport holds received now are read and
// dropped, whatever a linger's bound, so that its close leaves nothing
// unread: a socket's or a user-space TCP connection's close with bytes
// unread is a reset, which throws away what its peer has not acknowledged
// yet. (The bound keeps a peer that sends as fast as it is read from
// holding the caller.)
void NETEND_DropUnread(NETEND* endpoint, uint32_t bytes);
// Bytes that the transport sent and its peer has not acknowledged yet
// (a socket's send queue), or the transport's refusal: it cannot tell.
int NETEND_Unsent(NETEND* endpoint);
// on: the end of the peer's stream is not passed on to this endpoint while
// its own stream goes on (its owner still waits for something of it); off:
// it is passed on again.
void NETEND_HoldEnd(NETEND* endpoint, bool on);

// Takes up to n received bytes, of those that may be taken.
int NETEND_Read(NETEND* endpoint, void* buffer, int n);
// Queues n bytes to send and returns n; 0 with nothing queued when the
// write buffer is at its high-water mark (a negative force queues anyway).
int _netend_write(NETEND* endpoint, const void* data, int n, int force);
// Sends once what the write buffer holds: the count taken, or the write
// operation's negative result.
int NETEND_Flush(NETEND* endpoint);
int NETEND_Forward(NETEND* source, NETEND* target, uint32_t limit);
int NETEND_ReserveRecv(NETEND* endpoint);
int NETEND_AddProxyV2Header(NETEND* endpoint, uint32_t dst_addr, uint32_t src_addr, uint16_t dst_port,
                            uint16_t src_port);

// The receive step, after every read that stored bytes. An endpoint that
// expects a PROXY v2 header takes it off the front of its stream, or waits
// while the bytes so far may still become one; a stream that begins
// otherwise fails (-32), and nothing later in the stream is ever taken for
// a header. Then the receive hook runs. > 0 waits for more data, 0 done,
// < 0 error (-32 no header, -7 not TCP over IPv4, -21 short block, or the
// hook's).
int PROXY2_OnRecv(NETEND* endpoint);

// Handles one transport event; 0, or negative when the endpoint is done.
// The end of the stream gives -31 once and sets NETEND_F_INPUT_ENDED; such
// an endpoint is not read again, and its EV_READ interest stays off. A
// read or write of the transport that fails otherwise sets
// NETEND_F_FAILED. A lingering endpoint only drops what it reads
// (NETEND_Linger).
int NETEND_Pump(NETEND* endpoint, uint32_t events);

// The socket under an open endpoint's transport (its own, or its CONN's),
// -1 for none.
int NETEND_GetSocket(const NETEND* endpoint);
// The CONN that is an open endpoint's transport; NULL for a transport of
// another kind.
CONN* NETEND_GetConn(const NETEND* endpoint);

// Adapters (netend_inner)
int NETEND_InstallFdOps(NETEND* endpoint);
// A CONN of type 1 or 2; other types are refused by every operation.
int NETEND_InstallConnOps(NETEND* endpoint);
// A KCP conversation (KCPCB); while watched, its user pointer is the
// endpoint and its event callback the adapter's.
int NETEND_InstallKcpOps(NETEND* endpoint);
// A user-space TCP connection (UTCP_TCB); while watched, its user words 0
// and 1 and its event callback are the adapter's.
int NETEND_InstallUtcpOps(NETEND* endpoint);
