// The relay's services: opening and closing a virtual server's listening
// side per transport (TCP and TLS sockets, user-space TCP and KCP
// listeners), and the listeners of the driven transports, whose clients
// become relayed connections.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <time.h>

#include <array>
#include <atomic>

#include "err_utl.h"
#include "file_utl.h"
#include "kcp_ctx_dorp.h"
#include "kcp_ext.h"
#include "local_info.h"
#include "netend_relay_int.h"
#include "socket_utl.h"
#include "tls_cert.h"
#include "tls_utl.h"
#include "txt_utl.h"
#include "utcp_api.h"

static constexpr char kModule[] = "netend_relay";

static constexpr long kCloseWaitNs = 10 * 1000 * 1000;

// ---- Services ----

static int _nerelay_tcp_listen(const VS* vs, uint16_t port)
{
    int fd = Socket_Create(AF_INET, SOCK_STREAM, 0, kModule);
    if (fd < 0) {
        int err = -errno;
        ERR_Set(err, nullptr, kModule, "_nerelay_tcp_listen", __LINE__);
        return err;
    }
    if (vs->flags & VS_F_REUSEPORT) {
        Socket_SetReusePort(fd, 1);
    }
    Socket_SetReuseAddr(fd, 1);
    Socket_SetNoDelay(fd, 1);  // every accepted client takes it over
    int rc = Socket_Listen(fd, vs->addr, port, NERELAY_LISTEN_BACKLOG);
    if (rc < 0) {
        Socket_Close(fd);
        return rc;
    }
    return fd;
}

static int _nerelay_open_tcp_service(NERELAY* relay, VS* vs)
{
    int fd = _nerelay_tcp_listen(vs, vs->port);
    if (fd < 0 && (vs->flags & VS_F_PORT_FALLBACK)) {
        fd = _nerelay_tcp_listen(vs, 0);
    }
    if (fd < 0) {
        return fd;
    }
    vs->bound_port = htons(Socket_GetLocalPort(fd));
    if (Socket_SetNonBlock(fd, 1) != 0) {   // a blocking accept would stall the loop
        Socket_Close(fd);
        return -1;
    }
    MYPOLL_USER_HANDLE handle = {};
    handle.ptr[0] = relay;
    handle.ptr[1] = vs;
    handle.ptr[2] = vs->tls_ctx;  // a TLS service's, which goes with the listener
    int rc = MyPoll_SetEvent(relay->main, fd, EV_READ, _nerelay_tcp_accept_cb, &handle);
    if (rc != 0) {
        MyPoll_DelFd(relay->main, fd);
        Socket_Close(fd);
        return rc;
    }
    vs->flags |= VS_F_OPEN;
    vs->listen_handle = fd;
    VS_Ref(vs);
    return 0;
}

// The self-signed certificate's file of a relay: conf_dft/plug/<relay
// name>/<file name>. -1 when the path cannot be built.
static int _nerelay_cert_path(const NERELAY* relay, CERT_CONFIG* config)
{
    char path[LOCAL_INFO_PATH_SIZE];
    if (LOCAL_INFO_ExpandToConfPath(relay->name, config->path, path) != 0) {
        return -1;
    }
    TXT_Strlcpy(config->path, path, sizeof(config->path));
    return 0;
}

// The service's certificate: its own files when it names an existing one,
// else the relay's self-signed certificate.
static int _nerelay_ssl_certificate(NERELAY* relay, VS* vs, SSL_CTX* ctx)
{
    if (vs->cert_file && vs->cert_file[0] && FILE_IsFileExist(vs->cert_file)) {
        return TLS_CtxLoadCertFiles(ctx, vs->ca_file, vs->cert_file, vs->key_file);
    }
    CERT_CONFIG config;
    CERT_DefaultConfig(&config);
    if (_nerelay_cert_path(relay, &config) != 0) {
        return -1;
    }
    return TLS_CtxUseSelfSigned(ctx, &config);
}

static int _nerelay_open_ssl_service(NERELAY* relay, VS* vs)
{
    SSL_CTX* ctx = TLS_CtxCreate(0, 0);
    if (!ctx) {
        return -1;
    }
    int rc = _nerelay_ssl_certificate(relay, vs, ctx);
    if (rc != 0) {
        TLS_CtxFree(ctx);
        return rc;
    }
    vs->tls_ctx = ctx;
    rc = _nerelay_open_tcp_service(relay, vs);
    if (rc != 0) {
        vs->tls_ctx = nullptr;
        TLS_CtxFree(ctx);
    }
    return rc;
}

// A listener of vs closed: when it was still the service's current one,
// the service is no longer open and its handle becomes none.
void _nerelay_listener_closed(VS* vs, intptr_t handle, intptr_t none)
{
    if (vs->listen_handle == handle) {
        vs->flags &= (uint8_t)~VS_F_OPEN;
        std::atomic_ref<intptr_t>(vs->listen_handle).store(none);
    }
}

// ---- User-space TCP services ----
//
// The listener is a handle of the relay's user-space TCP instance; its
// user words are {relay, virtual server}, and its events come from the
// instance's driver, on the main poller's thread.

// The listener goes; its virtual server is told when it is still the
// current one.
static void _nerelay_close_utp_listener(UTCP_TCB* listener, VS* vs)
{
    UTCP_Close(listener);
    _nerelay_listener_closed(vs, (intptr_t)listener, 0);
    VS_Unref(vs);
}

static void _nerelay_utp_accepted(NERELAY* relay, VS* vs, UTCP_TCB* child)
{
    NERELAY_CONN* conn = _nerelay_new_driven_conn(vs, relay);
    if (!conn) {
        UTCP_Close(child);
        return;
    }
    if (NETEND_SetKind(&conn->client, NETEND_KIND_UTCP) != 0) {
        UTCP_Close(child);
        _nerelay_close_conn(conn);
        return;
    }
    NETEND_SetHandle(&conn->client, child);
    UTCP_ADDR addr = {};
    if (UTCP_GetPeerName(child, &addr, &conn->peer_port) == 0) {
        memcpy(&conn->peer_addr, addr.addr, sizeof(conn->peer_addr));
    }
    if (UTCP_GetSockName(child, &addr, &conn->local_port) == 0) {
        memcpy(&conn->local_addr, addr.addr, sizeof(conn->local_addr));
    }
    _nerelay_start_driven_conn(conn, nullptr);
}

// The listener's events: its end (an error) closes it; a connection to
// accept becomes a relayed connection. The accept queue is emptied, up to
// a bound, while the listener stays the virtual server's current one.
static void _nerelay_utp_accept_cb(UTCP_TCB* listener, uint32_t events, uint32_t, void* user[4])
{
    auto* relay = static_cast<NERELAY*>(user[0]);
    auto* vs = static_cast<VS*>(user[1]);
    if (events & EV_CLOSE_MASK) {
        _nerelay_close_utp_listener(listener, vs);
        return;
    }
    if (!(events & EV_READ)) {
        return;
    }
    std::atomic_ref<intptr_t> current(vs->listen_handle);
    for (int i = 0; i < kNerelayAcceptBatch && current.load() == (intptr_t)listener; i++) {
        UTCP_TCB* child = UTCP_Accept(listener);
        if (!child) {
            return;
        }
        _nerelay_utp_accepted(relay, vs, child);
    }
}

static int _nerelay_open_utp_service(NERELAY* relay, VS* vs)
{
    if (!relay->utcp) {
        ERR_Set(ERR_ERROR, "no user-space TCP instance", kModule, "_nerelay_open_utp_service", __LINE__);
        return -1;
    }
    UTCP_TCB* h = UTCP_Create(relay->utcp, AF_INET);
    if (!h) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "_nerelay_open_utp_service", 1014);
        return -1;
    }
    UTCP_ADDR addr = {};
    addr.family = AF_INET;
    memcpy(addr.addr, &vs->addr, sizeof(vs->addr));
    if (UTCP_Bind(h, &addr, vs->port) != 0 || UTCP_Listen(h, NERELAY_UTP_BACKLOG) != 0) {
        UTCP_Close(h);
        ERR_Set(ERR_ERROR, nullptr, kModule, "_nerelay_open_utp_service", 1019);
        return -1;
    }
    uint16_t port = vs->port;
    UTCP_GetSockName(h, &addr, &port);  // the configured one, unless that was 0
    UTCP_SetUserData(h, 0, relay);
    UTCP_SetUserData(h, 1, vs);
    UTCP_SetEventCallback(h, _nerelay_utp_accept_cb);
    vs->flags |= VS_F_OPEN;
    vs->bound_port = port;
    vs->listen_handle = (intptr_t)h;
    VS_Ref(vs);
    UTCP_SetEvents(h, EV_READ);
    return 0;
}

// ---- KCP services ----
//
// The listener is a conversation of the relay's KCP context whose id is
// the service's port; its user pointer is the relay, its user data 0 the
// virtual server. It keeps nothing per client: a client's conversation is
// made inside the input that completes its handshake, and takes over all
// three and the listener's callbacks. The handshakes and the listener's
// events come from the context's driver, on the main poller's thread.

// The listener's events: its end (it was shut down, or its engine died)
// closes it. (A client's conversation inherits this callback; the accept
// callback, run as its handshake completes, gives it callbacks of its own
// or closes it.)
static void _nerelay_kcp_listen_event_cb(uint64_t conv, KCPCB* kcp, uint32_t events)
{
    if (!(events & EV_CLOSE_MASK)) {
        return;
    }
    auto* vs = static_cast<VS*>(KCP_GetUserData(kcp, 0));
    KCP_Close(kcp);
    _nerelay_listener_closed(vs, (intptr_t)conv, -1);
    VS_Unref(vs);
}

// The connect request of a SYN payload: byte 0 = 0, byte 1 = 6, bytes 6..7
// the port and 8..11 the IPv4 address of the server, network order; a
// shorter payload carries none.
static void _nerelay_kcp_syn_target(NERELAY_CONN* conn, const KCP_HANDSHAKE_INFO* entry)
{
    const uint8_t* p = entry->payload;
    if (entry->payload_len < 12 || p[0] != 0 || p[1] != 6) {
        return;
    }
    memcpy(&conn->server_port, p + 6, sizeof(conn->server_port));
    memcpy(&conn->server_addr, p + 8, sizeof(conn->server_addr));
}

static int _nerelay_kcp_accept_cb(KCPCB* kcp, int what, KCP_HANDSHAKE_INFO* entry);

// The virtual server of the service whose listener made kcp, while that
// listener still listens as the service's current one; NULL else.
static VS* _nerelay_kcp_service_of(NERELAY* relay, KCPCB* kcp)
{
    KCPCB* l = relay->kcp ? KCPCTX_FindKcp(relay->kcp, kcp->dst_conv) : nullptr;
    if (!l || KCP_GetState(l) != KCP_STATE_LISTEN || l->state_cb != _nerelay_kcp_accept_cb) {
        return nullptr;
    }
    auto* vs = static_cast<VS*>(KCP_GetUserData(l, 0));
    return (vs->flags & VS_F_OPEN) && vs->listen_handle == (intptr_t)KCP_GetConv(l) ? vs : nullptr;
}

// A conversation's handshake completed (what 0): it becomes a relayed
// connection of its listener's service, which must still be open. The
// address and port the handshake named for the client stand for it, the
// datagram's where they are 0. A negative result (refused, or the
// connection failed) ends the input that completed the handshake.
static int _nerelay_kcp_accept_cb(KCPCB* kcp, int what, KCP_HANDSHAKE_INFO* entry)
{
    if (what != 0) {
        return 0;
    }
    auto* relay = static_cast<NERELAY*>(KCP_GetUser(kcp));
    VS* vs = _nerelay_kcp_service_of(relay, kcp);
    _nerelay_kcp_settings(kcp);
    KCP_SetStateCallback(kcp, nullptr);
    NERELAY_CONN* conn = vs ? _nerelay_new_driven_conn(vs, relay) : nullptr;
    if (!conn) {
        KCP_Close(kcp);
        return -1;
    }
    if (NETEND_SetKind(&conn->client, NETEND_KIND_KCP) != 0) {
        KCP_Close(kcp);
        _nerelay_close_conn(conn);
        return -1;
    }
    NETEND_SetHandle(&conn->client, kcp);
    conn->peer_addr = kcp->orig_addr ? kcp->orig_addr : KCP_GetSrcAddr(kcp);
    conn->peer_port = kcp->orig_port ? kcp->orig_port : KCP_GetSrcPort(kcp);
    if (entry && (vs->flags & VS_F_SYN_TARGET)) {
        _nerelay_kcp_syn_target(conn, entry);
    }
    return _nerelay_start_driven_conn(conn, entry);
}

static int _nerelay_open_kcp_service(NERELAY* relay, VS* vs)
{
    if (!relay->kcp) {
        ERR_Set(ERR_ERROR, "no KCP context", kModule, "_nerelay_open_kcp_service", __LINE__);
        return -1;
    }
    const uint16_t port = ntohs(vs->port);
    KCPCB* l = KCP_OpenListen(relay->kcp, port, relay);
    if (!l) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "_nerelay_open_kcp_service", 989);
        return -1;
    }
    KCP_SetUserData(l, 0, vs);
    KCP_SetStateCallback(l, _nerelay_kcp_accept_cb);
    KCP_SetEventCallback(l, _nerelay_kcp_listen_event_cb);
    vs->flags |= VS_F_OPEN;
    vs->bound_port = vs->port;
    vs->listen_handle = (intptr_t)KCP_GetConv(l);
    VS_Ref(vs);
    return 0;
}

// Closing a listener: a listening socket is told inside the loop, a KCP
// listener that is shut down reports its end at its context's next tick;
// both say so by turning the handle to -1 (true). A utcp listener is done
// at once (false).
static bool _nerelay_close_fd_listener(NERELAY* relay, VS* vs)
{
    MyPoll_NotifyCloseFd(relay->main, (int)std::atomic_ref<intptr_t>(vs->listen_handle).load());
    return true;
}

static bool _nerelay_close_kcp_listener(NERELAY* relay, VS* vs)
{
    intptr_t handle = std::atomic_ref<intptr_t>(vs->listen_handle).load();
    KCPCB* l = handle >= 1 ? KCPCTX_FindKcp(relay->kcp, (uint64_t)handle) : nullptr;
    if (l) {
        KCP_Shutdown(l);
    }
    return true;
}

static bool _nerelay_close_utp_service(NERELAY*, VS* vs)
{
    _nerelay_close_utp_listener(reinterpret_cast<UTCP_TCB*>(vs->listen_handle), vs);
    return false;
}

struct NERELAY_SERVICE_OPS {
    int (*open)(NERELAY* relay, VS* vs);
    bool (*close)(NERELAY* relay, VS* vs);
};

// By service type; the relay opens no service of the types left empty.
static constexpr std::array<NERELAY_SERVICE_OPS, VS_TYPE_COUNT> kServiceByType = [] {
    std::array<NERELAY_SERVICE_OPS, VS_TYPE_COUNT> t{};
    t[VS_TYPE_TCP] = {_nerelay_open_tcp_service, _nerelay_close_fd_listener};
    t[VS_TYPE_SSL] = {_nerelay_open_ssl_service, _nerelay_close_fd_listener};
    t[VS_TYPE_KCP] = {_nerelay_open_kcp_service, _nerelay_close_kcp_listener};
    t[VS_TYPE_UTP] = {_nerelay_open_utp_service, _nerelay_close_utp_service};
    return t;
}();

static const NERELAY_SERVICE_OPS* _nerelay_service_ops(const VS* vs)
{
    const NERELAY_SERVICE_OPS* ops = vs->type < kServiceByType.size() ? &kServiceByType[vs->type] : nullptr;
    return ops && ops->open ? ops : nullptr;
}

int NERELAY_OpenService(NERELAY* relay, VS* vs)
{
    if (vs->flags & VS_F_OPEN) {
        return 0;
    }
    vs->flags |= VS_F_REQUESTED;
    const NERELAY_SERVICE_OPS* ops = _nerelay_service_ops(vs);
    if (!ops) {
        ERR_Set(ERR_NOT_SUPPORT, nullptr, kModule, "NERELAY_OpenService", 1118);
        return ERR_NOT_SUPPORT;
    }
    return ops->open(relay, vs);
}

void NERELAY_CloseService(NERELAY* relay, VS* vs, int wait)
{
    vs->flags &= (uint8_t)~VS_F_REQUESTED;
    if (!(vs->flags & VS_F_OPEN)) {
        return;
    }
    const NERELAY_SERVICE_OPS* ops = _nerelay_service_ops(vs);
    if (!ops || !ops->close(relay, vs)) {
        return;   // closed already (or never opened by the relay)
    }
    std::atomic_ref<intptr_t> handle(vs->listen_handle);
    if (!wait) {
        vs->flags &= (uint8_t)~VS_F_OPEN;
        handle.store(-1);
        return;
    }
    while (handle.load() != -1) {
        timespec ts = {0, kCloseWaitNs};
        nanosleep(&ts, nullptr);
    }
}
