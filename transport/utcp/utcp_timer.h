// The time-driven side of the user-space TCP stack: the retransmission
// timer (with its persist mode) and the keepalive timer on the instance's
// VCLOCK, the establishment, delayed-ACK, FINWAIT2 and TIMEWAIT deadline
// lists, and UTCPCTX_Tick, which the instance's driver calls every 10 ms.
// Also the stack's clock: the time-stamp counter and the 10-ms tick.
#pragma once

#include <stdint.h>

#include "utcp_tcb.h"

// Deadline constants in ticks of 10 ms.
enum : uint32_t {
    UTCP_TICKS_PER_SEC = 100,
    UTCP_ESTAB_TICKS = 7500,
    UTCP_DELACK_TICKS = 10,
    UTCP_FINWAIT2_TICKS = 6000,
    UTCP_TIMEWAIT_TICKS = 6000,
};

enum : uint32_t {
    UTCP_RTX_MAX_TRIES = 12,        // the 13th expiry gives up
    UTCP_RTO_MAX = 12000,
    UTCP_RTX_ARM_MAX = 6400,        // longest arming of the retransmission timer
    UTCP_PERSIST_MAX_PROBES = 14,   // an expiry finding more than this gives up
    UTCP_PERSIST_MIN = 500,
    UTCP_PERSIST_MAX = 6000,
    UTCP_PERSIST_MAX_BACKOFF = 9,
    UTCP_OVERRIDE_MIN = 10,         // the sender's SWS override timeout: the RTO
    UTCP_OVERRIDE_MAX = 100,        //   held to 0.1 .. 1 s (RFC 9293 3.8.6.2.1)
    UTCP_TICK_BATCH = 300,          // expired entries per list and tick, but the
                                    //   delayed-ACK list, which hands all that are due
};

// ---- Clock ----

// The time-stamp counter, or the counter of a source set for a scripted run.
uint64_t _utcp_tsc();
// Ticks of 10 ms since the counter's start.
uint64_t _utcp_now();
// Counter units per tick of 10 ms, per 4 microseconds and per second.
uint64_t _utcp_tsc_per_tick();
uint64_t _utcp_tsc_per_4us();
uint64_t _utcp_tsc_per_sec();
// Replaces the counter (NULL: the processor's again); for tests that drive
// the stack on a scripted clock.
typedef uint64_t (*UTCP_TSC_FN)();
void _utcp_set_tsc_source(UTCP_TSC_FN fn);

// ---- Timers ----

void _utcp_timer_init();
void _utcp_rtx_timer_start(uint8_t kind, uint32_t ticks, UTCP_TCB* tcb);
void _utcp_rtx_timer_stop(UTCP_TCB* tcb);
// min(RTO, 6400) as a retransmission timer.
void _utcp_rtx_timer_arm(UTCP_TCB* tcb);
void _utcp_keepalive_start(uint32_t ticks, UTCP_TCB* tcb);
void _utcp_keepalive_stop(UTCP_TCB* tcb);
void _utcp_estab_timer_add(UTCP_TCB* tcb);
void _utcp_estab_timer_del(UTCP_TCB* tcb);
void _utcp_delack_add(UTCP_TCB* tcb);
void _utcp_delack_del(UTCP_TCB* tcb);
void _utcp_closewait_timer_add(UTCP_TCB* tcb);
void _utcp_closewait_timer_del(UTCP_TCB* tcb);

// For the segment-input path, with the state lock held, after it updated
// the peer window: when the window leaves no room for the segment at the
// head of the send queue and nothing is in flight, the retransmission timer
// becomes the persist timer (RTO clamped to 5..60 s), so that window probes
// go out until the peer opens its window. 1 when the persist timer runs.
int _utcp_persist_check(UTCP_TCB* tcb);

void _utcp_rtx_timer_cb(VCLOCK_TIMER* timer, void* user);
void _utcp_keepalive_cb(VCLOCK_TIMER* timer, void* user);

void UTCPCTX_Tick(UTCPCTX* ctx);
