// Locks for the shared lists and tables: a pthread mutex that remembers the
// source file and line of the call that last took it and how many levels
// are held, and thin wrappers of the pthread condition variable.
#pragma once

#include <pthread.h>
#include <stdint.h>

// Embedded in its owner's record, which zeroes it before MUTEX_Init or
// MUTEX_InitRecursive. site, depth and file may be read by other threads
// (MUTEX_IsInit, MUTEX_GetDepth); they are accessed atomically.
struct MUTEX {
    pthread_mutex_t lock;
    uint16_t site;      // bits 0-14: line of the last taking call; bit 15: initialised
    uint16_t depth;     // lock levels currently held
    const char* file;   // file of the last taking call; NULL after an unlock
};

#define MUTEX_SITE_INIT 0x8000u
#define MUTEX_SITE_LINE 0x7FFFu

void MUTEX_Init(MUTEX* m);
void MUTEX_InitRecursive(MUTEX* m);
int MUTEX_Fini(MUTEX* m);
int MUTEX_IsInit(MUTEX* m);

// file is the caller's module name (such as "mypoll_utl"), line its line.
void MUTEX_Lock(MUTEX* m, const char* file, int line);
// 1 when taken, 0 (nothing changed) when not.
int MUTEX_TryLock(MUTEX* m, const char* file, int line);
int MUTEX_Unlock(MUTEX* m);
int MUTEX_GetDepth(MUTEX* m);

int COND_Init(pthread_cond_t* c);
int COND_Fini(pthread_cond_t* c);
int COND_Wait(pthread_cond_t* c, MUTEX* m);
int COND_Signal(pthread_cond_t* c);
int COND_Broadcast(pthread_cond_t* c);

// Holds a mutex from its construction to the end of the scope, so that
// every return path unlocks; the lock site is the guard's file and line, as
// with MUTEX_Lock. A NULL mutex holds nothing, for owners whose lock is
// switched off by a flag:
//
//     MUTEX_GUARD hold(locked ? &pool->lock : nullptr, kModule, __LINE__);
class MUTEX_GUARD {
public:
    MUTEX_GUARD(MUTEX* m, const char* file, int line) : m_(m)
    {
        if (m_) {
            MUTEX_Lock(m_, file, line);
        }
    }
    ~MUTEX_GUARD()
    {
        if (m_) {
            MUTEX_Unlock(m_);
        }
    }
    MUTEX_GUARD(const MUTEX_GUARD&) = delete;
    MUTEX_GUARD& operator=(const MUTEX_GUARD&) = delete;

private:
    MUTEX* m_;
};
