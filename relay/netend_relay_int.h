// The relay's own header, shared by its four files and nothing else:
// netend_relay.cpp (the connection core: records, the events of a side,
// closing, half-close, lingering clients, hooks, walks),
// netend_relay_accept.cpp (accepting clients and their TLS handshakes,
// worker pollers, listeners waiting for descriptors),
// netend_relay_connect.cpp (the choice of the real server, connecting to
// it over TCP, TLS or KCP, connections waiting for a descriptor, and the
// TLS sides' handshakes) and netend_relay_service.cpp (opening and closing
// services per transport). What one of them needs of another is declared
// here; everything else stays static in its file.
#pragma once

#include <stdint.h>

#include "netend_relay.h"

struct CONN;
struct KCPCB;
struct ssl_st;
struct ssl_ctx_st;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Clients accepted per readable event of a listener at most.
inline constexpr int kNerelayAcceptBatch = 16;

// ---- The connection core (netend_relay.cpp) ----

// At the tail of q; out of q, wherever it stands.
void _nerelay_queue_push(NERELAY_QUEUE* q, NERELAY_CONN* conn);
void _nerelay_queue_remove(NERELAY_QUEUE* q, NERELAY_CONN* conn);
// The relay's record of the connection's poller.
NERELAY_POLLER* _nerelay_home(const NERELAY_CONN* conn);

NERELAY_CONN* _nerelay_conn_of_client(NETEND* endpoint);
// The virtual server's event callback with data NULL; 0 without one.
int _nerelay_notify(NERELAY_CONN* conn, int event);
// A new connection for vs, on the poller that key picks (a worker's, when
// there are workers); NULL when there is no poller or no memory.
NERELAY_CONN* _nerelay_new_conn(uint32_t key, VS* vs, NERELAY* relay);
// A new connection of a client whose transport the relay's owner drives,
// on the main poller.
NERELAY_CONN* _nerelay_new_driven_conn(VS* vs, NERELAY* relay);
// Closes both sides, unlinks the connection and frees it (deferred).
void _nerelay_close_conn(NERELAY_CONN* conn);
// A server side whose connect finished inside the call has its first
// writable event now. False when that event ended it (conn may be freed).
bool _nerelay_writable_now(NERELAY_CONN* conn);
// Watches a side for its events, with the relay's idle timeout.
int _nerelay_watch(NERELAY_CONN* conn, NETEND* side);
// The server side has its transport: the virtual server is let go and the
// data hooks take over.
void _nerelay_server_hooks(NERELAY_CONN* conn);

// ---- Accepting (netend_relay_accept.cpp) ----

// The poller callback of a TCP or TLS service's listening socket.
int _nerelay_tcp_accept_cb(MYPOLL* poller, int fd, uint32_t events, MYPOLL_USER_HANDLE* handle);
// A connection of the relay closed on the poller of home.
void _nerelay_closed_on(NERELAY_POLLER* home);
// A client of a driven transport starts: 0, or the failure that closed it.
int _nerelay_start_driven_conn(NERELAY_CONN* conn, void* data);

// ---- Real servers, waits for descriptors, TLS sides (netend_relay_connect.cpp) ----
//
// The accepting side calls the connecting side, never the other way.

// The client's first receive hook: the choice of the real server.
int _nerelay_front_recv_cb(NETEND* endpoint);
// FRONT_DATA, then the choice and the connect: 0 connecting (or nothing to
// connect, or waiting for a descriptor), > 0 wait for more client data,
// < 0 the connection must end.
int _nerelay_connect_rs(NERELAY_CONN* conn, VS* vs);
// Connects the server side over TCP to the connection's server address.
int _nerelay_connect_tcp_rs(NERELAY_CONN* conn);
// A server side given its transport: hooks, then watched.
int _nerelay_server_started(NERELAY_CONN* conn);
// A non-blocking TCP socket for a real server; negative when none.
int _nerelay_new_socket();
// The settings of every relayed KCP conversation.
void _nerelay_kcp_settings(KCPCB* kcp);
// A side whose transport failed, at an event with events, before it ends:
// a TLS real server's failure after its handshake is logged with the
// reason.
void _nerelay_side_failed(NERELAY_CONN* conn, NETEND* side, uint32_t events);
// Descriptors may have come free on the poller of home: its connections
// that wait for one try again, the longest waiting first.
void _nerelay_retry_fd_waits(NERELAY_POLLER* home);
// The connection no longer waits for a descriptor (it closes).
void _nerelay_fd_wait_end(NERELAY_CONN* conn);

// A TLS side over the socket fd: a CONN with a session on ctx (NULL: the
// default client context) in the connection's poller becomes side's
// transport, so that closing the connection releases it. 0, or a failure
// with fd still the caller's.
int _nerelay_tls_side(NERELAY_CONN* conn, NETEND* side, int fd, SSL_CTX* ctx);
// The steps of one side's TLS handshake: the session's step; what follows
// once it is done (false: that failed); what a failed step does before the
// connection ends (NULL: nothing).
struct NERELAY_TLS_HANDSHAKE {
    int (*step)(SSL* session);
    bool (*done)(NERELAY_CONN* conn);
    void (*failed)(NERELAY_CONN* conn, CONN* c, uint32_t events);
};
// Runs the handshake of a TLS side from its socket's events (events first),
// its idle time counted from its last event; a failure ends the
// connection. 0, or the failure to watch it.
int _nerelay_tls_handshake(NERELAY_CONN* conn, NETEND* side, uint32_t events, const NERELAY_TLS_HANDSHAKE* hs);

// ---- Services (netend_relay_service.cpp) ----

// A listener of vs closed: when it was still the service's current one,
// the service is no longer open and its handle becomes none.
void _nerelay_listener_closed(VS* vs, intptr_t handle, intptr_t none);
