// The KCP conversation context: every conversation of one datagram
// endpoint. It maps 64-bit conversation ids to their blocks through a
// handle pool, hands out ids, owns the output through which all datagrams
// leave, sorts received datagrams to their conversations (answering the
// rest with RST) and ticks them all.
//
// The code that owns the datagram socket drives it: KCPCTX_Init,
// KCPCTX_SetOutput, then KCPCTX_Input per datagram and KCPCTX_UpdateAll
// per tick, and KCPCTX_Fini at the end.
//
// A listener keeps nothing for a SYN (a flood of them cannot push a
// genuine client's handshake out): its SYNACK names, as the new
// conversation's id, a SYN cookie, a keyed digest of who sent the SYN,
// what its payload was and when. The conversation is made once a datagram
// comes back to that id from the same sender (the client proved it
// receives); a client whose SYN carried a payload sends it again in its
// HS_ACK, and only that HS_ACK makes its conversation. The cookie table
// maps such an id to the conversation made for it, and keeps the id of one
// that ended for as long as its cookie could hold: its peer's late
// datagrams, or a recorded handshake played again, draw an RST instead of
// making it again.
//
// What peers can make the context hold is counted against budgets: each
// conversation's own (what it holds received and to send, kcp_lib.h), and
// those of its peer (the source address and port of its datagrams), of
// that address and of the whole context, for the conversations accepted
// from peers, the SYN cookies kept for them (live and ended), and what
// they hold received and to send. A newcomer beyond a budget of
// conversations or cookies is answered with RST; a segment beyond a budget
// of bytes is not taken (the peer sends it again), and a write is taken
// only within them. Addresses share the context's budgets of conversations
// and bytes (kcp_lib.h, KCP_BUDGET): the context never holds more than its
// budgets, and an address that holds less than its share (a budget divided
// among the addresses that hold anything) may get up to that share, but
// only from what a peer holds up. When the context's budget is spent, what
// it needs is taken from an address over its share that has a conversation
// its peer held up for KCP_STALL_MS (ikcp_held_up: nothing acknowledged of
// what waits for it, or a gap left unfilled), or, for the conversations'
// budget, one that was idle as long (ikcp_idle): that conversation is reset
// (RST) and what it held is freed. Where none has one, the newcomer is
// refused. A cookie is never forgotten before it lapses. An address at or
// over its share takes only what the budget leaves. The ports of an address
// have no share of it: anyone can use more ports.
//
// A tick sends at most KCPCTX_KeepalivesPerTick keepalives; those beyond
// go at the next ticks. A peer that times its datagrams so that the
// keepalives of its conversations fall due together cannot make one tick
// long: they leave in as many ticks as they need.
//
// The ids of the context's other conversations are its pool's, with a
// high half drawn from a digest keyed with the context's secret: a sender
// off the path cannot name them.
#pragma once

#include <stdint.h>

#include "hash_utl.h"
#include "kcp_lib.h"

struct DORP;
struct DEFER;
struct SMAP;
struct KCP_COOKIE_ENTRY;
struct KCP_HOST;

// The engines' clock in milliseconds.
typedef uint32_t (*KCPCTX_CLOCK)(void);

// What the state callback hears when the handshake of a conversation
// accepted from a SYN completes: who sent the SYN, the conversation's id
// and the SYN's payload.
struct KCP_HANDSHAKE_INFO {
    uint64_t listener_id;
    uint64_t peer_id;       // the SYN's src_conv
    uint64_t new_id;        // the conversation's own id (its SYN cookie)
    uint32_t src_addr;      // where the SYN came from
    uint16_t src_port;
    uint8_t payload_len;
    uint8_t payload[255];   // the SYN payload, the rest zero
};

// The tick looks at each conversation accepted from a peer once in this
// many ticks (0.64 s at the relay's 10 ms) for whether it may be taken back
// for others (held up by its peer, or idle, for KCP_STALL_MS).
#define KCPCTX_SPARE_TICKS 64u

// A cookie holds in the period of KCP_COOKIE_PERIOD_TICKS ticks it was made
// in and in the next; the id of a conversation made from one is kept for
// two periods after it ended.
#define KCP_COOKIE_PERIOD_TICKS 1024

// Who a budget is for: one peer address and port, one address (all its
// ports), the whole context.
enum : int { KCPCTX_PEER, KCPCTX_HOST, KCPCTX_ALL, KCPCTX_SCOPES };

// What one scope may hold of what peers can make the context hold; 0 in a
// field stands for its default.
struct KCPCTX_LIMITS {
    uint64_t conversations = 0;  // accepted from peers, alive
    uint64_t cookies = 0;        // SYN cookies kept: of live conversations and of ended ones
    uint64_t received = 0;       // bytes of segments received, not yet read (records included)
    uint64_t sending = 0;        // bytes of segments queued or in flight, not yet acknowledged
};

// The defaults. One address and port: more conversations than a client
// opens over one socket, and a dozen of the relay's windows (1024 x 1360
// bytes) each way. One address: four such peers (a crowd behind one NAT
// address opens that many conversations). The context: as many
// conversations as its tick walks in well under its period (bench/kcp
// measures it; twice as many, which the addresses' shares may reach, still
// within it), and four addresses' bytes. A cookie is kept for two cookie
// periods after its conversation ended: the cookies let a peer end and
// open again four conversations for each it may hold at once, within that
// time.
inline constexpr KCPCTX_LIMITS kKcpCtxDefaults[KCPCTX_SCOPES] = {
    {4096, 16384, 16ull << 20, 16ull << 20},
    {16384, 65536, 64ull << 20, 64ull << 20},
    {16384, 262144, 256ull << 20, 256ull << 20},
};

// Provided by the caller, zeroed before KCPCTX_Init.
struct KCPCTX {
    DORP* pool;             // id -> element holding the KCPCB pointer
    KCP_OUTPUT_CB output;   // inherited by every conversation; also sends RST and SYNACK answers
    uint32_t flags;         // bit 0: log the handshake datagrams
    // ---- kept by the context ----
    KCPCTX_CLOCK clock;     // NULL: the time-stamp counter in milliseconds
    uint32_t ticks;         // KCPCTX_UpdateAll calls
    uint8_t secret[16];     // keys the SYN cookies and the ids; drawn at KCPCTX_Init
    uint64_t ids_drawn;     // fresh ids handed out, the input of the next one's digest
    SMAP* cookie_tbl;       // cookie id -> the conversation made for it
    KCP_LINK ended;         // cookies of ended conversations, oldest first
    SMAP* peer_tbl;         // peer address and port -> what it holds (KCP_PEER)
    SMAP* host_tbl;         // address -> what its ports hold (KCP_HOST)
    uint64_t limits[KCPCTX_SCOPES][KCP_HOLD_KINDS];
    KCP_BUDGET all;         // what every peer holds; its members are the addresses
    // The addresses by what they hold of each kind, most first (a heap of
    // all.members each, in one allocation of heap_cap for each kind).
    KCP_HOST** heap[KCP_HOLD_KINDS];
    uint32_t heap_cap;
    KCP_LINK convs;         // every conversation that holds a block, oldest first
    uint32_t nconvs;        // of them
    KCP_LINK* walk_next;    // while the tick walks them: the next one
    uint32_t keepalive_room;  // keepalives this tick may still send
    uint8_t ticking;          // KCPCTX_UpdateAll is under way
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
// or no secret can be drawn.
int KCPCTX_Init(KCPCTX* ctx);
// Frees of released conversations wait for the readers of this context.
void KCPCTX_SetDefer(KCPCTX* ctx, DEFER* defer);
void KCPCTX_SetOutput(KCPCTX* ctx, KCP_OUTPUT_CB output);
// The millisecond clock of the ticks and of received acknowledgements
// (NULL: the time-stamp counter); a test's own clock drives everything.
void KCPCTX_SetClock(KCPCTX* ctx, KCPCTX_CLOCK clock);
uint32_t KCPCTX_Now(KCPCTX* ctx);
// The budgets of scope (KCPCTX_PEER, _HOST or _ALL; NULL: the defaults).
// They hold from now on, for what is held already too.
void KCPCTX_SetLimits(KCPCTX* ctx, int scope, const KCPCTX_LIMITS* limits);
// Releases every conversation (state callback what 2, then the block) and
// drops the tables. Call it with no read section of the deferred-free
// context open: everything is freed before it returns.
void KCPCTX_Fini(KCPCTX* ctx);

// ---- Ids and blocks ----

// The exact id (0: a fresh one); 0 when its index is taken or memory fails.
uint64_t KCPCTX_ReserveConv(KCPCTX* ctx, uint64_t id);
// A fresh id, 0 when none is left.
uint64_t KCPCTX_AllocConv(KCPCTX* ctx);
// Gives back an id that holds no block.
void KCPCTX_FreeConv(KCPCTX* ctx, uint64_t id);
// 0, or -20 when the id is not allocated. The tick reaches the block from
// now on.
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

// ---- Driver side ----

// One received datagram with its source (and the client's original
// address and port when known, else 0), all in network order: -1 for a
// datagram below 40 bytes or with dst_conv 0; the conversation's
// KCP_Input result; -2 (after an RST answer) when no conversation holds
// its dst_conv.
int KCPCTX_Input(KCPCTX* ctx, uint32_t src_addr, uint16_t src_port, uint32_t orig_addr, uint16_t orig_port,
                 const char* data, uint32_t size);
// One tick of every conversation, oldest first; then what no cookie can
// name any more is dropped. Its cost grows with the conversations alone.
void KCPCTX_UpdateAll(KCPCTX* ctx);
// The keepalives one tick of ctx may send: 3/2 of what the context's
// conversations send in a tick when their keepalives are spread evenly
// over half a keepalive period, and never fewer than 8.
uint32_t KCPCTX_KeepalivesPerTick(const KCPCTX* ctx);
// Whether a conversation may send its keepalive now: always outside the
// tick, and within the tick while its allowance lasts (which this takes
// one of).
bool KCPCTX_TakeKeepalive(KCPCTX* ctx);

// ---- SYN cookies (for the connection layer) ----

// The cookie of a SYN with its payload, made now: the listener's id (a
// port) in the top 16 bits, then whether the SYN carried a payload, then
// 47 bits of keyed digest.
uint64_t KCPCTX_MakeCookie(KCPCTX* ctx, const KCP_SYN_FROM* from, const uint8_t* payload, uint8_t len);
// Whether cookie is one made for this SYN and payload, now or in the
// previous period.
bool KCPCTX_CookieHolds(KCPCTX* ctx, uint64_t cookie, const KCP_SYN_FROM* from, const uint8_t* payload, uint8_t len);
// Whether the cookie says that its SYN carried a payload.
bool KCPCTX_CookieCarries(uint64_t cookie);
// Whether the budgets of a peer, its address and the context take one more
// conversation accepted from it (and its cookie). An address below its
// share of the context's conversations where those are spent gets one
// from an address over its share that has one idle or held up by its peer
// (reset for it); the context's cookies spent, it is refused. A newcomer
// that is refused has no conversation reset for it.
bool KCPCTX_Admits(KCPCTX* ctx, uint32_t addr, uint16_t port);
// The conversation of pool id id, accepted from its peer (its source
// address and port), is found under cookie from now on and counts against
// that peer's budgets: 0, -3 when the cookie is held already (by a live
// conversation or an ended one), or -10 out of memory.
int KCPCTX_BindCookie(KCPCTX* ctx, uint64_t cookie, uint64_t id);
