// The relay's connection core: the context, the connection record and its
// life, the events of a side and the one rule by which a side ends, the
// half-closed sides, the endpoint hooks, and the walks over the
// connections. Accepting clients, connecting real servers and opening
// services are the relay's other files (netend_relay_int.h).
#include "netend_relay.h"

#include <stddef.h>
#include <string.h>

#include "mem_alloc.h"
#include "netend_relay_int.h"
#include "socket_utl.h"

static constexpr char kModule[] = "netend_relay";

static constexpr uint32_t kRelayEvents = EV_READ | EV_WRITE;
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
    relay->pollers[0].poller = poller;
    relay->pollers[0].relay = relay;
    MUTEX_InitRecursive(&relay->mutex);
}

void NERELAY_SetKcpCtx(NERELAY* relay, KCPCTX* ctx) { relay->kcp = ctx; }

void NERELAY_SetUtcpCtx(NERELAY* relay, UTCPCTX* ctx) { relay->utcp = ctx; }

void NERELAY_SetFreeMng(NERELAY* relay, DEFER* defer) { relay->defer = defer; }

void NERELAY_SetIdleTimeout(NERELAY* relay, int seconds) { relay->idle_timeout = seconds; }

// ---- Queues of connections ----

void _nerelay_queue_push(NERELAY_QUEUE* q, NERELAY_CONN* conn)
{
    conn->queue = {nullptr, q->tail};
    if (q->tail) {
        q->tail->queue.next = conn;
    } else {
        q->head = conn;
    }
    q->tail = conn;
}

void _nerelay_queue_remove(NERELAY_QUEUE* q, NERELAY_CONN* conn)
{
    (conn->queue.prev ? conn->queue.prev->queue.next : q->head) = conn->queue.next;
    (conn->queue.next ? conn->queue.next->queue.prev : q->tail) = conn->queue.prev;
    conn->queue = {};
}

NERELAY_POLLER* _nerelay_home(const NERELAY_CONN* conn) { return &conn->relay->pollers[conn->home]; }

// ---- Connection records ----

NERELAY_CONN* _nerelay_conn_of_client(NETEND* endpoint)
{
    return reinterpret_cast<NERELAY_CONN*>(reinterpret_cast<char*>(endpoint) - offsetof(NERELAY_CONN, client));
}

static NERELAY_CONN* _nerelay_conn_of_server(NETEND* endpoint)
{
    return reinterpret_cast<NERELAY_CONN*>(reinterpret_cast<char*>(endpoint) - offsetof(NERELAY_CONN, server));
}

int _nerelay_notify(NERELAY_CONN* conn, int event)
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

// What becomes of a connection unlinked from the relay's list.
enum NERELAY_UNLINKED { kWasUnlinked, kToFree, kFreedAfterWalk };

// Out of the list; its next link stays as it was, for a walk that stands
// on it, and during a walk it is kept for the walk's end (linked through
// its queue link: it has left every queue). kWasUnlinked when it was
// unlinked before (its free is pending).
static NERELAY_UNLINKED _nerelay_unlink(NERELAY* relay, NERELAY_CONN* conn)
{
    MUTEX_Lock(&relay->mutex, kModule, 44);
    NERELAY_UNLINKED what = kWasUnlinked;
    if (!(conn->flags & NERELAY_CONN_F_UNLINKED)) {
        *conn->pprev = conn->next;
        if (conn->next) {
            conn->next->pprev = conn->pprev;
        }
        conn->pprev = nullptr;
        conn->flags |= NERELAY_CONN_F_UNLINKED;
        what = kToFree;
        if (relay->walks > 0) {
            conn->queue = {relay->walk_freed, nullptr};
            relay->walk_freed = conn;
            what = kFreedAfterWalk;
        }
    }
    MUTEX_Unlock(&relay->mutex);
    return what;
}

static int _nerelay_conn_free_cb(DEFER_NODE* node)
{
    auto* conn = reinterpret_cast<NERELAY_CONN*>(reinterpret_cast<char*>(node) - offsetof(NERELAY_CONN, defer_node));
    MEM_Free(conn, kModule, __LINE__);
    return 0;
}

// On the poller of the relay's record at index home.
static NERELAY_CONN* _nerelay_new_conn_on(uint8_t home, VS* vs, NERELAY* relay)
{
    MYPOLL* poller = relay->pollers[home].poller;
    if (!poller) {
        return nullptr;
    }
    auto* conn = static_cast<NERELAY_CONN*>(MEM_Malloc(sizeof(NERELAY_CONN), kModule, __LINE__));
    if (!conn) {
        return nullptr;
    }
    memset(conn, 0, sizeof(*conn));
    conn->relay = relay;
    conn->home = home;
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
NERELAY_CONN* _nerelay_new_conn(uint32_t key, VS* vs, NERELAY* relay)
{
    const uint32_t count = (uint32_t)relay->worker_count;
    return _nerelay_new_conn_on(count > 0 ? relay->worker_records[key % count] : 0, vs, relay);
}

// A client of a transport that the relay's owner drives (a KCP
// conversation, a user-space TCP connection) reports its events on the
// thread that drives the transport, the main poller's: its connection runs
// there, so that one thread serves both of its sides.
NERELAY_CONN* _nerelay_new_driven_conn(VS* vs, NERELAY* relay)
{
    return _nerelay_new_conn_on(0, vs, relay);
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

static void _nerelay_drain_end(NERELAY_CONN* conn);

// The connection leaves its queues and the relay's list before anything of
// it is torn down, so that a walk, which holds the relay's lock, never
// meets one that another thread is closing. A close from inside the close
// (its event callback's) does nothing.
void _nerelay_close_conn(NERELAY_CONN* conn)
{
    NERELAY* relay = conn->relay;
    NERELAY_POLLER* home = _nerelay_home(conn);
    _nerelay_fd_wait_end(conn);
    _nerelay_drain_end(conn);
    const NERELAY_UNLINKED what = _nerelay_unlink(relay, conn);
    if (what == kWasUnlinked) {
        return;
    }
    if (conn->vs) {
        VS_Unref(conn->vs);
        conn->vs = nullptr;
    }
    _nerelay_notify(conn, VS_EV_CLOSING);
    HTTP_FrameFini(&conn->http);
    _nerelay_close_side(conn, &conn->client);
    _nerelay_close_side(conn, &conn->server);
    NETEND_FreeBuffers(&conn->client);
    NETEND_FreeBuffers(&conn->server);
    if (what == kToFree) {
        DEFER_Free(relay->defer, &conn->defer_node, _nerelay_conn_free_cb);
    }
    _nerelay_closed_on(home);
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

// Whether the side is still to come: a server side that waits for a
// descriptor.
static bool _nerelay_to_come(const NERELAY_CONN* conn, const NETEND* side)
{
    return side == &conn->server && (conn->flags & NERELAY_CONN_F_FD_WAIT);
}

// Whether side lingers still (a lingering side that closed is done).
static bool _nerelay_lingers(const NETEND* side) { return (side->flags & NETEND_F_LINGER) && NETEND_IsOpen(side); }

static bool _nerelay_linger(NERELAY_CONN* conn, NETEND* side);

// The end rule's closing part, for the side self: its transport goes, and
// the connection with it when nothing is left to move to or from the other
// side (one still to come takes what self received once it is there),
// unless the other side lingers, or does from now on (_nerelay_linger,
// the one place that decides it). When the rest of the batch names a
// closed descriptor, the batch stops there. False when the connection
// closed or its client lingers (it may be freed).
static bool _nerelay_end_side(NERELAY_CONN* conn, NETEND* self)
{
    MYPOLL* poller = conn->poller;
    NETEND* other = self->peer;
    bool named = _nerelay_named_later(poller, self);
    _nerelay_close_side(conn, self);
    const bool gone = !_nerelay_lingers(other)
                      && ((!NETEND_IsOpen(other) && !_nerelay_to_come(conn, other))
                          || (NETEND_GetSendLen(other) == 0 && NETEND_GetRecvLen(self) == 0));
    if (gone && !_nerelay_linger(conn, other)) {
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
// there, unless dst's owner holds it while dst's own stream goes on. True
// when dst is done for: its own stream ended too, so that closing it ends
// the stream toward it as well, or the shutdown failed.
static bool _nerelay_pass_end(NETEND* src, NETEND* dst)
{
    if (!(src->flags & NETEND_F_INPUT_ENDED) || (dst->flags & NETEND_F_WRITE_SHUT) || src->rbuf.length != 0
        || dst->wbuf.length != 0 || !_nerelay_ready(dst)
        || (dst->flags & (NETEND_F_END_HELD | NETEND_F_INPUT_ENDED)) == NETEND_F_END_HELD) {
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
           || (!NETEND_IsOpen(other) && !_nerelay_to_come(conn, other) && side->wbuf.length == 0
               && other->rbuf.length == 0);
}

// ---- Lingering clients ----
//
// The relay may stop reading a client before the client's stream ended: a
// later request head was refused, and the answers under way are all that
// the client still gets (NETEND_EndInput). Once it has been sent them, a
// close of its socket with bytes it sent still unread would reset the
// connection, and throw away what the client had not acknowledged yet of
// those answers. Such a client lingers instead, as a web server's lingering
// close does: its stream ends after the answers, and what it still sends
// is read and dropped, up to NERELAY_LINGER_BYTES, for
// NERELAY_LINGER_SECONDS at most (the idle timeout when that is shorter),
// until it ends its own stream; it is closed then. A client that sends
// more than that is read no more, and pushed back: it is closed once its
// transport holds nothing unsent (checked at its poller's tick), or at the
// deadline. The connection lasts as long.
//
// Whichever side ends first, and for whatever reason of the relay's own
// (nothing left to move, the other side's end or its idle timeout), the
// client's close is decided in one place, _nerelay_linger: for a client
// that is done (_nerelay_done_side), and for the client left when the
// other side ended with nothing left to move (_nerelay_end_side). A
// client lingers only when nothing more can come for it, and never after
// a side failed (it is reset then, as the failed side was).
//
// The same holds on every transport that can tell what it holds unsent.
// One without a half-close (a user-space TCP connection) cannot end its
// stream before its close: it lingers with its stream open, and is closed
// once it holds nothing unsent (at its poller's tick, or at any of its
// events), after what it received is read and dropped, so that its close
// is an orderly end. On a poller without a timer tick, which holds any
// client for as long as it stays, a lingering client has no deadline: it
// is closed at its end, or at any of its events once its transport holds
// nothing unsent. A transport that can tell nothing (a KCP conversation,
// whose close finishes sending what it took) lingers not.

static void _nerelay_drain_tick(MYPOLL* poller, void* home);
static bool _nerelay_drain_wait(NERELAY_CONN* conn, NETEND* side);

// Whether the lingering side waits for nothing but its transport to hold
// nothing unsent, and may be seen at any of its events: its stream is
// still open, or its poller has no tick for a deadline.
static bool _nerelay_linger_untimed(const NERELAY_CONN* conn, const NETEND* side)
{
    return (side->flags & NETEND_F_LINGER_OPEN) || conn->poller->interval < 0;
}

// A lingering side that waits for its transport alone and finds it holding
// nothing unsent: what it received is dropped, so that its close leaves
// nothing unread.
static bool _nerelay_linger_over(NERELAY_CONN* conn, NETEND* side)
{
    if (!_nerelay_linger_untimed(conn, side) || NETEND_Unsent(side) != 0) {
        return false;
    }
    NETEND_DropUnread(side, NERELAY_LINGER_BYTES);
    return true;
}

// Whether side lingers from now on (or did already). One whose linger
// would wait for nothing is left with nothing unread.
static bool _nerelay_linger(NERELAY_CONN* conn, NETEND* side)
{
    if (_nerelay_lingers(side)) {
        return true;
    }
    if (side != &conn->client || !(side->flags & NETEND_F_INPUT_CUT) || (side->flags & NETEND_F_FAILED)
        || (conn->flags & NERELAY_CONN_F_RESET) || side->wbuf.length != 0 || !NETEND_IsOpen(side)) {
        return false;
    }
    const int32_t idle = conn->relay->idle_timeout;
    const uint32_t seconds = idle > 0 && idle < NERELAY_LINGER_SECONDS ? (uint32_t)idle : NERELAY_LINGER_SECONDS;
    if (NETEND_Linger(side, NERELAY_LINGER_BYTES, seconds) != 0) {
        return false;
    }
    if (_nerelay_linger_over(conn, side)) {
        return false;
    }
    if (side->flags & NETEND_F_LINGER_OPEN) {
        _nerelay_drain_wait(conn, side);   // its poller's tick looks too, not only its events
    }
    return true;
}

// The lingering client side read no more: it waits for its transport to
// hold nothing unsent, in the queue of its poller's record, whose tick
// looks. False when it need not wait, or cannot.
static bool _nerelay_drain_wait(NERELAY_CONN* conn, NETEND* side)
{
    if (conn->flags & NERELAY_CONN_F_DRAIN_WAIT) {
        return true;
    }
    if (NETEND_Unsent(side) <= 0) {
        return false;
    }
    NERELAY_POLLER* home = _nerelay_home(conn);
    if (!home->drains.head && MyPoll_AddTimeoutProcesser(home->poller, _nerelay_drain_tick, home) != 0) {
        return false;
    }
    _nerelay_queue_push(&home->drains, conn);
    conn->flags |= NERELAY_CONN_F_DRAIN_WAIT;
    return true;
}

// The connection waits no longer (it closes); the tick goes with the last.
static void _nerelay_drain_end(NERELAY_CONN* conn)
{
    if (!(conn->flags & NERELAY_CONN_F_DRAIN_WAIT)) {
        return;
    }
    conn->flags &= ~NERELAY_CONN_F_DRAIN_WAIT;
    NERELAY_POLLER* home = _nerelay_home(conn);
    _nerelay_queue_remove(&home->drains, conn);
    if (!home->drains.head) {
        MyPoll_DelTimeoutProcesser(home->poller, _nerelay_drain_tick, home);
    }
}

// The clients that wait on the poller of home and hold nothing unsent any
// more close (the one closing takes no other out of the queue).
static void _nerelay_drain_tick(MYPOLL*, void* home)
{
    NERELAY_CONN* next;
    for (NERELAY_CONN* conn = static_cast<NERELAY_POLLER*>(home)->drains.head; conn; conn = next) {
        next = conn->queue.next;
        if (NETEND_Unsent(&conn->client) <= 0) {
            NETEND_DropUnread(&conn->client, NERELAY_LINGER_BYTES);
            _nerelay_end_side(conn, &conn->client);
        }
    }
}

// An event of a lingering client: what it sends is dropped. Its end, the
// deadline, an error or a failed read close it; so does its byte bound
// passed, once its transport holds nothing unsent, and for one that waits
// for its transport alone, nothing unsent seen at the event. False when it
// closed (the connection may be freed).
static bool _nerelay_linger_event(NERELAY_CONN* conn, NETEND* self, uint32_t events)
{
    if (events & EV_HANGUP) {
        events |= EV_READ;   // the bytes before its end are read first
    }
    if (!(events & (EV_ERROR | EV_TIMEOUT))) {
        const int rc = NETEND_Pump(self, events);
        if ((rc == 0 && !_nerelay_linger_over(conn, self)) || (rc == ERR_FULL && _nerelay_drain_wait(conn, self))) {
            return true;
        }
    }
    _nerelay_end_side(conn, self);
    return false;
}

// A side that is done lingers (a client the relay stopped reading) or
// ends. False when the connection closed, or its client was left to
// linger (it may be freed).
static bool _nerelay_done_side(NERELAY_CONN* conn, NETEND* side)
{
    return _nerelay_linger(conn, side) || _nerelay_end_side(conn, side);
}

// After self's event went well: ends go on, and sides that are done go.
// False when self is done (the connection may be freed).
static bool _nerelay_settle(NERELAY_CONN* conn, NETEND* self)
{
    NETEND* other = self->peer;
    const bool other_done = _nerelay_pass_end(self, other) || _nerelay_side_done(conn, other);
    const bool self_done = _nerelay_pass_end(other, self) || _nerelay_side_done(conn, self);
    if (other_done && NETEND_IsOpen(other) && !_nerelay_done_side(conn, other)) {
        return false;
    }
    if (self_done) {
        _nerelay_done_side(conn, self);
        return false;
    }
    return true;
}

// The end rule, for the side self of conn: pump it; when it is done (an
// error, hang-up or timeout came, or the pump failed) end it. The end of
// its stream alone (-31) ends only its direction; nothing left to move
// either way (-18) is a clean end, after which a client the relay stopped
// reading lingers. A side whose transport failed (a reset, an error, a
// TLS alert or cut) has the other side end with a reset.
// True when the side goes on; after false, conn may be freed.
static bool _nerelay_side_event(NERELAY_CONN* conn, NETEND* self, uint32_t events)
{
    if (_nerelay_lingers(self)) {
        return _nerelay_linger_event(conn, self, events);
    }
    if (!(events & EV_CLOSE_MASK)) {
        int rc = NETEND_Pump(self, events);
        if (rc == ERR_PEER_CLOSED && (self->flags & NETEND_F_INPUT_ENDED)) {
            NETEND_AddPollerEvent(self->peer, EV_WRITE);  // to take the rest and pass the end on
            rc = 0;
        }
        if (rc >= 0) {
            return _nerelay_settle(conn, self);
        }
        if (rc == ERR_STOP) {
            _nerelay_done_side(conn, self);   // nothing is left to move either way: a clean end
            return false;
        }
    }
    if (self->flags & NETEND_F_FAILED) {
        conn->flags |= NERELAY_CONN_F_RESET;
        _nerelay_side_failed(conn, self, events);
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
bool _nerelay_writable_now(NERELAY_CONN* conn)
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
int _nerelay_watch(NERELAY_CONN* conn, NETEND* side)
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

// The local name of the socket under the server side (its own, or its
// TLS session's), read once (a bound socket never has port 0), and written
// under the relay's lock, under which the lookup by it reads it. A side
// whose transport has no socket has none.
static void _nerelay_server_local_name(NERELAY_CONN* conn)
{
    const int fd = conn->server_local_port == 0 ? NETEND_GetSocket(&conn->server) : -1;
    uint32_t addr = 0;
    uint16_t port = 0;
    if (fd < 0 || Socket_GetLocalAddr(fd, &addr, &port) != 0) {
        return;
    }
    MUTEX_GUARD hold(&conn->relay->mutex, kModule, __LINE__);
    conn->server_local_addr = addr;
    conn->server_local_port = port;
}

// The server side has its transport (being connected): the virtual server
// is let go and the data hooks take over. Its socket's local name is read
// when something looks the connection up by it; a worker's connection
// reads it now, for the lookup runs on another thread, and its socket
// closes on this one.
void _nerelay_server_hooks(NERELAY_CONN* conn)
{
    if (conn->poller != conn->relay->main) {
        _nerelay_server_local_name(conn);
    }
    if (conn->vs) {
        VS_Unref(conn->vs);
        conn->vs = nullptr;
    }
    NETEND_SetRecvHook(&conn->client, _nerelay_front_data_hook);
    NETEND_SetRecvHook(&conn->server, _nerelay_back_data_hook);
    NETEND_SetWritableHook(&conn->server, _nerelay_back_connected_hook);
}

// ---- Walks ----
//
// The threads of the worker pollers link and unlink connections too (a
// connection ends on its poller's thread): a walk holds the relay's lock,
// so that no other thread unlinks a connection, let alone frees it, while
// it runs, and a connection's close begins with its unlink: the walk meets
// none that another thread is tearing down. The lock is recursive: the
// callback may end the connection it is given, when that one is its own
// thread's, and its closing may close others on that thread (the
// connections waiting for a descriptor, whose retry fails). Those are
// unlinked at once but freed only once the last walk is over: the walk
// steps over them, through the next link they had when they were
// unlinked, to the connections still linked after them.

int NERELAY_ForEachConn(NERELAY* relay, NERELAY_CONN_FN fn, void* user)
{
    MUTEX_Lock(&relay->mutex, kModule, __LINE__);
    relay->walks++;
    int rc = 0;
    for (NERELAY_CONN* conn = relay->first; conn; conn = conn->next) {
        if (conn->pprev && (rc = fn(relay, conn, user)) < 0) {
            break;
        }
    }
    NERELAY_CONN* freed = nullptr;
    if (--relay->walks == 0) {
        freed = relay->walk_freed;
        relay->walk_freed = nullptr;
    }
    MUTEX_Unlock(&relay->mutex);
    while (freed) {
        NERELAY_CONN* next = freed->queue.next;
        freed->queue = {};
        DEFER_Free(relay->defer, &freed->defer_node, _nerelay_conn_free_cb);
        freed = next;
    }
    return rc;
}

struct NERELAY_SERVER_SIDE {
    uint32_t local_addr;
    uint32_t addr;
    uint16_t local_port;
    uint16_t port;
    NERELAY_CONN* found;
};

// Whether conn's server side has the four values asked for; a connection
// of the main poller reads the local name of its server side's socket
// here, the first time (the others write it under the lock as they
// connect, on their own thread: their sockets close on it). Until a
// worker's connection has written it, its server side's fields are its
// own thread's to write, and are not read.
static int _nerelay_match_server_side(NERELAY* relay, NERELAY_CONN* conn, void* user)
{
    auto* want = static_cast<NERELAY_SERVER_SIDE*>(user);
    if (conn->poller == relay->main) {
        _nerelay_server_local_name(conn);
    }
    if (conn->server_local_port == 0) {
        return 0;
    }
    if (conn->server_local_addr == want->local_addr && conn->server_addr == want->addr
        && conn->server_local_port == want->local_port && conn->server_port == want->port) {
        want->found = conn;
        return -1;
    }
    return 0;
}

NERELAY_CONN* NERELAY_FindConn(NERELAY* relay, uint32_t server_local_addr, uint32_t server_addr,
                               uint16_t server_local_port, uint16_t server_port)
{
    NERELAY_SERVER_SIDE want = {server_local_addr, server_addr, server_local_port, server_port, nullptr};
    NERELAY_ForEachConn(relay, _nerelay_match_server_side, &want);
    return want.found;
}
