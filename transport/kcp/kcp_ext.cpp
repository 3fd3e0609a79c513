// KCP connection layer.
#include "kcp_ext.h"

#include <string.h>

#include <algorithm>
#include <iterator>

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

// A handshake datagram of the block; with_syn: it carries the SYN payload
// (a SYN, and the HS_ACK that answers a SYNACK).
static void _kcp_send_ctl(KCPCB* kcp, uint8_t cmd, bool with_syn = false)
{
    if (!kcp->output) {
        return;
    }
    char buf[KCP_OVERHEAD + KCP_SYN_PAYLOAD_MAX];
    uint64_t dst = cmd == KCP_CMD_SYN ? kcp->dst_conv : kcp->peer_conv;
    uint32_t len = 0;
    if (with_syn && kcp->syn_data && kcp->syn_len) {
        len = kcp->syn_len;
        memcpy(buf + KCP_OVERHEAD, kcp->syn_data, len);
    }
    _kcp_put_hdr(buf, dst, kcp->conv, cmd, len);
    _kcp_log(kcp->ctx, "Send", cmd, dst, kcp->conv);
    kcp->output(buf, (int)(KCP_OVERHEAD + len), kcp, kcp->user);
}

// The answer to a datagram that has no conversation of its own to answer
// it (an RST, or a listener's SYNACK): through out with no block, to where
// the datagram came from.
static void _kcp_answer(KCP_OUTPUT_CB out, KCPCTX* ctx, uint32_t addr, uint16_t port, uint64_t dst, uint64_t src,
                        uint8_t cmd)
{
    if (!out) {
        return;
    }
    char buf[KCP_OVERHEAD];
    _kcp_put_hdr(buf, dst, src, cmd, 0);
    _kcp_log(ctx, "Send", cmd, dst, src);
    KCP_RST_ADDR to = {addr, port};
    out(buf, sizeof(buf), nullptr, &to);
}

void _kcp_send_rst(KCPCTX* ctx, uint32_t src_addr, uint16_t src_port, const char* data)
{
    if ((uint8_t)data[offsetof(KCP_SEG_HDR, cmd)] == KCP_CMD_RST) {
        return;
    }
    // The ids as they stand, swapped.
    _kcp_answer(ctx->output, ctx, src_addr, src_port, ikcp_get_src_conv(data), ikcp_get_dst_conv(data), KCP_CMD_RST);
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
    if (kcp->nsnd_que < kcp->snd_wnd && ikcp_snd_room(kcp) > 0) {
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
// since the callback may close it.
static void _kcp_report(KCPCB* kcp)
{
    if (!kcp->event_cb) {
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
    if (id == 0 || id > KCP_LISTEN_ID_MAX) {
        // Id 0 would reserve a fresh id that no SYN can name; a SYN cookie
        // carries the listener's id in 16 bits.
        ERR_Set(ERR_BAD_PARAMS, "listener id not a port", kModule, "KCP_OpenListen", __LINE__);
        return nullptr;
    }
    if (KCPCTX_ReserveConv(ctx, id) != id) {
        return nullptr;
    }
    KCPCB* kcp = _kcp_new_block(ctx, id, user);
    if (kcp) {
        kcp->state = KCP_STATE_LISTEN;
        kcp->dst_conv = id;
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
        _kcp_send_ctl(kcp, KCP_CMD_SYN, true);
    }
    return 0;
}

void KCP_SetSynData(KCPCB* kcp, const void* data, uint8_t len)
{
    kcp->syn_data = data;
    kcp->syn_len = len;
}

void KCP_MarkClosed(KCPCB* kcp)
{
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

void KCP_Release(KCPCB* kcp) { ikcp_release(kcp); }

// ---- Data ----

int KCP_Send(KCPCB* kcp, const char* data, int len) { return ikcp_send_within(kcp, data, len); }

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

uint64_t KCP_GetConv(KCPCB* kcp) { return kcp->conv; }
uint64_t KCP_GetDstConv(KCPCB* kcp) { return kcp->dst_conv; }
uint64_t KCP_GetPeerConv(KCPCB* kcp) { return kcp->peer_conv; }
uint32_t KCP_GetSrcAddr(KCPCB* kcp) { return kcp->src_addr; }
uint16_t KCP_GetSrcPort(KCPCB* kcp) { return kcp->src_port; }
int KCP_GetState(KCPCB* kcp) { return kcp->state; }
uint64_t KCP_GetDgramDstConv(const char* data) { return ikcp_get_dst_conv(data); }
uint64_t KCP_GetDgramSrcConv(const char* data) { return ikcp_get_src_conv(data); }

// ---- The state machine ----
//
// What a conversation does with each datagram it is given (by command), at
// each tick and when it is shut down (or found dead) is one row per state
// of the table below; KCP_Input, KCP_Update and KCP_Shutdown only pick the
// row. A listener keeps no state per SYN: it answers with a SYN cookie as
// the new conversation's id, and the first datagram that comes back to that
// id from the SYN's sender makes the conversation, established (the cookie
// rows).

// Received datagrams, by command; then the tick and the shutdown.
enum : uint8_t {
    KCP_FSM_DATA,  // 81..84, the engine's
    KCP_FSM_SYN,
    KCP_FSM_SYNACK,
    KCP_FSM_HS_ACK,
    KCP_FSM_KEEPALIVE,
    KCP_FSM_RST,
    KCP_FSM_OTHER,  // any other command
    KCP_FSM_TICK,
    KCP_FSM_SHUTDOWN,  // KCP_Shutdown, or a peer silent for too long
    KCP_FSM_COUNT,
};

// A received datagram with where it came from, or the clock of a tick.
struct KCP_FSM_IN {
    uint32_t src_addr;
    uint16_t src_port;
    uint32_t orig_addr;
    uint16_t orig_port;
    const char* data;
    uint32_t size;
    uint32_t clock;
};

// A datagram row returns KCP_Input's result; a tick or shutdown row
// returns kFsmEnd when the block was released (or, for the tick, when
// nothing more is to be done with it), else 0.
typedef int (*KCP_FSM_FN)(KCPCB* kcp, const KCP_FSM_IN* in);
static constexpr int kFsmEnd = 1;

static uint8_t _kcp_fsm_event(uint8_t cmd)
{
    if (cmd >= KCP_CMD_PUSH && cmd <= KCP_CMD_WINS) {
        return KCP_FSM_DATA;
    }
    if (cmd >= KCP_CMD_SYN && cmd <= KCP_CMD_RST) {
        return (uint8_t)(KCP_FSM_SYN + (cmd - KCP_CMD_SYN));
    }
    return KCP_FSM_OTHER;
}

static uint8_t _kcp_in_cmd(const KCP_FSM_IN* in) { return (uint8_t)in->data[offsetof(KCP_SEG_HDR, cmd)]; }

static void _kcp_log_in(const KCPCB* kcp, const KCP_FSM_IN* in)
{
    _kcp_log(kcp->ctx, "Recv", _kcp_in_cmd(in), ikcp_get_dst_conv(in->data), ikcp_get_src_conv(in->data));
}

// ---- Rows: the handshake ----

static int _kcp_fsm_refuse(KCPCB*, const KCP_FSM_IN*) { return -1; }
static int _kcp_fsm_ignore(KCPCB*, const KCP_FSM_IN*) { return 0; }

// A datagram that names no conversation: RST, -2.
static int _kcp_fsm_unknown(KCPCB* kcp, const KCP_FSM_IN* in)
{
    _kcp_send_rst(kcp->ctx, in->src_addr, in->src_port, in->data);
    return -2;
}

// A listener is given datagrams that name it, and those that name an id
// no conversation holds under its port (they may answer its SYN cookies).
static bool _kcp_names_listener(const KCPCB* l, const KCP_FSM_IN* in) { return ikcp_get_dst_conv(in->data) == l->conv; }

// LISTEN, a command that neither opens nor answers a handshake: nothing,
// or no conversation.
static int _kcp_fsm_listen_other(KCPCB* l, const KCP_FSM_IN* in)
{
    return _kcp_names_listener(l, in) ? 0 : _kcp_fsm_unknown(l, in);
}

// Who sent a SYN, or the datagram that answers its cookie.
static KCP_SYN_FROM _kcp_syn_from(const KCPCB* listener, const KCP_FSM_IN* in)
{
    return {listener->conv, ikcp_get_src_conv(in->data), in->src_addr, in->src_port, in->orig_addr, in->orig_port};
}

// The bytes a SYN, or the HS_ACK that brings them again, carries behind its
// header: its len, at most what follows and at most 255.
struct KCP_SYN_PAYLOAD {
    const uint8_t* bytes;
    uint8_t len;
};

static KCP_SYN_PAYLOAD _kcp_syn_payload(const KCP_FSM_IN* in)
{
    uint32_t len = 0;
    memcpy(&len, in->data + offsetof(KCP_SEG_HDR, len), sizeof(len));
    len = std::min({be32toh(len), in->size - KCP_OVERHEAD, (uint32_t)KCP_SYN_PAYLOAD_MAX});
    return {reinterpret_cast<const uint8_t*>(in->data + KCP_OVERHEAD), (uint8_t)len};
}

// The SYNACK of a listener, naming cookie, to where in came from.
static void _kcp_send_synack(KCPCB* l, const KCP_FSM_IN* in, uint64_t cookie)
{
    _kcp_answer(l->output, l->ctx, in->src_addr, in->src_port, ikcp_get_src_conv(in->data), cookie, KCP_CMD_SYNACK);
}

// LISTEN, SYN: the SYNACK names the cookie of this SYN and its payload as
// the conversation's id. Nothing is kept: a client whose SYNACK is lost
// sends its SYN again.
static int _kcp_fsm_listen_syn(KCPCB* l, const KCP_FSM_IN* in)
{
    if (!_kcp_names_listener(l, in)) {
        return _kcp_fsm_unknown(l, in);
    }
    _kcp_log_in(l, in);
    const KCP_SYN_FROM from = _kcp_syn_from(l, in);
    const KCP_SYN_PAYLOAD p = _kcp_syn_payload(in);
    _kcp_send_synack(l, in, KCPCTX_MakeCookie(l->ctx, &from, p.bytes, p.len));
    return 0;
}

// The conversation for a cookie, inheriting the listener's callbacks, user
// pointer and user data, and counted against its peer; NULL when no id or
// memory is left.
static KCPCB* _kcp_new_child(KCPCB* l, uint64_t cookie, const KCP_SYN_FROM* from)
{
    KCPCTX* ctx = l->ctx;
    uint64_t id = KCPCTX_AllocConv(ctx);
    KCPCB* c = id ? _kcp_new_block(ctx, id, l->user) : nullptr;
    if (!c) {
        return nullptr;
    }
    c->dst_conv = l->conv;
    c->peer_conv = from->peer_id;
    c->output = l->output;
    c->src_addr = from->src_addr;
    c->src_port = from->src_port;
    c->flags |= KCP_F_PEER_BOUND;
    c->orig_addr = from->orig_addr;
    c->orig_port = from->orig_port;
    if (KCPCTX_BindCookie(ctx, cookie, id) != 0) {
        KCPCTX_RemoveKcp(ctx, id);
        return nullptr;
    }
    c->conv = cookie;
    c->event_cb = l->event_cb;
    c->state_cb = l->state_cb;
    c->event_mask = l->event_mask;
    memcpy(c->user_data, l->user_data, sizeof(c->user_data));
    return c;
}

// The handshake of a conversation accepted from a SYN completes: it is
// established, and the state callback hears it with the SYN's payload.
// false when the callback refused (the block may be gone).
static bool _kcp_established(KCPCB* kcp, const KCP_SYN_PAYLOAD& syn)
{
    kcp->state = KCP_STATE_ESTABLISHED;
    if (!kcp->state_cb) {
        return true;
    }
    KCP_HANDSHAKE_INFO e;
    memset(&e, 0, sizeof(e));
    e.listener_id = kcp->dst_conv;
    e.peer_id = kcp->peer_conv;
    e.new_id = kcp->conv;
    e.src_addr = kcp->src_addr;
    e.src_port = kcp->src_port;
    e.payload_len = syn.len;
    if (syn.len) {
        memcpy(e.payload, syn.bytes, syn.len);
    }
    return kcp->state_cb(kcp, 0, &e) >= 0;
}

// LISTEN, a datagram that may answer a SYN cookie (one that names the
// listener itself is nothing to it). A cookie holds only for its SYN's
// sender and payload: for a SYN that carried one, only the HS_ACK that
// brings it again proves it, and anything else that comes first is
// answered with the SYNACK again (the client answers that with its
// HS_ACK). A cookie that holds makes the conversation, unless its peer
// holds all it may (RST, -1); the conversation then takes the datagram.
// Any other id has no conversation and draws an RST.
static int _kcp_fsm_cookie(KCPCB* l, const KCP_FSM_IN* in)
{
    if (_kcp_names_listener(l, in)) {
        return 0;
    }
    const uint64_t cookie = ikcp_get_dst_conv(in->data);
    const KCP_SYN_FROM from = _kcp_syn_from(l, in);
    const bool hs_ack = _kcp_in_cmd(in) == KCP_CMD_HS_ACK;
    const KCP_SYN_PAYLOAD syn = KCPCTX_CookieCarries(cookie) && hs_ack ? _kcp_syn_payload(in) : KCP_SYN_PAYLOAD{};
    if (!KCPCTX_CookieHolds(l->ctx, cookie, &from, syn.bytes, syn.len)) {
        if (KCPCTX_CookieCarries(cookie) && !hs_ack) {
            _kcp_send_synack(l, in, cookie);
            return -2;
        }
        return _kcp_fsm_unknown(l, in);
    }
    if (!KCPCTX_Admits(l->ctx, in->src_addr, in->src_port)) {
        _kcp_send_rst(l->ctx, in->src_addr, in->src_port, in->data);
        return -1;
    }
    KCPCB* c = _kcp_new_child(l, cookie, &from);
    if (!c) {
        return -1;  // no id or no memory: the client's next datagram tries again
    }
    if (!_kcp_established(c, syn)) {
        return -1;
    }
    return KCP_Input(c, in->src_addr, in->src_port, in->orig_addr, in->orig_port, in->data, in->size);
}

// SYN_SENT or ESTABLISHED, SYNACK: established, with the peer's id and
// (unless its owner named it) address; answered with HS_ACK and the SYN's
// payload, also again in ESTABLISHED, which recovers a lost HS_ACK.
static int _kcp_fsm_synack(KCPCB* kcp, const KCP_FSM_IN* in)
{
    _kcp_log_in(kcp, in);
    if (kcp->engine_state < 0) {
        return -1;
    }
    if (!kcp->peer_conv) {
        kcp->peer_conv = ikcp_get_src_conv(in->data);
    }
    if (!(kcp->flags & KCP_F_PEER_BOUND)) {
        kcp->src_addr = in->src_addr;
        kcp->src_port = in->src_port;
        kcp->flags |= KCP_F_PEER_BOUND;
    }
    kcp->state = KCP_STATE_ESTABLISHED;
    _kcp_send_ctl(kcp, KCP_CMD_HS_ACK, true);
    return 0;
}

static int _kcp_fsm_synack_refused(KCPCB* kcp, const KCP_FSM_IN* in)
{
    _kcp_log_in(kcp, in);
    return -1;
}

// RST: the conversation ends as KCP_Shutdown ends it; nothing when its
// engine is dead already.
static int _kcp_fsm_rst(KCPCB* kcp, const KCP_FSM_IN* in)
{
    if (kcp->engine_state < 0) {
        return 0;
    }
    _kcp_log_in(kcp, in);
    KCP_Shutdown(kcp);
    return 0;
}

// SYN_SENT, RST: the one that refuses this client's SYN comes from the id
// it connected to; from any other it is refused.
static int _kcp_fsm_syn_sent_rst(KCPCB* kcp, const KCP_FSM_IN* in)
{
    return ikcp_get_src_conv(in->data) == kcp->dst_conv ? _kcp_fsm_rst(kcp, in) : -1;
}

// ESTABLISHED, KEEPALIVE: answered with HS_ACK.
static int _kcp_fsm_keepalive(KCPCB* kcp, const KCP_FSM_IN* in)
{
    if (kcp->engine_state < 0) {
        return -1;
    }
    _kcp_log_in(kcp, in);
    _kcp_send_ctl(kcp, KCP_CMD_HS_ACK);
    return 0;
}

// ---- Rows: data ----

// The engine measures round trips to the moment an acknowledgement is
// read, not to its last tick.
static void _kcp_clock_in(KCPCB* kcp)
{
    uint32_t now = KCPCTX_Now(kcp->ctx);
    if ((int32_t)(now - kcp->current) > 0) {
        kcp->current = now;
    }
}

// ESTABLISHED and CLOSED: the engine's units (any other command gives its
// -3); then the events.
static int _kcp_fsm_data(KCPCB* kcp, const KCP_FSM_IN* in)
{
    _kcp_clock_in(kcp);
    int rc = ikcp_input(kcp, in->data, (long)in->size);
    _kcp_report(kcp);
    return rc;
}

// ---- Rows: tick ----

static int _kcp_fsm_tick_on(KCPCB*, const KCP_FSM_IN*) { return 0; }
static int _kcp_fsm_tick_end(KCPCB*, const KCP_FSM_IN*) { return kFsmEnd; }

static int _kcp_fsm_repeat_syn(KCPCB* kcp, const KCP_FSM_IN*)
{
    if (kcp->tick % KCP_HANDSHAKE_REPEAT == 0) {
        _kcp_send_ctl(kcp, KCP_CMD_SYN, true);
    }
    return 0;
}

static int _kcp_fsm_flow(KCPCB* kcp, const KCP_FSM_IN* in)
{
    ikcp_update(kcp, in->clock);
    return 0;
}

// CLOSED: released once everything is sent, or once nothing more can be.
// Acknowledgements still owed go first: without them the peer would resend
// what arrived, and draw an RST for it.
static int _kcp_fsm_closed_tick(KCPCB* kcp, const KCP_FSM_IN* in)
{
    if ((kcp->nsnd_que || kcp->nsnd_buf) && kcp->engine_state == 0) {
        return _kcp_fsm_flow(kcp, in);
    }
    if (kcp->ackcount && kcp->engine_state == 0) {
        kcp->current = in->clock;
        ikcp_flush(kcp);
    }
    KCPCTX_RemoveKcp(kcp->ctx, kcp->conv);
    return kFsmEnd;
}

// ---- Rows: shutdown ----

// Idle with a dead engine; the state callback hears it once.
static int _kcp_fsm_kill(KCPCB* kcp, const KCP_FSM_IN*)
{
    kcp->state = KCP_STATE_IDLE;
    ikcp_set_dead(kcp);
    return 0;
}

// Nobody above knows a closed conversation: it is released.
static int _kcp_fsm_release(KCPCB* kcp, const KCP_FSM_IN*)
{
    KCPCTX_RemoveKcp(kcp->ctx, kcp->conv);
    return kFsmEnd;
}

// ---- The table ----

// Its rows, by state (3 is none: see kcp_lib.h).
enum : uint8_t { KCP_ROW_IDLE, KCP_ROW_LISTEN, KCP_ROW_SYN_SENT, KCP_ROW_ESTABLISHED, KCP_ROW_CLOSED, KCP_ROW_COUNT };
static constexpr uint8_t kRowOfState[] = {KCP_ROW_IDLE, KCP_ROW_LISTEN,      KCP_ROW_SYN_SENT,
                                          KCP_ROW_IDLE, KCP_ROW_ESTABLISHED, KCP_ROW_CLOSED};
static_assert(kRowOfState[KCP_STATE_ESTABLISHED] == KCP_ROW_ESTABLISHED
              && kRowOfState[KCP_STATE_CLOSED] == KCP_ROW_CLOSED);

#define R _kcp_fsm_refuse
#define I _kcp_fsm_ignore
#define D _kcp_fsm_data
static constexpr KCP_FSM_FN kFsm[KCP_ROW_COUNT][KCP_FSM_COUNT] = {
    // DATA, SYN, SYNACK, HS_ACK, KEEPALIVE, RST, OTHER, TICK, SHUTDOWN
    {R, R, R, R, R, R, R, _kcp_fsm_tick_on, _kcp_fsm_kill},  // IDLE
    {_kcp_fsm_cookie, _kcp_fsm_listen_syn, _kcp_fsm_listen_other, _kcp_fsm_cookie, _kcp_fsm_cookie,
     _kcp_fsm_listen_other, _kcp_fsm_listen_other, _kcp_fsm_tick_end, _kcp_fsm_kill},                // LISTEN
    {R, R, _kcp_fsm_synack, R, R, _kcp_fsm_syn_sent_rst, R, _kcp_fsm_repeat_syn, _kcp_fsm_kill},     // SYN_SENT
    {D, D, _kcp_fsm_synack, I, _kcp_fsm_keepalive, _kcp_fsm_rst, D, _kcp_fsm_flow, _kcp_fsm_kill},   // ESTABLISHED
    {D, D, _kcp_fsm_synack_refused, I, R, _kcp_fsm_rst, D, _kcp_fsm_closed_tick, _kcp_fsm_release},  // CLOSED
};
#undef R
#undef I
#undef D

static int _kcp_dispatch(KCPCB* kcp, uint8_t event, const KCP_FSM_IN* in)
{
    const uint8_t row = kcp->state < std::size(kRowOfState) ? kRowOfState[kcp->state] : (uint8_t)KCP_ROW_IDLE;
    return kFsm[row][event](kcp, in);
}

// ---- Input and tick ----

// Conversations made together (a crowd's handshakes, answered in one
// tick) would send their keepalives together, in one tick every period,
// and anyone who has them all answer at once can make them so. Each waits
// its own number of quiet ticks, drawn from its id: the keepalives of n
// conversations spread over half a period, whatever their phase. A peer
// that knows the ids can still time its datagrams so that they fall due
// together; the context's tick then sends them no faster than its
// allowance (KCPCTX_TakeKeepalive).
uint32_t KCP_KeepaliveTicks(const KCPCB* kcp)
{
    constexpr uint32_t kSpread = KCP_KEEPALIVE_TICKS / 2;
    return KCP_KEEPALIVE_TICKS - (uint32_t)((kcp->conv * 0x9E3779B97F4A7C15ull) >> 32) % kSpread;
}

// Whether a datagram of this event, given to a conversation past LISTEN,
// shows the peer alive: all but SYNACK and RST restart the dead-peer count.
static bool _kcp_fsm_resets_tick(uint8_t event) { return event != KCP_FSM_SYNACK && event != KCP_FSM_RST; }

int KCP_Input(KCPCB* kcp, uint32_t src_addr, uint16_t src_port, uint32_t orig_addr, uint16_t orig_port,
              const char* data, uint32_t size)
{
    if (size < KCP_OVERHEAD) {
        return -1;
    }
    KCP_FSM_IN in = {src_addr, src_port, orig_addr, orig_port, data, size, 0};
    uint8_t event = _kcp_fsm_event(_kcp_in_cmd(&in));
    if (kcp->state > KCP_STATE_LISTEN) {
        // Bound to its peer's address: anything from elsewhere is dropped unanswered.
        if ((kcp->flags & KCP_F_PEER_BOUND) && (src_addr != kcp->src_addr || src_port != kcp->src_port)) {
            return -1;
        }
        if (kcp->peer_conv && ikcp_get_src_conv(data) != kcp->peer_conv) {
            _kcp_send_rst(kcp->ctx, src_addr, src_port, data);
            return 0;
        }
        if (_kcp_fsm_resets_tick(event)) {
            kcp->tick = 0;
            kcp->flags &= (uint8_t)~KCP_F_KEEPALIVE_DUE;
        }
    }
    return _kcp_dispatch(kcp, event, &in);
}

void KCP_Shutdown(KCPCB* kcp) { _kcp_dispatch(kcp, KCP_FSM_SHUTDOWN, nullptr); }

void _kcp_reset(KCPCB* kcp)
{
    _kcp_answer(kcp->ctx->output, kcp->ctx, kcp->src_addr, kcp->src_port, kcp->peer_conv, kcp->conv, KCP_CMD_RST);
    KCP_Shutdown(kcp);
}

// The keepalive of a quiet conversation falls due after its quiet ticks,
// and again as many later; it goes at the first tick that has room for it.
static void _kcp_keepalive(KCPCB* kcp)
{
    const uint32_t quiet = KCP_KeepaliveTicks(kcp);
    if (kcp->tick >= quiet && kcp->tick % quiet == 0) {
        kcp->flags |= KCP_F_KEEPALIVE_DUE;
    }
    if ((kcp->flags & KCP_F_KEEPALIVE_DUE) && KCPCTX_TakeKeepalive(kcp->ctx)) {
        kcp->flags &= (uint8_t)~KCP_F_KEEPALIVE_DUE;
        _kcp_send_ctl(kcp, KCP_CMD_KEEPALIVE);
    }
}

void KCP_Update(KCPCB* kcp, uint32_t clock)
{
    KCP_FSM_IN in = {};
    in.clock = clock;
    if (_kcp_dispatch(kcp, KCP_FSM_TICK, &in) == kFsmEnd) {
        return;
    }
    kcp->tick++;
    if (kcp->state == KCP_STATE_ESTABLISHED || kcp->state == KCP_STATE_CLOSED) {
        _kcp_keepalive(kcp);
    }
    if (kcp->tick > KCP_DEAD_TICKS && _kcp_dispatch(kcp, KCP_FSM_SHUTDOWN, nullptr) == kFsmEnd) {
        return;
    }
    _kcp_report(kcp);
}
