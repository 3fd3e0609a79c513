/*
 * Checks the poller's behaviour against what the kernel and its own records show. Each fixture
 * test gets a fresh poller whose clock is a global set by hand, so timestamps compare exactly.
 * Helpers read the epoll mask the kernel holds, the bytes pending on the wake-up pipe, and the
 * per-fd record, and the tests inspect internal fields directly. Later tests drive MyPoll_Run
 * until a handler returns a negative value, which becomes Run's result.
 */
#include "mypoll_utl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "epoll_probe.h"
#include "err_utl.h"
#include "flags_refused.h"
#include "loopback_tcp.h"
#include "service_process.h"
#include "signal_utl.h"
#include "vclock_utl.h"

using tarn_test::EpollMask;
using tarn_test::kNotRegistered;
using tarn_test::ScopedFd;
using tarn_test::UnixPair;

namespace {

// Only these bits are compared, so other flags the back end registers with epoll do not disturb
// the expected masks.
constexpr uint32_t kInOut = EPOLLIN | EPOLLOUT;

// Tests move this by hand; SetUp resets it to 1000000 so last_scan and last_active can be checked
// for exact values.
uint64_t g_now;
uint64_t FakeClock() { return g_now; }

class Poller : public ::testing::Test {
protected:
    void SetUp() override
    {
        VCLOCK_InitTscRate();
        p_ = MyPoll_Create();
        ASSERT_NE(p_, nullptr);
        g_now = 1000000;
        // The fake clock is set after creation, so anything Create stamps uses the real clock;
        // only later stamps follow g_now.
        MyPoll_SetClock(p_, FakeClock);
    }
    void TearDown() override { MyPoll_Destroy(p_); }

    // Casts the back end to the epoll type, which holds only while ops is the epoll table, as the
    // first test checks.
    int Epfd() const { return static_cast<MYPOLL_EPOLL*>(p_->backend)->epfd; }
    // The in/out part of what the kernel holds for fd.
    uint32_t KernelMask(int fd) const
    {
        // kNotRegistered passes through unmasked, so "not in the kernel" stays distinct from
        // "registered with mask 0", which the "del all" step expects.
        uint32_t m = EpollMask(Epfd(), fd);
        return m == kNotRegistered ? m : (m & kInOut);
    }
    int WakeBytes() const
    {
        // Starts at -1 so a failed ioctl shows up as -1 rather than as zero pending wake-ups.
        int n = -1;
        ioctl(p_->wake_read, FIONREAD, &n);
        return n;
    }
    // Indexes the fd table by descriptor number; a null result means the fd has no record.
    MYPOLL_FD* Rec(int fd) const { return static_cast<MYPOLL_FD*>(DARRAY_Get(p_->fds, (uint32_t)fd)); }

    MYPOLL* p_ = nullptr;
};

// Placeholder callback for tests that only need a registration.
int NopCb(MYPOLL*, int, uint32_t, MYPOLL_USER_HANDLE*) { return 0; }

MYPOLL_USER_HANDLE HandleOf(uint64_t first)
{
    // Only the first and last words are set, and the last is the complement of the first, so a
    // check on either end shows the whole handle was stored.
    MYPOLL_USER_HANDLE h = {};
    h.u64[0] = first;
    h.u64[3] = ~first;
    return h;
}

}  // namespace

TEST_F(Poller, CreateMakesTheWakeupPairAndRegistersItsReadEnd)
{
    EXPECT_EQ(p_->ops, &g_mypoll_epoll_ops);
    EXPECT_EQ(p_->interval, -1);
    ASSERT_GE(p_->wake_write, 0);
    ASSERT_GE(p_->wake_read, 0);
    EXPECT_TRUE(fcntl(p_->wake_write, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(p_->wake_read, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(KernelMask(p_->wake_read), (uint32_t)EPOLLIN);
    EXPECT_EQ(KernelMask(p_->wake_write), kNotRegistered);
    EXPECT_NE(MyPoll_GetCallback(p_, p_->wake_read), nullptr);
    // The table starts with MYPOLL_FD_TABLE_SIZE entries before any fd is added.
    EXPECT_EQ(DARRAY_Size(p_->fds), (uint32_t)MYPOLL_FD_TABLE_SIZE);
}

// A wake-up pair that cannot be made non-blocking would stall the loop:
// the poller is not made, the socket record tells why, and nothing leaks.
TEST(PollerCreate, FailsWhenTheWakeupPairStaysBlocking)
{
    // The descriptor count taken before the call lets the last check catch any socket left open by
    // the failed Create.
    int before = tarn_test::OwnOpenFds();
    auto r = tarn_test::CallWithFlagChangesRefused([] { return MyPoll_Create(); });
    ASSERT_TRUE(r.filtered) << "the kernel refused the seccomp filter";
    EXPECT_EQ(r.result, nullptr);
    // Destroy must accept the null that a failed Create returns.
    MyPoll_Destroy(r.result);
    EXPECT_EQ(r.code, -1);
    // The error record names socket_utl, the code that failed to set non-blocking mode, not
    // mypoll_utl.
    EXPECT_EQ(r.file, "socket_utl");
    EXPECT_EQ(tarn_test::OwnOpenFds(), before);
}

// Before each step the record carries the other phase than the poller: a
// step that reaches the back end re-marks it with the poller's phase, one
// that changes nothing leaves the mark alone.
TEST_F(Poller, EventChangesReachTheKernelOnlyWhenTheyChangeSomething)
{
    UnixPair s;
    const int fd = s.a.get();
    struct Step {
        const char* what;
        std::function<int()> op;
        int rc;
        uint32_t kernel;
        bool called;
    };
    // The first three steps return -1 because the fd has no record yet. After that, "called" is
    // true exactly when the kernel mask changes, except that added error and hang-up bits count as
    // a change without touching the kernel.
    const std::vector<Step> steps = {
        {"add to an unregistered fd", [&] { return MyPoll_AddEvent(p_, fd, EV_READ); }, -1, kNotRegistered, false},
        {"del on an unregistered fd", [&] { return MyPoll_DelEvent(p_, fd, EV_READ); }, -1, kNotRegistered, false},
        {"modify an unregistered fd", [&] { return MyPoll_ModifyEvent(p_, fd, EV_READ); }, -1, kNotRegistered, false},
        {"set read", [&] { return MyPoll_SetEvent(p_, fd, EV_READ, NopCb, nullptr); }, 0, EPOLLIN, true},
        {"add read again", [&] { return MyPoll_AddEvent(p_, fd, EV_READ); }, 0, EPOLLIN, false},
        {"add write", [&] { return MyPoll_AddEvent(p_, fd, EV_WRITE); }, 0, kInOut, true},
        {"del write", [&] { return MyPoll_DelEvent(p_, fd, EV_WRITE); }, 0, EPOLLIN, true},
        {"del write again", [&] { return MyPoll_DelEvent(p_, fd, EV_WRITE); }, 0, EPOLLIN, false},
        {"modify to the same", [&] { return MyPoll_ModifyEvent(p_, fd, EV_READ); }, 0, EPOLLIN, false},
        {"modify to write", [&] { return MyPoll_ModifyEvent(p_, fd, EV_WRITE); }, 0, EPOLLOUT, true},
        {"error and hang-up bits stay out of the kernel", [&] { return MyPoll_AddEvent(p_, fd, EV_ERROR | EV_HANGUP); },
         0, EPOLLOUT, true},
        {"del all", [&] { return MyPoll_DelAllEvent(p_, fd); }, 0, 0, true},
        {"set read and write", [&] { return MyPoll_SetEvent(p_, fd, EV_READ | EV_WRITE, NopCb, nullptr); }, 0, kInOut,
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The first three steps have no record, so the phase check is skipped for them.
        if (MYPOLL_FD* rec = Rec(fd)) {
            // Marking the opposite phase first means the phase can only match afterwards if this
            // step reached the back end.
            rec->marks = (uint16_t)(~p_->flags & MYPOLL_FD_MARK_PHASE);
        }
        EXPECT_EQ(step.op(), step.rc);
        EXPECT_EQ(KernelMask(fd), step.kernel);
        if (MYPOLL_FD* rec = Rec(fd)) {
            EXPECT_EQ((rec->marks & MYPOLL_FD_MARK_PHASE) == (p_->flags & MYPOLL_F_PHASE), step.called);
        }
    }
    // EV_ERROR and EV_HANGUP from the earlier step are gone because "del all" cleared every event
    // bit.
    EXPECT_EQ(Rec(fd)->events, (uint32_t)(EV_READ | EV_WRITE));

    MyPoll_DelFd(p_, fd);
    EXPECT_EQ(KernelMask(fd), kNotRegistered);
    EXPECT_EQ(Rec(fd), nullptr);
    EXPECT_EQ(MyPoll_GetCallback(p_, fd), nullptr);
    EXPECT_EQ(MyPoll_GetUserHandle(p_, fd), nullptr);
    // A null poller is accepted and ignored.
    MyPoll_DelFd(nullptr, fd);  // nothing
}

TEST_F(Poller, UserHandleIsCopiedAndKept)
{
    UnixPair s;
    const int fd = s.a.get();
    MYPOLL_USER_HANDLE h1 = HandleOf(0x1111);
    ASSERT_EQ(MyPoll_SetEvent(p_, fd, EV_READ, NopCb, &h1), 0);
    // Changing the caller's copy after the call must not affect the stored handle.
    h1.u64[0] = 0;  // the poller holds its own copy
    EXPECT_EQ(MyPoll_GetUserHandle(p_, fd)->u64[0], 0x1111u);

    ASSERT_EQ(MyPoll_SetEvent(p_, fd, EV_WRITE, NopCb, nullptr), 0);  // no handle: the old one stays
    EXPECT_EQ(MyPoll_GetUserHandle(p_, fd)->u64[3], ~0x1111ull);

    MYPOLL_USER_HANDLE h2 = HandleOf(0x2222);
    EXPECT_EQ(MyPoll_ModifyUserHandle(p_, fd, &h2), 0);
    EXPECT_EQ(MyPoll_GetUserHandle(p_, fd)->u64[0], 0x2222u);
    // A null handle leaves the stored one as it is, the same as SetEvent with no handle.
    EXPECT_EQ(MyPoll_ModifyUserHandle(p_, fd, nullptr), 0);
    EXPECT_EQ(MyPoll_GetUserHandle(p_, fd)->u64[0], 0x2222u);
}

TEST_F(Poller, RefusedCallsRecordWhere)
{
    struct Case {
        const char* what;
        std::function<int()> op;
        int rc;
        int line;
    };
    // Each refusal returns a distinct negative code. The expected lines are the places in
    // mypoll_utl that record the error, so they have to follow that file when it is edited.
    const std::vector<Case> cases = {
        {"handle of an unregistered fd", [&] { return MyPoll_ModifyUserHandle(p_, 900, nullptr); }, -20, 386},
        {"signal 32", [&] { return MyPoll_SetSignalProcessor(p_, 32, nullptr); }, -8, 509},
        {"signal -1", [&] { return MyPoll_SetSignalProcessor(p_, -1, nullptr); }, -8, 509},
        {"close notification of -1", [&] { return MyPoll_NotifyCloseFd(p_, -1); }, -1, 278},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing first keeps an earlier error record from satisfying the checks.
        ERR_Clear();
        EXPECT_EQ(c.op(), c.rc);
        EXPECT_EQ(ERR_GetCode(), c.rc);
        EXPECT_STREQ(ERR_GetFile(), "mypoll_utl");
        EXPECT_EQ(ERR_GetLine(), c.line);
    }
}

namespace {
void ProcA(MYPOLL*, void*) {}
void ProcB(MYPOLL*, void*) {}
}  // namespace

TEST_F(Poller, TimeoutProcessorTable)
{
    int args[MYPOLL_PROCESSOR_MAX];
    for (int i = 0; i < MYPOLL_PROCESSOR_MAX; i++) {
        // Alternates ProcA and ProcB, each with its own argument, until every slot is full.
        ASSERT_EQ(MyPoll_AddTimeoutProcesser(p_, i % 2 ? ProcB : ProcA, &args[i]), 0);
    }
    ERR_Clear();
    // With the table full the add fails with -15 and overwrites nothing.
    EXPECT_EQ(MyPoll_AddTimeoutProcesser(p_, ProcB, nullptr), -15);
    EXPECT_EQ(ERR_GetLine(), 533);
    for (int i = 0; i < MYPOLL_PROCESSOR_MAX; i++) {
        EXPECT_EQ(p_->processor_args[i], &args[i]) << i;  // the full table is unchanged
    }

    // Only the slots of that processor with that argument go: two users
    // of one processor (two relays on one poller) keep their own.
    ASSERT_EQ(MyPoll_DelTimeoutProcesser(p_, ProcA, &args[2]), 0);
    // The first free slot is 2, so slots 2 and 4 now both hold ProcA with &args[4].
    ASSERT_EQ(MyPoll_AddTimeoutProcesser(p_, ProcA, &args[4]), 0);   // ProcA with that argument twice
    EXPECT_EQ(p_->processors[2], ProcA);
    // A delete that matches no slot still returns 0.
    EXPECT_EQ(MyPoll_DelTimeoutProcesser(p_, ProcB, &args[4]), 0);   // no slot holds both
    // Both matching slots, 2 and 4, are removed in one call.
    EXPECT_EQ(MyPoll_DelTimeoutProcesser(p_, ProcA, &args[4]), 0);
    for (int i = 0; i < MYPOLL_PROCESSOR_MAX; i++) {
        const bool gone = i == 2 || i == 4;
        EXPECT_EQ(p_->processors[i], gone ? nullptr : i % 2 ? ProcB : ProcA) << i;
        EXPECT_EQ(p_->processor_args[i], gone ? nullptr : &args[i]) << i;
    }
    ASSERT_EQ(MyPoll_AddTimeoutProcesser(p_, ProcA, nullptr), 0);
    EXPECT_EQ(p_->processors[2], ProcA);  // the first empty slot
}

TEST_F(Poller, SetTimeoutWakesAndStampsOnlyOnAChange)
{
    // A new interval stamps last_scan with g_now and writes one wake-up byte, so a waiting loop
    // picks up the new interval.
    EXPECT_EQ(MyPoll_SetTimeout(p_, 1000), 0);
    EXPECT_EQ(p_->interval, 1000);
    EXPECT_EQ(p_->last_scan, g_now);
    EXPECT_EQ(WakeBytes(), 1);

    g_now += 5;
    EXPECT_EQ(MyPoll_SetTimeout(p_, 1000), 0);
    // The unchanged interval leaves last_scan at the earlier stamp, now 5 behind g_now, and writes
    // no byte.
    EXPECT_EQ(p_->last_scan, g_now - 5);
    EXPECT_EQ(WakeBytes(), 1);

    EXPECT_EQ(MyPoll_ClearTimeout(p_), 0);
    EXPECT_EQ(p_->interval, -1);
    EXPECT_EQ(WakeBytes(), 2);
    // Clearing an interval that is already -1 changes nothing, so no wake-up is written.
    EXPECT_EQ(MyPoll_ClearTimeout(p_), 0);
    EXPECT_EQ(WakeBytes(), 2);
}

TEST_F(Poller, IdleTimeoutOnAnUnregisteredFdMakesARecordThatSetEventAdds)
{
    UnixPair s;
    const int fd = s.a.get();
    // The record is made with no callback and no events, armed with a 30 idle timeout stamped at
    // g_now, and is not registered with epoll.
    ASSERT_EQ(MyPoll_SetFdTimeout(p_, fd, 30), 0);
    MYPOLL_FD* rec = Rec(fd);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->callback, nullptr);
    EXPECT_EQ(rec->events, 0u);
    EXPECT_TRUE(rec->state & MYPOLL_FD_ARMED);
    EXPECT_EQ(rec->idle_timeout, 30u);
    EXPECT_EQ(rec->last_active, g_now);
    EXPECT_EQ(KernelMask(fd), kNotRegistered);

    // Added, not modified: a modify of a descriptor the kernel does not hold would fail.
    EXPECT_EQ(MyPoll_SetEvent(p_, fd, EV_READ, NopCb, nullptr), 0);
    EXPECT_EQ(KernelMask(fd), (uint32_t)EPOLLIN);

    // Odd values set the refresh flag; the next call shows that even values clear it.
    EXPECT_EQ(MyPoll_SetFdTimeoutRefresh(p_, fd, 3), 0);
    EXPECT_TRUE(rec->state & MYPOLL_FD_REFRESH);
    EXPECT_EQ(MyPoll_SetFdTimeoutRefresh(p_, fd, 2), 0);  // bit 0 decides
    EXPECT_FALSE(rec->state & MYPOLL_FD_REFRESH);
    // A zero timeout disarms the record but leaves it in place.
    EXPECT_EQ(MyPoll_SetFdTimeout(p_, fd, 0), 0);
    EXPECT_FALSE(rec->state & MYPOLL_FD_ARMED);
}

TEST_F(Poller, FdTableGrowsInSteps)
{
    const int fd = MYPOLL_FD_TABLE_SIZE + 5;
    // fd is 5 past the initial size, so the table grows by exactly one step.
    ASSERT_EQ(MyPoll_SetFdTimeout(p_, fd, 1), 0);
    EXPECT_EQ(DARRAY_Size(p_->fds), (uint32_t)(MYPOLL_FD_TABLE_SIZE + MYPOLL_FD_TABLE_STEP));
    EXPECT_NE(Rec(fd), nullptr);
    MyPoll_DelFd(p_, fd);
    EXPECT_EQ(Rec(fd), nullptr);
}

// ---- The wake-up callback, driven through MyPoll_Run ----

namespace {

struct PostCall {
    // The bits passed to the handler, and the poller's posted field as seen during the call.
    uint32_t bits;
    uint32_t posted_during;
};
std::vector<PostCall> g_posts;

// The first call posts 8 from inside the handler and returns a non-negative value, so the loop
// keeps going. The second call returns -7, which ends Run.
int PostHandler(MYPOLL* p, uint32_t bits, void* user)
{
    g_posts.push_back({bits, p->posted});
    EXPECT_EQ(*static_cast<int*>(user), 77);
    if (g_posts.size() == 1) {
        MyPoll_PostEvent(p, 8);
        return 5;  // ignored
    }
    return -7;
}

}  // namespace

TEST_F(Poller, TwoPostsBeforeTheWakeupGiveOneHandlerCallWithBothBits)
{
    g_posts.clear();
    // Only user[0] is 77; the handler checks that the pointer arrives unchanged.
    int user[8] = {77};
    MyPoll_SetPostHandler(p_, PostHandler, user);
    EXPECT_EQ(MyPoll_PostEvent(p_, 1), 0);
    EXPECT_EQ(MyPoll_PostEvent(p_, 2), 0);
    // Both posts share one wake-up byte, and the second post's bit joins the first.
    EXPECT_EQ(WakeBytes(), 1);
    // Posting to a null poller returns 0 and does nothing.
    EXPECT_EQ(MyPoll_PostEvent(nullptr, 1), 0);

    EXPECT_EQ(MyPoll_Run(p_), -7);
    ASSERT_EQ(g_posts.size(), 2u);
    EXPECT_EQ(g_posts[0].bits, 3u);
    EXPECT_EQ(g_posts[0].posted_during, 0u);  // taken and cleared before the call
    EXPECT_EQ(g_posts[1].bits, 8u);
    EXPECT_EQ(p_->posted, 0u);
}

namespace {
std::atomic<int> g_cross_calls;
int CrossThreadHandler(MYPOLL*, uint32_t bits, void*)
{
    g_cross_calls++;
    // Only the 0x40 post ends the loop, so Run returns -40 after exactly one handler call.
    return bits == 0x40 ? -40 : 0;
}
}  // namespace

TEST_F(Poller, PostFromAnotherThreadWakesTheWaitingLoop)
{
    g_cross_calls = 0;
    MyPoll_SetPostHandler(p_, CrossThreadHandler, nullptr);
    // The loop waits without a time-out; only the post can end it.
    std::thread poster([this] { MyPoll_PostEvent(p_, 0x40); });
    EXPECT_EQ(MyPoll_Run(p_), -40);
    poster.join();
    EXPECT_EQ(g_cross_calls.load(), 1);
}

namespace {

std::vector<int> g_signals;
// Its negative result stops signal handling for this wake-up and makes Run return -3.
int FirstSignalHandler(int sig)
{
    g_signals.push_back(sig);
    return -3;
}
int SecondSignalHandler(int sig)
{
    g_signals.push_back(sig);
    return 0;
}

std::vector<std::pair<int, uint32_t>> g_closes;
int CloseCb(MYPOLL*, int fd, uint32_t events, MYPOLL_USER_HANDLE*)
{
    g_closes.push_back({fd, events});
    return -99;  // results of close notifications are not looked at
}

struct SignalRestore {
    // Puts SIGUSR1 and SIGUSR2 back to their default handling when the test ends, even after a
    // failed assertion, so handlers installed through the poller do not reach later tests.
    ~SignalRestore()
    {
        SIGNAL_Install(SIGUSR1, 0, SIG_DFL);
        SIGNAL_Install(SIGUSR2, 0, SIG_DFL);
    }
};

}  // namespace

// A negative signal handler ends the signal step (SIGUSR2 waits) and the
// loop, while the close notifications of the same wake-up still go out.
TEST_F(Poller, SignalsAreCountedAndHandledInsideTheLoop)
{
    SignalRestore restore;
    g_signals.clear();
    g_closes.clear();
    ASSERT_EQ(MyPoll_SetSignalProcessor(p_, SIGUSR1, FirstSignalHandler), 0);
    ASSERT_EQ(MyPoll_SetSignalProcessor(p_, SIGUSR2, SecondSignalHandler), 0);
    // Registering a signal publishes this poller globally, so the signal handler knows where to
    // count arrivals.
    EXPECT_EQ(g_mypoll_signal_poller.load(), p_);

    UnixPair s;
    // An event mask of 0 with a callback registers the fd only to receive its close notification.
    ASSERT_EQ(MyPoll_SetEvent(p_, s.a.get(), 0, CloseCb, nullptr), 0);
    ASSERT_EQ(MyPoll_NotifyCloseFd(p_, s.a.get()), 0);
    UnixPair quiet;  // a close notification without a callback is kept, not delivered
    ASSERT_EQ(MyPoll_NotifyCloseFd(p_, quiet.a.get()), 0);

    raise(SIGUSR1);
    raise(SIGUSR1);
    raise(SIGUSR2);
    // raise delivers to this thread before returning, so both SIGUSR1 arrivals are counted before
    // the loop runs.
    EXPECT_EQ(p_->signals[SIGUSR1].pending, 2u);

    EXPECT_EQ(MyPoll_Run(p_), -3);
    EXPECT_EQ(g_signals, std::vector<int>{SIGUSR1});
    EXPECT_EQ(p_->signals[SIGUSR1].pending, 0u);
    // SIGUSR2 stays pending because the SIGUSR1 handler's -3 ended the signal step first.
    EXPECT_EQ(p_->signals[SIGUSR2].pending, 1u);
    ASSERT_EQ(g_closes.size(), 1u);
    // The close callback is called with EV_ERROR as its event bits.
    EXPECT_EQ(g_closes[0], std::make_pair(s.a.get(), (uint32_t)EV_ERROR));
    EXPECT_FALSE(Rec(s.a.get())->state & MYPOLL_FD_CLOSING);
    // With no callback to deliver to, the closing mark is kept on the quiet fd's record.
    EXPECT_TRUE(Rec(quiet.a.get())->state & MYPOLL_FD_CLOSING);

    // Destroying the poller clears the global signal pointer. A new poller is made so that
    // TearDown has one to destroy.
    MyPoll_Destroy(p_);
    EXPECT_EQ(g_mypoll_signal_poller.load(), nullptr);
    raise(SIGUSR1);  // counted nowhere, and harmless
    p_ = MyPoll_Create();
    ASSERT_NE(p_, nullptr);
}

TEST_F(Poller, SignalThatCannotBeCaughtIsRefused)
{
    ERR_Clear();
    // SIGKILL cannot be caught, so the call fails with -1 and the handler slot stays empty.
    EXPECT_EQ(MyPoll_SetSignalProcessor(p_, SIGKILL, SecondSignalHandler), -1);
    EXPECT_EQ(p_->signals[SIGKILL].handler, nullptr);
    EXPECT_STREQ(ERR_GetFile(), "mypoll_utl");
}

namespace {

DEFER g_defer;
DEFER_NODE g_node;
bool g_freed;
bool g_freed_inside;

int FreeNode(DEFER_NODE*)
{
    g_freed = true;
    return 0;
}

int FreeingCb(MYPOLL*, int, uint32_t, MYPOLL_USER_HANDLE*)
{
    // The callback runs inside a deferred-free section, so FreeNode must not run yet; the next
    // line records whether it already has.
    DEFER_Free(&g_defer, &g_node, FreeNode);
    g_freed_inside = g_freed;
    // Returning -1 ends Run after this single callback.
    return -1;
}

}  // namespace

TEST_F(Poller, CallbacksRunInsideADeferredFreeSection)
{
    DEFER_Init(&g_defer);
    g_freed = false;
    // Starts true, so the check fails unless the callback ran and saw the node still unfreed.
    g_freed_inside = true;
    MyPoll_SetDefer(p_, &g_defer);
    UnixPair s;
    // One byte written to the other end makes s.a readable, so the callback fires on the first
    // wait.
    ASSERT_EQ(write(s.b.get(), "x", 1), 1);
    ASSERT_EQ(MyPoll_SetEvent(p_, s.a.get(), EV_READ, FreeingCb, nullptr), 0);
    EXPECT_EQ(MyPoll_Run(p_), -1);
    EXPECT_FALSE(g_freed_inside);
    // The deferred free completes by the time Run returns.
    EXPECT_TRUE(g_freed);
}
