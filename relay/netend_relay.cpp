// The relay: opening and closing services, accepting clients, the
// connection record and its life, the choice and connect of the real
// server, the endpoint hooks and the one rule by which a side ends.
#include "netend_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>

#include "conn_utl.h"
#include "err_utl.h"
#include "file_utl.h"
#include "http_head_parse.h"
#include "http_head_raw.h"
#include "ic_vorn.h"
#include "kcp_ctx_dorp.h"
#include "kcp_ext.h"
#include "local_info.h"
#include "mem_alloc.h"
#include "socket_utl.h"
#include "tls_cert.h"
#include "tls_utl.h"
#include "txt_utl.h"
#include "utcp_api.h"

static constexpr char kModule[] = "netend_relay";

static constexpr uint32_t kRelayEvents = EV_READ | EV_WRITE;
static constexpr long kCloseWaitNs = 10 * 1000 * 1000;
static constexpr int kAcceptBatch = 16;   // clients accepted per readable event at most
static constexpr int kReadRounds = 8;     // reads of one side per event at most

// ---- Context ----

void NERELAY_Init(NERELAY* relay, MYPOLL* poller, const char* name)
{
    memset(relay, 0, sizeof(*relay));
    relay->main = poller;
    relay->name = name;
    relay->idle_timeout = NERELAY_IDLE_TIMEOUT;
    relay->resume_fd = -1;
    relay->spare_fd = -1;
    MUTEX_Init(&relay->mutex);
}

void NERELAY_SetKcpCtx(NERELAY* relay, KCPCTX* ctx) { relay->kcp = ctx; }

void NERELAY_SetUtcpCtx(NERELAY* relay, UTCPCTX* ctx) { relay->utcp = ctx; }

void NERELAY_SetFreeMng(NERELAY* relay, DEFER* defer) { relay->defer = defer; }

void NERELAY_SetIdleTimeout(NERELAY* relay, int seconds) { relay->idle_timeout = seconds; }

// ---- Connection records ----

static NERELAY_CONN* _nerelay_conn_of_client(NETEND* endpoint)
{
    return reinterpret_cast<NERELAY_CONN*>(reinterpret_cast<char*>(endpoint) - offsetof(NERELAY_CONN, client));
}

static NERELAY_CONN* _nerelay_conn_of_server(NETEND* endpoint)
{
    return reinterpret_cast<NERELAY_CONN*>(reinterpret_cast<char*>(endpoint) - offsetof(NERELAY_CONN, server));
}

static int _nerelay_notify(NERELAY_CONN* conn, int event)
{
    return conn->event_cb ? conn->event_cb(conn, event, nullptr) : 0;
}

static void _nerelay_link(NERELAY* relay, NERELAY_CONN* conn)
{
    MUTEX_Lock(&relay->mutex, kModule, 140);
    conn->next = relay->first;
    if (relay->first) {
        relay->first->pprev = &conn->next;
    }
    conn->pprev = &relay->first;
    relay->first = conn;
    MUTEX_Unlock(&relay->mutex);
}

// False when the connection was unlinked before (its free is pending).
static bool _nerelay_unlink(NERELAY* relay, NERELAY_CONN* conn)
{
    MUTEX_Lock(&relay->mutex, kModule, 44);
    const bool linked = !(conn->flags & NERELAY_CONN_F_UNLINKED);
    if (linked) {
        *conn->pprev = conn->next;
        if (conn->next) {
            conn->next->pprev = conn->pprev;
        }
        conn->flags |= NERELAY_CONN_F_UNLINKED;
    }
    MUTEX_Unlock(&relay->mutex);
    return linked;
}

static int _nerelay_conn_free_cb(DEFER_NODE* node)
{
    auto* conn = reinterpret_cast<NERELAY_CONN*>(reinterpret_cast<char*>(node) - offsetof(NERELAY_CONN, defer_node));
    MEM_Free(conn, kModule, __LINE__);
    return 0;
}

static int _nerelay_front_recv_cb(NETEND* endpoint);

static NERELAY_CONN* _nerelay_new_conn_on(MYPOLL* poller, VS* vs, NERELAY* relay)
{
    if (!poller) {
        return nullptr;
    }
    auto* conn = static_cast<NERELAY_CONN*>(MEM_Malloc(sizeof(NERELAY_CONN), kModule, __LINE__));
    if (!conn) {
        return nullptr;
    }
    memset(conn, 0, sizeof(*conn));
    conn->relay = relay;
    conn->spare_fd = -1;
    NETEND* ends[2] = {&conn->client, &conn->server};
    for (int i = 0; i < 2; i++) {
        NETEND_Init(ends[i]);
        NETEND_SetForwardMode(ends[i], 1);
        ends[i]->peer = ends[1 - i];
        ends[i]->poller = poller;
    }
    conn->kcp_addr = vs->kcp_addr;
    conn->poller = poller;
    VS_Ref(vs);
    conn->vs = vs;
    conn->event_cb = vs->event_cb;
    if (vs->flags & VS_F_PROXY_IN) {
        conn->client.flags |= NETEND_F_PROXY_EXPECT;
    }
    NETEND_SetRecvHook(&conn->client, _nerelay_front_recv_cb);
    _nerelay_link(relay, conn);
    return conn;
}

// key picks the worker poller, when there are workers.
static NERELAY_CONN* _nerelay_new_conn(uint32_t key, VS* vs, NERELAY* relay)
{
    MYPOLL* poller = relay->worker_count > 0 ? relay->workers[key % (uint32_t)relay->worker_count] : relay->main;
    return _nerelay_new_conn_on(poller, vs, relay);
}

// A client of a transport that the relay's owner drives (a KCP
// conversation, a user-space TCP connection) reports its events on the
// thread that drives the transport, the main poller's: its connection runs
// there, so that one thread serves both of its sides.
static NERELAY_CONN* _nerelay_new_driven_conn(VS* vs, NERELAY* relay)
{
    return _nerelay_new_conn_on(relay->main, vs, relay);
}

// ---- Listeners waiting for descriptors ----
//
// A listener whose accept fails for lack of descriptors stays readable, and
// readiness is level-triggered: it would be reported again at once, for
// ever. It stops reading until a connection of the relay closes, on the
// main poller or on a worker, or until the next timer tick, whichever comes
// first. A worker's thread reaches the main poller through the relay's
// eventfd there.

static int _nerelay_tcp_accept_cb(MYPOLL* poller, int fd, uint32_t events, MYPOLL_USER_HANDLE* handle);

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

static void _nerelay_accept_tick(MYPOLL* poller, void*)
{
    MyPoll_DelTimeoutProcesser(poller, _nerelay_accept_tick);
    _nerelay_resume_listeners(poller);
}

static bool _nerelay_has_conns(NERELAY* relay)
{
    MUTEX_Lock(&relay->mutex, kModule, __LINE__);
    const bool any = relay->first != nullptr;
    MUTEX_Unlock(&relay->mutex);
    return any;
}

// Only when something will wake it: a tick, or a connection that closes.
static void _nerelay_accept_pause(NERELAY* relay, MYPOLL* poller, int fd)
{
    MyPoll_DelTimeoutProcesser(poller, _nerelay_accept_tick);
    const bool tick = poller->interval >= 0 && MyPoll_AddTimeoutProcesser(poller, _nerelay_accept_tick, nullptr) == 0;
    if (!tick && !_nerelay_has_conns(relay)) {
        return;  // keep reading
    }
    MyPoll_DelEvent(poller, fd, EV_READ);
    _nerelay_paused(relay).store(1);
}

// On the main poller's thread.
static void _nerelay_accept_resume(NERELAY* relay)
{
    if (_nerelay_paused(relay).exchange(0) == 0) {
        return;
    }
    MyPoll_DelTimeoutProcesser(relay->main, _nerelay_accept_tick);
    _nerelay_resume_listeners(relay->main);
}

static int _nerelay_resume_cb(MYPOLL*, int fd, uint32_t, MYPOLL_USER_HANDLE* handle)
{
    uint64_t count;
    (void)!read(fd, &count, sizeof(count));
    _nerelay_accept_resume(static_cast<NERELAY*>(handle->ptr[0]));
    return 0;
}

static void _nerelay_retry_fd_waits(NERELAY* relay, MYPOLL* poller);

// A connection of the relay closed on poller: its descriptors are free for
// the connections waiting there for one, then a paused listener may go on.
static void _nerelay_closed_on(NERELAY* relay, MYPOLL* poller)
{
    _nerelay_retry_fd_waits(relay, poller);
    if (poller == relay->main) {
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

// ---- Connections waiting for a descriptor ----
//
// A connection whose server side's socket cannot be made for lack of
// descriptors is not ended: it waits, and the choice of its real server is
// made again when a connection on its poller closes, at the poller's tick,
// and when its client sends more. Its client is still read (up to its
// buffer), and may end its stream meanwhile.

static std::atomic_ref<uint32_t> _nerelay_fd_waits(NERELAY* relay)
{
    return std::atomic_ref<uint32_t>(relay->fd_waits);
}

// The tick goes once nothing waits.
static void _nerelay_fd_wait_tick(MYPOLL* poller, void* relay)
{
    if (_nerelay_fd_waits(static_cast<NERELAY*>(relay)).load() == 0) {
        MyPoll_DelTimeoutProcesser(poller, _nerelay_fd_wait_tick);
        return;
    }
    _nerelay_retry_fd_waits(static_cast<NERELAY*>(relay), poller);
}

// What the choice added for the server side goes, with the buffer that held
// it: it is made again.
static void _nerelay_fd_wait(NERELAY_CONN* conn)
{
    VBUF* out = &conn->server.wbuf;
    out->length = 0;
    out->offset = 0;
    NETEND_ReleaseIfEmpty(out);
    MUTEX_Lock(&conn->relay->mutex, kModule, __LINE__);
    conn->flags |= NERELAY_CONN_F_FD_WAIT;
    MUTEX_Unlock(&conn->relay->mutex);
    _nerelay_fd_waits(conn->relay).fetch_add(1);
    MyPoll_DelTimeoutProcesser(conn->poller, _nerelay_fd_wait_tick);
    MyPoll_AddTimeoutProcesser(conn->poller, _nerelay_fd_wait_tick, conn->relay);
}

// The connection no longer waits (it is tried again, or it closes). Only
// its own poller's thread sets or clears the mark, so it is read without
// the lock: a connection that never waited takes no lock here.
static void _nerelay_fd_wait_end(NERELAY_CONN* conn)
{
    if (!(conn->flags & NERELAY_CONN_F_FD_WAIT)) {
        return;
    }
    MUTEX_Lock(&conn->relay->mutex, kModule, __LINE__);
    conn->flags &= ~NERELAY_CONN_F_FD_WAIT;
    MUTEX_Unlock(&conn->relay->mutex);
    _nerelay_fd_waits(conn->relay).fetch_sub(1);
}

// The connection of poller that has waited longest, taken off the wait;
// NULL when none waits there.
static NERELAY_CONN* _nerelay_take_fd_wait(NERELAY* relay, MYPOLL* poller)
{
    NERELAY_CONN* oldest = nullptr;
    MUTEX_Lock(&relay->mutex, kModule, __LINE__);
    for (NERELAY_CONN* c = relay->first; c; c = c->next) {
        if ((c->flags & NERELAY_CONN_F_FD_WAIT) && c->poller == poller) {
            oldest = c;
        }
    }
    MUTEX_Unlock(&relay->mutex);
    if (oldest) {
        _nerelay_fd_wait_end(oldest);
    }
    return oldest;
}

// ---- Closing ----

// A side closes; after a failure of the other one it ends with a reset, so
// that its peer sees the stream cut off as a direct connection would show
// it, and not a clean end (nothing more can be delivered to it then).
// With the client side goes the socket kept for the server side, which
// nothing can need any more.
static void _nerelay_close_side(NERELAY_CONN* conn, NETEND* side)
{
    if (side == &conn->client && conn->spare_fd >= 0) {
        Socket_Close(conn->spare_fd);
        conn->spare_fd = -1;
    }
    const int fd = NETEND_GetSocket(side);
    if ((conn->flags & NERELAY_CONN_F_RESET) && fd >= 0) {
        Socket_SetLinger(fd, 1, 0);
    }
    NETEND_Close(side);
}

static void _nerelay_close_conn(NERELAY_CONN* conn)
{
    NERELAY* relay = conn->relay;
    MYPOLL* poller = conn->poller;
    if (conn->vs) {
        VS_Unref(conn->vs);
        conn->vs = nullptr;
    }
    _nerelay_notify(conn, VS_EV_CLOSING);
    HTTP_FrameFini(&conn->http);
    _nerelay_fd_wait_end(conn);
    _nerelay_close_side(conn, &conn->client);
    _nerelay_close_side(conn, &conn->server);
    NETEND_FreeBuffers(&conn->client);
    NETEND_FreeBuffers(&conn->server);
    if (!_nerelay_unlink(relay, conn)) {
        return;
    }
    DEFER_Free(relay->defer, &conn->defer_node, _nerelay_conn_free_cb);
    _nerelay_closed_on(relay, poller);
}

// Whether the rest of the poller's batch may name the transport of side,
// which is about to close: its socket is named there, or it is open
// without a socket of the poller's that could tell.
static bool _nerelay_named_later(MYPOLL* poller, const NETEND* side)
{
    if (!NETEND_IsOpen(side)) {
        return false;
    }
    const int fd = NETEND_GetSocket(side);
    return fd < 0 || MyPoll_BatchHolds(poller, fd);
}

// The end rule's closing part, for the side self: its transport goes, and
// the connection with it when nothing is left to move to or from the other
// side. When the rest of the batch names a closed descriptor, the batch
// stops there. False when the connection closed (it may be freed).
static bool _nerelay_end_side(NERELAY_CONN* conn, NETEND* self)
{
    MYPOLL* poller = conn->poller;
    NETEND* other = self->peer;
    bool named = _nerelay_named_later(poller, self);
    _nerelay_close_side(conn, self);
    const bool gone = !NETEND_IsOpen(other) || (NETEND_GetSendLen(other) == 0 && NETEND_GetRecvLen(self) == 0);
    if (gone) {
        named = named || _nerelay_named_later(poller, other);
        _nerelay_close_conn(conn);
    }
    if (named) {
        MyPoll_BreakDispatch(poller);
    }
    return !gone;
}

static int _nerelay_back_connected_hook(NETEND* endpoint);

// Open and able to send: a server side has seen its first writable event,
// so that its connect is complete.
static bool _nerelay_ready(const NETEND* side)
{
    return NETEND_IsOpen(side) && side->writable_hook != _nerelay_back_connected_hook;
}

// ---- Half-closed sides ----
//
// The end of one side's stream is passed on as the end of the stream toward
// the other side, once every byte of it was sent there; the other direction
// goes on. A side is done when both of its directions have ended, when its
// stream ended and nothing can flow to it any more, or when its stream
// ended while its receive step still waits for bytes.

// The end of src's stream goes on to dst once every byte of it was sent
// there. True when dst is done for: its own stream ended too, so that
// closing it ends the stream toward it as well, or the shutdown failed.
static bool _nerelay_pass_end(NETEND* src, NETEND* dst)
{
    if (!(src->flags & NETEND_F_INPUT_ENDED) || (dst->flags & NETEND_F_WRITE_SHUT) || src->rbuf.length != 0
        || dst->wbuf.length != 0 || !_nerelay_ready(dst)) {
        return false;
    }
    return (dst->flags & NETEND_F_INPUT_ENDED) || NETEND_Shutdown(dst) != 0;
}

// (A server side that waits for a descriptor is still to come.)
static bool _nerelay_side_done(const NERELAY_CONN* conn, const NETEND* side)
{
    if (!(side->flags & NETEND_F_INPUT_ENDED)) {
        return false;
    }
    const NETEND* other = side->peer;
    return (side->flags & (NETEND_F_WRITE_SHUT | NETEND_F_RECV_PENDING))
           || (!NETEND_IsOpen(other) && !(conn->flags & NERELAY_CONN_F_FD_WAIT) && side->wbuf.length == 0
               && other->rbuf.length == 0);
}

// After self's event went well: ends go on, and sides that are done close.
// False when self ended (the connection may be freed).
static bool _nerelay_settle(NERELAY_CONN* conn, NETEND* self)
{
    NETEND* other = self->peer;
    const bool other_done = _nerelay_pass_end(self, other) || _nerelay_side_done(conn, other);
    const bool self_done = _nerelay_pass_end(other, self) || _nerelay_side_done(conn, self);
    if (other_done && NETEND_IsOpen(other) && !_nerelay_end_side(conn, other)) {
        return false;
    }
    if (self_done) {
        _nerelay_end_side(conn, self);
        return false;
    }
    return true;
}

// The end rule, for the side self of conn: pump it; when it is done (an
// error, hang-up or timeout came, or the pump failed) end it. The end of
// its stream alone (-31) ends only its direction. A side whose transport
// failed (a reset, an error) has the other side end with a reset.
// True when the side goes on; after false, conn may be freed.
static bool _nerelay_side_event(NERELAY_CONN* conn, NETEND* self, uint32_t events)
{
    if (!(events & EV_CLOSE_MASK)) {
        int rc = NETEND_Pump(self, events);
        if (rc == ERR_PEER_CLOSED && (self->flags & NETEND_F_INPUT_ENDED)) {
            NETEND_AddPollerEvent(self->peer, EV_WRITE);  // to take the rest and pass the end on
            rc = 0;
        }
        if (rc >= 0) {
            return _nerelay_settle(conn, self);
        }
    }
    if (self->flags & NETEND_F_FAILED) {
        conn->flags |= NERELAY_CONN_F_RESET;
    }
    _nerelay_end_side(conn, self);
    return false;
}

// Whether the side sends as its writable event would: ready, pulling in
// forward mode and writing not stopped.
static bool _nerelay_can_send(const NETEND* side)
{
    return _nerelay_ready(side) && (side->flags & NETEND_F_FORWARD) && !(side->flags & NETEND_F_WRITE_STOPPED);
}

// Whether the side can take bytes now as its writable event would: it
// sends, and nothing of its own still waits for its transport.
static bool _nerelay_can_take(const NETEND* side) { return _nerelay_can_send(side) && side->wbuf.length == 0; }

// Write-through: bytes that self's pump left for the other side are pulled
// and sent by it at once, instead of at its writable event of the next
// pass; that side is then handled exactly as that event would handle it,
// its idle time counting from now. Bytes staged in its write buffer
// (staged) go out with those that self's pump left. Write interest stays
// only when bytes remain. False when the other side ended (conn may be
// freed).
static bool _nerelay_write_through(NERELAY_CONN* conn, NETEND* self, bool staged)
{
    NETEND* other = self->peer;
    if (staged ? !_nerelay_can_send(other)
               : !_nerelay_can_take(other) || NETEND_Forward(self, other, other->wbuf_high) <= 0) {
        return true;
    }
    if (conn->relay->idle_timeout > 0) {
        NETEND_SetIdleTimeout(other, (uint32_t)conn->relay->idle_timeout);
    }
    return _nerelay_side_event(conn, other, EV_WRITE);
}

static bool _nerelay_writable_now(NERELAY_CONN* conn);

// A full read suggests more waiting: when the other side would take all of
// it and can send it together with the next read's bytes in one call, it
// is moved into that side's write buffer, to go out behind the next read
// instead of on its own. The other side must not be one that the next
// read's end rule could end (its stream ended). True when bytes moved.
static bool _nerelay_stage(NETEND* self)
{
    NETEND* other = self->peer;
    if (!other->ops.write2 || !_nerelay_can_take(other) || (other->flags & NETEND_F_INPUT_ENDED)
        || !NETEND_IsOpen(self) || NETEND_GetPassLen(self) != self->rbuf.length) {
        return false;
    }
    return NETEND_Forward(self, other, other->wbuf_high) > 0;
}

// One event of a side's transport: the end rule, then whatever the pump
// made ready to send goes out at once. A transport reported writable that
// had nothing of its own to send is still writable: bytes its pump pulled
// in go out as at its next writable event. Then the other side takes its
// share. A read that filled the empty read buffer suggests more waiting:
// once all of it went on, the side is pumped again as its next readable
// event would pump it, a bounded number of times. False when a side ended
// (conn may be freed).
static bool _nerelay_side_events(NERELAY_CONN* conn, NETEND* self, uint32_t events)
{
    bool staged = false;
    for (int round = 0; round < kReadRounds; round++) {
        const bool writable = (events & EV_WRITE) && self->wbuf.length == 0;
        const bool was_empty = self->rbuf.length == 0;
        if (!_nerelay_side_event(conn, self, events) || !_nerelay_writable_now(conn)) {
            return false;
        }
        const bool filled = (events & EV_READ) && was_empty && self->rbuf.length >= self->rbuf_high;
        if (writable && self->wbuf.length > 0 && NETEND_IsOpen(self) && !(self->flags & NETEND_F_WRITE_STOPPED)
            && !_nerelay_side_event(conn, self, EV_WRITE)) {
            return false;
        }
        if (filled && round + 1 < kReadRounds && !staged && _nerelay_stage(self)) {
            staged = true;
            if (self->rbuf.length == 0) {
                events = EV_READ;
                continue;
            }
        }
        if (!_nerelay_write_through(conn, self, staged)) {
            return false;
        }
        staged = false;
        if (!filled || self->rbuf.length != 0 || !NETEND_IsOpen(self)) {
            return true;
        }
        events = EV_READ;
    }
    return true;
}

// A server side whose connect finished inside the call (see
// _nerelay_connect_tcp_rs) has its first writable event now, not at the
// next pass: the bytes that made the choice go out at once. False when
// that event ended it (conn may be freed).
static bool _nerelay_writable_now(NERELAY_CONN* conn)
{
    if (!(conn->flags & NERELAY_CONN_F_WRITABLE_NOW)) {
        return true;
    }
    conn->flags &= ~NERELAY_CONN_F_WRITABLE_NOW;
    return _nerelay_side_events(conn, &conn->server, EV_WRITE);
}

// Every endpoint of the relay delivers its transport's events here; its
// owner is the connection.
static void _nerelay_endpoint_event(NETEND* endpoint, uint32_t events)
{
    _nerelay_side_events(static_cast<NERELAY_CONN*>(endpoint->owner), endpoint, events);
}

// A side's first write event would only drop EV_WRITE again when it has
// nothing to send, no writable hook and nothing to pull from its peer: such
// a side starts out watched for reading alone, which saves the kernel a
// registration change and a poll per connection.
static uint32_t _nerelay_watch_events(const NETEND* side)
{
    const bool idle = side->wbuf.length == 0 && !side->writable_hook
        && (!side->peer || side->peer->rbuf.length == 0);
    return idle ? (uint32_t)EV_READ : kRelayEvents;
}

// Watches a side for reading, and for writing when it has a use for it,
// with the relay's idle timeout counted from its last event.
static int _nerelay_watch(NERELAY_CONN* conn, NETEND* side)
{
    int rc = NETEND_Watch(side, _nerelay_watch_events(side), _nerelay_endpoint_event, conn);
    if (rc != 0) {
        return rc;
    }
    return NETEND_SetIdleTimeout(side, (uint32_t)conn->relay->idle_timeout);
}

// ---- Hooks ----

static int _nerelay_front_data_hook(NETEND* endpoint)
{
    return _nerelay_notify(_nerelay_conn_of_client(endpoint), VS_EV_FRONT_DATA);
}

static int _nerelay_back_data_hook(NETEND* endpoint)
{
    return _nerelay_notify(_nerelay_conn_of_server(endpoint), VS_EV_BACK_DATA);
}

static int _nerelay_back_writable_hook(NETEND* endpoint)
{
    return _nerelay_notify(_nerelay_conn_of_server(endpoint), VS_EV_BACK_WRITABLE);
}

static int _nerelay_back_connected_hook(NETEND* endpoint)
{
    NERELAY_CONN* conn = _nerelay_conn_of_server(endpoint);
    conn->flags &= ~NERELAY_CONN_F_WRITABLE_NOW;  // this is that first event
    _nerelay_notify(conn, VS_EV_BACK_CONNECTED);
    NETEND_SetWritableHook(endpoint, _nerelay_back_writable_hook);
    return _nerelay_notify(conn, VS_EV_BACK_WRITABLE);
}

// ---- TLS handshakes ----
//
// A TLS side is a connection (CONN) over a TLS session, whose handshake the
// relay drives through the CONN's own callback before the side is watched
// like any other. The callback finds the connection in its user record,
// which closing the connection frees: it is copied first.

typedef int (*NERELAY_TLS_STEP_FN)(SSL* session);

static NERELAY_CONN* _nerelay_conn_of_user(const void* user)
{
    NERELAY_CONN* conn;
    memcpy(&conn, user, sizeof(conn));
    return conn;
}

static SSL* _nerelay_session(CONN* c) { return static_cast<SSL*>(CONN_GetSession(c)); }

// The side's handshake waits for events of its socket, its idle time
// counted from its last event.
static int _nerelay_handshake(NERELAY_CONN* conn, NETEND* side, uint32_t events, CONN_EVENT_CB callback)
{
    uint8_t user[CONN_USER_SIZE] = {};
    memcpy(user, &conn, sizeof(conn));
    int rc = CONN_SetEvent(static_cast<CONN*>(side->handle), events, callback, user);
    if (rc != 0) {
        return rc;
    }
    return NETEND_SetIdleTimeout(side, (uint32_t)conn->relay->idle_timeout);
}

// One handshake step of a side: an error, hang-up or timeout fails it; a
// step that waits waits for what it asked for. True once it is done.
static bool _nerelay_tls_step(CONN* c, uint32_t events, NERELAY_TLS_STEP_FN step, bool* failed)
{
    const int rc = (events & EV_CLOSE_MASK) ? TLS_FAILED : step(_nerelay_session(c));
    if (rc == TLS_WANT_READ || rc == TLS_WANT_WRITE) {
        *failed = CONN_ModifyEvent(c, rc == TLS_WANT_READ ? EV_READ : EV_WRITE) != 0;
        return false;
    }
    *failed = rc != TLS_DONE;
    return rc == TLS_DONE;
}

// A failed handshake ends the whole connection; the rest of the batch may
// name its descriptors.
static void _nerelay_tls_abort(NERELAY_CONN* conn)
{
    MYPOLL* poller = conn->poller;
    _nerelay_close_conn(conn);
    MyPoll_BreakDispatch(poller);
}

// ---- Real servers ----

// The server side has its transport (being connected): the virtual server
// is let go and the data hooks take over.
static void _nerelay_server_hooks(NERELAY_CONN* conn)
{
    if (conn->vs) {
        VS_Unref(conn->vs);
        conn->vs = nullptr;
    }
    NETEND_SetRecvHook(&conn->client, _nerelay_front_data_hook);
    NETEND_SetRecvHook(&conn->server, _nerelay_back_data_hook);
    NETEND_SetWritableHook(&conn->server, _nerelay_back_connected_hook);
}

// ... and the side is watched.
static int _nerelay_server_started(NERELAY_CONN* conn)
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
    // The socket's local name is read when something asks for it.
    rc = Socket_ConnectNB(fd, ntohl(conn->server_addr), ntohs(conn->server_port));
    return rc < 0 ? rc : 0;
}

// A non-blocking TCP socket for a real server, kept from programs that the
// process starts, so that its descriptor stays the only one of its file.
static int _nerelay_new_socket() { return Socket_Create(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, kModule); }

// Such a socket for conn's server side: the one made before its accept,
// else a new one; -1 recorded with the caller's function and line when
// there is none (marked on conn when descriptors ran out).
static int _nerelay_server_socket(NERELAY_CONN* conn, const char* function, int line)
{
    int fd = conn->spare_fd >= 0 ? conn->spare_fd : _nerelay_new_socket();
    conn->spare_fd = -1;
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
            conn->flags |= NERELAY_CONN_F_NO_FD;
        }
        ERR_Set(ERR_ERROR, nullptr, kModule, function, line);
    }
    return fd < 0 ? -1 : fd;
}

static int _nerelay_connect_tcp_rs(NERELAY_CONN* conn, const RS_ADDR*)
{
    int fd = _nerelay_server_socket(conn, "_nerelay_connect_tcp_rs", 326);
    if (fd < 0) {
        return -1;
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

enum { kNoConn = -1, kNoSession = -2 };

// A TLS side over the socket fd: a CONN with a session on ctx (NULL: the
// default client context) in the connection's poller becomes side's
// transport, so that closing the connection releases it. 0, or kNoConn /
// kNoSession with fd still the caller's.
static int _nerelay_tls_side(NERELAY_CONN* conn, NETEND* side, int fd, SSL_CTX* ctx)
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
// A refused server is logged with the reason.
static int _nerelay_ssl_connect_cb(CONN* c, uint32_t events, void* user)
{
    NERELAY_CONN* conn = _nerelay_conn_of_user(user);
    bool failed = false;
    if (_nerelay_tls_step(c, events, TLS_Connect, &failed)) {
        failed = _nerelay_watch(conn, &conn->server) != 0;
    } else if (failed) {
        char addr[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &conn->server_addr, addr, sizeof(addr));
        LOG_Print(LOG_LEVEL_WARN, "TLS real server %s:%u refused: %s\n", addr, ntohs(conn->server_port),
                  (events & EV_CLOSE_MASK) ? "closed or timed out" : TLS_FailureReason(_nerelay_session(c)));
    }
    if (failed) {
        _nerelay_tls_abort(conn);
    }
    return 0;
}

static const uint8_t* _nerelay_received(NERELAY_CONN* conn, int* length);

// The server name that a TLS client asked for; NULL for other clients.
static const char* _nerelay_client_sni(NERELAY_CONN* conn)
{
    const auto* c = static_cast<const CONN*>(conn->client.handle);
    const bool tls = conn->client.kind == NETEND_KIND_CONN && c && c->type == CONN_TYPE_TLS;
    return tls ? TLS_GetServerName(static_cast<SSL*>(c->session)) : nullptr;
}

// The host of the Host field of the client's request head, without its
// port (and an IPv6 address without its brackets); empty when there is
// none. False when it does not fit name.
static bool _nerelay_client_host(NERELAY_CONN* conn, char* name, size_t size)
{
    int length = 0;
    const auto* bytes = reinterpret_cast<const char*>(_nerelay_received(conn, &length));
    HTTP_RAW_REQUEST req = {};
    const int head = HTTP_GetHeadLen(bytes, length);
    if (head == 0 || HTTP_RawCheckRequest(bytes, head, &req) != 0 || !req.host.data) {
        name[0] = '\0';
        return true;
    }
    std::string_view value(req.host.data, req.host.len);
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
    const char* sni = _nerelay_client_sni(conn);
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
static int _nerelay_connect_ssl_rs(NERELAY_CONN* conn, const RS_ADDR*)
{
    int fd = _nerelay_server_socket(conn, "_nerelay_connect_ssl_rs", 398);
    if (fd < 0) {
        return -1;
    }
    int rc = _nerelay_tls_side(conn, &conn->server, fd, nullptr);
    if (rc != 0) {
        Socket_Close(fd);
        ERR_Set(ERR_ERROR, nullptr, kModule, "_nerelay_connect_ssl_rs", rc == kNoConn ? 402 : 406);
        return -1;
    }
    if (_nerelay_name_server(conn, _nerelay_session(static_cast<CONN*>(conn->server.handle))) != 0) {
        return -1;
    }
    rc = _nerelay_connect_socket(conn, fd);
    if (rc < 0) {
        return rc;
    }
    _nerelay_server_hooks(conn);
    return _nerelay_handshake(conn, &conn->server, EV_WRITE, _nerelay_ssl_connect_cb);
}

// The settings of every relayed conversation, client and server side.
static void _nerelay_kcp_settings(KCPCB* kcp)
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

// By real-server kind.
static constexpr std::array<NERELAY_CONNECT_FN, 6> kConnectByKind = {
    _nerelay_connect_tcp_rs, nullptr, nullptr, _nerelay_connect_ssl_rs, _nerelay_connect_ssl_rs, _nerelay_connect_kcp_rs,
};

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
    return TLS_GetClientHello(_nerelay_session(static_cast<CONN*>(conn->client.handle)), length);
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

// The choice of the real server and the connect. 0 connecting (or waiting
// for a descriptor), > 0 wait for more client data, < 0 the connection
// must end.
static int _nerelay_choose_rs(NERELAY_CONN* conn, VS* vs)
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
    if (rc < 0 && (conn->flags & NERELAY_CONN_F_NO_FD)) {
        conn->flags &= ~NERELAY_CONN_F_NO_FD;
        _nerelay_fd_wait(conn);
        return 0;
    }
    return rc;
}

// 0 connecting (or nothing to connect), > 0 wait for more client data,
// < 0 the connection must end.
static int _nerelay_connect_rs(NERELAY_CONN* conn, VS* vs, NERELAY*)
{
    int rc = _nerelay_notify(conn, VS_EV_FRONT_DATA);
    if (rc != 0) {
        return rc;
    }
    if (NETEND_IsClosed(&conn->server)) {
        return 0;
    }
    _nerelay_fd_wait_end(conn);   // a connection waiting for a descriptor tries again
    return _nerelay_choose_rs(conn, vs);
}

// Descriptors may have come free on poller: its connections waiting for one
// try again, the longest waiting first, until one still finds none. Not
// again from inside (a retry that fails closes its connection).
static void _nerelay_retry_fd_waits(NERELAY* relay, MYPOLL* poller)
{
    static thread_local bool t_retrying = false;
    if (t_retrying || _nerelay_fd_waits(relay).load() == 0) {
        return;
    }
    t_retrying = true;
    while (NERELAY_CONN* conn = _nerelay_take_fd_wait(relay, poller)) {
        const int rc = _nerelay_choose_rs(conn, conn->vs);
        if (rc < 0) {
            _nerelay_close_conn(conn);
        } else if (conn->flags & NERELAY_CONN_F_FD_WAIT) {
            break;
        } else {
            _nerelay_writable_now(conn);
        }
    }
    t_retrying = false;
}

// The client's first receive hook. A failed choice or connect ends the
// whole connection, also when the server socket exists already: it is
// closed here, so that the end rule finds no other side to wait for.
static int _nerelay_front_recv_cb(NETEND* endpoint)
{
    NERELAY_CONN* conn = _nerelay_conn_of_client(endpoint);
    int rc = _nerelay_connect_rs(conn, conn->vs, conn->relay);
    if (rc < 0) {
        NETEND_Close(&conn->server);
    }
    // The data hook took over with the server side: it reads these bytes too.
    if (rc == 0 && endpoint->recv_hook != _nerelay_front_recv_cb) {
        return endpoint->recv_hook(endpoint);
    }
    return rc;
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
        rc = _nerelay_connect_rs(conn, conn->vs, conn->relay);
    }
    if (rc < 0) {
        _nerelay_close_conn(conn);
        return;
    }
    _nerelay_writable_now(conn);
}

// The server handshake of a TLS client; once it is done the client side is
// watched and the choice goes on as for any client.
static int _nerelay_ssl_accept_cb(CONN* c, uint32_t events, void* user)
{
    NERELAY_CONN* conn = _nerelay_conn_of_user(user);
    bool failed = false;
    if (_nerelay_tls_step(c, events, TLS_Handshake, &failed)) {
        failed = _nerelay_watch(conn, &conn->client) != 0 || _nerelay_connect_rs(conn, conn->vs, conn->relay) < 0;
    }
    if (failed) {
        _nerelay_tls_abort(conn);
    }
    return 0;
}

// A TLS client: the ACCEPTED event, then the handshake, whatever the sign
// of a non-negative result: the choice waits for it.
static void _nerelay_start_ssl_conn(NERELAY_CONN* conn)
{
    if (_nerelay_notify(conn, VS_EV_ACCEPTED) < 0
        || _nerelay_handshake(conn, &conn->client, EV_READ, _nerelay_ssl_accept_cb) != 0) {
        _nerelay_close_conn(conn);
    }
}

// A client of a driven transport: the ACCEPTED event (with data), its
// watch, then, unless the owner serves the client itself (a positive
// result: there is no server side, and the client ends once it has
// nothing left to send), a connect to the server address and port that
// the connection already holds (no choice, no FRONT_DATA) or the choice.
// A failure closes the connection (its transport closed with it) and is
// returned; else 0.
static int _nerelay_start_driven_conn(NERELAY_CONN* conn, void* data)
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
        rc = conn->server_addr && conn->server_port ? _nerelay_connect_tcp_rs(conn, nullptr)
                                                    : _nerelay_connect_rs(conn, conn->vs, conn->relay);
    }
    if (rc < 0) {
        _nerelay_close_conn(conn);
        return rc;
    }
    return 0;
}

typedef void (*NERELAY_START_FN)(NERELAY_CONN* conn);

// By service type; the connection holds its virtual server until it starts.
static constexpr std::array<NERELAY_START_FN, VS_TYPE_COUNT> kStartByType = {
    _nerelay_start_plain_conn, _nerelay_start_plain_conn, _nerelay_start_plain_conn, _nerelay_start_plain_conn,
    _nerelay_start_ssl_conn,   _nerelay_start_plain_conn, _nerelay_start_plain_conn,
};
static_assert(std::ranges::none_of(kStartByType, [](auto fn) { return fn == nullptr; }));

static void _nerelay_start_conn(NERELAY_CONN* conn)
{
    const size_t type = conn->vs ? conn->vs->type : (size_t)VS_TYPE_TCP;
    kStartByType[type < kStartByType.size() ? type : (size_t)VS_TYPE_TCP](conn);
}

// ---- Worker pollers ----
//
// A worker's descriptor table belongs to its thread. A connection accepted
// for a worker is marked in the relay's list and the worker is woken; its
// post handler starts the connection in its own thread.

static NERELAY_CONN* _nerelay_take_handoff(NERELAY* relay, MYPOLL* poller)
{
    MUTEX_Lock(&relay->mutex, kModule, __LINE__);
    NERELAY_CONN* conn = relay->first;
    while (conn && !((conn->flags & NERELAY_CONN_F_HANDOFF) && conn->poller == poller)) {
        conn = conn->next;
    }
    if (conn) {
        conn->flags &= ~NERELAY_CONN_F_HANDOFF;
    }
    MUTEX_Unlock(&relay->mutex);
    return conn;
}

static int _nerelay_worker_post_cb(MYPOLL* poller, uint32_t, void* user)
{
    NERELAY* relay;
    memcpy(&relay, user, sizeof(relay));
    while (NERELAY_CONN* conn = _nerelay_take_handoff(relay, poller)) {
        _nerelay_start_conn(conn);
    }
    return 0;
}

static void _nerelay_handoff(NERELAY_CONN* conn)
{
    MUTEX_Lock(&conn->relay->mutex, kModule, __LINE__);
    conn->flags |= NERELAY_CONN_F_HANDOFF;
    MUTEX_Unlock(&conn->relay->mutex);
    MyPoll_PostEvent(conn->poller, 1);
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
    MYPOLL_USER_HANDLE user = {};
    user.ptr[0] = relay;
    MyPoll_SetPostHandler(poller, _nerelay_worker_post_cb, &user);
    relay->workers[relay->worker_count] = poller;
    return relay->worker_count++;
}

void NERELAY_DelWorkerPoller(NERELAY* relay, MYPOLL* poller)
{
    for (int i = 0; i < relay->worker_count; i++) {
        if (relay->workers[i] == poller) {
            relay->worker_count--;
            relay->workers[i] = relay->workers[relay->worker_count];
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

static bool _nerelay_fd_client(NERELAY_CONN* conn, int fd)
{
    if (NETEND_SetKind(&conn->client, NETEND_KIND_FD) != 0) {
        return false;
    }
    NETEND_SetFd(&conn->client, fd);
    return true;
}

// The client's CONN: a server session on the service's context over the
// accepted socket, keeping the ClientHello for the choice by server name.
static bool _nerelay_ssl_client(NERELAY_CONN* conn, int fd)
{
    if (_nerelay_tls_side(conn, &conn->client, fd, static_cast<SSL_CTX*>(conn->vs->tls_ctx)) != 0) {
        return false;
    }
    TLS_KeepClientHello(_nerelay_session(static_cast<CONN*>(conn->client.handle)));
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

// A listener of vs closed: when it was still the service's current one,
// the service is no longer open and its handle becomes none.
static void _nerelay_listener_closed(VS* vs, intptr_t handle, intptr_t none)
{
    if (vs->listen_handle == handle) {
        vs->flags &= (uint8_t)~VS_F_OPEN;
        std::atomic_ref<intptr_t>(vs->listen_handle).store(none);
    }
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

static int _nerelay_tcp_accept_cb(MYPOLL* poller, int fd, uint32_t events, MYPOLL_USER_HANDLE* handle)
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
    for (int i = 0; i < kAcceptBatch && current.load() == fd; i++) {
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
    for (int i = 0; i < kAcceptBatch && current.load() == (intptr_t)listener; i++) {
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
// virtual server. Its half-open children inherit all three, and its
// callbacks; their handshakes and its events come from the context's
// driver, on the main poller's thread.

// The listener's events: its end (it was shut down, or its engine died)
// closes it. (Its children report nothing before their handshake
// completes, and the accept callback gives them callbacks of their own.)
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
static void _nerelay_kcp_syn_target(NERELAY_CONN* conn, const KCP_ACCEPT_ENTRY* entry)
{
    const uint8_t* p = entry->payload;
    if (entry->payload_len < 12 || p[0] != 0 || p[1] != 6) {
        return;
    }
    memcpy(&conn->server_port, p + 6, sizeof(conn->server_port));
    memcpy(&conn->server_addr, p + 8, sizeof(conn->server_addr));
}

static int _nerelay_kcp_accept_cb(KCPCB* kcp, int what, KCP_ACCEPT_ENTRY* entry);

// The virtual server of the service whose listener half-opened kcp, while
// that listener still listens as the service's current one. A listener
// that is shut down leaves its half-open conversations behind: the service
// is closed then, and its virtual server may be gone.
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
static int _nerelay_kcp_accept_cb(KCPCB* kcp, int what, KCP_ACCEPT_ENTRY* entry)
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

// ---- Walks ----

int NERELAY_ForEachConn(NERELAY* relay, NERELAY_CONN_FN fn, void* user)
{
    int rc = 0;
    for (NERELAY_CONN* conn = relay->first; conn;) {
        NERELAY_CONN* next = conn->next;
        rc = fn(relay, conn, user);
        if (rc < 0) {
            break;
        }
        conn = next;
    }
    return rc;
}

// The server-side socket's local name, read once, when first asked for
// (a bound socket never has port 0).
static void _nerelay_server_local_name(NERELAY_CONN* conn)
{
    const int fd = conn->server_local_port == 0 && conn->server.kind == NETEND_KIND_FD && NETEND_IsOpen(&conn->server)
        ? NETEND_GetSocket(&conn->server) : -1;
    if (fd >= 0) {
        Socket_GetLocalAddr(fd, &conn->server_local_addr, &conn->server_local_port);
    }
}

NERELAY_CONN* NERELAY_FindConn(NERELAY* relay, uint32_t server_local_addr, uint32_t server_addr,
                               uint16_t server_local_port, uint16_t server_port)
{
    for (NERELAY_CONN* conn = relay->first; conn; conn = conn->next) {
        _nerelay_server_local_name(conn);
        if (conn->server_local_addr == server_local_addr && conn->server_addr == server_addr
            && conn->server_local_port == server_local_port && conn->server_port == server_port) {
            return conn;
        }
    }
    return nullptr;
}
