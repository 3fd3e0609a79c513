// Budgets of the user-space TCP stack, each a connection's own.
#include "utcp_budget.h"

#include <algorithm>
#include <atomic>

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
    if (tcb->syn_answered && now - tcb->syn_answered_at < kSynAnswerTicks) {
        return false;
    }
    tcb->syn_answered = true;
    tcb->syn_answered_at = now;
    return true;
}

// What a buffer of one cluster pins.
static constexpr uint32_t kPacketPins = MBUF_CLUSTER_SIZE + sizeof(MBUF) + sizeof(MBUF_BLOCK) + sizeof(MBUF_CLUSTER);
static_assert(536 * kPinShare >= kPacketPins, "a segment of 536 bytes counts its bytes");

uint32_t _utcp_pin_limit(const UTCP_TCB* tcb)
{
    return std::max<uint32_t>(2 * tcb->rcv_buf, 8 * kPacketPins);
}

uint32_t _utcp_pkt_charge(const MBUF* m)
{
    const uint32_t pins = MBUF_Footprint(m);
    return (uint64_t)m->length * kPinShare >= pins ? m->length : pins;
}

uint32_t _utcp_seg_pinned(const UTCP_SEG* seg)
{
    return (uint32_t)sizeof(UTCP_SEG) + (seg->mbuf ? _utcp_pkt_charge(seg->mbuf) : 0);
}

void _utcp_rtx_pin(UTCP_TCB* tcb, int64_t delta)
{
    // One writer, under the state lock; UTCP_Send reads it without.
    std::atomic_ref<uint32_t>(tcb->rtx_pinned).store((uint32_t)(tcb->rtx_pinned + delta), std::memory_order_relaxed);
}

uint64_t _utcp_send_held(UTCP_TCB* tcb)
{
    // A queued packet takes a record of the list when it is sent: it is
    // counted with it from the start, so that sending changes nothing.
    pthread_rwlock_rdlock(&tcb->sndq_lock);
    uint64_t held = tcb->sndq_pinned + (uint64_t)tcb->sndq_count * sizeof(UTCP_SEG);
    pthread_rwlock_unlock(&tcb->sndq_lock);
    return held + std::atomic_ref<uint32_t>(tcb->rtx_pinned).load(std::memory_order_relaxed);
}

uint32_t _utcp_send_seg(const UTCP_TCB* tcb)
{
    uint32_t seg = _utcp_effective_mss(tcb);
    if (tcb->state < UTCP_STATE_ESTABLISHED && (tcb->opt & UTCP_OPT_TS_OFFER) && !(tcb->opt & UTCP_OPT_TS)) {
        seg = seg > UTCP_TS_OPT_LEN ? seg - UTCP_TS_OPT_LEN : seg;
    }
    return std::max<uint32_t>(seg, 1);
}

uint32_t _utcp_send_room(UTCP_TCB* tcb)
{
    // Bounded in packets too: the send queue's packets are full segments.
    const uint32_t packets = std::max<uint32_t>(tcb->rcv_buf / _utcp_send_seg(tcb), 1);
    pthread_rwlock_rdlock(&tcb->sndq_lock);
    const bool full = tcb->sndq_count >= packets;
    pthread_rwlock_unlock(&tcb->sndq_lock);
    const uint64_t held = _utcp_send_held(tcb);
    const uint32_t limit = _utcp_pin_limit(tcb);
    return full || held >= limit ? 0 : (uint32_t)(limit - held);
}

bool _utcp_small_waits(const UTCP_TCB* tcb, const MBUF* p, uint32_t mss)
{
    return !p->next && p->length < mss && tcb->rtx_pinned >= _utcp_pin_limit(tcb) / 2;
}

bool _utcp_rtx_room(const UTCP_TCB* tcb) { return tcb->rtx_pinned < _utcp_pin_limit(tcb); }

bool _utcp_sack_may_split(UTCP_TCB* tcb)
{
    uint32_t mss = std::max<uint32_t>(_utcp_effective_mss(tcb), UTCP_MSS_FLOOR);
    uint32_t full = (tcb->snd_nxt - tcb->snd_una) / mss + 1;
    return tcb->cc.packets_out < 2 * full &&
           _utcp_send_held(tcb) + sizeof(UTCP_SEG) + kPacketPins / kPinShare <= _utcp_pin_limit(tcb);
}
