// What a peer, or a third party, can draw from the user-space TCP stack,
// in one place. Every budget here belongs to one connection and is taken
// under that connection's state lock: none is shared by two connections,
// so that what a third party draws on connections of its own neither shows
// on another connection nor starves it.
//
// - Answers to segments a connection does not take (challenge ACKs, RFC
//   5961 section 7, and the ACKs of RFC 9293 3.10.7.4 for segments outside
//   the window, old or refused by PAWS): kAnswersPerSecond a second for
//   each connection, and no budget of the stack's beside them, as Linux
//   keeps none by default since 6.0. One that every connection drew from
//   would let a third party spend it through connections of its own,
//   silencing a genuine peer's answers (its keepalive probes), and count
//   it, learning whether a spoofed segment met a connection or fell inside
//   its window (CVE-2016-5696).
// - The SYN-ACK that answers the first SYN sent again on a half-open
//   connection: at once, then at most once in kSynAnswerTicks (500 ms, as
//   Linux answers for a request socket), so that one who replays the SYN
//   cannot reflect a SYN-ACK to the client for each replay; a client sends
//   its SYN again a second or more apart.
// - RSTs: one for each segment that finds no connection, and one for data
//   after the application closed (RFC 1122 4.2.2.13), as Linux sends them;
//   never more segments than the peer sent, and nothing a flood of strays
//   could spend.
// - Memory: what a connection holds for sending, its send queue and its
//   retransmission list together, and what its out-of-order queue holds,
//   each within _utcp_pin_limit; and how far SACK blocks may split its
//   retransmission list (_utcp_sack_may_split).
#pragma once

#include <stdint.h>

#include "utcp_tcb.h"

inline constexpr uint32_t kAnswersPerSecond = 10;
inline constexpr uint32_t kSynAnswerTicks = 50;

// Takes one answer to a segment that the connection does not take from the
// connection's budget for the current second of the stack's clock; false
// when it is spent. The caller holds the connection's state lock.
bool _utcp_answer_allowed(UTCP_TCB* tcb);

// Takes the half-open connection's answer to its first SYN sent again;
// false when one went out less than kSynAnswerTicks ago. The caller holds
// the connection's state lock.
bool _utcp_syn_answer_allowed(UTCP_TCB* tcb);

// What a connection may pin in memory (MBUF_Footprint) for sending, its
// send queue and its retransmission list together, and for its
// out-of-order queue: twice the buffer the application set, and at least a
// few clusters, so that a peer whose MSS is tiny cannot make every few
// bytes pin a cluster of their own.
uint32_t _utcp_pin_limit(const UTCP_TCB* tcb);

// What a retransmission-list record pins: the record, its buffer and the
// buffer's clusters.
uint32_t _utcp_seg_pinned(const UTCP_SEG* seg);
// Adds delta (taken away when negative) to what the retransmission list
// pins; the caller holds the state lock.
void _utcp_rtx_pin(UTCP_TCB* tcb, int64_t delta);

// What the connection holds for sending: the send queue and the
// retransmission list. Bytes sent stay pinned until the peer acknowledges
// them, so both count, as Linux counts its write queue and retransmission
// queue against the send buffer: UTCP_Send takes nothing while they hold
// _utcp_pin_limit, and a peer that acknowledges until its window is large
// and then falls silent holds no more than that.
uint64_t _utcp_send_held(UTCP_TCB* tcb);

// Whether new data may join the retransmission list: not while the list
// alone holds _utcp_pin_limit (packets handed over whole by
// UTCP_SendPackets then wait on the send queue); always while nothing is in
// flight. The caller holds the state lock.
bool _utcp_rtx_room(const UTCP_TCB* tcb);

// Whether a retransmission-list record may be split for a SACK block that
// covers it in part. A peer could cut what is in flight into records of a
// byte each, every one with a buffer of its own; splits stop once the list
// holds twice the records that full-size segments need, or once what the
// connection holds for sending has no room for another buffer, and the part
// covered is then taken as not SACKed (it goes again whole if it is lost).
bool _utcp_sack_may_split(UTCP_TCB* tcb);
