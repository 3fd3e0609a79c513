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
// - Memory: what a connection's send queue and its out-of-order queue may
//   pin (_utcp_pin_limit), and how far SACK blocks may split its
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

// What a connection's send queue, and its out-of-order queue, may pin in
// memory (MBUF_Footprint): twice the buffer, and at least a few clusters,
// so that a peer whose MSS is tiny cannot make every few bytes pin a
// cluster of their own.
uint32_t _utcp_pin_limit(const UTCP_TCB* tcb);

// Whether a retransmission-list record may be split for a SACK block that
// covers it in part. A peer could cut what is in flight into records of a
// byte each, every one with a buffer of its own; splits stop once the list
// holds twice the records that full-size segments need, and the part
// covered is then taken as not SACKed (it goes again whole if it is lost).
bool _utcp_sack_may_split(const UTCP_TCB* tcb);
