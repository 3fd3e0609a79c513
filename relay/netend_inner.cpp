// Endpoint transports: the kind table with its adapters (sockets,
// connections, KCP conversations, user-space TCP connections).
#include <errno.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>

#include "conn_utl.h"
#include "err_utl.h"
#include "kcp_ext.h"
#include "mem_alloc.h"
#include "netend_utl.h"
#include "socket_utl.h"
#include "utcp_api.h"
#include "utcp_budget.h"
#include "utcp_ev.h"

static constexpr char kModule[] = "netend_inner";
static constexpr int kAgain = -11;   // a CONN's transfer must be repeated later

// ---- Socket adapter ----

// 0 bytes from a closed peer gives -31, would-block 0.
static int _netend_fd_read(NETEND* endpoint, void* buffer, int length)
{
    return Socket_Read(endpoint->fd, buffer, length, 0);
}

// Sent without the broken-pipe signal: a reset peer gives a negative result.
static int _netend_fd_write(NETEND* endpoint, const void* data, int length)
{
    return Socket_Write(endpoint->fd, data, length, 0);
}

// Both pieces in one send, as one stream: what the socket takes is a
// prefix of first followed by second.
static int _netend_fd_write2(NETEND* endpoint, const void* first, int first_len, const void* second, int second_len)
{
    iovec iov[2] = {{const_cast<void*>(first), (size_t)first_len}, {const_cast<void*>(second), (size_t)second_len}};
    msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n = sendmsg(endpoint->fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) {
        return (int)n;
    }
    int rc = Socket_ErrnoToCode(errno);
    return rc == kAgain ? 0 : rc;
}

// The endpoint's socket is its own: no other descriptor names its file.
static int _netend_fd_close(NETEND* endpoint, int*)
{
    if (endpoint->fd >= 0) {
        MyPoll_CloseFd(endpoint->poller, endpoint->fd);
        endpoint->fd = -1;
    }
    return 0;
}

static int _netend_fd_add(NETEND* endpoint, int* events)
{
    MyPoll_AddEvent(endpoint->poller, endpoint->fd, (uint32_t)*events);
    return 0;
}

static int _netend_fd_del(NETEND* endpoint, int* events)
{
    MyPoll_DelEvent(endpoint->poller, endpoint->fd, (uint32_t)*events);
    return 0;
}

// Hands the transport's events to the endpoint's owner. A transport may
// report its end (bits of end) while bytes it received before still wait:
// until its stream has been read to the end (by its owner, or dropped
// while it lingers), such an event is a readable one, so that those bytes
// are read first and the read then gives the end.
static void _netend_deliver(NETEND* endpoint, uint32_t events, uint32_t end)
{
    if ((events & end) && NETEND_ReadsTransport(endpoint)) {
        events = (events & ~end) | EV_READ;
    }
    endpoint->event_cb(endpoint, events);
}

// A socket's events. It reports an error when it failed (a reset, a
// refused or timed-out connect): its transport failed. It hangs up once
// both of its directions are shut; a hang-up without an error is the end
// of its stream.
static void _netend_deliver_socket(NETEND* endpoint, uint32_t events)
{
    if (events & EV_ERROR) {
        endpoint->flags |= NETEND_F_FAILED;
    }
    _netend_deliver(endpoint, events, (events & EV_ERROR) ? 0u : (uint32_t)EV_HANGUP);
}

// Events of the socket go to the endpoint's owner; the handle holds the
// owner (the relay's connection) first and the endpoint in its third word.
// It lives in the descriptor's record, which the callback may free.
static int _netend_fd_event_cb(MYPOLL*, int, uint32_t events, MYPOLL_USER_HANDLE* handle)
{
    _netend_deliver_socket(static_cast<NETEND*>(handle->ptr[2]), events);
    return 0;
}

static int _netend_fd_watch(NETEND* endpoint, int* events)
{
    MYPOLL_USER_HANDLE handle = {};
    handle.ptr[0] = endpoint->owner;
    handle.ptr[2] = endpoint;
    return MyPoll_SetEvent(endpoint->poller, endpoint->fd, (uint32_t)*events, _netend_fd_event_cb, &handle);
}

// Every dispatched event of the socket restarts the count.
static int _netend_fd_idle(NETEND* endpoint, int* seconds)
{
    MyPoll_SetFdTimeout(endpoint->poller, endpoint->fd, (uint32_t)*seconds);
    MyPoll_SetFdTimeoutRefresh(endpoint->poller, endpoint->fd, *seconds != 0);
    return 0;
}

// The peer reads the end of the stream after the bytes the socket holds.
static int _netend_fd_shutdown(NETEND* endpoint, int*)
{
    return shutdown(endpoint->fd, SHUT_WR) == 0 ? 0 : -errno;
}

// A deadline in poller: counted from now, once (the events between do not
// restart it), by the poller's timer scan; refused by a poller without a
// timer tick, which never scans.
static int _netend_deadline_in(MYPOLL* poller, int fd, int seconds)
{
    if (!poller || poller->interval < 0) {
        return ERR_NOT_SUPPORT;
    }
    MyPoll_SetFdTimeout(poller, fd, (uint32_t)seconds);
    MyPoll_SetFdTimeoutRefresh(poller, fd, 0);
    return 0;
}

static int _netend_fd_deadline(NETEND* endpoint, int* seconds)
{
    return _netend_deadline_in(endpoint->poller, endpoint->fd, *seconds);
}

// What a socket sent that its peer has not acknowledged yet: its send
// queue, the end of its stream included.
static int _netend_socket_unsent(int fd, int* unsent)
{
    return ioctl(fd, SIOCOUTQ, unsent) == 0 ? 0 : -errno;
}

static int _netend_fd_unsent(NETEND* endpoint, int* unsent) { return _netend_socket_unsent(endpoint->fd, unsent); }

typedef int (*NETEND_CTRL_OP)(NETEND* endpoint, int* events);
// An adapter's ctrl operations, indexed by NETEND_CTRL_*.
using NETEND_CTRL_TABLE = std::array<NETEND_CTRL_OP, NETEND_CTRL_COUNT>;

static int _netend_ctrl_by(const NETEND_CTRL_TABLE& table, NETEND* endpoint, int op, int* events)
{
    if (op < 0 || op >= (int)table.size()) {
        return 0;
    }
    return table[(size_t)op](endpoint, events);
}

static constexpr NETEND_CTRL_TABLE kFdCtrl = {
    _netend_fd_close, _netend_fd_add,      _netend_fd_del,      _netend_fd_watch,
    _netend_fd_idle,  _netend_fd_shutdown, _netend_fd_deadline, _netend_fd_unsent,
};

static int _netend_fd_ctrl(NETEND* endpoint, int op, int* events) { return _netend_ctrl_by(kFdCtrl, endpoint, op, events); }

int NETEND_InstallFdOps(NETEND* endpoint)
{
    endpoint->ops = {_netend_fd_ctrl, _netend_fd_read, _netend_fd_write, _netend_fd_write2};
    return 0;
}

// ---- Connection adapter ----
//
// Only sockets and TLS sessions: a KCP conversation's read results mean
// something else, and it has an adapter of its own.

static CONN* _netend_conn(const NETEND* endpoint) { return static_cast<CONN*>(endpoint->handle); }

static bool _netend_conn_usable(const NETEND* endpoint, const char* function, int line)
{
    const CONN* conn = _netend_conn(endpoint);
    if (conn && (conn->type == CONN_TYPE_FD || conn->type == CONN_TYPE_TLS)) {
        return true;
    }
    ERR_Set(ERR_NOT_SUPPORT, nullptr, kModule, function, line);
    return false;
}

// Reads into buffer with read(at, room) while it has room, read gives
// bytes and more() holds; the count, and in *last the last result.
template <typename READ, typename MORE>
static int _netend_read_on(void* buffer, int length, int* last, READ read, MORE more)
{
    auto* p = static_cast<char*>(buffer);
    int total = 0;
    *last = 0;
    while (total < length && (*last = read(p + total, length - total)) > 0) {
        total += *last;
        if (!more()) {
            break;
        }
    }
    return total;
}

// -11 gives 0, the end of the stream (0: the peer's close-notify, or the
// socket's end) -31, any other result -1. A TLS session hands out one
// record a read, and what it decrypted beyond that no socket event will
// report: reading goes on while it holds bytes and the buffer has room.
static int _netend_conn_read(NETEND* endpoint, void* buffer, int length)
{
    if (!_netend_conn_usable(endpoint, "_netend_conn_read", __LINE__)) {
        return -1;
    }
    CONN* conn = _netend_conn(endpoint);
    int n;
    int total = _netend_read_on(
        buffer, length, &n, [&](char* at, int room) { return CONN_Read(conn, at, room); },
        [&] { return CONN_HasPending(conn); });
    if (total || n > 0) {
        return total;
    }
    return n == kAgain ? 0 : n == 0 ? ERR_PEER_CLOSED : -1;
}

// A write of the CONN, write(conn): -11 gives 0.
template <typename WRITE>
static int _netend_conn_send(NETEND* endpoint, WRITE write)
{
    if (!_netend_conn_usable(endpoint, "_netend_conn_write", __LINE__)) {
        return -1;
    }
    int n = write(_netend_conn(endpoint));
    return n == kAgain ? 0 : n;
}

static int _netend_conn_write(NETEND* endpoint, const void* data, int length)
{
    return _netend_conn_send(endpoint, [&](CONN* conn) { return CONN_Write(conn, data, length); });
}

// The CONN's own two-piece write (a TLS session gathers both into one
// record).
static int _netend_conn_write2(NETEND* endpoint, const void* first, int first_len, const void* second, int second_len)
{
    return _netend_conn_send(endpoint,
                             [&](CONN* conn) { return CONN_Write2(conn, first, first_len, second, second_len); });
}

// Destroying the CONN takes its socket out of the poller as well.
static int _netend_conn_close(NETEND* endpoint, int*)
{
    CONN* conn = _netend_conn(endpoint);
    if (conn) {
        CONN_Destroy(conn);
        endpoint->handle = nullptr;
    }
    return 0;
}

static int _netend_conn_add(NETEND* endpoint, int* events)
{
    if (_netend_conn_usable(endpoint, "_netend_conn_add", __LINE__)) {
        CONN_AddEvent(_netend_conn(endpoint), (uint32_t)*events);
    }
    return 0;
}

static int _netend_conn_del(NETEND* endpoint, int* events)
{
    if (_netend_conn_usable(endpoint, "_netend_conn_del", __LINE__)) {
        CONN_DelEvent(_netend_conn(endpoint), (uint32_t)*events);
    }
    return 0;
}

// The CONN's callback; its record holds the endpoint. The socket's hang-up
// is handled as the socket adapter handles it.
static int _netend_conn_event_cb(CONN*, uint32_t events, void* user)
{
    NETEND* endpoint;
    memcpy(&endpoint, user, sizeof(endpoint));
    _netend_deliver_socket(endpoint, events);
    return 0;
}

static int _netend_conn_watch(NETEND* endpoint, int* events)
{
    if (!_netend_conn_usable(endpoint, "_netend_conn_watch", __LINE__)) {
        return ERR_NOT_SUPPORT;
    }
    uint8_t user[CONN_USER_SIZE] = {};
    memcpy(user, &endpoint, sizeof(endpoint));
    return CONN_SetEvent(_netend_conn(endpoint), (uint32_t)*events, _netend_conn_event_cb, user);
}

// Every dispatched event of the socket restarts the count.
static int _netend_conn_idle(NETEND* endpoint, int* seconds)
{
    if (!_netend_conn_usable(endpoint, "_netend_conn_idle", __LINE__)) {
        return ERR_NOT_SUPPORT;
    }
    CONN_SetTimtoutTime(_netend_conn(endpoint), *seconds);
    CONN_SetEventResetTime(_netend_conn(endpoint), *seconds != 0);
    return 0;
}

// A socket's write side is shut; a TLS session sends its close-notify,
// which its peer reads as the end of the stream.
static int _netend_conn_shutdown(NETEND* endpoint, int*)
{
    if (!_netend_conn_usable(endpoint, "_netend_conn_shutdown", __LINE__)) {
        return ERR_NOT_SUPPORT;
    }
    return CONN_Shutdown(_netend_conn(endpoint));
}

// Its socket's, in the poller the socket is registered with.
static int _netend_conn_deadline(NETEND* endpoint, int* seconds)
{
    if (!_netend_conn_usable(endpoint, "_netend_conn_deadline", __LINE__)) {
        return ERR_NOT_SUPPORT;
    }
    CONN* conn = _netend_conn(endpoint);
    return _netend_deadline_in(CONN_GetPoller(conn), CONN_GetFd(conn), *seconds);
}

// Its socket's: a TLS session's records are bytes of the socket.
static int _netend_conn_unsent(NETEND* endpoint, int* unsent)
{
    if (!_netend_conn_usable(endpoint, "_netend_conn_unsent", __LINE__)) {
        return ERR_NOT_SUPPORT;
    }
    return _netend_socket_unsent(CONN_GetFd(_netend_conn(endpoint)), unsent);
}

static constexpr NETEND_CTRL_TABLE kConnCtrl = {
    _netend_conn_close, _netend_conn_add,      _netend_conn_del,      _netend_conn_watch,
    _netend_conn_idle,  _netend_conn_shutdown, _netend_conn_deadline, _netend_conn_unsent,
};

static int _netend_conn_ctrl(NETEND* endpoint, int op, int* events)
{
    return _netend_ctrl_by(kConnCtrl, endpoint, op, events);
}

int NETEND_InstallConnOps(NETEND* endpoint)
{
    endpoint->ops = {_netend_conn_ctrl, _netend_conn_read, _netend_conn_write, _netend_conn_write2};
    return 0;
}

// A KCP conversation has no end of stream of its own to send, and the
// user-space TCP stack no half-close: shutdown is refused, so that the
// owner closes such a transport once everything was taken (its end then
// follows the bytes). A conversation keeps no count of what its peer has
// not acknowledged that a linger could wait for, nor a deadline: its close
// finishes sending what it took.
static int _netend_no_end_of_stream(NETEND*, int*) { return ERR_NOT_SUPPORT; }

// An add or remove of event bits for a transport whose own call for it
// cannot fail: that call on the endpoint's handle.
template <auto Handle, auto Change>
static int _netend_change_events(NETEND* endpoint, int* events)
{
    Change(Handle(endpoint), (uint32_t)*events);
    return 0;
}

// ---- KCP adapter ----
//
// A conversation reports readiness from its context's input and tick. Its
// user pointer is the endpoint while it is watched. Its end (reset, dead
// peer, or the peer gone after closing) shows as a conversation that is
// no longer connected: what it received before is still read, then the
// read gives the end of the stream.

static KCPCB* _netend_kcp(const NETEND* endpoint) { return static_cast<KCPCB*>(endpoint->handle); }

static bool _netend_kcp_ended(KCPCB* kcp) { return KCP_GetState(kcp) == KCP_STATE_IDLE; }

// What waits, up to the room given: a stream's bytes as they come (a
// segment longer than the room gives part of itself), a conversation of
// messages whole messages while they fit. A message that does not fit the
// room left waits for it to drain; one longer than the whole read buffer
// can never be read, which ends the conversation as an error instead of
// leaving it stuck. The end of the stream is an ended conversation with
// nothing left to read.
static int _netend_kcp_read(NETEND* endpoint, void* buffer, int length)
{
    KCPCB* kcp = _netend_kcp(endpoint);
    int n;
    int total = _netend_read_on(
        buffer, length, &n, [&](char* at, int room) { return KCP_Recv(kcp, at, room); }, [] { return true; });
    if (total) {
        return total;
    }
    if (n == -3 && (uint64_t)ikcp_peeksize(kcp) > std::max<uint64_t>(endpoint->rbuf_high, (uint64_t)length)) {
        ERR_Set(ERR_TOO_LONG, "message longer than the read buffer", kModule, "_netend_kcp_read", __LINE__);
        return -1;
    }
    if (_netend_kcp_ended(kcp) && ikcp_peeksize(kcp) < 0) {
        return ERR_PEER_CLOSED;
    }
    return 0;
}

// Taken only while the send queue is below the send window, and no more
// than the window has room for: a peer that does not read holds back the
// other side's reads instead of filling memory. An ended conversation can
// deliver nothing.
static int _netend_kcp_write(NETEND* endpoint, const void* data, int length)
{
    KCPCB* kcp = _netend_kcp(endpoint);
    if (_netend_kcp_ended(kcp)) {
        return -1;
    }
    if (kcp->nsnd_que >= kcp->snd_wnd) {
        return 0;
    }
    uint64_t room = (uint64_t)(kcp->snd_wnd - kcp->nsnd_que) * kcp->mss;
    int n = KCP_Send(kcp, static_cast<const char*>(data), room < (uint64_t)length ? (int)room : length);
    return n;
}

// The conversation finishes sending what it took and is released later.
static int _netend_kcp_close(NETEND* endpoint, int*)
{
    KCPCB* kcp = _netend_kcp(endpoint);
    if (kcp) {
        KCP_MarkClosed(kcp);
        endpoint->handle = nullptr;
    }
    return 0;
}

// A dead conversation reports EV_ERROR on every tick; until its stream has
// been read to the end, that is a readable event.
static void _netend_kcp_event_cb(uint64_t, KCPCB* kcp, uint32_t events)
{
    auto* endpoint = static_cast<NETEND*>(KCP_GetUser(kcp));
    if (endpoint && endpoint->event_cb) {
        _netend_deliver(endpoint, events, EV_ERROR);
    }
}

static int _netend_kcp_watch(NETEND* endpoint, int* events)
{
    KCPCB* kcp = _netend_kcp(endpoint);
    if (KCP_GetState(kcp) > KCP_STATE_ESTABLISHED) {
        return -1;
    }
    KCP_SetUser(kcp, endpoint);
    KCP_SetEventCallback(kcp, _netend_kcp_event_cb);
    KCP_SetEvents(kcp, (uint32_t)*events);
    return 0;
}

// Every reported event restarts the count.
static int _netend_kcp_idle(NETEND* endpoint, int* seconds)
{
    KCP_SetTimeoutTime(_netend_kcp(endpoint), (uint32_t)*seconds);
    KCP_SetEventResetTime(_netend_kcp(endpoint), 1);
    return 0;
}

static constexpr NETEND_CTRL_TABLE kKcpCtrl = {
    _netend_kcp_close,
    _netend_change_events<_netend_kcp, KCP_AddEvents>,
    _netend_change_events<_netend_kcp, KCP_DelEvents>,
    _netend_kcp_watch,
    _netend_kcp_idle,
    _netend_no_end_of_stream,
    _netend_no_end_of_stream,
    _netend_no_end_of_stream,
};

static int _netend_kcp_ctrl(NETEND* endpoint, int op, int* events)
{
    return _netend_ctrl_by(kKcpCtrl, endpoint, op, events);
}

int NETEND_InstallKcpOps(NETEND* endpoint)
{
    endpoint->ops = {_netend_kcp_ctrl, _netend_kcp_read, _netend_kcp_write, nullptr};
    return 0;
}

// ---- User-space TCP adapter ----
//
// A connection of the user-space TCP stack reports readiness from its
// instance's segment input and tick, on the thread that drives the
// instance. While it is watched, its user word 0 is the endpoint and its
// event callback the adapter's. The stack's byte counts come with negative
// failures (-11 nothing now, -12, -22), so that a count of 11 stays a count.
//
// The peer's end of the stream is EV_ERROR from a connection in CLOSEWAIT
// that reported no error: what it received before is read first, then the
// read gives the end. The stack reports no room to send from that state
// on, while it still takes bytes: the write interest is served by the
// events that it keeps reporting there instead, while a send would take
// bytes. A reported error (a reset,
// or a timer that gave up) ends the connection.
//
// The stack only records an idle timeout; the adapter keeps it on the
// instance's clock, whose tick is 10 ms: one timer per endpoint, which
// every event delivered moves on.

static constexpr uint32_t kUtcpTicksPerSecond = 100;
static constexpr int kUtcpWriteRounds = 8;   // writable events given at once at most

// The idle timer of a watched endpoint, or its deadline; user word 1 of
// its connection.
struct NETEND_UTCP_IDLE {
    VCLOCK_TIMER timer;      // first: the timer's callback finds the record by it
    VCLOCK* clock;           // the instance's
    NETEND* endpoint;
    uint64_t last;           // clock tick of the last event delivered (of the arming, for a deadline)
    uint64_t ticks;          // the timeout
    bool fixed;              // a deadline: events do not move it on
};

static UTCP_TCB* _netend_utcp(const NETEND* endpoint) { return static_cast<UTCP_TCB*>(endpoint->handle); }

static NETEND_UTCP_IDLE* _netend_utcp_idle_of(UTCP_TCB* h)
{
    return static_cast<NETEND_UTCP_IDLE*>(UTCP_GetUserData(h, 1));
}

// The peer has ended its stream (nothing more will arrive) without an error.
static bool _netend_utcp_ended(const UTCP_TCB* h)
{
    return h->state >= UTCP_STATE_CLOSEWAIT && !(h->status & UTCP_ST_ERROR);
}

// Nothing queued gives 0, or the end of the stream once the peer ended it;
// every other failure -1. The state is read before the queue: a stream
// that had ended then had all of its bytes queued already.
static int _netend_utcp_read(NETEND* endpoint, void* buffer, int length)
{
    UTCP_TCB* h = _netend_utcp(endpoint);
    const bool ended = _netend_utcp_ended(h);
    int n = UTCP_Recv(h, buffer, (uint32_t)length);
    if (n > 0) {
        return n;
    }
    if (n != -UTCP_EAGAIN || (h->status & UTCP_ST_ERROR)) {
        return -1;
    }
    return ended ? ERR_PEER_CLOSED : 0;
}

// A full send queue gives 0, every other failure -1.
static int _netend_utcp_write(NETEND* endpoint, const void* data, int length)
{
    int n = UTCP_Send(_netend_utcp(endpoint), data, (uint32_t)length);
    return n >= 0 ? n : n == -UTCP_EAGAIN ? 0 : -1;
}

// The events of an open connection as the endpoint's owner reads them.
// The stack reports the peer's close on every tick: it is the end of the
// input once, and room to send only while a send would take bytes (the
// connection may still send in CLOSEWAIT), so that a peer that closed its
// side and fell silent draws no event and meets the idle timeout. Past
// CLOSEWAIT the write fails at once and the owner learns of the end from
// it.
static uint32_t _netend_utcp_events(UTCP_TCB* h, const NETEND* endpoint, uint32_t events)
{
    if (!(events & EV_ERROR) || !_netend_utcp_ended(h)) {
        return events;
    }
    events &= ~(uint32_t)EV_ERROR;
    if (!(endpoint->flags & NETEND_F_INPUT_ENDED)) {
        events |= EV_READ;
    }
    if ((h->ev_mask & EV_WRITE) && (h->state != UTCP_STATE_CLOSEWAIT || _utcp_send_room(h) > 0)) {
        events |= EV_WRITE;
    }
    return events;
}

// The stack reports room to send once a tick. While the owner still has
// bytes for the connection and the stack took some at its last event (it
// queued or sent more), the owner gets the next writable event at once, as
// a poller's next pass would give it, a bounded number of times. The
// connection's record outlives the call (the stack's read section, or the
// tick's reference); the endpoint lives while it is still the
// connection's (closing it clears user word 0).
static void _netend_utcp_event_cb(UTCP_TCB* h, uint32_t events, uint32_t, void* user[4])
{
    auto* endpoint = static_cast<NETEND*>(user[0]);
    if (!endpoint || !endpoint->event_cb) {
        return;
    }
    events = _netend_utcp_events(h, endpoint, events);
    for (int round = 0; events && round < kUtcpWriteRounds; round++) {
        if (NETEND_UTCP_IDLE* idle = _netend_utcp_idle_of(h); idle && !idle->fixed) {
            idle->last = idle->clock->now;
        }
        const uint32_t queued = h->sndq_count;
        const uint32_t sent = h->snd_nxt;
        endpoint->event_cb(endpoint, events);  // may close the connection
        if (user[0] != endpoint || !(events & EV_WRITE) || (h->sndq_count <= queued && h->snd_nxt == sent)) {
            return;
        }
        events = _netend_utcp_events(h, endpoint, _utcp_ev_poll(h)) & EV_WRITE;
    }
}

// Fires when the timeout may have passed: unless an event came since, the
// owner gets EV_TIMEOUT, and again a timeout later while nothing comes.
// The timer is armed again first, since the owner may close the endpoint.
static void _netend_utcp_idle_cb(VCLOCK_TIMER* timer, void*)
{
    auto* idle = reinterpret_cast<NETEND_UTCP_IDLE*>(timer);
    const uint64_t quiet = idle->clock->now - idle->last;
    if (quiet < idle->ticks) {
        VCLOCK_ResetTimer(idle->clock, timer, (uint32_t)(idle->ticks - quiet), 0);
        return;
    }
    idle->last = idle->clock->now;
    VCLOCK_ResetTimer(idle->clock, timer, (uint32_t)idle->ticks, 0);
    NETEND* endpoint = idle->endpoint;
    if (endpoint->event_cb) {
        endpoint->event_cb(endpoint, EV_TIMEOUT);
    }
}

static void _netend_utcp_idle_free(UTCP_TCB* h)
{
    NETEND_UTCP_IDLE* idle = _netend_utcp_idle_of(h);
    if (idle) {
        _VCLOCK_DelTimer(idle->clock, &idle->timer);
        MEM_Free(idle, kModule, __LINE__);
        UTCP_SetUserData(h, 1, nullptr);
    }
}

// Orderly: what the stack still holds to send goes before its FIN.
static int _netend_utcp_close(NETEND* endpoint, int*)
{
    UTCP_TCB* h = _netend_utcp(endpoint);
    if (h) {
        _netend_utcp_idle_free(h);
        UTCP_SetUserData(h, 0, nullptr);
        UTCP_Close(h);
        endpoint->handle = nullptr;
    }
    return 0;
}

static int _netend_utcp_watch(NETEND* endpoint, int* events)
{
    UTCP_TCB* h = _netend_utcp(endpoint);
    UTCP_SetUserData(h, 0, endpoint);
    UTCP_SetEventCallback(h, _netend_utcp_event_cb);
    UTCP_SetEvents(h, (uint32_t)*events);
    return 0;
}

// s seconds counted from now, moved on by every event unless fixed (a
// deadline). -10 when the timer cannot be had; an instance without a clock
// (which its timers need as well) cannot time anything: -34.
static int _netend_utcp_timer(NETEND* endpoint, uint32_t s, bool fixed, const char* function)
{
    UTCP_TCB* h = _netend_utcp(endpoint);
    VCLOCK* clock = h->ctx->clock;
    if (!clock) {
        ERR_Set(ERR_NOT_INIT, nullptr, kModule, function, __LINE__);
        return ERR_NOT_INIT;
    }
    NETEND_UTCP_IDLE* idle = _netend_utcp_idle_of(h);
    const uint64_t ticks = (uint64_t)s * kUtcpTicksPerSecond;
    if (idle && idle->ticks == ticks) {
        idle->fixed = fixed;
        idle->last = clock->now;  // the armed timer finds the time moved on
        return 0;
    }
    if (!idle) {
        idle = static_cast<NETEND_UTCP_IDLE*>(MEM_Malloc(sizeof(NETEND_UTCP_IDLE), kModule, __LINE__));
        if (!idle) {
            ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "_netend_utcp_idle", __LINE__);
            return ERR_NO_MEMORY;
        }
        memset(idle, 0, sizeof(*idle));
        idle->clock = clock;
        idle->endpoint = endpoint;
        VCLOCK_InitTimer(clock, &idle->timer, (uint32_t)ticks - 1, 0, 0, _netend_utcp_idle_cb, nullptr);
        UTCP_SetUserData(h, 1, idle);
    } else {
        VCLOCK_ResetTimer(clock, &idle->timer, (uint32_t)ticks, 0);
    }
    idle->ticks = ticks;
    idle->fixed = fixed;
    idle->last = clock->now;
    return 0;
}

static int _netend_utcp_idle(NETEND* endpoint, int* seconds)
{
    UTCP_TCB* h = _netend_utcp(endpoint);
    const uint32_t s = *seconds > 0 ? (uint32_t)*seconds : 0;
    UTCP_SetTimeoutTime(h, s);
    UTCP_SetEventResetTime(h, s != 0);
    if (s == 0) {
        _netend_utcp_idle_free(h);
        return 0;
    }
    return _netend_utcp_timer(endpoint, s, false, "_netend_utcp_idle");
}

// The idle timer's record, fixed: events between do not move it on.
static int _netend_utcp_deadline(NETEND* endpoint, int* seconds)
{
    return _netend_utcp_timer(endpoint, *seconds > 0 ? (uint32_t)*seconds : 1, true, "_netend_utcp_deadline");
}

// What the connection sent that its peer has not acknowledged (the
// sequence space between SND.UNA and SND.NXT, its FIN included), and the
// bytes still in its send queue. The stack's call for sending reads these
// fields on the thread that drives the instance, as this one does.
static int _netend_utcp_unsent(NETEND* endpoint, int* unsent)
{
    UTCP_TCB* h = _netend_utcp(endpoint);
    uint64_t n = h->snd_nxt - h->snd_una;
    pthread_rwlock_rdlock(&h->sndq_lock);
    for (const MBUF* p = h->sndq.head; p; p = p->next) {
        n += p->length;
    }
    pthread_rwlock_unlock(&h->sndq_lock);
    *unsent = (int)std::min<uint64_t>(n, INT32_MAX);
    return 0;
}

static constexpr NETEND_CTRL_TABLE kUtcpCtrl = {
    _netend_utcp_close,
    _netend_change_events<_netend_utcp, UTCP_AddEvents>,
    _netend_change_events<_netend_utcp, UTCP_DelEvents>,
    _netend_utcp_watch,
    _netend_utcp_idle,
    _netend_no_end_of_stream,
    _netend_utcp_deadline,
    _netend_utcp_unsent,
};

static int _netend_utcp_ctrl(NETEND* endpoint, int op, int* events)
{
    return _netend_ctrl_by(kUtcpCtrl, endpoint, op, events);
}

int NETEND_InstallUtcpOps(NETEND* endpoint)
{
    endpoint->ops = {_netend_utcp_ctrl, _netend_utcp_read, _netend_utcp_write, nullptr};
    return 0;
}

// ---- Kinds ----

static int _netend_install_none(NETEND* endpoint)
{
    endpoint->ops = {};
    return 0;
}

typedef int (*NETEND_INSTALL_FN)(NETEND* endpoint);
typedef int (*NETEND_SOCKET_FN)(const NETEND* endpoint);

static int _netend_own_socket(const NETEND* endpoint) { return endpoint->fd; }
static int _netend_conn_socket(const NETEND* endpoint) { return CONN_GetFd(_netend_conn(endpoint)); }

// One row per kind: its adapter, whether its transport is a descriptor,
// the socket under it (none: the transport has no socket), and whether the
// transport is a CONN.
struct NETEND_KIND_ROW {
    NETEND_INSTALL_FN install;
    bool fd;
    NETEND_SOCKET_FN socket;
    bool conn;
};

// Indexed by NETEND_KIND_*.
static constexpr std::array<NETEND_KIND_ROW, NETEND_KIND_COUNT> kKinds = {{
    {_netend_install_none, false, nullptr, false},               // none
    {NETEND_InstallFdOps, true, _netend_own_socket, false},      // socket
    {NETEND_InstallConnOps, false, _netend_conn_socket, true},   // CONN
    {_netend_install_none, true, _netend_own_socket, false},     // bare socket
    {NETEND_InstallKcpOps, false, nullptr, false},               // KCP conversation
    {NETEND_InstallUtcpOps, false, nullptr, false},              // user-space TCP
}};

bool NETEND_KindHasFd(int kind) { return kind >= 0 && kind < NETEND_KIND_COUNT && kKinds[(size_t)kind].fd; }

int NETEND_GetSocket(const NETEND* endpoint)
{
    if (!NETEND_IsOpen(endpoint) || endpoint->kind >= NETEND_KIND_COUNT || !kKinds[endpoint->kind].socket) {
        return -1;
    }
    return kKinds[endpoint->kind].socket(endpoint);
}

CONN* NETEND_GetConn(const NETEND* endpoint)
{
    const bool conn = NETEND_IsOpen(endpoint) && endpoint->kind < NETEND_KIND_COUNT && kKinds[endpoint->kind].conn;
    return conn ? _netend_conn(endpoint) : nullptr;
}

int NETEND_SetKind(NETEND* endpoint, int kind)
{
    if (kind < 0 || kind >= NETEND_KIND_COUNT || !kKinds[(size_t)kind].install) {
        ERR_Set(ERR_NOT_SUPPORT, nullptr, kModule, "NETEND_SetKind", __LINE__);
        return ERR_NOT_SUPPORT;
    }
    endpoint->kind = (uint8_t)kind;
    endpoint->handle = nullptr;
    if (kKinds[(size_t)kind].fd) {
        endpoint->fd = -1;
    }
    return kKinds[(size_t)kind].install(endpoint);
}
