// Instance and connection records of the user-space TCP stack.
#include "utcp_tcb.h"

#include <string.h>

#include <atomic>

#include "hash_utl.h"
#include "mem_alloc.h"
#include "utcp_ev.h"
#include "utcp_ooo.h"
#include "utcp_pkt.h"
#include "utcp_timer.h"

static constexpr char kModule[] = "utcp_tcb";

// ---- Keys and their hashes ----

static uint32_t _utcp_addr4(const uint8_t* addr)
{
    // Copies the four address bytes as they stand, so the hashes see the address in packet order.
    uint32_t w;
    memcpy(&w, addr, 4);
    return w;
}

// Unkeyed and over the two local-port bytes only, so all records on one port share a bucket
// (masked to 256 in _utcp_port_index).
static uint32_t _utcp_port_hash(const UTCP_KEY* k) { return hashlittle(&k->lport, 2, 0); }

static uint32_t _utcp_listen_hash(uint32_t laddr, uint16_t lport)
{
    const uint32_t w[2] = {laddr, (uint32_t)lport};
    return hashword(w, 2, 0);
}

// Keyed: a peer chooses its address and port, and must not choose the
// bucket (_utcp_table_key).
static uint32_t _utcp_conn_hash(const UTCP_KEY* k)
{
    uint32_t w[3] = {_utcp_addr4(k->laddr), _utcp_addr4(k->raddr), 0};
    // The four bytes from lport take both ports, so the hash covers the whole four-tuple in three
    // words.
    memcpy(&w[2], &k->lport, 4);   // local port, then remote port
    return hashword(w, 3, _utcp_table_key());
}

// The mask 0xFF gives kPortTable's 256 buckets; 0x3FF below gives the 1024 buckets of the listen
// and connection tables.
static uint64_t _utcp_port_index(const void* key) { return _utcp_port_hash((const UTCP_KEY*)key) & 0xFF; }

static uint64_t _utcp_listen_index(const void* key)
{
    auto* k = static_cast<const UTCP_KEY*>(key);
    // Only the local address and port are hashed, so a listener's bucket does not depend on the
    // remote side that UTCPCTX_FindListener leaves zeroed.
    return _utcp_listen_hash(_utcp_addr4(k->laddr), k->lport) & 0x3FF;
}

static uint64_t _utcp_conn_index(const void* key) { return _utcp_conn_hash((const UTCP_KEY*)key) & 0x3FF; }

// Half-open tables are searched by _utcp_listen_find_child, which masks the
// full hash with its own bucket count.
static uint64_t _utcp_child4_index(const void* key) { return _utcp_conn_hash((const UTCP_KEY*)key); }

// Hashes every byte of the key with seed 0; _utcp_listen_find_child compares all of those bytes
// too.
static uint32_t _utcp_child6_hash(const UTCP_KEY* k) { return hashlittle(k, sizeof(*k), 0); }

static uint64_t _utcp_child6_index(const void* key) { return _utcp_child6_hash((const UTCP_KEY*)key); }

static bool _utcp_same_four(const UTCP_KEY* a, const UTCP_KEY* b)
{
    return memcmp(a->laddr, b->laddr, 4) == 0 && memcmp(a->raddr, b->raddr, 4) == 0 &&
           a->lport == b->lport && a->rport == b->rport;
}

static UTCP_TCB* _utcp_tcb_of_table(const void* link)
{
    return UTCP_CONTAINER(const_cast<void*>(link), UTCP_TCB, table_link);
}

static int _utcp_conn_cmp(void* member, const void* key)
{
    // HASH2_FindEx takes 0 as a match; any other value goes on along the chain.
    return _utcp_same_four(&_utcp_tcb_of_table(member)->key, static_cast<const UTCP_KEY*>(key)) ? 0 : 1;
}

static int _utcp_listen_cmp(void* member, const void* key)
{
    const UTCP_KEY* a = &_utcp_tcb_of_table(member)->key;
    auto* b = static_cast<const UTCP_KEY*>(key);
    // Listener match on local port and address alone; a zero address is the wildcard that
    // UTCPCTX_FindListener probes separately.
    return a->lport == b->lport && memcmp(a->laddr, b->laddr, 4) == 0 ? 0 : 1;
}

// ---- Hash-chain links, as HASH2 members ----

static UTCP_HLINK** _utcp_bucket(HASH2* t, uint64_t i)
{
    return reinterpret_cast<UTCP_HLINK**>(&t->buckets[i]);
}

// Unlinks; the link keeps its next pointer, so that a reader standing on it
// goes on along the chain. Linked is pprev set.
static bool _utcp_hlink_remove(UTCP_HLINK* n)
{
    // A second removal finds pprev cleared and returns false, so _utcp_table_del and
    // _utcp_listen_remove_child drop their reference only once.
    if (!n->pprev) {
        return false;
    }
    *n->pprev = n->next;
    if (n->next) {
        n->next->pprev = n->pprev;
    }
    n->pprev = nullptr;
    return true;
}

static UTCP_TCB* _utcp_table_find(HASH2* t, const UTCP_KEY* key, HASH2_CMP cmp)
{
    void* m = HASH2_FindEx(t, key, cmp);
    return m ? _utcp_tcb_of_table(m) : nullptr;
}

// ---- Instance lists ----

void _utcp_list_init(UTCP_LIST* head)
{
    // An empty list is a head linked to itself.
    head->next = head;
    head->prev = head;
}

// A link counts as linked while next is set; _utcp_list_unlink clears it, and an initialised head
// always counts as linked.
bool _utcp_list_linked(const UTCP_LIST* link) { return link->next != nullptr; }

bool _utcp_list_empty(const UTCP_LIST* head) { return head->next == head; }

// Push inserts right after the head, append right before it, so the head is both the front and
// back boundary of the ring.
void _utcp_list_push(UTCP_LIST* head, UTCP_LIST* link)
{
    link->next = head->next;
    link->prev = head;
    head->next->prev = link;
    head->next = link;
}

void _utcp_list_append(UTCP_LIST* head, UTCP_LIST* link)
{
    link->prev = head->prev;
    link->next = head;
    head->prev->next = link;
    head->prev = link;
}

void _utcp_list_unlink(UTCP_LIST* link)
{
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->next = nullptr;
    link->prev = nullptr;
}

// ---- Instance ----

// The instance's tables that IPv4 records join: lock, table, bucket count,
// bucket of a key, and the record's link for it.
struct UtcpTable {
    // Each field is a byte offset into UTCPCTX or UTCP_TCB, resolved by _utcp_field, so one
    // add/del pair serves all three tables.
    size_t lock;
    size_t table;
    uint32_t size;
    uint64_t (*index)(const void*);
    size_t link;
};

static constexpr UtcpTable kPortTable = {offsetof(UTCPCTX, port_lock), offsetof(UTCPCTX, port_table), 256,
                                         _utcp_port_index, offsetof(UTCP_TCB, port_link)};
// The listen and connection tables both use the record's table_link, as does the half-open table,
// so a record is on at most one of these chains at a time.
static constexpr UtcpTable kListenTable = {offsetof(UTCPCTX, listen_lock), offsetof(UTCPCTX, listen_table), 1024,
                                           _utcp_listen_index, offsetof(UTCP_TCB, table_link)};
static constexpr UtcpTable kConnTable = {offsetof(UTCPCTX, conn_lock), offsetof(UTCPCTX, conn_table), 1024,
                                         _utcp_conn_index, offsetof(UTCP_TCB, table_link)};
static constexpr const UtcpTable* kTables[] = {&kPortTable, &kListenTable, &kConnTable};

template <typename T>
static T* _utcp_field(void* base, size_t offset)
{
    return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

static void _utcp_ctx_locks(UTCPCTX* ctx, bool init)
{
    // All eight instance mutexes; the same list is initialised and finalised so the two never
    // disagree.
    MUTEX* locks[] = {&ctx->port_lock,   &ctx->listen_lock, &ctx->conn_lock,
                      &ctx->estab_lock,  &ctx->delack_lock, &ctx->close_lock,
                      &ctx->ready_lock,  &ctx->bitmap_lock};
    for (MUTEX* m : locks) {
        if (init) {
            MUTEX_Init(m);
        } else {
            MUTEX_Fini(m);
        }
    }
}

static void _utcp_ctx_tables_free(UTCPCTX* ctx)
{
    for (const UtcpTable* t : kTables) {
        HASH2*& table = *_utcp_field<HASH2*>(ctx, t->table);
        HASH2_Destroy(table, nullptr);
        table = nullptr;
    }
}

int UTCPCTX_Init(UTCPCTX* ctx)
{
    // The secret must exist before _utcp_table_key_init, which derives the connection-table key
    // from it.
    if (_utcp_secret_init() != 0) {
        return -1;
    }
    _utcp_table_key_init();
    for (const UtcpTable* t : kTables) {
        HASH2*& table = *_utcp_field<HASH2*>(ctx, t->table);
        table = HASH2_Create(t->size, t->index);
        if (!table) {
            // On a failed create, the tables made so far are destroyed and no lock or list has
            // been touched yet.
            _utcp_ctx_tables_free(ctx);
            return -1;
        }
    }
    DEFER_Init(&ctx->defer);
    _utcp_ctx_locks(ctx, true);
    // Each instance list starts empty, a head pointing to itself.
    for (UTCP_LIST* l : {&ctx->estab_list, &ctx->delack_list, &ctx->finwait2_list,
                         &ctx->timewait_list, &ctx->ready_list}) {
        _utcp_list_init(l);
    }
    _utcp_timer_init();
    return 0;
}

void UTCPCTX_Fini(UTCPCTX* ctx)
{
    _utcp_ctx_tables_free(ctx);
    _utcp_ctx_locks(ctx, false);
}

UTCP_TCB* UTCPCTX_FindConn(UTCPCTX* ctx, const UTCP_KEY* key)
{
    return _utcp_table_find(ctx->conn_table, key, _utcp_conn_cmp);
}

UTCP_TCB* UTCPCTX_FindListener(UTCPCTX* ctx, const UTCP_KEY* key)
{
    UTCP_KEY probe = {};
    uint16_t ports[2] = {key->lport, ctx->alt_port};
    // An alt_port of 0 means no second port is tried.
    int tries = ctx->alt_port ? 2 : 1;
    for (int p = 0; p < tries; p++) {
        probe.lport = ports[p];
        for (bool wildcard : {false, true}) {
            memset(probe.laddr, 0, 4);
            if (!wildcard) {
                memcpy(probe.laddr, key->laddr, 4);
            }
            UTCP_TCB* l = _utcp_table_find(ctx->listen_table, &probe, _utcp_listen_cmp);
            if (l) {
                return l;
            }
        }
    }
    return nullptr;
}

uint32_t _utcp_half_open_size(uint32_t backlog)
{
    // Clamps the backlog to 8..1048576 and rounds up to a power of two, so that h & (size - 1)
    // picks a bucket: backlog 100 gives 128, backlog 0 gives 8.
    uint32_t n = backlog < 8 ? 8 : backlog > 0x100000 ? 0x100000 : backlog;
    uint32_t size = 8;
    while (size < n) {
        size <<= 1;
    }
    return size;
}

static uint64_t _utcp_child_bucket(const UTCP_LISTEN* lb, uint8_t family, const UTCP_KEY* key)
{
    // IPv4 children use the keyed four-tuple hash of the connection table; other families hash the
    // whole key unkeyed.
    uint32_t h = family == 2 ? _utcp_conn_hash(key) : _utcp_child6_hash(key);
    return h & (_utcp_half_open_size(lb->backlog) - 1);
}

UTCP_TCB* _utcp_listen_find_child(UTCP_LISTEN* lb, const UTCP_KEY* key)
{
    uint8_t family = lb->listener->family;
    // The chain is walked without the listen block's lock; the head is loaded with acquire order,
    // and _utcp_hlink_remove leaves a removed node's next in place so a walk standing on it
    // continues.
    UTCP_HLINK* n = std::atomic_ref<UTCP_HLINK*>(*_utcp_bucket(lb->half_open, _utcp_child_bucket(lb, family, key)))
                        .load(std::memory_order_acquire);
    for (; n; n = n->next) {
        UTCP_TCB* c = _utcp_tcb_of_table(n);
        // IPv4 compares only the four-tuple, so other key bytes may differ; other families need
        // every byte of the key equal.
        bool same = family == 2 ? _utcp_same_four(&c->key, key) : memcmp(&c->key, key, sizeof(*key)) == 0;
        if (same) {
            return c;
        }
    }
    return nullptr;
}

UTCP_TCB* _utcp_find_listener_of(UTCP_TCB* tcb)
{
    // Only IPv4 records are in the listen table, so any other family finds no listener here.
    return tcb->family == 2 ? UTCPCTX_FindListener(tcb->ctx, &tcb->key) : nullptr;
}

// ---- Records ----

static UTCP_TCB* _utcp_tcb_new(UTCPCTX* ctx, int line)
{
    auto* tcb = static_cast<UTCP_TCB*>(MEM_Malloc(sizeof(UTCP_TCB), kModule, line));
    if (tcb) {
        // Zeroing leaves every link, pointer and count at 0; _utcp_tcb_init then sets the fields
        // that start elsewhere.
        memset(tcb, 0, sizeof(*tcb));
        tcb->ctx = ctx;
    }
    return tcb;
}

// Application handles and the connections a listener creates are records
// of one size: the SYN-payload field is always there, NULL in the latter.
UTCP_TCB* _utcp_tcb_alloc(UTCPCTX* ctx) { return _utcp_tcb_new(ctx, __LINE__); }

UTCP_TCB* _utcp_tcb_alloc_child(UTCPCTX* ctx) { return _utcp_tcb_new(ctx, __LINE__); }

void _utcp_tcb_init(uint8_t family, uint8_t child, UTCP_TCB* tcb)
{
    tcb->family = family;
    tcb->child = child;
    // The state lock is recursive; the window lock and the two queue rwlocks are not.
    MUTEX_InitRecursive(&tcb->state_lock);
    MUTEX_Init(&tcb->wnd_lock);
    pthread_rwlock_init(&tcb->rcvq_lock, nullptr);
    pthread_rwlock_init(&tcb->sndq_lock, nullptr);
    _utcp_list_init(&tcb->rtx_list);
    tcb->state = UTCP_STATE_CLOSED;
    tcb->role = UTCP_ROLE_SERVER;
    tcb->rtx_tries = 0;
    tcb->probes = 0;
    tcb->persist_backoff = 0;
    // A record the application creates starts held by it; a child gets UTCP_ST_APP_HELD only when
    // _utcp_accept_dequeue hands it out.
    tcb->status = child ? 0 : UTCP_ST_APP_HELD;
    tcb->rtx_kind = UTCP_RTX_NONE;
    tcb->mss = 0xFFFF;
    tcb->loss_window = 2;
    tcb->opt = UTCP_OPT_WS_OFFER | UTCP_OPT_TS_OFFER | UTCP_OPT_SACK | UTCP_OPT_KEEPALIVE;
    tcb->rtt_seq = 0;
    tcb->rtt_start = 0;
    tcb->srtt = 0;
    tcb->rcv_buf = 0xFFFF;
    tcb->rcv_wnd = 0xFFFF;
    tcb->bytes_read = 0;
    tcb->rto = 300;
    tcb->ev_mask = 0;
    tcb->cc_ops = CC_GetOps(0);
    tcb->ka_idle = 7200;
    tcb->ka_intvl = 75;
    tcb->ka_probes = 9;
    tcb->rcvq_count = 0;
    tcb->sndq_count = 0;
    // The one starting reference; each table a record joins adds its own through _utcp_table_add
    // or _utcp_listen_add_child.
    tcb->refcnt = 1;
}

void _utcp_tcb_inherit(const UTCP_TCB* listener, UTCP_TCB* child)
{
    // TOS is copied only when the listener has set it, otherwise the child keeps its own.
    if (listener->opt & UTCP_OPT_TOS) {
        child->opt |= UTCP_OPT_TOS;
        child->tos = listener->tos;
    }
    // The MSS passes on only from a listener in LISTEN; otherwise the child keeps the 0xFFFF from
    // _utcp_tcb_init.
    if (listener->state == UTCP_STATE_LISTEN) {
        child->mss = listener->mss;
    }
    child->rcv_wnd = listener->rcv_wnd;
    child->rcv_buf = listener->rcv_buf;
    child->snd_wscale = listener->snd_wscale;
    child->rcv_wscale = listener->rcv_wscale;
    child->want_wscale = listener->want_wscale;
    child->loss_window = listener->loss_window;
    child->cc_ops = listener->cc_ops;
}

int _utcp_listen_create(UTCP_TCB* tcb, uint32_t backlog)
{
    auto* lb = static_cast<UTCP_LISTEN*>(MEM_Malloc(sizeof(UTCP_LISTEN), kModule, __LINE__));
    if (!lb) {
        return -1;
    }
    memset(lb, 0, sizeof(*lb));
    // The half-open table's size comes from the backlog, and _utcp_child_bucket rederives it from
    // lb->backlog, so backlog must not change afterwards.
    lb->half_open = HASH2_Create(_utcp_half_open_size(backlog),
                                 tcb->family == 2 ? _utcp_child4_index : _utcp_child6_index);
    if (!lb->half_open) {
        MEM_Free(lb, kModule, __LINE__);
        return -1;
    }
    lb->listener = tcb;
    lb->backlog = backlog;
    MUTEX_Init(&lb->lock);
    // tcb->listen is set only once both allocations succeed; on -1 the record is left without a
    // listen block.
    tcb->listen = lb;
    return 0;
}

void _utcp_tcb_lock(UTCP_TCB* tcb) { MUTEX_Lock(&tcb->state_lock, kModule, __LINE__); }

void _utcp_tcb_unlock(UTCP_TCB* tcb) { MUTEX_Unlock(&tcb->state_lock); }

// ---- Reference counts ----

static std::atomic_ref<int32_t> _utcp_ref(UTCP_TCB* tcb) { return std::atomic_ref<int32_t>(tcb->refcnt); }

void _utcp_tcb_hold(UTCP_TCB* tcb) { _utcp_ref(tcb).fetch_add(1); }

int _utcp_tcb_hold_live(UTCP_TCB* tcb)
{
    // Takes a reference only while the count is positive; at 0, or -1 once handed over, it returns
    // 0 so a reader cannot revive a record being freed.
    int32_t n = _utcp_ref(tcb).load();
    while (n > 0) {
        // On failure compare_exchange_weak reloads n, so the loop retries with the current count
        // and stops once it falls to 0 or below.
        if (_utcp_ref(tcb).compare_exchange_weak(n, n + 1)) {
            return 1;
        }
    }
    return 0;
}

// A count of 0 is claimed once (0 -> -1) by whoever hands the record over.
static void _utcp_tcb_hand_over(UTCP_TCB* tcb)
{
    int32_t zero = 0;
    // Only the caller that moves 0 to -1 schedules the free, so a release and
    // _utcp_tcb_free_if_unused reaching 0 together free the record once.
    if (_utcp_ref(tcb).compare_exchange_strong(zero, -1)) {
        DEFER_Free(&tcb->ctx->defer, &tcb->defer, _utcp_tcb_free);
    }
}

void _utcp_tcb_release(UTCP_TCB* tcb)
{
    // fetch_sub returns the old count; 1 means this call took it to 0.
    if (_utcp_ref(tcb).fetch_sub(1) == 1) {
        _utcp_tcb_hand_over(tcb);
    }
}

void _utcp_tcb_free_if_unused(UTCP_TCB* tcb)
{
    // Any outstanding reference leaves the record alone; otherwise it leaves event delivery before
    // the free is scheduled.
    if (_utcp_ref(tcb).load() != 0) {
        return;
    }
    _utcp_ev_leave(tcb);
    tcb->ev_mask = 0;
    _utcp_tcb_hand_over(tcb);
}

// ---- Table membership ----

// Under the table's lock, joins the head of the key's bucket; +1 reference.
static void _utcp_table_add(UTCP_TCB* tcb, const UtcpTable& t)
{
    // Records of other families never join these tables, and _utcp_table_del then finds them
    // unlinked.
    if (tcb->family != 2) {
        return;
    }
    MUTEX* lock = _utcp_field<MUTEX>(tcb->ctx, t.lock);
    UTCP_HLINK* link = _utcp_field<UTCP_HLINK>(tcb, t.link);
    MUTEX_GUARD hold(lock, kModule, __LINE__);
    // A record already on the chain is left as it is, so a repeated add takes no second reference.
    if (!link->pprev) {
        HASH_ChainPublish(_utcp_bucket(*_utcp_field<HASH2*>(tcb->ctx, t.table), t.index(&tcb->key)), link);
        _utcp_tcb_hold(tcb);
    }
}

static void _utcp_table_del(UTCP_TCB* tcb, const UtcpTable& t)
{
    bool was;
    {
        MUTEX_GUARD hold(_utcp_field<MUTEX>(tcb->ctx, t.lock), kModule, __LINE__);
        was = _utcp_hlink_remove(_utcp_field<UTCP_HLINK>(tcb, t.link));
    }
    // The reference goes only after the lock is released, and only when this call did the
    // unlinking, so the record can be handed over without the table lock held.
    if (was) {
        _utcp_tcb_release(tcb);
    }
}

void _utcp_listen_hash_add(UTCP_TCB* tcb) { _utcp_table_add(tcb, kListenTable); }

void _utcp_conn_hash_add(UTCP_TCB* tcb) { _utcp_table_add(tcb, kConnTable); }

void _utcp_conn_hash_del(UTCP_TCB* tcb) { _utcp_table_del(tcb, kConnTable); }

void _utcp_port_hash_add(UTCP_TCB* tcb) { _utcp_table_add(tcb, kPortTable); }

void _utcp_port_hash_del(UTCP_TCB* tcb)
{
    // Children never leave the port table here; a child's key.lport is the listener's port.
    if (tcb->child) {
        return;
    }
    _utcp_table_del(tcb, kPortTable);
}

void _utcp_listen_add_child(UTCP_LISTEN* lb, UTCP_TCB* tcb)
{
    MUTEX_GUARD hold(&lb->lock, kModule, __LINE__);
    // A linked table_link means the record is already on some chain, so it gets no second
    // reference and no second count.
    if (!tcb->table_link.pprev) {
        lb->half_open_count++;
        HASH_ChainPublish(_utcp_bucket(lb->half_open, _utcp_child_bucket(lb, lb->listener->family, &tcb->key)),
                           &tcb->table_link);
        tcb->half_open_in = lb;
        _utcp_tcb_hold(tcb);
    }
}

void _utcp_listen_remove_child(UTCP_LISTEN* lb, UTCP_TCB* tcb)
{
    bool was;
    {
        MUTEX_GUARD hold(&lb->lock, kModule, __LINE__);
        // Checking half_open_in first keeps a record whose table_link is on the connection table,
        // or another listener's table, from being unlinked here.
        was = tcb->half_open_in == lb && _utcp_hlink_remove(&tcb->table_link);
        if (was) {
            lb->half_open_count--;
            tcb->half_open_in = nullptr;
        }
    }
    if (was) {
        _utcp_tcb_release(tcb);
    }
}

// ---- Accept queue (under the listen block's lock; holds no reference) ----

void _utcp_accept_enqueue(UTCP_TCB* listener, UTCP_TCB* child)
{
    UTCP_LISTEN* lb = listener->listen;
    // Without a listen block the child is not queued and accept_in stays null.
    if (!lb) {
        return;
    }
    MUTEX_GUARD hold(&lb->lock, kModule, __LINE__);
    // accept_in keeps a child from being queued twice; the queue is first in, first out, and takes
    // no reference.
    if (!child->accept_in) {
        child->accept_next = nullptr;
        if (lb->accept_tail) {
            lb->accept_tail->accept_next = child;
        } else {
            lb->accept_head = child;
        }
        lb->accept_tail = child;
        child->accept_in = lb;
    }
}

static UTCP_TCB* _utcp_accept_pop(UTCP_LISTEN* lb)
{
    MUTEX_GUARD hold(&lb->lock, kModule, __LINE__);
    UTCP_TCB* c = lb->accept_head;
    if (c) {
        lb->accept_head = c->accept_next;
        // Emptying the queue clears the tail as well, so the next enqueue sets the head.
        if (!lb->accept_head) {
            lb->accept_tail = nullptr;
        }
        c->accept_next = nullptr;
        c->accept_in = nullptr;
    }
    return c;
}

// Takes a detached connection out of the queue that still links it.
static void _utcp_accept_remove(UTCP_TCB* child)
{
    UTCP_LISTEN* lb = child->accept_in;
    if (!lb) {
        return;
    }
    MUTEX_GUARD hold(&lb->lock, kModule, __LINE__);
    UTCP_TCB* prev = nullptr;
    // A singly linked walk to find the predecessor; a child absent from the queue is only cleared.
    for (UTCP_TCB* c = lb->accept_head; c; prev = c, c = c->accept_next) {
        if (c != child) {
            continue;
        }
        (prev ? prev->accept_next : lb->accept_head) = c->accept_next;
        if (lb->accept_tail == c) {
            lb->accept_tail = prev;
        }
        break;
    }
    child->accept_next = nullptr;
    child->accept_in = nullptr;
}

UTCP_TCB* _utcp_accept_dequeue(UTCP_TCB* listener)
{
    if (!listener->listen) {
        return nullptr;
    }
    UTCP_TCB* c = _utcp_accept_pop(listener->listen);
    if (c) {
        // Under the child's state lock, marking it held makes a later _utcp_tcb_kill keep the
        // reference that now belongs to the application.
        MUTEX_GUARD hold(&c->state_lock, kModule, __LINE__);
        c->status |= UTCP_ST_APP_HELD;
    }
    return c;
}

// ---- Detaching and ending ----

static void _utcp_close_list_del(UTCP_TCB* tcb) { _utcp_closewait_timer_del(tcb); }

void _utcp_tcb_detach(UTCP_TCB* tcb)
{
    // A second detach does nothing.
    if (tcb->status & UTCP_ST_DETACHED) {
        return;
    }
    _utcp_estab_timer_del(tcb);
    _utcp_ev_leave(tcb);
    tcb->ev_mask = 0;
    _utcp_accept_remove(tcb);
    if (tcb->half_open_in) {
        _utcp_listen_remove_child(tcb->half_open_in, tcb);
    }
    // A SYN-RECEIVED record only leaves the half-open table and stops its retransmission timer;
    // connection, port and other timer cleanup is skipped.
    if (tcb->state == UTCP_STATE_SYNRECEIVED) {
        _utcp_rtx_timer_stop(tcb);
        tcb->status |= UTCP_ST_DETACHED;
        tcb->state = UTCP_STATE_CLOSED;
        return;
    }
    if (tcb->family == 2) {
        // A listener leaves the listen table and any other state leaves the connection table; both
        // chains use table_link.
        _utcp_table_del(tcb, tcb->state == UTCP_STATE_LISTEN ? kListenTable : kConnTable);
    }
    _utcp_port_hash_del(tcb);
    // Only a non-child record with a port frees its bitmap bit, since children use their
    // listener's port.
    if (!tcb->child && tcb->key.lport) {
        _utcp_port_free(tcb, tcb->key.lport);
    }
    _utcp_close_list_del(tcb);
    _utcp_delack_del(tcb);
    _utcp_keepalive_stop(tcb);
    _utcp_rtx_timer_stop(tcb);
    tcb->status |= UTCP_ST_DETACHED;
    tcb->state = UTCP_STATE_CLOSED;
}

void _utcp_tcb_kill(UTCP_TCB* tcb)
{
    _utcp_tcb_detach(tcb);
    // Without UTCP_ST_APP_HELD nobody else owns the starting reference, so it is dropped here; an
    // application handle keeps it.
    if (!(tcb->status & UTCP_ST_APP_HELD)) {
        _utcp_tcb_release(tcb);
    }
}

// Clearing the bit makes a later _utcp_tcb_kill drop the starting reference.
void _utcp_tcb_disown(UTCP_TCB* tcb) { tcb->status &= (uint8_t)~UTCP_ST_APP_HELD; }

// ---- The deferred free ----

static uint32_t _utcp_queue_free(pthread_rwlock_t* lock, UTCP_PKT_QUEUE* q, uint32_t* count)
{
    // The write lock shuts out queue readers; the count freed goes back for the statistics.
    pthread_rwlock_wrlock(lock);
    uint32_t n = *count;
    for (MBUF* m = q->head; m;) {
        MBUF* next = m->next;
        MBUF_Destroy(m);
        m = next;
    }
    q->head = q->tail = nullptr;
    *count = 0;
    pthread_rwlock_unlock(lock);
    return n;
}

// Takes one half-open connection out of the table with a reference, or NULL.
static UTCP_TCB* _utcp_half_open_first(UTCP_LISTEN* lb)
{
    UTCP_TCB* c = nullptr;
    MUTEX_GUARD hold(&lb->lock, kModule, __LINE__);
    uint32_t size = _utcp_half_open_size(lb->backlog);
    // Scans for the first non-empty bucket and takes a reference under the lock, so the record
    // survives once the lock is released.
    for (uint32_t i = 0; i < size && !c; i++) {
        UTCP_HLINK* n = *_utcp_bucket(lb->half_open, i);
        if (n) {
            c = _utcp_tcb_of_table(n);
            _utcp_tcb_hold(c);
        }
    }
    return c;
}

static void _utcp_listen_free(UTCP_LISTEN* lb)
{
    // Each pass kills one half-open child, which unlinks it through half_open_in, until the scan
    // finds none.
    while (UTCP_TCB* c = _utcp_half_open_first(lb)) {
        {
            MUTEX_GUARD hold(&c->state_lock, kModule, __LINE__);
            // A child that has left this table since the scan is not killed again.
            if (c->half_open_in == lb) {
                _utcp_tcb_kill(c);
            }
        }
        _utcp_tcb_release(c);
    }
    HASH2_Destroy(lb->half_open, nullptr);
    while (UTCP_TCB* c = _utcp_accept_pop(lb)) {
        // Our reference keeps the child alive across the kill, which may drop the last other one
        // while its state lock is held.
        _utcp_tcb_hold(c);
        {
            MUTEX_GUARD hold(&c->state_lock, kModule, __LINE__);
            _utcp_tcb_kill(c);
        }
        _utcp_tcb_release(c);
    }
    MUTEX_Fini(&lb->lock);
    MEM_Free(lb, kModule, __LINE__);
}

int _utcp_tcb_free(DEFER_NODE* node)
{
    // The DEFER node is treated as the record's start, so defer must stay the first field of
    // UTCP_TCB.
    auto* tcb = reinterpret_cast<UTCP_TCB*>(node);
    UTCPCTX* ctx = tcb->ctx;
    _utcp_ev_leave(tcb);
    _utcp_stat_rcvq_freed(ctx, _utcp_queue_free(&tcb->rcvq_lock, &tcb->rcvq, &tcb->rcvq_count));
    _utcp_stat_sndq_freed(ctx, _utcp_queue_free(&tcb->sndq_lock, &tcb->sndq, &tcb->sndq_count));
    _utcp_ooo_free(tcb);
    // Every queued retransmission segment is unlinked and freed with its buffer.
    while (!_utcp_list_empty(&tcb->rtx_list)) {
        UTCP_SEG* seg = UTCP_CONTAINER(tcb->rtx_list.next, UTCP_SEG, link);
        _utcp_list_unlink(&seg->link);
        _utcp_seg_free(seg);
    }
    _utcp_blob_free(tcb->syn_payload);
    tcb->syn_payload = nullptr;
    if (tcb->listen) {
        // Freeing the listen block kills any half-open and unaccepted children it still has.
        _utcp_listen_free(tcb->listen);
        tcb->listen = nullptr;
    }
    pthread_rwlock_destroy(&tcb->rcvq_lock);
    pthread_rwlock_destroy(&tcb->sndq_lock);
    MUTEX_Fini(&tcb->wnd_lock);
    // The locks go last, after everything they guarded is freed.
    MUTEX_Fini(&tcb->state_lock);
    MEM_Free(tcb, kModule, __LINE__);
    return 0;
}

// ---- Segments and payload blobs ----

UTCP_SEG* _utcp_seg_new(uint32_t seq)
{
    auto* seg = static_cast<UTCP_SEG*>(MEM_Malloc(sizeof(UTCP_SEG), kModule, __LINE__));
    if (seg) {
        // Zeroed so that mbuf is null until a buffer is attached.
        memset(seg, 0, sizeof(*seg));
        seg->seq = seq;
    }
    return seg;
}

void _utcp_seg_free(UTCP_SEG* seg)
{
    if (seg->mbuf) {
        MBUF_Destroy(seg->mbuf);
    }
    MEM_Free(seg, kModule, __LINE__);
}

UTCP_BLOB* _utcp_blob_new(UTCP_TCB* tcb, const void* record)
{
    uint32_t len;
    // The payload length is read from record bytes 4..7 in host order; len bytes are copied after
    // the header.
    memcpy(&len, static_cast<const uint8_t*>(record) + 4, 4);
    auto* blob = static_cast<UTCP_BLOB*>(MEM_Malloc(sizeof(UTCP_BLOB) + len, kModule, __LINE__));
    if (blob) {
        blob->reserved = 0;
        blob->size = len + 16;
        blob->owner = tcb;
        memcpy(blob->record, record, len);
    }
    return blob;
}

void _utcp_blob_free(UTCP_BLOB* blob)
{
    // A null blob is accepted and ignored.
    if (blob) {
        MEM_Free(blob, kModule, __LINE__);
    }
}

// ---- Statistics ----

static void _utcp_stat_add(int32_t* counter, int32_t n) { std::atomic_ref<int32_t>(*counter).fetch_add(n); }

void _utcp_stat_rx_data(UTCPCTX* ctx) { _utcp_stat_add(&ctx->stats.rx_data, 1); }
void _utcp_stat_tx_data(UTCPCTX* ctx) { _utcp_stat_add(&ctx->stats.tx_data, 1); }
void _utcp_stat_dup_data(UTCPCTX* ctx) { _utcp_stat_add(&ctx->stats.dup_data, 1); }
void _utcp_stat_cksum_err(UTCPCTX* ctx) { _utcp_stat_add(&ctx->stats.cksum_err, 1); }
// Counts freed are added as signed 32-bit values.
void _utcp_stat_sndq_freed(UTCPCTX* ctx, uint32_t n) { _utcp_stat_add(&ctx->stats.sndq_freed, (int32_t)n); }
void _utcp_stat_rcvq_freed(UTCPCTX* ctx, uint32_t n) { _utcp_stat_add(&ctx->stats.rcvq_freed, (int32_t)n); }

void _utcp_stat_timeout(UTCPCTX* ctx, int kind)
{
    // Kinds outside 0..3 are ignored, so they never index past the timeouts counters.
    if (kind >= 0 && kind < 4) {
        _utcp_stat_add(&ctx->stats.timeouts[kind], 1);
    }
}
