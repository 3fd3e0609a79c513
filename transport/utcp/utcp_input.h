// Segment input of the user-space TCP stack: what an instance's driver
// hands every received IPv4 packet to. The packet's lengths and checksums
// are checked, its connection, listener or half-open connection is found,
// and under that record's state lock the processing common to every
// synchronised state runs (the sequence-number checks of RFC 9293 3.10.7.4
// and RFC 5961, acknowledgement, retransmission list, congestion control,
// peer window, timestamps, RTT, retransmission timer, duplicate ACKs and
// SACK, out-of-order data and the SACK report) before the state machine
// takes the segment. A segment that finds no record is answered with a
// RST, at most a few in each tick of the stack's clock.
#pragma once

#include <stdint.h>

#include "utcp_tcb.h"

// One received IPv4 packet, IP header first; consumed in every case. arg
// becomes the output argument of a connection that a SYN creates. The
// state machine's result, or -1 when the packet was dropped.
int UTCPCTX_Input(UTCPCTX* ctx, MBUF* packet, void* arg);

// Answers the segment at the front of packet with a RST as RFC 793 gives it
// for a connection that does not exist (nothing for a RST, for a sender
// that cannot be answered, or beyond the RSTs a tick allows); consumes the
// packet. The output's result, or -1.
int _utcp_reply_rst(UTCPCTX* ctx, MBUF* packet, void* arg);

// Takes one answer to a segment that a connection does not take (a
// challenge ACK) from the connection's budget and the stack's; false when
// either is spent for this second.
bool _utcp_answer_allowed(UTCP_TCB* tcb);

// The last run of the out-of-order queue that starts at or before seq, or
// NULL; *steps (when asked) receives the runs the search looked at.
MBUF* _utcp_ooo_before(const UTCP_TCB* tcb, uint32_t seq, uint32_t* steps);
