// The relay: turns virtual servers into running services. It opens a
// virtual server's listening side, accepts clients, makes one connection
// record per client with a client-side and a server-side endpoint, lets
// the virtual server's event callback decide when the real server is
// chosen, connects to it and relays bytes both ways until both sides are
// done. Addresses and ports kept here are in network byte order.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "defer_utl.h"
#include "http_req_frame.h"
#include "mutex_utl.h"
#include "mypoll_utl.h"
#include "netend_utl.h"
#include "vs_utl.h"

struct KCPCTX;
struct UTCPCTX;

#define NERELAY_WORKER_MAX 32
#define NERELAY_IDLE_TIMEOUT 300
// The system's maximum: a short queue drops the SYNs of a burst, and each
// drop stalls its client for a second or more.
#define NERELAY_LISTEN_BACKLOG SOMAXCONN
// Of a user-space TCP service's listener.
#define NERELAY_UTP_BACKLOG 16
// Every relayed KCP conversation: send and receive window (segments) and
// the engine's interval.
#define NERELAY_KCP_WINDOW 1024
#define NERELAY_KCP_INTERVAL_MS 10

// A client that the relay stopped reading (a refused later request head)
// is not closed as soon as it has been sent the answers under way: it
// lingers, its stream ended, and what it still sends is read and dropped,
// up to this many bytes and for this many seconds at most (the idle
// timeout, when that is shorter), until it ends its own stream. Past the
// bytes it is read no more, and closed once its socket holds nothing
// unsent (at a tick of its poller), or at the deadline. A client without
// a half-close (user-space TCP) lingers with its stream open until its
// transport holds nothing unsent; on a poller without a timer tick a
// client lingers without the deadline.
#define NERELAY_LINGER_BYTES (256u * 1024u)
#define NERELAY_LINGER_SECONDS 30

// NERELAY_CONN flags. Only the thread of the connection's poller writes
// them (the unlinked mark under the relay's mutex), and no other reads them.
enum : uint32_t {
    NERELAY_CONN_F_UNLINKED = 1,   // out of the relay's list; its free may be pending
    NERELAY_CONN_F_WRITABLE_NOW = 4,  // the server side's connect finished inside the call
    NERELAY_CONN_F_RESET = 8,         // a side failed: the other one ends with a reset
    NERELAY_CONN_F_FD_WAIT = 16,      // waits for a descriptor for its server side's socket
    NERELAY_CONN_F_DRAIN_WAIT = 32,   // its lingering client waits for its transport to hold nothing unsent
};

struct NERELAY;
struct NERELAY_CONN;

// Connections in the order they came, linked through their queue links;
// a connection is in one queue at most.
struct NERELAY_QUEUE {
    NERELAY_CONN* head;
    NERELAY_CONN* tail;
};

struct NERELAY_QUEUE_LINK {
    NERELAY_CONN* next;
    NERELAY_CONN* prev;
};

// What the relay keeps for one poller that runs its connections (the main
// poller, a worker): the connections handed to it that it has not started
// yet (under the relay's mutex), those waiting for a descriptor for their
// server side, the longest waiting first, and those whose lingering client
// waits for its transport to hold nothing unsent (only its own thread
// touches those two).
struct NERELAY_POLLER {
    MYPOLL* poller;             // NULL: a free record
    NERELAY* relay;
    NERELAY_QUEUE handoffs;
    NERELAY_QUEUE fd_waits;
    NERELAY_QUEUE drains;
    uint8_t retrying;           // its thread tries the waiting connections again
};

// One relayed connection. The poller user handle of each of its sockets
// holds the connection pointer in its first 8 bytes. Every idle connection
// holds one, so its fields leave no holes.
struct NERELAY_CONN {
    NERELAY_CONN* next;
    NERELAY_CONN** pprev;        // the field that points to this connection
    union {
        NERELAY_QUEUE_LINK queue;   // its place in a queue of its poller's record, while it lives
        DEFER_NODE defer_node;      // once it is closed, for DEFER_Free (it has left every queue then)
    };
    uint32_t flags;              // NERELAY_CONN_F_*
    int32_t spare_fd;            // its server side's socket, made before its accept; -1
    NERELAY* relay;
    MYPOLL* poller;              // runs this connection
    VS* vs;                      // referenced until the server side is connected or the connection closes
    NETEND client;
    NETEND server;
    uint32_t local_addr;         // of the accepted socket
    uint32_t peer_addr;          // the client
    uint32_t server_local_addr;  // of the server-side socket
    uint32_t server_addr;        // the real server
    uint16_t local_port;
    uint16_t peer_port;
    uint16_t server_local_port;
    uint16_t server_port;
    uint32_t kcp_addr;           // KCP remote address word
    uint32_t kcp_port;           // KCP remote port word
    uint32_t user_flags;         // the virtual server owner's; the relay never touches them
    uint8_t home;                // the relay's record of its poller: its index in relay->pollers
    VS_EVENT_CB event_cb;        // copied from the virtual server
    // The framing of the client's requests, for an owner that follows it
    // (the Host capture); http.host is then the Host of the client's first
    // request head. Released with the connection.
    HTTP_REQ_FRAME http;
};

// The relay context; the caller owns it.
struct NERELAY {
    MYPOLL* main;                          // listening sides, and connections without workers
    MYPOLL* workers[NERELAY_WORKER_MAX];   // each run by a thread of the owner
    int32_t worker_count;
    int32_t idle_timeout;                  // seconds, every client and server transport
    KCPCTX* kcp;
    UTCPCTX* utcp;
    const char* name;                      // not copied
    NERELAY_CONN* first;
    DEFER* defer;                          // NULL: connections are freed at once
    MUTEX mutex;                           // guards the connection list (recursive)
    uint32_t walks;                        // walks over the list under way (under the mutex)
    NERELAY_CONN* walk_freed;              // closed during them, freed once they are over (under the mutex)
    uint32_t accept_paused;                // a listener of the main poller waits for descriptors (atomic)
    int32_t resume_fd;                     // eventfd in the main poller, for worker threads to resume it; -1
    int32_t spare_fd;                      // a server-side socket made ahead of the next accept; -1
    NERELAY_POLLER pollers[1 + NERELAY_WORKER_MAX];   // [0] the main poller's
    uint8_t worker_records[NERELAY_WORKER_MAX];      // of workers[i]: its index in pollers
};

void NERELAY_Init(NERELAY* relay, MYPOLL* poller, const char* name);
void NERELAY_SetKcpCtx(NERELAY* relay, KCPCTX* ctx);
void NERELAY_SetUtcpCtx(NERELAY* relay, UTCPCTX* ctx);
void NERELAY_SetFreeMng(NERELAY* relay, DEFER* defer);
void NERELAY_SetIdleTimeout(NERELAY* relay, int seconds);

// A worker's post handler belongs to the relay: new connections are handed
// to the worker's own thread through it. With the first worker the relay
// registers one descriptor of its own in the main poller (through which a
// worker's closing connection resumes a listener waiting for descriptors),
// so both calls belong to the main poller's thread or come before its loop
// runs. The last worker removed takes that descriptor with it. -1 when it
// cannot be made.
int NERELAY_AddWorkerPoller(NERELAY* relay, MYPOLL* poller);
void NERELAY_DelWorkerPoller(NERELAY* relay, MYPOLL* poller);

// A TCP or TLS service accepts a client only once a socket for its server
// side is made, so that a client never finds the descriptors taken: while
// none can be made, clients wait in the listen queue (the listener stops
// reading until a connection of the relay closes or the next tick). A
// client that has no such socket and finds no descriptor for its server
// side waits, and is tried again when a connection on its poller closes,
// at the poller's tick and when it sends more.
//
// A KCP or user-space TCP service needs the relay's context of its
// transport (NERELAY_SetKcpCtx, NERELAY_SetUtcpCtx), whose owner drives it
// on the main poller's thread: the input of datagrams or segments, the
// output and the ticks; its clients' connections run there.
int NERELAY_OpenService(NERELAY* relay, VS* vs);
// wait: sleep until the listener has closed; only from another thread
// than the one running the main poller. A user-space TCP listener closes
// at once (on the thread that drives its instance); a KCP listener at its
// context's next tick.
void NERELAY_CloseService(NERELAY* relay, VS* vs, int wait);

// For a client that a transport of another kind accepted (and for tests):
// NERELAY_NewConn makes the connection record for vs (key picks the worker
// poller), with both endpoints of kind none; the caller gives the client
// endpoint its kind and transport (and may give the server endpoint its
// own: the relay then connects nothing and relays to it at once). Then
// NERELAY_StartConn, on the main poller's thread, starts it there or hands
// it to its worker's thread: VS_EV_ACCEPTED, the endpoints watched through
// their operations and, with no server endpoint given, the choice of the
// real server. A failure closes the connection. NULL from NewConn: no
// poller or no memory.
NERELAY_CONN* NERELAY_NewConn(NERELAY* relay, VS* vs, uint32_t key);
void NERELAY_StartConn(NERELAY_CONN* conn);

// Walks over the connections, under the relay's lock: no other thread
// ends a connection while they run (a close begins by taking the
// connection out of the list), so that fn must not wait for another
// thread of the relay. fn may end the connection it is given when it is
// its own thread's; connections that close meanwhile on the walk's thread
// (that one, and those its closing ends in turn) are freed once the walk
// is over, and fn is never given a connection that closed.
typedef int (*NERELAY_CONN_FN)(NERELAY* relay, NERELAY_CONN* conn, void* user);
int NERELAY_ForEachConn(NERELAY* relay, NERELAY_CONN_FN fn, void* user);
// On the main poller's thread. A connection of a worker is found by the
// server side's local name that it read as it connected; its thread may
// end and free it as soon as the relay's lock is let go, so that the
// connection found stays valid only while the caller holds relay->mutex
// (a recursive lock: take it around the find and every use of what it
// found). A connection of the main poller stays valid until the caller
// returns to the main poller's loop.
NERELAY_CONN* NERELAY_FindConn(NERELAY* relay, uint32_t server_local_addr, uint32_t server_addr,
                               uint16_t server_local_port, uint16_t server_port);
