// Network endpoints: buffers, events, forwarding and the pump that handles
// one transport event.
#include "netend_utl.h"

#include <limits.h>
#include <string.h>

#include <algorithm>
#include <array>

#include "err_utl.h"
#include "proxy_v2.h"

static constexpr char kModule[] = "netend_utl";

static int _netend_clamp(uint64_t n) { return n > INT_MAX ? INT_MAX : (int)n; }

static uint8_t* _netend_front(VBUF* vb) { return vb->data + vb->offset; }

static uint64_t _netend_tail_room(const VBUF* vb) { return vb->capacity - vb->offset - vb->length; }

// ---- Life and fields ----

// An endpoint holds a buffer only while it holds bytes: storage of the
// high-water size is taken when there is something to read into or to
// queue, and given back as soon as the buffer is drained, so that an idle
// connection holds none. Such blocks come and go on every request, which
// the allocator would serve on its slow path: a thread keeps a few freed
// ones for its next takers (a relayed request holds one or two, and only
// for as long as its bytes are in flight). (Not under AddressSanitizer, which is to see every
// buffer freed when it is freed.)
namespace {
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kSpareBufs = 0;
#else
constexpr uint32_t kSpareBufs = 64;
#endif

struct NetendSpares {
    std::array<uint8_t*, kSpareBufs> blocks{};
    uint32_t count = 0;
    ~NetendSpares()
    {
        while (count) {
            MEM_Free(blocks[--count], kModule, __LINE__);
        }
    }
};
thread_local NetendSpares t_netend_spares;
}  // namespace

bool NETEND_TakeBuf(VBUF* vb)
{
    if (vb->data) {
        return true;
    }
    NetendSpares& spares = t_netend_spares;
    auto* block = spares.count ? spares.blocks[--spares.count]
                               : static_cast<uint8_t*>(MEM_Malloc(NETEND_BUF_HIGH, kModule, __LINE__));
    if (!block) {
        return false;
    }
    vb->data = block;
    vb->capacity = NETEND_BUF_HIGH;
    vb->length = 0;
    vb->offset = 0;
    return true;
}

// Room for the next read, at the end of the read buffer: the free bytes
// after the data; else a buffer without storage takes a block of the
// high-water size, one below the mark grows to it, and the data moves to
// the front. The free bytes at the end, 0 when the buffer is full.
int NETEND_ReserveRecv(NETEND* endpoint)
{
    VBUF* vb = &endpoint->rbuf;
    uint64_t tail = _netend_tail_room(vb);
    if (tail > 0) {
        return _netend_clamp(tail);
    }
    if (vb->capacity == 0 && endpoint->rbuf_high == NETEND_BUF_HIGH && NETEND_TakeBuf(vb)) {
        return _netend_clamp(vb->capacity);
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

static void _netend_buf_give(VBUF* vb)
{
    NetendSpares& spares = t_netend_spares;
    const uint8_t flags = vb->flags;
    if (vb->data && vb->capacity == NETEND_BUF_HIGH && spares.count < kSpareBufs) {
        spares.blocks[spares.count++] = vb->data;
        *vb = VBUF{};
    } else {
        VBUF_Free(vb, kModule);
    }
    vb->flags = flags;
}

void NETEND_ReleaseIfEmpty(VBUF* vb)
{
    if (vb->length == 0 && vb->data) {
        _netend_buf_give(vb);
    }
}

uint32_t NETEND_SpareBufs() { return t_netend_spares.count; }

int NETEND_Init(NETEND* endpoint)
{
    memset(endpoint, 0, sizeof(*endpoint));
    endpoint->rbuf_high = NETEND_BUF_HIGH;
    endpoint->wbuf_high = NETEND_BUF_HIGH;
    endpoint->rbuf_pass = NETEND_PASS_ALL;
    return 0;
}

void NETEND_FreeBuffers(NETEND* endpoint)
{
    _netend_buf_give(&endpoint->rbuf);
    _netend_buf_give(&endpoint->wbuf);
    endpoint->rbuf.flags = 0;
    endpoint->wbuf.flags = 0;
}

void NETEND_SetFd(NETEND* endpoint, int fd) { endpoint->fd = fd; }

void NETEND_SetHandle(NETEND* endpoint, void* handle) { endpoint->handle = handle; }

void NETEND_SetRecvHook(NETEND* endpoint, NETEND_HOOK hook) { endpoint->recv_hook = hook; }

void NETEND_SetWritableHook(NETEND* endpoint, NETEND_HOOK hook) { endpoint->writable_hook = hook; }

uint64_t NETEND_GetRecvLen(const NETEND* endpoint) { return endpoint ? endpoint->rbuf.length : 0; }

uint64_t NETEND_GetSendLen(const NETEND* endpoint) { return endpoint ? endpoint->wbuf.length : 0; }

bool NETEND_IsOpen(const NETEND* endpoint)
{
    if (!endpoint || (endpoint->flags & NETEND_F_CLOSED)) {
        return false;
    }
    return NETEND_KindHasFd(endpoint->kind) ? endpoint->fd >= 0 : endpoint->handle != nullptr;
}

bool NETEND_IsClosed(const NETEND* endpoint) { return !endpoint || (endpoint->flags & NETEND_F_CLOSED); }

// ---- Events ----

// A ctrl operation on an open endpoint: -34 (recorded with function and
// line) without a ctrl operation, -1 when the endpoint is not open.
// The ctrl operation op with its argument in *value, where it may leave
// its answer.
static int _netend_ctrl_out(NETEND* endpoint, int op, int* value, const char* function, int line)
{
    if (!endpoint) {
        return -1;
    }
    if (!endpoint->ops.ctrl) {
        ERR_Set(ERR_NOT_INIT, nullptr, kModule, function, line);
        return ERR_NOT_INIT;
    }
    if (!NETEND_IsOpen(endpoint)) {
        return -1;
    }
    return endpoint->ops.ctrl(endpoint, op, value);
}

static int _netend_ctrl(NETEND* endpoint, int op, int value, const char* function, int line)
{
    return _netend_ctrl_out(endpoint, op, &value, function, line);
}

bool NETEND_ReadsTransport(const NETEND* endpoint)
{
    return !(endpoint->flags & NETEND_F_INPUT_ENDED)
           || (endpoint->flags & (NETEND_F_LINGER | NETEND_F_LINGER_FULL)) == NETEND_F_LINGER;
}

// Interest that can never be served is not asked for: writing while it is
// stopped, reading once the stream has ended. Nothing left: nothing to do.
int NETEND_AddPollerEvent(NETEND* endpoint, uint32_t bits)
{
    if (endpoint) {
        bits &= ~(((endpoint->flags & NETEND_F_WRITE_STOPPED) ? (uint32_t)EV_WRITE : 0u)
                  | (NETEND_ReadsTransport(endpoint) ? 0u : (uint32_t)EV_READ));
    }
    if (!bits && endpoint && endpoint->ops.ctrl && NETEND_IsOpen(endpoint)) {
        return 0;
    }
    return _netend_ctrl(endpoint, NETEND_CTRL_ADD, (int)bits, "NETEND_AddPollerEvent", 319);
}

int NETEND_DelPollerEvent(NETEND* endpoint, uint32_t bits)
{
    return _netend_ctrl(endpoint, NETEND_CTRL_DEL, (int)bits, "NETEND_DelPollerEvent", 341);
}

int NETEND_StopWrite(NETEND* endpoint)
{
    endpoint->flags |= NETEND_F_WRITE_STOPPED;
    NETEND_DelPollerEvent(endpoint, EV_WRITE);
    return 0;
}

int NETEND_ResumeWrite(NETEND* endpoint)
{
    endpoint->flags &= (uint16_t)~NETEND_F_WRITE_STOPPED;
    NETEND_AddPollerEvent(endpoint, EV_WRITE);
    return 0;
}

int NETEND_SetForwardMode(NETEND* endpoint, int on)
{
    endpoint->flags = (uint16_t)((endpoint->flags & ~NETEND_F_FORWARD) | ((on & 1) ? NETEND_F_FORWARD : 0));
    NETEND_AddPollerEvent(endpoint, EV_WRITE);
    return 0;
}

// The transport goes at once; the buffers stay so that the peer can still
// take what was received. The peer is woken to drain and to notice.
int NETEND_Close(NETEND* endpoint)
{
    if (!endpoint || (endpoint->flags & NETEND_F_CLOSED)) {
        return 0;
    }
    endpoint->flags |= NETEND_F_CLOSED;
    if (endpoint->ops.ctrl) {
        int none = 0;
        endpoint->ops.ctrl(endpoint, NETEND_CTRL_CLOSE, &none);
    }
    if (endpoint->peer) {
        NETEND_AddPollerEvent(endpoint->peer, EV_WRITE);
    }
    return 0;
}

int NETEND_Watch(NETEND* endpoint, uint32_t events, NETEND_EVENT_CB cb, void* owner)
{
    if (endpoint) {
        endpoint->event_cb = cb;
        endpoint->owner = owner;
    }
    return _netend_ctrl(endpoint, NETEND_CTRL_WATCH, (int)events, "NETEND_Watch", __LINE__);
}

int NETEND_SetIdleTimeout(NETEND* endpoint, uint32_t seconds)
{
    return _netend_ctrl(endpoint, NETEND_CTRL_IDLE, (int)seconds, "NETEND_SetIdleTimeout", __LINE__);
}

// Writing stops for good: nothing more may be queued or asked for.
int NETEND_Shutdown(NETEND* endpoint)
{
    if (endpoint && (endpoint->flags & NETEND_F_WRITE_SHUT)) {
        return 0;
    }
    int rc = _netend_ctrl(endpoint, NETEND_CTRL_SHUTDOWN, 0, "NETEND_Shutdown", __LINE__);
    if (rc == 0) {
        endpoint->flags |= NETEND_F_WRITE_SHUT;
        NETEND_StopWrite(endpoint);
    }
    return rc;
}

// ---- Data ----

uint64_t NETEND_GetPassLen(const NETEND* endpoint)
{
    if (endpoint->rbuf_pass == NETEND_PASS_ALL) {
        return (endpoint->flags & NETEND_F_RECV_PENDING) ? 0 : endpoint->rbuf.length;
    }
    return std::min<uint64_t>(endpoint->rbuf_pass, endpoint->rbuf.length);
}

void NETEND_SetPass(NETEND* endpoint, uint32_t pass, bool waits)
{
    endpoint->rbuf_pass = pass;
    endpoint->flags = (uint16_t)((endpoint->flags & ~NETEND_F_RECV_PENDING) | (waits ? NETEND_F_RECV_PENDING : 0));
}

// Bytes that were taken off the front come off the count of those that may.
static void _netend_taken(NETEND* endpoint, uint64_t n)
{
    VBUF_CutHead(&endpoint->rbuf, n);
    NETEND_ReleaseIfEmpty(&endpoint->rbuf);
    if (endpoint->rbuf_pass != NETEND_PASS_ALL) {
        endpoint->rbuf_pass -= (uint32_t)std::min<uint64_t>(n, endpoint->rbuf_pass);
    }
}

// Only what may be taken stays; the receive step waits no longer.
static void _netend_drop_held(NETEND* endpoint)
{
    VBUF* vb = &endpoint->rbuf;
    vb->length = NETEND_GetPassLen(endpoint);
    if (vb->length == 0) {
        vb->offset = 0;
        NETEND_ReleaseIfEmpty(vb);
    }
    NETEND_SetPass(endpoint, NETEND_PASS_ALL, false);
}

void NETEND_EndInput(NETEND* endpoint)
{
    _netend_drop_held(endpoint);
    if (!(endpoint->flags & NETEND_F_INPUT_ENDED)) {
        endpoint->flags |= NETEND_F_INPUT_ENDED | NETEND_F_INPUT_CUT;
    }
    NETEND_DelPollerEvent(endpoint, EV_READ);
}

int NETEND_Linger(NETEND* endpoint, uint32_t bytes, uint32_t seconds)
{
    const int timed = _netend_ctrl(endpoint, NETEND_CTRL_DEADLINE, (int)seconds, "NETEND_Linger", __LINE__);
    const int unsent = NETEND_Unsent(endpoint);
    if (unsent < 0) {
        return timed != 0 ? timed : unsent;
    }
    int rc = NETEND_Shutdown(endpoint);
    const bool open = rc == ERR_NOT_SUPPORT;
    if (rc != 0 && !open) {
        return rc;
    }
    endpoint->flags |= NETEND_F_LINGER | (open ? NETEND_F_LINGER_OPEN : 0);
    endpoint->linger_left = bytes;
    return NETEND_AddPollerEvent(endpoint, EV_READ | (open ? (uint32_t)EV_WRITE : 0u));
}

int NETEND_Unsent(NETEND* endpoint)
{
    int unsent = 0;
    const int rc = _netend_ctrl_out(endpoint, NETEND_CTRL_UNSENT, &unsent, "NETEND_Unsent", __LINE__);
    return rc < 0 ? rc : unsent;
}

void NETEND_HoldEnd(NETEND* endpoint, bool on)
{
    endpoint->flags = (uint16_t)((endpoint->flags & ~NETEND_F_END_HELD) | (on ? NETEND_F_END_HELD : 0));
}

int NETEND_Read(NETEND* endpoint, void* buffer, int n)
{
    if (!endpoint || !buffer || n < 0) {
        return -1;
    }
    uint64_t take = std::min<uint64_t>((uint64_t)n, NETEND_GetPassLen(endpoint));
    if (take == 0) {
        return 0;
    }
    memcpy(buffer, _netend_front(&endpoint->rbuf), take);
    _netend_taken(endpoint, take);
    if (endpoint->rbuf.length < endpoint->rbuf_high) {
        NETEND_AddPollerEvent(endpoint, EV_READ);
    }
    return (int)take;
}

int _netend_write(NETEND* endpoint, const void* data, int n, int force)
{
    if (!endpoint || !data || n < 0) {
        return -1;
    }
    if (n == 0) {
        return 0;
    }
    if (force >= 0 && endpoint->wbuf.length >= endpoint->wbuf_high) {
        return 0;
    }
    if ((uint64_t)n <= endpoint->wbuf_high) {
        NETEND_TakeBuf(&endpoint->wbuf);  // else (or failing) the buffer grows to the exact size
    }
    if (VBUF_AddData(&endpoint->wbuf, data, (uint64_t)n, kModule) != 0) {
        ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "_netend_write", 187);
        return ERR_NO_MEMORY;
    }
    NETEND_AddPollerEvent(endpoint, EV_WRITE);
    return n;
}

// One write of what the write buffer holds; only bytes the transport took
// leave the buffer.
static int _netend_send_once(NETEND* endpoint)
{
    VBUF* vb = &endpoint->wbuf;
    int n = endpoint->ops.write(endpoint, _netend_front(vb), _netend_clamp(vb->length));
    if (n > 0) {
        VBUF_CutHead(vb, std::min<uint64_t>((uint64_t)n, vb->length));
        NETEND_ReleaseIfEmpty(vb);
    } else if (n < 0) {
        endpoint->flags |= NETEND_F_FAILED;
    }
    return n;
}

int NETEND_Flush(NETEND* endpoint)
{
    if (!endpoint) {
        return -1;
    }
    int sent = 0;
    if (endpoint->wbuf.length && endpoint->ops.write) {
        sent = _netend_send_once(endpoint);
        if (sent < 0) {
            return sent;
        }
    }
    if (endpoint->wbuf.length == 0) {
        NETEND_DelPollerEvent(endpoint, EV_WRITE);
    }
    return sent;
}

// Bytes still held back by the receive step (an incomplete header, a hook
// waiting for more or holding them) are not moved.
int NETEND_Forward(NETEND* source, NETEND* target, uint32_t limit)
{
    if (!source || !target) {
        return -1;
    }
    VBUF* out = &target->wbuf;
    uint64_t n = std::min<uint64_t>(NETEND_GetPassLen(source), limit);
    if (n == 0 || !NETEND_TakeBuf(out)) {
        return 0;
    }
    n = std::min<uint64_t>(n, _netend_tail_room(out));
    if (n == 0) {
        return 0;
    }
    memcpy(out->data + out->offset + out->length, _netend_front(&source->rbuf), n);
    out->length += n;
    _netend_taken(source, n);
    NETEND_AddPollerEvent(target, EV_WRITE);
    NETEND_AddPollerEvent(source, EV_READ);
    return (int)n;
}

int NETEND_AddProxyV2Header(NETEND* endpoint, uint32_t dst_addr, uint32_t src_addr, uint16_t dst_port,
                            uint16_t src_port)
{
    NETEND_TakeBuf(&endpoint->wbuf);  // failing, the buffer grows to the exact size
    if (VBUF_ReserveHead(&endpoint->wbuf, PROXY2_IPV4_LEN) != 0) {
        return -1;
    }
    uint8_t* p = _netend_front(&endpoint->wbuf);
    PROXY2_BuildHeader(p, 1, 1, 1, PROXY2_IPV4_ADDR_LEN);
    memcpy(p + offsetof(PROXY2_HEADER, src_addr), &src_addr, 4);
    memcpy(p + offsetof(PROXY2_HEADER, dst_addr), &dst_addr, 4);
    memcpy(p + offsetof(PROXY2_HEADER, src_port), &src_port, 2);
    memcpy(p + offsetof(PROXY2_HEADER, dst_port), &dst_port, 2);
    return 0;
}

// ---- Receive step ----

static int _netend_wait(NETEND* endpoint)
{
    endpoint->flags |= NETEND_F_RECV_PENDING;
    return 1;
}

// Takes the expected header off the front of the stream. 0 once it is
// taken; the stream is then never looked at for a header again.
static int _netend_take_proxy_header(NETEND* endpoint)
{
    VBUF* vb = &endpoint->rbuf;
    if (vb->length == 0) {
        return _netend_wait(endpoint);
    }
    PROXY2_ADDR addr;
    int n = PROXY2_ParseHeader(_netend_front(vb), vb->length, &addr);
    if (n == 0) {
        return _netend_wait(endpoint);
    }
    if (n < 0) {
        // The stream is refused: none of its bytes may ever be taken.
        endpoint->flags |= NETEND_F_RECV_PENDING;
        ERR_Set(n, nullptr, kModule, "PROXY2_OnRecv", __LINE__);
        return n;
    }
    endpoint->proxy_src_addr = addr.src_addr;
    endpoint->proxy_dst_addr = addr.dst_addr;
    endpoint->proxy_src_port = addr.src_port;
    endpoint->proxy_dst_port = addr.dst_port;
    VBUF_CutHead(vb, (uint64_t)n);
    endpoint->flags |= NETEND_F_PROXY_DONE;
    return 0;
}

int PROXY2_OnRecv(NETEND* endpoint)
{
    if ((endpoint->flags & NETEND_F_PROXY_EXPECT) && !(endpoint->flags & NETEND_F_PROXY_DONE)) {
        int rc = _netend_take_proxy_header(endpoint);
        if (rc != 0) {
            return rc;
        }
    }
    endpoint->flags &= (uint16_t)~NETEND_F_RECV_PENDING;
    if (!endpoint->recv_hook) {
        return 0;
    }
    int rc = endpoint->recv_hook(endpoint);
    if (rc > 0) {
        endpoint->flags |= NETEND_F_RECV_PENDING;
    }
    return rc;
}

// ---- Pump ----

static bool _netend_recv_waiting(const NETEND* endpoint)
{
    return (endpoint->flags & NETEND_F_RECV_PENDING)
           || ((endpoint->flags & NETEND_F_PROXY_EXPECT) && !(endpoint->flags & NETEND_F_PROXY_DONE));
}

// One read into the read buffer and the receive step over it. A full
// buffer stops reading until it drains, unless the receive step still
// waits for bytes that can then never arrive (nothing of it may be taken).
// The end of the stream is noted: the endpoint is not read again, and what
// the receive step waited for more bytes of is dropped.
static int _netend_receive(NETEND* endpoint)
{
    int room = NETEND_ReserveRecv(endpoint);
    if (room < 0) {
        return room;
    }
    if (room > 0) {
        if (!endpoint->ops.read) {
            return -1;
        }
        VBUF* vb = &endpoint->rbuf;
        int n = endpoint->ops.read(endpoint, vb->data + vb->offset + vb->length, room);
        if (n == ERR_PEER_CLOSED) {
            NETEND_DelPollerEvent(endpoint, EV_READ);
            endpoint->flags |= NETEND_F_INPUT_ENDED;
            if (endpoint->flags & NETEND_F_RECV_PENDING) {
                _netend_drop_held(endpoint);
            }
        } else if (n < 0) {
            endpoint->flags |= NETEND_F_FAILED;
        }
        if (n <= 0) {
            NETEND_ReleaseIfEmpty(vb);
            return n;
        }
        VBUF_AddDataLength(vb, (uint64_t)n, kModule);
        if (PROXY2_OnRecv(endpoint) < 0) {
            return -1;
        }
        NETEND_ReleaseIfEmpty(vb);  // all of it was a PROXY v2 header
        if (vb->length < endpoint->rbuf_high) {
            return 0;
        }
    }
    if (_netend_recv_waiting(endpoint) && NETEND_GetPassLen(endpoint) == 0) {
        return ERR_FULL;
    }
    NETEND_DelPollerEvent(endpoint, EV_READ);
    return 0;
}

// The peer whose bytes this side's forward step would pull in next, when
// the transport can send them behind the write buffer's own in the same
// call; NULL else.
static NETEND* _netend_pull_source(const NETEND* endpoint)
{
    NETEND* peer = endpoint->peer;
    if (!endpoint->ops.write2 || !peer || endpoint->wbuf.length == 0 || !(endpoint->flags & NETEND_F_FORWARD)
        || (endpoint->flags & NETEND_F_WRITE_STOPPED) || NETEND_GetPassLen(peer) == 0) {
        return nullptr;
    }
    return peer;
}

// One write of the write buffer followed by what the forward step would
// move in from source once the buffer was sent (up to the high-water
// mark): the stream as a write, the forward and a second write would send
// it, without the copy and the second call. Bytes the transport took
// leave the write buffer first, then source's read buffer.
static int _netend_send_pulling(NETEND* endpoint, NETEND* source)
{
    VBUF* vb = &endpoint->wbuf;
    const uint64_t pull = std::min<uint64_t>(NETEND_GetPassLen(source), endpoint->wbuf_high);
    int n = endpoint->ops.write2(endpoint, _netend_front(vb), _netend_clamp(vb->length), _netend_front(&source->rbuf),
                                 (int)pull);
    if (n < 0) {
        endpoint->flags |= NETEND_F_FAILED;
        return n;
    }
    const uint64_t own = std::min<uint64_t>((uint64_t)n, vb->length);
    if (own) {
        VBUF_CutHead(vb, own);
        NETEND_ReleaseIfEmpty(vb);
    }
    if ((uint64_t)n > own) {
        _netend_taken(source, std::min<uint64_t>((uint64_t)n - own, pull));
        NETEND_AddPollerEvent(source, EV_READ);
    }
    return n;
}

static int _netend_send(NETEND* endpoint)
{
    NETEND* source = _netend_pull_source(endpoint);
    if (source) {
        int n = _netend_send_pulling(endpoint, source);
        if (n < 0) {
            return n;
        }
    } else if (endpoint->wbuf.length) {
        if (!endpoint->ops.write) {
            return -1;
        }
        int n = _netend_send_once(endpoint);
        if (n < 0) {
            return n;
        }
    }
    if (endpoint->wbuf.length == 0) {
        NETEND_DelPollerEvent(endpoint, EV_WRITE);
    }
    return 0;
}

// The peer will never give more: it is gone, or closed with nothing left
// that may be taken (bytes its receive step holds back never become so).
static bool _netend_peer_done(const NETEND* peer)
{
    return !peer || (NETEND_IsClosed(peer) && NETEND_GetPassLen(peer) == 0);
}

// What the transport holds is read and dropped, up to most bytes: the last
// read's result (0 nothing more now, -31 the end, a failure), or 0 once
// most bytes went.
static int _netend_drop(NETEND* endpoint, uint64_t most)
{
    char scratch[NETEND_BUF_HIGH];
    for (uint64_t dropped = 0; dropped < most;) {
        const int n = endpoint->ops.read(endpoint, scratch, (int)std::min<uint64_t>(sizeof(scratch), most - dropped));
        if (n <= 0) {
            return n;
        }
        dropped += (uint64_t)n;
    }
    return 0;
}

// What a lingering endpoint's peer still sends is read and dropped, until
// nothing more waits (0), its stream ended (-31), or a byte beyond those it
// may drop came (-15: reading stops, so that the peer is pushed back); a
// failed read is returned. Once reading stopped, only the peer's end
// (to_end, a hang-up) has what it sent before read, up to that end: the
// bytes can no longer grow.
static int _netend_drain(NETEND* endpoint, bool to_end)
{
    if (to_end) {
        return _netend_drop(endpoint, UINT64_MAX);
    }
    char scratch[NETEND_BUF_HIGH];
    for (;;) {
        const uint64_t room = std::min<uint64_t>(sizeof(scratch), (uint64_t)endpoint->linger_left + 1);
        const int n = endpoint->ops.read(endpoint, scratch, (int)room);
        if (n <= 0) {
            return n;
        }
        if ((uint32_t)n > endpoint->linger_left) {
            endpoint->linger_left = 0;
            endpoint->flags |= NETEND_F_LINGER_FULL;
            NETEND_DelPollerEvent(endpoint, EV_READ);
            return ERR_FULL;
        }
        endpoint->linger_left -= (uint32_t)n;
    }
}

void NETEND_DropUnread(NETEND* endpoint, uint32_t bytes)
{
    if (NETEND_IsOpen(endpoint) && endpoint->ops.read) {
        _netend_drop(endpoint, bytes);
    }
}

// A lingering endpoint reads only to drop: while it may, at a readable
// event; once it stopped, at its peer's end.
static int _netend_pump_lingering(NETEND* endpoint, uint32_t events)
{
    const bool full = endpoint->flags & NETEND_F_LINGER_FULL;
    if (!(events & EV_READ) || (full && !(events & EV_HANGUP)) || !NETEND_IsOpen(endpoint) || !endpoint->ops.read) {
        return 0;
    }
    return _netend_drain(endpoint, full);
}

int NETEND_Pump(NETEND* endpoint, uint32_t events)
{
    if (endpoint->flags & NETEND_F_LINGER) {
        return _netend_pump_lingering(endpoint, events);
    }
    if ((events & EV_WRITE) && endpoint->writable_hook) {
        endpoint->writable_hook(endpoint);
    }
    if ((events & EV_READ) && NETEND_IsOpen(endpoint) && !(endpoint->flags & NETEND_F_INPUT_ENDED)) {
        int rc = _netend_receive(endpoint);
        if (rc < 0) {
            return rc;
        }
    }
    if ((events & EV_WRITE) && NETEND_IsOpen(endpoint)) {
        int rc = _netend_send(endpoint);
        if (rc < 0) {
            return rc;
        }
    }
    if (endpoint->wbuf.length == 0 && _netend_peer_done(endpoint->peer)) {
        return ERR_STOP;
    }
    if (endpoint->peer && NETEND_GetPassLen(endpoint) > 0) {
        NETEND_AddPollerEvent(endpoint->peer, EV_WRITE);
    }
    if (endpoint->flags & NETEND_F_WRITE_STOPPED) {
        return 0;
    }
    if (!NETEND_IsOpen(endpoint) || endpoint->wbuf.length >= endpoint->wbuf_high) {
        return 0;
    }
    if (endpoint->flags & NETEND_F_FORWARD) {
        NETEND_Forward(endpoint->peer, endpoint, endpoint->wbuf_high);
    } else if (endpoint->writable_hook) {
        endpoint->writable_hook(endpoint);
    }
    return 0;
}
