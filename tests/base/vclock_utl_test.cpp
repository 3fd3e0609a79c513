/*
 * Tests a timer wheel with levels and a search for the counter rate. The exact-case tests arm
 * timers through a fixture whose callback logs an (id, tick) pair, and they drive the wheel one
 * VCLOCK_Tick at a time. A randomized test checks every fire against a model that predicts the
 * tick each timer is due. A threaded test ticks on one thread while another thread stops, resets
 * and restarts timers. The rate tests feed fake CPUID, register, clock, sleep and counter
 * functions through a VCLOCK_TSC_OPS table, and a last test checks the rate set at start-up
 * against the raw monotonic clock.
 */
#include "vclock_utl.h"

#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "err_utl.h"
#include "ic_vorn.h"

// ---- Wheel: exact cases ----

namespace {

// Fires are recorded as (user id, tick).
struct Fire {
    int id;
    uint64_t tick;
    // Lets gtest compare whole vectors of fires, in the order they happened.
    bool operator==(const Fire& o) const { return id == o.id && tick == o.tick; }
};

// Shared by RecordFire and the fixture, and reset in SetUp so each test starts with no fires at
// tick 0.
std::vector<Fire> g_fires;
uint64_t g_tick;

// The 32 user bytes of a timer, holding an id.
struct User {
    // The int id fills the first bytes and the rest stay zero.
    explicit User(int id) { memcpy(bytes, &id, sizeof(id)); }
    uint8_t bytes[VCLOCK_USER_SIZE] = {};
};

// Reads the id back with memcpy, so the user pointer needs no particular alignment.
int IdOf(void* user)
{
    int id;
    memcpy(&id, user, sizeof(id));
    return id;
}

// Stamps the fire with g_tick, which Run raises before each tick, so a fire during the k-th tick
// records k.
void RecordFire(VCLOCK_TIMER*, void* user) { g_fires.push_back({IdOf(user), g_tick}); }

class Wheel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The 0 selects the mode without a lock; the threaded test passes 1 and then finds the
        // lock initialised.
        VCLOCK_Init(&c_, 0);
        g_fires.clear();
        g_tick = 0;
    }
    void TearDown() override { VCLOCK_Fini(&c_); }
    void Arm(VCLOCK_TIMER* t, int id, uint32_t delay, int32_t period = 0, uint32_t flags = 0,
             VCLOCK_TIMER_FN fn = RecordFire)
    {
        memset(t, 0, sizeof(*t));
        User user(id);
        VCLOCK_InitTimer(&c_, t, delay, period, flags, fn, user.bytes);
    }
    void Run(uint64_t ticks)
    {
        for (uint64_t i = 0; i < ticks; i++) {
            g_tick++;
            VCLOCK_Tick(&c_);
        }
    }
    // The tick on which a timer fires first, or 0.
    uint64_t FirstFire(int id)
    {
        // Returns the first match in fire order; 0 never collides with a real fire, because ticks
        // are numbered from 1.
        for (const Fire& f : g_fires) {
            if (f.id == id) {
                return f.tick;
            }
        }
        return 0;
    }
    VCLOCK c_;
};

}  // namespace

TEST_F(Wheel, InitTimerFiresOneTickAfterItsDelay)
{
    // The delays sit on either side of 64, 4096 and 262144 (64, 64² and 64³), so the timers start
    // on different levels and cascade. The 300002 ticks reach past the largest delay plus one.
    const uint32_t kDelays[] = {0, 1, 62, 63, 64, 65, 4095, 4096, 262143, 262144, 300000};
    std::vector<VCLOCK_TIMER> timers(std::size(kDelays));
    for (size_t i = 0; i < timers.size(); i++) {
        Arm(&timers[i], (int)i, kDelays[i]);
    }
    // c_.timers counts the timers set up on the clock, and it drops back to 0 once every one-shot
    // timer has fired.
    EXPECT_EQ(c_.timers, (int32_t)timers.size());
    Run(300002);
    ASSERT_EQ(g_fires.size(), timers.size());
    for (size_t i = 0; i < timers.size(); i++) {
        SCOPED_TRACE(kDelays[i]);
        // A timer armed with InitTimer and delay d fires on tick d + 1, so delay 0 fires on the
        // first tick.
        EXPECT_EQ(FirstFire((int)i), kDelays[i] + 1ull);
        EXPECT_EQ(VCLOCK_IsTimerArmed(&timers[i]), 0);
    }
    EXPECT_EQ(c_.timers, 0);
}

TEST_F(Wheel, RemainRightAfterInit)
{
    VCLOCK_TIMER t;
    Arm(&t, 1, 9);
    // The remaining time includes the tick on which the timer fires: delay 9 gives 10.
    EXPECT_EQ(VCLOCK_GetRemain(&c_, &t), 10u);
}

TEST_F(Wheel, HundredTicksFromSlotFortyCascadeTwice)
{
    // With level 0 at slot 40, only 24 slots remain before it wraps, so a delay of 99 must start
    // on level 1.
    Run(40);
    ASSERT_EQ(c_.index[0], 40u);
    VCLOCK_TIMER t;
    memset(&t, 0, sizeof(t));
    User user(7);
    VCLOCK_InitTimer(&c_, &t, 99, 0, 0, RecordFire, user.bytes);
    // The level is the timer's offset in the flattened slots array divided by the number of slots
    // per level.
    auto level_of = [&] { return (int)((t.slot - &c_.slots[0][0]) / VCLOCK_SLOTS); };
    // Fire ticks from here on are counted from the arming.
    g_tick = 0;
    EXPECT_EQ(level_of(), 1);
    Run(24);  // level 0 wraps: first cascade, still beyond 63 ticks
    EXPECT_EQ(level_of(), 1);
    Run(64);  // second cascade, 12 ticks left
    EXPECT_EQ(level_of(), 0);
    // 24 + 64 + 12 = 100 ticks, which is the delay of 99 plus one.
    Run(12);
    EXPECT_EQ(g_fires, (std::vector<Fire>{{7, 100}}));
}

TEST_F(Wheel, SameTickTimersRunNewestFirst)
{
    VCLOCK_TIMER t[3];
    for (int i = 0; i < 3; i++) {
        Arm(&t[i], i, 5);
    }
    Run(6);
    EXPECT_EQ(g_fires, (std::vector<Fire>{{2, 6}, {1, 6}, {0, 6}}));
}

TEST_F(Wheel, PeriodicStopRestart)
{
    VCLOCK_TIMER t;
    Arm(&t, 1, 9, 10, VCLOCK_TIMER_PERIODIC);
    Run(35);
    EXPECT_EQ(g_fires, (std::vector<Fire>{{1, 10}, {1, 20}, {1, 30}}));
    // Restarting a timer that is still armed returns -30 rather than 0.
    EXPECT_EQ(VCLOCK_RestartTimer(&c_, &t, 5), -30);

    VCLOCK_StopTimer(&c_, &t);
    EXPECT_EQ(VCLOCK_IsTimerArmed(&t), 0);
    EXPECT_EQ(c_.timers, 1);  // a stopped timer is still counted
    // Ticks 36 to 50 bring no fire.
    Run(15);
    EXPECT_EQ(g_fires.size(), 3u);

    // Restart counts its delay from now without the extra tick: at tick 50, a delay of 5 fires on
    // 55, and the period of 10 then gives 65.
    EXPECT_EQ(VCLOCK_RestartTimer(&c_, &t, 5), 0);
    Run(20);
    EXPECT_EQ(g_fires, (std::vector<Fire>{{1, 10}, {1, 20}, {1, 30}, {1, 55}, {1, 65}}));
    VCLOCK_TIMER_INFO info;
    // A stop and a restart keep the period, the callback and the flags.
    VCLOCK_GetTimerInfo(&c_, &t, &info);
    EXPECT_EQ(info.period, 10);
    EXPECT_EQ(info.fn, RecordFire);
    EXPECT_EQ(info.flags, (uint32_t)VCLOCK_TIMER_PERIODIC);
}

TEST_F(Wheel, StartStoppedAndReset)
{
    VCLOCK_TIMER t;
    // The STOPPED flag sets the timer up unarmed, yet it is counted.
    Arm(&t, 1, 3, 0, VCLOCK_TIMER_STOPPED);
    EXPECT_EQ(VCLOCK_IsTimerArmed(&t), 0);
    EXPECT_EQ(c_.timers, 1);
    Run(10);
    EXPECT_TRUE(g_fires.empty());
    // Reset arms the timer at tick 10, and delay 4 fires on 14, as Restart's delay does.
    VCLOCK_ResetTimer(&c_, &t, 4, 8);
    EXPECT_EQ(t.period, 8);
    EXPECT_NE(t.flags & VCLOCK_TIMER_STOPPED, 0u);  // Reset leaves the bit alone
    Run(4);
    EXPECT_EQ(g_fires, (std::vector<Fire>{{1, 14}}));
}

TEST_F(Wheel, RefreshOnlyWhenRemainDiffers)
{
    VCLOCK_TIMER t;
    // Delay 19 alone would fire on tick 20. The period is 20, but the periodic flag is not set.
    Arm(&t, 1, 19, 20);
    VCLOCK_SLOT* slot = t.slot;
    uint32_t expiry = t.expiry;
    // The remaining time already equals the period, so the refresh moves nothing.
    VCLOCK_RefreshTimer(&c_, &t);
    EXPECT_EQ(t.slot, slot);
    EXPECT_EQ(t.expiry, expiry);

    Run(5);
    // After 5 ticks, 15 remain. The refresh sets a full period again, so the fire comes on 5 + 20
    // = 25 instead of 20.
    VCLOCK_RefreshTimer(&c_, &t);
    EXPECT_EQ(VCLOCK_GetRemain(&c_, &t), 20u);
    Run(25);
    EXPECT_EQ(g_fires, (std::vector<Fire>{{1, 25}}));
}

TEST_F(Wheel, DeleteAndFree)
{
    VCLOCK_TIMER idle;
    Arm(&idle, 1, 0, 0, VCLOCK_TIMER_STOPPED);
    EXPECT_EQ(_VCLOCK_DelTimer(&c_, &idle), 0);
    EXPECT_EQ(c_.timers, 1);  // unarmed: the count stays

    VCLOCK_TIMER armed;
    Arm(&armed, 2, 100);
    // Arming raised the count from 1 to 2. Deleting the armed timer brings it back to 1 and
    // disarms it.
    EXPECT_EQ(_VCLOCK_DelTimer(&c_, &armed), 0);
    EXPECT_EQ(c_.timers, 1);
    EXPECT_EQ(VCLOCK_IsTimerArmed(&armed), 0);

    ERR_Clear();
    // A null timer gives -2 and leaves an error record that names the module and a line.
    EXPECT_EQ(_VCLOCK_DelTimer(&c_, nullptr), -2);
    EXPECT_EQ(ERR_GetCode(), -2);
    EXPECT_STREQ(ERR_GetFile(), "vclock_utl");
    EXPECT_EQ(ERR_GetLine(), 91);

    User user(3);
    // The timer is freed before its 10 ticks pass, so nothing fires in the next 20.
    VCLOCK_TIMER* heap = VCLOCK_NewTimer(&c_, 10, 0, 0, RecordFire, user.bytes);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(VCLOCK_FreeTimer(&c_, heap), 0);
    Run(20);
    EXPECT_TRUE(g_fires.empty());
}

namespace {

VCLOCK* g_clock;
// Caps the chain at five fires.
int g_rearms;

void RearmAtOnce(VCLOCK_TIMER* t, void* user)
{
    RecordFire(t, user);
    if (++g_rearms < 5) {
        // A delay of 0 added inside a callback lands on the next tick, not the one running, which
        // gives the fires on ticks 1 to 5.
        _VCLOCK_AddTimer(g_clock, t, 0);
    }
}

}  // namespace

TEST_F(Wheel, ZeroDelayFromACallbackWaitsOneTick)
{
    g_clock = &c_;
    g_rearms = 0;
    VCLOCK_TIMER t;
    Arm(&t, 1, 0, 0, 0, RearmAtOnce);
    Run(10);
    EXPECT_EQ(g_fires, (std::vector<Fire>{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}));
}

TEST_F(Wheel, PeriodBelowOneFiresEveryTick)
{
    VCLOCK_TIMER zero, negative;
    // With the periodic flag set, both period 0 and period -3 fire on every tick.
    Arm(&zero, 1, 0, 0, VCLOCK_TIMER_PERIODIC);
    Arm(&negative, 2, 0, -3, VCLOCK_TIMER_PERIODIC);
    Run(3);
    EXPECT_EQ(g_fires.size(), 6u);
    for (const Fire& f : g_fires) {
        // Both timers fire each tick, so fires come in pairs: the fire at index i is i/2 ticks
        // after the first.
        EXPECT_EQ(f.tick, (uint64_t)(g_fires[0].tick + (&f - &g_fires[0]) / 2));
    }
    VCLOCK_RefreshTimer(&c_, &zero);
    // Refreshing a timer with period 0 leaves 1 tick remaining.
    EXPECT_EQ(VCLOCK_GetRemain(&c_, &zero), 1u);
}

TEST_F(Wheel, SetTimerFuncCopiesUserBytes)
{
    VCLOCK_TIMER t;
    Arm(&t, 1, 2);
    User other(42);
    // Swaps the callback and user bytes after arming: the fire reports id 42 on tick 3, the delay
    // of 2 plus one.
    VCLOCK_SetTimerFunc(&t, RecordFire, other.bytes);
    Run(3);
    EXPECT_EQ(g_fires, (std::vector<Fire>{{42, 3}}));
}

// ---- Wheel: property test against a model ----

namespace {

// Pairs a real timer with the model's prediction; id is both its index in Model::timers and the id
// in its user bytes.
struct ModelTimer {
    VCLOCK_TIMER t;
    int id;
    bool armed;         // in the model
    uint64_t due;       // absolute tick
    uint32_t period;    // 0: one-shot
    int rearm = -1;     // delay to re-arm with from the callback, -1 none
};

struct Model {
    VCLOCK* c;
    std::vector<ModelTimer> timers;
    // Ordered by tick, so begin() is the earliest outstanding due tick. Values count timers
    // because several can share a tick.
    std::map<uint64_t, int> expected;  // due tick -> timers due then
    uint64_t tick = 0;
    uint64_t fired = 0;
    std::string failure;

    void Expect(ModelTimer& m, uint64_t due)
    {
        m.armed = true;
        m.due = due;
        expected[due]++;
    }
    void Forget(ModelTimer& m)
    {
        // Does nothing to the map for an unarmed timer, and erases at zero, so begin() always
        // names a tick that still has a timer due.
        if (m.armed && --expected[m.due] == 0) {
            expected.erase(m.due);
        }
        m.armed = false;
    }
};

Model* g_model;

void ModelFire(VCLOCK_TIMER*, void* user)
{
    Model& md = *g_model;
    ModelTimer& m = md.timers[IdOf(user)];
    md.fired++;
    // A fire at an unexpected tick keeps only the first failure text and leaves the model as it
    // was.
    if (!m.armed || m.due != md.tick) {
        if (md.failure.empty()) {
            md.failure = "timer " + std::to_string(m.id) + " fired on tick " +
                         std::to_string(md.tick) + ", due " +
                         (m.armed ? std::to_string(m.due) : std::string("never"));
        }
        return;
    }
    md.Forget(m);
    // A periodic timer is next due one period later. A rearm counts like Restart (0 becomes 1
    // tick) and is then cleared, so it happens only once.
    if (m.period) {
        md.Expect(m, md.tick + m.period);
    } else if (m.rearm >= 0) {
        _VCLOCK_AddTimer(md.c, &m.t, (uint32_t)m.rearm);
        md.Expect(m, md.tick + (m.rearm ? m.rearm : 1));
        m.rearm = -1;
    }
}

// Delays that cross the level boundaries, or any up to 300000.
uint32_t RandomDelay(std::mt19937& rng)
{
    // Either side of 64, 4096 and 262144, and the largest delay, 300000.
    static const uint32_t kEdges[] = {0,     1,     62,    63,     64,     65,     4094,
                                      4095,  4096,  4097,  262142, 262143, 262144, 262145,
                                      299999, 300000};
    // Half the delays come from the edges and half are uniform over 0 to 300000.
    if (rng() % 2) {
        return kEdges[rng() % std::size(kEdges)];
    }
    return rng() % 300001;
}

void RunModel(uint32_t seed, int carry_levels)
{
    std::mt19937 rng(seed);
    VCLOCK c;
    VCLOCK_Init(&c, 0);
    // Any wheel position is reachable. Start somewhere random, or where the
    // higher levels are about to carry, with now close enough to its wrap
    // that it wraps during the run.
    for (uint32_t& i : c.index) {
        i = rng() % VCLOCK_SLOTS;
    }
    for (int level = 1; level <= carry_levels; level++) {
        // With these levels at their last slot, the next carry ripples up through all of them.
        c.index[level] = VCLOCK_SLOTS - 1;
    }
    // now starts within 200000 of 2^32 - 1, so the 32-bit value wraps during the 900002-tick run.
    c.now = 0xFFFFFFFFu - rng() % 200000;

    Model md;
    md.c = &c;
    md.timers.resize(1500);
    for (size_t i = 0; i < md.timers.size(); i++) {
        md.timers[i].id = (int)i;
        md.timers[i].armed = false;
    }
    g_model = &md;

    const uint64_t kArmTicks = 600000;
    // The last arm, at tick 600000 with delay 300000, is due on 900000; a rearm of up to 2 ends by
    // 900002.
    const uint64_t kTotal = kArmTicks + 300002;
    for (md.tick = 1; md.tick <= kTotal && md.failure.empty(); md.tick++) {
        // About one tick in 64 changes a timer.
        if (md.tick <= kArmTicks && rng() % 64 == 0) {
            ModelTimer& m = md.timers[rng() % md.timers.size()];
            uint32_t delay = RandomDelay(rng);
            // An unarmed timer arms on 0 to 4 (0 periodic, 1 rearm once) and stays idle on 5 to 7.
            // An armed timer resets on 0 to 3, is deleted on 4 or 5, and is stopped and restarted
            // on 6 or 7.
            int action = (int)(rng() % 8);
            if (!m.armed && action < 5) {
                // Arm (before this tick runs: due delay + 1 ticks later).
                m.period = action == 0 ? 1 + rng() % 5000 : 0;
                m.rearm = action == 1 ? (int)(rng() % 3) : -1;
                memset(&m.t, 0, sizeof(m.t));
                User user(m.id);
                VCLOCK_InitTimer(&c, &m.t, delay, (int32_t)m.period,
                                 m.period ? VCLOCK_TIMER_PERIODIC : 0, ModelFire, user.bytes);
                // The change comes before tick md.tick runs, so InitTimer's d + 1 lands on md.tick
                // + d; for example, delay 0 before tick 1 is due on 1.
                md.Expect(m, md.tick - 1 + delay + 1);
            } else if (m.armed && action < 4) {
                md.Forget(m);
                VCLOCK_ResetTimer(&c, &m.t, delay, (int32_t)m.period);
                // Reset counts d ticks from the tick about to run, at least 1.
                md.Expect(m, md.tick - 1 + (delay ? delay : 1));
            } else if (m.armed && action < 6) {
                md.Forget(m);
                _VCLOCK_DelTimer(&c, &m.t);
            } else if (m.armed) {
                md.Forget(m);
                VCLOCK_StopTimer(&c, &m.t);
                VCLOCK_RestartTimer(&c, &m.t, delay);
                md.Expect(m, md.tick - 1 + (delay ? delay : 1));
            }
        }
        if (md.tick == kArmTicks + 1) {
            // Periodic timers end so that the wheel drains; nothing arms
            // one again from here on.
            for (ModelTimer& m : md.timers) {
                if (m.period && m.armed) {
                    md.Forget(m);
                    _VCLOCK_DelTimer(&c, &m.t);
                }
            }
        }
        VCLOCK_Tick(&c);
        auto first = md.expected.begin();
        // After each tick, any expected tick at or before now is a missed fire.
        if (first != md.expected.end() && first->first <= md.tick && md.failure.empty()) {
            md.failure = std::to_string(first->second) + " timer(s) due on tick " +
                         std::to_string(first->first) + " did not fire";
        }
    }
    EXPECT_EQ(md.failure, "") << "seed " << seed;
    EXPECT_TRUE(md.expected.empty()) << "seed " << seed;
    // More than 5000 fires show that the run did exercise the wheel.
    EXPECT_GT(md.fired, 5000u);
    // Every slot count is zero once the wheel has drained.
    for (auto& level : c.slots) {
        for (VCLOCK_SLOT& s : level) {
            EXPECT_EQ(s.count, 0u);
        }
    }
    VCLOCK_Fini(&c);
}

}  // namespace

TEST(WheelModel, EveryTimerFiresExactlyOnItsTick)
{
    // Carries ripple through 0, 2 and 5 levels.
    RunModel(1, 0);
    RunModel(2, 2);
    RunModel(3, 5);
}

// ---- Wheel: thread-safe mode ----

namespace {
// Atomic, because the callbacks run on the ticker thread.
std::atomic<int> g_ts_fires;
void CountFire(VCLOCK_TIMER*, void*) { g_ts_fires++; }
}  // namespace

TEST(WheelThreadSafe, ArmingWhileAnotherThreadTicks)
{
    VCLOCK c;
    VCLOCK_Init(&c, 1);
    EXPECT_EQ(MUTEX_IsInit(&c.lock), 1);
    std::vector<VCLOCK_TIMER> timers(64);
    for (VCLOCK_TIMER& t : timers) {
        memset(&t, 0, sizeof(t));
        // Delay 0 and period 3, periodic; the user is null because CountFire never reads it.
        VCLOCK_InitTimer(&c, &t, 0, 3, VCLOCK_TIMER_PERIODIC, CountFire, nullptr);
    }
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        for (int i = 0; i < 100000; i++) {
            VCLOCK_Tick(&c);
        }
        done = true;
    });
    std::mt19937 rng(5);
    // Return values are ignored, since a restart of an armed timer does not return 0.
    while (!done) {
        VCLOCK_TIMER& t = timers[rng() % timers.size()];
        switch (rng() % 3) {
        case 0: VCLOCK_ResetTimer(&c, &t, rng() % 5000, 3); break;
        case 1: VCLOCK_StopTimer(&c, &t); break;
        default: VCLOCK_RestartTimer(&c, &t, rng() % 100); break;
        }
    }
    ticker.join();
    uint32_t armed = 0;
    for (VCLOCK_TIMER& t : timers) {
        armed += VCLOCK_IsTimerArmed(&t);
    }
    uint32_t in_slots = 0;
    for (auto& level : c.slots) {
        for (VCLOCK_SLOT& s : level) {
            in_slots += s.count;
        }
    }
    // After the concurrent changes, the slot counts still agree with the number of armed timers.
    EXPECT_EQ(in_slots, armed);
    EXPECT_GT(g_ts_fires.load(), 0);
    VCLOCK_Fini(&c);
}

// ---- Counter rate ----

namespace {

// A processor, a clock and a sleep that the rate search sees instead of the
// real ones.
struct FakeCpu {
    // At 0x0D by default, leaf 0x15 lies above the reported maximum unless a case raises it.
    uint32_t max_leaf = 0x0D;
    uint32_t den = 0, num = 0, crystal = 0;    // leaf 0x15
    uint32_t signature = 0;                      // leaf 1 EAX
    uint32_t ecx1 = 0;                           // leaf 1 ECX
    bool msr_ok = false;
    uint64_t msr = 0;
    bool clock_ok = true;
    // The default makes the 100 ms sleep last 1 s on the clock, so short_counts reads directly as
    // counts per second.
    uint64_t short_elapsed_ns = 1000000000;      // what a 100 ms sleep takes on the clock
    uint64_t short_counts = 0;                   // counter advance during it
    uint64_t long_counts = 0;                    // counter advance during a 1 s sleep
};

FakeCpu g_cpu;
int g_msr_reads;
uint64_t g_clock_ns;
uint64_t g_counter;
std::vector<uint64_t> g_sleeps;

void FakeCpuid(uint32_t leaf, uint32_t r[4])
{
    // Leaves other than 0, 1 and 0x15 read as all zero.
    r[0] = r[1] = r[2] = r[3] = 0;
    if (leaf == 0) {
        r[0] = g_cpu.max_leaf;
    } else if (leaf == 1) {
        r[0] = g_cpu.signature;
        r[2] = g_cpu.ecx1;
    } else if (leaf == 0x15) {
        r[0] = g_cpu.den;
        r[1] = g_cpu.num;
        r[2] = g_cpu.crystal;
    }
}

int FakeMsr(uint32_t reg, uint64_t* value)
{
    g_msr_reads++;
    // Counts the reads and checks the register asked for; an unreadable register gives -2.
    EXPECT_EQ(reg, 0xCEu);
    if (!g_cpu.msr_ok) {
        return -2;
    }
    *value = g_cpu.msr;
    return 0;
}

int FakeClock(uint64_t* ns)
{
    if (!g_cpu.clock_ok) {
        return -1;
    }
    *ns = g_clock_ns;
    return 0;
}

void FakeSleep(uint64_t ns)
{
    g_sleeps.push_back(ns);
    // Only a request of exactly 100 ms takes the short figures. Any other request advances the
    // clock by itself and the counter by long_counts.
    bool short_sleep = ns == 100000000;
    g_clock_ns += short_sleep ? g_cpu.short_elapsed_ns : ns;
    g_counter += short_sleep ? g_cpu.short_counts : g_cpu.long_counts;
}

uint64_t FakeCounter() { return g_counter; }

// In the order cpuid, register, clock, sleep, counter.
constexpr VCLOCK_TSC_OPS kFakeOps = {FakeCpuid, FakeMsr, FakeClock, FakeSleep, FakeCounter};

// Leaf 1 EAX of a family-6 processor with this display model.
constexpr uint32_t Family6(uint32_t model)
{
    // For example, model 92 = 0x5C gives 0x50000 | 0x600 | 0xC0 | 3 = 0x506C3.
    return (6u << 8) | ((model >> 4) << 16) | ((model & 0xF) << 4) | 3;
}

constexpr uint32_t kEcxBit28 = 1u << 28;
constexpr uint64_t k100ms = 100000000, k1s = 1000000000;

}  // namespace

TEST(CounterRate, EverySourceInTurn)
{
    struct Case {
        const char* name;
        FakeCpu cpu;
        uint64_t hz;
        int msr_reads;
        std::vector<uint64_t> sleeps;
    };
    // Leaf 0x15 gives crystal × num ÷ den: 38400000 × 250 = 9.6e9 passes 32 bits before ÷2 gives
    // 4.8e9, and 24000000 × 250 ÷ 3 = 2e9. The register gives bits 8 to 15 times a bus clock: 20 ×
    // 133 MHz, 0x22 = 34 × 100 MHz for 0xFF0022FF, and 30 or 21 × 100 MHz. 301500123 counts in
    // 100.5 ms come to 3.0000012 GHz, which rounds to 3 GHz; 4999999 would round to 0 but gives 10
    // MHz.
    const Case kCases[] = {
        {"leaf 0x15 multiplies in 64 bits",
         {.max_leaf = 0x16, .den = 2, .num = 250, .crystal = 38400000}, 4800000000ull, 0, {}},
        {"leaf 0x15 with a ratio that is not whole",
         {.max_leaf = 0x16, .den = 3, .num = 250, .crystal = 24000000}, 2000000000ull, 0, {}},
        {"leaf 0x15 giving 0 goes straight to the measurement",
         {.max_leaf = 0x16, .den = 2, .num = 1, .crystal = 1, .signature = Family6(26),
          .msr_ok = true, .msr = 20 << 8, .short_counts = 2500000000ull},
         2500000000ull, 0, {k100ms}},
        {"leaf 0x15 without a crystal falls to the bus clock",
         {.max_leaf = 0x16, .den = 2, .num = 250, .crystal = 0, .signature = Family6(26),
          .msr_ok = true, .msr = 20 << 8},
         2660000000ull, 1, {}},
        {"leaf 0x15 is not read below it",
         {.max_leaf = 0x14, .den = 2, .num = 250, .crystal = 24000000, .signature = Family6(42),
          .ecx1 = kEcxBit28, .msr_ok = true, .msr = 0xFF0022FFull},
         3400000000ull, 1, {}},
        {"model 92 runs at 100 MHz",
         {.signature = Family6(92), .msr_ok = true, .msr = 30 << 8}, 3000000000ull, 1, {}},
        {"model 95 runs at 100 MHz",
         {.signature = Family6(95), .msr_ok = true, .msr = 21 << 8}, 2100000000ull, 1, {}},
        {"model 42 without bit 28 is measured",
         {.signature = Family6(42), .msr_ok = true, .msr = 30 << 8, .short_counts = 1800000000ull},
         1800000000ull, 0, {k100ms}},
        {"unreadable register is measured",
         {.signature = Family6(60), .ecx1 = kEcxBit28, .msr_ok = false,
          .short_counts = 2200000000ull},
         2200000000ull, 1, {k100ms}},
        {"a ratio of 0 is measured",
         {.signature = Family6(60), .ecx1 = kEcxBit28, .msr_ok = true, .msr = 0,
          .short_counts = 2200000000ull},
         2200000000ull, 1, {k100ms}},
        {"a real-like 100 ms",
         {.short_elapsed_ns = 100500000, .short_counts = 301500123}, 3000000000ull, 0, {k100ms}},
        {"no clock: one second of counting",
         {.clock_ok = false, .long_counts = 2999999999ull}, 3000000000ull, 0, {k1s}},
        {"a clock that stands still: one second of counting",
         {.short_elapsed_ns = 0, .short_counts = 5, .long_counts = 3100000000ull},
         3100000000ull, 0, {k100ms, k1s}},
        {"a measured 0: one second of counting",
         {.short_counts = 0, .long_counts = 1234567890ull}, 1230000000ull, 0, {k100ms, k1s}},
        {"never 0",
         {.short_counts = 0, .long_counts = 4999999}, 10000000ull, 0, {k100ms, k1s}},
    };
    // The clock starts at 5 s and the counter at 2^40, so only differences matter; the register
    // reads and sleeps show which source gave the rate.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        g_cpu = c.cpu;
        g_msr_reads = 0;
        g_clock_ns = 5000000000ull;
        g_counter = 1ull << 40;
        g_sleeps.clear();
        EXPECT_EQ(VCLOCK_GetTscHzWith(&kFakeOps), c.hz);
        EXPECT_EQ(g_msr_reads, c.msr_reads);
        EXPECT_EQ(g_sleeps, c.sleeps);
    }
}

TEST(CounterRate, MeasurementRoundsToTenMegahertz)
{
    // Rounds to the nearest 10 MHz, with ties going up: 2995000000 gives 3 GHz, while 2994999999
    // gives 2.99 GHz.
    struct Case { uint64_t counts_per_s; uint64_t hz; };
    const Case kCases[] = {
        {3000000000ull - 1, 3000000000ull},
        {3000000000ull - 5000001, 2990000000ull},
        {3000000000ull - 5000000, 3000000000ull},  // a tie goes up
        {3000000000ull + 4999999, 3000000000ull},
        {3000000000ull + 5000000, 3010000000ull},
        {3000000000ull, 3000000000ull},
        {5000000, 10000000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.counts_per_s);
        g_cpu = FakeCpu{.short_elapsed_ns = 1000000000, .short_counts = c.counts_per_s};
        g_sleeps.clear();
        EXPECT_EQ(VCLOCK_GetTscHzWith(&kFakeOps), c.hz);
        // The same rounding for the one-second count.
        g_cpu = FakeCpu{.clock_ok = false, .long_counts = c.counts_per_s};
        EXPECT_EQ(VCLOCK_GetTscHzWith(&kFakeOps), c.hz);
    }
}

namespace {
// What a start-up constructor that comes after the clock's sees.
uint64_t g_rate_seen_later_at_startup;
// GCC runs constructors with lower priority numbers first, so this records the rate as code at
// VORN_STARTUP_HTTP priority sees it.
__attribute__((constructor(VORN_STARTUP_HTTP))) void SeeRateAtStartup()
{
    g_rate_seen_later_at_startup = g_tsc_hz;
}
}  // namespace

namespace {
// A reading of the monotonic clock (ns) and the counter taken together: the
// counter read between two clock readings that lie close together, so that
// neither reading was held up between them.
struct ClockPair {
    uint64_t ns;
    uint64_t counts;
};
bool ReadPair(ClockPair* p)
{
    // Each try brackets one counter read between two raw monotonic readings and accepts a bracket
    // under 20 µs. The midpoint is then off by at most 10 µs.
    for (int attempt = 0; attempt < 10000; attempt++) {
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC_RAW, &t0);
        uint64_t c = VCLOCK_ReadTsc();
        clock_gettime(CLOCK_MONOTONIC_RAW, &t1);
        uint64_t ns0 = (uint64_t)t0.tv_sec * 1000000000u + (uint64_t)t0.tv_nsec;
        uint64_t ns1 = (uint64_t)t1.tv_sec * 1000000000u + (uint64_t)t1.tv_nsec;
        if (ns1 - ns0 < 20000) {
            *p = {ns0 + (ns1 - ns0) / 2, c};
            return true;
        }
    }
    return false;
}
}  // namespace

TEST(CounterRate, SetBeforeMainAndMatchesTheClock)
{
    // The constructor beside the globals has already run, before the later
    // start-up constructors.
    ASSERT_NE(g_tsc_hz, 0u);
    EXPECT_EQ(g_rate_seen_later_at_startup, g_tsc_hz);
    // Integer divisions of the rate.
    EXPECT_EQ(g_tsc_per_ms, g_tsc_hz / 1000);
    EXPECT_EQ(g_tsc_per_us, g_tsc_hz / 1000000);
    uint64_t hz = g_tsc_hz;
    // Returns the stored rate without measuring again.
    EXPECT_EQ(VCLOCK_InitTscRate(), hz);  // not measured again
    EXPECT_EQ(g_tsc_hz, hz);

    // The counter's advance over 200 ms of the raw monotonic clock, each end
    // read as a close pair: the rate within 5% of it.
    ClockPair a, b;
    ASSERT_TRUE(ReadPair(&a)) << "no two clock readings within 20 us";
    timespec nap = {0, 200000000};
    // nanosleep writes the time left into nap, so an interrupted sleep finishes its 200 ms.
    while (nanosleep(&nap, &nap) != 0) {
    }
    ASSERT_TRUE(ReadPair(&b)) << "no two clock readings within 20 us";
    // At 3 GHz, 200 ms gives about 6e8 counts. A 10 µs error at each end is 0.01%, well inside the
    // 5% allowed.
    const double measured_hz = (double)(b.counts - a.counts) * 1e9 / (double)(b.ns - a.ns);
    EXPECT_NEAR(measured_hz / (double)g_tsc_hz, 1.0, 0.05) << measured_hz << " Hz measured";
}
