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

// The bound of what a connection holds for sending, its send queue and its
// retransmission list together, counted as _utcp_pkt_charge counts it, and
// of what its out-of-order queue pins in memory (MBUF_Footprint): twice the
// buffer the application set, and at least a few clusters, so that a peer
// whose MSS is tiny cannot make every few bytes pin a cluster of their own.
uint32_t _utcp_pin_limit(const UTCP_TCB* tcb);

// What a packet to send counts against the bound: its bytes when they are
// at least 1/kPinShare of what it pins in memory (its record and whole
// clusters, MBUF_Footprint), and what it pins otherwise. A full segment
// counts its bytes from an MSS of 536 up (a cluster holds one segment
// whatever its size), so the bound lets as many bytes fly with the
// smallest MSS as with the largest; what a connection pins for sending
// stays within kPinShare times the bound, and within the bound itself for
// packets of a few bytes (a peer's tiny MSS).
inline constexpr uint32_t kPinShare = 5;
uint32_t _utcp_pkt_charge(const MBUF* m);

// What a retransmission-list record counts against the bound: the record
// and the charge of its buffer.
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

// The payload of one packet that UTCP_Send makes: the effective MSS, less
// the timestamps offered before the handshake ends (so that data queued
// early is not cut in two later); at least 1.
uint32_t _utcp_send_seg(const UTCP_TCB* tcb);

// What UTCP_Send may take now, in charge: 0 while the send queue holds its
// packets or the connection holds its bound. The handle is reported
// writable only while it is above 0, so that a writable event always meets
// a send that takes bytes.
uint32_t _utcp_send_room(UTCP_TCB* tcb);

// Whether new data may join the retransmission list: not while the list
// alone holds _utcp_pin_limit (packets handed over whole by
// UTCP_SendPackets then wait on the send queue); always while nothing is in
// flight. The caller holds the state lock.
bool _utcp_rtx_room(const UTCP_TCB* tcb);

// Whether the last packet of the send queue, shorter than a segment, waits
// for the bytes the application writes next: while what is in flight
// counts half the bound or more. A segment of a few bytes in flight pins a
// whole cluster, so an application that writes in small pieces would fill
// the bound with a few KB; the pieces join the waiting packet instead and
// leave as full segments, and the acknowledgements of what is in flight
// let the packet go. Below half the bound (a request, an answer, the end
// of a transfer) a short packet leaves at once.
bool _utcp_small_waits(const UTCP_TCB* tcb, const MBUF* p, uint32_t mss);

// Whether a retransmission-list record may be split for a SACK block that
// covers it in part. A peer could cut what is in flight into records of a
// byte each, every one with a buffer of its own; splits stop once the list
// holds twice the records that full-size segments need, or once what the
// connection holds for sending has no room for another buffer, and the part
// covered is then taken as not SACKed (it goes again whole if it is lost).
bool _utcp_sack_may_split(UTCP_TCB* tcb);
