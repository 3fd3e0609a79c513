// Timer wheel and time-stamp counter rate.
#include "vclock_utl.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "cpuid_utl.h"
#include "err_utl.h"
#include "ic_vorn.h"
#include "mem_alloc.h"

static constexpr char kModule[] = "vclock_utl";

// ---- Wheel ----

// The clock's mutex in thread-safe mode, else none; every operation holds
// it with the lock site ("vclock_utl", 18).
static MUTEX* _vclock_lock_of(VCLOCK* c) { return (c->flags & VCLOCK_F_THREAD_SAFE) ? &c->lock : nullptr; }
static constexpr int kLockLine = 18;

static VCLOCK_TIMER* _vclock_timer_of(VCLOCK_LINK* link)
{
    return reinterpret_cast<VCLOCK_TIMER*>(link);  // the link is the timer's first member
}

static void _vclock_slot_clear(VCLOCK_SLOT* s)
{
    s->head.next = &s->head;
    s->head.prev = &s->head;
    s->count = 0;
}

static bool _vclock_slot_empty(const VCLOCK_SLOT* s) { return s->head.next == &s->head; }

static void _vclock_append(VCLOCK_SLOT* s, VCLOCK_TIMER* t)
{
    t->link.next = &s->head;
    t->link.prev = s->head.prev;
    s->head.prev->next = &t->link;
    s->head.prev = &t->link;
    s->count++;
    t->slot = s;
}

static void _vclock_unlink(VCLOCK_TIMER* t)
{
    t->link.prev->next = t->link.next;
    t->link.next->prev = t->link.prev;
    t->link.next = nullptr;
    t->link.prev = nullptr;
    t->slot->count--;
    t->slot = nullptr;
}

// Ticks of a period; below 1 it would re-arm into the slot being expired.
static uint32_t _vclock_period_ticks(int32_t period) { return period < 1 ? 1u : (uint32_t)period; }

// Puts t into the slot that is reached r ticks from now: the level is how
// often r must be shifted by 6 bits to be at most 63.
static void _vclock_place(VCLOCK* c, VCLOCK_TIMER* t, uint32_t r)
{
    int level = 0;
    while (r > VCLOCK_SLOTS - 1) {
        r >>= 6;
        level++;
    }
    _vclock_append(&c->slots[level][(r + c->index[level]) % VCLOCK_SLOTS], t);
}

int VCLOCK_Init(VCLOCK* c, int thread_safe)
{
    memset(c, 0, sizeof(*c));
    if (thread_safe) {
        MUTEX_InitRecursive(&c->lock);
        c->flags = VCLOCK_F_THREAD_SAFE;
    }
    for (auto& level : c->slots) {
        for (VCLOCK_SLOT& s : level) {
            _vclock_slot_clear(&s);
        }
    }
    return 0;
}

void VCLOCK_Fini(VCLOCK* c)
{
    if (c->flags & VCLOCK_F_THREAD_SAFE) {
        MUTEX_Fini(&c->lock);
    }
}

VCLOCK* VCLOCK_Create(int thread_safe)
{
    auto* c = static_cast<VCLOCK*>(MEM_Malloc(sizeof(VCLOCK), kModule, 211));
    if (c) {
        VCLOCK_Init(c, thread_safe);
    }
    return c;
}

void VCLOCK_Destroy(VCLOCK* c)
{
    if (c) {
        VCLOCK_Fini(c);
        MEM_Free(c, kModule, 224);
    }
}

int _VCLOCK_AddTimer(VCLOCK* c, VCLOCK_TIMER* t, uint32_t n)
{
    if (t->slot) {
        _vclock_unlink(t);
    }
    if (n == 0) {
        n = 1;
    }
    t->expiry = c->now + n;
    _vclock_place(c, t, n);
    return 0;
}

int VCLOCK_InitTimer(VCLOCK* c, VCLOCK_TIMER* t, uint32_t delay, int32_t period, uint32_t flags,
                     VCLOCK_TIMER_FN fn, const void* user)
{
    MUTEX_GUARD hold(_vclock_lock_of(c), kModule, kLockLine);
    t->link.next = nullptr;
    t->link.prev = nullptr;
    t->slot = nullptr;
    if (user) {
        memcpy(t->user, user, sizeof(t->user));
    }
    t->flags = flags;
    t->period = period;
    t->fn = fn;
    c->timers++;
    if (!(flags & VCLOCK_TIMER_STOPPED)) {
        _VCLOCK_AddTimer(c, t, delay + 1);
    }
    return 0;
}

VCLOCK_TIMER* VCLOCK_NewTimer(VCLOCK* c, uint32_t delay, int32_t period, uint32_t flags,
                              VCLOCK_TIMER_FN fn, const void* user)
{
    auto* t = static_cast<VCLOCK_TIMER*>(MEM_Malloc(sizeof(VCLOCK_TIMER), kModule, 296));
    if (!t) {
        return nullptr;
    }
    memset(t, 0, sizeof(*t));
    VCLOCK_InitTimer(c, t, delay, period, flags, fn, user);
    return t;
}

int _VCLOCK_DelTimer(VCLOCK* c, VCLOCK_TIMER* t)
{
    MUTEX_GUARD hold(_vclock_lock_of(c), kModule, kLockLine);
    if (!t) {
        ERR_Set(ERR_NO_SUCH, nullptr, kModule, "_VCLOCK_DelTimer", 91);
        return ERR_NO_SUCH;
    }
    if (t->slot) {
        _vclock_unlink(t);
        c->timers--;
    }
    return 0;
}

int VCLOCK_FreeTimer(VCLOCK* c, VCLOCK_TIMER* t)
{
    int rc = _VCLOCK_DelTimer(c, t);
    if (t) {
        MEM_Free(t, kModule, 307);
    }
    return rc;
}

int VCLOCK_StopTimer(VCLOCK* c, VCLOCK_TIMER* t)
{
    MUTEX_GUARD hold(_vclock_lock_of(c), kModule, kLockLine);
    if (t->slot) {
        _vclock_unlink(t);
    }
    t->flags |= VCLOCK_TIMER_STOPPED;
    return 0;
}

int VCLOCK_RestartTimer(VCLOCK* c, VCLOCK_TIMER* t, uint32_t n)
{
    MUTEX_GUARD hold(_vclock_lock_of(c), kModule, kLockLine);
    if (!(t->flags & VCLOCK_TIMER_STOPPED)) {
        return ERR_ALREADY_PROCESSED;
    }
    t->flags &= ~(uint32_t)VCLOCK_TIMER_STOPPED;
    return _VCLOCK_AddTimer(c, t, n);
}

int VCLOCK_ResetTimer(VCLOCK* c, VCLOCK_TIMER* t, uint32_t n, int32_t period)
{
    MUTEX_GUARD hold(_vclock_lock_of(c), kModule, kLockLine);
    t->period = period;
    return _VCLOCK_AddTimer(c, t, n);
}

int VCLOCK_RefreshTimer(VCLOCK* c, VCLOCK_TIMER* t)
{
    uint32_t ticks = _vclock_period_ticks(t->period);
    if (t->expiry - c->now == ticks) {
        return 0;
    }
    return VCLOCK_ResetTimer(c, t, ticks, t->period);
}

uint32_t VCLOCK_GetRemain(VCLOCK* c, VCLOCK_TIMER* t)
{
    MUTEX_GUARD hold(_vclock_lock_of(c), kModule, kLockLine);
    return t->expiry - c->now;
}

int VCLOCK_GetTimerInfo(VCLOCK* c, VCLOCK_TIMER* t, VCLOCK_TIMER_INFO* info)
{
    MUTEX_GUARD hold(_vclock_lock_of(c), kModule, kLockLine);
    info->period = t->period;
    info->fn = t->fn;
    info->flags = t->flags;
    return 0;
}

void VCLOCK_SetTimerFunc(VCLOCK_TIMER* t, VCLOCK_TIMER_FN fn, const void* user)
{
    t->fn = fn;
    if (user) {
        memcpy(t->user, user, sizeof(t->user));
    }
}

int VCLOCK_IsTimerArmed(VCLOCK_TIMER* t) { return t->slot ? 1 : 0; }

// Moves every timer of a higher-level slot that the tick has reached down
// to where its remaining ticks now put it, taking them last to first.
static void _vclock_cascade(VCLOCK* c, int level)
{
    VCLOCK_SLOT* s = &c->slots[level][c->index[level]];
    VCLOCK_LINK* link = s->head.prev;
    _vclock_slot_clear(s);
    while (link != &s->head) {
        VCLOCK_LINK* prev = link->prev;
        VCLOCK_TIMER* t = _vclock_timer_of(link);
        t->slot = nullptr;
        _vclock_place(c, t, t->expiry - c->now);
        link = prev;
    }
}

// Unlinks the next due timer of the current slot (placing a periodic one
// again) and returns it with its function in *fn; NULL when none is left.
static VCLOCK_TIMER* _vclock_take_due(VCLOCK* c, VCLOCK_TIMER_FN* fn)
{
    VCLOCK_SLOT* s = &c->slots[0][c->index[0]];
    if (_vclock_slot_empty(s)) {
        return nullptr;
    }
    VCLOCK_TIMER* t = _vclock_timer_of(s->head.prev);
    _vclock_unlink(t);
    if (t->flags & VCLOCK_TIMER_PERIODIC) {
        _VCLOCK_AddTimer(c, t, _vclock_period_ticks(t->period));
    } else {
        c->timers--;
    }
    *fn = t->fn;
    return t;
}

// The due timers' functions run without the lock, so that they may add,
// stop or restart timers themselves.
int VCLOCK_Tick(VCLOCK* c)
{
    VCLOCK_TIMER_FN fn = nullptr;
    VCLOCK_TIMER* t;
    {
        MUTEX_GUARD hold(_vclock_lock_of(c), kModule, kLockLine);
        c->now++;
        int top = 0;
        for (int level = 0; level < VCLOCK_LEVELS; level++) {
            c->index[level] = (c->index[level] + 1) % VCLOCK_SLOTS;
            if (c->index[level] != 0 || level == VCLOCK_LEVELS - 1) {
                break;
            }
            top = level + 1;
        }
        for (int level = top; level >= 1; level--) {
            _vclock_cascade(c, level);
        }
        t = _vclock_take_due(c, &fn);
    }
    while (t) {
        if (fn) {
            fn(t, t->user);
        }
        MUTEX_GUARD hold(_vclock_lock_of(c), kModule, kLockLine);
        t = _vclock_take_due(c, &fn);
    }
    return 0;
}

// ---- Time-stamp counter rate ----

uint64_t g_tsc_hz;
uint64_t g_tsc_per_ms;
uint64_t g_tsc_per_us;

static constexpr uint64_t kRateStep = 10000000;    // measured rates are rounded to 10 MHz
static constexpr uint64_t kShortSleepNs = 100000000;
static constexpr uint64_t kLongSleepNs = 1000000000;
static constexpr uint32_t kPlatformInfoMsr = 0xCE;

// Display models whose bus clock is 133 MHz.
static constexpr std::array<uint32_t, 7> kBus133Models = {26, 30, 31, 37, 44, 46, 47};

static uint64_t _vclock_round_rate(uint64_t hz)
{
    uint64_t low = hz / kRateStep * kRateStep;
    return hz - low >= kRateStep / 2 ? low + kRateStep : low;
}

// CPUID leaf 0x15: crystal * numerator / denominator. 0 when the leaf is
// missing or incomplete; *usable tells whether it was.
static uint64_t _vclock_rate_leaf15(const VCLOCK_TSC_OPS* ops, bool* usable)
{
    uint32_t r[4];
    ops->cpuid(0, r);
    *usable = false;
    if (r[0] <= 0x14) {
        return 0;
    }
    ops->cpuid(0x15, r);
    if (!r[0] || !r[1] || !r[2]) {
        return 0;
    }
    *usable = true;
    return (uint64_t)r[2] * r[1] / r[0];
}

// Bus clock in MHz from the display model and leaf 1's ECX bit 28; 0 when
// unknown.
static uint64_t _vclock_bus_mhz(const VCLOCK_TSC_OPS* ops)
{
    uint32_t r[4];
    ops->cpuid(1, r);
    uint32_t model = CPUID_DisplayModel(r[0]);
    bool bit28 = (r[2] >> 28) & 1;
    if (model >= 26 && model <= 47) {
        if (std::find(kBus133Models.begin(), kBus133Models.end(), model) != kBus133Models.end()) {
            return 133;
        }
        return bit28 ? 100 : 0;
    }
    return (bit28 || model == 0x5c || model == 0x5f) ? 100 : 0;
}

static uint64_t _vclock_rate_msr(const VCLOCK_TSC_OPS* ops)
{
    uint64_t mhz = _vclock_bus_mhz(ops);
    uint64_t info = 0;
    if (!mhz || ops->read_msr(kPlatformInfoMsr, &info) != 0) {
        return 0;
    }
    return ((info >> 8) & 0xFF) * mhz * 1000000;
}

// Counts per second over a 100 ms sleep against the raw monotonic clock.
static uint64_t _vclock_rate_short(const VCLOCK_TSC_OPS* ops)
{
    uint64_t t0 = 0, t1 = 0;
    if (ops->clock_ns(&t0) != 0) {
        return 0;
    }
    uint64_t c0 = ops->counter();
    ops->sleep_ns(kShortSleepNs);
    if (ops->clock_ns(&t1) != 0 || t1 <= t0) {
        return 0;
    }
    uint64_t c1 = ops->counter();
    unsigned __int128 hz = (unsigned __int128)(c1 - c0) * 1000000000u / (t1 - t0);
    return _vclock_round_rate(hz > UINT64_MAX ? UINT64_MAX : (uint64_t)hz);
}

// Counts over a 1 s sleep; never 0, since the rate becomes a divisor.
static uint64_t _vclock_rate_long(const VCLOCK_TSC_OPS* ops)
{
    uint64_t c0 = ops->counter();
    ops->sleep_ns(kLongSleepNs);
    uint64_t c1 = ops->counter();
    return std::max(_vclock_round_rate(c1 - c0), kRateStep);
}

uint64_t VCLOCK_GetTscHzWith(const VCLOCK_TSC_OPS* ops)
{
    bool leaf15 = false;
    uint64_t hz = _vclock_rate_leaf15(ops, &leaf15);
    if (!hz && !leaf15) {
        hz = _vclock_rate_msr(ops);
    }
    if (!hz) {
        hz = _vclock_rate_short(ops);
    }
    return hz ? hz : _vclock_rate_long(ops);
}

static int _vclock_read_msr(uint32_t reg, uint64_t* value)
{
    int fd = open("/dev/cpu/0/msr", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    ssize_t n = pread(fd, value, sizeof(*value), reg);
    close(fd);
    return n == (ssize_t)sizeof(*value) ? 0 : -1;
}

static int _vclock_clock_ns(uint64_t* ns)
{
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) {
        return -1;
    }
    *ns = (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
    return 0;
}

// Sleeps the whole time, also when a signal interrupts the sleep.
static void _vclock_sleep_ns(uint64_t ns)
{
    timespec left = {(time_t)(ns / 1000000000u), (long)(ns % 1000000000u)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static uint64_t _vclock_counter() { return VCLOCK_ReadTsc(); }

static constexpr VCLOCK_TSC_OPS kProcessorOps = {
    CPUID_Query, _vclock_read_msr, _vclock_clock_ns, _vclock_sleep_ns, _vclock_counter,
};

uint64_t VCLOCK_GetTscHz() { return VCLOCK_GetTscHzWith(&kProcessorOps); }

uint64_t VCLOCK_InitTscRate()
{
    static std::once_flag once;
    std::call_once(once, [] {
        uint64_t hz = std::max<uint64_t>(VCLOCK_GetTscHz(), 1);
        g_tsc_hz = hz;
        g_tsc_per_ms = std::max<uint64_t>(hz / 1000, 1);
        g_tsc_per_us = std::max<uint64_t>(hz / 1000000, 1);
    });
    return g_tsc_hz;
}

__attribute__((constructor(VORN_STARTUP_CLOCK))) static void _vclock_rate_init()
{
    VCLOCK_InitTscRate();
}
