// KCP connections: listening and client conversations inside a context, a
// three-way handshake (SYN, SYNACK, HS_ACK) over the same datagrams,
// keepalives, RST answers, dead-peer detection by a tick counter, an
// inactivity timeout on the time-stamp counter, and readiness and state
// callbacks. Everything above the engine reaches a conversation through
// these operations.
//
// Each conversation is bound to the peer address and port it learned at
// the handshake (from the SYN, or for a client from the SYNACK); datagrams
// for it from anywhere else are dropped without an answer.
//
// A listener keeps no state per SYN: its SYNACK gives the client a SYN
// cookie as the server side's id, and the first datagram back to that id
// from the SYN's sender (HS_ACK, data or a keepalive) makes the
// conversation and completes its handshake (kcp_ctx_dorp.h). A client
// whose SYN carried a payload sends it again in the HS_ACK that answers
// the SYNACK; its handshake completes only with that HS_ACK.
//
// A client's id cannot be guessed off the path (kcp_ctx_dorp.h), and while
// it waits for its SYNACK it takes an RST only from the id it connected to.
#pragma once

#include <stdint.h>

#include "kcp_lib.h"

// Every handshake datagram is a bare 40-byte header (a SYN, and the HS_ACK
// that answers a SYNACK, may carry up to 255 payload bytes). The tick
// repeats a SYN every 64 ticks, sends a keepalive every 129 to 256 ticks
// without a datagram that resets the counter (KCP_KeepaliveTicks; in the
// context's tick, a keepalive beyond what one tick may send waits for the
// next, KCPCTX_TakeKeepalive), and gives up after 2000.
#define KCP_HANDSHAKE_REPEAT 64
#define KCP_KEEPALIVE_TICKS 256
#define KCP_DEAD_TICKS 2000
#define KCP_SYN_PAYLOAD_MAX 255
// A listener's id is its service port.
#define KCP_LISTEN_ID_MAX 0xFFFF

// KCPCB.flags bits.
enum : uint8_t {
    KCP_F_TIMEOUT = 1,        // the inactivity timeout is enabled
    KCP_F_PEER_BOUND = 2,     // src_addr/src_port hold the peer's address
    KCP_F_KEEPALIVE_DUE = 4,  // a keepalive waits for a tick with room for it
};

// The user pointer of an RST going out through the context's output (no
// block): where the datagram being answered came from, network order.
struct KCP_RST_ADDR {
    uint32_t addr;
    uint16_t port;
};

// ---- Opening and closing ----

// NULL when id is not a port (1..0xFFFF) or taken, or memory fails.
KCPCB* KCP_OpenListen(KCPCTX* ctx, uint64_t id, void* user);
KCPCB* KCP_OpenClient(KCPCTX* ctx, void* user);
// 0; -3 (error record set) unless the block is idle with a live engine.
int KCP_Connect(KCPCB* kcp, uint64_t dst_conv);
// The bytes stay the caller's while the block lives; every SYN of the
// block carries them, and every HS_ACK that answers a SYNACK.
void KCP_SetSynData(KCPCB* kcp, const void* data, uint8_t len);
// Closes locally: callbacks and user pointer cleared; the tick releases
// the block once everything is sent (or the engine is dead).
void KCP_MarkClosed(KCPCB* kcp);
// KCP_MarkClosed, then released at once; the block must not be used after.
void KCP_Close(KCPCB* kcp);
// Ends the conversation: a closed block is released, any other becomes
// idle with a dead engine and tells its state callback.
void KCP_Shutdown(KCPCB* kcp);
void KCP_Release(KCPCB* kcp);

// ---- Data ----

// As ikcp_send_within: no more than the conversation's budgets leave room
// for (0 when none; then EV_WRITE is not reported either).
int KCP_Send(KCPCB* kcp, const char* data, int len);
// As ikcp_recv; empty messages are skipped.
int KCP_Recv(KCPCB* kcp, char* buffer, int len);
uint32_t KCP_PollEvents(KCPCB* kcp);

// ---- Settings and queries ----

void KCP_SetUser(KCPCB* kcp, void* user);
void* KCP_GetUser(KCPCB* kcp);
void KCP_SetUserData(KCPCB* kcp, int index, void* data);
void* KCP_GetUserData(KCPCB* kcp, int index);
void KCP_SetRemoteAddr(KCPCB* kcp, uint32_t addr);
void KCP_SetRemotePort(KCPCB* kcp, uint32_t port);
void KCP_SetEventCallback(KCPCB* kcp, KCP_EVENT_CB cb);
void KCP_AddEvents(KCPCB* kcp, uint32_t events);
void KCP_DelEvents(KCPCB* kcp, uint32_t events);
void KCP_SetEvents(KCPCB* kcp, uint32_t events);
void KCP_SetStateCallback(KCPCB* kcp, KCP_STATE_CB cb);
void KCP_SetOutput(KCPCB* kcp, KCP_OUTPUT_CB output);
// Non-zero: enables the timeout, counted from now; 0: disables it.
void KCP_SetTimeoutTime(KCPCB* kcp, uint32_t seconds);
void KCP_SetEventResetTime(KCPCB* kcp, int flag);
void KCP_SetStreamMode(KCPCB* kcp);
int KCP_SetNodelay(KCPCB* kcp, int nodelay, int interval, int resend, int nc);
int KCP_SetWndSize(KCPCB* kcp, int sndwnd, int rcvwnd);
int KCP_SetMtu(KCPCB* kcp, int mtu);
void KCP_SetMinRto(KCPCB* kcp, int ms);
uint64_t KCP_GetConv(KCPCB* kcp);
uint64_t KCP_GetDstConv(KCPCB* kcp);
uint64_t KCP_GetPeerConv(KCPCB* kcp);
uint32_t KCP_GetSrcAddr(KCPCB* kcp);
uint16_t KCP_GetSrcPort(KCPCB* kcp);
int KCP_GetState(KCPCB* kcp);
uint64_t KCP_GetDgramDstConv(const char* data);
uint64_t KCP_GetDgramSrcConv(const char* data);

// ---- Driver side (through the context) ----

// One datagram of this conversation, at least 40 bytes: 0, -1 (idle, a
// misplaced SYNACK or KEEPALIVE, data before the SYNACK, an RST to a
// connecting client from another id, a refused accept, a foreign sender),
// or the engine's result for data. Given to a listener, a datagram for an
// id other than its own answers a SYN cookie: -2 when the cookie does not
// hold (after an RST answer; or, when the cookie's SYN carried a payload
// and this is no HS_ACK to bring it, after the SYNACK again), -1 (after an
// RST) when the budgets of its peer, of its peer's address or of the
// context take no newcomer (KCPCTX_Admits), else the result of the
// conversation it makes.
int KCP_Input(KCPCB* kcp, uint32_t src_addr, uint16_t src_port, uint32_t orig_addr, uint16_t orig_port,
              const char* data, uint32_t size);
void KCP_Update(KCPCB* kcp, uint32_t clock);
// The quiet ticks after which the conversation sends a keepalive: 129 to
// KCP_KEEPALIVE_TICKS, by its id.
uint32_t KCP_KeepaliveTicks(const KCPCB* kcp);
// The RST answer to a datagram (not to an RST), through the context's
// output with no block. A listener's SYNACK leaves the same way.
void _kcp_send_rst(KCPCTX* ctx, uint32_t src_addr, uint16_t src_port, const char* data);
// Resets a conversation accepted from a peer: an RST goes to its peer the
// way an RST answer goes, and the conversation ends as an RST from its
// peer ends it (a closed one is released).
void _kcp_reset(KCPCB* kcp);
