// Signal handlers, the names of the signals, and the calling thread's
// signal mask.
#pragma once

#include <signal.h>

typedef void (*SIGNAL_HANDLER)(int sig);
typedef void (*SIGNAL_ACTION)(int sig, siginfo_t* info, void* context);

// Plain handler with an empty mask; SA_RESTART when restart is set and sig
// is not SIGALRM. The previous handler, or SIG_ERR on failure.
SIGNAL_HANDLER SIGNAL_Install(int sig, int restart, SIGNAL_HANDLER handler);
// Information handler (SA_SIGINFO, plus SA_RESTART unless SIGALRM). The
// previous one; on failure "setsignal %d err!\n" on standard error and
// (SIGNAL_ACTION)-1.
SIGNAL_ACTION SIGNAL_SetAction(int sig, SIGNAL_ACTION handler);
// "ZERO", "SIGHUP" ... "SIGRTMAX" for 0 to 64; "errnum" for anything else.
const char* SIGNAL_Name(int sig);
// The first number 0 to 64 whose name equals name without regard to case;
// 0 when none.
int SIGNAL_FromName(const char* name);
// The calling thread's mask becomes exactly these signals; 0 or an errno.
int SIGNAL_BlockOnly(const int* sigs, int count);
int SIGNAL_UnblockAll();
