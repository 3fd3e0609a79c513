// Readiness events of the user-space TCP stack, the instance's ready list
// and their delivery to the application's callback, and the text forms that
// the stack's log lines use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utcp_tcb.h"

// Ready events of a handle within its event mask.
uint32_t _utcp_ev_poll(UTCP_TCB* h);
// Joins or leaves the ready list by the handle's ready events; nothing for
// a handle without a callback.
void _utcp_ev_update(UTCP_TCB* h);
// Joins the ready list (when not on it yet), whatever its events.
void _utcp_ev_ready(UTCP_TCB* h);
// Leaves the ready list (when on it).
void _utcp_ev_leave(UTCP_TCB* h);
// The error event, with the state lock held: error 0 for a reset, 1 when a
// timer gave up. The handle is detached afterwards; a handle the
// application holds stays allocated until its UTCP_Close. A handle without
// a callback that nobody holds is released here, so the caller keeps it
// readable for its unlock: by a reference of its own (a timer's, a list's)
// or from inside a read section of the instance's DEFER.
void _utcp_error_event(uint32_t error, UTCP_TCB* h);
// Calls the handle back with one event as the state machine does: the state
// lock released around the callback, which runs only when the mask has the
// event, and the ready list updated whenever a callback is set.
void _utcp_ev_notify(UTCP_TCB* h, uint32_t event);
// After a segment, with the state lock held: a handle whose send found no
// room for all its bytes (UTCP_ST_WRITE_WAITS) and whose acknowledgements
// have freed half the send bound or more is called back with EV_WRITE at
// once, as a reader is for data, rather than at the next tick (so that a
// bound of a few round trips' worth of bytes is refilled within the round
// trip, as Linux wakes a writer once half its send buffer is free); the
// ready list is updated in any case. In CLOSEWAIT too: the connection
// still sends there, and its tick reports only the peer's close.
void _utcp_ev_after_segment(UTCP_TCB* h);
// The empty callback that a closed listener keeps.
void _utcp_null_event_cb(UTCP_TCB* h, uint32_t events, uint32_t error, void* user_data[4]);

// ---- Log lines ----

// LOG_Print at level 32 when the instance's log flags have bit.
void _utcp_log(const UTCPCTX* ctx, uint32_t bit, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool _utcp_log_on(const UTCPCTX* ctx, uint32_t bit);

// "server"/"client", or "Server"/"Client" with capital set.
const char* _utcp_role(const UTCP_TCB* tcb, bool capital);
// The handle text; returns buf.
char* _utcp_tcb_to_string(const UTCP_TCB* tcb, char* buf, size_t size);
// "IPv4 %s/%hu/%hu"; port in network order. Returns buf.
char* _utcp_addr_to_string(uint8_t family, const void* addr, uint16_t port, char* buf, size_t size);
// The packet dump of one IPv4 or IPv6 segment; returns buf (empty when the
// segment cannot be read).
char* _utcp_format_segment(MBUF* packet, char* buf, size_t size);

#define UTCP_TEXT_SIZE 128
