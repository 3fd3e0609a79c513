// VCLOCK, a hierarchical timer wheel of 6 levels of 64 slots that advances
// one tick per VCLOCK_Tick and reads no clock itself; and the rate of the
// processor's time-stamp counter, with which the poller and the transports
// turn counter readings into time.
#pragma once

#include <stdint.h>

#include "mutex_utl.h"

#define VCLOCK_LEVELS 6
#define VCLOCK_SLOTS 64
#define VCLOCK_USER_SIZE 32

enum {
    VCLOCK_F_THREAD_SAFE = 1,   // every operation takes the clock's mutex
};

enum {
    VCLOCK_TIMER_PERIODIC = 1,  // re-armed with its period when it fires
    VCLOCK_TIMER_STOPPED = 2,
};

struct VCLOCK_TIMER;
typedef void (*VCLOCK_TIMER_FN)(VCLOCK_TIMER* timer, void* user);

// Links of a slot's circular list; a slot's own head is the sentinel.
struct VCLOCK_LINK {
    VCLOCK_LINK* next;
    VCLOCK_LINK* prev;
};

struct VCLOCK_SLOT {
    VCLOCK_LINK head;   // head.next = first timer, head.prev = last
    uint32_t count;
};

// Allocated by VCLOCK_NewTimer or embedded in its owner's record.
struct VCLOCK_TIMER {
    VCLOCK_LINK link;       // must stay first
    VCLOCK_SLOT* slot;      // NULL while not armed
    int32_t period;         // ticks of a periodic re-arm and of VCLOCK_RefreshTimer
    uint32_t expiry;        // tick at which it is due
    uint32_t flags;         // VCLOCK_TIMER_*
    VCLOCK_TIMER_FN fn;
    uint8_t user[VCLOCK_USER_SIZE];
};

struct VCLOCK {
    uint8_t flags;          // VCLOCK_F_*
    MUTEX lock;             // recursive; only in thread-safe mode
    int32_t timers;         // initialised and not yet expired or deleted
    uint32_t now;           // current tick, wrapping at 2^32
    uint32_t index[VCLOCK_LEVELS];
    VCLOCK_SLOT slots[VCLOCK_LEVELS][VCLOCK_SLOTS];
};

struct VCLOCK_TIMER_INFO {
    int32_t period;
    VCLOCK_TIMER_FN fn;
    uint32_t flags;
};

// A timer armed for n ticks fires during the n-th following VCLOCK_Tick.
// An n of 0 (also a period below 1) counts as 1, so that a timer re-armed
// from its own callback cannot keep a tick running.
int VCLOCK_Init(VCLOCK* c, int thread_safe);
void VCLOCK_Fini(VCLOCK* c);
VCLOCK* VCLOCK_Create(int thread_safe);
void VCLOCK_Destroy(VCLOCK* c);

// Arms after delay + 1 ticks unless flags has VCLOCK_TIMER_STOPPED; user
// (32 bytes) is copied when not NULL.
int VCLOCK_InitTimer(VCLOCK* c, VCLOCK_TIMER* t, uint32_t delay, int32_t period, uint32_t flags,
                     VCLOCK_TIMER_FN fn, const void* user);
VCLOCK_TIMER* VCLOCK_NewTimer(VCLOCK* c, uint32_t delay, int32_t period, uint32_t flags,
                              VCLOCK_TIMER_FN fn, const void* user);
// (Re)places t to fire after n ticks; the caller holds the clock's lock.
int _VCLOCK_AddTimer(VCLOCK* c, VCLOCK_TIMER* t, uint32_t n);
int _VCLOCK_DelTimer(VCLOCK* c, VCLOCK_TIMER* t);
int VCLOCK_FreeTimer(VCLOCK* c, VCLOCK_TIMER* t);
int VCLOCK_StopTimer(VCLOCK* c, VCLOCK_TIMER* t);
// -30 when t is not stopped.
int VCLOCK_RestartTimer(VCLOCK* c, VCLOCK_TIMER* t, uint32_t n);
int VCLOCK_ResetTimer(VCLOCK* c, VCLOCK_TIMER* t, uint32_t n, int32_t period);
int VCLOCK_RefreshTimer(VCLOCK* c, VCLOCK_TIMER* t);
uint32_t VCLOCK_GetRemain(VCLOCK* c, VCLOCK_TIMER* t);
int VCLOCK_GetTimerInfo(VCLOCK* c, VCLOCK_TIMER* t, VCLOCK_TIMER_INFO* info);
void VCLOCK_SetTimerFunc(VCLOCK_TIMER* t, VCLOCK_TIMER_FN fn, const void* user);
int VCLOCK_IsTimerArmed(VCLOCK_TIMER* t);
int VCLOCK_Tick(VCLOCK* c);

// ---- Time-stamp counter rate ----
//
// g_tsc_hz is the counter's rate in counts per second, g_tsc_per_ms and
// g_tsc_per_us its integer divisions by 1000 and 1000000; none of them is
// ever 0. They are set once, before main, by the start-up constructor of
// this object file (VORN_STARTUP_CLOCK in ic_vorn.h). The constructor lives
// beside these globals, so any program or test that reads one of them links
// it too. A program that uses the rate (the service program, every test
// that drives the poller or the transports) calls VCLOCK_InitTscRate() at
// the start of main or of the test as well: it sets the rate when nothing
// has yet, costs nothing afterwards, and returns g_tsc_hz.
extern uint64_t g_tsc_hz;
extern uint64_t g_tsc_per_ms;
extern uint64_t g_tsc_per_us;

uint64_t VCLOCK_InitTscRate();

// The counter itself.
static inline uint64_t VCLOCK_ReadTsc() { return __builtin_ia32_rdtsc(); }

// What the rate search reads and waits with; VCLOCK_GetTscHz uses the
// processor's own.
struct VCLOCK_TSC_OPS {
    void (*cpuid)(uint32_t leaf, uint32_t regs[4]);     // EAX, EBX, ECX, EDX
    int (*read_msr)(uint32_t reg, uint64_t* value);     // 0, or negative on failure
    int (*clock_ns)(uint64_t* ns);                      // CLOCK_MONOTONIC_RAW; 0 or -1
    void (*sleep_ns)(uint64_t ns);
    uint64_t (*counter)();
};

// The counter's rate in Hz, first success of: CPUID leaf 0x15, the bus
// clock times the ratio of the platform-information register, a 100 ms
// measurement against the raw monotonic clock, a 1 s measurement; the
// measurements are rounded to the nearest 10 MHz. Never 0.
uint64_t VCLOCK_GetTscHz();
uint64_t VCLOCK_GetTscHzWith(const VCLOCK_TSC_OPS* ops);
