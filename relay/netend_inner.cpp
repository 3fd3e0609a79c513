// Endpoint transports: the kind table with its adapters, the socket
// adapter, and the room for the next read.
#include <limits.h>
#include <string.h>

#include <array>

#include "conn_utl.h"
#include "err_utl.h"
#include "netend_utl.h"
#include "socket_utl.h"

static constexpr char kModule[] = "netend_inner";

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

static int _netend_fd_close(NETEND* endpoint, int*)
{
    if (endpoint->fd >= 0) {
        MyPoll_DelFd(endpoint->poller, endpoint->fd);
        Socket_Close(endpoint->fd);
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

typedef int (*NETEND_CTRL_OP)(NETEND* endpoint, int* events);
// An adapter's ctrl operations, indexed by NETEND_CTRL_*.
using NETEND_CTRL_TABLE = std::array<NETEND_CTRL_OP, 3>;

static int _netend_ctrl_by(const NETEND_CTRL_TABLE& table, NETEND* endpoint, int op, int* events)
{
    if (op < 0 || op >= (int)table.size()) {
        return 0;
    }
    return table[(size_t)op](endpoint, events);
}

static constexpr NETEND_CTRL_TABLE kFdCtrl = {_netend_fd_close, _netend_fd_add, _netend_fd_del};

static int _netend_fd_ctrl(NETEND* endpoint, int op, int* events) { return _netend_ctrl_by(kFdCtrl, endpoint, op, events); }

int NETEND_InstallFdOps(NETEND* endpoint)
{
    endpoint->ops = {_netend_fd_ctrl, _netend_fd_read, _netend_fd_write};
    return 0;
}

// ---- Connection adapter ----
//
// Only sockets and TLS sessions: a KCP conversation's read results mean
// something else, and it has an adapter of its own.

static CONN* _netend_conn(NETEND* endpoint) { return static_cast<CONN*>(endpoint->handle); }

static bool _netend_conn_usable(NETEND* endpoint, const char* function, int line)
{
    const CONN* conn = _netend_conn(endpoint);
    if (conn && (conn->type == CONN_TYPE_FD || conn->type == CONN_TYPE_TLS)) {
        return true;
    }
    ERR_Set(ERR_NOT_SUPPORT, nullptr, kModule, function, line);
    return false;
}

// -11 gives 0, any other result below 1 -1. A TLS session hands out one
// record a read, and what it decrypted beyond that no socket event will
// report: reading goes on while it holds bytes and the buffer has room.
static int _netend_conn_read(NETEND* endpoint, void* buffer, int length)
{
    if (!_netend_conn_usable(endpoint, "_netend_conn_read", __LINE__)) {
        return -1;
    }
    CONN* conn = _netend_conn(endpoint);
    auto* p = static_cast<uint8_t*>(buffer);
    int total = 0;
    while (total < length) {
        int n = CONN_Read(conn, p + total, length - total);
        if (n < 1) {
            return total ? total : (n == -11 ? 0 : -1);
        }
        total += n;
        if (CONN_Pending(conn) == 0) {
            break;
        }
    }
    return total;
}

static int _netend_conn_write(NETEND* endpoint, const void* data, int length)
{
    if (!_netend_conn_usable(endpoint, "_netend_conn_write", __LINE__)) {
        return -1;
    }
    int n = CONN_Write(_netend_conn(endpoint), data, length);
    return n == -11 ? 0 : n;
}

static int _netend_conn_close(NETEND* endpoint, int*)
{
    CONN* conn = _netend_conn(endpoint);
    if (conn) {
        CONN_DelFromPoller(conn);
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

static constexpr NETEND_CTRL_TABLE kConnCtrl = {_netend_conn_close, _netend_conn_add, _netend_conn_del};

static int _netend_conn_ctrl(NETEND* endpoint, int op, int* events)
{
    return _netend_ctrl_by(kConnCtrl, endpoint, op, events);
}

int NETEND_InstallConnOps(NETEND* endpoint)
{
    endpoint->ops = {_netend_conn_ctrl, _netend_conn_read, _netend_conn_write};
    return 0;
}

// ---- Kinds ----

static int _netend_install_none(NETEND* endpoint)
{
    endpoint->ops = {nullptr, nullptr, nullptr};
    return 0;
}

typedef int (*NETEND_INSTALL_FN)(NETEND* endpoint);

// The adapter of each kind, indexed by NETEND_KIND_*. A kind without one
// has no transport in this build (the KCP and user-space TCP adapters join
// the table with those transports).
static constexpr std::array<NETEND_INSTALL_FN, NETEND_KIND_COUNT> kKindInstall = {
    _netend_install_none,  // none
    NETEND_InstallFdOps,   // socket
    NETEND_InstallConnOps, // CONN
    _netend_install_none,  // bare socket
    nullptr,               // KCP conversation
    nullptr,               // user-space TCP
};

int NETEND_SetKind(NETEND* endpoint, int kind)
{
    if (kind < 0 || kind >= NETEND_KIND_COUNT || !kKindInstall[(size_t)kind]) {
        ERR_Set(ERR_NOT_SUPPORT, nullptr, kModule, "NETEND_SetKind", __LINE__);
        return ERR_NOT_SUPPORT;
    }
    endpoint->kind = (uint8_t)kind;
    if (kind == NETEND_KIND_FD || kind == NETEND_KIND_FD_BARE) {
        endpoint->handle = nullptr;
        endpoint->fd = -1;
    }
    return kKindInstall[(size_t)kind](endpoint);
}

// ---- Receive room ----

static int _netend_clamp(uint64_t n) { return n > INT_MAX ? INT_MAX : (int)n; }

int NETEND_ReserveRecv(NETEND* endpoint)
{
    VBUF* vb = &endpoint->rbuf;
    uint64_t tail = vb->capacity - vb->offset - vb->length;
    if (tail > 0) {
        return _netend_clamp(tail);
    }
    if (vb->capacity < endpoint->rbuf_high) {
        // On failure (recorded) the data is only moved to the front below.
        _vbuf_expand_to(vb, endpoint->rbuf_high, kNetendModule);
    }
    if (vb->offset && vb->length) {
        memmove(vb->data, vb->data + vb->offset, vb->length);
    }
    vb->offset = 0;
    return _netend_clamp(vb->capacity - vb->length);
}
