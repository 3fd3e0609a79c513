// The output path of the user-space TCP stack: data from the send queue
// onto the retransmission list within the peer and congestion windows, the
// control segments of the state machine and the timers, retransmission by
// state, and the checksum test of received segments. Every function here
// runs with the connection's state lock held.
#pragma once

#include <stdint.h>

#include "utcp_tcb.h"

// MSS less the timestamps option when timestamps are in use.
uint32_t _utcp_effective_mss(const UTCP_TCB* tcb);
bool _utcp_cwnd_full(const UTCP_TCB* tcb);
// The largest window the peer offered, the current one included.
uint32_t _utcp_max_snd_wnd(const UTCP_TCB* tcb);
// How many of the len bytes of the send queue's head may go into a window
// with room bytes left (RFC 9293 3.8.6.2.1): all of them when they fit;
// else, as the sender's SWS avoidance allows, the room when it is at least
// half the largest window the peer offered (a peer whose buffer is smaller
// than a segment is still sent to); else none.
uint32_t _utcp_wnd_allows(const UTCP_TCB* tcb, uint32_t len, uint32_t room);

void _utcp_try_send(UTCP_TCB* tcb);
void _utcp_send_queued(UTCP_TCB* tcb);
// One queued packet onto the retransmission list and its copy onto out;
// 1 when sent, 0 to stop.
int _utcp_send_one(MBUF* packet, UTCP_TCB* tcb, UTCP_PKT_QUEUE* out);
// The override of the sender's SWS avoidance (RFC 9293 3.8.6.2.1), once
// the override timeout passed: the head of the send queue goes out cut to
// what the window holds.
void _utcp_send_override(UTCP_TCB* tcb);

int _utcp_send_syn(UTCP_TCB* tcb);
int _utcp_send_ack_now(UTCP_TCB* tcb);
int _utcp_send_ack(UTCP_TCB* tcb);
int _utcp_delay_ack(UTCP_TCB* tcb);
int _utcp_send_fin(UTCP_TCB* tcb);
int _utcp_send_rst(UTCP_TCB* tcb);
int _utcp_send_probe(UTCP_TCB* tcb);

void _utcp_retransmit(UTCP_TCB* tcb);
void _utcp_retransmit_lost(UTCP_TCB* tcb);
void _utcp_retransmit_hole(UTCP_TCB* tcb);

// 0, or -1 (counted and logged) when the TCP checksum of a packet marked
// IPv4 is wrong; the sum runs over the packet's whole chain of blocks.
int _utcp_verify_checksum(UTCPCTX* ctx, MBUF* packet, const uint8_t* ip, const uint8_t* tcp);
