// Signals.
#include "signal_utl.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <array>

// Indexed by signal number, so entry i names signal i. Index 0 holds "ZERO", and entries 32 and 33
// read "UNKNOWN". SIGNAL_Name and SIGNAL_FromName both read this one table.
static constexpr std::array<const char*, 65> kSignalNames = {
    "ZERO",
    "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE",
    "SIGKILL", "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU",
    "SIGURG", "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",
    "SIGPWR", "SIGSYS",
    "UNKNOWN", "UNKNOWN",
    "SIGRTMIN",
    "SIGRTMIN+1", "SIGRTMIN+2", "SIGRTMIN+3", "SIGRTMIN+4", "SIGRTMIN+5",
    "SIGRTMIN+6", "SIGRTMIN+7", "SIGRTMIN+8", "SIGRTMIN+9", "SIGRTMIN+10",
    "SIGRTMIN+11", "SIGRTMIN+12", "SIGRTMIN+13", "SIGRTMIN+14", "SIGRTMIN+15",
    "SIGRTMAX-14", "SIGRTMAX-13", "SIGRTMAX-12", "SIGRTMAX-11", "SIGRTMAX-10",
    "SIGRTMAX-9", "SIGRTMAX-8", "SIGRTMAX-7", "SIGRTMAX-6", "SIGRTMAX-5",
    "SIGRTMAX-4", "SIGRTMAX-3", "SIGRTMAX-2", "SIGRTMAX-1",
    "SIGRTMAX",
};

// Interrupted calls restart, except after SIGALRM, whose purpose is to
// interrupt them.
static int _signal_restart_flag(int sig, int restart)
{
    return restart && sig != SIGALRM ? SA_RESTART : 0;
}

// Installs a one-argument handler with no extra signals blocked while it runs. Returns the handler
// that was in place before, or SIG_ERR when sigaction refuses the signal number.
SIGNAL_HANDLER SIGNAL_Install(int sig, int restart, SIGNAL_HANDLER handler)
{
    struct sigaction act = {};
    struct sigaction old = {};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = _signal_restart_flag(sig, restart);
    if (sigaction(sig, &act, &old) != 0) {
        return SIG_ERR;
    }
    return old.sa_handler;
}

// Same as SIGNAL_Install, but for a three-argument handler (SA_SIGINFO), and restart is always
// asked for. On failure it prints to stderr and returns -1 cast to the handler type; otherwise it
// returns the previous three-argument handler.
SIGNAL_ACTION SIGNAL_SetAction(int sig, SIGNAL_ACTION handler)
{
    struct sigaction act = {};
    struct sigaction old = {};
    act.sa_sigaction = handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_SIGINFO | _signal_restart_flag(sig, 1);
    if (sigaction(sig, &act, &old) != 0) {
        fprintf(stderr, "setsignal %d err!\n", sig);
        return reinterpret_cast<SIGNAL_ACTION>(-1L);
    }
    return old.sa_sigaction;
}

const char* SIGNAL_Name(int sig)
{
    // Negative numbers and numbers past the table's 65 entries get "errnum" instead of an
    // out-of-bounds read.
    if (sig < 0 || sig >= (int)kSignalNames.size()) {
        return "errnum";
    }
    return kSignalNames[sig];
}

int SIGNAL_FromName(const char* name)
{
    if (!name) {
        return 0;
    }
    for (size_t i = 0; i < kSignalNames.size(); i++) {
        // Matching ignores case but needs the full name, so "sigterm" gives 15 while "TERM" gives
        // 0.
        if (strcasecmp(name, kSignalNames[i]) == 0) {
            return (int)i;
        }
    }
    // Null and unknown names both give 0, the index of "ZERO", so 0 means not found.
    return 0;
}

// Replaces the calling thread's mask with exactly the listed signals, unblocking all others; a
// count of 0 or less unblocks everything. An invalid number returns EINVAL before the mask is
// touched.
int SIGNAL_BlockOnly(const int* sigs, int count)
{
    sigset_t set;
    sigemptyset(&set);
    for (int i = 0; i < count; i++) {
        if (sigaddset(&set, sigs[i]) != 0) {
            return EINVAL;
        }
    }
    // pthread_sigmask returns its error number instead of setting errno, so the result is 0 or an
    // error number.
    return pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

int SIGNAL_UnblockAll()
{
    sigset_t set;
    sigemptyset(&set);
    return pthread_sigmask(SIG_SETMASK, &set, nullptr);
}
