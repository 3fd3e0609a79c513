// Congestion control of the user-space TCP stack: a state per connection,
// counted in packets, and a table of operations through which the stack
// reaches the algorithm, so that another one can be put beside Reno.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Embedded in every connection record; all counts in packets.
struct UTCP_CC {
    uint16_t cwnd;          // congestion window
    uint16_t ssthresh;      // slow-start threshold
    uint16_t packets_out;   // data packets sent and not yet acknowledged
    uint16_t lost;          // packets on the retransmission list marked lost
    uint16_t sacked;        // packets marked SACKed
    uint16_t retrans;       // retransmitted packets still outstanding
    uint16_t state;         // UTCP_CC_OPEN or UTCP_CC_LOSS
    uint16_t counter;       // acknowledged packets towards the next +1 of
                            // congestion avoidance; CC_CwndDown's step count
};
static_assert(sizeof(UTCP_CC) == 16);
static_assert(offsetof(UTCP_CC, state) == 12);

enum {
    UTCP_CC_OPEN = 0,
    UTCP_CC_LOSS = 1,   // set at a retransmission timeout
};

enum {
    UTCP_CC_INIT_CWND = 10,
    UTCP_CC_MAX = 0xFFFF,
};

// Eight slots; an empty one is NULL and skipped.
struct UTCP_CC_OPS {
    void (*unused0)(void);
    void (*init)(UTCP_CC* cc);                                          // called by CC_Init
    uint16_t (*ssthresh)(UTCP_CC* cc);                                  // on loss
    void (*on_ack)(uint16_t in_flight, uint16_t acked, UTCP_CC* cc);    // on an acknowledgement
    void (*set_state)(UTCP_CC* cc);                                     // called by CC_SetState
    void (*unused5)(void);
    void (*unused6)(void);
    void (*unused7)(void);
};
static_assert(sizeof(UTCP_CC_OPS) == 8 * sizeof(void*));

extern const UTCP_CC_OPS g_utcp_cc_reno_ops;
extern const UTCP_CC_OPS* const g_utcp_cc_ops_list[2];

// Packets in flight: out + retransmitted - lost - SACKed, in 16 bits.
inline uint16_t _cc_in_flight(const UTCP_CC* cc)
{
    return (uint16_t)(cc->packets_out + cc->retrans - cc->lost - cc->sacked);
}

// g_utcp_cc_ops_list[index] for 0 and 1; NULL for any other index.
const UTCP_CC_OPS* CC_GetOps(int index);
// cwnd 10, ssthresh 0xFFFF, every other field 0, then the init hook.
void CC_Init(const UTCP_CC_OPS* ops, UTCP_CC* cc);
// state set, counter 0, then the state-change hook.
void CC_SetState(uint16_t state, const UTCP_CC_OPS* ops, UTCP_CC* cc);

// Reno: ssthresh = max(cwnd / 2, 2), returned.
uint16_t CC_RenoSsthresh(UTCP_CC* cc);
// Reno: slow start up to ssthresh, then congestion avoidance, only while
// the window limits the sender.
void CC_RenoOnAck(uint16_t in_flight, uint16_t acked, UTCP_CC* cc);

// 1 when in_flight reaches cwnd or leaves at most 3 packets of it.
int CC_IsCwndLimited(uint16_t cwnd, uint16_t in_flight);
// cwnd + acked (1 for 0), held at 0xFFFF.
void CC_SlowStart(UTCP_CC* cc, uint16_t acked);
// cwnd + 1 once counter reaches w; the counter gathers acked packets.
void CC_CongAvoid(uint16_t w, UTCP_CC* cc, uint16_t acked);
// One step of loss recovery per acknowledgement: cwnd - 1 on every second
// call while above ssthresh, and never above in flight + 1.
void CC_CwndDown(UTCP_CC* cc);
