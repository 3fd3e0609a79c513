// Poller: descriptor records, the wake-up pair, posted events, signals,
// close notifications and the timer settings. The loop itself belongs to
// the back end.
#include "mypoll_utl.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "err_utl.h"
#include "mem_alloc.h"
#include "signal_utl.h"
#include "socket_utl.h"
#include "vclock_utl.h"

static constexpr char kModule[] = "mypoll_utl";

// The one poller that the process-wide signal handler counts into and wakes; each
// MyPoll_SetSignalProcessor call moves it to its poller, and MyPoll_Destroy clears it only while
// it still points at the poller being destroyed.
std::atomic<MYPOLL*> g_mypoll_signal_poller{nullptr};

// ---- Clock ----

uint64_t MyPoll_Now(const MYPOLL* poller) { return poller->clock ? poller->clock() : VCLOCK_ReadTsc(); }

// A null clock makes MyPoll_Now read the TSC again.
void MyPoll_SetClock(MYPOLL* poller, MYPOLL_CLOCK clock) { poller->clock = clock; }

// ---- Wake-up pair ----

// One byte to the write end; the signal handler calls this too, so it
// makes one send and nothing else. A full socket buffer only means that a
// wake-up is pending already.
static void _mypoll_wakeup(MYPOLL* poller)
{
    // Its value is never looked at: the wake-up callback reads and discards whatever came.
    uint8_t byte = 0;
    (void)send(poller->wake_write, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

static int _mypoll_make_wakeup(MYPOLL* poller)
{
    int pair[2];
    if (_Socket_Pair(SOCK_STREAM, pair) != 0) {
        // Nothing is stored then, so the -1 that MyPoll_Create put in both ends stays.
        return -1;
    }
    // Both ends are stored before they are made non-blocking, so that MyPoll_Destroy closes them
    // when that step fails.
    poller->wake_write = pair[0];
    poller->wake_read = pair[1];
    // A blocking pair would stall the loop on a full or empty pipe; the
    // caller closes both ends.
    if (Socket_SetNonBlock(pair[0], 1) != 0 || Socket_SetNonBlock(pair[1], 1) != 0) {
        return -1;
    }
    return 0;
}

// ---- Descriptor records ----

static MYPOLL_FD* _mypoll_fd(MYPOLL* poller, int fd)
{
    // A null poller or a negative descriptor has no record.
    if (!poller || fd < 0) {
        return nullptr;
    }
    return static_cast<MYPOLL_FD*>(DARRAY_Get(poller->fds, (uint32_t)fd));
}

// Grows the table in whole steps until it has a slot for fd.
static bool _mypoll_fd_table_fit(MYPOLL* poller, int fd)
{
    if ((uint32_t)fd < DARRAY_Size(poller->fds)) {
        return true;
    }
    // With a step of 64, fd 100 gives (100 / 64 + 1) * 64 = 128 slots, so fds up to 127 fit
    // without growing again.
    uint64_t slots = ((uint64_t)fd / MYPOLL_FD_TABLE_STEP + 1) * MYPOLL_FD_TABLE_STEP;
    // Setting the last slot to null is what grows the table to that size.
    return DARRAY_Set(poller->fds, (uint32_t)(slots - 1), nullptr) == 0;
}

static MYPOLL_FD* _mypoll_get_fd_entry(MYPOLL* poller, int fd)
{
    if (!poller || fd < 0) {
        return nullptr;
    }
    // An existing record is returned as it stands: a lookup by MyPoll_SetFdTimeout or
    // MyPoll_NotifyCloseFd never resets its callback or events.
    MYPOLL_FD* rec = _mypoll_fd(poller, fd);
    if (rec) {
        return rec;
    }
    if (!_mypoll_fd_table_fit(poller, fd)) {
        return nullptr;
    }
    rec = static_cast<MYPOLL_FD*>(MEM_Malloc(sizeof(MYPOLL_FD), kModule, __LINE__));
    if (!rec) {
        return nullptr;
    }
    // A new record has no callback and no events, so the next MyPoll_SetEvent adds it to the back
    // end rather than modifying it.
    memset(rec, 0, sizeof(*rec));
    DARRAY_Set(poller->fds, (uint32_t)fd, rec);
    return rec;
}

static void _mypoll_mark_phase(MYPOLL_FD* rec, uint32_t phase)
{
    // The poller's phase flag and the record's mark must share a bit. The loop flips the poller's
    // phase after taking a batch's, so a record stamped during a batch carries the other phase,
    // and that batch's dispatch skips it.
    rec->marks = (uint16_t)((rec->marks & ~MYPOLL_FD_MARK_PHASE) | (phase & MYPOLL_FD_MARK_PHASE));
}

// ---- Back end ----

static int _mypoll_ops_attach(MYPOLL* poller)
{
    // Only the epoll back end is attached; ops stays null when creation fails, which
    // MyPoll_Destroy checks.
    const MYPOLL_OPS* ops = mypoll_epoll_GetOps();
    int rc = ops->create(poller);
    if (rc == 0) {
        poller->ops = ops;
    }
    return rc;
}

// A back end whose registrations only count from its next wait is woken
// after a successful change made while it waits.
static int _mypoll_ops_kick(MYPOLL* poller, int rc)
{
    // The epoll back end declares live registration, so it is never woken here. MYPOLL_F_AWAKE is
    // set when its wait returns and cleared before the next one.
    if (rc == 0 && !(poller->ops->kind & MYPOLL_OPS_LIVE_REGISTER) && !(poller->flags & MYPOLL_F_AWAKE)) {
        _mypoll_wakeup(poller);
    }
    return rc;
}

static int _mypoll_ops_add(MYPOLL* poller, int fd, uint32_t events, MYPOLL_CB callback)
{
    // Used when the record had no callback yet; otherwise the back end's modify is asked.
    return _mypoll_ops_kick(poller, poller->ops->add(poller, fd, events, callback));
}

static int _mypoll_ops_set(MYPOLL* poller, int fd, uint32_t events, MYPOLL_CB callback)
{
    return _mypoll_ops_kick(poller, poller->ops->modify(poller, fd, events, callback));
}

// ---- Wake-up callback ----

static int _mypoll_take_posted(MYPOLL* poller)
{
    MUTEX_Lock(&poller->mutex, kModule, __LINE__);
    uint32_t bits = poller->posted;
    // The bits are taken and cleared under the mutex, and the handler runs outside it; a post made
    // meanwhile finds the set empty and sends a fresh wake-up byte.
    poller->posted = 0;
    MUTEX_Unlock(&poller->mutex);
    return bits ? poller->post_handler(poller, bits, poller->post_user) : 0;
}

// Each slot with a handler and signals counted since the last look; the
// first negative handler result ends the step.
static int _mypoll_run_signals(MYPOLL* poller)
{
    for (int sig = 0; sig < MYPOLL_SIGNAL_MAX; sig++) {
        MYPOLL_SIGNAL_SLOT& slot = poller->signals[sig];
        // Several deliveries of one signal since the last look collapse into one handler call.
        if (!slot.handler || std::atomic_ref<uint32_t>(slot.pending).exchange(0) == 0) {
            continue;
        }
        int rc = slot.handler(sig);
        if (rc < 0) {
            // Slots after it keep their counts until the next wake-up.
            return rc;
        }
    }
    return 0;
}

static void _mypoll_run_close_notes(MYPOLL* poller)
{
    for (uint32_t fd = 0; fd < DARRAY_Size(poller->fds); fd++) {
        MYPOLL_FD* rec = static_cast<MYPOLL_FD*>(DARRAY_Get(poller->fds, fd));
        if (rec && (rec->state & MYPOLL_FD_CLOSING) && rec->callback) {
            // The flag is cleared before the callback runs, so a callback that notifies the same
            // descriptor again is notified on the next wake-up, not in this loop. A record without
            // a callback keeps its flag.
            rec->state &= (uint8_t)~MYPOLL_FD_CLOSING;
            rec->callback(poller, (int)fd, EV_ERROR, &rec->handle);
        }
    }
}

static int _mypoll_wakeup_cb(MYPOLL* poller, int fd, uint32_t, MYPOLL_USER_HANDLE*)
{
    uint8_t drain[256];
    (void)recv(fd, drain, sizeof(drain), MSG_DONTWAIT);  // level-triggered: the rest comes back
    int result = 0;
    // A negative result of either step keeps the sign bit through the OR, so the loop's dispatch
    // sees it as negative and ends; the close notifications still run.
    if (poller->post_handler) {
        result = _mypoll_take_posted(poller);
    }
    result |= _mypoll_run_signals(poller);
    _mypoll_run_close_notes(poller);
    return result;
}

// C-level handler: counts the signal for the loop and wakes it.
static void _mypoll_signal_handler(int sig)
{
    MYPOLL* poller = g_mypoll_signal_poller.load();
    if (!poller || sig < 0 || sig >= MYPOLL_SIGNAL_MAX) {
        return;
    }
    // The send may change errno, which the interrupted code must find as it was.
    int saved_errno = errno;
    std::atomic_ref<uint32_t>(poller->signals[sig].pending).fetch_add(1);
    _mypoll_wakeup(poller);
    errno = saved_errno;
}

// ---- Life ----

MYPOLL* MyPoll_Create()
{
    auto* poller = static_cast<MYPOLL*>(MEM_Malloc(sizeof(MYPOLL), kModule, __LINE__));
    if (!poller) {
        return nullptr;
    }
    memset(poller, 0, sizeof(*poller));
    poller->wake_write = -1;
    poller->wake_read = -1;
    // An interval of -1 means no timer scan, and the back end's wait then has no timeout.
    poller->interval = -1;
    // On any failure MyPoll_Destroy takes the partly built poller; the mutex is not initialised
    // yet, which is why it checks MUTEX_IsInit.
    if (_mypoll_make_wakeup(poller) != 0
        || !(poller->fds = DARRAY_Create(MYPOLL_FD_TABLE_SIZE, MYPOLL_FD_TABLE_STEP))
        || _mypoll_ops_attach(poller) != 0
        || MyPoll_SetEvent(poller, poller->wake_read, EV_READ, _mypoll_wakeup_cb, nullptr) != 0) {
        MyPoll_Destroy(poller);
        return nullptr;
    }
    MUTEX_InitRecursive(&poller->mutex);
    return poller;
}

void MyPoll_Destroy(MYPOLL* poller)
{
    if (!poller) {
        return;
    }
    MYPOLL* self = poller;
    g_mypoll_signal_poller.compare_exchange_strong(self, nullptr);
    if (poller->ops) {
        // The back end goes first, before the sockets and records it may still refer to.
        poller->ops->destroy(poller);
    }
    Socket_Close(poller->wake_write);
    Socket_Close(poller->wake_read);
    if (poller->fds) {
        for (uint32_t fd = 0; fd < DARRAY_Size(poller->fds); fd++) {
            MEM_Free(DARRAY_Take(poller->fds, fd), kModule, __LINE__);
        }
        DARRAY_Destroy(poller->fds);
    }
    if (MUTEX_IsInit(&poller->mutex)) {
        MUTEX_Fini(&poller->mutex);
    }
    MEM_Free(poller, kModule, __LINE__);
}

void MyPoll_SetDefer(MYPOLL* poller, DEFER* defer) { poller->defer = defer; }

// ---- Registrations ----

int MyPoll_SetEvent(MYPOLL* poller, int fd, uint32_t events, MYPOLL_CB callback,
                    const MYPOLL_USER_HANDLE* handle)
{
    MYPOLL_FD* rec = _mypoll_get_fd_entry(poller, fd);
    if (!rec) {
        return -1;
    }
    // The whole record is kept so that a refused change restores its callback, events, phase and
    // handle together.
    const MYPOLL_FD before = *rec;
    // A record can exist without a callback, made by a timeout or close notification, and is then
    // still unknown to the back end.
    const bool fresh = rec->callback == nullptr;
    rec->callback = callback;
    rec->events = events;
    _mypoll_mark_phase(rec, poller->flags);
    // A null handle leaves the record's handle as it was.
    if (handle) {
        rec->handle = *handle;
    }
    int rc = fresh ? _mypoll_ops_add(poller, fd, events, callback)
                   : _mypoll_ops_set(poller, fd, events, callback);
    if (rc != 0) {
        *rec = before;  // the kernel holds what it held before
    }
    return rc;
}

static int _mypoll_change_events(MYPOLL* poller, int fd, uint32_t events)
{
    MYPOLL_FD* rec = _mypoll_fd(poller, fd);
    if (!rec) {
        return -1;
    }
    // No change asks nothing of the back end.
    if (events == rec->events) {
        return 0;
    }
    rec->events = events;
    return MyPoll_SetEvent(poller, fd, events, rec->callback, nullptr);
}

int MyPoll_AddEvent(MYPOLL* poller, int fd, uint32_t bits)
{
    MYPOLL_FD* rec = _mypoll_fd(poller, fd);
    return rec ? _mypoll_change_events(poller, fd, rec->events | bits) : -1;
}

int MyPoll_DelEvent(MYPOLL* poller, int fd, uint32_t bits)
{
    MYPOLL_FD* rec = _mypoll_fd(poller, fd);
    return rec ? _mypoll_change_events(poller, fd, rec->events & ~bits) : -1;
}

int MyPoll_ModifyEvent(MYPOLL* poller, int fd, uint32_t events) { return _mypoll_change_events(poller, fd, events); }

// The record and callback remain; with an empty mask epoll still reports errors and hang-ups for
// it.
int MyPoll_DelAllEvent(MYPOLL* poller, int fd) { return MyPoll_DelEvent(poller, fd, EV_READ | EV_WRITE | EV_ERROR); }

// The descriptor's record goes; the back end is told when it must be.
static void _mypoll_forget_fd(MYPOLL* poller, int fd, bool tell_backend)
{
    if (!poller) {
        return;
    }
    if (tell_backend && poller->ops) {
        poller->ops->del(poller, fd);
    }
    if (fd >= 0) {
        // Events that the kernel still holds for fd find no record and are dropped by the
        // dispatch.
        MEM_Free(DARRAY_Take(poller->fds, (uint32_t)fd), kModule, __LINE__);
    }
}

void MyPoll_DelFd(MYPOLL* poller, int fd) { _mypoll_forget_fd(poller, fd, true); }

// epoll forgets a file once its last descriptor is closed; another back
// end is told.
void MyPoll_CloseFd(MYPOLL* poller, int fd)
{
    // Once the record is gone, events from another descriptor still open on the same file find no
    // record and are dropped.
    _mypoll_forget_fd(poller, fd, poller && poller->ops != &g_mypoll_epoll_ops);
    Socket_Close(fd);
}

MYPOLL_CB MyPoll_GetCallback(MYPOLL* poller, int fd)
{
    MYPOLL_FD* rec = _mypoll_fd(poller, fd);
    return rec ? rec->callback : nullptr;
}

MYPOLL_USER_HANDLE* MyPoll_GetUserHandle(MYPOLL* poller, int fd)
{
    MYPOLL_FD* rec = _mypoll_fd(poller, fd);
    return rec ? &rec->handle : nullptr;
}

int MyPoll_ModifyUserHandle(MYPOLL* poller, int fd, const MYPOLL_USER_HANDLE* handle)
{
    MYPOLL_FD* rec = _mypoll_fd(poller, fd);
    if (!rec) {
        ERR_Set(ERR_NOT_FOUND, nullptr, kModule, "MyPoll_ModifyUserHandle", 386);
        return ERR_NOT_FOUND;
    }
    // A null handle changes nothing and still succeeds.
    if (handle) {
        rec->handle = *handle;
    }
    return 0;
}

// ---- Idle timeouts ----

int MyPoll_SetFdTimeout(MYPOLL* poller, int fd, uint32_t seconds)
{
    MYPOLL_FD* rec = _mypoll_get_fd_entry(poller, fd);
    if (!rec) {
        return -1;
    }
    // Zero disarms but keeps the old timeout. Arming restarts the idle count from now: with 30
    // seconds, the first timer scan after more than 30 seconds of no refresh sends EV_TIMEOUT. A
    // record without a callback is never scanned.
    if (seconds) {
        rec->state |= MYPOLL_FD_ARMED;
        rec->idle_timeout = seconds;
        rec->last_active = MyPoll_Now(poller);
    } else {
        rec->state &= (uint8_t)~MYPOLL_FD_ARMED;
    }
    return 0;
}

int MyPoll_SetFdTimeoutRefresh(MYPOLL* poller, int fd, int on)
{
    MYPOLL_FD* rec = _mypoll_get_fd_entry(poller, fd);
    if (!rec) {
        return -1;
    }
    // On, each dispatched event resets the idle count; off, it runs from the arming alone.
    rec->state = (uint8_t)((rec->state & ~MYPOLL_FD_REFRESH) | ((on & 1) ? MYPOLL_FD_REFRESH : 0));
    return 0;
}

// ---- Timer ----

int MyPoll_SetTimeout(MYPOLL* poller, int ms)
{
    // The interval is also the wait's timeout, so the wake-up makes a wait under the old value
    // return and start over with the new one.
    if (ms != poller->interval) {
        poller->interval = ms;
        // The first scan then comes a full interval later.
        poller->last_scan = MyPoll_Now(poller);
        _mypoll_wakeup(poller);
    }
    return 0;
}

int MyPoll_ClearTimeout(MYPOLL* poller)
{
    if (poller->interval >= 0) {
        poller->interval = -1;
        _mypoll_wakeup(poller);
    }
    return 0;
}

int MyPoll_AddTimeoutProcesser(MYPOLL* poller, MYPOLL_TIMEOUT_PROCESSOR processor, void* arg)
{
    // The first free slot is taken; the same pair may be added twice and then runs twice per scan.
    for (int i = 0; i < MYPOLL_PROCESSOR_MAX; i++) {
        if (!poller->processors[i]) {
            poller->processors[i] = processor;
            poller->processor_args[i] = arg;
            return 0;
        }
    }
    ERR_Set(ERR_FULL, nullptr, kModule, "MyPoll_AddTimeoutProcesser", 533);
    return ERR_FULL;
}

int MyPoll_DelTimeoutProcesser(MYPOLL* poller, MYPOLL_TIMEOUT_PROCESSOR processor, void* arg)
{
    for (int i = 0; i < MYPOLL_PROCESSOR_MAX; i++) {
        // Every slot holding this pair is cleared; none matching still returns 0.
        if (poller->processors[i] == processor && poller->processor_args[i] == arg) {
            poller->processors[i] = nullptr;
            poller->processor_args[i] = nullptr;
        }
    }
    return 0;
}

// ---- Posted events, signals, close notifications ----

int MyPoll_SetPostHandler(MYPOLL* poller, MYPOLL_POST_HANDLER handler, const void* user)
{
    poller->post_handler = handler;
    // A null user keeps the bytes copied before.
    if (user) {
        memcpy(poller->post_user, user, MYPOLL_USER_SIZE);
    }
    return 0;
}

int MyPoll_PostEvent(MYPOLL* poller, uint32_t bits)
{
    if (!poller) {
        return 0;
    }
    MUTEX_Lock(&poller->mutex, kModule, __LINE__);
    uint32_t before = poller->posted;
    poller->posted |= bits;
    MUTEX_Unlock(&poller->mutex);
    // Only the change from nothing posted needs a byte: the wake-up callback takes every bit at
    // once.
    if (before == 0) {
        _mypoll_wakeup(poller);
    }
    return 0;
}

int MyPoll_SetSignalProcessor(MYPOLL* poller, int sig, MYPOLL_SIGNAL_HANDLER handler)
{
    if (sig < 0 || sig >= MYPOLL_SIGNAL_MAX) {
        ERR_Set(ERR_OUT_OF_RANGE, nullptr, kModule, "MyPoll_SetSignalProcessor", 509);
        return ERR_OUT_OF_RANGE;
    }
    MYPOLL_SIGNAL_HANDLER old = poller->signals[sig].handler;
    // The global moves to this poller before the install, and stays there when it fails.
    g_mypoll_signal_poller = poller;
    poller->signals[sig].handler = handler;
    if (SIGNAL_Install(sig, 0, _mypoll_signal_handler) == SIG_ERR) {
        poller->signals[sig].handler = old;  // a signal that cannot be caught is never counted
        ERR_Set(ERR_ERROR, nullptr, kModule, "MyPoll_SetSignalProcessor", __LINE__);
        return ERR_ERROR;
    }
    return 0;
}

int MyPoll_NotifyCloseFd(MYPOLL* poller, int fd)
{
    if (fd < 0) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "MyPoll_NotifyCloseFd", 278);
        return ERR_ERROR;
    }
    // A record is made if the descriptor has none, but only a record with a callback is notified.
    MYPOLL_FD* rec = _mypoll_get_fd_entry(poller, fd);
    if (!rec) {
        return -1;
    }
    rec->state |= MYPOLL_FD_CLOSING;
    // The notification runs in the wake-up callback, after posted events and signals.
    _mypoll_wakeup(poller);
    return 0;
}

// ---- Loop ----

int MyPoll_Run(MYPOLL* poller) { return poller->ops->run(poller); }

// The loop checks this between dispatches of one batch and clears it before the next wait, so only
// the rest of the current batch is skipped.
void MyPoll_BreakDispatch(MYPOLL* poller) { poller->flags |= MYPOLL_F_STOP; }

bool MyPoll_BatchHolds(MYPOLL* poller, int fd)
{
    // Another back end always answers true; epoll answers whether fd still has an event later in
    // the current batch.
    return poller->ops != &g_mypoll_epoll_ops || mypoll_epoll_BatchHolds(poller, fd);
}
