// KCP connection layer.
#include "kcp_ext.h"

#include <string.h>

#include <algorithm>

#include "err_utl.h"
#include "ic_vorn.h"
#include "kcp_ctx_dorp.h"
#include "vclock_utl.h"

static constexpr char kModule[] = "kcp_ext";

// ---- Handshake datagrams ----

// Log words of the handshake commands 85..89.
static constexpr const char* kCmdWord[] = {"syn", "synack", "ack", "keepalive", "rst"};

static void _kcp_log(const KCPCTX* ctx, const char* dir, uint8_t cmd, uint64_t dst, uint64_t src)
{
    if (!ctx || !(ctx->flags & KCPCTX_F_LOG_HANDSHAKE) || cmd < KCP_CMD_SYN || cmd > KCP_CMD_RST) {
        return;
    }
    LOG_Print(LOG_LEVEL_DEBUG, "%s %s, dst_conv:%llx, src_conv:%llx\r\n", dir, kCmdWord[cmd - KCP_CMD_SYN],
              (unsigned long long)dst, (unsigned long long)src);
}

// A bare header of the handshake; only dst_conv, src_conv, cmd and len set.
static void _kcp_put_hdr(char* out, uint64_t dst, uint64_t src, uint8_t cmd, uint32_t len)
{
    KCP_SEG seg;
    memset(&seg, 0, sizeof(seg));
    seg.peer_conv = dst;
    seg.conv = src;
    seg.cmd = cmd;
    seg.len = len;
    ikcp_encode_seg(out, &seg);
}

static void _kcp_send_ctl(KCPCB* kcp, uint8_t cmd)
{
    if (!kcp->output) {
        return;
    }
    char buf[KCP_OVERHEAD + KCP_SYN_PAYLOAD_MAX];
    uint64_t dst = cmd == KCP_CMD_SYN ? kcp->dst_conv : kcp->peer_conv;
    uint32_t len = 0;
    if (cmd == KCP_CMD_SYN && kcp->syn_data && kcp->syn_len) {
        len = kcp->syn_len;
        memcpy(buf + KCP_OVERHEAD, kcp->syn_data, len);
    }
    _kcp_put_hdr(buf, dst, kcp->conv, cmd, len);
    _kcp_log(kcp->ctx, "Send", cmd, dst, kcp->conv);
    kcp->output(buf, (int)(KCP_OVERHEAD + len), kcp, kcp->user);
}

void _kcp_send_rst(KCPCTX* ctx, uint32_t src_addr, uint16_t src_port, const char* data)
{
    if ((uint8_t)data[offsetof(KCP_SEG_HDR, cmd)] == KCP_CMD_RST || !ctx->output) {
        return;
    }
    char buf[KCP_OVERHEAD];
    memset(buf, 0, sizeof(buf));
    // The ids are copied as they stand, swapped.
    memcpy(buf + offsetof(KCP_SEG_HDR, dst_conv), data + offsetof(KCP_SEG_HDR, src_conv), 8);
    memcpy(buf + offsetof(KCP_SEG_HDR, src_conv), data + offsetof(KCP_SEG_HDR, dst_conv), 8);
    buf[offsetof(KCP_SEG_HDR, cmd)] = (char)KCP_CMD_RST;
    _kcp_log(ctx, "Send", KCP_CMD_RST, ikcp_get_dst_conv(buf), ikcp_get_src_conv(buf));
    KCP_RST_ADDR to = {src_addr, src_port};
    ctx->output(buf, sizeof(buf), nullptr, &to);
}

// ---- Half-open children of a listener ----

static void _kcp_ho_unlink(KCPCB* child)
{
    KCPCB* l = child->ho_listener;
    if (!l) {
        return;
    }
    (child->ho_prev ? child->ho_prev->ho_next : l->ho_first) = child->ho_next;
    (child->ho_next ? child->ho_next->ho_prev : l->ho_last) = child->ho_prev;
    l->ho_count--;
    child->ho_listener = child->ho_prev = child->ho_next = nullptr;
}

static void _kcp_ho_link(KCPCB* listener, KCPCB* child)
{
    child->ho_listener = listener;
    child->ho_prev = listener->ho_last;
    child->ho_next = nullptr;
    (listener->ho_last ? listener->ho_last->ho_next : listener->ho_first) = child;
    listener->ho_last = child;
    listener->ho_count++;
}

// A listener that goes away leaves its children to run on their own.
static void _kcp_ho_detach_all(KCPCB* listener)
{
    while (listener->ho_first) {
        _kcp_ho_unlink(listener->ho_first);
    }
}

static void _kcp_drop_accept_entry(KCPCB* kcp)
{
    KCPCTX_DelFromAcceptTbl(kcp->ctx, kcp->dst_conv, kcp->peer_conv, kcp->src_addr, kcp->src_port);
}

// A half-open child that dies is released here: nobody above knows it.
static void _kcp_release_half_open(KCPCB* child)
{
    _kcp_drop_accept_entry(child);
    _kcp_ho_unlink(child);
    KCPCTX_RemoveKcp(child->ctx, child->conv);
}

// ---- Events ----

// Leading messages without bytes carry nothing to read; they must not
// hide the data behind them.
static void _kcp_skip_empty(KCPCB* kcp)
{
    while (ikcp_peeksize(kcp) == 0) {
        ikcp_recv(kcp, nullptr, 0);
    }
}

static uint32_t _kcp_readiness(KCPCB* kcp)
{
    _kcp_skip_empty(kcp);
    uint32_t ev = 0;
    if (ikcp_peeksize(kcp) > 0) {
        ev |= KCP_EV_READ;
    }
    if (kcp->nsnd_que < kcp->snd_wnd) {
        ev |= KCP_EV_WRITE;
    }
    return ev & kcp->event_mask;
}

// Applies the inactivity timeout to what is ready: a non-empty result
// restarts the timeout; an empty one becomes EV_TIMEOUT once it ran out.
static uint32_t _kcp_timed(KCPCB* kcp, uint32_t ev)
{
    if (!(kcp->flags & KCP_F_TIMEOUT)) {
        return ev;
    }
    uint64_t now = VCLOCK_ReadTsc();
    if (ev) {
        kcp->last_event_tsc = now;
        return ev;
    }
    if (now - kcp->last_event_tsc > (uint64_t)kcp->timeout * g_tsc_hz) {
        kcp->last_event_tsc = now;
        return KCP_EV_TIMEOUT;
    }
    return 0;
}

uint32_t KCP_PollEvents(KCPCB* kcp)
{
    if (kcp->engine_state < 0) {
        return KCP_EV_ERROR;
    }
    uint32_t ev = kcp->state == KCP_STATE_ESTABLISHED ? _kcp_readiness(kcp) : 0;
    return _kcp_timed(kcp, ev);
}

// Reports to the event callback; the last use of the block in the caller,
// since the callback may close it. Half-open children report nothing.
static void _kcp_report(KCPCB* kcp)
{
    if (!kcp->event_cb || kcp->state == KCP_STATE_HALF_OPEN) {
        return;
    }
    uint32_t ev = KCP_PollEvents(kcp);
    if (ev) {
        kcp->event_cb(kcp->conv, kcp, ev);
    }
}

// ---- Opening and closing ----

static KCPCB* _kcp_new_block(KCPCTX* ctx, uint64_t id, void* user)
{
    KCPCB* kcp = ikcp_create(id, user);
    if (!kcp) {
        KCPCTX_FreeConv(ctx, id);
        return nullptr;
    }
    KCPCTX_AssignKcp(ctx, id, kcp);
    kcp->ctx = ctx;
    kcp->output = ctx->output;
    return kcp;
}

KCPCB* KCP_OpenListen(KCPCTX* ctx, uint64_t id, void* user)
{
    if (id == 0) {
        // Id 0 would reserve a fresh id that no SYN can name.
        ERR_Set(ERR_BAD_PARAMS, "listener id 0", kModule, "KCP_OpenListen", __LINE__);
        return nullptr;
    }
    if (KCPCTX_ReserveConv(ctx, id) != id) {
        return nullptr;
    }
    KCPCB* kcp = _kcp_new_block(ctx, id, user);
    if (kcp) {
        kcp->state = KCP_STATE_LISTEN;
        kcp->dst_conv = id;
        kcp->ho_limit = KCP_HALF_OPEN_LIMIT_DEFAULT;
    }
    return kcp;
}

KCPCB* KCP_OpenClient(KCPCTX* ctx, void* user)
{
    uint64_t id = KCPCTX_AllocConv(ctx);
    if (!id) {
        return nullptr;
    }
    KCPCB* kcp = _kcp_new_block(ctx, id, user);
    if (kcp) {
        kcp->state = KCP_STATE_IDLE;
    }
    return kcp;
}

int KCP_Connect(KCPCB* kcp, uint64_t dst_conv)
{
    if (kcp->state != KCP_STATE_IDLE || kcp->engine_state < 0) {
        ERR_Set(-3, nullptr, kModule, "KCP_Connect", 440);
        return -3;
    }
    kcp->state = KCP_STATE_SYN_SENT;
    kcp->dst_conv = dst_conv;
    // A client that knows where its datagrams go takes its answers only from
    // there: a SYNACK from elsewhere cannot claim the conversation.
    if (kcp->remote_addr && kcp->remote_port) {
        kcp->src_addr = kcp->remote_addr;
        kcp->src_port = (uint16_t)kcp->remote_port;
        kcp->flags |= KCP_F_PEER_BOUND;
    }
    if (kcp->tick % KCP_HANDSHAKE_REPEAT == 0) {
        _kcp_send_ctl(kcp, KCP_CMD_SYN);
    }
    return 0;
}

void KCP_SetSynData(KCPCB* kcp, const void* data, uint8_t len)
{
    kcp->syn_data = data;
    kcp->syn_len = len;
}

// What a block leaves behind when it stops being a listener or a child.
static void _kcp_leave_role(KCPCB* kcp)
{
    if (kcp->state == KCP_STATE_LISTEN) {
        _kcp_ho_detach_all(kcp);
    } else if (kcp->state == KCP_STATE_HALF_OPEN) {
        _kcp_drop_accept_entry(kcp);
        _kcp_ho_unlink(kcp);
    }
}

void KCP_MarkClosed(KCPCB* kcp)
{
    _kcp_leave_role(kcp);
    kcp->state = KCP_STATE_CLOSED;
    kcp->event_cb = nullptr;
    kcp->state_cb = nullptr;
    kcp->user = nullptr;
    kcp->event_mask = 0;
}

void KCP_Close(KCPCB* kcp)
{
    KCP_MarkClosed(kcp);
    KCPCTX_RemoveKcp(kcp->ctx, kcp->conv);
}

void KCP_Shutdown(KCPCB* kcp)
{
    switch (kcp->state) {
    case KCP_STATE_HALF_OPEN:
        _kcp_release_half_open(kcp);
        return;
    case KCP_STATE_CLOSED:
        KCPCTX_RemoveKcp(kcp->ctx, kcp->conv);
        return;
    default:
        _kcp_leave_role(kcp);
        kcp->state = KCP_STATE_IDLE;  // a dead engine already said so
        _ikcp_set_dead(kcp);
        return;
    }
}

void KCP_Release(KCPCB* kcp)
{
    _kcp_ho_detach_all(kcp);
    _kcp_ho_unlink(kcp);
    ikcp_release(kcp);
}

// ---- Data ----

int KCP_Send(KCPCB* kcp, const char* data, int len) { return ikcp_send(kcp, data, len); }

int KCP_Recv(KCPCB* kcp, char* buffer, int len)
{
    _kcp_skip_empty(kcp);
    return ikcp_recv(kcp, buffer, len);
}

// ---- Settings and queries ----

static bool _kcp_open_state(const KCPCB* kcp) { return kcp->state <= KCP_STATE_ESTABLISHED; }

void KCP_SetUser(KCPCB* kcp, void* user) { kcp->user = user; }
void* KCP_GetUser(KCPCB* kcp) { return kcp->user; }

void KCP_SetUserData(KCPCB* kcp, int index, void* data)
{
    if (index >= 0 && index < 4) {
        kcp->user_data[index] = data;
    }
}

void* KCP_GetUserData(KCPCB* kcp, int index) { return index >= 0 && index < 4 ? kcp->user_data[index] : nullptr; }

void KCP_SetRemoteAddr(KCPCB* kcp, uint32_t addr) { kcp->remote_addr = addr; }
void KCP_SetRemotePort(KCPCB* kcp, uint32_t port) { kcp->remote_port = port; }

void KCP_SetEventCallback(KCPCB* kcp, KCP_EVENT_CB cb)
{
    kcp->event_cb = cb;
    kcp->event_mask |= KCP_EV_ERROR;
}

void KCP_AddEvents(KCPCB* kcp, uint32_t events)
{
    if (_kcp_open_state(kcp)) {
        kcp->event_mask |= events | KCP_EV_ERROR;
    }
}

void KCP_DelEvents(KCPCB* kcp, uint32_t events) { kcp->event_mask = (kcp->event_mask & ~events) | KCP_EV_ERROR; }

void KCP_SetEvents(KCPCB* kcp, uint32_t events)
{
    if (_kcp_open_state(kcp)) {
        kcp->event_mask = events | KCP_EV_ERROR;
    }
}

void KCP_SetStateCallback(KCPCB* kcp, KCP_STATE_CB cb)
{
    if (_kcp_open_state(kcp)) {
        kcp->state_cb = cb;
    }
}

void KCP_SetOutput(KCPCB* kcp, KCP_OUTPUT_CB output)
{
    if (_kcp_open_state(kcp)) {
        kcp->output = output;
    }
}

void KCP_SetTimeoutTime(KCPCB* kcp, uint32_t seconds)
{
    if (seconds == 0) {
        kcp->flags &= (uint8_t)~KCP_F_TIMEOUT;
        return;
    }
    kcp->timeout = seconds;
    kcp->flags |= KCP_F_TIMEOUT;
    kcp->last_event_tsc = VCLOCK_ReadTsc();  // counted from now, not from the counter's start
}

void KCP_SetEventResetTime(KCPCB*, int) {}
void KCP_SetStreamMode(KCPCB* kcp) { kcp->stream = 1; }

int KCP_SetNodelay(KCPCB* kcp, int nodelay, int interval, int resend, int nc)
{
    return ikcp_nodelay(kcp, nodelay, interval, resend, nc);
}

int KCP_SetWndSize(KCPCB* kcp, int sndwnd, int rcvwnd) { return ikcp_wndsize(kcp, sndwnd, rcvwnd); }
int KCP_SetMtu(KCPCB* kcp, int mtu) { return ikcp_setmtu(kcp, mtu); }
void KCP_SetMinRto(KCPCB* kcp, int ms) { kcp->min_rto = ms; }

void KCP_SetHalfOpenLimit(KCPCB* listener, uint32_t limit)
{
    listener->ho_limit = limit ? limit : KCP_HALF_OPEN_LIMIT_DEFAULT;
}

uint64_t KCP_GetConv(KCPCB* kcp) { return kcp->conv; }
uint64_t KCP_GetDstConv(KCPCB* kcp) { return kcp->dst_conv; }
uint64_t KCP_GetPeerConv(KCPCB* kcp) { return kcp->peer_conv; }
uint32_t KCP_GetSrcAddr(KCPCB* kcp) { return kcp->src_addr; }
uint16_t KCP_GetSrcPort(KCPCB* kcp) { return kcp->src_port; }
int KCP_GetState(KCPCB* kcp) { return kcp->state; }
uint64_t KCP_GetDgramDstConv(const char* data) { return ikcp_get_dst_conv(data); }
uint64_t KCP_GetDgramSrcConv(const char* data) { return ikcp_get_src_conv(data); }

// ---- Input ----

// A listener's answer to a SYN: a half-open child with its accept entry,
// and the SYNACK. A SYN beyond the listener's half-open limit replaces the
// oldest child.
static void _kcp_accept_syn(KCPCB* l, uint32_t src_addr, uint16_t src_port, uint32_t orig_addr,
                            uint16_t orig_port, const char* data, uint32_t size)
{
    KCPCTX* ctx = l->ctx;
    uint64_t peer = ikcp_get_src_conv(data);
    if (KCPCTX_FindInAcceptTbl(ctx, l->conv, peer, src_addr, src_port)) {
        return;  // the child is there and repeats its SYNACK itself
    }
    if (l->ho_count >= l->ho_limit && l->ho_first) {
        _kcp_release_half_open(l->ho_first);
    }
    uint64_t id = KCPCTX_AllocConv(ctx);
    if (!id) {
        return;
    }
    KCPCB* c = _kcp_new_block(ctx, id, l->user);
    if (!c) {
        return;
    }
    c->dst_conv = l->conv;
    c->state = KCP_STATE_HALF_OPEN;
    c->peer_conv = peer;
    c->output = l->output;
    c->src_addr = src_addr;
    c->src_port = src_port;
    c->flags |= KCP_F_PEER_BOUND;
    c->orig_addr = orig_addr;
    c->orig_port = orig_port;
    c->event_cb = l->event_cb;
    c->state_cb = l->state_cb;
    c->event_mask = l->event_mask;
    memcpy(c->user_data, l->user_data, sizeof(c->user_data));
    uint32_t len = 0;
    memcpy(&len, data + offsetof(KCP_SEG_HDR, len), sizeof(len));
    len = std::min({be32toh(len), size - KCP_OVERHEAD, (uint32_t)KCP_SYN_PAYLOAD_MAX});
    KCPCTX_AddToAcceptTbl(ctx, c, data + KCP_OVERHEAD, (int)len);
    _kcp_ho_link(l, c);
    _kcp_send_ctl(c, KCP_CMD_SYNACK);
}

// A half-open child's handshake completes. false when the state callback
// refused it (the block may be gone).
static bool _kcp_established(KCPCB* kcp)
{
    // The key is copied first: the callback may change or close the block.
    KCPCTX* ctx = kcp->ctx;
    uint64_t listener = kcp->dst_conv, peer = kcp->peer_conv;
    uint32_t addr = kcp->src_addr;
    uint16_t port = kcp->src_port;
    _kcp_ho_unlink(kcp);
    kcp->state = KCP_STATE_ESTABLISHED;
    int rc = 0;
    if (kcp->state_cb) {
        rc = kcp->state_cb(kcp, 0, KCPCTX_FindInAcceptTbl(ctx, listener, peer, addr, port));
    }
    KCPCTX_DelFromAcceptTbl(ctx, listener, peer, addr, port);
    return rc >= 0;
}

static int _kcp_input_rst(KCPCB* kcp, const char* data)
{
    if (kcp->engine_state < 0) {
        return 0;
    }
    _kcp_log(kcp->ctx, "Recv", KCP_CMD_RST, ikcp_get_dst_conv(data), ikcp_get_src_conv(data));
    KCP_Shutdown(kcp);   // never a listener: its input stops at SYNs
    return 0;
}

int KCP_Input(KCPCB* kcp, uint32_t src_addr, uint16_t src_port, uint32_t orig_addr, uint16_t orig_port,
              const char* data, uint32_t size)
{
    if (size < KCP_OVERHEAD) {
        return -1;
    }
    uint8_t cmd = (uint8_t)data[offsetof(KCP_SEG_HDR, cmd)];
    uint64_t src_conv = ikcp_get_src_conv(data);
    if (kcp->state == KCP_STATE_IDLE) {
        return -1;
    }
    if (kcp->state == KCP_STATE_LISTEN) {
        if (cmd == KCP_CMD_SYN) {
            _kcp_log(kcp->ctx, "Recv", cmd, ikcp_get_dst_conv(data), src_conv);
            _kcp_accept_syn(kcp, src_addr, src_port, orig_addr, orig_port, data, size);
        }
        return 0;
    }
    // Bound to its peer's address: anything from elsewhere is dropped unanswered.
    if ((kcp->flags & KCP_F_PEER_BOUND) && (src_addr != kcp->src_addr || src_port != kcp->src_port)) {
        return -1;
    }
    if (kcp->peer_conv && src_conv != kcp->peer_conv) {
        _kcp_send_rst(kcp->ctx, src_addr, src_port, data);
        return 0;
    }
    if (cmd == KCP_CMD_SYNACK) {
        _kcp_log(kcp->ctx, "Recv", cmd, ikcp_get_dst_conv(data), src_conv);
        if (kcp->engine_state < 0 || (kcp->state != KCP_STATE_SYN_SENT && kcp->state != KCP_STATE_ESTABLISHED)) {
            return -1;
        }
        if (!kcp->peer_conv) {
            kcp->peer_conv = src_conv;
        }
        if (!(kcp->flags & KCP_F_PEER_BOUND)) {
            kcp->src_addr = src_addr;
            kcp->src_port = src_port;
            kcp->flags |= KCP_F_PEER_BOUND;
        }
        kcp->state = KCP_STATE_ESTABLISHED;
        _kcp_send_ctl(kcp, KCP_CMD_HS_ACK);
        return 0;
    }
    if (cmd == KCP_CMD_RST) {
        return _kcp_input_rst(kcp, data);
    }
    kcp->tick = 0;
    if (cmd == KCP_CMD_KEEPALIVE) {
        if (kcp->engine_state < 0 || kcp->state != KCP_STATE_ESTABLISHED) {
            return -1;
        }
        _kcp_log(kcp->ctx, "Recv", cmd, ikcp_get_dst_conv(data), src_conv);
        _kcp_send_ctl(kcp, KCP_CMD_HS_ACK);
        return 0;
    }
    if (kcp->state == KCP_STATE_SYN_SENT) {
        return -1;  // no peer known yet: nothing but the handshake is taken
    }
    if (kcp->state == KCP_STATE_HALF_OPEN && !_kcp_established(kcp)) {
        return -1;
    }
    if (cmd == KCP_CMD_HS_ACK) {
        return 0;
    }
    int rc = ikcp_input(kcp, data, (long)size);
    _kcp_report(kcp);
    return rc;
}

// ---- Tick ----

void KCP_Update(KCPCB* kcp, uint32_t clock)
{
    switch (kcp->state) {
    case KCP_STATE_LISTEN:
        return;
    case KCP_STATE_SYN_SENT:
    case KCP_STATE_HALF_OPEN:
        if (kcp->tick % KCP_HANDSHAKE_REPEAT == 0) {
            _kcp_send_ctl(kcp, kcp->state == KCP_STATE_SYN_SENT ? KCP_CMD_SYN : KCP_CMD_SYNACK);
        }
        break;
    case KCP_STATE_CLOSED:
        // Released once everything is sent, or once nothing more can be.
        // Acknowledgements still owed go first: without them the peer would
        // resend what arrived, and draw an RST for it.
        if ((kcp->nsnd_que == 0 && kcp->nsnd_buf == 0) || kcp->engine_state < 0) {
            if (kcp->ackcount && kcp->engine_state == 0) {
                kcp->current = clock;
                ikcp_flush(kcp);
            }
            KCPCTX_RemoveKcp(kcp->ctx, kcp->conv);
            return;
        }
        ikcp_update(kcp, clock);
        break;
    case KCP_STATE_ESTABLISHED:
        ikcp_update(kcp, clock);
        break;
    default:
        break;
    }
    kcp->tick++;
    bool flowing = kcp->state == KCP_STATE_ESTABLISHED || kcp->state == KCP_STATE_CLOSED;
    if (flowing && (kcp->tick & 0xFF) == 0) {
        _kcp_send_ctl(kcp, KCP_CMD_KEEPALIVE);
    }
    if (kcp->tick > KCP_DEAD_TICKS) {
        if (kcp->state == KCP_STATE_HALF_OPEN) {
            _kcp_release_half_open(kcp);
            return;
        }
        if (kcp->state == KCP_STATE_CLOSED) {
            KCPCTX_RemoveKcp(kcp->ctx, kcp->conv);
            return;
        }
        if (kcp->state != KCP_STATE_IDLE || kcp->engine_state == 0) {
            kcp->state = KCP_STATE_IDLE;
            _ikcp_set_dead(kcp);
        }
    }
    _kcp_report(kcp);
}
