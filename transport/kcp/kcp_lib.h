// The KCP engine: reliable, ordered delivery of messages over datagrams.
// It splits messages into numbered segments, acknowledges each one, resends
// on time-out and on fast-resend counts, probes a closed peer window and
// runs a congestion window. It reads no clock and owns no socket: its owner
// feeds it datagrams (ikcp_input), a millisecond clock (ikcp_update) and
// takes what it sends through the output callback.
//
// The wire format is this system's own: a 40-byte big-endian header with
// 64-bit conversation ids for both ends; it does not interoperate with the
// 24-byte little-endian header of standard KCP.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Wire header ----

// All multi-byte fields big-endian on the wire. Data bytes follow; one
// datagram carries one or more header+data units back to back.
struct KCP_SEG_HDR {
    uint64_t dst_conv;  // id of the receiving conversation; never 0
    uint64_t src_conv;  // id of the sending conversation; never 0
    uint8_t cmd;        // KCP_CMD_*
    uint8_t frg;        // fragments still to follow in this message; 0 in stream mode
    uint16_t wnd;       // sender's free receive window in segments
    uint32_t ts;        // sender's clock (ms); in an ACK, the ts acknowledged
    uint32_t sn;        // segment number; in an ACK, the number acknowledged
    uint32_t una;       // receiver's next expected segment number
    uint32_t len;       // data bytes that follow
    uint32_t spare;     // written 0, ignored
};
static_assert(sizeof(KCP_SEG_HDR) == 40);
static_assert(offsetof(KCP_SEG_HDR, src_conv) == 8);
static_assert(offsetof(KCP_SEG_HDR, cmd) == 16);
static_assert(offsetof(KCP_SEG_HDR, frg) == 17);
static_assert(offsetof(KCP_SEG_HDR, wnd) == 18);
static_assert(offsetof(KCP_SEG_HDR, ts) == 20);
static_assert(offsetof(KCP_SEG_HDR, sn) == 24);
static_assert(offsetof(KCP_SEG_HDR, una) == 28);
static_assert(offsetof(KCP_SEG_HDR, len) == 32);
static_assert(offsetof(KCP_SEG_HDR, spare) == 36);

#define KCP_OVERHEAD 40

enum {
    KCP_CMD_PUSH = 81,       // data segment
    KCP_CMD_ACK = 82,        // acknowledgement of one data segment
    KCP_CMD_WASK = 83,       // window probe
    KCP_CMD_WINS = 84,       // window answer
    KCP_CMD_SYN = 85,        // handshake commands of the connection layer
    KCP_CMD_SYNACK = 86,
    KCP_CMD_HS_ACK = 87,
    KCP_CMD_KEEPALIVE = 88,
    KCP_CMD_RST = 89,
};

// Connection states (KCPCB.state), kept by the connection layer.
enum {
    KCP_STATE_IDLE = 0,         // not yet connecting, or reset, shut down or dead
    KCP_STATE_LISTEN = 1,       // listener; its own id is the service port
    KCP_STATE_SYN_SENT = 2,     // client waiting for the SYNACK
    // 3 is no state: a conversation accepted from a SYN is made established
    // by the datagram that completes its handshake (kcp_ctx_dorp.h).
    KCP_STATE_ESTABLISHED = 4,  // data flows
    KCP_STATE_CLOSED = 5,       // closed locally; released once everything is sent
};

// Readiness events of a conversation.
enum : uint32_t {
    KCP_EV_READ = 1,             // a complete message of at least one byte waits
    KCP_EV_WRITE = 4,            // the send queue holds fewer segments than snd_wnd
    KCP_EV_ERROR = 8,            // the conversation is dead
    KCP_EV_TIMEOUT = 0x80000000u,  // no event for the inactivity timeout
};

// The largest message: the fragment number is one byte.
#define KCP_MAX_FRAGMENTS 256

struct KCPCB;
struct KCPCTX;
struct KCP_HANDSHAKE_INFO;

// Sends one datagram; the result is not used.
typedef int (*KCP_OUTPUT_CB)(const char* buf, int len, KCPCB* kcp, void* user);
// Readiness of conversation `conv`.
typedef void (*KCP_EVENT_CB)(uint64_t conv, KCPCB* kcp, uint32_t events);
// what 0: handshake of an accepted conversation completed (what the
// handshake brought, or NULL); 1: reset, shut down, timed out or found
// dead; 2: being released.
typedef int (*KCP_STATE_CB)(KCPCB* kcp, int what, KCP_HANDSHAKE_INFO* info);

// Circular list link of the engine's queues (and of a context's
// conversations). A head links to itself when the list is empty.
struct KCP_LINK {
    KCP_LINK* next;
    KCP_LINK* prev;
};

inline void ikcp_list_init(KCP_LINK* head) { head->next = head->prev = head; }
inline bool ikcp_list_empty(const KCP_LINK* head) { return head->next == head; }

// Links node right after pos.
inline void ikcp_list_add(KCP_LINK* node, KCP_LINK* pos)
{
    node->prev = pos;
    node->next = pos->next;
    pos->next->prev = node;
    pos->next = node;
}

inline void ikcp_list_add_tail(KCP_LINK* node, KCP_LINK* head) { ikcp_list_add(node, head->prev); }

inline void ikcp_list_del(KCP_LINK* node)
{
    node->next->prev = node->prev;
    node->prev->next = node->next;
    node->next = node->prev = nullptr;
}

// What a peer can make its conversations hold, by kind. A segment held
// (received, or sent and not acknowledged) counts as its record and the
// data bytes allocated for it, the acknowledgements owed as their list's
// bytes; conversations and SYN cookies count one each.
enum : int {
    KCP_HOLD_RCV,      // segments received (ahead of a gap, and in order but not read), acknowledgements owed
    KCP_HOLD_SND,      // segments queued or in flight toward the peer
    KCP_HOLD_CONVS,    // conversations accepted from the peer
    KCP_HOLD_COOKIES,  // SYN cookies kept: of those conversations and of ended ones
    KCP_HOLD_KINDS,
};

// A budget that the holdings of several conversations count against
// together (one peer address and port, one address, a whole context),
// linked to the one above it. A budget whose members share it fairly
// (`fair`: the budgets linked below it; the context's, whose members are
// addresses) gives a member that holds less than its share (the limit
// divided among the members) up to that share: when the budget is spent,
// its `reclaim` frees what the member needs from the members over their
// share where it can (the context's: only what their peers hold up). Nothing is ever taken beyond the limit
// of a fair budget, so that what its members hold together stays within
// it, and a member at or over its share takes only what the limit leaves.
struct KCP_BUDGET {
    uint64_t held[KCP_HOLD_KINDS];
    const uint64_t* limit;  // [KCP_HOLD_KINDS]
    KCP_BUDGET* up;         // NULL: the top
    uint32_t members;       // budgets whose `up` is this one
    uint8_t fair;
    // Told after each change of held[kind] (NULL: nobody is).
    void (*moved)(KCP_BUDGET* self, int kind);
    // Of a fair budget: frees at least need of kind, where it can, from
    // the members holding more than share, never from asker.
    void (*reclaim)(KCP_BUDGET* self, const KCP_BUDGET* asker, int kind, uint64_t share, uint64_t need);
    void* owner;            // for moved and reclaim
};

// How much more of kind budget and every budget above it admit, counting
// for a member below its share of a fair budget the share it may claim.
uint64_t ikcp_budget_room(const KCP_BUDGET* budget, int kind);
// Makes room for need more of kind where a member below its share of a
// fair budget may claim it (up to that share), and returns the room there
// is now, within every limit.
uint64_t ikcp_budget_claim(KCP_BUDGET* budget, int kind, uint64_t need);
// Counts n more (or fewer) of kind against budget and every one above it.
void ikcp_budget_add(KCP_BUDGET* budget, int kind, int64_t n);

// One segment: the record and its data bytes in one allocation.
struct KCP_SEG {
    KCP_LINK node;
    uint64_t conv;
    uint64_t peer_conv;
    uint32_t cmd;
    uint32_t frg;
    uint32_t wnd;
    uint32_t ts;
    uint32_t sn;
    uint32_t una;
    uint32_t len;
    uint32_t resendts;  // clock at which it is due for retransmission
    uint32_t rto;       // its own retransmission time-out, ms
    uint32_t fastack;   // acknowledgements seen for later segments
    uint32_t xmit;      // times transmitted
    uint32_t size;      // data bytes allocated: len, until a partial read shortens len
    char data[];
};
// What a held segment costs beside its data (the budgets count it).
static_assert(sizeof(KCP_SEG) == 80);

// One conversation. The connection layer's fields come first, then the
// engine's.
struct KCPCB {
    // ---- connection layer ----
    uint64_t last_event_tsc;    // counter reading of the last event or time-out
    uint32_t timeout;           // inactivity timeout, seconds
    uint8_t flags;              // bit 0: inactivity timeout enabled
    uint32_t remote_addr;       // output destination of a client conversation
    uint32_t remote_port;
    uint32_t src_addr;          // where the SYN came from (accepted conversations)
    uint16_t src_port;
    uint16_t tick;              // KCP_Update calls since the last resetting datagram
    uint8_t state;              // KCP_STATE_*
    uint8_t syn_len;            // SYN payload length
    uint16_t orig_port;         // original client port given with the SYN
    uint32_t orig_addr;         // original client address given with the SYN
    uint32_t event_mask;        // always holds KCP_EV_ERROR once set through the setters
    uint64_t dst_conv;          // id a client connects to; a listener's own id for it and its children
    uint64_t peer_conv;         // the peer's id; 0 until learned
    uint64_t conv;              // own id
    KCP_EVENT_CB event_cb;
    KCP_STATE_CB state_cb;
    KCPCTX* ctx;
    const void* syn_data;       // the caller keeps the bytes
    void* user_data[4];

    // ---- engine ----
    uint32_t mtu;               // largest datagram handed to the output
    uint32_t mss;               // mtu - 40
    int32_t engine_state;       // 0 alive, -1 dead link
    uint32_t snd_una;
    uint32_t snd_nxt;
    uint32_t rcv_nxt;
    uint32_t ssthresh;
    int32_t rttvar;
    int32_t srtt;
    int32_t rto;
    int32_t min_rto;
    uint32_t snd_wnd;
    uint32_t rcv_wnd;
    uint32_t rmt_wnd;
    uint32_t cwnd;
    uint32_t probe;             // bit 0 send a window probe, bit 1 a window answer
    uint32_t current;
    uint32_t interval;
    uint32_t ts_flush;
    uint32_t nrcv_buf;
    uint32_t nsnd_buf;
    uint32_t nrcv_que;
    uint32_t nsnd_que;
    uint32_t nodelay;
    uint32_t updated;
    uint32_t ts_probe;
    uint32_t probe_wait;
    uint32_t dead_link;
    uint32_t incr;
    KCP_LINK snd_queue;         // accepted by ikcp_send, not yet numbered
    KCP_LINK rcv_queue;         // in order, ready for ikcp_recv
    KCP_LINK snd_buf;           // in flight, ascending sn
    KCP_LINK rcv_buf;           // ahead of rcv_nxt, ascending sn
    uint32_t* acklist;          // pairs (sn, ts)
    uint32_t ackcount;
    uint32_t ackblock;
    void* user;                 // handed to the output callback
    char* buffer;               // output buffer
    int32_t fastresend;
    int32_t fastlimit;
    int32_t nocwnd;
    int32_t stream;
    KCP_OUTPUT_CB output;

    // ---- kept by the implementation ----
    uint32_t buffer_size;       // bytes of `buffer`
    uint32_t rcv_seg_max;       // longest data segment stored; 0 until one is
    uint64_t rcv_buf_bytes;     // data bytes in rcv_buf
    uint64_t rcv_que_bytes;     // data bytes in rcv_queue
    uint64_t snd_bytes;         // data bytes in snd_queue and snd_buf
    uint64_t charged[2];        // KCP_HOLD_RCV and KCP_HOLD_SND as last counted against budget
    KCP_BUDGET* budget;         // NULL: none but the block's own
    KCP_LINK ctx_link;          // in the context's list of conversations
    uint64_t* rcv_seen;         // which numbers of the window rcv_buf holds: bit sn % rcv_seen_bits
    uint32_t rcv_seen_bits;     // a power of two, at least rcv_wnd; 0 until a segment is held
    uint32_t snd_moved;         // clock of the last progress toward the peer (see ikcp_held_up)
    uint32_t rcv_moved;         // clock at which what rcv_buf waits for last moved
    uint32_t used;              // clock of the last data taken from the peer or written to it
    uint8_t spare_marks;        // kept by the context: the kinds it lists the block as spare for
};

// How long a peer may hold a conversation up before what it holds may be
// taken back for others: well above the longest honest wait at the relay's
// settings (a round trip, a resend's backed-off time-out, a window probe
// after 7 s), and below the 20 s of silence that end a conversation.
#define KCP_STALL_MS 10000u

// ---- Engine interface ----

KCPCB* ikcp_create(uint64_t conv, void* user);
void ikcp_release(KCPCB* kcp);
void ikcp_setoutput(KCPCB* kcp, KCP_OUTPUT_CB output);

// Queues a message: bytes accepted, -1 for a negative len, -2 when it needs
// too many fragments (not below snd_wnd, or above KCP_MAX_FRAGMENTS in
// message mode), -3 when memory ran out before anything was accepted.
int ikcp_send(KCPCB* kcp, const char* buffer, int len);
// As ikcp_send, taking no more than ikcp_snd_room leaves, once the room
// is claimed (ikcp_budget_claim): a stream takes what fits (0 when nothing
// does), a message waits (0) until it fits whole.
int ikcp_send_within(KCPCB* kcp, const char* buffer, int len);
// Takes one complete message (a negative len peeks with limit -len; a NULL
// buffer discards): its length, -1 nothing queued, -2 incomplete, -3 the
// buffer is too small. In stream mode a message longer than the buffer
// gives its first len bytes and keeps the rest for the next call (-3 only
// for a len of 0).
int ikcp_recv(KCPCB* kcp, char* buffer, int len);
int ikcp_peeksize(const KCPCB* kcp);

// 0, -1 (short, wrong dst_conv or src_conv 0), -2 (len beyond the
// datagram), -3 (a command outside the engine's). Earlier segments of the
// datagram stay applied.
//
// What a conversation holds received (its segments' records and data,
// ahead of a gap and in order) is bounded: the receive window's worth of
// its own mss (the segments of ikcp_rcv_budget). A data segment, of any
// length, is stored (and acknowledged) only while it fits, and while the
// budgets above the block admit it; so a peer with a larger mtu is
// carried, and is shown a window of its own segments that fits those
// bytes. A segment ahead of a gap fits only when the budget keeps room
// beside it for every segment still missing before it (each as long as
// the longest seen, or the mss): what arrives out of order never takes
// the room of the segments that must come first, and the next one
// expected always fits what was kept for it. The one exception is the
// next segment expected while nothing in order is held: the block takes
// it beyond its own budget (without it nothing could ever be read), and
// beyond the budgets above when it is no longer than the mss. In stream
// mode a received segment's fragment number is not read: every segment
// can be read as it comes. A conversation of messages whose first message
// can never be read within the budget (more fragments than the receive
// window, or more bytes than the budget leaves beside the part of it
// held) is over its share: the engine is declared dead, as on a dead link.
//
// Every data segment inside the window, a duplicate too, is acknowledged
// at the next flush, at most 2 x rcv_wnd of them. The list of those owed
// counts with what is received, in the block's own budget and in those
// above it (beyond 8 it grows only within those), and is freed at each
// flush.
int ikcp_input(KCPCB* kcp, const char* data, long size);
void ikcp_update(KCPCB* kcp, uint32_t current);
void ikcp_flush(KCPCB* kcp);
uint32_t ikcp_check(const KCPCB* kcp, uint32_t current);

// 0; -1 below 50 or too large for the output buffer's size; -2 when the
// buffer cannot be allocated (the old one stays).
int ikcp_setmtu(KCPCB* kcp, int mtu);
int ikcp_interval(KCPCB* kcp, int interval);
int ikcp_nodelay(KCPCB* kcp, int nodelay, int interval, int resend, int nc);
int ikcp_wndsize(KCPCB* kcp, int sndwnd, int rcvwnd);
int ikcp_waitsnd(const KCPCB* kcp);

// Process-wide allocation hooks, set before any block exists; NULL restores
// the C library's.
void ikcp_allocator(void* (*new_malloc)(size_t), void (*new_free)(void*));

// Writes the 40-byte header of seg (its peer id as dst_conv, its own id as
// src_conv); returns the position behind it.
char* ikcp_encode_seg(char* ptr, const KCP_SEG* seg);
uint64_t ikcp_get_dst_conv(const char* data);
uint64_t ikcp_get_src_conv(const char* data);

// What the block may hold received: rcv_wnd segments of its mss, records
// included, and a list of acknowledgements owed for twice as many.
uint64_t ikcp_rcv_budget(const KCPCB* kcp);
// ... and toward its peer, queued and in flight: twice snd_wnd such segments.
uint64_t ikcp_snd_budget(const KCPCB* kcp);
// What the block holds of kind KCP_HOLD_RCV or KCP_HOLD_SND.
uint64_t ikcp_held(const KCPCB* kcp, int kind);
// Data bytes that may be queued for sending now, in whole segments of the
// mss: what the block's own budget and those above it leave, counting the
// share its address may claim of the context's (ikcp_budget_room). A
// block that holds nothing to send may always take one segment.
uint64_t ikcp_snd_room(KCPCB* kcp);
// Moves what the block holds from the budgets it counts against to budget
// (NULL: to none).
void ikcp_set_budget(KCPCB* kcp, KCP_BUDGET* budget);

// Whether the block's peer holds up what the block holds of kind: for
// KCP_HOLD_SND, data is waiting to be sent or acknowledged and nothing of
// it was acknowledged for KCP_STALL_MS (a window kept shut, acknowledgements
// withheld); for KCP_HOLD_RCV, segments are held ahead of a gap that the
// peer has left unfilled for KCP_STALL_MS. Segments in order waiting to be
// read are never held up by the peer: that is the reader's own pace.
bool ikcp_held_up(const KCPCB* kcp, int kind);
// Whether the block is idle: nothing received or to send is held, and no
// data was taken from the peer or written to it for KCP_STALL_MS.
bool ikcp_idle(const KCPCB* kcp);

// Frees every segment the block holds, sent or received, and its list of
// acknowledgements owed: for a conversation that was ended, whose bytes
// nobody will send or read.
void ikcp_discard(KCPCB* kcp);

// Declares the engine dead once: engine state -1, the connection state idle
// (a closed conversation stays closed, to be released), and the state
// callback with what 1. A second call does nothing.
void ikcp_set_dead(KCPCB* kcp);
