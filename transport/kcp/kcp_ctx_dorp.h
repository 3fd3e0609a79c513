// The KCP conversation context: every conversation of one datagram
// endpoint. It maps 64-bit conversation ids to their blocks through a
// handle pool, hands out ids (generation bits make a released id miss),
// keeps the accept table of half-open conversations, owns the output
// through which all datagrams leave, sorts received datagrams to their
// conversations (answering the rest with RST) and ticks them all.
//
// The code that owns the datagram socket drives it: KCPCTX_Init,
// KCPCTX_SetOutput, then KCPCTX_Input per datagram and KCPCTX_UpdateAll
// per tick, and KCPCTX_Fini at the end.
#pragma once

#include <stdint.h>

#include "hash_utl.h"
#include "kcp_lib.h"
#include "mutex_utl.h"

struct DORP;
struct DEFER;
struct SMAP;

// Provided by the caller, zeroed before KCPCTX_Init.
struct KCPCTX {
    DORP* pool;             // id -> element holding the KCPCB pointer
    KCP_OUTPUT_CB output;   // inherited by every conversation; also sends RST answers
    SMAP* accept_tbl;       // half-open conversations
    MUTEX lock;             // guards the accept table
    uint32_t flags;         // bit 0: log the handshake datagrams
};

#define KCPCTX_F_LOG_HANDSHAKE 1u

// One half-open conversation, keyed by the 24 bytes from listener_id to pad.
struct KCP_ACCEPT_ENTRY {
    HASH_NODE node;
    uint64_t listener_id;
    uint64_t peer_id;       // the SYN's src_conv
    uint32_t src_addr;      // where the SYN came from
    uint16_t src_port;
    uint16_t pad;           // 0
    uint64_t new_id;        // the half-open conversation's own id
    uint8_t payload_len;
    uint8_t payload[255];   // the SYN payload, the rest zero
};
static_assert(offsetof(KCP_ACCEPT_ENTRY, listener_id) == 24);
static_assert(offsetof(KCP_ACCEPT_ENTRY, new_id) == 48);
static_assert(offsetof(KCP_ACCEPT_ENTRY, payload_len) == 56);
static_assert(offsetof(KCP_ACCEPT_ENTRY, payload) == 57);

#define KCP_ACCEPT_KEY_LEN 24

// ---- Life ----

// 0, or -1 (error record set) when the pool or the accept table cannot be made.
int KCPCTX_Init(KCPCTX* ctx);
// Frees of released conversations wait for the readers of this context.
void KCPCTX_SetDefer(KCPCTX* ctx, DEFER* defer);
void KCPCTX_SetOutput(KCPCTX* ctx, KCP_OUTPUT_CB output);
// Releases every conversation (state callback what 2, then the block),
// drops the accept entries and the tables. Call it with no read section of
// the deferred-free context open: everything is freed before it returns.
void KCPCTX_Fini(KCPCTX* ctx);

// ---- Ids and blocks ----

// The exact id (0: a fresh one); 0 when its index is taken or memory fails.
uint64_t KCPCTX_ReserveConv(KCPCTX* ctx, uint64_t id);
// A fresh id, 0 when none is left.
uint64_t KCPCTX_AllocConv(KCPCTX* ctx);
// Gives back an id that holds no block.
void KCPCTX_FreeConv(KCPCTX* ctx, uint64_t id);
// 0, or -20 when the id is not allocated.
int KCPCTX_AssignKcp(KCPCTX* ctx, uint64_t id, KCPCB* kcp);
KCPCB* KCPCTX_FindKcp(KCPCTX* ctx, uint64_t id);
// Releases the id at once and its block through the deferred path.
void KCPCTX_RemoveKcp(KCPCTX* ctx, uint64_t id);
// The next used pool index after index (-1: the first), -1 at the end.
int KCPCTX_NextIndex(KCPCTX* ctx, int index);
uint64_t KCPCTX_ConvAtIndex(KCPCTX* ctx, int index);
KCPCB* KCPCTX_KcpAtIndex(KCPCTX* ctx, int index);

// ---- Accept table ----

// 0; -10 out of memory; -1 when an entry with the same key exists.
int KCPCTX_AddToAcceptTbl(KCPCTX* ctx, KCPCB* kcp, const void* payload, int len);
KCP_ACCEPT_ENTRY* KCPCTX_FindInAcceptTbl(KCPCTX* ctx, uint64_t listener_id, uint64_t peer_id,
                                         uint32_t src_addr, uint16_t src_port);
void KCPCTX_DelFromAcceptTbl(KCPCTX* ctx, uint64_t listener_id, uint64_t peer_id, uint32_t src_addr,
                             uint16_t src_port);

// ---- Driver side ----

// One received datagram with its source (and the client's original
// address and port when known, else 0), all in network order: -1 for a
// datagram below 40 bytes or with dst_conv 0; the conversation's
// KCP_Input result; -2 (after an RST answer) when no conversation holds
// its dst_conv.
int KCPCTX_Input(KCPCTX* ctx, uint32_t src_addr, uint16_t src_port, uint32_t orig_addr, uint16_t orig_port,
                 const char* data, uint32_t size);
// One tick of every conversation, in pool-index order.
void KCPCTX_UpdateAll(KCPCTX* ctx);
