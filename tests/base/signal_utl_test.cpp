/*
 * Exercises the signal helpers: name lookup in both directions, installing plain and siginfo
 * handlers with the flags they set, and replacing the calling thread's mask. Handlers write only
 * to volatile sig_atomic_t globals, which the tests reset before each raise() and read after it.
 * Each test that installs a handler puts SIG_DFL back at its end, so later tests start from the
 * default disposition.
 */
#include "signal_utl.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <pthread.h>
#include <string.h>

#include <string>
#include <thread>

#include "capture.h"

using tarn_test::Capture;

TEST(SignalNames, Table)
{
    struct Case { int sig; const char* name; };
    // 32 and 33 are named UNKNOWN. Real-time signals count up from SIGRTMIN (34) to SIGRTMIN+15
    // (49) and down from SIGRTMAX (64) to SIGRTMAX-14 (50). Anything outside 0..64 gives errnum.
    const Case kCases[] = {
        {0, "ZERO"}, {1, "SIGHUP"}, {15, "SIGTERM"}, {16, "SIGSTKFLT"}, {29, "SIGIO"},
        {31, "SIGSYS"}, {32, "UNKNOWN"}, {33, "UNKNOWN"}, {34, "SIGRTMIN"},
        {35, "SIGRTMIN+1"}, {49, "SIGRTMIN+15"}, {50, "SIGRTMAX-14"}, {63, "SIGRTMAX-1"},
        {64, "SIGRTMAX"}, {65, "errnum"}, {-1, "errnum"}, {INT_MIN, "errnum"}, {INT_MAX, "errnum"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.sig);
        EXPECT_STREQ(SIGNAL_Name(c.sig), c.name);
    }
    // The standard names agree with the C library's (29 has two; the table
    // uses SIGIO).
    for (int sig = 1; sig <= 31; sig++) {
        if (sig != 29) {
            // sigabbrev_np returns the name without the SIG prefix, so the prefix is added before
            // comparing.
            EXPECT_EQ(std::string(SIGNAL_Name(sig)), std::string("SIG") + sigabbrev_np(sig)) << sig;
        }
    }
}

TEST(SignalNames, FromName)
{
    struct Case { const char* name; int sig; };
    // Lookup ignores case but needs the SIG prefix, so TERM gives 0. Empty, unknown and null names
    // also give 0, and UNKNOWN maps back to 32.
    const Case kCases[] = {
        {"sigterm", 15}, {"SIGTERM", 15}, {"UNKNOWN", 32}, {"sigrtmax-1", 63},
        {"SigRtMin+15", 49}, {"SIGRTMAX", 64}, {"TERM", 0}, {"nosuch", 0}, {"", 0}, {nullptr, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(SIGNAL_FromName(c.name), c.sig);
    }
}

namespace {

volatile sig_atomic_t g_plain;
volatile sig_atomic_t g_info_signo;

void PlainHandler(int sig) { g_plain = sig; }
void OtherHandler(int) {}
void InfoHandler(int, siginfo_t* info, void*) { g_info_signo = info->si_signo; }

int FlagsOf(int sig)
{
    struct sigaction now;
    // A null new action makes sigaction only report the current one, leaving it unchanged.
    sigaction(sig, nullptr, &now);
    return now.sa_flags;
}

}  // namespace

TEST(SignalInstall, RestartExceptForAlarm)
{
    struct Case { int sig; int restart; bool restarts; };
    // SIGALRM never gets SA_RESTART, whatever restart asks, so a call interrupted by the alarm
    // fails with EINTR instead of restarting.
    const Case kCases[] = {
        {SIGUSR1, 1, true}, {SIGUSR1, 0, false}, {SIGALRM, 1, false}, {SIGALRM, 0, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.sig * 10 + c.restart);
        SIGNAL_Install(c.sig, c.restart, PlainHandler);
        EXPECT_EQ((FlagsOf(c.sig) & SA_RESTART) != 0, c.restarts);
        EXPECT_EQ(FlagsOf(c.sig) & SA_SIGINFO, 0);
    }
    // SIGNAL_Install returns the handler it replaced, so swapping twice gives back each previous
    // handler in turn.
    EXPECT_EQ(SIGNAL_Install(SIGUSR1, 1, OtherHandler), PlainHandler);  // the previous one
    EXPECT_EQ(SIGNAL_Install(SIGUSR1, 1, PlainHandler), OtherHandler);
    g_plain = 0;
    raise(SIGUSR1);
    EXPECT_EQ(g_plain, SIGUSR1);
    // SIGKILL cannot be caught, so the kernel refuses it and SIG_ERR comes back.
    EXPECT_EQ(SIGNAL_Install(SIGKILL, 1, PlainHandler), SIG_ERR);
    SIGNAL_Install(SIGUSR1, 0, SIG_DFL);
    SIGNAL_Install(SIGALRM, 0, SIG_DFL);
}

TEST(SignalInstall, InformationHandler)
{
    SIGNAL_SetAction(SIGUSR2, InfoHandler);
    // For SIGUSR2 both SA_SIGINFO and SA_RESTART are set. SIGALRM below gets SA_SIGINFO alone,
    // following the same alarm rule as SIGNAL_Install.
    EXPECT_EQ(FlagsOf(SIGUSR2) & (SA_SIGINFO | SA_RESTART), SA_SIGINFO | SA_RESTART);
    g_info_signo = 0;
    raise(SIGUSR2);
    EXPECT_EQ(g_info_signo, SIGUSR2);
    // Installing the same handler again returns it as the previous action.
    EXPECT_EQ(SIGNAL_SetAction(SIGUSR2, InfoHandler), InfoHandler);

    SIGNAL_SetAction(SIGALRM, InfoHandler);
    EXPECT_EQ(FlagsOf(SIGALRM) & (SA_SIGINFO | SA_RESTART), SA_SIGINFO);

    Capture err(stderr);
    // On failure the call returns -1 cast to a handler type and writes a message naming the signal
    // number to stderr, which Capture collects.
    EXPECT_EQ(SIGNAL_SetAction(SIGKILL, InfoHandler), reinterpret_cast<SIGNAL_ACTION>(-1L));
    EXPECT_EQ(err.Take(), "setsignal 9 err!\n");
    SIGNAL_Install(SIGUSR2, 0, SIG_DFL);
    SIGNAL_Install(SIGALRM, 0, SIG_DFL);
}

TEST(SignalMask, BlockOnlyAndUnblockAll)
{
    // A thread of its own: the mask belongs to the calling thread only.
    std::thread([] {
        const int kSigs[] = {SIGUSR1, SIGTERM};
        // BlockOnly replaces the whole mask, so afterwards the scan over 1..31 expects exactly the
        // two listed signals blocked.
        EXPECT_EQ(SIGNAL_BlockOnly(kSigs, 2), 0);
        sigset_t now;
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        for (int sig = 1; sig < 32; sig++) {
            EXPECT_EQ(sigismember(&now, sig), sig == SIGUSR1 || sig == SIGTERM) << sig;
        }
        const int kBad[] = {SIGUSR2, 1000};
        // 1000 is not a valid signal number, so the call returns nonzero.
        EXPECT_NE(SIGNAL_BlockOnly(kBad, 2), 0);
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        EXPECT_EQ(sigismember(&now, SIGUSR1), 1);  // a refused set changes nothing

        // UnblockAll empties the mask, leaving no standard signal blocked in this thread.
        EXPECT_EQ(SIGNAL_UnblockAll(), 0);
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        for (int sig = 1; sig < 32; sig++) {
            EXPECT_EQ(sigismember(&now, sig), 0) << sig;
        }
    }).join();
}
