// Budgets of the user-space TCP stack, each a connection's own.
#include "utcp_budget.h"

#include <algorithm>

#include "utcp_fsm.h"
#include "utcp_output.h"
#include "utcp_timer.h"

bool _utcp_answer_allowed(UTCP_TCB* tcb)
{
    UTCP_RATE* r = &tcb->ack_rate;
    const uint64_t second = _utcp_now() / UTCP_TICKS_PER_SEC;
    if (r->window != second) {
        r->window = second;
        r->used = 0;
    }
    if (r->used >= kAnswersPerSecond) {
        return false;
    }
    r->used++;
    return true;
}

bool _utcp_syn_answer_allowed(UTCP_TCB* tcb)
{
    const uint64_t now = _utcp_now();
    if (tcb->syn_answered_at && now - tcb->syn_answered_at < kSynAnswerTicks) {
        return false;
    }
    tcb->syn_answered_at = now;
    return true;
}

uint32_t _utcp_pin_limit(const UTCP_TCB* tcb)
{
    constexpr uint32_t kFloor = 8 * (MBUF_CLUSTER_SIZE + sizeof(MBUF) + sizeof(MBUF_BLOCK) + sizeof(MBUF_CLUSTER));
    return std::max<uint32_t>(2 * tcb->rcv_buf, kFloor);
}

bool _utcp_sack_may_split(const UTCP_TCB* tcb)
{
    uint32_t mss = std::max<uint32_t>(_utcp_effective_mss(tcb), UTCP_MSS_FLOOR);
    uint32_t full = (tcb->snd_nxt - tcb->snd_una) / mss + 1;
    return tcb->cc.packets_out < 2 * full;
}
