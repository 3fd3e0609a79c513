// The service's event loop: registered descriptors with their callbacks,
// idle timeouts and a periodic timer, events posted from other threads and
// signals turned into calls inside the loop. The waiting is done by a back
// end reached through MYPOLL_OPS; epoll (mypoll_epoll) is the only one.
#pragma once

#include <stdint.h>

#include <atomic>

#include "darray_utl.h"
#include "defer_utl.h"
#include "event_bits.h"
#include "mutex_utl.h"

#define MYPOLL_PROCESSOR_MAX 32
#define MYPOLL_SIGNAL_MAX 32
#define MYPOLL_USER_SIZE 32
#define MYPOLL_FD_TABLE_SIZE 1024
#define MYPOLL_FD_TABLE_STEP 128

struct MYPOLL;

// 32 bytes that the registrant hands in; the poller keeps a copy in the
// descriptor's record and never looks inside.
union MYPOLL_USER_HANDLE {
    uint8_t bytes[MYPOLL_USER_SIZE];
    uint64_t u64[4];
    void* ptr[4];
};
static_assert(sizeof(MYPOLL_USER_HANDLE) == 32);

// A negative result ends MyPoll_Run with that value; others are ignored.
// handle points at the copy in the descriptor's record.
typedef int (*MYPOLL_CB)(MYPOLL* poller, int fd, uint32_t events, MYPOLL_USER_HANDLE* handle);
typedef void (*MYPOLL_TIMEOUT_PROCESSOR)(MYPOLL* poller, void* arg);
typedef int (*MYPOLL_POST_HANDLER)(MYPOLL* poller, uint32_t bits, void* user);
typedef int (*MYPOLL_SIGNAL_HANDLER)(int sig);
// Reads the time-stamp counter, or whatever stands in for it.
typedef uint64_t (*MYPOLL_CLOCK)();

enum {
    MYPOLL_OPS_LIVE_REGISTER = 1,  // kind bit: registrations take effect while the loop waits
};

// A back end, in slot order.
struct MYPOLL_OPS {
    uint32_t kind;
    int (*create)(MYPOLL* poller);
    void (*destroy)(MYPOLL* poller);
    int (*add)(MYPOLL* poller, int fd, uint32_t events, MYPOLL_CB callback);
    int (*modify)(MYPOLL* poller, int fd, uint32_t events, MYPOLL_CB callback);
    void (*del)(MYPOLL* poller, int fd);
    int (*run)(MYPOLL* poller);
};

enum {
    MYPOLL_F_STOP = 1,       // drop the rest of the current batch
    MYPOLL_F_AWAKE = 2,      // the loop is outside its wait
    MYPOLL_F_PHASE = 4,      // phase of the current batch
};

enum {
    MYPOLL_FD_ARMED = 1,     // idle timeout armed
    MYPOLL_FD_CLOSING = 2,   // close notification pending
    MYPOLL_FD_REFRESH = 4,   // every dispatched event restamps the activity
};

#define MYPOLL_FD_MARK_PHASE 4u

// The record of one descriptor; allocated zeroed on first use.
struct MYPOLL_FD {
    uint32_t events;         // registered event bits
    uint16_t marks;          // MYPOLL_FD_MARK_PHASE: phase of the last registration or readiness
    uint8_t state;           // MYPOLL_FD_*
    uint8_t backend;         // the back end's own bits (what the kernel holds)
    uint32_t idle_timeout;   // seconds
    uint64_t last_active;    // counter reading
    MYPOLL_CB callback;
    MYPOLL_USER_HANDLE handle;
};

// One slot per signal number 0..31. pending is shared with the C-level
// signal handler and only ever touched atomically.
struct MYPOLL_SIGNAL_SLOT {
    uint32_t pending;
    MYPOLL_SIGNAL_HANDLER handler;
};

struct MYPOLL {
    const MYPOLL_OPS* ops;          // set once the back end's create succeeded
    void* backend;                  // the back end's record
    DEFER* defer;                   // deferred-free context of the callbacks; NULL = none
    int32_t wake_write;             // wake-up pair: written here ...
    int32_t wake_read;              // ... and read by the loop; -1 until made
    uint32_t flags;                 // MYPOLL_F_*
    int32_t interval;               // timer interval in ms, -1 = none; also the wait's time-out
    uint64_t last_scan;             // counter reading of the last timer scan
    MYPOLL_TIMEOUT_PROCESSOR processors[MYPOLL_PROCESSOR_MAX];
    void* processor_args[MYPOLL_PROCESSOR_MAX];
    MYPOLL_POST_HANDLER post_handler;
    uint8_t post_user[MYPOLL_USER_SIZE];
    uint32_t posted;                // posted bits not yet handled, under mutex
    MUTEX mutex;                    // recursive
    MYPOLL_SIGNAL_SLOT signals[MYPOLL_SIGNAL_MAX];
    DARRAY* fds;                    // MYPOLL_FD pointers indexed by descriptor
    MYPOLL_CLOCK clock;             // time source; VCLOCK_ReadTsc unless replaced
};

// The poller whose signal slots the C-level signal handler counts.
extern std::atomic<MYPOLL*> g_mypoll_signal_poller;

MYPOLL* MyPoll_Create();
void MyPoll_Destroy(MYPOLL* poller);
void MyPoll_SetDefer(MYPOLL* poller, DEFER* defer);

// The time source of every timeout, scan and activity stamp; NULL restores
// the time-stamp counter. Readings are in counter ticks (g_tsc_hz a second).
void MyPoll_SetClock(MYPOLL* poller, MYPOLL_CLOCK clock);
uint64_t MyPoll_Now(const MYPOLL* poller);

// Registrations. handle (32 bytes) is copied when not NULL.
int MyPoll_SetEvent(MYPOLL* poller, int fd, uint32_t events, MYPOLL_CB callback,
                    const MYPOLL_USER_HANDLE* handle);
int MyPoll_AddEvent(MYPOLL* poller, int fd, uint32_t bits);
int MyPoll_DelEvent(MYPOLL* poller, int fd, uint32_t bits);
int MyPoll_ModifyEvent(MYPOLL* poller, int fd, uint32_t events);
int MyPoll_DelAllEvent(MYPOLL* poller, int fd);
void MyPoll_DelFd(MYPOLL* poller, int fd);
// The record goes and the descriptor is closed. The caller holds the
// only reference to its file (no dup, and not inherited by a child), so
// that the kernel drops the registration with the file, without a delete.
void MyPoll_CloseFd(MYPOLL* poller, int fd);
MYPOLL_CB MyPoll_GetCallback(MYPOLL* poller, int fd);
MYPOLL_USER_HANDLE* MyPoll_GetUserHandle(MYPOLL* poller, int fd);
int MyPoll_ModifyUserHandle(MYPOLL* poller, int fd, const MYPOLL_USER_HANDLE* handle);

// Idle timeouts
int MyPoll_SetFdTimeout(MYPOLL* poller, int fd, uint32_t seconds);
int MyPoll_SetFdTimeoutRefresh(MYPOLL* poller, int fd, int on);

// The periodic timer and its processors
int MyPoll_SetTimeout(MYPOLL* poller, int ms);
int MyPoll_ClearTimeout(MYPOLL* poller);
int MyPoll_AddTimeoutProcesser(MYPOLL* poller, MYPOLL_TIMEOUT_PROCESSOR processor, void* arg);
// Empties every slot that holds processor with arg (another user's slots of
// the same processor stay).
int MyPoll_DelTimeoutProcesser(MYPOLL* poller, MYPOLL_TIMEOUT_PROCESSOR processor, void* arg);

// Posted events (from any thread), signals and close notifications
int MyPoll_SetPostHandler(MYPOLL* poller, MYPOLL_POST_HANDLER handler, const void* user);
int MyPoll_PostEvent(MYPOLL* poller, uint32_t bits);
int MyPoll_SetSignalProcessor(MYPOLL* poller, int sig, MYPOLL_SIGNAL_HANDLER handler);
int MyPoll_NotifyCloseFd(MYPOLL* poller, int fd);

// Runs the loop; returns only the first negative callback result.
int MyPoll_Run(MYPOLL* poller);
void MyPoll_BreakDispatch(MYPOLL* poller);
// Whether an event of the current batch still to be dispatched names fd
// (none outside a batch); true when the back end cannot tell.
bool MyPoll_BatchHolds(MYPOLL* poller, int fd);

// ---- The epoll back end (mypoll_epoll) ----

#define MYPOLL_EPOLL_QUEUE_MAX 256

// Record of the back end: the owning poller and the epoll descriptor, then
// the interest changes made by callbacks of the current pass, which reach
// the kernel once, just before the next wait.
struct MYPOLL_EPOLL {
    MYPOLL* poller;
    int32_t epfd;
    uint32_t in_pass;                        // 1 from the end of a wait to the flush before the next
    const struct epoll_event* batch;         // the events of the current pass; NULL outside one
    int32_t batch_next;                      // the first of them not dispatched yet
    int32_t batch_count;
    uint32_t queued;                         // entries in queue
    int32_t queue[MYPOLL_EPOLL_QUEUE_MAX];   // descriptors whose interest may differ from the kernel's
};

extern const MYPOLL_OPS g_mypoll_epoll_ops;
const MYPOLL_OPS* mypoll_epoll_GetOps();
int mypoll_epoll_Add(MYPOLL* poller, int fd, uint32_t events, MYPOLL_CB callback);
int mypoll_epoll_Set(MYPOLL* poller, int fd, uint32_t events, MYPOLL_CB callback);
bool mypoll_epoll_BatchHolds(MYPOLL* poller, int fd);
