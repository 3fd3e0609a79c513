// Segment input of the user-space TCP stack: what an instance's driver
// hands every received IPv4 packet to. The packet's lengths and checksums
// are checked, its connection, listener or half-open connection is found,
// and under that record's state lock the processing common to every
// synchronised state runs (the sequence-number checks of RFC 9293 3.10.7.4
// and RFC 5961, acknowledgement, retransmission list, congestion control,
// peer window, timestamps, RTT, retransmission timer, duplicate ACKs and
// SACK, out-of-order data and the SACK report) before the state machine
// takes the segment. A segment that finds no record is answered with a
// RST. The out-of-order queue is utcp_ooo's, the budgets utcp_budget's.
#pragma once

#include <stdint.h>

#include "utcp_tcb.h"

// One received IPv4 packet, IP header first; consumed in every case. arg
// becomes the output argument of a connection that a SYN creates. The
// state machine's result, or -1 when the packet was dropped.
int UTCPCTX_Input(UTCPCTX* ctx, MBUF* packet, void* arg);

// Answers the segment at the front of packet with a RST as RFC 793 gives it
// for a connection that does not exist (nothing for a RST, or for a sender
// that cannot be answered); consumes the packet. The output's result, or
// -1.
int _utcp_reply_rst(UTCPCTX* ctx, MBUF* packet, void* arg);
