// Congestion control: the operations table and the Reno-like algorithm.
#include "utcp_cc.h"

#include <algorithm>

// Reno fills only the ssthresh and on_ack slots, so the init and set_state hooks that CC_Init and
// CC_SetState look for stay NULL and those calls keep only their own defaults.
const UTCP_CC_OPS g_utcp_cc_reno_ops = {
    nullptr, nullptr, CC_RenoSsthresh, CC_RenoOnAck, nullptr, nullptr, nullptr, nullptr,
};

// Slot 1 is empty, so CC_GetOps(1) returns NULL just as an index out of range does.
const UTCP_CC_OPS* const g_utcp_cc_ops_list[2] = {&g_utcp_cc_reno_ops, nullptr};

const UTCP_CC_OPS* CC_GetOps(int index)
{
    return index >= 0 && index < 2 ? g_utcp_cc_ops_list[index] : nullptr;
}

void CC_Init(const UTCP_CC_OPS* ops, UTCP_CC* cc)
{
    *cc = UTCP_CC{};
    cc->cwnd = UTCP_CC_INIT_CWND;
    cc->ssthresh = UTCP_CC_MAX;
    if (ops && ops->init) {
        ops->init(cc);
    }
}

void CC_SetState(uint16_t state, const UTCP_CC_OPS* ops, UTCP_CC* cc)
{
    cc->state = state;
    cc->counter = 0;
    if (ops && ops->set_state) {
        ops->set_state(cc);
    }
}

uint16_t CC_RenoSsthresh(UTCP_CC* cc)
{
    // Half the window, at least 2: cwnd 7 gives 3, and cwnd 3 gives 2.
    cc->ssthresh = std::max<uint16_t>(cc->cwnd / 2, 2);
    return cc->ssthresh;
}

int CC_IsCwndLimited(uint16_t cwnd, uint16_t in_flight)
{
    // The subtraction runs only when in_flight is below cwnd, so it cannot wrap; with cwnd 10,
    // in_flight 7 counts as limited and in_flight 6 does not.
    return in_flight >= cwnd || cwnd - in_flight <= 3;
}

// a + b (b of 0 counting as 1), held at 0xFFFF.
static uint16_t _cc_add(uint16_t a, uint16_t b)
{
    return (uint16_t)std::min<uint32_t>((uint32_t)a + (b ? b : 1), UTCP_CC_MAX);
}

void CC_SlowStart(UTCP_CC* cc, uint16_t acked) { cc->cwnd = _cc_add(cc->cwnd, acked); }

void CC_CongAvoid(uint16_t w, UTCP_CC* cc, uint16_t acked)
{
    // The call that finds counter at w adds one to cwnd and resets the counter without counting
    // its own acked packets; with w 20 and one packet per ACK, the 21st call grows the window.
    if (cc->counter < w) {
        cc->counter = _cc_add(cc->counter, acked);
        return;
    }
    if (cc->cwnd < UTCP_CC_MAX) {
        cc->cwnd++;
    }
    cc->counter = 0;
}

void CC_RenoOnAck(uint16_t in_flight, uint16_t acked, UTCP_CC* cc)
{
    if (!CC_IsCwndLimited(cc->cwnd, in_flight)) {
        return;
    }
    // A window equal to ssthresh still grows by slow start.
    if (cc->cwnd <= cc->ssthresh) {
        CC_SlowStart(cc, acked);
    } else {
        CC_CongAvoid(cc->cwnd, cc, acked);
    }
}

void CC_CwndDown(UTCP_CC* cc)
{
    // The counter alternates 1, 2, 1, … from 0, so d is 1 on every second call after CC_SetState;
    // it shares this field with congestion avoidance.
    uint16_t d = cc->ssthresh < cc->cwnd ? (cc->counter & 1) : 0;
    cc->counter = (uint16_t)((cc->counter & 1) + 1);
    uint32_t cap = (uint32_t)_cc_in_flight(cc) + 1;
    // With cwnd 10 and 4 packets in flight, the window drops to 5 at once, whatever d is.
    cc->cwnd = (uint16_t)std::min<uint32_t>(cc->cwnd - d, cap);
}
