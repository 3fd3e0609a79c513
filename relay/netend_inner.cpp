// Endpoint transports: the kind table with its adapters, the socket
// adapter, and the room for the next read.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/socket.h>

#include <array>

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

// Events of the socket go to the endpoint's owner; the handle holds the
// owner (the relay's connection) first and the endpoint in its third word.
// It lives in the descriptor's record, which the callback may free. A
// socket hangs up once both of its directions are shut, while bytes it
// received before may still wait: until its stream has been read to the
// end, a hang-up without an error is a readable event.
static int _netend_fd_event_cb(MYPOLL*, int, uint32_t events, MYPOLL_USER_HANDLE* handle)
{
    auto* endpoint = static_cast<NETEND*>(handle->ptr[2]);
    if ((events & EV_HANGUP) && !(events & EV_ERROR) && !(endpoint->flags & NETEND_F_INPUT_ENDED)) {
        events = (events & ~(uint32_t)EV_HANGUP) | EV_READ;
    }
    endpoint->event_cb(endpoint, events);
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

typedef int (*NETEND_CTRL_OP)(NETEND* endpoint, int* events);

// Indexed by NETEND_CTRL_*.
static constexpr std::array<NETEND_CTRL_OP, NETEND_CTRL_COUNT> kFdCtrl = {
    _netend_fd_close, _netend_fd_add, _netend_fd_del, _netend_fd_watch, _netend_fd_idle, _netend_fd_shutdown,
};

static int _netend_fd_ctrl(NETEND* endpoint, int op, int* events)
{
    if (op < 0 || op >= (int)kFdCtrl.size()) {
        return 0;
    }
    return kFdCtrl[(size_t)op](endpoint, events);
}

int NETEND_InstallFdOps(NETEND* endpoint)
{
    endpoint->ops = {_netend_fd_ctrl, _netend_fd_read, _netend_fd_write};
    return 0;
}

// ---- Kinds ----

static int _netend_install_none(NETEND* endpoint)
{
    endpoint->ops = {nullptr, nullptr, nullptr};
    return 0;
}

typedef int (*NETEND_INSTALL_FN)(NETEND* endpoint);

// One row per kind: its adapter, and whether its transport is a descriptor.
struct NETEND_KIND_ROW {
    NETEND_INSTALL_FN install;
    bool fd;
};

// Indexed by NETEND_KIND_*. A kind without an adapter has no transport in
// this build (the CONN, KCP and user-space TCP adapters join the table
// with those transports).
static constexpr std::array<NETEND_KIND_ROW, NETEND_KIND_COUNT> kKinds = {{
    {_netend_install_none, false},  // none
    {NETEND_InstallFdOps, true},    // socket
    {nullptr, false},               // CONN
    {_netend_install_none, true},   // bare socket
    {nullptr, false},               // KCP conversation
    {nullptr, false},               // user-space TCP
}};

bool NETEND_KindHasFd(int kind) { return kind >= 0 && kind < NETEND_KIND_COUNT && kKinds[(size_t)kind].fd; }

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
