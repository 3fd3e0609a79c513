// The poller's epoll back end: registrations as epoll_ctl calls, and the
// loop that waits, runs the timer scan and dispatches ready descriptors.
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "err_utl.h"
#include "mem_alloc.h"
#include "mypoll_utl.h"
#include "vclock_utl.h"

static constexpr char kModule[] = "mypoll_epoll";

static constexpr int kEpollBatch = 64;
static constexpr int kEpollSizeHint = 65535;

static MYPOLL_EPOLL* _mypoll_epoll_of(MYPOLL* poller) { return static_cast<MYPOLL_EPOLL*>(poller->backend); }

static int _mypoll_epoll_create(MYPOLL* poller)
{
    auto* ep = static_cast<MYPOLL_EPOLL*>(MEM_Malloc(sizeof(MYPOLL_EPOLL), kModule, __LINE__));
    if (!ep) {
        ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "_mypoll_epoll_create", __LINE__);
        return ERR_NO_MEMORY;
    }
    memset(ep, 0, sizeof(*ep));
    ep->epfd = epoll_create(kEpollSizeHint);
    if (ep->epfd < 0) {
        MEM_Free(ep, kModule, __LINE__);
        ERR_Set(ERR_CAN_NOT_OPEN, nullptr, kModule, "_mypoll_epoll_create", __LINE__);
        return ERR_CAN_NOT_OPEN;
    }
    ep->poller = poller;
    poller->backend = ep;
    return 0;
}

static void _mypoll_epoll_destroy(MYPOLL* poller)
{
    MYPOLL_EPOLL* ep = _mypoll_epoll_of(poller);
    if (!ep) {
        return;
    }
    if (ep->epfd >= 0) {
        close(ep->epfd);
    }
    MEM_Free(ep, kModule, __LINE__);
    poller->backend = nullptr;
}

// Only read and write interest reaches the kernel; epoll always reports
// errors and hang-ups, and no edge-triggered flag is set.
static uint32_t _mypoll_epoll_mask(uint32_t events)
{
    return ((events & EV_READ) ? (uint32_t)EPOLLIN : 0u) | ((events & EV_WRITE) ? (uint32_t)EPOLLOUT : 0u);
}

// The back end's bits in a descriptor's record: the interest that the
// kernel holds for it (valid once it was added), whether it waits in the
// queue of the current pass, and whether it was registered during the pass
// and waits there to be added.
enum : uint8_t {
    kKernelRead = 1,
    kKernelWrite = 2,
    kKernelInterest = kKernelRead | kKernelWrite,
    kKernelAdded = 4,
    kKernelQueued = 8,
    kKernelAddDue = 16,
};

static uint8_t _mypoll_epoll_interest(uint32_t events)
{
    return (uint8_t)(((events & EV_READ) ? kKernelRead : 0) | ((events & EV_WRITE) ? kKernelWrite : 0));
}

static MYPOLL_FD* _mypoll_epoll_record(MYPOLL* poller, int fd)
{
    return fd < 0 ? nullptr : static_cast<MYPOLL_FD*>(DARRAY_Get(poller->fds, (uint32_t)fd));
}

// After a successful call the record holds what the kernel now holds.
static void _mypoll_epoll_note(MYPOLL_FD* rec, uint32_t events)
{
    if (rec) {
        rec->backend = (uint8_t)((rec->backend & kKernelQueued) | kKernelAdded | _mypoll_epoll_interest(events));
    }
}

static int _mypoll_epoll_raw_ctl(const MYPOLL_EPOLL* ep, int op, int fd, uint32_t events)
{
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = _mypoll_epoll_mask(events);
    ev.data.u64 = (uint32_t)fd;
    return epoll_ctl(ep->epfd, op, fd, &ev) == 0 ? 0 : -errno;
}

// A kernel refusal comes back as the negated errno.
static int _mypoll_epoll_ctl(MYPOLL* poller, int op, int fd, uint32_t events, const char* function, int line)
{
    MYPOLL_EPOLL* ep = _mypoll_epoll_of(poller);
    if (!ep) {
        ERR_Set(ERR_BAD_PARAMS, nullptr, kModule, function, line);
        return ERR_BAD_PARAMS;
    }
    int rc = _mypoll_epoll_raw_ctl(ep, op, fd, events);
    if (rc != 0) {
        ERR_Set(rc, nullptr, kModule, function, __LINE__);
        return rc;
    }
    _mypoll_epoll_note(_mypoll_epoll_record(poller, fd), events);
    return 0;
}

// A descriptor registered during the pass is added with the interest its
// record holds by now. One that the kernel refuses is reported to its
// callback as an error by the close notification of the next pass.
static void _mypoll_epoll_flush_add(MYPOLL* poller, MYPOLL_EPOLL* ep, int fd, MYPOLL_FD* rec)
{
    rec->backend &= (uint8_t)~kKernelAddDue;
    if (_mypoll_epoll_raw_ctl(ep, EPOLL_CTL_ADD, fd, rec->events) == 0) {
        _mypoll_epoll_note(rec, rec->events);
    } else {
        MyPoll_NotifyCloseFd(poller, fd);
    }
}

// Brings the kernel's interest for every queued descriptor in line with
// its record; one whose record went away or changed back needs nothing.
// A descriptor closed behind the poller's back is refused by the kernel,
// which no caller hears of at this point.
static void _mypoll_epoll_flush(MYPOLL* poller, MYPOLL_EPOLL* ep)
{
    for (uint32_t i = 0; i < ep->queued; i++) {
        MYPOLL_FD* rec = _mypoll_epoll_record(poller, ep->queue[i]);
        if (!rec || !(rec->backend & kKernelQueued)) {
            continue;
        }
        rec->backend &= (uint8_t)~kKernelQueued;
        if (rec->backend & kKernelAddDue) {
            _mypoll_epoll_flush_add(poller, ep, ep->queue[i], rec);
            continue;
        }
        uint8_t want = _mypoll_epoll_interest(rec->events);
        if ((rec->backend & kKernelInterest) != want
            && _mypoll_epoll_raw_ctl(ep, EPOLL_CTL_MOD, ep->queue[i], rec->events) == 0) {
            _mypoll_epoll_note(rec, rec->events);
        }
    }
    ep->queued = 0;
}

// A change made during a pass waits for the flush before the next wait, so
// that interest taken away and given back within one pass costs nothing.
static void _mypoll_epoll_queue(MYPOLL* poller, MYPOLL_EPOLL* ep, int fd, MYPOLL_FD* rec)
{
    if (rec->backend & kKernelQueued) {
        return;
    }
    if (ep->queued == MYPOLL_EPOLL_QUEUE_MAX) {
        _mypoll_epoll_flush(poller, ep);
    }
    rec->backend |= kKernelQueued;
    ep->queue[ep->queued++] = fd;
}

// A descriptor registered during a pass is added before the next wait,
// with the interest that the rest of the pass left it.
int mypoll_epoll_Add(MYPOLL* poller, int fd, uint32_t events, MYPOLL_CB)
{
    MYPOLL_EPOLL* ep = _mypoll_epoll_of(poller);
    MYPOLL_FD* rec = ep && ep->in_pass ? _mypoll_epoll_record(poller, fd) : nullptr;
    if (rec && rec->events == events && !(rec->backend & kKernelAdded)) {
        rec->backend |= kKernelAddDue;
        _mypoll_epoll_queue(poller, ep, fd, rec);
        return 0;
    }
    return _mypoll_epoll_ctl(poller, EPOLL_CTL_ADD, fd, events, "mypoll_epoll_Add", 77);
}

// The kernel is asked only when the interest it holds differs from the
// wanted one; during a pass, only once before the next wait.
int mypoll_epoll_Set(MYPOLL* poller, int fd, uint32_t events, MYPOLL_CB)
{
    MYPOLL_EPOLL* ep = _mypoll_epoll_of(poller);
    MYPOLL_FD* rec = ep ? _mypoll_epoll_record(poller, fd) : nullptr;
    if (rec && (rec->backend & kKernelAddDue) && rec->events == events) {
        return 0;  // the add before the next wait takes the record's interest
    }
    if (!rec || !(rec->backend & kKernelAdded) || rec->events != events) {
        return _mypoll_epoll_ctl(poller, EPOLL_CTL_MOD, fd, events, "mypoll_epoll_Set", 109);
    }
    if (ep->in_pass) {
        _mypoll_epoll_queue(poller, ep, fd, rec);
        return 0;
    }
    if ((rec->backend & kKernelInterest) == _mypoll_epoll_interest(events)) {
        return 0;
    }
    return _mypoll_epoll_ctl(poller, EPOLL_CTL_MOD, fd, events, "mypoll_epoll_Set", 109);
}

static void _mypoll_epoll_del(MYPOLL* poller, int fd)
{
    MYPOLL_EPOLL* ep = _mypoll_epoll_of(poller);
    if (!ep) {
        return;
    }
    MYPOLL_FD* rec = _mypoll_epoll_record(poller, fd);
    if (rec && (rec->backend & kKernelAddDue)) {
        rec->backend &= (uint8_t)~kKernelAddDue;  // the kernel never heard of it
        return;
    }
    epoll_event ev;
    ev.events = 0xFFFFFFFFu;
    ev.data.u64 = (uint32_t)fd;
    (void)epoll_ctl(ep->epfd, EPOLL_CTL_DEL, fd, &ev);  // a descriptor already closed is gone anyway
    if (rec) {
        rec->backend &= (uint8_t)~(kKernelAdded | kKernelInterest);
    }
}

// ---- Timer scan ----

// EV_TIMEOUT to every record with a callback whose idle time is strictly
// longer than its timeout. A stamp later than the reading counts as no
// idle time at all.
static void _mypoll_epoll_scan_idle(MYPOLL* poller)
{
    for (uint32_t fd = 0; fd < DARRAY_Size(poller->fds); fd++) {
        auto* rec = static_cast<MYPOLL_FD*>(DARRAY_Get(poller->fds, fd));
        if (!rec || !(rec->state & MYPOLL_FD_ARMED) || !rec->callback) {
            continue;
        }
        uint64_t now = MyPoll_Now(poller);
        uint64_t idle = now > rec->last_active ? now - rec->last_active : 0;
        if (idle > (uint64_t)rec->idle_timeout * g_tsc_hz) {
            rec->callback(poller, (int)fd, EV_TIMEOUT, &rec->handle);
        }
    }
}

static void _mypoll_epoll_check_timers(MYPOLL* poller)
{
    if (poller->interval < 0) {
        return;
    }
    uint64_t now = MyPoll_Now(poller);
    if (now - poller->last_scan < (uint64_t)poller->interval * g_tsc_per_ms) {
        return;
    }
    poller->last_scan = now;
    DEFER* defer = poller->defer;
    int section = defer ? DEFER_Enter(defer) : 0;
    for (int i = 0; i < MYPOLL_PROCESSOR_MAX; i++) {
        if (poller->processors[i]) {
            poller->processors[i](poller, poller->processor_args[i]);
        }
    }
    _mypoll_epoll_scan_idle(poller);
    if (defer) {
        DEFER_Leave(defer, section);
    }
}

// ---- Dispatch ----

// Only a record still carrying this batch's phase gets the event: one
// deleted, replaced or re-registered during the batch carries the other.
static int _mypoll_epoll_dispatch(MYPOLL* poller, int fd, uint32_t events, uint32_t phase)
{
    auto* rec = static_cast<MYPOLL_FD*>(DARRAY_Get(poller->fds, (uint32_t)fd));
    if (!rec || (rec->marks & MYPOLL_FD_MARK_PHASE) != phase || !rec->callback) {
        return 0;
    }
    if (rec->state & MYPOLL_FD_REFRESH) {
        rec->last_active = MyPoll_Now(poller);
    }
    DEFER* defer = poller->defer;
    int section = defer ? DEFER_Enter(defer) : 0;
    int rc = rec->callback(poller, fd, events, &rec->handle);
    if (defer) {
        DEFER_Leave(defer, section);
    }
    return rc;
}

static void _mypoll_epoll_mark_batch(MYPOLL* poller, const epoll_event* events, int n, uint32_t phase)
{
    for (int i = 0; i < n; i++) {
        auto* rec = static_cast<MYPOLL_FD*>(DARRAY_Get(poller->fds, (uint32_t)events[i].data.u64));
        if (rec) {
            rec->marks = (uint16_t)((rec->marks & ~MYPOLL_FD_MARK_PHASE) | phase);
        }
    }
}

bool mypoll_epoll_BatchHolds(MYPOLL* poller, int fd)
{
    const MYPOLL_EPOLL* ep = _mypoll_epoll_of(poller);
    if (!ep || !ep->batch) {
        return false;
    }
    for (int i = ep->batch_next; i < ep->batch_count; i++) {
        if (ep->batch[i].data.u64 == (uint32_t)fd) {
            return true;
        }
    }
    return false;
}

// The changes of the pass reach the kernel; what follows asks at once.
static void _mypoll_epoll_end_pass(MYPOLL* poller, MYPOLL_EPOLL* ep)
{
    _mypoll_epoll_flush(poller, ep);
    ep->in_pass = 0;
    ep->batch = nullptr;
}

static int _mypoll_epoll_loop(MYPOLL* poller)
{
    MYPOLL_EPOLL* ep = _mypoll_epoll_of(poller);
    epoll_event events[kEpollBatch];
    for (;;) {
        poller->flags &= ~(uint32_t)(MYPOLL_F_STOP | MYPOLL_F_AWAKE);
        _mypoll_epoll_end_pass(poller, ep);
        int n = epoll_wait(ep->epfd, events, kEpollBatch, poller->interval);
        poller->flags |= MYPOLL_F_AWAKE;
        if (n < 0) {
            continue;
        }
        ep->in_pass = 1;
        ep->batch = events;
        ep->batch_next = 0;
        ep->batch_count = n;
        _mypoll_epoll_check_timers(poller);
        uint32_t phase = poller->flags & MYPOLL_F_PHASE;
        poller->flags ^= MYPOLL_F_PHASE;
        _mypoll_epoll_mark_batch(poller, events, n, phase);
        for (int i = 0; i < n && !(poller->flags & MYPOLL_F_STOP); i++) {
            ep->batch_next = i + 1;
            int rc = _mypoll_epoll_dispatch(poller, (int)(uint32_t)events[i].data.u64, events[i].events, phase);
            if (rc < 0) {
                _mypoll_epoll_end_pass(poller, ep);
                return rc;
            }
        }
    }
}

const MYPOLL_OPS g_mypoll_epoll_ops = {
    MYPOLL_OPS_LIVE_REGISTER,
    _mypoll_epoll_create,
    _mypoll_epoll_destroy,
    mypoll_epoll_Add,
    mypoll_epoll_Set,
    _mypoll_epoll_del,
    _mypoll_epoll_loop,
};

const MYPOLL_OPS* mypoll_epoll_GetOps() { return &g_mypoll_epoll_ops; }
