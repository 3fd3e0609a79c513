/*
 * Tests the life of connection records: initial values and what a child inherits, the port bitmap,
 * half-open table sizing, listener and connection lookups, keyed connection buckets, detaching,
 * freeing, allocation failures and seeded random sequences. Helpers Bind, Listen, Child, HalfOpen
 * and Waiting reproduce the state that the interface or the state machine leaves, each taking the
 * record's lock around its table and timer changes. AllFreed and g_live_allocs check that every
 * allocation is returned, and Instance::CloseNow ends handles the way an application close would.
 */
#include "utcp_tcb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hash2_utl.h"
#include "hash_utl.h"
#include "utcp_fixture.h"
#include "utcp_pkt.h"

using namespace utcp_test;

namespace {

uint16_t PortOf(uint16_t host) { return htons(host); }

// One bit per port in 32-bit words: port 80 is bit 80 & 31 = 16 of word 80 >> 5 = 2.
bool PortInUse(UTCPCTX* ctx, uint16_t host) { return (ctx->port_bitmap[host >> 5] >> (host & 31)) & 1; }

// Counts every set bit in the whole bitmap, across both families.
size_t PortsInUse(UTCPCTX* ctx)
{
    size_t n = 0;
    for (uint32_t w : ctx->port_bitmap) {
        n += (size_t)__builtin_popcount(w);
    }
    return n;
}

// What UTCP_Bind leaves: the port reserved and the handle in the port table.
void Bind(UTCP_TCB* h, uint32_t addr, uint16_t host_port)
{
    // The port is reserved before the handle goes into the port table; a failed reservation aborts
    // the calling test.
    Instance::SetKey(h, addr, host_port, 0, 0);
    ASSERT_EQ(_utcp_port_reserve(h->ctx, 2, h->key.lport), 0);
    _utcp_port_hash_add(h);
}

// What UTCP_Listen leaves.
void Listen(UTCP_TCB* h, uint32_t backlog)
{
    // The listen structure is created before the state is set and the handle is hashed.
    ASSERT_EQ(_utcp_listen_create(h, backlog), 0);
    h->state = UTCP_STATE_LISTEN;
    _utcp_listen_hash_add(h);
}

// A connection that a listener made for a peer at 10.9.0.x:port.
UTCP_TCB* Child(UTCP_TCB* listener, uint16_t port)
{
    UTCP_TCB* c = _utcp_tcb_alloc_child(listener->ctx);
    _utcp_tcb_init(2, 1, c);
    _utcp_tcb_inherit(listener, c);
    memcpy(c->key.laddr, listener->key.laddr, 4);
    c->key.lport = listener->key.lport;
    uint32_t r = htonl(0x0A090000 | port);
    memcpy(c->key.raddr, &r, 4);
    c->key.rport = htons(port);
    return c;
}

// A half-open connection as a SYN to the listener leaves it.
UTCP_TCB* HalfOpen(UTCP_TCB* listener, uint16_t port)
{
    UTCP_TCB* c = Child(listener, port);
    // Joining the listener's half-open table and arming both timers happen under the child's lock.
    _utcp_tcb_lock(c);
    c->state = UTCP_STATE_SYNRECEIVED;
    _utcp_listen_add_child(listener->listen, c);
    _utcp_estab_timer_add(c);
    _utcp_rtx_timer_arm(c);
    _utcp_tcb_unlock(c);
    return c;
}

// A connection that completed its handshake and waits to be accepted.
UTCP_TCB* Waiting(UTCP_TCB* listener, uint16_t port)
{
    // Set up as established, with congestion control started, then queued for accept, put in the
    // connection table and given a keepalive timer.
    UTCP_TCB* c = Child(listener, port);
    _utcp_tcb_lock(c);
    c->state = UTCP_STATE_ESTABLISHED;
    CC_Init(c->cc_ops, &c->cc);
    _utcp_accept_enqueue(listener, c);
    _utcp_conn_hash_add(c);
    _utcp_keepalive_start(100, c);
    _utcp_tcb_unlock(c);
    return c;
}

// Addresses and ports are given in host order and stored in network order.
UTCP_KEY Key(uint32_t laddr, uint16_t lport, uint32_t raddr = 0, uint16_t rport = 0)
{
    UTCP_KEY k = {};
    uint32_t la = htonl(laddr), ra = htonl(raddr);
    memcpy(k.laddr, &la, 4);
    memcpy(k.raddr, &ra, 4);
    k.lport = htons(lport);
    k.rport = htons(rport);
    return k;
}

}  // namespace

TEST(UtcpRecords, InitialValues)
{
    ScriptedClock clock;
    Instance in;
    UTCP_TCB* h = in.Handle();
    EXPECT_EQ(h->state, UTCP_STATE_CLOSED);
    EXPECT_EQ(h->rtx_kind, UTCP_RTX_NONE);
    EXPECT_EQ(h->mss, 0xFFFF);
    EXPECT_EQ(h->loss_window, 2);
    EXPECT_EQ(h->opt, UTCP_OPT_WS_OFFER | UTCP_OPT_TS_OFFER | UTCP_OPT_SACK | UTCP_OPT_KEEPALIVE);
    EXPECT_EQ(h->rcv_buf, 0xFFFFu);
    EXPECT_EQ(h->rcv_wnd, 0xFFFFu);
    EXPECT_EQ(h->rto, 300u);
    EXPECT_EQ(h->ka_idle, 7200);
    EXPECT_EQ(h->ka_intvl, 75);
    EXPECT_EQ(h->ka_probes, 9);
    EXPECT_EQ(h->refcnt, 1);
    EXPECT_EQ(h->cc_ops, CC_GetOps(0));
    // A fresh handle starts out held by the application.
    EXPECT_TRUE(h->status & UTCP_ST_APP_HELD);

    h->opt |= UTCP_OPT_TOS;
    h->tos = 0x28;
    h->mss = 1400;
    h->rcv_wnd = 5000;
    h->rcv_buf = 6000;
    h->snd_wscale = 3;
    h->rcv_wscale = 4;
    h->want_wscale = 5;
    h->loss_window = 3;
    h->ka_idle = 1;
    // A child inherits the same settings from a listening or a closed parent, except MSS, which is
    // copied only from a listener. Keepalive settings and the application hold are not inherited.
    for (uint8_t state : {UTCP_STATE_LISTEN, UTCP_STATE_CLOSED}) {
        h->state = state;
        UTCP_TCB* c = Child(h, 1);
        EXPECT_TRUE(c->opt & UTCP_OPT_TOS);
        EXPECT_EQ(c->tos, 0x28u);
        EXPECT_EQ(c->mss, state == UTCP_STATE_LISTEN ? 1400 : 0xFFFF);
        EXPECT_EQ(c->rcv_wnd, 5000u);
        EXPECT_EQ(c->rcv_buf, 6000u);
        EXPECT_EQ(c->snd_wscale, 3);
        EXPECT_EQ(c->rcv_wscale, 4);
        EXPECT_EQ(c->want_wscale, 5);
        EXPECT_EQ(c->loss_window, 3);
        EXPECT_EQ(c->ka_idle, 7200) << "keepalive settings are the child's own";
        EXPECT_FALSE(c->status & UTCP_ST_APP_HELD);
        // Each child is killed inside its locked section, so nothing is left over for the next
        // pass.
        InSection(c, _utcp_tcb_kill);
    }
    h->state = UTCP_STATE_CLOSED;
    Instance::CloseNow(h);
}

TEST(UtcpRecords, RecordsOfOneSize)
{
    ScriptedClock clock;
    AllFreed freed;
    {
        Instance in;
        UTCP_TCB* h = in.Handle();
        Listen(h, 4);
        UTCP_TCB* c = Waiting(h, 7);
        // A connection from a listener has the payload field too, so that
        // the interface may treat every handle alike.
        const uint32_t record[3] = {0, 12, 0xABCD};
        // A child has the payload field too; for this record the test expects a blob of 28 bytes.
        c->syn_payload = _utcp_blob_new(c, record);
        ASSERT_NE(c->syn_payload, nullptr);
        EXPECT_EQ(c->syn_payload->size, 28u);
        // Closing the listener frees the waiting child and its blob; AllFreed checks this at the
        // end of the scope.
        Instance::CloseNow(h);   // frees the waiting connection and its blob
    }
}

TEST(UtcpPorts, AllocationReservationAndRelease)
{
    ScriptedClock clock;
    Instance in;
    UTCPCTX* ctx = in.ctx();
    // Automatic allocation starts at 1024. One bitmap serves both families, ports below 1024 come
    // only from explicit reservation, and the reserved 1026 is skipped, so the next allocation is
    // 1027.
    EXPECT_EQ(_utcp_port_alloc(ctx, 2), PortOf(1024));
    EXPECT_EQ(_utcp_port_reserve(ctx, 10, PortOf(1024)), -3) << "one bitmap for both families";
    EXPECT_EQ(_utcp_port_reserve(ctx, 2, PortOf(80)), 0) << "explicit binds below 1024";
    EXPECT_EQ(_utcp_port_reserve(ctx, 2, PortOf(80)), -3);
    EXPECT_EQ(_utcp_port_reserve(ctx, 2, PortOf(1026)), 0);
    EXPECT_EQ(_utcp_port_alloc(ctx, 10), PortOf(1025));
    EXPECT_EQ(_utcp_port_alloc(ctx, 2), PortOf(1027));
    std::set<uint16_t> got;
    // 65536 - 1024 = 64512 ports lie from 1024 up. Four are already taken, so 64508 more fill 1028
    // to 65535, after which allocation returns 0.
    for (int i = 0; i < 64512 - 4; i++) {
        got.insert(ntohs(_utcp_port_alloc(ctx, 2)));
    }
    EXPECT_EQ(got.size(), 64512u - 4);
    EXPECT_EQ(*got.begin(), 1028);
    EXPECT_EQ(*got.rbegin(), 65535);
    EXPECT_EQ(_utcp_port_alloc(ctx, 2), 0) << "every port from 1024 up is in use";
    UTCP_TCB* h = in.Handle();
    // Freeing one port makes it the next one allocated.
    _utcp_port_free(h, PortOf(40000));
    EXPECT_EQ(_utcp_port_alloc(ctx, 2), PortOf(40000));
    Instance::CloseNow(h);
    // The bitmap is cleared by hand because most of these ports were allocated without a handle to
    // release them.
    memset(ctx->port_bitmap, 0, sizeof(ctx->port_bitmap));
}

TEST(UtcpTables, HalfOpenTableSizes)
{
    // The size is backlog rounded up to a power of two, with a floor of 8 and a ceiling of
    // 0x100000: 9 gives 16 and 100000 gives 131072.
    const std::pair<uint32_t, uint32_t> kSizes[] = {
        {0, 8}, {3, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {100000, 131072}, {0x100000, 0x100000}, {0xFFFFFFFF, 0x100000},
    };
    for (auto [backlog, size] : kSizes) {
        EXPECT_EQ(_utcp_half_open_size(backlog), size) << backlog;
    }
}

TEST(UtcpTables, ListenerLookups)
{
    ScriptedClock clock;
    Instance in;
    UTCPCTX* ctx = in.ctx();
    UTCP_TCB* any80 = in.Handle();
    Bind(any80, 0, 80);
    Listen(any80, 5);
    UTCP_TCB* one80 = in.Handle();
    Instance::SetKey(one80, 0x0A000005, 80, 0, 0);
    Listen(one80, 5);
    UTCP_TCB* alt = in.Handle();
    Bind(alt, 0, 8080);
    Listen(alt, 5);
    struct Case {
        const char* name;
        uint16_t alt_port;
        UTCP_KEY key;
        UTCP_TCB* want;
    };
    // A listener on the exact local address comes before the wildcard one, and a port's own
    // listener before the alternate port. The alternate port is tried only when the port itself
    // has none.
    const Case kCases[] = {
        {"the wildcard listener for any address", 0, Key(0x0A000001, 80, 0x0B000001, 999), any80},
        {"an address's own listener first", 0, Key(0x0A000005, 80, 0x0B000001, 999), one80},
        {"no listener on 9090", 0, Key(0x0A000001, 9090), nullptr},
        {"the alternate port takes 9090", PortOf(8080), Key(0x0A000001, 9090), alt},
        {"a port's own listener before the alternate", PortOf(8080), Key(0x0A000001, 80), any80},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ctx->alt_port = c.alt_port;
        EXPECT_EQ(UTCPCTX_FindListener(ctx, &c.key), c.want);
    }
    for (UTCP_TCB* h : {any80, one80, alt}) {
        Instance::CloseNow(h);
    }
    ctx->alt_port = 0;
    UTCP_KEY k = Key(0x0A000001, 80);
    // After the closes no listener is found and no port stays set.
    EXPECT_EQ(UTCPCTX_FindListener(ctx, &k), nullptr) << "closed listeners left the table";
    EXPECT_EQ(PortsInUse(ctx), 0u);
}

TEST(UtcpTables, ConnectionAndHalfOpenLookups)
{
    ScriptedClock clock;
    Instance in;
    UTCPCTX* ctx = in.ctx();
    UTCP_TCB* l = in.Handle();
    Bind(l, 0x0A000001, 80);
    Listen(l, 3);
    UTCP_TCB* half = HalfOpen(l, 1000);
    UTCP_TCB* done = Waiting(l, 2000);
    UTCP_KEY half_key = half->key, done_key = done->key;
    // A half-open connection is found only in its listener's child table, and a completed one only
    // in the connection table.
    EXPECT_EQ(_utcp_listen_find_child(l->listen, &half_key), half);
    EXPECT_EQ(_utcp_listen_find_child(l->listen, &done_key), nullptr);
    EXPECT_EQ(UTCPCTX_FindConn(ctx, &done_key), done);
    EXPECT_EQ(UTCPCTX_FindConn(ctx, &half_key), nullptr);
    UTCP_KEY other = done_key;
    other.rport = htons(2001);
    EXPECT_EQ(UTCPCTX_FindConn(ctx, &other), nullptr);
    EXPECT_EQ(_utcp_find_listener_of(done), l);
    EXPECT_EQ(l->listen->half_open_count, 1);
    // A zeroed record of family 10 has no listener to find.
    UTCP_TCB six = {};
    six.family = 10;
    EXPECT_EQ(_utcp_find_listener_of(&six), nullptr);

    // Killing the half-open child takes it out of the table and lowers the count.
    InSection(half, _utcp_tcb_kill);
    EXPECT_EQ(_utcp_listen_find_child(l->listen, &half_key), nullptr);
    EXPECT_EQ(l->listen->half_open_count, 0);
    Instance::CloseNow(l);
    // Closing the listener also removes its waiting connection from the connection table.
    EXPECT_EQ(UTCPCTX_FindConn(ctx, &done_key), nullptr);
}

namespace {

// The connection table's words of a four-tuple (host order in, network
// order in the words, as the key holds them).
UTCP_KEY Four(uint32_t laddr, uint16_t lport, uint32_t raddr, uint16_t rport)
{
    // The key is built through SetKey so its byte layout matches the stack's keys.
    UTCP_TCB t = {};
    Instance::SetKey(&t, laddr, lport, raddr, rport);
    return t.key;
}

// Hashes three words: the local address, the remote address and the four bytes starting at lport.
uint32_t Lookup3(const UTCP_KEY& k, uint32_t initval)
{
    uint32_t w[3];
    memcpy(&w[0], k.laddr, 4);
    memcpy(&w[1], k.raddr, 4);
    memcpy(&w[2], &k.lport, 4);
    return hashword(w, 3, initval);
}

}  // namespace

// Where a four-tuple lands in the connection table is keyed with the
// stack's secret. A third party that aims tuples of its own at the bucket
// where lookup3 with initial value 0 puts a victim's (64 addresses, every
// port of each that lands there) finds them spread over the table like any
// others; and two secrets put the same tuples in other buckets.
TEST(UtcpTables, ConnectionBucketsCannotBeAimedAt)
{
    ScriptedClock clock;
    Instance in;
    HASH2* t = in.ctx()->conn_table;
    const UTCP_KEY victim = Four(0x0A000102, 81, 0x0A000101, 40000);
    // The low 10 bits pick one of the 1024 buckets the mask implies; target is where unkeyed
    // lookup3 would put the victim.
    const uint32_t target = Lookup3(victim, 0) & 0x3FF;
    size_t aimed = 0, with_victim = 0, in_target = 0, misplaced = 0;
    // Of 64 × 64512 tuples, about 1/1024 (near 4000) hash to the target without a key; at least
    // 3000 are required.
    for (uint32_t a = 1; a <= 64; a++) {
        for (uint32_t port = 1024; port < 65536; port++) {
            UTCP_KEY k = Four(0x0A000102, 81, 0x0A000300 + a, (uint16_t)port);
            if ((Lookup3(k, 0) & 0x3FF) != target) {
                continue;
            }
            aimed++;
            with_victim += t->index(&k) == t->index(&victim);
            in_target += t->index(&k) == target;
            // Every tuple must land where lookup3 keyed with _utcp_table_key puts it.
            misplaced += t->index(&k) != (Lookup3(k, _utcp_table_key()) & 0x3FF);
        }
    }
    ASSERT_GT(aimed, 3000u);
    EXPECT_EQ(misplaced, 0u) << "buckets other than lookup3 keyed with the stack's key gives";
    // Spread at random, a bucket gets aimed / 1024 of them, about 4.
    EXPECT_LT(with_victim, 40u) << "of " << aimed << " tuples aimed at the victim's bucket";
    EXPECT_LT(in_target, 40u);
    // Two different secrets must give different keys.
    const uint8_t one[16] = {1}, two[16] = {2};
    EXPECT_NE(_utcp_table_key_of(one), _utcp_table_key_of(two));
    size_t same = 0;
    for (uint16_t port = 1024; port < 1024 + 256; port++) {
        UTCP_KEY k = Four(0x0A000102, 81, 0x0A000101, port);
        // Each of 256 tuples matches under both keys with a chance of 1/1024, so about 0.25
        // matches are expected; the limit is 16.
        same += (Lookup3(k, _utcp_table_key_of(one)) & 0x3FF) == (Lookup3(k, _utcp_table_key_of(two)) & 0x3FF);
    }
    EXPECT_LT(same, 16u) << "of 256 tuples in the same bucket under two secrets";
}

TEST(UtcpRecords, DetachingReleasesPortsAndMemberships)
{
    ScriptedClock clock;
    Instance in;
    UTCPCTX* ctx = in.ctx();
    UTCP_TCB* l = in.Handle();
    Bind(l, 0x0A000001, 80);
    Listen(l, 3);
    UTCP_TCB* c = Waiting(l, 7);
    // Dequeuing hands over the waiting connection and marks it as held by the application.
    UTCP_TCB* acc = _utcp_accept_dequeue(l);
    ASSERT_EQ(acc, c);
    EXPECT_TRUE(acc->status & UTCP_ST_APP_HELD) << "accepted: the application holds it now";
    Instance::CloseNow(acc);
    EXPECT_TRUE(PortInUse(ctx, 80)) << "a connection's port is its listener's";

    _utcp_tcb_lock(l);
    // Detaching under the lock releases the listener's port, sets CLOSED and DETACHED, and a
    // second detach leaves the reference count unchanged.
    _utcp_tcb_detach(l);
    int32_t refs = l->refcnt;
    EXPECT_FALSE(PortInUse(ctx, 80));
    EXPECT_EQ(l->state, UTCP_STATE_CLOSED);
    EXPECT_TRUE(l->status & UTCP_ST_DETACHED);
    _utcp_tcb_detach(l);
    EXPECT_EQ(l->refcnt, refs) << "a second detach does nothing";
    EXPECT_EQ(refs, 1) << "only the initial reference is left";
    _utcp_tcb_unlock(l);
    Instance::CloseNow(l);
}

TEST(UtcpRecords, FreeingAListenerEndsItsConnections)
{
    ScriptedClock clock;
    AllFreed freed;
    {
        Instance in;
        UTCP_TCB* l = in.Handle();
        Bind(l, 0x0A000001, 80);
        Listen(l, 16);
        // Five half-open and five waiting connections; only the half-open ones count toward
        // half_open_count.
        for (uint16_t p = 1; p <= 5; p++) {
            HalfOpen(l, p);
            Waiting(l, (uint16_t)(100 + p));
        }
        EXPECT_EQ(l->listen->half_open_count, 5);
        long with = g_live_allocs;
        Instance::CloseNow(l);
        EXPECT_LT(g_live_allocs, with - 10) << "listener and all ten connections freed";
        // Running the clock 8000 after the free must send no RST|ACK, so none of the freed
        // connections' timers still run.
        in.Tick(clock, 8000);
        EXPECT_EQ(in.Count(UTCP_RST | UTCP_ACK), 0u) << "no timer of a freed connection fires";
    }
}

TEST(UtcpRecords, AWaitingConnectionEndedBeforeAcceptLeavesTheQueue)
{
    ScriptedClock clock;
    Instance in;
    UTCP_TCB* l = in.Handle();
    Bind(l, 0x0A000001, 80);
    Listen(l, 4);
    UTCP_TCB* first = Waiting(l, 1);
    UTCP_TCB* second = Waiting(l, 2);
    UTCP_TCB* third = Waiting(l, 3);
    // Errors hit the second and first waiting connections, so the only dequeue left yields the
    // third and the next yields null.
    for (UTCP_TCB* dead : {second, first}) {
        InSection(dead, [&](UTCP_TCB* t) { _utcp_error_event(0, t); });   // a reset before the application took it
    }
    EXPECT_EQ(_utcp_accept_dequeue(l), third);
    EXPECT_EQ(_utcp_accept_dequeue(l), nullptr);
    Instance::CloseNow(third);
    Instance::CloseNow(l);
}

// The application's handle keeps its initial reference until it closes the
// handle: ending it from inside the stack only detaches it.
TEST(UtcpRecords, HandleHeldByTheApplicationSurvivesItsEnd)
{
    ScriptedClock clock;
    AllFreed freed;
    {
        Instance in;
        UTCP_TCB* h = in.Established();
        // After an error the handle is detached and flagged, but keeps its one reference, so the
        // timers and the kill that follow leave it readable until CloseNow.
        _utcp_keepalive_start(10, h);
        InSection(h, [&](UTCP_TCB* t) { _utcp_error_event(0, t); });   // a reset, no callback set
        EXPECT_EQ(h->refcnt, 1);
        EXPECT_TRUE(h->status & UTCP_ST_DETACHED);
        EXPECT_TRUE(h->status & UTCP_ST_ERROR);
        in.Tick(clock, 100);
        InSection(h, _utcp_tcb_kill);
        EXPECT_EQ(h->state, UTCP_STATE_CLOSED) << "still readable";
        Instance::CloseNow(h);
    }
}

TEST(UtcpRecords, AllocationFailures)
{
    ScriptedClock clock;
    long base = g_live_allocs;
    // n is how many allocations succeed before one fails (-1 turns failure off). Set-up failing at
    // its first, second or third allocation returns -1 and leaks nothing.
    for (int n : {0, 1, 2}) {
        SCOPED_TRACE(n);
        UTCPCTX ctx = {};
        g_allocs_until_failure = n;
        EXPECT_EQ(UTCPCTX_Init(&ctx), -1);
        g_allocs_until_failure = -1;
        EXPECT_EQ(g_live_allocs, base);
    }
    Instance in;
    long with_instance = g_live_allocs;
    UTCP_TCB* h = in.Handle();
    // Failing either of the first two allocations in _utcp_listen_create returns -1 and leaves
    // h->listen null.
    for (int n : {0, 1}) {
        g_allocs_until_failure = n;
        EXPECT_EQ(_utcp_listen_create(h, 10), -1);
        g_allocs_until_failure = -1;
        EXPECT_EQ(h->listen, nullptr);
    }
    // Each allocator returns null when its allocation fails.
    g_allocs_until_failure = 0;
    EXPECT_EQ(_utcp_tcb_alloc(in.ctx()), nullptr);
    EXPECT_EQ(_utcp_tcb_alloc_child(in.ctx()), nullptr);
    EXPECT_EQ(_utcp_seg_new(1), nullptr);
    const uint32_t record[2] = {0, 8};
    EXPECT_EQ(_utcp_blob_new(h, record), nullptr);
    g_allocs_until_failure = -1;
    Instance::CloseNow(h);
    EXPECT_EQ(g_live_allocs, with_instance);
}

// Seeded sequences of what the interface, the state machine and the timers
// do to records; at the end every record is freed and no port is left set.
TEST(UtcpRecords, SeededLifeSequences)
{
    for (uint32_t seed : {1u, 7u, 42u, 2024u, 99991u}) {
        SCOPED_TRACE(seed);
        ScriptedClock clock;
        AllFreed freed;
        EventLog events;
        g_events = &events;
        {
            Instance in;
            UTCPCTX* ctx = in.ctx();
            std::mt19937 rng(seed);
            auto pick = [&](size_t n) { return (size_t)std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
            std::vector<UTCP_TCB*> held;   // handles the application holds
            // One counter per step kind, indexed by op.
            int done[11] = {};             // steps of each kind that acted
            uint16_t peer = 1;
            // A random held handle that pred accepts, or NULL.
            auto any = [&](auto pred) -> UTCP_TCB* {
                std::vector<UTCP_TCB*> v;
                for (UTCP_TCB* h : held) {
                    if (pred(h)) {
                        v.push_back(h);
                    }
                }
                return v.empty() ? nullptr : v[pick(v.size())];
            };
            // Usable means closed, not detached and with no listen structure.
            auto usable = [](UTCP_TCB* h) { return h->state == UTCP_STATE_CLOSED && !(h->status & UTCP_ST_DETACHED) && !h->listen; };
            auto unbound = [&](UTCP_TCB* h) { return usable(h) && !h->key.lport; };
            auto bound = [&](UTCP_TCB* h) { return usable(h) && h->key.lport; };
            auto listening = [](UTCP_TCB* h) { return h->state == UTCP_STATE_LISTEN; };
            auto connecting = [](UTCP_TCB* h) { return h->state == UTCP_STATE_SYNSENT; };
            auto every = [](UTCP_TCB*) { return true; };
            // Weights of the step kinds below, so that handles live long
            // enough to be bound, listen, connect and accept.
            std::discrete_distribution<int> kinds({3, 3, 1, 2, 3, 2, 1, 1, 1, 1, 1});
            for (int step = 0; step < 3000; step++) {
                int op = kinds(rng);
                UTCP_TCB* h = nullptr;
                // A step counts as having acted when the held count, packets sent and live
                // allocations together change.
                size_t before = held.size() + in.sent().size() + (size_t)g_live_allocs;
                switch (op) {
                case 0:
                    held.push_back(in.Handle(0, 0));
                    if (pick(2)) {
                        held.back()->ev_cb = RecordEvent;
                        held.back()->ev_mask = EV_ERROR | EV_ALWAYS;
                    }
                    break;
                case 1:   // bind, to a given port or any
                    if ((h = any(unbound))) {
                        uint16_t port = PortOf((uint16_t)(1 + pick(3000)));
                        // Half the time a free port is allocated; otherwise a port from 1 to 3000
                        // is reserved. A failed reservation or a zero port skips the bind.
                        if (pick(2)) {
                            port = _utcp_port_alloc(ctx, 2);
                        } else if (_utcp_port_reserve(ctx, 2, port) != 0) {
                            break;
                        }
                        if (!port) {
                            break;
                        }
                        h->key.lport = port;
                        _utcp_port_hash_add(h);
                    }
                    break;
                case 2:   // listen
                    if ((h = any(bound))) {
                        Listen(h, (uint32_t)pick(20));
                    }
                    break;
                case 3:   // connect
                    // Connecting: the remote is 11.0.0.x:80 with MSS 536, the state is SYNSENT,
                    // the handle is hashed, a SYN is sent and both timers are armed, all under the
                    // lock.
                    if ((h = any(bound))) {
                        _utcp_tcb_lock(h);
                        uint32_t r = htonl(0x0B000000 | (uint32_t)pick(1000));
                        memcpy(h->key.raddr, &r, 4);
                        h->key.rport = PortOf(80);
                        h->mss = 536;
                        h->state = UTCP_STATE_SYNSENT;
                        _utcp_conn_hash_add(h);
                        _utcp_send_syn(h);
                        _utcp_rtx_timer_arm(h);
                        _utcp_estab_timer_add(h);
                        _utcp_tcb_unlock(h);
                    }
                    break;
                case 4:   // a peer's SYN or completed handshake
                    if ((h = any(listening))) {
                        (pick(2) ? HalfOpen : Waiting)(h, peer++);
                    }
                    break;
                case 5:   // accept
                    if ((h = any(listening))) {
                        if (UTCP_TCB* c = _utcp_accept_dequeue(h)) {
                            held.push_back(c);
                        }
                    }
                    break;
                case 6:   // close
                case 7:
                    if ((h = any(every))) {
                        Instance::CloseNow(h);
                        std::erase(held, h);
                    }
                    break;
                case 8:   // a reset or a timer's give-up
                    if ((h = any(every))) {
                        // A reset or a timer's give-up, with 0 or 1 as the first argument.
                        InSection(h, [&](UTCP_TCB* t) { _utcp_error_event((uint32_t)pick(2), t); });
                    }
                    break;
                case 9:   // an orderly close handed to the stack, ending in FINWAIT2
                    // The handle is passed to the stack in FINWAIT2 with only its close-wait timer
                    // running and no callback, and dropped from held, so the test no longer closes
                    // it.
                    if ((h = any(connecting))) {
                        _utcp_tcb_lock(h);
                        _utcp_estab_timer_del(h);
                        _utcp_rtx_timer_stop(h);
                        h->state = UTCP_STATE_FINWAIT2;
                        _utcp_closewait_timer_add(h);
                        _utcp_tcb_disown(h);
                        h->ev_cb = nullptr;
                        _utcp_tcb_unlock(h);
                        std::erase(held, h);
                    }
                    break;
                case 10:
                    // Runs the clock 1 to 300 and drops the sent packets; a tick always counts as
                    // acting.
                    in.Tick(clock, 1 + pick(300));
                    in.sent().clear();
                    done[op]++;
                    break;
                }
                done[op] += before != held.size() + in.sent().size() + (size_t)g_live_allocs;
            }
            // Kinds 1, 7, 8 and 10 are not held to this minimum.
            for (int op : {0, 2, 3, 4, 5, 6, 9}) {
                EXPECT_GT(done[op], 10) << "step kind " << op;
            }
            // The remaining handles are closed, then 12100 of clock lets the timers of connections
            // the stack owns run out before the port check and AllFreed's check.
            for (UTCP_TCB* h : held) {
                Instance::CloseNow(h);
            }
            in.Tick(clock, 12100);
            EXPECT_EQ(PortsInUse(ctx), 0u);
        }
        g_events = nullptr;
    }
}
