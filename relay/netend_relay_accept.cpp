// The relay's accepting side: listening sockets that accept clients, each
// client made a connection and started (on the main poller, or handed to
// its worker poller), with the TLS clients' own handshake; and listeners
// that pause while no descriptor is free.
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <iterator>

#include "conn_utl.h"
#include "err_utl.h"
#include "netend_relay_int.h"
#include "socket_utl.h"
#include "tls_utl.h"

static constexpr char kModule[] = "netend_relay";

// ---- Listeners waiting for descriptors ----
//
// A listener whose accept fails for lack of descriptors stays readable, and
// readiness is level-triggered: it would be reported again at once, for
// ever. It stops reading until a connection of the relay closes, on the
// main poller or on a worker, or until the next timer tick, whichever comes
// first. A worker's thread reaches the main poller through the relay's
// eventfd there.

static std::atomic_ref<uint32_t> _nerelay_paused(NERELAY* relay)
{
    return std::atomic_ref<uint32_t>(relay->accept_paused);
}

static void _nerelay_resume_listeners(MYPOLL* poller)
{
    for (uint32_t fd = 0; fd < DARRAY_Size(poller->fds); fd++) {
        if (MyPoll_GetCallback(poller, (int)fd) == _nerelay_tcp_accept_cb) {
            MyPoll_AddEvent(poller, (int)fd, EV_READ);
        }
    }
}

static void _nerelay_accept_tick(MYPOLL* poller, void* relay)
{
    MyPoll_DelTimeoutProcesser(poller, _nerelay_accept_tick, relay);
    _nerelay_resume_listeners(poller);
}

// The listeners are marked paused when something will wake them: a tick,
// or a connection that closes. The look at the connections and the mark
// are one step under the relay's lock, which a closing connection takes
// to unlink itself before it looks at the mark: one that closes after the
// look sees the mark and wakes them. False: nothing would, keep reading.
static bool _nerelay_mark_paused(NERELAY* relay, bool tick)
{
    MUTEX_GUARD hold(&relay->mutex, kModule, __LINE__);
    const bool woken = tick || relay->first != nullptr;
    if (woken) {
        _nerelay_paused(relay).store(1);
    }
    return woken;
}

static void _nerelay_accept_pause(NERELAY* relay, MYPOLL* poller, int fd)
{
    MyPoll_DelTimeoutProcesser(poller, _nerelay_accept_tick, relay);
    const bool tick = poller->interval >= 0 && MyPoll_AddTimeoutProcesser(poller, _nerelay_accept_tick, relay) == 0;
    if (_nerelay_mark_paused(relay, tick)) {
        MyPoll_DelEvent(poller, fd, EV_READ);   // the wake-up comes through this thread's loop, after this
    }
}

// On the main poller's thread.
static void _nerelay_accept_resume(NERELAY* relay)
{
    if (_nerelay_paused(relay).exchange(0) == 0) {
        return;
    }
    MyPoll_DelTimeoutProcesser(relay->main, _nerelay_accept_tick, relay);
    _nerelay_resume_listeners(relay->main);
}

static int _nerelay_resume_cb(MYPOLL*, int fd, uint32_t, MYPOLL_USER_HANDLE* handle)
{
    uint64_t count;
    (void)!read(fd, &count, sizeof(count));
    _nerelay_accept_resume(static_cast<NERELAY*>(handle->ptr[0]));
    return 0;
}

// A connection of the relay closed on the poller of home: its descriptors
// are free for the connections waiting there for one, then a paused
// listener may go on.
void _nerelay_closed_on(NERELAY_POLLER* home)
{
    NERELAY* relay = home->relay;
    _nerelay_retry_fd_waits(home);
    if (home->poller == relay->main) {
        _nerelay_accept_resume(relay);
    } else if (_nerelay_paused(relay).load() && relay->resume_fd >= 0) {
        uint64_t one = 1;
        (void)!write(relay->resume_fd, &one, sizeof(one));
    }
}

static int _nerelay_open_resume(NERELAY* relay)
{
    if (relay->resume_fd >= 0) {
        return 0;
    }
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "_nerelay_open_resume", __LINE__);
        return ERR_ERROR;
    }
    MYPOLL_USER_HANDLE handle = {};
    handle.ptr[0] = relay;
    if (MyPoll_SetEvent(relay->main, fd, EV_READ, _nerelay_resume_cb, &handle) != 0) {
        MyPoll_CloseFd(relay->main, fd);
        return ERR_ERROR;
    }
    relay->resume_fd = fd;
    return 0;
}

static void _nerelay_close_resume(NERELAY* relay)
{
    if (relay->resume_fd >= 0) {
        MyPoll_CloseFd(relay->main, relay->resume_fd);  // the eventfd's only descriptor
        relay->resume_fd = -1;
    }
}

// ---- TLS clients ----
//
// A TLS client's side is a server session on the service's context over
// the accepted socket, which keeps the ClientHello for the choice by
// server name. Its handshake runs before the choice, whatever the sign of
// a non-negative ACCEPTED result: once it is done the client side is
// watched and the choice goes on as for any client.

static bool _nerelay_tls_client_done(NERELAY_CONN* conn)
{
    return _nerelay_watch(conn, &conn->client) == 0 && _nerelay_connect_rs(conn, conn->vs) >= 0;
}

static constexpr NERELAY_TLS_HANDSHAKE kClientHandshake = {TLS_Handshake, _nerelay_tls_client_done, nullptr};

static void _nerelay_start_ssl_conn(NERELAY_CONN* conn)
{
    if (_nerelay_notify(conn, VS_EV_ACCEPTED) < 0
        || _nerelay_tls_handshake(conn, &conn->client, EV_READ, &kClientHandshake) != 0) {
        _nerelay_close_conn(conn);
    }
}

static bool _nerelay_ssl_client(NERELAY_CONN* conn, int fd)
{
    if (_nerelay_tls_side(conn, &conn->client, fd, static_cast<SSL_CTX*>(conn->vs->tls_ctx)) != 0) {
        return false;
    }
    TLS_KeepClientHello(static_cast<SSL*>(CONN_GetSession(NETEND_GetConn(&conn->client))));
    return true;
}

// ---- Accepting ----

// A connection accepted in the poller that runs it: the ACCEPTED event, its
// watch and, unless the owner postpones it, the choice; a server side that
// its owner gave is relayed to at once.
static void _nerelay_start_plain_conn(NERELAY_CONN* conn)
{
    int rc = _nerelay_notify(conn, VS_EV_ACCEPTED);
    if (rc < 0 || _nerelay_watch(conn, &conn->client) != 0) {
        _nerelay_close_conn(conn);
        return;  // freed
    }
    if (NETEND_IsOpen(&conn->server)) {
        rc = _nerelay_server_started(conn);
    } else if (rc == 0) {
        rc = _nerelay_connect_rs(conn, conn->vs);
    }
    if (rc < 0) {
        _nerelay_close_conn(conn);
        return;
    }
    _nerelay_writable_now(conn);
}

// A client of a driven transport: the ACCEPTED event (with data), its
// watch, then, unless the owner serves the client itself (a positive
// result: there is no server side, and the client ends once it has
// nothing left to send), a connect to the server address and port that
// the connection already holds (no choice, no FRONT_DATA) or the choice.
// A failure closes the connection (its transport closed with it) and is
// returned; else 0.
int _nerelay_start_driven_conn(NERELAY_CONN* conn, void* data)
{
    int rc = conn->event_cb ? conn->event_cb(conn, VS_EV_ACCEPTED, data) : 0;
    if (rc >= 0 && _nerelay_watch(conn, &conn->client) != 0) {
        rc = -1;
    }
    if (rc > 0) {
        NETEND_Close(&conn->server);
        return 0;
    }
    if (rc == 0) {
        rc = conn->server_addr && conn->server_port ? _nerelay_connect_tcp_rs(conn) : _nerelay_connect_rs(conn, conn->vs);
    }
    if (rc < 0) {
        _nerelay_close_conn(conn);
        return rc;
    }
    return 0;
}

typedef void (*NERELAY_START_FN)(NERELAY_CONN* conn);

// By service type, every type with one; the connection holds its virtual
// server until it starts.
static constexpr std::array<NERELAY_START_FN, VS_TYPE_COUNT> kStartByType = [] {
    std::array<NERELAY_START_FN, VS_TYPE_COUNT> t{};
    t.fill(_nerelay_start_plain_conn);
    t[VS_TYPE_SSL] = _nerelay_start_ssl_conn;
    return t;
}();

static void _nerelay_start_conn(NERELAY_CONN* conn)
{
    const size_t type = conn->vs ? conn->vs->type : (size_t)VS_TYPE_TCP;
    kStartByType[type < kStartByType.size() ? type : (size_t)VS_TYPE_TCP](conn);
}

// ---- Worker pollers ----
//
// A worker's descriptor table belongs to its thread. A connection accepted
// for a worker joins the queue of handoffs of the relay's record of that
// worker and the worker is woken; its post handler takes them from there,
// oldest first, and starts each in its own thread.

static NERELAY_CONN* _nerelay_take_handoff(NERELAY_POLLER* home)
{
    MUTEX_Lock(&home->relay->mutex, kModule, __LINE__);
    NERELAY_CONN* conn = home->handoffs.head;
    if (conn) {
        _nerelay_queue_remove(&home->handoffs, conn);
    }
    MUTEX_Unlock(&home->relay->mutex);
    return conn;
}

static int _nerelay_worker_post_cb(MYPOLL*, uint32_t, void* user)
{
    NERELAY_POLLER* home;
    memcpy(&home, user, sizeof(home));
    while (NERELAY_CONN* conn = _nerelay_take_handoff(home)) {
        _nerelay_start_conn(conn);
    }
    return 0;
}

static void _nerelay_handoff(NERELAY_CONN* conn)
{
    MUTEX_Lock(&conn->relay->mutex, kModule, __LINE__);
    _nerelay_queue_push(&_nerelay_home(conn)->handoffs, conn);
    MUTEX_Unlock(&conn->relay->mutex);
    MyPoll_PostEvent(conn->poller, 1);
}

// A free record of the relay's for a worker; 0 when none is free (it has
// one more than there may be workers).
static uint8_t _nerelay_free_record(const NERELAY* relay)
{
    for (uint8_t i = 1; i < std::size(relay->pollers); i++) {
        if (!relay->pollers[i].poller) {
            return i;
        }
    }
    return 0;
}

int NERELAY_AddWorkerPoller(NERELAY* relay, MYPOLL* poller)
{
    if (relay->worker_count >= NERELAY_WORKER_MAX) {
        ERR_Set(ERR_FULL, nullptr, kModule, "NERELAY_AddWorkerPoller", 1154);
        return ERR_FULL;
    }
    int rc = _nerelay_open_resume(relay);
    if (rc != 0) {
        return rc;
    }
    const uint8_t record = _nerelay_free_record(relay);
    NERELAY_POLLER* home = &relay->pollers[record];
    *home = NERELAY_POLLER{};
    home->poller = poller;
    home->relay = relay;
    MYPOLL_USER_HANDLE user = {};
    user.ptr[0] = home;
    MyPoll_SetPostHandler(poller, _nerelay_worker_post_cb, &user);
    relay->workers[relay->worker_count] = poller;
    relay->worker_records[relay->worker_count] = record;
    return relay->worker_count++;
}

// The worker's record goes with it: none of its connections may be left.
void NERELAY_DelWorkerPoller(NERELAY* relay, MYPOLL* poller)
{
    for (int i = 0; i < relay->worker_count; i++) {
        if (relay->workers[i] == poller) {
            relay->pollers[relay->worker_records[i]] = NERELAY_POLLER{};
            relay->worker_count--;
            relay->workers[i] = relay->workers[relay->worker_count];
            relay->worker_records[i] = relay->worker_records[relay->worker_count];
            relay->workers[relay->worker_count] = nullptr;
            if (relay->worker_count == 0) {
                _nerelay_close_resume(relay);
            }
            return;
        }
    }
}

NERELAY_CONN* NERELAY_NewConn(NERELAY* relay, VS* vs, uint32_t key) { return _nerelay_new_conn(key, vs, relay); }

void NERELAY_StartConn(NERELAY_CONN* conn)
{
    if (conn->poller != conn->relay->main) {
        _nerelay_handoff(conn);
        return;
    }
    _nerelay_start_conn(conn);
}

// ---- Clients of a listening socket ----

static bool _nerelay_fd_client(NERELAY_CONN* conn, int fd)
{
    if (NETEND_SetKind(&conn->client, NETEND_KIND_FD) != 0) {
        return false;
    }
    NETEND_SetFd(&conn->client, fd);
    return true;
}

typedef bool (*NERELAY_CLIENT_FN)(NERELAY_CONN* conn, int fd);

// The client endpoint over the accepted socket, by service type: false
// when it cannot be made (the socket is not taken). Types without one do
// not listen through the accept callback.
static constexpr std::array<NERELAY_CLIENT_FN, VS_TYPE_COUNT> kClientByType = {
    _nerelay_fd_client, nullptr, nullptr, nullptr, _nerelay_ssl_client, nullptr, nullptr,
};

// A client accepted already non-blocking and without delay (both from its
// listener), with its address from the accept.
static void _nerelay_accepted(NERELAY* relay, VS* vs, int fd, const sockaddr_in& peer)
{
    NERELAY_CONN* conn = _nerelay_new_conn((uint32_t)fd, vs, relay);
    if (!conn) {
        Socket_Close(fd);
        return;
    }
    conn->spare_fd = relay->spare_fd;   // its server side's socket
    relay->spare_fd = -1;
    if (!kClientByType[vs->type](conn, fd)) {
        Socket_Close(fd);
        _nerelay_close_conn(conn);
        return;
    }
    if (vs->addr != INADDR_ANY) {
        conn->local_addr = vs->addr;  // what the socket's name would say
        conn->local_port = vs->bound_port;
    } else {
        Socket_GetLocalAddr(fd, &conn->local_addr, &conn->local_port);
    }
    conn->peer_addr = peer.sin_addr.s_addr;
    conn->peer_port = peer.sin_port;
    NERELAY_StartConn(conn);
}

// The listener goes, and the TLS context it served with (its sessions keep
// their own references), also when the service was closed without waiting
// and opened again meanwhile with a new one; its virtual server is told
// when it is still the current one. The socket made ahead of the next
// accept goes too (another listener makes it again).
static void _nerelay_close_listener(NERELAY* relay, MYPOLL* poller, int fd, VS* vs, SSL_CTX* ctx)
{
    if (relay->spare_fd >= 0) {
        Socket_Close(relay->spare_fd);
        relay->spare_fd = -1;
    }
    MyPoll_DelFd(poller, fd);
    _nerelay_listener_closed(vs, fd, -1);
    if (vs->tls_ctx == ctx) {
        vs->tls_ctx = nullptr;
    }
    TLS_CtxFree(ctx);
    Socket_Close(fd);
    VS_Unref(vs);
}

// Whether the relay holds a server-side socket for the next client (made
// now when it had none).
static bool _nerelay_have_spare(NERELAY* relay)
{
    if (relay->spare_fd < 0) {
        relay->spare_fd = _nerelay_new_socket();
    }
    return relay->spare_fd >= 0;
}

// One waiting client, non-blocking from the start and kept from programs
// that the process starts (its descriptor stays the only one of its file);
// its address goes into peer. A mapped error (-11 when none waits).
static int _nerelay_accept(int fd, sockaddr_in* peer)
{
    socklen_t len = sizeof(*peer);
    int client = accept4(fd, reinterpret_cast<sockaddr*>(peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return client < 0 ? Socket_ErrnoToCode(errno) : client;
}

int _nerelay_tcp_accept_cb(MYPOLL* poller, int fd, uint32_t events, MYPOLL_USER_HANDLE* handle)
{
    // The handle lives in the listener's record, which closing it frees.
    auto* relay = static_cast<NERELAY*>(handle->ptr[0]);
    auto* vs = static_cast<VS*>(handle->ptr[1]);
    if (events & EV_CLOSE_MASK) {
        _nerelay_close_listener(relay, poller, fd, vs, static_cast<SSL_CTX*>(handle->ptr[2]));
        return 0;
    }
    if (!(events & EV_READ)) {
        return 0;
    }
    // The listen queue is emptied, up to a bound, while the listener stays
    // the virtual server's current one. A client is taken only once the
    // socket for its server side is made: when descriptors run out, the
    // clients wait in the listen queue instead of being taken and dropped.
    std::atomic_ref<intptr_t> current(vs->listen_handle);
    for (int i = 0; i < kNerelayAcceptBatch && current.load() == fd; i++) {
        if (!_nerelay_have_spare(relay)) {
            _nerelay_accept_pause(relay, poller, fd);
            return 0;
        }
        sockaddr_in peer = {};
        int client = _nerelay_accept(fd, &peer);
        if (client < 0) {
            if (client == -EMFILE || client == -ENFILE) {
                _nerelay_accept_pause(relay, poller, fd);
            }
            return 0;  // nothing waits, or the next readable event tries again
        }
        if (vs->type >= kClientByType.size() || !kClientByType[vs->type]) {
            Socket_Close(client);  // no other type listens through this callback
            continue;
        }
        _nerelay_accepted(relay, vs, client, peer);
    }
    _nerelay_have_spare(relay);   // ahead of the next readable event
    return 0;
}
