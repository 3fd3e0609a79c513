// Connections: one operations table per type. A TLS session can hold
// bytes (decrypted, or read ahead) that no socket event will ever report, and a close-notify
// that its socket did not take yet: the CONN then borrows the socket's
// writability, on top of the interest its owner asked for, to deliver the
// bytes as readable and to send the alert.
//
// A TLS record is at most as large as the write that made it, and every
// record of a socket with TCP_NODELAY leaves as a packet of its own. A
// full buffer's worth of bytes written usually has more behind it: such a
// write tells the socket that more follows (MSG_MORE), and what it holds
// leaves with the next smaller write or at the CONN's next event (its
// writability borrowed, so that this is the poller's next pass), which
// pushes it out; the records of one pass leave in full-sized packets. The
// borrow stays for one pass after a push, so that a flow of bulk passes
// keeps one registration instead of changing it twice a pass.
//
// A TLS write of two pieces (CONN_Write2: what a buffer holds, and what
// comes after it) is one record of both, up to the largest.
#include "conn_utl.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include <openssl/ssl3.h>

#include "err_utl.h"
#include "kcp_ext.h"
#include "mem_alloc.h"
#include "netend_utl.h"
#include "socket_utl.h"
#include "tls_utl.h"

static constexpr char kModule[] = "conn_utl";

// CONN state bits.
enum : uint8_t {
    CONN_S_SHUT_PENDING = 1,   // the close-notify waits for the socket to take it
    CONN_S_HELD = 2,           // the socket may hold partial packets until the next event
    CONN_S_PUSHED = 4,         // the last event pushed them: writability borrowed one more pass
};

// A TLS write at least this large (a full relay buffer) has more behind it.
static constexpr int kBulkWrite = NETEND_BUF_HIGH;
// The plain text of the largest TLS record.
static constexpr int kTlsRecordMax = SSL3_RT_MAX_PLAIN_LENGTH;

static constexpr uint32_t kClearBits = EV_READ | EV_WRITE | EV_ERROR;

struct CONN_OPS {
    int (*set_event)(CONN* conn, uint32_t events);
    int (*add)(CONN* conn, uint32_t events);
    int (*del)(CONN* conn, uint32_t events);
    int (*modify)(CONN* conn, uint32_t events);
    int (*timeout)(CONN* conn, int seconds);
    int (*reset_time)(CONN* conn, int on);
    int (*read)(CONN* conn, void* buffer, int length);
    int (*write)(CONN* conn, const void* data, int length);
    // The bytes of first, then those of second, in one call.
    int (*write2)(CONN* conn, const void* first, int first_len, const void* second, int second_len);
    int (*shutdown)(CONN* conn);
    void (*close)(CONN* conn);
    void (*del_from_poller)(CONN* conn);
    uint32_t (*events)(CONN* conn, uint32_t events);   // what the callback is told of a poller event
    const char* (*server_name)(CONN* conn);             // the name its peer asked for; NULL: none
    const char* (*failure)(CONN* conn);                 // why it failed, for the log; NULL: nothing to say
};

static SSL* _conn_ssl(CONN* conn) { return static_cast<SSL*>(conn->session); }
static KCPCB* _conn_kcp(CONN* conn) { return static_cast<KCPCB*>(conn->session); }

// ---- Sockets in the poller (types 1 and 2) ----

// The handle lives in the socket's poller record.
static int _conn_poll_cb(MYPOLL*, int, uint32_t events, MYPOLL_USER_HANDLE* handle);

static int _conn_fd_set_event(CONN* conn, uint32_t events)
{
    MYPOLL_USER_HANDLE handle = {};
    handle.ptr[0] = conn;
    return MyPoll_SetEvent(conn->poller, conn->fd, events, _conn_poll_cb, &handle);
}

static int _conn_fd_add(CONN* conn, uint32_t events) { return MyPoll_AddEvent(conn->poller, conn->fd, events); }

static int _conn_fd_del(CONN* conn, uint32_t events) { return MyPoll_DelEvent(conn->poller, conn->fd, events); }

static int _conn_fd_modify(CONN* conn, uint32_t events) { return MyPoll_ModifyEvent(conn->poller, conn->fd, events); }

static int _conn_fd_timeout(CONN* conn, int seconds)
{
    return MyPoll_SetFdTimeout(conn->poller, conn->fd, (uint32_t)seconds);
}

static int _conn_fd_reset_time(CONN* conn, int on) { return MyPoll_SetFdTimeoutRefresh(conn->poller, conn->fd, on); }

static int _conn_fd_read(CONN* conn, void* buffer, int length) { return Socket_Recv(conn->fd, buffer, length, 0); }

// Socket_Send never raises the broken-pipe signal.
static int _conn_fd_write(CONN* conn, const void* data, int length)
{
    return Socket_Send(conn->fd, data, length, 0);
}

// A transport that sends one piece a call sends the first alone: what it
// takes is still the front of the stream that the two pieces make.
template <int (*WRITE)(CONN*, const void*, int)>
static int _conn_first_piece(CONN* conn, const void* first, int first_len, const void*, int)
{
    return WRITE(conn, first, first_len);
}

static int _conn_fd_shutdown(CONN* conn) { return shutdown(conn->fd, SHUT_WR) == 0 ? 0 : -errno; }

static void _conn_fd_unwatch(CONN* conn)
{
    if (conn->fd >= 0) {
        MyPoll_DelFd(conn->poller, conn->fd);
    }
}

static void _conn_fd_close(CONN* conn)
{
    if (conn->fd >= 0) {
        MyPoll_DelFd(conn->poller, conn->fd);
        Socket_Close(conn->fd);
    }
}

static uint32_t _conn_fd_events(CONN*, uint32_t events) { return events; }

// ---- TLS sessions on sockets ----

static bool _conn_tls_holds(CONN* conn) { return conn->session && TLS_HasPending(_conn_ssl(conn)); }

// The owner's interest, and the socket's writability while it is needed
// for held decrypted bytes (read interest without write interest) or for a
// close-notify the socket has not taken.
static uint32_t _conn_tls_interest(CONN* conn)
{
    const uint32_t want = conn->want;
    const bool borrow = (conn->state & (CONN_S_SHUT_PENDING | CONN_S_HELD | CONN_S_PUSHED))
                        || ((want & EV_READ) && !(want & EV_WRITE) && _conn_tls_holds(conn));
    return want | (borrow ? (uint32_t)EV_WRITE : 0u);
}

static uint32_t _conn_registered(CONN* conn)
{
    auto* rec = static_cast<MYPOLL_FD*>(DARRAY_Get(conn->poller->fds, (uint32_t)conn->fd));
    return rec ? rec->events : 0;
}

// The socket's registration follows the interest.
static int _conn_tls_sync(CONN* conn)
{
    if (!conn->poller || conn->fd < 0) {
        return -1;
    }
    const uint32_t interest = _conn_tls_interest(conn);
    return _conn_registered(conn) == interest ? 0 : MyPoll_ModifyEvent(conn->poller, conn->fd, interest);
}

static int _conn_tls_set_event(CONN* conn, uint32_t events)
{
    conn->want = (uint8_t)events;
    return _conn_fd_set_event(conn, _conn_tls_interest(conn));
}

static int _conn_tls_add(CONN* conn, uint32_t events)
{
    conn->want = (uint8_t)(conn->want | events);
    return _conn_tls_sync(conn);
}

static int _conn_tls_del(CONN* conn, uint32_t events)
{
    conn->want = (uint8_t)(conn->want & ~events);
    return _conn_tls_sync(conn);
}

static int _conn_tls_modify(CONN* conn, uint32_t events)
{
    conn->want = (uint8_t)events;
    return _conn_tls_sync(conn);
}

static int _conn_tls_read(CONN* conn, void* buffer, int length) { return TLS_Read(_conn_ssl(conn), buffer, length); }

// Whether the socket's sends may hold back: only a socket in a poller,
// whose next event pushes what it held.
static bool _conn_tls_may_hold(CONN* conn)
{
    return conn->poller && conn->fd >= 0 && MyPoll_GetCallback(conn->poller, conn->fd);
}

// What the socket held leaves now: clearing TCP_CORK pushes the pending
// packets and changes nothing else. True when it held any.
static bool _conn_tls_push_held(CONN* conn)
{
    if (!(conn->state & CONN_S_HELD)) {
        return false;
    }
    int off = 0;
    setsockopt(conn->fd, IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
    conn->state &= (uint8_t)~CONN_S_HELD;
    return true;
}

// Nothing more follows: what the socket held leaves, and the borrow ends.
static void _conn_tls_push(CONN* conn)
{
    if (_conn_tls_push_held(conn) || (conn->state & CONN_S_PUSHED)) {
        conn->state &= (uint8_t)~CONN_S_PUSHED;
        _conn_tls_sync(conn);
    }
}

// Notes whether the socket may hold packets; the registration follows a
// change.
static void _conn_tls_mark_held(CONN* conn, bool held)
{
    if (!!(conn->state & CONN_S_HELD) != held) {
        conn->state = (uint8_t)(held ? conn->state | CONN_S_HELD : conn->state & ~CONN_S_HELD);
        _conn_tls_sync(conn);
    }
}

// A bulk write holds its packets back; a smaller one sends them with its
// own, without asking the socket (any send without the hint pushes).
static int _conn_tls_write(CONN* conn, const void* data, int length)
{
    if (length < kBulkWrite || !_conn_tls_may_hold(conn)) {
        const int n = TLS_Write(_conn_ssl(conn), data, length);
        if (n > 0) {
            _conn_tls_mark_held(conn, false);
        }
        return n;
    }
    const int n = TLS_WriteMore(_conn_ssl(conn), data, length);
    _conn_tls_mark_held(conn, true);
    return n;
}

// A TLS session makes one record of each write, so the two pieces are
// gathered into one write, up to the largest record: a copy costs less
// than a second record costs both ends. A write the session did not take
// is taken again as this same write: until then the bytes only move from
// the second piece to the first, and more can join them.
static int _conn_tls_write2(CONN* conn, const void* first, int first_len, const void* second, int second_len)
{
    if (first_len >= kTlsRecordMax || second_len <= 0) {
        return _conn_tls_write(conn, first, first_len);
    }
    thread_local std::array<char, kTlsRecordMax> record;
    const int second_take = std::min(second_len, kTlsRecordMax - first_len);
    memcpy(record.data(), first, (size_t)first_len);
    memcpy(record.data() + first_len, second, (size_t)second_take);
    return _conn_tls_write(conn, record.data(), first_len + second_take);
}

// An alert the socket did not take goes out when it is writable.
static int _conn_tls_shutdown(CONN* conn)
{
    if (conn->fd < 0) {
        return -1;
    }
    int rc = TLS_Shutdown(_conn_ssl(conn));
    _conn_tls_push(conn);
    if (rc == TLS_WANT_WRITE) {
        conn->state |= CONN_S_SHUT_PENDING;
        return _conn_tls_sync(conn);
    }
    return rc == TLS_DONE ? 0 : -1;
}

// Whether the socket's close is an abort: its owner set a zero linger, so
// that the close resets the connection.
static bool _conn_fd_aborts(int fd)
{
    linger l = {};
    socklen_t len = sizeof(l);
    return getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len) == 0 && l.l_onoff && l.l_linger == 0;
}

// The close-notify alert goes out once, without waiting, before the socket
// closes (a last try when the socket had not taken it). An abort sends
// none: the close-notify tells the peer that its stream is whole, and an
// abort is there to tell it that the stream was cut.
static void _conn_tls_close(CONN* conn)
{
    if (conn->fd >= 0) {
        MyPoll_DelFd(conn->poller, conn->fd);
        if (!_conn_fd_aborts(conn->fd)) {
            TLS_Shutdown(_conn_ssl(conn));
        }
        Socket_Close(conn->fd);
    }
    TLS_SessionFree(_conn_ssl(conn));
}

// Whether records wait to be read: in the session, or on the socket.
static bool _conn_tls_unread(CONN* conn)
{
    int queued = 0;
    return _conn_tls_holds(conn) || (ioctl(conn->fd, FIONREAD, &queued) == 0 && queued > 0);
}

// The owner hears of writability only when it asked for it; held bytes
// are readable. A socket that failed (a reset) may still hold what the
// peer sent before: the last bytes of its stream, or the alert that says
// why it gave up. While the owner reads, the failure is readable until
// they are read; the read after them gives the failure.
static uint32_t _conn_tls_events(CONN* conn, uint32_t events)
{
    conn->state = (uint8_t)(_conn_tls_push_held(conn) ? conn->state | CONN_S_PUSHED : conn->state & ~CONN_S_PUSHED);
    if ((conn->state & CONN_S_SHUT_PENDING) && (events & (EV_WRITE | EV_CLOSE_MASK))) {
        if ((events & EV_CLOSE_MASK) || TLS_Shutdown(_conn_ssl(conn)) != TLS_WANT_WRITE) {
            conn->state &= (uint8_t)~CONN_S_SHUT_PENDING;
        }
    }
    if ((events & EV_ERROR) && (conn->want & EV_READ) && _conn_tls_unread(conn)) {
        events = (events & ~(uint32_t)(EV_ERROR | EV_HANGUP)) | EV_READ;
    }
    if (!(conn->want & EV_WRITE)) {
        events &= ~(uint32_t)EV_WRITE;
    }
    if ((conn->want & EV_READ) && _conn_tls_holds(conn)) {
        events |= EV_READ;
    }
    _conn_tls_sync(conn);
    return events;
}

// The server name the client of a TLS server session asked for (SNI).
static const char* _conn_tls_server_name(CONN* conn)
{
    return conn->session ? TLS_GetServerName(_conn_ssl(conn)) : nullptr;
}

static const char* _conn_tls_failure(CONN* conn)
{
    return conn->session ? TLS_FailureReason(_conn_ssl(conn)) : nullptr;
}

// A socket's or a conversation's peer names nothing, and its failure says
// nothing more than that it failed.
static const char* _conn_no_text(CONN*) { return nullptr; }

// ---- KCP conversations (type 3) ----

static void _conn_kcp_cb(uint64_t, KCPCB* kcp, uint32_t events);

static int _conn_kcp_set_event(CONN* conn, uint32_t events)
{
    KCP_SetEventCallback(_conn_kcp(conn), _conn_kcp_cb);
    KCP_AddEvents(_conn_kcp(conn), events);
    return 0;
}

// An event-mask setter of the KCP layer as a CONN operation.
template <void (*SET)(KCPCB*, uint32_t)>
static int _conn_kcp_mask(CONN* conn, uint32_t events)
{
    SET(_conn_kcp(conn), events);
    return 0;
}

static int _conn_kcp_timeout(CONN* conn, int seconds)
{
    KCP_SetTimeoutTime(_conn_kcp(conn), (uint32_t)seconds);
    return 0;
}

static int _conn_kcp_reset_time(CONN* conn, int on)
{
    KCP_SetEventResetTime(_conn_kcp(conn), on);
    return 0;
}

static int _conn_kcp_read(CONN* conn, void* buffer, int length)
{
    return KCP_Recv(_conn_kcp(conn), static_cast<char*>(buffer), length);
}

static int _conn_kcp_write(CONN* conn, const void* data, int length)
{
    return KCP_Send(_conn_kcp(conn), static_cast<const char*>(data), length);
}

static int _conn_kcp_shutdown(CONN*) { return ERR_NOT_SUPPORT; }

static void _conn_kcp_unwatch(CONN* conn)
{
    if (conn->session) {
        KCP_SetEventCallback(_conn_kcp(conn), nullptr);
    }
}

static void _conn_kcp_close(CONN* conn)
{
    if (conn->session) {
        KCP_SetEventCallback(_conn_kcp(conn), nullptr);
        KCP_Close(_conn_kcp(conn));
    }
}

static constexpr CONN_OPS kFdOps = {
    .set_event = _conn_fd_set_event,
    .add = _conn_fd_add,
    .del = _conn_fd_del,
    .modify = _conn_fd_modify,
    .timeout = _conn_fd_timeout,
    .reset_time = _conn_fd_reset_time,
    .read = _conn_fd_read,
    .write = _conn_fd_write,
    .write2 = _conn_first_piece<_conn_fd_write>,
    .shutdown = _conn_fd_shutdown,
    .close = _conn_fd_close,
    .del_from_poller = _conn_fd_unwatch,
    .events = _conn_fd_events,
    .server_name = _conn_no_text,
    .failure = _conn_no_text,
};

static constexpr CONN_OPS kTlsOps = {
    .set_event = _conn_tls_set_event,
    .add = _conn_tls_add,
    .del = _conn_tls_del,
    .modify = _conn_tls_modify,
    .timeout = _conn_fd_timeout,
    .reset_time = _conn_fd_reset_time,
    .read = _conn_tls_read,
    .write = _conn_tls_write,
    .write2 = _conn_tls_write2,
    .shutdown = _conn_tls_shutdown,
    .close = _conn_tls_close,
    .del_from_poller = _conn_fd_unwatch,
    .events = _conn_tls_events,
    .server_name = _conn_tls_server_name,
    .failure = _conn_tls_failure,
};

static constexpr CONN_OPS kKcpOps = {
    .set_event = _conn_kcp_set_event,
    .add = _conn_kcp_mask<KCP_AddEvents>,
    .del = _conn_kcp_mask<KCP_DelEvents>,
    .modify = _conn_kcp_mask<KCP_SetEvents>,
    .timeout = _conn_kcp_timeout,
    .reset_time = _conn_kcp_reset_time,
    .read = _conn_kcp_read,
    .write = _conn_kcp_write,
    .write2 = _conn_first_piece<_conn_kcp_write>,
    .shutdown = _conn_kcp_shutdown,
    .close = _conn_kcp_close,
    .del_from_poller = _conn_kcp_unwatch,
    .events = _conn_fd_events,
    .server_name = _conn_no_text,
    .failure = _conn_no_text,
};

// By type; 0 is none.
static constexpr auto kConnOps = [] {
    std::array<const CONN_OPS*, CONN_TYPE_KCP + 1> t{};
    t[CONN_TYPE_FD] = &kFdOps;
    t[CONN_TYPE_TLS] = &kTlsOps;
    t[CONN_TYPE_KCP] = &kKcpOps;
    return t;
}();

static const CONN_OPS* _conn_ops(const CONN* conn)
{
    return conn->type < kConnOps.size() ? kConnOps[conn->type] : nullptr;
}

// The operations of the type, or NULL with the record set as the function
// and line given.
static const CONN_OPS* _conn_ops_or_fail(const CONN* conn, const char* function, int line)
{
    const CONN_OPS* ops = _conn_ops(conn);
    if (!ops) {
        ERR_Set(ERR_NOT_SUPPORT, nullptr, kModule, function, line);
    }
    return ops;
}

// The callback is the last use of the CONN: it may destroy it.
static int _conn_poll_cb(MYPOLL*, int, uint32_t events, MYPOLL_USER_HANDLE* handle)
{
    auto* conn = static_cast<CONN*>(handle->ptr[0]);
    const CONN_OPS* ops = _conn_ops(conn);
    events = ops ? ops->events(conn, events) : events;
    return events && conn->cb ? conn->cb(conn, events, conn->user) : 0;
}

static void _conn_kcp_cb(uint64_t, KCPCB* kcp, uint32_t events)
{
    auto* conn = static_cast<CONN*>(KCP_GetUser(kcp));
    if (conn && conn->cb) {
        conn->cb(conn, events, conn->user);
    }
}

// ---- Life and fields ----

CONN* CONN_Create(int type)
{
    auto* conn = static_cast<CONN*>(MEM_Malloc(sizeof(CONN), kModule, __LINE__));
    if (conn) {
        CONN_Init(conn, type);
    }
    return conn;
}

void CONN_Init(CONN* conn, int type)
{
    memset(conn, 0, sizeof(*conn));
    conn->type = (uint8_t)type;
    conn->fd = -1;
}

void CONN_Close(CONN* conn)
{
    if (!conn) {
        return;
    }
    const CONN_OPS* ops = _conn_ops(conn);
    if (ops) {
        ops->close(conn);
    }
    conn->fd = -1;
    conn->session = nullptr;
    conn->state = 0;
    conn->want = 0;
}

void CONN_Destroy(CONN* conn)
{
    if (!conn) {
        return;
    }
    CONN_Close(conn);
    MEM_Free(conn, kModule, __LINE__);
}

void CONN_SetType(CONN* conn, int type) { conn->type = (uint8_t)type; }
void CONN_SetFd(CONN* conn, int fd) { conn->fd = fd; }
void CONN_SetSession(CONN* conn, void* session) { conn->session = session; }
void* CONN_GetSession(CONN* conn) { return conn->session; }

void CONN_SetPoller(CONN* conn, MYPOLL* poller)
{
    if (conn) {
        conn->poller = poller;
    }
}

MYPOLL* CONN_GetPoller(CONN* conn) { return conn ? conn->poller : nullptr; }

int CONN_GetFd(CONN* conn) { return conn ? conn->fd : -1; }

void CONN_SetUserWord(CONN* conn, int index, uint64_t value)
{
    if (conn && index >= 0 && index < 2) {
        conn->user_words[index] = value;
    }
}

uint64_t CONN_GetUserWord(CONN* conn, int index)
{
    return conn && index >= 0 && index < 2 ? conn->user_words[index] : 0;
}

// ---- Events ----

// Runs the type's operation op; -1 for a NULL conn, -7 (recorded as the
// function and line given) for a type without operations.
template <typename OP, typename... ARGS>
static int _conn_dispatch(CONN* conn, OP CONN_OPS::*op, const char* function, int line, ARGS... args)
{
    if (!conn) {
        return -1;
    }
    const CONN_OPS* ops = _conn_ops_or_fail(conn, function, line);
    return ops ? (ops->*op)(conn, args...) : ERR_NOT_SUPPORT;
}

int CONN_SetEvent(CONN* conn, uint32_t events, CONN_EVENT_CB cb, const void* user)
{
    if (conn) {
        conn->cb = cb;
        if (user) {
            memcpy(conn->user, user, sizeof(conn->user));
        }
    }
    return _conn_dispatch(conn, &CONN_OPS::set_event, "CONN_SetEvent", 181, events);
}

int CONN_AddEvent(CONN* conn, uint32_t events)
{
    return _conn_dispatch(conn, &CONN_OPS::add, "CONN_AddEvent", 214, events);
}

int CONN_DelEvent(CONN* conn, uint32_t events)
{
    return _conn_dispatch(conn, &CONN_OPS::del, "CONN_DelEvent", 233, events);
}

int CONN_ClearEvent(CONN* conn) { return _conn_dispatch(conn, &CONN_OPS::del, "CONN_ClearEvent", 254, kClearBits); }

int CONN_ModifyEvent(CONN* conn, uint32_t events)
{
    return _conn_dispatch(conn, &CONN_OPS::modify, "CONN_ModifyEvent", 273, events);
}

int CONN_SetTimtoutTime(CONN* conn, int seconds)
{
    return _conn_dispatch(conn, &CONN_OPS::timeout, "CONN_SetTimtoutTime", 293, seconds);
}

int CONN_SetEventResetTime(CONN* conn, int on)
{
    return _conn_dispatch(conn, &CONN_OPS::reset_time, "CONN_SetEventResetTime", 313, on);
}

int CONN_DelFromPoller(CONN* conn)
{
    const CONN_OPS* ops = _conn_ops(conn);
    if (ops) {
        ops->del_from_poller(conn);
    }
    return 0;
}

// ---- Transfer ----

int CONN_Read(CONN* conn, void* buffer, int length)
{
    return _conn_dispatch(conn, &CONN_OPS::read, "CONN_Read", 333, buffer, length);
}

int CONN_Write(CONN* conn, const void* data, int length)
{
    return _conn_dispatch(conn, &CONN_OPS::write, "CONN_Write", 353, data, length);
}

int CONN_Write2(CONN* conn, const void* first, int first_len, const void* second, int second_len)
{
    return _conn_dispatch(conn, &CONN_OPS::write2, "CONN_Write2", __LINE__, first, first_len, second, second_len);
}

int CONN_WriteAll(CONN* conn, const void* data, int length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    for (int done = 0; done < length;) {
        int n = CONN_Write(conn, p + done, length - done);
        if (n < 1) {
            return n;
        }
        done += n;
    }
    return length;
}

int CONN_WriteString(CONN* conn, const char* text) { return CONN_Write(conn, text, (int)strlen(text)); }

int CONN_Pending(CONN* conn)
{
    return conn && conn->type == CONN_TYPE_TLS && conn->session ? TLS_Pending(_conn_ssl(conn)) : 0;
}

bool CONN_HasPending(CONN* conn) { return conn && conn->type == CONN_TYPE_TLS && _conn_tls_holds(conn); }

int CONN_Shutdown(CONN* conn) { return _conn_dispatch(conn, &CONN_OPS::shutdown, "CONN_Shutdown", __LINE__); }

// ---- What a CONN tells of its peer ----

// The text operation op of conn's type; NULL for no conn or a type without
// operations.
static const char* _conn_text(CONN* conn, const char* (*CONN_OPS::*op)(CONN*))
{
    const CONN_OPS* ops = conn ? _conn_ops(conn) : nullptr;
    return ops ? (ops->*op)(conn) : nullptr;
}

const char* CONN_GetServerName(CONN* conn) { return _conn_text(conn, &CONN_OPS::server_name); }

const char* CONN_FailureReason(CONN* conn) { return _conn_text(conn, &CONN_OPS::failure); }
