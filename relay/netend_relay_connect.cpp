// The relay's real servers: the choice of the real server from what the
// client sent, and the connect over TCP, TLS or KCP, with the name a TLS
// real server is asked for; the connections whose server side waits for
// a descriptor; and the TLS sides of both kinds, whose handshakes it
// drives (a TLS client's own steps are the accepting side's).
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "conn_utl.h"
#include "err_utl.h"
#include "ic_vorn.h"
#include "kcp_ext.h"
#include "netend_relay_int.h"
#include "socket_utl.h"
#include "tls_utl.h"
#include "txt_utl.h"

static constexpr char kModule[] = "netend_relay";

// ---- TLS sides ----
//
// A TLS side is a connection (CONN) over a TLS session, whose handshake the
// relay drives through the CONN's own callback before the side is watched
// like any other. The callback finds the connection and the handshake's
// steps in its user record, which closing the connection frees: they are
// copied first.

static SSL* _nerelay_session(CONN* c) { return static_cast<SSL*>(CONN_GetSession(c)); }

// Why a TLS session ended, at an event with events, given told, the reason
// the session tells: its time-out, else that reason (the verdict on the
// peer's certificate, an alert, a cut, a reset).
static const char* _nerelay_tls_reason(const char* told, uint32_t events)
{
    return (events & EV_TIMEOUT) ? "timed out" : told;
}

// A TLS real server that refused the relay in the handshake, or failed
// after it, cuts the client off; the log says so once, with the reason.
static void _nerelay_log_tls_rs(const NERELAY_CONN* conn, const char* how, const char* reason)
{
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &conn->server_addr, addr, sizeof(addr));
    LOG_Print(LOG_LEVEL_WARN, "TLS real server %s:%u %s: %s\n", addr, ntohs(conn->server_port), how, reason);
}

// A server side whose transport tells why it failed is a TLS real
// server's (its session's reason is asked for once: it may take the
// socket's pending error).
void _nerelay_side_failed(NERELAY_CONN* conn, NETEND* side, uint32_t events)
{
    const char* told = side == &conn->server ? CONN_FailureReason(NETEND_GetConn(side)) : nullptr;
    if (told) {
        _nerelay_log_tls_rs(conn, "failed", _nerelay_tls_reason(told, events));
    }
}

// The failures of _nerelay_tls_side.
enum { kNoConn = -1, kNoSession = -2 };

// One handshake step of a side: an error, hang-up or timeout fails it; a
// step that waits waits for what it asked for. True once it is done.
static bool _nerelay_tls_step(CONN* c, uint32_t events, int (*step)(SSL* session), bool* failed)
{
    const int rc = (events & EV_CLOSE_MASK) ? TLS_FAILED : step(_nerelay_session(c));
    if (rc == TLS_WANT_READ || rc == TLS_WANT_WRITE) {
        *failed = CONN_ModifyEvent(c, rc == TLS_WANT_READ ? EV_READ : EV_WRITE) != 0;
        return false;
    }
    *failed = rc != TLS_DONE;
    return rc == TLS_DONE;
}

// The CONN's callback while its handshake runs: a step; once it is done,
// what follows it; a failure ends the whole connection, and the rest of
// the batch may name its descriptors.
static int _nerelay_tls_handshake_cb(CONN* c, uint32_t events, void* user)
{
    NERELAY_CONN* conn;
    const NERELAY_TLS_HANDSHAKE* hs;
    memcpy(&conn, user, sizeof(conn));
    memcpy(&hs, static_cast<const char*>(user) + sizeof(conn), sizeof(hs));
    bool failed = false;
    if (_nerelay_tls_step(c, events, hs->step, &failed)) {
        failed = !hs->done(conn);
    } else if (failed && hs->failed) {
        hs->failed(conn, c, events);
    }
    if (failed) {
        MYPOLL* poller = conn->poller;
        _nerelay_close_conn(conn);
        MyPoll_BreakDispatch(poller);
    }
    return 0;
}

int _nerelay_tls_handshake(NERELAY_CONN* conn, NETEND* side, uint32_t events, const NERELAY_TLS_HANDSHAKE* hs)
{
    uint8_t user[CONN_USER_SIZE] = {};
    static_assert(sizeof(conn) + sizeof(hs) <= sizeof(user));
    memcpy(user, &conn, sizeof(conn));
    memcpy(user + sizeof(conn), &hs, sizeof(hs));
    int rc = CONN_SetEvent(NETEND_GetConn(side), events, _nerelay_tls_handshake_cb, user);
    if (rc != 0) {
        return rc;
    }
    return NETEND_SetIdleTimeout(side, (uint32_t)conn->relay->idle_timeout);
}

int _nerelay_tls_side(NERELAY_CONN* conn, NETEND* side, int fd, SSL_CTX* ctx)
{
    CONN* c = CONN_Create(CONN_TYPE_TLS);
    if (!c) {
        return kNoConn;
    }
    SSL* session = TLS_SessionNew(ctx);
    if (!session) {
        CONN_Destroy(c);
        return kNoSession;
    }
    CONN_SetSession(c, session);
    if (NETEND_SetKind(side, NETEND_KIND_CONN) != 0) {
        CONN_Destroy(c);   // frees the session; the socket is not its yet
        return kNoConn;
    }
    TLS_SessionSetFd(session, fd);
    CONN_SetFd(c, fd);
    CONN_SetPoller(c, conn->poller);
    NETEND_SetHandle(side, c);
    return 0;
}

// The client handshake with a TLS real server; once it is done the server
// side is watched and the writable event that follows starts the relaying.
// A refused server is logged with the reason, and the client, which waits
// for its answer, is cut off with a reset: a close-notify would tell it
// that the (empty) answer is whole.
static bool _nerelay_rs_handshake_done(NERELAY_CONN* conn) { return _nerelay_watch(conn, &conn->server) == 0; }

static void _nerelay_rs_refused(NERELAY_CONN* conn, CONN* c, uint32_t events)
{
    _nerelay_log_tls_rs(conn, "refused", _nerelay_tls_reason(CONN_FailureReason(c), events));
    conn->flags |= NERELAY_CONN_F_RESET;
}

static constexpr NERELAY_TLS_HANDSHAKE kRsHandshake = {TLS_Connect, _nerelay_rs_handshake_done, _nerelay_rs_refused};

// ---- Real servers ----

// The server side has its transport (being connected): the data hooks take
// over and the side is watched.
int _nerelay_server_started(NERELAY_CONN* conn)
{
    _nerelay_server_hooks(conn);
    return _nerelay_watch(conn, &conn->server);
}

// The server side's socket, already the server endpoint's transport (from
// here on closing the connection closes it): BACK_CREATED, the
// non-blocking connect and its local name. 0, or the failure to return.
static int _nerelay_connect_socket(NERELAY_CONN* conn, int fd)
{
    Socket_SetNoDelay(fd, 1);
    int rc = _nerelay_notify(conn, VS_EV_BACK_CREATED);
    if (rc < 0) {
        return rc;
    }
    // Kept in network order; the connect takes host order.
    rc = Socket_ConnectNB(fd, ntohl(conn->server_addr), ntohs(conn->server_port));
    return rc < 0 ? rc : 0;
}

// A non-blocking TCP socket for a real server, kept from programs that the
// process starts, so that its descriptor stays the only one of its file.
int _nerelay_new_socket() { return Socket_Create(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, kModule); }

// Descriptors ran out: the codes a socket that cannot be made gives then.
static bool _nerelay_no_fd(int rc) { return rc == -EMFILE || rc == -ENFILE; }

// Such a socket for conn's server side: the one made before its accept,
// else a new one. When there is none: -EMFILE or -ENFILE when descriptors
// ran out, else -1, recorded with the caller's function and line.
static int _nerelay_server_socket(NERELAY_CONN* conn, const char* function, int line)
{
    int fd = conn->spare_fd >= 0 ? conn->spare_fd : _nerelay_new_socket();
    conn->spare_fd = -1;
    if (fd < 0) {
        fd = _nerelay_no_fd(-errno) ? -errno : ERR_ERROR;
        ERR_Set(fd, nullptr, kModule, function, line);
    }
    return fd;
}

int _nerelay_connect_tcp_rs(NERELAY_CONN* conn)
{
    int fd = _nerelay_server_socket(conn, "_nerelay_connect_tcp_rs", 326);
    if (fd < 0) {
        return fd;
    }
    if (NETEND_SetKind(&conn->server, NETEND_KIND_FD) != 0) {
        Socket_Close(fd);
        return -1;
    }
    NETEND_SetFd(&conn->server, fd);  // non-blocking from its creation
    int rc = _nerelay_connect_socket(conn, fd);
    if (rc < 0 || (rc = _nerelay_server_started(conn)) != 0) {
        return rc;
    }
    // The kernel completes a handshake with a loopback address inside
    // connect, so such a server side is writable already (elsewhere the
    // handshake takes a round trip and looking would only cost a call).
    pollfd p = {fd, POLLOUT, 0};
    if (ntohl(conn->server_addr) >> 24 == IN_LOOPBACKNET && poll(&p, 1, 0) == 1 && p.revents == POLLOUT) {
        conn->flags |= NERELAY_CONN_F_WRITABLE_NOW;
    }
    return 0;
}

// The host of the Host field of the client's first request head, as the
// owner that follows the client's requests keeps it (the Host capture),
// without its port (and an IPv6 address without its brackets); empty when
// there is none. False when it does not fit name.
static bool _nerelay_client_host(const NERELAY_CONN* conn, char* name, size_t size)
{
    const LSTR& host = conn->http.host;
    if (!host.data) {
        name[0] = '\0';
        return true;
    }
    std::string_view value(host.data, host.len);
    if (value.starts_with('[')) {
        value = value.substr(1, value.find(']') - 1);
    } else if (value.find(':') == value.rfind(':')) {
        value = value.substr(0, value.find(':'));
    }
    if (value.size() >= size) {
        return false;
    }
    memcpy(name, value.data(), value.size());
    name[value.size()] = '\0';
    return true;
}

// Names the real server of a TLS session as the client named it, as a
// proxy names its upstream after the client's request: the server name of
// a TLS client, else the Host of its request; the session sends that name
// and the server's certificate must show it. A client that named nothing
// leaves the server's address to be shown. 0, or -1 recorded.
static int _nerelay_name_server(NERELAY_CONN* conn, SSL* session)
{
    char name[256];   // SNI carries 255 bytes at most
    const char* sni = CONN_GetServerName(NETEND_GetConn(&conn->client));   // a TLS client's
    bool ok = sni && sni[0] ? TXT_Strlcpy(name, sni, sizeof(name)) < sizeof(name)
                            : _nerelay_client_host(conn, name, sizeof(name));
    if (ok && !name[0]) {
        inet_ntop(AF_INET, &conn->server_addr, name, sizeof(name));
    }
    if (!ok || TLS_SetSni(session, name) != 0) {
        ERR_Set(ERR_BAD_PARAMS, "the name for the real server", kModule, "_nerelay_name_server", __LINE__);
        return -1;
    }
    return 0;
}

// A TLS real server: a client session on the default client context, which
// verifies the server, by the name that the client asked for, unless the
// operator turned that off. The server endpoint takes the CONN at once, so
// that closing the connection always releases it.
static int _nerelay_connect_ssl_rs(NERELAY_CONN* conn)
{
    int fd = _nerelay_server_socket(conn, "_nerelay_connect_ssl_rs", 398);
    if (fd < 0) {
        return fd;
    }
    int rc = _nerelay_tls_side(conn, &conn->server, fd, nullptr);
    if (rc != 0) {
        Socket_Close(fd);
        ERR_Set(ERR_ERROR, nullptr, kModule, "_nerelay_connect_ssl_rs", rc == kNoConn ? 402 : 406);
        return -1;
    }
    if (_nerelay_name_server(conn, _nerelay_session(NETEND_GetConn(&conn->server))) != 0) {
        return -1;
    }
    rc = _nerelay_connect_socket(conn, fd);
    if (rc < 0) {
        return rc;
    }
    _nerelay_server_hooks(conn);
    return _nerelay_tls_handshake(conn, &conn->server, EV_WRITE, &kRsHandshake);
}

// The settings of every relayed conversation, client and server side.
void _nerelay_kcp_settings(KCPCB* kcp)
{
    KCP_SetWndSize(kcp, NERELAY_KCP_WINDOW, NERELAY_KCP_WINDOW);
    KCP_SetStreamMode(kcp);
    KCP_SetNodelay(kcp, 1, NERELAY_KCP_INTERVAL_MS, 2, 1);
}

// A KCP real server: a client conversation of the relay's KCP context to
// the chosen slot's conversation, its datagrams going where the
// connection's KCP address and port words say (the context's owner reads
// them). No BACK_CREATED: there is no socket.
static int _nerelay_connect_kcp_rs(NERELAY_CONN* conn, const RS_ADDR* addr)
{
    KCPCB* kcp = conn->relay->kcp ? KCP_OpenClient(conn->relay->kcp, &conn->server) : nullptr;
    if (!kcp) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "_nerelay_connect_kcp_rs", 294);
        return -1;
    }
    if (NETEND_SetKind(&conn->server, NETEND_KIND_KCP) != 0) {
        KCP_Close(kcp);
        return -1;
    }
    NETEND_SetHandle(&conn->server, kcp);  // from here on closing the connection closes it
    KCP_SetRemoteAddr(kcp, conn->kcp_addr);
    KCP_SetRemotePort(kcp, conn->kcp_port);
    _nerelay_kcp_settings(kcp);
    int rc = KCP_Connect(kcp, addr->conv);
    return rc < 0 ? rc : _nerelay_server_started(conn);
}

typedef int (*NERELAY_CONNECT_FN)(NERELAY_CONN* conn, const RS_ADDR* addr);

// A connect that needs nothing of the chosen slot but what the connection
// holds already, as a row of the table.
template <int (*CONNECT)(NERELAY_CONN* conn)>
static int _nerelay_connect_by_conn(NERELAY_CONN* conn, const RS_ADDR*)
{
    return CONNECT(conn);
}

// By real-server kind; the relay connects no real server of the kinds left
// empty.
static constexpr std::array<NERELAY_CONNECT_FN, RS_KIND_COUNT> kConnectByKind = [] {
    std::array<NERELAY_CONNECT_FN, RS_KIND_COUNT> t{};
    t[RS_KIND_TCP] = _nerelay_connect_by_conn<_nerelay_connect_tcp_rs>;
    t[RS_KIND_SSL] = _nerelay_connect_by_conn<_nerelay_connect_ssl_rs>;
    t[RS_KIND_SSL_ALT] = _nerelay_connect_by_conn<_nerelay_connect_ssl_rs>;
    t[RS_KIND_KCP] = _nerelay_connect_kcp_rs;
    return t;
}();

// ---- What the choice of the real server reads ----

typedef const uint8_t* (*NERELAY_SELECT_BYTES_FN)(NERELAY_CONN* conn, int* length);

// The client's buffered bytes.
static const uint8_t* _nerelay_received(NERELAY_CONN* conn, int* length)
{
    const VBUF* in = &conn->client.rbuf;
    *length = (int)in->length;
    return in->data ? in->data + in->offset : nullptr;
}

// A TLS client's buffered bytes are decrypted; the choice by server name
// reads the ClientHello that its session kept.
static const uint8_t* _nerelay_client_hello(NERELAY_CONN* conn, int* length)
{
    return TLS_GetClientHello(_nerelay_session(NETEND_GetConn(&conn->client)), length);
}

// By service type.
static constexpr std::array<NERELAY_SELECT_BYTES_FN, VS_TYPE_COUNT> kSelectBytesByType = {
    _nerelay_received,     _nerelay_received, _nerelay_received, _nerelay_received,
    _nerelay_client_hello, _nerelay_received, _nerelay_received,
};
static_assert(std::ranges::none_of(kSelectBytesByType, [](auto fn) { return fn == nullptr; }));

static int _nerelay_add_proxy_header(NERELAY_CONN* conn)
{
    const NETEND* client = &conn->client;
    if (client->proxy_dst_addr != 0) {
        return NETEND_AddProxyV2Header(&conn->server, client->proxy_dst_addr, client->proxy_src_addr,
                                       client->proxy_dst_port, client->proxy_src_port);
    }
    return NETEND_AddProxyV2Header(&conn->server, conn->local_addr, conn->peer_addr, conn->local_port,
                                   conn->peer_port);
}

// The choice of the real server and the connect: 0 connecting, > 0 wait
// for more client data, < 0 failed (-EMFILE, -ENFILE: no descriptor for
// the server side). The socket made before the accept goes when the
// choice does not use it.
static int _nerelay_choose_connect(NERELAY_CONN* conn, VS* vs)
{
    if (!vs) {
        return -1;
    }
    int length = 0;
    const uint8_t* bytes = kSelectBytesByType[vs->type < kSelectBytesByType.size() ? vs->type : 0](conn, &length);
    RS_ADDR addr = {};
    int rc = VS_SelectRs(vs, conn, bytes, length, &addr);
    if (rc != 0) {
        return rc;
    }
    if ((addr.flags & RS_ADDR_F_PROXY) && _nerelay_add_proxy_header(conn) != 0) {
        return -1;
    }
    conn->server_addr = addr.addr;
    conn->server_port = addr.port;
    conn->kcp_port = addr.kcp_port;
    if (addr.kcp_addr) {
        conn->kcp_addr = addr.kcp_addr;
    }
    NERELAY_CONNECT_FN connect = addr.kind < kConnectByKind.size() ? kConnectByKind[addr.kind] : nullptr;
    if (!connect) {
        ERR_Set(ERR_NOT_SUPPORT, nullptr, kModule, "_nerelay_connect_rs", __LINE__);
        return ERR_NOT_SUPPORT;
    }
    rc = connect(conn, &addr);
    if (conn->spare_fd >= 0) {
        Socket_Close(conn->spare_fd);
        conn->spare_fd = -1;
    }
    return rc;
}

// ---- Connections waiting for a descriptor ----
//
// A connection whose server side's socket cannot be made for lack of
// descriptors is not ended: it waits, and the choice of its real server is
// made again when a connection on its poller closes, at the poller's tick,
// and when its client sends more. Its client is still read (up to its
// buffer), and may end its stream meanwhile. The connections waiting on a
// poller are in a queue of the relay's record of that poller, the longest
// waiting first, which only that poller's thread touches; the poller has a
// tick of that record's while the queue holds any.

static int _nerelay_choose_rs(NERELAY_CONN* conn, VS* vs);

static void _nerelay_fd_wait_tick(MYPOLL*, void* home)
{
    _nerelay_retry_fd_waits(static_cast<NERELAY_POLLER*>(home));
}

// The connection waits for a descriptor for its server side's socket,
// behind those that waited before it (one that waits already keeps its
// place); false when it cannot wait, for nothing would try it again. What
// the choice added for the server side goes, with the buffer that held it:
// it is made again.
static bool _nerelay_fd_wait(NERELAY_CONN* conn)
{
    VBUF* out = &conn->server.wbuf;
    out->length = 0;
    out->offset = 0;
    NETEND_ReleaseIfEmpty(out);
    if (conn->flags & NERELAY_CONN_F_FD_WAIT) {
        return true;
    }
    NERELAY_POLLER* home = _nerelay_home(conn);
    if (!home->fd_waits.head && MyPoll_AddTimeoutProcesser(home->poller, _nerelay_fd_wait_tick, home) != 0) {
        return false;
    }
    _nerelay_queue_push(&home->fd_waits, conn);
    conn->flags |= NERELAY_CONN_F_FD_WAIT;
    return true;
}

// The connection no longer waits (it got its socket, or it closes); the
// tick goes with the last one.
void _nerelay_fd_wait_end(NERELAY_CONN* conn)
{
    if (!(conn->flags & NERELAY_CONN_F_FD_WAIT)) {
        return;
    }
    conn->flags &= ~NERELAY_CONN_F_FD_WAIT;
    NERELAY_POLLER* home = _nerelay_home(conn);
    _nerelay_queue_remove(&home->fd_waits, conn);
    if (!home->fd_waits.head) {
        MyPoll_DelTimeoutProcesser(home->poller, _nerelay_fd_wait_tick, home);
    }
}

// Descriptors may have come free on the poller of home: its connections
// waiting for one try again, the longest waiting first, until one still
// finds none (it keeps its place). Not again from inside (a retry that
// fails closes its connection).
void _nerelay_retry_fd_waits(NERELAY_POLLER* home)
{
    if (home->retrying) {
        return;
    }
    home->retrying = 1;
    while (NERELAY_CONN* conn = home->fd_waits.head) {
        const int rc = _nerelay_choose_rs(conn, conn->vs);
        if (rc < 0) {
            _nerelay_close_conn(conn);
        } else if (conn->flags & NERELAY_CONN_F_FD_WAIT) {
            break;
        } else {
            _nerelay_writable_now(conn);
        }
    }
    home->retrying = 0;
}

// The choice of the real server and the connect. 0 connecting (or waiting
// for a descriptor), > 0 wait for more client data, < 0 the connection
// must end.
static int _nerelay_choose_rs(NERELAY_CONN* conn, VS* vs)
{
    const int rc = _nerelay_choose_connect(conn, vs);
    if (_nerelay_no_fd(rc) && _nerelay_fd_wait(conn)) {
        return 0;
    }
    _nerelay_fd_wait_end(conn);
    return rc;
}

// 0 connecting (or nothing to connect), > 0 wait for more client data,
// < 0 the connection must end.
int _nerelay_connect_rs(NERELAY_CONN* conn, VS* vs)
{
    int rc = _nerelay_notify(conn, VS_EV_FRONT_DATA);
    if (rc != 0) {
        return rc;
    }
    if (NETEND_IsClosed(&conn->server)) {
        return 0;
    }
    return _nerelay_choose_rs(conn, vs);   // also one waiting for a descriptor tries again
}

// The client's first receive hook. A failed choice or connect ends the
// whole connection, also when the server socket exists already: it is
// closed here, so that the end rule finds no other side to wait for.
int _nerelay_front_recv_cb(NETEND* endpoint)
{
    NERELAY_CONN* conn = _nerelay_conn_of_client(endpoint);
    int rc = _nerelay_connect_rs(conn, conn->vs);
    if (rc < 0) {
        NETEND_Close(&conn->server);
    }
    // The data hook took over with the server side: it reads these bytes too.
    if (rc == 0 && endpoint->recv_hook != _nerelay_front_recv_cb) {
        return endpoint->recv_hook(endpoint);
    }
    return rc;
}
