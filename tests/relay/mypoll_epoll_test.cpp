// The epoll back end with real epoll and socket pairs: registrations, the
// batch phases, BreakDispatch, the end of the loop and the timer scan.
// Time comes from a settable clock, so no test waits for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "epoll_probe.h"
#include "err_utl.h"
#include "loopback_tcp.h"
#include "mypoll_utl.h"
#include "vclock_utl.h"

using tarn_test::EpollMask;
using tarn_test::EpollRegistrations;
using tarn_test::kNotRegistered;
using tarn_test::ScopedFd;
using tarn_test::UnixPair;

namespace {

uint64_t g_now;
uint64_t FakeClock() { return g_now; }

// Passes of the loop, counted by a timeout processor that runs every pass
// (interval 0), or scans when the interval is longer.
int g_pass;
std::vector<uint64_t> g_scans;
void CountPass(MYPOLL*, void*)
{
    g_pass++;
    g_scans.push_back(g_now);
}

MYPOLL_USER_HANDLE HandleOf(void* ptr)
{
    MYPOLL_USER_HANDLE h = {};
    h.ptr[0] = ptr;
    return h;
}

class Loop : public ::testing::Test {
protected:
    void SetUp() override
    {
        VCLOCK_InitTscRate();
        g_now = 5000000;
        g_pass = 0;
        g_scans.clear();
        p_ = MyPoll_Create();
        ASSERT_NE(p_, nullptr);
        MyPoll_SetClock(p_, FakeClock);
    }
    void TearDown() override { MyPoll_Destroy(p_); }

    void CountPasses()
    {
        MyPoll_SetTimeout(p_, 0);
        MyPoll_AddTimeoutProcesser(p_, CountPass, nullptr);
    }
    // Feeds every pair and watches its first end for reading with cb,
    // user in the handle; false when a registration fails.
    template <size_t N>
    bool WatchFed(UnixPair (&pairs)[N], MYPOLL_CB cb, void* user)
    {
        MYPOLL_USER_HANDLE handle = HandleOf(user);
        for (UnixPair& pair : pairs) {
            pair.Feed();
            if (MyPoll_SetEvent(p_, pair.a.get(), EV_READ, cb, &handle) != 0) {
                return false;
            }
        }
        return true;
    }
    int Epfd() const { return static_cast<MYPOLL_EPOLL*>(p_->backend)->epfd; }

    MYPOLL* p_ = nullptr;
};

template <typename T>
T* From(MYPOLL_USER_HANDLE* h)
{
    return static_cast<T*>(h->ptr[0]);
}

}  // namespace

// ---- Registration results ----

namespace {
int NopCb(MYPOLL*, int, uint32_t, MYPOLL_USER_HANDLE*) { return 0; }
int OtherCb(MYPOLL*, int, uint32_t, MYPOLL_USER_HANDLE*) { return 0; }
}  // namespace

TEST_F(Loop, KernelRefusalsComeBackAsNegatedErrno)
{
    // A number that names nothing.
    int gone = dup(0);
    ASSERT_GE(gone, 0);
    close(gone);
    ERR_Clear();
    EXPECT_EQ(MyPoll_SetEvent(p_, gone, EV_READ, NopCb, nullptr), -EBADF);
    EXPECT_EQ(ERR_GetCode(), -EBADF);
    EXPECT_STREQ(ERR_GetFile(), "mypoll_epoll");
    EXPECT_EQ(MyPoll_GetCallback(p_, gone), nullptr);  // nothing registered, nothing recorded

    // Closed behind the poller's back: the kernel forgot the number, so the
    // renewal of the record fails and the record stays as it was.
    int reused;
    {
        UnixPair first;
        ASSERT_EQ(MyPoll_SetEvent(p_, first.a.get(), EV_READ, NopCb, nullptr), 0);
        reused = first.a.get();
    }
    UnixPair second;
    int fresh = second.a.get() == reused ? second.a.get() : second.b.get();
    ASSERT_EQ(fresh, reused);
    EXPECT_EQ(MyPoll_SetEvent(p_, fresh, EV_READ | EV_WRITE, OtherCb, nullptr), -ENOENT);
    EXPECT_EQ(MyPoll_GetCallback(p_, fresh), NopCb);
    EXPECT_EQ(EpollMask(Epfd(), fresh), kNotRegistered);
    MyPoll_DelFd(p_, fresh);
    EXPECT_EQ(MyPoll_SetEvent(p_, fresh, EV_READ, OtherCb, nullptr), 0);

    // The back end's own operations.
    UnixPair s;
    EXPECT_EQ(mypoll_epoll_Set(p_, s.a.get(), EV_READ, nullptr), -ENOENT);
    EXPECT_EQ(mypoll_epoll_Add(p_, s.a.get(), EV_READ, nullptr), 0);
    EXPECT_EQ(mypoll_epoll_Add(p_, s.a.get(), EV_READ, nullptr), -EEXIST);
    EXPECT_EQ(mypoll_epoll_Set(p_, s.a.get(), EV_WRITE, nullptr), 0);
    EXPECT_EQ(EpollMask(Epfd(), s.a.get()) & (EPOLLIN | EPOLLOUT), (uint32_t)EPOLLOUT);
}

TEST_F(Loop, RegistrationWithoutBackEndRecordIsRefused)
{
    void* saved = p_->backend;
    p_->backend = nullptr;
    struct Case {
        int (*op)(MYPOLL*, int, uint32_t, MYPOLL_CB);
        int line;
    };
    for (const Case& c : {Case{mypoll_epoll_Add, 77}, Case{mypoll_epoll_Set, 109}}) {
        ERR_Clear();
        EXPECT_EQ(c.op(p_, 0, EV_READ, nullptr), -13);
        EXPECT_EQ(ERR_GetLine(), c.line);
    }
    p_->backend = saved;
}

// ---- Batches ----

namespace {

// Two readable descriptors in one batch. Whichever callback runs first
// closes the other descriptor and opens a new socket that gets its number.
struct Reuse {
    UnixPair pairs[2];
    UnixPair replacement;
    int reused = -1;
    int reuse_pass = 0;
    std::vector<int> old_passes;
    std::vector<int> new_passes;
};

int ReplacementCb(MYPOLL*, int, uint32_t, MYPOLL_USER_HANDLE* h)
{
    From<Reuse>(h)->new_passes.push_back(g_pass);
    return -1;
}

int ClosingCb(MYPOLL* p, int fd, uint32_t, MYPOLL_USER_HANDLE* h)
{
    Reuse* r = From<Reuse>(h);
    r->old_passes.push_back(g_pass);
    if (r->reused >= 0) {
        return 0;
    }
    UnixPair& other = r->pairs[r->pairs[0].a.get() == fd ? 1 : 0];
    r->reused = other.a.get();
    MyPoll_DelFd(p, r->reused);
    other.a.Reset();
    r->replacement = UnixPair();
    if (r->replacement.a.get() != r->reused) {
        std::swap(r->replacement.a, r->replacement.b);
    }
    EXPECT_EQ(r->replacement.a.get(), r->reused);
    r->replacement.Feed();
    MYPOLL_USER_HANDLE handle = HandleOf(r);
    EXPECT_EQ(MyPoll_SetEvent(p, r->reused, EV_READ, ReplacementCb, &handle), 0);
    r->reuse_pass = g_pass;
    return 0;
}

}  // namespace

TEST_F(Loop, StaleEventOfAReusedNumberIsNotDelivered)
{
    CountPasses();
    Reuse r;
    ASSERT_TRUE(WatchFed(r.pairs, ClosingCb, &r));
    EXPECT_EQ(MyPoll_Run(p_), -1);
    ASSERT_EQ(r.reuse_pass, 1);
    // Pass 1 served only the survivor; its batch also reported the closed
    // number, which now belongs to the new socket and waits for pass 2.
    EXPECT_EQ(std::count(r.old_passes.begin(), r.old_passes.end(), 1), 1);
    ASSERT_FALSE(r.new_passes.empty());
    EXPECT_EQ(r.new_passes.front(), 2);
}

namespace {

struct Renew {
    UnixPair pairs[2];
    int renewed = -1;
    std::vector<std::pair<int, int>> calls;  // (pass, fd)
};

int RenewingCb(MYPOLL* p, int fd, uint32_t, MYPOLL_USER_HANDLE* h)
{
    Renew* r = From<Renew>(h);
    r->calls.push_back({g_pass, fd});
    if (r->renewed < 0) {
        r->renewed = r->pairs[r->pairs[0].a.get() == fd ? 1 : 0].a.get();
        EXPECT_EQ(MyPoll_AddEvent(p, r->renewed, EV_WRITE), 0);  // renews its registration
    }
    return fd == r->renewed ? -1 : 0;
}

}  // namespace

TEST_F(Loop, EventOfARegistrationRenewedDuringTheBatchWaitsForTheNextWait)
{
    CountPasses();
    Renew r;
    ASSERT_TRUE(WatchFed(r.pairs, RenewingCb, &r));
    EXPECT_EQ(MyPoll_Run(p_), -1);
    // Pass 1 served only the renewing callback; the renewed descriptor,
    // reported in the same batch, came at pass 2.
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.front(), std::make_pair(1, r.calls.front().second));
    EXPECT_NE(r.calls.front().second, r.renewed);
    EXPECT_EQ(std::count_if(r.calls.begin(), r.calls.end(), [](auto c) { return c.first == 1; }), 1);
    EXPECT_EQ(r.calls.back(), std::make_pair(2, r.renewed));
}

namespace {

struct Breaking {
    std::vector<std::pair<int, int>> calls;  // (pass, fd)
    size_t total = 0;
};

int BreakingCb(MYPOLL* p, int fd, uint32_t, MYPOLL_USER_HANDLE* h)
{
    Breaking* b = From<Breaking>(h);
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 1);
    b->calls.push_back({g_pass, fd});
    MyPoll_BreakDispatch(p);
    return b->calls.size() == b->total ? -1 : 0;
}

}  // namespace

// Three descriptors ready at once; each callback stops the batch. The ones
// not served are reported again, one per pass.
TEST_F(Loop, BreakDispatchDropsTheRestOfTheBatchAndTheEventsComeAgain)
{
    CountPasses();
    UnixPair pairs[3];
    Breaking b;
    b.total = 3;
    ASSERT_TRUE(WatchFed(pairs, BreakingCb, &b));
    EXPECT_EQ(MyPoll_Run(p_), -1);
    ASSERT_EQ(b.calls.size(), 3u);
    std::set<int> served;
    for (size_t i = 0; i < b.calls.size(); i++) {
        EXPECT_EQ(b.calls[i].first, (int)i + 1);
        served.insert(b.calls[i].second);
    }
    EXPECT_EQ(served, (std::set<int>{pairs[0].a.get(), pairs[1].a.get(), pairs[2].a.get()}));
}

namespace {
std::vector<int> g_results;
size_t g_next_result;
int ScriptedCb(MYPOLL*, int, uint32_t, MYPOLL_USER_HANDLE*) { return g_results[g_next_result++]; }
}  // namespace

TEST_F(Loop, OnlyANegativeCallbackResultEndsTheLoop)
{
    g_results = {0, 1, 3, 0x7FFFFFFF, -42, 0};
    g_next_result = 0;
    UnixPair s;
    s.Feed();  // stays readable: every pass calls back
    ASSERT_EQ(MyPoll_SetEvent(p_, s.a.get(), EV_READ, ScriptedCb, nullptr), 0);
    EXPECT_EQ(MyPoll_Run(p_), -42);
    EXPECT_EQ(g_next_result, 5u);
}

// ---- Timer scan and idle timeouts ----

namespace {

// A descriptor that is always readable and, on each call, moves the clock
// to the next value of its script; after the last value it ends the loop.
// The scan of pass k + 1 therefore sees value k.
struct Driver {
    std::vector<uint64_t> script;
    size_t next = 0;
    UnixPair pair;
};

int DriverCb(MYPOLL*, int, uint32_t events, MYPOLL_USER_HANDLE* h)
{
    Driver* d = From<Driver>(h);
    EXPECT_FALSE(events & EV_TIMEOUT) << "the refreshed driver never idles";
    if (d->next == d->script.size()) {
        return -1;
    }
    g_now = d->script[d->next++];
    return 0;
}

void StartDriver(MYPOLL* p, Driver* d)
{
    d->pair.Feed();
    MYPOLL_USER_HANDLE handle = HandleOf(d);
    ASSERT_EQ(MyPoll_SetEvent(p, d->pair.a.get(), EV_READ, DriverCb, &handle), 0);
}

std::vector<std::pair<int, uint64_t>> g_timeouts;  // (fd, clock)
int IdleCb(MYPOLL*, int fd, uint32_t events, MYPOLL_USER_HANDLE*)
{
    EXPECT_EQ(events, (uint32_t)EV_TIMEOUT);
    g_timeouts.push_back({fd, g_now});
    return 0;
}

}  // namespace

TEST_F(Loop, IdleTimeoutFiresStrictlyAfterItsTimeAndStaysArmed)
{
    g_timeouts.clear();
    const uint64_t t0 = g_now;
    const uint64_t hz = g_tsc_hz;
    const uint64_t ms = g_tsc_per_ms;
    ASSERT_EQ(MyPoll_SetTimeout(p_, 1), 0);

    UnixPair idle;
    ASSERT_EQ(MyPoll_SetEvent(p_, idle.a.get(), EV_READ, IdleCb, nullptr), 0);
    ASSERT_EQ(MyPoll_SetFdTimeout(p_, idle.a.get(), 2), 0);
    UnixPair armed_without_callback;
    ASSERT_EQ(MyPoll_SetFdTimeout(p_, armed_without_callback.a.get(), 1), 0);

    Driver d;
    d.script = {t0 + hz, t0 + 2 * hz, t0 + 2 * hz + ms, t0 + 2 * hz + 2 * ms};
    StartDriver(p_, &d);
    // The driver is busy on every pass and refreshes its own stamp, so its
    // 2-second timeout never runs out although 2 s pass in all.
    ASSERT_EQ(MyPoll_SetFdTimeout(p_, d.pair.a.get(), 2), 0);
    ASSERT_EQ(MyPoll_SetFdTimeoutRefresh(p_, d.pair.a.get(), 1), 0);

    EXPECT_EQ(MyPoll_Run(p_), -1);
    // Idle for exactly 2 s: nothing; from the next scan on, every scan.
    const std::vector<std::pair<int, uint64_t>> want = {{idle.a.get(), t0 + 2 * hz + ms},
                                                        {idle.a.get(), t0 + 2 * hz + 2 * ms}};
    EXPECT_EQ(g_timeouts, want);
}

TEST_F(Loop, TimerScanRunsOncePerInterval)
{
    const uint64_t ms = g_tsc_per_ms;
    struct Case {
        const char* what;
        int interval;
        uint64_t step;
        int steps;
        std::vector<int> scans_at;  // steps whose clock value a scan saw
    };
    const Case cases[] = {
        {"a quarter interval a pass", 1000, 250 * ms, 12, {4, 8, 12}},
        {"one tick short of the interval", 1000, 1000 * ms - 1, 3, {2}},
        {"exactly the interval", 1000, 1000 * ms, 3, {1, 2, 3}},
        {"no timer", -1, 1000 * ms, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MyPoll_Destroy(p_);
        p_ = MyPoll_Create();
        ASSERT_NE(p_, nullptr);
        MyPoll_SetClock(p_, FakeClock);
        g_scans.clear();
        const uint64_t t0 = g_now;
        MyPoll_SetTimeout(p_, c.interval);
        MyPoll_AddTimeoutProcesser(p_, CountPass, nullptr);
        Driver d;
        for (int i = 1; i <= c.steps; i++) {
            d.script.push_back(t0 + c.step * (uint64_t)i);
        }
        StartDriver(p_, &d);
        EXPECT_EQ(MyPoll_Run(p_), -1);
        std::vector<uint64_t> want;
        for (int step : c.scans_at) {
            want.push_back(t0 + c.step * (uint64_t)step);
        }
        EXPECT_EQ(g_scans, want);
    }
}

namespace {

struct BreakOnIdle {
    int driver_calls = 0;
    int driver_pass = 0;
};
BreakOnIdle g_break_on_idle;

int BreakingIdleCb(MYPOLL* p, int fd, uint32_t, MYPOLL_USER_HANDLE*)
{
    MyPoll_SetFdTimeout(p, fd, 0);
    MyPoll_BreakDispatch(p);
    return 0;
}

int CountingDriverCb(MYPOLL*, int, uint32_t, MYPOLL_USER_HANDLE*)
{
    g_break_on_idle.driver_calls++;
    g_break_on_idle.driver_pass = g_pass;
    return -1;
}

}  // namespace

TEST_F(Loop, BreakDispatchFromTheScanDropsTheWholeBatch)
{
    g_break_on_idle = {};
    CountPasses();
    UnixPair idle;
    ASSERT_EQ(MyPoll_SetEvent(p_, idle.a.get(), EV_READ, BreakingIdleCb, nullptr), 0);
    ASSERT_EQ(MyPoll_SetFdTimeout(p_, idle.a.get(), 1), 0);
    g_now += 2 * g_tsc_hz;
    UnixPair busy;
    busy.Feed();
    ASSERT_EQ(MyPoll_SetEvent(p_, busy.a.get(), EV_READ, CountingDriverCb, nullptr), 0);
    EXPECT_EQ(MyPoll_Run(p_), -1);
    EXPECT_EQ(g_break_on_idle.driver_calls, 1);
    EXPECT_EQ(g_break_on_idle.driver_pass, 2);
}

// ---- Interest changes made during a pass ----

namespace {

// What a callback on the driving descriptor does to the others, and what
// the kernel held for them while it ran.
struct Changer {
    UnixPair driver;
    std::vector<UnixPair> others;
    std::vector<uint32_t> kernel_during;   // in/out part, per other
    std::vector<int> write_events;         // EV_WRITE calls, per other
    int epfd = -1;
    int pass = 0;
    int last = 2;                          // passes before the one that ends the loop
    void (*step)(MYPOLL* p, Changer* c) = nullptr;
};

uint32_t InOut(int epfd, int fd)
{
    uint32_t m = EpollMask(epfd, fd);
    return m == kNotRegistered ? m : (m & (EPOLLIN | EPOLLOUT));
}

int ChangedCb(MYPOLL*, int fd, uint32_t events, MYPOLL_USER_HANDLE* h)
{
    Changer* c = From<Changer>(h);
    for (size_t i = 0; i < c->others.size(); i++) {
        if (c->others[i].a.get() == fd && (events & EV_WRITE)) {
            c->write_events[i]++;
        }
    }
    return 0;
}

int ChangerCb(MYPOLL* p, int, uint32_t, MYPOLL_USER_HANDLE* h)
{
    Changer* c = From<Changer>(h);
    if (++c->pass == 1) {
        c->step(p, c);
        for (UnixPair& o : c->others) {
            c->kernel_during.push_back(InOut(c->epfd, o.a.get()));
        }
    }
    return c->pass > c->last ? -1 : 0;
}

void StartChanger(MYPOLL* p, Changer* c, int epfd, size_t others)
{
    c->epfd = epfd;
    c->others.resize(others);
    c->write_events.assign(others, 0);
    MYPOLL_USER_HANDLE handle = HandleOf(c);
    for (UnixPair& o : c->others) {
        ASSERT_EQ(MyPoll_SetEvent(p, o.a.get(), EV_READ, ChangedCb, &handle), 0);
    }
    c->driver.Feed();
    ASSERT_EQ(MyPoll_SetEvent(p, c->driver.a.get(), EV_READ, ChangerCb, &handle), 0);
}

}  // namespace

// Write interest given during a pass reaches the kernel before the next
// wait, which then reports the writable sockets; interest given and taken
// back within the pass never reaches it, and nothing is reported.
TEST_F(Loop, InterestChangedDuringAPassReachesTheKernelBeforeTheNextWait)
{
    Changer c;
    c.step = [](MYPOLL* p, Changer* c) {
        EXPECT_EQ(MyPoll_AddEvent(p, c->others[0].a.get(), EV_WRITE), 0);
        EXPECT_EQ(MyPoll_AddEvent(p, c->others[1].a.get(), EV_WRITE), 0);
        EXPECT_EQ(MyPoll_DelEvent(p, c->others[1].a.get(), EV_WRITE), 0);
    };
    StartChanger(p_, &c, Epfd(), 2);
    EXPECT_EQ(MyPoll_Run(p_), -1);
    EXPECT_EQ(c.kernel_during, (std::vector<uint32_t>{EPOLLIN, EPOLLIN}));
    EXPECT_EQ(InOut(Epfd(), c.others[0].a.get()), (uint32_t)(EPOLLIN | EPOLLOUT));
    EXPECT_EQ(InOut(Epfd(), c.others[1].a.get()), (uint32_t)EPOLLIN);
    EXPECT_GE(c.write_events[0], 1);  // from pass 2 on
    EXPECT_EQ(c.write_events[1], 0);
}

// A queued change whose descriptor is closed, and whose number a new socket
// takes in the same pass, does not reach the new registration.
TEST_F(Loop, QueuedChangeOfAClosedNumberLeavesItsNewOwnerAlone)
{
    Changer c;
    static UnixPair s_replacement;
    c.step = [](MYPOLL* p, Changer* c) {
        int fd = c->others[0].a.get();
        EXPECT_EQ(MyPoll_AddEvent(p, fd, EV_WRITE), 0);
        MyPoll_DelFd(p, fd);
        c->others[0].a.Reset();
        s_replacement = UnixPair();
        if (s_replacement.a.get() != fd) {
            std::swap(s_replacement.a, s_replacement.b);
        }
        ASSERT_EQ(s_replacement.a.get(), fd);
        EXPECT_EQ(MyPoll_SetEvent(p, fd, EV_READ, NopCb, nullptr), 0);
        c->others[0].a.Reset(s_replacement.a.Release());
    };
    StartChanger(p_, &c, Epfd(), 1);
    EXPECT_EQ(MyPoll_Run(p_), -1);
    EXPECT_EQ(InOut(Epfd(), c.others[0].a.get()), (uint32_t)EPOLLIN);
    EXPECT_EQ(c.write_events[0], 0);
    s_replacement = UnixPair();
}

// More descriptors change in one pass than the queue holds: every one of
// them reaches the kernel.
TEST_F(Loop, ManyChangesInOnePassAllReachTheKernel)
{
    constexpr size_t kOthers = MYPOLL_EPOLL_QUEUE_MAX + 40;
    Changer c;
    c.step = [](MYPOLL* p, Changer* c) {
        for (UnixPair& o : c->others) {
            EXPECT_EQ(MyPoll_AddEvent(p, o.a.get(), EV_WRITE), 0);
        }
    };
    StartChanger(p_, &c, Epfd(), kOthers);
    EXPECT_EQ(MyPoll_Run(p_), -1);
    for (size_t i = 0; i < kOthers; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(InOut(Epfd(), c.others[i].a.get()), (uint32_t)(EPOLLIN | EPOLLOUT));
        auto* rec = static_cast<MYPOLL_FD*>(DARRAY_Get(p_->fds, (uint32_t)c.others[i].a.get()));
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->events, (uint32_t)(EV_READ | EV_WRITE));
    }
}

// The loop's end leaves the kernel holding what the records say, and later
// changes outside the loop reach it at once.
TEST_F(Loop, ChangesOfTheLastPassReachTheKernelWhenTheLoopEnds)
{
    Changer c;
    c.last = 0;  // the first pass changes and ends the loop
    c.step = [](MYPOLL* p, Changer* c) { EXPECT_EQ(MyPoll_AddEvent(p, c->others[0].a.get(), EV_WRITE), 0); };
    StartChanger(p_, &c, Epfd(), 1);
    EXPECT_EQ(MyPoll_Run(p_), -1);
    EXPECT_EQ(c.kernel_during, (std::vector<uint32_t>{EPOLLIN}));
    EXPECT_EQ(InOut(Epfd(), c.others[0].a.get()), (uint32_t)(EPOLLIN | EPOLLOUT));
    EXPECT_EQ(MyPoll_DelEvent(p_, c.others[0].a.get(), EV_WRITE), 0);
    EXPECT_EQ(InOut(Epfd(), c.others[0].a.get()), (uint32_t)EPOLLIN);
}

namespace {

// Descriptors registered by the driving callback of pass 1, and the
// events their callbacks saw.
struct Late {
    UnixPair added;
    UnixPair dropped;
    UnixPair closed;
    ScopedFd refused;
    std::vector<uint32_t> kernel_during;  // added, dropped, closed
    int closed_fd = -1;
    std::vector<uint32_t> added_events;
    std::vector<uint32_t> refused_events;
};
Late* g_late;

int LateAddedCb(MYPOLL*, int, uint32_t events, MYPOLL_USER_HANDLE*)
{
    g_late->added_events.push_back(events);
    return 0;
}

int LateRefusedCb(MYPOLL*, int, uint32_t events, MYPOLL_USER_HANDLE*)
{
    g_late->refused_events.push_back(events);
    return 0;
}

}  // namespace

// A registration made during a pass reaches the kernel once, before the
// next wait, with the interest the pass left it; one taken back or closed
// within the pass never reaches it. One the kernel refuses (a device
// without readiness) is told to its callback as an error.
TEST_F(Loop, RegistrationMadeDuringAPassReachesTheKernelOnceBeforeTheNextWait)
{
    Late late;
    g_late = &late;
    late.refused.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(late.refused.get(), 0);
    Changer c;
    c.step = [](MYPOLL* p, Changer* c) {
        Late* l = g_late;
        const int fds[] = {l->added.a.get(), l->dropped.a.get(), l->closed.a.get()};
        for (int fd : fds) {
            EXPECT_EQ(MyPoll_SetEvent(p, fd, EV_READ, LateAddedCb, nullptr), 0);
        }
        EXPECT_EQ(MyPoll_AddEvent(p, fds[0], EV_WRITE), 0);
        MyPoll_DelFd(p, fds[1]);
        l->closed_fd = l->closed.a.Release();
        MyPoll_CloseFd(p, l->closed_fd);
        EXPECT_EQ(MyPoll_SetEvent(p, l->refused.get(), EV_READ, LateRefusedCb, nullptr), 0);
        for (int fd : fds) {
            l->kernel_during.push_back(InOut(c->epfd, fd));
        }
    };
    StartChanger(p_, &c, Epfd(), 0);
    EXPECT_EQ(MyPoll_Run(p_), -1);
    EXPECT_EQ(late.kernel_during, (std::vector<uint32_t>(3, kNotRegistered)));
    EXPECT_EQ(InOut(Epfd(), late.added.a.get()), (uint32_t)(EPOLLIN | EPOLLOUT));
    EXPECT_FALSE(late.added_events.empty());
    EXPECT_EQ(InOut(Epfd(), late.dropped.a.get()), kNotRegistered);
    EXPECT_EQ(MyPoll_GetCallback(p_, late.dropped.a.get()), nullptr);
    EXPECT_EQ(fcntl(late.closed_fd, F_GETFD), -1);
    EXPECT_EQ(EpollRegistrations(Epfd()).count(late.closed_fd), 0u);
    EXPECT_EQ(late.refused_events, (std::vector<uint32_t>{EV_ERROR}));
    EXPECT_EQ(InOut(Epfd(), late.refused.get()), kNotRegistered);
    MyPoll_DelFd(p_, late.refused.get());
}

// Closing through the poller outside a pass: the record goes, and with the
// descriptor the kernel's registration, so that its number starts afresh.
TEST_F(Loop, CloseFdTakesTheRecordAndTheKernelsRegistration)
{
    UnixPair first;
    ASSERT_EQ(MyPoll_SetEvent(p_, first.a.get(), EV_READ | EV_WRITE, NopCb, nullptr), 0);
    const int fd = first.a.Release();
    MyPoll_CloseFd(p_, fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(MyPoll_GetCallback(p_, fd), nullptr);
    EXPECT_EQ(EpollRegistrations(Epfd()).count(fd), 0u);
    UnixPair second;
    const int fresh = second.a.get() == fd ? second.a.get() : second.b.get();
    ASSERT_EQ(fresh, fd);
    EXPECT_EQ(MyPoll_SetEvent(p_, fresh, EV_READ, OtherCb, nullptr), 0);
    EXPECT_EQ(InOut(Epfd(), fresh), (uint32_t)EPOLLIN);
}

namespace {

struct Holds {
    UnixPair pairs[2];
    std::vector<std::pair<bool, bool>> seen;  // (the other one, itself), per call
};

int HoldsCb(MYPOLL* p, int fd, uint32_t, MYPOLL_USER_HANDLE* h)
{
    Holds* s = From<Holds>(h);
    const int other = s->pairs[s->pairs[0].a.get() == fd ? 1 : 0].a.get();
    s->seen.push_back({MyPoll_BatchHolds(p, other), MyPoll_BatchHolds(p, fd)});
    return s->seen.size() == 2 ? -1 : 0;
}

}  // namespace

// Two descriptors in one batch: the first callback finds the other still to
// come, the second finds nothing; outside a batch nothing is held.
TEST_F(Loop, BatchHoldsNamesOnlyTheEventsStillToBeDispatched)
{
    Holds s;
    ASSERT_TRUE(WatchFed(s.pairs, HoldsCb, &s));
    EXPECT_FALSE(MyPoll_BatchHolds(p_, s.pairs[0].a.get()));
    EXPECT_EQ(MyPoll_Run(p_), -1);
    EXPECT_EQ(s.seen, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}}));
    EXPECT_FALSE(MyPoll_BatchHolds(p_, s.pairs[0].a.get()));
}
