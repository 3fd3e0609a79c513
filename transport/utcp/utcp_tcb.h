// The user-space TCP stack's records: the instance (UTCPCTX) with its
// lookup tables, timer lists, ready list, statistics and port bitmap, and the
// connection record (UTCP_TCB) of every handle, listener and accepted
// connection, with the listen block, retransmission-list record and lookup
// key; and the life of a record: allocation, initial values, table and list
// membership, reference counts, detaching and the deferred free.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "defer_utl.h"
#include "event_bits.h"
#include "hash2_utl.h"
#include "mbuf_utl.h"
#include "mutex_utl.h"
#include "utcp_cc.h"
#include "vclock_utl.h"

struct UTCPCTX;
struct UTCP_TCB;

// ---- Constants ----

enum {
    UTCP_STATE_CLOSED = 0,
    UTCP_STATE_LISTEN = 1,
    UTCP_STATE_SYNSENT = 2,
    UTCP_STATE_SYNRECEIVED = 3,
    UTCP_STATE_ESTABLISHED = 4,
    UTCP_STATE_CLOSEWAIT = 5,
    UTCP_STATE_FINWAIT1 = 6,
    UTCP_STATE_CLOSING = 7,
    UTCP_STATE_LASTACK = 8,
    UTCP_STATE_FINWAIT2 = 9,
    UTCP_STATE_TIMEWAIT = 10,
    UTCP_STATE_COUNT = 11,
};

enum {
    UTCP_ROLE_SERVER = 0,
    UTCP_ROLE_CLIENT = 1,
};

// Status bits.
enum : uint8_t {
    UTCP_ST_ERROR = 0x01,       // error reported to the application
    UTCP_ST_FIN_OWED = 0x02,    // FIN goes out once the send queue drains
    UTCP_ST_COOKIE_TS = 0x04,   // SYN-ACK answered from a SYN cookie with timestamps
    UTCP_ST_DETACHED = 0x08,
    UTCP_ST_APP_HELD = 0x10,    // the application holds the initial reference
    UTCP_ST_FREEING = 0x20,     // handed to the deferred free
    UTCP_ST_WRITE_WAITS = 0x40, // a send found no room for all its bytes (_utcp_ev_after_segment)
};

// Option flag bits.
enum : uint32_t {
    UTCP_OPT_DELACK = 1u << 0,      // delayed ACK armed
    UTCP_OPT_TOS = 1u << 1,         // TOS or traffic class set
    UTCP_OPT_WS_OFFER = 1u << 2,
    UTCP_OPT_WS = 1u << 3,          // window scaling in use
    UTCP_OPT_TS_OFFER = 1u << 4,
    UTCP_OPT_TS = 1u << 5,          // timestamps in use
    UTCP_OPT_SACK = 1u << 6,        // SACK permitted
    UTCP_OPT_RST_CLOSE = 1u << 7,   // reset on close
    UTCP_OPT_KEEPALIVE = 1u << 8,
    UTCP_OPT_FLAG18 = 1u << 9,
};

// Retransmission-timer kinds.
enum : uint8_t {
    UTCP_RTX_RETRANSMIT = 0,
    UTCP_RTX_PERSIST = 1,
    UTCP_RTX_NONE = 2,
};

// Flags of a UTCP_SEG.
enum : uint16_t {
    UTCP_SEG_SACKED = 1,
    UTCP_SEG_LOST = 2,
    UTCP_SEG_RETRANS = 4,
};

// Log flag bits of the instance.
enum : uint32_t {
    UTCP_LOG_ERROR = 1u << 0,
    UTCP_LOG_APP = 1u << 1,
    UTCP_LOG_DUMP = 1u << 2,
    UTCP_LOG_FSM = 1u << 3,
};

// The application's event callback; its event bits are the shared ones
// (EV_READ, EV_WRITE, EV_ERROR), and a mask that was set also holds
// EV_ALWAYS.
inline constexpr uint32_t EV_ALWAYS = 0x100;   // kept in every mask that was set
typedef void (*UTCP_EVENT_CB)(UTCP_TCB* h, uint32_t events, uint32_t error, void* user_data[4]);

// Sends one built IPv4 packet; owns it from the call on. 0 or more on
// success, negative on failure.
typedef int (*UTCP_OUTPUT_CB)(UTCPCTX* ctx, MBUF* packet, UTCP_TCB* tcb, void* arg);

// ---- Links ----

// Instance lists: circular and doubly linked. A head's next is the newest
// element, its prev the oldest; an element that is on no list has next NULL.
struct UTCP_LIST {
    UTCP_LIST* next;
    UTCP_LIST* prev;
};

// Hash-table link: a HASH2 member begins with its next pointer; pprev is
// the address of the word that points at this link.
struct UTCP_HLINK {
    UTCP_HLINK* next;
    UTCP_HLINK** pprev;
};

// ---- Records ----

// The lookup key, laid out exactly as the address fields of UTCP_TCB; all
// in network byte order, an IPv4 address in the first 4 of its 16 bytes.
struct UTCP_KEY {
    uint16_t lport;
    uint16_t rport;
    uint8_t laddr[16];
    uint8_t raddr[16];
};
static_assert(sizeof(UTCP_KEY) == 36);
static_assert(offsetof(UTCP_KEY, laddr) == 4);
static_assert(offsetof(UTCP_KEY, raddr) == 20);

// One sent data segment on a retransmission list.
struct UTCP_SEG {
    UTCP_LIST link;
    uint16_t flags;     // UTCP_SEG_*
    uint32_t seq;       // sequence number of its first byte
    MBUF* mbuf;
};

// Listen block of a listener.
struct UTCP_LISTEN {
    UTCP_TCB* listener;
    HASH2* half_open;           // connections in SYNRECEIVED
    UTCP_TCB* accept_head;      // completed connections, first in first out,
    UTCP_TCB* accept_tail;      //   linked through accept_next
    uint32_t backlog;
    int32_t half_open_count;
    MUTEX lock;                 // half-open table, its count and the accept queue
};

struct UTCP_PKT_QUEUE {
    MBUF* head;
    MBUF* tail;
};

// Links the chain first..last, whose last->next is NULL, behind the
// queue's tail; the caller holds the queue's lock.
inline void _utcp_queue_join(UTCP_PKT_QUEUE* q, MBUF* first, MBUF* last)
{
    (q->tail ? q->tail->next : q->head) = first;
    q->tail = last;
}

// Blocks a SACK report holds (RFC 2018: at most four fit in the options).
inline constexpr uint32_t UTCP_SACK_BLOCKS = 4;

struct UTCP_SACK_REPORT {
    uint32_t count;
    uint32_t block[UTCP_SACK_BLOCKS][2];   // {left edge, right edge}, host order
};

struct UTCP_BLOB;

// A budget of segments for one window of time: `used` of them went out in
// the window `window` names (a second of the stack's clock; utcp_budget).
struct UTCP_RATE {
    uint64_t window;
    uint32_t used;
};

struct UTCP_TCB {
    DEFER_NODE defer;           // lent to DEFER_Free
    uint8_t state;
    uint8_t child;              // 1: created by a listener for a peer
    uint8_t role;               // UTCP_ROLE_*
    uint8_t family;             // 2 or 10
    uint8_t rtx_tries;
    uint8_t probes;
    uint8_t persist_backoff;
    uint8_t snd_wscale;
    uint8_t rcv_wscale;
    uint8_t want_wscale;
    uint8_t status;             // UTCP_ST_*
    uint8_t rtx_kind;           // UTCP_RTX_*; not NONE while the timer holds a reference
    uint16_t mss;               // 0xFFFF: not chosen yet
    uint16_t loss_window;
    uint32_t opt;               // UTCP_OPT_*
    uint32_t rtt_seq;
    uint32_t rtt_start;
    uint32_t srtt;              // times 8, ticks
    uint32_t rcv_buf;
    uint32_t peer_wnd;
    uint32_t rcv_wnd;
    uint32_t bytes_read;
    uint32_t rcv_nxt;
    uint32_t snd_nxt;
    uint32_t last_ack_sent;
    uint32_t snd_una;
    uint32_t rtt_dev;
    uint32_t rtt_dev_max;
    uint32_t rttvar;
    uint32_t rto;               // ticks of 10 ms
    uint32_t tos;
    uint32_t ts_recent;
    uint32_t ev_mask;
    uint64_t last_rcv;          // tick of the latest segment received
    uint64_t estab_deadline;
    uint64_t delack_deadline;
    uint64_t close_deadline;
    void* out_arg;
    UTCP_EVENT_CB ev_cb;
    void* user[4];
    UTCPCTX* ctx;
    UTCP_LIST delack_link;
    UTCP_LIST estab_link;
    UTCP_LIST close_link;
    UTCP_LIST ready_link;
    UTCP_HLINK table_link;      // listener, connection or half-open table
    UTCP_HLINK port_link;
    UTCP_LIST rtx_list;         // UTCP_SEG, oldest first
    const UTCP_CC_OPS* cc_ops;
    UTCP_CC cc;
    uint32_t recovery;          // SND.NXT at the latest retransmission timeout
    UTCP_KEY key;
    uint16_t ka_idle;           // seconds
    uint16_t ka_intvl;          // seconds
    uint16_t ka_probes;
    uint32_t rcvq_count;
    uint32_t sndq_count;
    pthread_rwlock_t rcvq_lock;
    pthread_rwlock_t sndq_lock;
    UTCP_PKT_QUEUE rcvq;
    UTCP_PKT_QUEUE sndq;
    UTCP_SACK_REPORT sack;
    int32_t refcnt;             // atomic
    MUTEX state_lock;           // recursive
    MUTEX wnd_lock;
    VCLOCK_TIMER rtx_timer;
    VCLOCK_TIMER ka_timer;
    uint8_t ka_armed;           // 1 while the keepalive timer holds a reference
    uint8_t ev_reset;           // the application's event-reset flag
    uint32_t user_timeout;      // the application's time-out in seconds
    UTCP_LISTEN* listen;        // a listener's own listen block
    UTCP_LISTEN* half_open_in;  // the block whose half-open table holds this connection
    UTCP_LISTEN* accept_in;     // the block whose accept queue holds this connection
    UTCP_TCB* accept_next;
    uint8_t dupacks;            // duplicate acknowledgements in a row
    uint32_t rescue_seq;        // the first segment whose resending rescue_nxt dates
    uint32_t rescue_nxt;        // SND.NXT when that segment was last resent in recovery
    uint32_t ooo_count;         // runs in the out-of-order queue
    uint32_t ooo_pinned;        // bytes its runs pin: buffer records and clusters
    uint32_t sndq_pinned;       // what the send queue counts against the send bound
                                //   (_utcp_pkt_charge), under its lock
    uint32_t rtx_pinned;        // what the retransmission list counts against it (records
                                //   and the charge of their buffers); changed under the
                                //   state lock, read by UTCP_Send without it (utcp_budget)
    uint32_t max_snd_wnd;       // the largest window the peer offered (MAX.SND.WND, RFC 5961)
    uint64_t ts_recent_at;      // tick at which TS.Recent was last set (RFC 7323 5.5)
    UTCP_RATE ack_rate;         // answers to unacceptable segments in the current second,
                                //   under the state lock (utcp_budget)
    uint64_t syn_answered_at;   // tick at which a repeated SYN was last answered with the
                                //   SYN-ACK, when syn_answered is set (utcp_budget)
    bool syn_answered;          // a repeated SYN was answered: tick 0 is a tick like any
    uint32_t ts_off;            // added to the clock for the TSvals this connection sends,
                                //   keyed from the secret over its four-tuple
    UTCP_PKT_QUEUE ooo;         // data received ahead of RCV.NXT in runs, by sequence
                                //   number; kept by the segment-input path under the
                                //   state lock
    MBUF* ooo_root;             // the same runs as a search tree (utcp_ooo)
    UTCP_BLOB* syn_payload;     // application handles only
};

// The SYN payload: a copy of the application's record, whose second u32
// gives its own length in bytes, header included.
struct UTCP_BLOB {
    uint32_t reserved;
    uint32_t size;      // the record's length plus 16
    UTCP_TCB* owner;
    uint8_t record[];
};
static_assert(offsetof(UTCP_BLOB, record) == 16);

struct UTCP_STATS {
    int32_t rx_data;        // data segments delivered
    int32_t tx_data;        // data segments sent
    int32_t dup_data;       // retransmitted data ignored
    int32_t sndq_freed;     // send-queue packets discarded
    int32_t rcvq_freed;     // receive-queue packets discarded
    int32_t cksum_err;
    int32_t timeouts[4];    // retransmission, persist, keepalive, FINWAIT2
};

#define UTCP_PORT_WORDS 2048

struct UTCPCTX {
    DEFER defer;
    MUTEX port_lock;
    HASH2* port_table;          // bound IPv4 application handles by local port
    MUTEX listen_lock;
    HASH2* listen_table;        // IPv4 listeners by {local address, local port}
    MUTEX conn_lock;
    HASH2* conn_table;          // IPv4 connections by the four-tuple
    MUTEX estab_lock;
    UTCP_LIST estab_list;
    MUTEX delack_lock;
    UTCP_LIST delack_list;
    MUTEX close_lock;
    UTCP_LIST finwait2_list;
    UTCP_LIST timewait_list;
    MUTEX ready_lock;
    UTCP_LIST ready_list;
    UTCP_STATS stats;
    MUTEX bitmap_lock;
    uint32_t port_bitmap[UTCP_PORT_WORDS];  // bit n: local port n (host order) in use
    uint32_t log_flags;         // UTCP_LOG_*
    uint32_t src_addr;          // network order
    uint16_t alt_port;          // network order; 0 none
    UTCP_OUTPUT_CB output;
    VCLOCK* clock;
};

// ---- Instance and lookups (utcp_tcb) ----

// On a zeroed instance: locks, lists and the three tables, and the stack's
// secret. 0, or -1 when a table or the secret cannot be had (nothing is
// left allocated).
int UTCPCTX_Init(UTCPCTX* ctx);
// Frees the tables and locks of an instance whose records are all gone
// (its owner's counterpart of UTCPCTX_Init).
void UTCPCTX_Fini(UTCPCTX* ctx);
UTCP_TCB* UTCPCTX_FindConn(UTCPCTX* ctx, const UTCP_KEY* key);
UTCP_TCB* UTCPCTX_FindListener(UTCPCTX* ctx, const UTCP_KEY* key);
UTCP_TCB* _utcp_listen_find_child(UTCP_LISTEN* lb, const UTCP_KEY* key);
UTCP_TCB* _utcp_find_listener_of(UTCP_TCB* tcb);

// Bucket count of a listener's half-open table for a backlog.
uint32_t _utcp_half_open_size(uint32_t backlog);

// ---- Records and membership ----

UTCP_TCB* _utcp_tcb_alloc(UTCPCTX* ctx);
UTCP_TCB* _utcp_tcb_alloc_child(UTCPCTX* ctx);
void _utcp_tcb_init(uint8_t family, uint8_t child, UTCP_TCB* tcb);
void _utcp_tcb_inherit(const UTCP_TCB* listener, UTCP_TCB* child);
int _utcp_listen_create(UTCP_TCB* tcb, uint32_t backlog);
void _utcp_listen_hash_add(UTCP_TCB* tcb);
void _utcp_conn_hash_add(UTCP_TCB* tcb);
// Leaves the connection table (a connect whose SYN could not go out).
void _utcp_conn_hash_del(UTCP_TCB* tcb);
void _utcp_port_hash_add(UTCP_TCB* tcb);
void _utcp_port_hash_del(UTCP_TCB* tcb);
void _utcp_listen_add_child(UTCP_LISTEN* lb, UTCP_TCB* tcb);
void _utcp_listen_remove_child(UTCP_LISTEN* lb, UTCP_TCB* tcb);
void _utcp_accept_enqueue(UTCP_TCB* listener, UTCP_TCB* child);
// The first waiting connection, now held by the application, or NULL.
UTCP_TCB* _utcp_accept_dequeue(UTCP_TCB* listener);

// +1 reference.
void _utcp_tcb_hold(UTCP_TCB* tcb);
// +1 reference unless the count already reached 0; 1 when taken.
int _utcp_tcb_hold_live(UTCP_TCB* tcb);
void _utcp_tcb_release(UTCP_TCB* tcb);
void _utcp_tcb_free_if_unused(UTCP_TCB* tcb);
void _utcp_tcb_detach(UTCP_TCB* tcb);
// Ends a connection: detaches it and drops its initial reference, unless
// the application still holds that reference (its UTCP_Close drops it).
// Called with the state lock held, from inside a read section or with a
// reference of the caller's, so that the record outlives the unlock.
void _utcp_tcb_kill(UTCP_TCB* tcb);
// The application gives up its hold on the initial reference (UTCP_Close).
void _utcp_tcb_disown(UTCP_TCB* tcb);
int _utcp_tcb_free(DEFER_NODE* node);

UTCP_SEG* _utcp_seg_new(uint32_t seq);
void _utcp_seg_free(UTCP_SEG* seg);
UTCP_BLOB* _utcp_blob_new(UTCP_TCB* tcb, const void* record);
void _utcp_blob_free(UTCP_BLOB* blob);

// State lock of a record, with this module's lock site.
void _utcp_tcb_lock(UTCP_TCB* tcb);
void _utcp_tcb_unlock(UTCP_TCB* tcb);

// ---- Instance lists ----

void _utcp_list_init(UTCP_LIST* head);
bool _utcp_list_linked(const UTCP_LIST* link);
void _utcp_list_push(UTCP_LIST* head, UTCP_LIST* link);     // at the head
void _utcp_list_append(UTCP_LIST* head, UTCP_LIST* link);   // at the tail
void _utcp_list_unlink(UTCP_LIST* link);
bool _utcp_list_empty(const UTCP_LIST* head);

#define UTCP_CONTAINER(ptr, type, member) \
    reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))

// ---- Ports (utcp_port) ----

void _utcp_port_free(UTCP_TCB* tcb, uint16_t port);
uint16_t _utcp_port_alloc(UTCPCTX* ctx, uint8_t family);
int _utcp_port_reserve(UTCPCTX* ctx, uint8_t family, uint16_t port);

// ---- Statistics ----

void _utcp_stat_rx_data(UTCPCTX* ctx);
void _utcp_stat_tx_data(UTCPCTX* ctx);
void _utcp_stat_dup_data(UTCPCTX* ctx);
void _utcp_stat_cksum_err(UTCPCTX* ctx);
void _utcp_stat_sndq_freed(UTCPCTX* ctx, uint32_t n);
void _utcp_stat_rcvq_freed(UTCPCTX* ctx, uint32_t n);
void _utcp_stat_timeout(UTCPCTX* ctx, int kind);
