// Timers of the user-space TCP stack and the instance's tick.
#include "utcp_timer.h"

#include <string.h>

#include <algorithm>
#include <atomic>

#include "mem_alloc.h"
#include "utcp_ev.h"
#include "utcp_fsm.h"
#include "utcp_output.h"
#include "utcp_pkt.h"

static constexpr char kModule[] = "utcp_timer";

// ---- Clock ----

static std::atomic<UTCP_TSC_FN> s_tsc_source{nullptr};

void _utcp_set_tsc_source(UTCP_TSC_FN fn) { s_tsc_source.store(fn); }

uint64_t _utcp_tsc()
{
    UTCP_TSC_FN fn = s_tsc_source.load(std::memory_order_relaxed);
    return fn ? fn() : VCLOCK_ReadTsc();
}

// The divisions of the counter rate, made once.
struct UtcpRates {
    uint64_t per_sec;
    uint64_t per_tick;
    uint64_t per_4us;
};

static const UtcpRates& _utcp_rates()
{
    static const UtcpRates rates = [] {
        uint64_t hz = VCLOCK_InitTscRate();
        return UtcpRates{hz, std::max<uint64_t>(hz / 100, 1), std::max<uint64_t>(hz / 250000, 1)};
    }();
    return rates;
}

uint64_t _utcp_tsc_per_sec() { return _utcp_rates().per_sec; }
uint64_t _utcp_tsc_per_tick() { return _utcp_rates().per_tick; }
uint64_t _utcp_tsc_per_4us() { return _utcp_rates().per_4us; }
uint64_t _utcp_now() { return _utcp_tsc() / _utcp_tsc_per_tick(); }

// ---- Timer constants ----

static std::atomic<bool> s_timer_init{false};
static uint32_t s_estab_ticks;
static uint32_t s_delack_ticks;
static uint32_t s_finwait2_ticks;
static uint32_t s_timewait_ticks;

void _utcp_timer_init()
{
    if (s_timer_init.load()) {
        return;
    }
    s_estab_ticks = UTCP_ESTAB_TICKS;
    s_delack_ticks = UTCP_DELACK_TICKS;
    s_finwait2_ticks = UTCP_FINWAIT2_TICKS;
    s_timewait_ticks = UTCP_TIMEWAIT_TICKS;
    s_timer_init.store(true);
}

// ---- Wheel timers ----
//
// A timer holds one reference on its record while the stack counts it as
// armed: rtx_kind not NONE, ka_armed 1. Both change only under the state
// lock, so a stop, a re-arm and an expiry that meet agree on who drops it.

static void _utcp_wheel_arm(UTCP_TCB* tcb, VCLOCK_TIMER* t, uint32_t ticks, VCLOCK_TIMER_FN fn)
{
    VCLOCK* clock = tcb->ctx->clock;
    if (VCLOCK_IsTimerArmed(t)) {
        VCLOCK_ResetTimer(clock, t, ticks, (int32_t)ticks);
    } else {
        VCLOCK_InitTimer(clock, t, ticks, (int32_t)ticks, 0, fn, nullptr);
    }
}

void _utcp_rtx_timer_start(uint8_t kind, uint32_t ticks, UTCP_TCB* tcb)
{
    if (!tcb->ctx->clock) {
        return;
    }
    if (tcb->rtx_kind == UTCP_RTX_NONE) {
        _utcp_tcb_hold(tcb);
    }
    tcb->rtx_kind = kind;
    _utcp_wheel_arm(tcb, &tcb->rtx_timer, ticks, _utcp_rtx_timer_cb);
}

void _utcp_rtx_timer_stop(UTCP_TCB* tcb)
{
    if (tcb->rtx_kind == UTCP_RTX_NONE) {
        return;
    }
    _VCLOCK_DelTimer(tcb->ctx->clock, &tcb->rtx_timer);
    tcb->rtx_kind = UTCP_RTX_NONE;
    _utcp_tcb_release(tcb);
}

void _utcp_rtx_timer_arm(UTCP_TCB* tcb)
{
    _utcp_rtx_timer_start(UTCP_RTX_RETRANSMIT, std::min<uint32_t>(tcb->rto, UTCP_RTX_ARM_MAX), tcb);
}

void _utcp_keepalive_start(uint32_t ticks, UTCP_TCB* tcb)
{
    if (!tcb->ctx->clock) {
        return;
    }
    if (!tcb->ka_armed) {
        _utcp_tcb_hold(tcb);
        tcb->ka_armed = 1;
    }
    _utcp_wheel_arm(tcb, &tcb->ka_timer, std::max<uint32_t>(ticks, 1), _utcp_keepalive_cb);
}

void _utcp_keepalive_stop(UTCP_TCB* tcb)
{
    if (!tcb->ka_armed) {
        return;
    }
    _VCLOCK_DelTimer(tcb->ctx->clock, &tcb->ka_timer);
    tcb->ka_armed = 0;
    _utcp_tcb_release(tcb);
}

// A closed window is probed on the backed-off persist interval; a window
// that is open but too small for the next segment is sent to once the
// override timeout passes.
static uint32_t _utcp_persist_ticks(const UTCP_TCB* tcb)
{
    if (tcb->peer_wnd) {
        return std::clamp<uint32_t>(tcb->rto, UTCP_OVERRIDE_MIN, UTCP_OVERRIDE_MAX);
    }
    uint64_t t = (uint64_t)tcb->rto << tcb->persist_backoff;
    return (uint32_t)std::clamp<uint64_t>(t, UTCP_PERSIST_MIN, UTCP_PERSIST_MAX);
}

int _utcp_persist_check(UTCP_TCB* tcb)
{
    if (tcb->snd_nxt != tcb->snd_una) {
        return 0;
    }
    pthread_rwlock_rdlock(&tcb->sndq_lock);
    MBUF* head = tcb->sndq.head;
    uint32_t need = head ? head->length : 0;
    pthread_rwlock_unlock(&tcb->sndq_lock);
    if (!head || need == 0) {
        return 0;
    }
    uint32_t mss = _utcp_effective_mss(tcb);
    if (mss && need > mss) {
        need = mss;
    }
    if (_utcp_wnd_allows(tcb, need, tcb->peer_wnd) != 0) {
        return 0;
    }
    if (tcb->rtx_kind != UTCP_RTX_PERSIST) {
        tcb->probes = 0;
        tcb->persist_backoff = 0;
        _utcp_rtx_timer_start(UTCP_RTX_PERSIST, _utcp_persist_ticks(tcb), tcb);
    }
    return 1;
}

// The record whose timer fired, with the timer's reference now the
// caller's; NULL when a stop or a re-arm overtook the expiry.
static UTCP_TCB* _utcp_claim_rtx(VCLOCK_TIMER* timer, uint8_t* kind)
{
    UTCP_TCB* tcb = UTCP_CONTAINER(timer, UTCP_TCB, rtx_timer);
    _utcp_tcb_lock(tcb);
    if (tcb->rtx_kind == UTCP_RTX_NONE || VCLOCK_IsTimerArmed(timer)) {
        _utcp_tcb_unlock(tcb);
        return nullptr;
    }
    *kind = tcb->rtx_kind;
    tcb->rtx_kind = UTCP_RTX_NONE;
    return tcb;
}

// Records the loss of everything in flight at a retransmission timeout.
static void _utcp_rtx_loss(UTCP_TCB* tcb)
{
    UTCP_CC* cc = &tcb->cc;
    if (cc->state != 1 && cc->state != 3 && tcb->cc_ops && tcb->cc_ops->ssthresh) {
        cc->ssthresh = tcb->cc_ops->ssthresh(cc);
    }
    tcb->recovery = tcb->snd_nxt;
    cc->cwnd = tcb->loss_window;
    CC_SetState(1, tcb->cc_ops, cc);
    for (UTCP_LIST* l = tcb->rtx_list.next; l != &tcb->rtx_list; l = l->next) {
        _utcp_seg_mark_lost(UTCP_CONTAINER(l, UTCP_SEG, link), cc);
    }
    if (!(tcb->opt & UTCP_OPT_SACK)) {
        cc->sacked = 0;
    }
}

static void _utcp_rtx_expire(UTCP_TCB* tcb)
{
    if (tcb->snd_una == tcb->snd_nxt) {
        // What the window still holds back is the persist timer's (or the
        // override's) from now on.
        _utcp_try_send(tcb);
        _utcp_persist_check(tcb);
        return;
    }
    if (tcb->state >= UTCP_STATE_ESTABLISHED) {
        _utcp_rtx_loss(tcb);
    }
    if (++tcb->rtx_tries > UTCP_RTX_MAX_TRIES) {
        _utcp_send_rst(tcb);
        _utcp_stat_timeout(tcb->ctx, 0);
        _utcp_error_event(1, tcb);
        return;
    }
    _utcp_retransmit(tcb);
    tcb->rto = std::min<uint32_t>(tcb->rto * 2, UTCP_RTO_MAX);
    _utcp_rtx_timer_arm(tcb);
}

static void _utcp_persist_expire(UTCP_TCB* tcb)
{
    if (tcb->snd_nxt != tcb->snd_una) {
        tcb->probes = 0;
        return;
    }
    if (tcb->probes > UTCP_PERSIST_MAX_PROBES) {
        _utcp_stat_timeout(tcb->ctx, 1);
        _utcp_error_event(1, tcb);
        return;
    }
    if (tcb->peer_wnd) {
        _utcp_send_override(tcb);
    } else {
        _utcp_send_probe(tcb);
    }
    if (tcb->snd_nxt != tcb->snd_una) {
        tcb->probes = 0;
        tcb->persist_backoff = 0;
        return;
    }
    if (tcb->persist_backoff < UTCP_PERSIST_MAX_BACKOFF) {
        tcb->persist_backoff++;
    }
    tcb->probes++;
    _utcp_rtx_timer_start(UTCP_RTX_PERSIST, _utcp_persist_ticks(tcb), tcb);
}

void _utcp_rtx_timer_cb(VCLOCK_TIMER* timer, void*)
{
    uint8_t kind = UTCP_RTX_NONE;
    UTCP_TCB* tcb = _utcp_claim_rtx(timer, &kind);
    if (!tcb) {
        return;
    }
    if (!(tcb->status & UTCP_ST_DETACHED)) {
        if (kind == UTCP_RTX_RETRANSMIT) {
            _utcp_rtx_expire(tcb);
        } else if (kind == UTCP_RTX_PERSIST) {
            _utcp_persist_expire(tcb);
        }
    }
    _utcp_tcb_unlock(tcb);
    _utcp_tcb_release(tcb);
}

static bool _utcp_keepalive_state(const UTCP_TCB* tcb)
{
    return (tcb->opt & UTCP_OPT_KEEPALIVE) && (tcb->state == UTCP_STATE_ESTABLISHED || tcb->state == UTCP_STATE_CLOSEWAIT);
}

static void _utcp_keepalive_expire(UTCP_TCB* tcb)
{
    uint64_t now = _utcp_now();
    uint64_t idle_limit = (uint64_t)tcb->ka_idle * 100;
    uint64_t idle = now > tcb->last_rcv ? now - tcb->last_rcv : 0;
    if (idle < idle_limit) {
        _utcp_keepalive_start((uint32_t)(idle_limit - idle), tcb);
        return;
    }
    if (tcb->probes >= tcb->ka_probes) {
        _utcp_send_rst(tcb);
        _utcp_stat_timeout(tcb->ctx, 2);
        _utcp_error_event(1, tcb);
        return;
    }
    _utcp_send_probe(tcb);
    tcb->probes++;
    _utcp_keepalive_start((uint32_t)tcb->ka_intvl * 100, tcb);
}

void _utcp_keepalive_cb(VCLOCK_TIMER* timer, void*)
{
    UTCP_TCB* tcb = UTCP_CONTAINER(timer, UTCP_TCB, ka_timer);
    _utcp_tcb_lock(tcb);
    if (!tcb->ka_armed || VCLOCK_IsTimerArmed(timer)) {
        _utcp_tcb_unlock(tcb);
        return;
    }
    tcb->ka_armed = 0;
    if (!(tcb->status & UTCP_ST_DETACHED) && _utcp_keepalive_state(tcb)) {
        _utcp_keepalive_expire(tcb);
    }
    _utcp_tcb_unlock(tcb);
    _utcp_tcb_release(tcb);
}

// ---- Deadline lists ----

// Joins the head of a list with a deadline, or moves there when already on
// it; a record takes one reference for its membership.
static void _utcp_deadline_add(MUTEX* lock, UTCP_LIST* head, UTCP_LIST* link, uint64_t* deadline, uint32_t ticks,
                               UTCP_TCB* tcb, bool move)
{
    MUTEX_GUARD hold(lock, kModule, __LINE__);
    bool linked = _utcp_list_linked(link);
    if (!linked || move) {
        if (linked) {
            _utcp_list_unlink(link);
        } else {
            _utcp_tcb_hold(tcb);
        }
        *deadline = _utcp_now() + ticks;
        _utcp_list_push(head, link);
    }
}

static void _utcp_deadline_del(MUTEX* lock, UTCP_LIST* link, UTCP_TCB* tcb)
{
    bool linked;
    {
        MUTEX_GUARD hold(lock, kModule, __LINE__);
        linked = _utcp_list_linked(link);
        if (linked) {
            _utcp_list_unlink(link);
        }
    }
    if (linked) {
        _utcp_tcb_release(tcb);
    }
}

void _utcp_estab_timer_add(UTCP_TCB* tcb)
{
    UTCPCTX* ctx = tcb->ctx;
    _utcp_deadline_add(&ctx->estab_lock, &ctx->estab_list, &tcb->estab_link, &tcb->estab_deadline, s_estab_ticks,
                       tcb, false);
}

void _utcp_estab_timer_del(UTCP_TCB* tcb) { _utcp_deadline_del(&tcb->ctx->estab_lock, &tcb->estab_link, tcb); }

void _utcp_delack_add(UTCP_TCB* tcb)
{
    UTCPCTX* ctx = tcb->ctx;
    _utcp_deadline_add(&ctx->delack_lock, &ctx->delack_list, &tcb->delack_link, &tcb->delack_deadline,
                       s_delack_ticks, tcb, false);
    tcb->opt |= UTCP_OPT_DELACK;
}

void _utcp_delack_del(UTCP_TCB* tcb)
{
    _utcp_deadline_del(&tcb->ctx->delack_lock, &tcb->delack_link, tcb);
    tcb->opt &= ~UTCP_OPT_DELACK;
}

void _utcp_closewait_timer_add(UTCP_TCB* tcb)
{
    UTCPCTX* ctx = tcb->ctx;
    bool fw2 = tcb->state == UTCP_STATE_FINWAIT2;
    _utcp_deadline_add(&ctx->close_lock, fw2 ? &ctx->finwait2_list : &ctx->timewait_list, &tcb->close_link,
                       &tcb->close_deadline, fw2 ? s_finwait2_ticks : s_timewait_ticks, tcb, true);
}

void _utcp_closewait_timer_del(UTCP_TCB* tcb) { _utcp_deadline_del(&tcb->ctx->close_lock, &tcb->close_link, tcb); }

// ---- Tick ----

// What a deadline list's expiry does to one record, under its state lock.
typedef void (*UTCP_EXPIRE_FN)(UTCP_TCB* tcb);

struct UtcpDeadlineList {
    size_t lock;        // offsets in UTCPCTX
    size_t head;
    size_t link;        // offsets in UTCP_TCB
    size_t deadline;
    UTCP_EXPIRE_FN expire;
    uint32_t batch;     // expired entries handled per tick
};

// Every delayed ACK that is due leaves in its tick, however many other
// connections owe one: a cap would let a third party whose own connections
// each hold a delayed ACK keep a genuine peer's waiting past its 100 ms
// (RFC 1122 4.2.3.2 allows 0.5 s; a Linux sender's RTO can be 200 ms). The
// work stays what peers caused: one ACK per entry, each armed by a data
// segment, one entry per connection.
static constexpr uint32_t kEveryDue = UINT32_MAX;

static void _utcp_delack_expire(UTCP_TCB* tcb)
{
    tcb->opt &= ~UTCP_OPT_DELACK;
    _utcp_send_ack_now(tcb);
}

static void _utcp_estab_expire(UTCP_TCB* tcb)
{
    if (tcb->state == UTCP_STATE_SYNSENT) {
        _utcp_send_rst(tcb);
        _utcp_error_event(1, tcb);
    } else if (tcb->state == UTCP_STATE_SYNRECEIVED) {
        _utcp_send_rst(tcb);
        _utcp_tcb_kill(tcb);
    }
}

static void _utcp_finwait2_expire(UTCP_TCB* tcb)
{
    if (tcb->state != UTCP_STATE_FINWAIT2) {
        return;
    }
    _utcp_stat_timeout(tcb->ctx, 3);
    _utcp_fsm_set_state(UTCP_STATE_TIMEWAIT, tcb);
    _utcp_closewait_timer_add(tcb);
}

static void _utcp_timewait_expire(UTCP_TCB* tcb) { _utcp_tcb_kill(tcb); }

static const UtcpDeadlineList kDeadlineLists[] = {
    {offsetof(UTCPCTX, delack_lock), offsetof(UTCPCTX, delack_list), offsetof(UTCP_TCB, delack_link),
     offsetof(UTCP_TCB, delack_deadline), _utcp_delack_expire, kEveryDue},
    {offsetof(UTCPCTX, estab_lock), offsetof(UTCPCTX, estab_list), offsetof(UTCP_TCB, estab_link),
     offsetof(UTCP_TCB, estab_deadline), _utcp_estab_expire, UTCP_TICK_BATCH},
    {offsetof(UTCPCTX, close_lock), offsetof(UTCPCTX, finwait2_list), offsetof(UTCP_TCB, close_link),
     offsetof(UTCP_TCB, close_deadline), _utcp_finwait2_expire, UTCP_TICK_BATCH},
    {offsetof(UTCPCTX, close_lock), offsetof(UTCPCTX, timewait_list), offsetof(UTCP_TCB, close_link),
     offsetof(UTCP_TCB, close_deadline), _utcp_timewait_expire, UTCP_TICK_BATCH},
};

template <typename T>
static T* _utcp_at(void* base, size_t offset)
{
    return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

// Takes the oldest entry off the list when it is due; the list's reference
// becomes the caller's.
static UTCP_TCB* _utcp_pop_expired(UTCPCTX* ctx, const UtcpDeadlineList& d, uint64_t now)
{
    MUTEX* lock = _utcp_at<MUTEX>(ctx, d.lock);
    UTCP_LIST* head = _utcp_at<UTCP_LIST>(ctx, d.head);
    UTCP_TCB* tcb = nullptr;
    MUTEX_GUARD hold(lock, kModule, __LINE__);
    if (!_utcp_list_empty(head)) {
        auto* oldest = reinterpret_cast<char*>(head->prev) - d.link;
        if (*_utcp_at<uint64_t>(oldest, d.deadline) <= now) {
            _utcp_list_unlink(head->prev);
            tcb = reinterpret_cast<UTCP_TCB*>(oldest);
        }
    }
    return tcb;
}

static void _utcp_tick_list(UTCPCTX* ctx, const UtcpDeadlineList& d)
{
    DEFER_SECTION section(&ctx->defer);
    uint64_t now = _utcp_now();
    for (uint32_t i = 0; i < d.batch; i++) {
        UTCP_TCB* tcb = _utcp_pop_expired(ctx, d, now);
        if (!tcb) {
            break;
        }
        {
            MUTEX_GUARD hold(&tcb->state_lock, kModule, __LINE__);
            if (!(tcb->status & UTCP_ST_DETACHED)) {
                d.expire(tcb);
            }
        }
        _utcp_tcb_release(tcb);
    }
}

// Every handle of the ready list, oldest first, held by a reference for the
// walk, so that a callback that closes a handle cannot break it.
static void _utcp_tick_ready(UTCPCTX* ctx)
{
    UTCP_TCB* local[64];
    UTCP_TCB** snap = local;
    uint32_t n = 0;
    {
        MUTEX_GUARD hold(&ctx->ready_lock, kModule, __LINE__);
        uint32_t count = 0;
        for (UTCP_LIST* l = ctx->ready_list.prev; l != &ctx->ready_list; l = l->prev) {
            count++;
        }
        if (count > 64) {
            auto* heap = static_cast<UTCP_TCB**>(MEM_Malloc(sizeof(UTCP_TCB*) * count, kModule, __LINE__));
            if (heap) {
                snap = heap;
            } else {
                count = 64;
            }
        }
        for (UTCP_LIST* l = ctx->ready_list.prev; l != &ctx->ready_list && n < count; l = l->prev) {
            UTCP_TCB* h = UTCP_CONTAINER(l, UTCP_TCB, ready_link);
            if (_utcp_tcb_hold_live(h)) {
                snap[n++] = h;
            }
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        UTCP_TCB* h = snap[i];
        {
            MUTEX_GUARD hold(&h->state_lock, kModule, __LINE__);
            uint32_t ev = _utcp_ev_poll(h);
            if (ev && h->ev_cb) {
                h->ev_cb(h, ev, 0, h->user);
            }
            _utcp_ev_update(h);
        }
        _utcp_tcb_release(h);
    }
    if (snap != local) {
        MEM_Free(snap, kModule, __LINE__);
    }
}

void UTCPCTX_Tick(UTCPCTX* ctx)
{
    DEFER_SECTION section(&ctx->defer);
    if (ctx->clock) {
        VCLOCK_Tick(ctx->clock);
    }
    for (const auto& d : kDeadlineLists) {
        _utcp_tick_list(ctx, d);
    }
    _utcp_tick_ready(ctx);
}
