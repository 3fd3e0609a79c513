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
//
// A listener keeps nothing for a SYN (a flood of them cannot push a
// genuine client's handshake out): its SYNACK names, as the new
// conversation's id, a SYN cookie, a keyed digest of who sent the SYN and
// when, and the conversation is made once a datagram comes back to that id
// from the same sender (the client proved it receives). The cookie table
// maps such an id to the conversation made for it, and keeps the id of one
// that ended until its cookie no longer holds, so that its peer's late
// datagrams draw an RST instead of making it again. The one thing kept per
// SYN is the payload a SYN carries, in a table of its own with a bound.
#pragma once

#include <stdint.h>

#include "hash_utl.h"
#include "kcp_lib.h"
#include "mutex_utl.h"

struct DORP;
struct DEFER;
struct SMAP;
struct KCP_COOKIE_ENTRY;

// The engines' clock in milliseconds.
typedef uint32_t (*KCPCTX_CLOCK)(void);

// One SYN payload waiting for its handshake, keyed by the 24 bytes from
// listener_id to pad.
struct KCP_ACCEPT_ENTRY {
    HASH_NODE node;
    uint64_t listener_id;
    uint64_t peer_id;       // the SYN's src_conv
    uint32_t src_addr;      // where the SYN came from
    uint16_t src_port;
    uint16_t pad;           // 0
    uint64_t new_id;        // the conversation's own id (its SYN cookie)
    uint8_t payload_len;
    uint8_t payload[255];   // the SYN payload, the rest zero
    // ---- kept by the context ----
    uint32_t made_tick;     // the context's tick when it was stored
    KCP_ACCEPT_ENTRY* older;
    KCP_ACCEPT_ENTRY* newer;
};
static_assert(offsetof(KCP_ACCEPT_ENTRY, listener_id) == 24);
static_assert(offsetof(KCP_ACCEPT_ENTRY, new_id) == 48);
static_assert(offsetof(KCP_ACCEPT_ENTRY, payload_len) == 56);
static_assert(offsetof(KCP_ACCEPT_ENTRY, payload) == 57);

#define KCP_ACCEPT_KEY_LEN 24

// A cookie holds in the period of KCP_COOKIE_PERIOD_TICKS ticks it was made
// in and in the next; the id of a conversation made from one is kept for
// two periods after it ended.
#define KCP_COOKIE_PERIOD_TICKS 1024
// SYN payloads kept at once; a SYN beyond them pushes out the oldest.
#define KCP_SYN_PAYLOADS_KEPT 1024

// Provided by the caller, zeroed before KCPCTX_Init.
struct KCPCTX {
    DORP* pool;             // id -> element holding the KCPCB pointer
    KCP_OUTPUT_CB output;   // inherited by every conversation; also sends RST and SYNACK answers
    SMAP* accept_tbl;       // SYN payloads waiting for their handshake
    MUTEX lock;             // guards the accept table
    uint32_t flags;         // bit 0: log the handshake datagrams
    // ---- kept by the context ----
    KCPCTX_CLOCK clock;     // NULL: the time-stamp counter in milliseconds
    uint32_t ticks;         // KCPCTX_UpdateAll calls
    uint8_t secret[16];     // keys the SYN cookies; drawn at KCPCTX_Init
    SMAP* cookie_tbl;       // cookie id -> the conversation made for it
    KCP_COOKIE_ENTRY* ended_first;     // ids of ended ones, oldest first
    KCP_COOKIE_ENTRY* ended_last;
    KCP_ACCEPT_ENTRY* payload_first;   // the accept table's entries, oldest first
    KCP_ACCEPT_ENTRY* payload_last;
};

#define KCPCTX_F_LOG_HANDSHAKE 1u

// Who sent a SYN, as its cookie names them: the listener's id, the SYN's
// src_conv, the datagram's source and the original client's address and
// port given with it (network order).
struct KCP_SYN_FROM {
    uint64_t listener_id;
    uint64_t peer_id;
    uint32_t src_addr;
    uint16_t src_port;
    uint32_t orig_addr;
    uint16_t orig_port;
};

// ---- Life ----

// 0, or -1 (error record set) when the pool or the tables cannot be made
// or no secret can be drawn for the SYN cookies.
int KCPCTX_Init(KCPCTX* ctx);
// Frees of released conversations wait for the readers of this context.
void KCPCTX_SetDefer(KCPCTX* ctx, DEFER* defer);
void KCPCTX_SetOutput(KCPCTX* ctx, KCP_OUTPUT_CB output);
// The millisecond clock of the ticks and of received acknowledgements
// (NULL: the time-stamp counter); a test's own clock drives everything.
void KCPCTX_SetClock(KCPCTX* ctx, KCPCTX_CLOCK clock);
uint32_t KCPCTX_Now(KCPCTX* ctx);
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
// By pool id, or by the SYN cookie a conversation was made for.
KCPCB* KCPCTX_FindKcp(KCPCTX* ctx, uint64_t id);
// Releases the id at once and its block through the deferred path; the
// cookie of a conversation made from one is kept as ended.
void KCPCTX_RemoveKcp(KCPCTX* ctx, uint64_t id);
// The next used pool index after index (-1: the first), -1 at the end.
int KCPCTX_NextIndex(KCPCTX* ctx, int index);
uint64_t KCPCTX_ConvAtIndex(KCPCTX* ctx, int index);
KCPCB* KCPCTX_KcpAtIndex(KCPCTX* ctx, int index);

// ---- Accept table ----

// 0; -10 out of memory; -1 when an entry with the same key exists. The
// table keeps at most KCP_SYN_PAYLOADS_KEPT entries (the oldest goes) for
// at most two cookie periods.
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
// One tick of every conversation, in pool-index order; then what no
// cookie can name any more is dropped.
void KCPCTX_UpdateAll(KCPCTX* ctx);

// ---- SYN cookies (for the connection layer) ----

// The cookie of a SYN with its payload, made now: the listener's id (a
// port) in the top 16 bits, 48 bits of keyed digest below.
uint64_t _kcpctx_cookie(KCPCTX* ctx, const KCP_SYN_FROM* from, const uint8_t* payload, uint8_t len);
// Whether cookie is one made for this SYN and payload, now or in the
// previous period.
bool _kcpctx_cookie_holds(KCPCTX* ctx, uint64_t cookie, const KCP_SYN_FROM* from, const uint8_t* payload,
                          uint8_t len);
// The conversation of pool id id is found under cookie from now on: 0, or
// -10 out of memory.
int _kcpctx_bind_cookie(KCPCTX* ctx, uint64_t cookie, uint64_t id);
// Whether the conversation of this cookie ended (its id is kept as ended).
bool _kcpctx_cookie_ended(KCPCTX* ctx, uint64_t cookie);
// Forgets that it ended: its client starts over with a new SYN.
void _kcpctx_forget_ended(KCPCTX* ctx, uint64_t cookie);
// The entry of a SYN without payload for the conversation kcp (unstored).
void _kcpctx_entry_of(const KCPCB* kcp, KCP_ACCEPT_ENTRY* e);
// Stores or replaces the payload of a SYN, whose conversation will have
// the id cookie; 0 or -10 out of memory.
int _kcpctx_keep_payload(KCPCTX* ctx, const KCP_SYN_FROM* from, uint64_t cookie, const uint8_t* payload,
                         uint8_t len);
