/*
 * Tests the UTCP timers: retransmission back-off, persist probes, keepalive, the FINWAIT2/TIMEWAIT
 * deadlines, per-tick expiry limits and establishment timeouts. Each test builds an Instance, sets
 * a TCB's fields or state under _utcp_tcb_lock, arms a timer and then advances a ScriptedClock
 * tick by tick. It then checks the segments the Instance recorded, the EventLog fed through Watch,
 * the context's timeout counters and g_live_allocs. The helpers turn the recorded segments into
 * tick offsets from a start point, so each case can be written as the intervals between events. A
 * tick is a hundredth of a second, as the keepalive idle*100 conversion and the 120 s / 12000 RTO
 * pairing show.
 */
#include "utcp_timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "utcp_fixture.h"
#include "utcp_fsm.h"

using namespace utcp_test;

namespace {

// Ticks at which segments with these flags left, relative to `from`.
std::vector<uint64_t> TicksOf(Instance& in, uint8_t flags, uint64_t from)
{
    std::vector<uint64_t> v;
    for (const auto& s : in.sent()) {
        // The flags must match exactly, so a PSH|ACK data segment or an RST|ACK never counts as a
        // plain UTCP_ACK probe.
        if (s.flags() == flags) {
            v.push_back(s.tick - from);
        }
    }
    return v;
}

// Runs ticks until a segment with these flags leaves or `limit` ticks pass.
void TickUntil(Instance& in, ScriptedClock& clock, uint8_t flags, uint64_t limit)
{
    // This stops after the tick in which the first matching segment appears, or after `limit`
    // ticks if none appears. Count looks at every segment sent so far, so a match already present
    // means no tick runs.
    for (uint64_t i = 0; i < limit && in.Count(flags) == 0; i++) {
        in.Tick(clock);
    }
}

// Cumulative sums of intervals.
std::vector<uint64_t> Times(const std::vector<uint64_t>& intervals)
{
    std::vector<uint64_t> v;
    uint64_t t = 0;
    for (uint64_t i : intervals) {
        // The running total turns gaps into absolute offsets, e.g. {301, 601, 1201} becomes {301,
        // 902, 2103}.
        v.push_back(t += i);
    }
    return v;
}

// Data segments leave with PSH|ACK and resets with RST|ACK. The tests classify recorded segments
// by these exact flag sets.
constexpr uint8_t kData = UTCP_PSH | UTCP_ACK;
constexpr uint8_t kRst = UTCP_RST | UTCP_ACK;

}  // namespace

// A silent peer: the RTO doubles up to 120 s, the timer is never armed for
// more than 64 s (each arming of an unarmed timer adds a tick), and the 13th
// expiry resets the connection and reports the error.
TEST(UtcpTimers, RetransmissionBackOff)
{
    struct Case {
        uint32_t rto;
        // Each interval is the RTO in force plus one tick. For rto 20 the gaps go 21, 41, 81 …
        // 5121; the next doubling, 10240, is clamped to 6400, giving 6401. The RTO itself keeps
        // doubling to the 12000 cap.
        std::vector<uint64_t> intervals;   // first send to each retransmission, then to the RST
        uint32_t final_rto;
    };
    const Case kCases[] = {
        {300, {301, 601, 1201, 2401, 4801, 6401, 6401, 6401, 6401, 6401, 6401, 6401, 6401}, 12000},
        {20, {21, 41, 81, 161, 321, 641, 1281, 2561, 5121, 6401, 6401, 6401, 6401}, 12000},
        {12000, {6401, 6401, 6401, 6401, 6401, 6401, 6401, 6401, 6401, 6401, 6401, 6401, 6401}, 12000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rto);
        ScriptedClock clock;
        Instance in;
        EventLog events;
        UTCP_TCB* h = in.Established();
        Watch watch(&events, h);
        h->rto = c.rto;
        Instance::Queue(h, Pattern(100));
        _utcp_tcb_lock(h);
        // The first transmission of the 100 queued bytes happens here, and this is what starts the
        // retransmission timer the test then lets expire.
        _utcp_try_send(h);
        _utcp_tcb_unlock(h);
        uint64_t start = clock.now();
        // The 100000-tick limit is far beyond the roughly 60000 ticks the slowest case needs to
        // reach its RST.
        TickUntil(in, clock, kRst, 100000);

        std::vector<uint64_t> want = Times(c.intervals);
        uint64_t rst_at = want.back();
        // These three steps turn the 13 cumulative times into the 13 data send times: the original
        // send at 0, then the first 12 retransmissions. The 13th time is kept in rst_at as the
        // moment of the reset.
        want.back() = 0;
        want.insert(want.begin(), 0);
        want.pop_back();
        EXPECT_EQ(TicksOf(in, kData, start), want);
        EXPECT_EQ(TicksOf(in, kRst, start), std::vector<uint64_t>{rst_at});
        EXPECT_EQ(h->rto, c.final_rto);
        EXPECT_EQ(in.ctx()->stats.timeouts[0], 1);
        // Thirteen data segments: the first send plus 12 retransmissions, with the 13th expiry
        // sending the RST instead.
        EXPECT_EQ(in.ctx()->stats.tx_data, 13);
        ASSERT_EQ(events.entries.size(), 1u);
        EXPECT_EQ(events.entries[0].events, EV_ERROR);
        EXPECT_EQ(events.entries[0].error, 1u);
        EXPECT_EQ(h->cc.cwnd, 2) << "the loss window";
        EXPECT_EQ(h->cc.state, 1);
        Instance::CloseNow(h);
    }
}

TEST(UtcpTimers, NothingInFlightSendsQueuedDataAndStaysUnarmed)
{
    ScriptedClock clock;
    Instance in;
    // The peer window here is 0, so queued data cannot leave until the test opens the window.
    UTCP_TCB* h = in.Established(1460, 0);
    _utcp_tcb_lock(h);
    _utcp_rtx_timer_arm(h);
    _utcp_tcb_unlock(h);
    Instance::Queue(h, Pattern(10));
    // The retransmission timer is armed with nothing in flight. With a closed window, 300 ticks
    // pass without any segment.
    in.Tick(clock, 300);
    EXPECT_EQ(in.sent().size(), 0u);
    h->peer_wnd = 1000;
    // The window is opened only now, so the segment sent in this tick comes from the timer's
    // expiry trying to send the queued data.
    in.Tick(clock, 1);
    EXPECT_EQ(in.Count(kData), 1u) << "the expiry tried to send";
    EXPECT_EQ(h->rtx_kind, UTCP_RTX_RETRANSMIT) << "re-armed by the send, not by the expiry";
    Instance::CloseNow(h);
}

// The peer's window is closed with data queued: probes back off from the
// RTO (5..60 s) and the 16th expiry gives up without a reset.
TEST(UtcpTimers, PersistProbes)
{
    struct Case {
        uint32_t rto;
        // Each probe gap is the backed-off RTO clamped to 500..6000 ticks, plus one. With rto 20
        // the floor of 500 holds until the doubling passes it at 640. With rto 300 the gaps go
        // 501, then 601 and up, capped at 6001.
        std::vector<uint64_t> intervals;   // 15 probes, then the give-up
    };
    const Case kCases[] = {
        {300, {501, 601, 1201, 2401, 4801, 6001, 6001, 6001, 6001, 6001, 6001, 6001, 6001, 6001, 6001, 6001}},
        {20, {501, 501, 501, 501, 501, 641, 1281, 2561, 5121, 6001, 6001, 6001, 6001, 6001, 6001, 6001}},
        {6000, {6001, 6001, 6001, 6001, 6001, 6001, 6001, 6001, 6001, 6001, 6001, 6001, 6001, 6001, 6001, 6001}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.rto);
        ScriptedClock clock;
        Instance in;
        EventLog events;
        UTCP_TCB* h = in.Established(1460, 0);
        Watch watch(&events, h);
        h->rto = c.rto;
        Instance::Queue(h, Pattern(100));
        _utcp_tcb_lock(h);
        EXPECT_EQ(_utcp_persist_check(h), 1);
        // Both calls return 1; the persist timer started by the first call stays armed rather than
        // being armed a second time.
        EXPECT_EQ(_utcp_persist_check(h), 1) << "a second check keeps the running timer";
        _utcp_tcb_unlock(h);
        uint64_t start = clock.now();
        // The loop ends when the give-up reports its error, so clock.now() afterwards marks the
        // 16th expiry.
        for (uint64_t i = 0; i < 100000 && events.entries.empty(); i++) {
            in.Tick(clock);
        }
        std::vector<uint64_t> want = Times(c.intervals);
        uint64_t give_up = want.back();
        want.pop_back();
        EXPECT_EQ(TicksOf(in, UTCP_ACK, start), want);
        for (const auto& s : in.sent()) {
            // A probe carries no data and uses sequence snd_nxt - 1, a byte the peer has already
            // acknowledged.
            EXPECT_EQ(s.seq(), h->snd_nxt - 1) << "a probe repeats an acknowledged byte";
            EXPECT_EQ(s.data_len(), 0u);
        }
        EXPECT_EQ(clock.now() - start, give_up);
        EXPECT_EQ(in.Count(kRst), 0u);
        ASSERT_EQ(events.entries.size(), 1u);
        EXPECT_EQ(events.entries[0].error, 1u);
        EXPECT_EQ(in.ctx()->stats.timeouts[1], 1);
        Instance::CloseNow(h);
    }
}

TEST(UtcpTimers, PersistOnlyForAClosedWindowWithDataWaiting)
{
    ScriptedClock clock;
    Instance in;
    struct Case {
        const char* name;
        uint32_t peer_wnd;
        uint32_t max_wnd;       // the largest window the peer offered before
        size_t queued;
        bool in_flight;
        int armed;
    };
    const Case kCases[] = {
        {"closed window, data queued", 0, 0, 100, false, 1},
        {"window smaller than the head, below half the largest", 49, 100, 100, false, 1},
        {"window smaller than the head, half the largest: it goes", 50, 100, 100, false, 0},
        {"window smaller than the head, the largest offered: it goes", 50, 0, 100, false, 0},
        {"window smaller than a large head, larger than the MSS", 1500, 0, 5000, false, 0},
        {"window open", 1000, 0, 100, false, 0},
        {"nothing queued", 0, 0, 0, false, 0},
        {"data in flight: the retransmission timer covers it", 0, 0, 100, true, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        UTCP_TCB* h = in.Established(1460, c.peer_wnd);
        h->max_snd_wnd = c.max_wnd;
        if (c.queued) {
            Instance::Queue(h, Pattern(c.queued));
        }
        if (c.in_flight) {
            // Advancing snd_nxt makes 10 bytes appear unacknowledged. The persist check then
            // leaves the timer to retransmission.
            h->snd_nxt += 10;
        }
        _utcp_tcb_lock(h);
        EXPECT_EQ(_utcp_persist_check(h), c.armed);
        EXPECT_EQ(h->rtx_kind, c.armed ? UTCP_RTX_PERSIST : UTCP_RTX_NONE);
        _utcp_tcb_unlock(h);
        Instance::CloseNow(h);
    }
}

// Keepalive probes after the idle time, then every interval; once the
// probes are used up the next expiry resets the connection.
TEST(UtcpTimers, KeepaliveProbesAndTheirLimit)
{
    struct Case {
        const char* name;
        uint16_t idle, intvl, probes;
        uint64_t heard_at;   // a segment arrives this many ticks in (0: never)
        // The first gap is the idle time in ticks plus one, e.g. 7200 s becomes 720001. The later
        // gaps are the interval plus one, e.g. 75 s becomes 7501. With `probes` probes allowed,
        // the reset lands on the next expiry.
        std::vector<uint64_t> intervals;   // probes, then the reset
    };
    const Case kCases[] = {
        {"default settings", 7200, 75, 9, 0,
         {720001, 7501, 7501, 7501, 7501, 7501, 7501, 7501, 7501, 7501}},
        {"short settings", 60, 5, 3, 0, {6001, 501, 501, 501}},
        {"traffic half-way postpones the first probe", 60, 5, 2, 3000, {9001, 501, 501}},
        {"interval 0 probes every tick it can", 0, 0, 3, 0, {2, 2, 2, 2}},
        {"no probes allowed: the first expiry resets", 60, 5, 0, 0, {6001}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedClock clock;
        Instance in;
        EventLog events;
        UTCP_TCB* h = in.Established();
        Watch watch(&events, h);
        h->ka_idle = c.idle;
        h->ka_intvl = c.intvl;
        h->ka_probes = c.probes;
        uint64_t start = clock.now();
        h->last_rcv = start;
        _utcp_tcb_lock(h);
        // Idle is stored in seconds, but the start call takes ticks, hence the scaling by 100.
        _utcp_keepalive_start((uint32_t)c.idle * 100, h);
        _utcp_tcb_unlock(h);
        for (uint64_t i = 0; i < 900000 && events.entries.empty(); i++) {
            in.Tick(clock);
            // Traffic at tick 3000 moves last_rcv, so the first probe falls due 6000 + 1 ticks
            // after it, at 9001.
            if (c.heard_at && clock.now() - start == c.heard_at) {
                h->last_rcv = clock.now();
            }
        }
        std::vector<uint64_t> want = Times(c.intervals);
        EXPECT_EQ(TicksOf(in, kRst, start), std::vector<uint64_t>{want.back()});
        want.pop_back();
        EXPECT_EQ(TicksOf(in, UTCP_ACK, start), want);
        ASSERT_EQ(events.entries.size(), 1u);
        EXPECT_EQ(events.entries[0].error, 1u);
        EXPECT_EQ(in.ctx()->stats.timeouts[2], 1);
        Instance::CloseNow(h);
    }
}

TEST(UtcpTimers, KeepaliveOnlyInEstablishedAndCloseWait)
{
    for (uint8_t state : {UTCP_STATE_ESTABLISHED, UTCP_STATE_CLOSEWAIT, UTCP_STATE_FINWAIT1, UTCP_STATE_LASTACK}) {
        ScriptedClock clock;
        Instance in;
        UTCP_TCB* h = in.Established();
        h->state = state;
        h->ka_idle = 1;
        h->ka_intvl = 1;
        _utcp_tcb_lock(h);
        _utcp_keepalive_start(100, h);
        _utcp_tcb_unlock(h);
        // With a 1 s idle, 150 ticks are enough for one probe to fall due in the states that allow
        // keepalive.
        in.Tick(clock, 150);
        bool on = state == UTCP_STATE_ESTABLISHED || state == UTCP_STATE_CLOSEWAIT;
        EXPECT_EQ(in.Count(UTCP_ACK) > 0, on) << (int)state;
        // In FINWAIT1 and LASTACK the start call leaves ka_armed at 0, which is why no probe is
        // sent.
        EXPECT_EQ(h->ka_armed, on ? 1 : 0);
        Instance::CloseNow(h);
    }
}

// The close lists: FINWAIT2 passes to TIMEWAIT after 60 s, TIMEWAIT frees
// the connection after another 60 s; a move restarts the deadline.
TEST(UtcpTimers, CloseDeadlines)
{
    struct Case {
        const char* name;
        uint8_t state;
        uint64_t readd_at;          // join the list again this many ticks in (0: never)
        uint64_t timewait_at;       // 0: never in FINWAIT2
        uint64_t freed_at;
    };
    const Case kCases[] = {
        {"TIMEWAIT", UTCP_STATE_TIMEWAIT, 0, 0, 6000},
        {"FINWAIT2 then TIMEWAIT", UTCP_STATE_FINWAIT2, 0, 6000, 12000},
        {"TIMEWAIT restarted", UTCP_STATE_TIMEWAIT, 2500, 0, 8500},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedClock clock;
        Instance in;
        UTCP_TCB* h = in.Established();
        _utcp_tcb_lock(h);
        h->state = c.state;
        _utcp_closewait_timer_add(h);
        // Once disowned, the handle is freed by the stack when TIMEWAIT ends, and a drop in
        // g_live_allocs marks that tick.
        _utcp_tcb_disown(h);   // the application closed it: the stack ends it
        _utcp_tcb_unlock(h);
        uint64_t start = clock.now();
        long live = g_live_allocs;
        uint64_t timewait = 0, freed = 0;
        // t counts ticks since start, so `freed` and `timewait` compare directly with the expected
        // offsets.
        for (uint64_t t = 1; t <= 13000 && !freed; t++) {
            in.Tick(clock);
            if (t == c.readd_at) {
                _utcp_tcb_lock(h);
                // Joining the list again restarts the 6000-tick deadline: 2500 + 6000 gives the
                // expected free at tick 8500.
                _utcp_closewait_timer_add(h);
                _utcp_tcb_unlock(h);
            }
            if (g_live_allocs < live) {
                freed = t;
            } else if (!timewait && h->state == UTCP_STATE_TIMEWAIT && c.state == UTCP_STATE_FINWAIT2) {
                timewait = t;
            }
        }
        EXPECT_EQ(timewait, c.timewait_at);
        EXPECT_EQ(freed, c.freed_at);
        // Only the FINWAIT2 expiry is counted in timeouts[3]; the end of TIMEWAIT is not.
        EXPECT_EQ(in.ctx()->stats.timeouts[3], c.timewait_at ? 1 : 0);
        (void)start;
    }
}

// 301 entries of one list due in the same tick. Every delayed ACK leaves
// in it: a connection's ACK waits for no other connection's. The other
// lists hand at most 300 a tick to their expiry, the last in the next.
TEST(UtcpTimers, DueEntriesPerTick)
{
    struct Case {
        const char* list;
        void (*arm)(UTCP_TCB* h);
        uint32_t delay;     // ticks
        uint8_t flags;      // of the segment each expiry sends
        size_t first;       // sent in the tick they fall due
    };
    const Case kCases[] = {
        {"delayed ACK",
         [](UTCP_TCB* h) {
             // Advancing rcv_nxt makes an ACK owed. The expected return of 0 with UTCP_OPT_DELACK
             // set means the ACK was deferred to the list.
             h->rcv_nxt += 10;   // data arrived
             EXPECT_EQ(_utcp_delay_ack(h), 0);
             EXPECT_TRUE(h->opt & UTCP_OPT_DELACK);
         },
         UTCP_DELACK_TICKS, UTCP_ACK, 301},
        {"establishment",
         [](UTCP_TCB* h) {
             h->state = UTCP_STATE_SYNSENT;
             _utcp_estab_timer_add(h);
         },
         UTCP_ESTAB_TICKS, kRst, 300},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.list);
        ScriptedClock clock;
        Instance in;
        std::vector<UTCP_TCB*> conns;
        for (int i = 0; i < 301; i++) {
            UTCP_TCB* h = in.Established();
            _utcp_tcb_lock(h);
            c.arm(h);
            _utcp_tcb_unlock(h);
            conns.push_back(h);
        }
        // One tick short of the deadline nothing has been sent; the following tick is the due
        // tick.
        in.Tick(clock, c.delay - 1);
        EXPECT_EQ(in.sent().size(), 0u);
        in.Tick(clock, 1);
        // On the due tick, all 301 delayed ACKs go out, while the establishment list expires only
        // 300.
        EXPECT_EQ(in.Count(c.flags), c.first);
        in.Tick(clock, 1);
        // One more tick sends the remaining establishment RST, bringing both lists to 301.
        EXPECT_EQ(in.Count(c.flags), 301u);
        for (UTCP_TCB* h : conns) {
            EXPECT_FALSE(h->opt & UTCP_OPT_DELACK);
            EXPECT_EQ(h->last_ack_sent, h->rcv_nxt);
            Instance::CloseNow(h);
        }
    }
}

TEST(UtcpTimers, EstablishmentTimeouts)
{
    ScriptedClock clock;
    AllFreed freed;
    {
        Instance in;
        EventLog events;
        // An active open with a callback and one without.
        UTCP_TCB* cb = in.Established();
        UTCP_TCB* plain = in.Established();
        Watch watch(&events, cb);
        for (UTCP_TCB* h : {cb, plain}) {
            _utcp_tcb_lock(h);
            h->state = UTCP_STATE_SYNSENT;
            _utcp_estab_timer_add(h);
            _utcp_tcb_unlock(h);
        }
        // A half-open connection of a listener.
        UTCP_TCB* half = in.Established(1460, 65535, true);
        _utcp_tcb_lock(half);
        half->state = UTCP_STATE_SYNRECEIVED;
        _utcp_estab_timer_add(half);
        _utcp_tcb_unlock(half);
        long before = g_live_allocs;

        // The establishment deadline is 7500 ticks, so nothing leaves at tick 7499.
        in.Tick(clock, 7499);
        EXPECT_EQ(in.sent().size(), 0u);
        in.Tick(clock, 1);
        // All three connections send an RST on expiry. Only `cb` is watched, so only it reports an
        // error.
        EXPECT_EQ(in.Count(kRst), 3u);
        ASSERT_EQ(events.entries.size(), 1u);
        EXPECT_EQ(events.entries[0].h, cb);
        EXPECT_EQ(events.entries[0].error, 1u);
        EXPECT_EQ(g_live_allocs, before - 1) << "the half-open connection is freed";
        for (UTCP_TCB* h : {cb, plain}) {
            // The two active opens are detached and marked with an error, but they remain
            // allocated until CloseNow.
            EXPECT_TRUE(h->status & UTCP_ST_DETACHED) << "the handles stay until the application closes them";
            EXPECT_TRUE(h->status & UTCP_ST_ERROR);
            Instance::CloseNow(h);
        }
    }
}

TEST(UtcpTimers, TimerConstants)
{
    // Calling init twice in a row must leave the timers usable, as the rest of this test relies
    // on.
    _utcp_timer_init();
    _utcp_timer_init();
    ScriptedClock clock;
    Instance in;
    UTCP_TCB* h = in.Established();
    uint64_t now = clock.now();
    _utcp_tcb_lock(h);
    _utcp_estab_timer_add(h);
    _utcp_delack_add(h);
    h->state = UTCP_STATE_FINWAIT2;
    _utcp_closewait_timer_add(h);
    EXPECT_EQ(h->estab_deadline, now + 7500);
    EXPECT_EQ(h->delack_deadline, now + 10);
    EXPECT_EQ(h->close_deadline, now + 6000);
    // The handle's own reference plus one for each of the three lists it joined.
    EXPECT_EQ(h->refcnt, 4) << "one reference per list";
    _utcp_estab_timer_add(h);
    _utcp_delack_add(h);
    EXPECT_EQ(h->refcnt, 4) << "joining again takes none";
    h->state = UTCP_STATE_TIMEWAIT;
    _utcp_closewait_timer_add(h);
    // A FINWAIT2 handle re-added in TIMEWAIT moves to the other close list and keeps its single
    // reference.
    EXPECT_EQ(h->refcnt, 4) << "moving lists keeps the one reference";
    _utcp_estab_timer_del(h);
    _utcp_delack_del(h);
    _utcp_closewait_timer_del(h);
    // The second delete finds the handle already off the list, so refcnt falls by 3 in total, back
    // to 1.
    _utcp_closewait_timer_del(h);
    EXPECT_EQ(h->refcnt, 1);
    _utcp_tcb_unlock(h);
    Instance::CloseNow(h);
}
