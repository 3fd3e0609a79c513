// Mutex and condition wrappers.
#include "mutex_utl.h"

#include <atomic>

// The site, depth and file fields are written only by the holder but may be
// read by anyone, so every access goes through an atomic reference.
static uint16_t _mutex_site(MUTEX* m)
{
    return std::atomic_ref<uint16_t>(m->site).load(std::memory_order_relaxed);
}

static void _mutex_set_site(MUTEX* m, uint16_t site)
{
    std::atomic_ref<uint16_t>(m->site).store(site, std::memory_order_relaxed);
}

static void _mutex_add_depth(MUTEX* m, int delta)
{
    std::atomic_ref<uint16_t> depth(m->depth);
    // A plain load and store rather than an atomic add; the per-field rule that only the holder
    // writes is what keeps this consistent.
    depth.store((uint16_t)(depth.load(std::memory_order_relaxed) + delta),
                std::memory_order_relaxed);
}

static void _mutex_set_file(MUTEX* m, const char* file)
{
    std::atomic_ref<const char*>(m->file).store(file, std::memory_order_relaxed);
}

// What a successful lock call records.
static void _mutex_taken(MUTEX* m, const char* file, int line)
{
    _mutex_add_depth(m, 1);
    _mutex_set_file(m, file);
    // Keeps the INIT bit and replaces the line bits with the caller's line, masked to fit.
    _mutex_set_site(m, (uint16_t)((_mutex_site(m) & MUTEX_SITE_INIT) |
                                  ((unsigned)line & MUTEX_SITE_LINE)));
}

void MUTEX_Init(MUTEX* m)
{
    pthread_mutex_init(&m->lock, nullptr);
    // Sets the INIT bit that MUTEX_IsInit reports, keeping whatever other bits site already had.
    _mutex_set_site(m, (uint16_t)(_mutex_site(m) | MUTEX_SITE_INIT));
}

void MUTEX_InitRecursive(MUTEX* m)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    _mutex_set_site(m, (uint16_t)(_mutex_site(m) | MUTEX_SITE_INIT));
}

int MUTEX_Fini(MUTEX* m) { return pthread_mutex_destroy(&m->lock); }

int MUTEX_IsInit(MUTEX* m) { return (_mutex_site(m) & MUTEX_SITE_INIT) ? 1 : 0; }

void MUTEX_Lock(MUTEX* m, const char* file, int line)
{
    pthread_mutex_lock(&m->lock);
    _mutex_taken(m, file, line);
}

int MUTEX_TryLock(MUTEX* m, const char* file, int line)
{
    if (pthread_mutex_trylock(&m->lock) != 0) {
        return 0;
    }
    _mutex_taken(m, file, line);
    return 1;
}

int MUTEX_Unlock(MUTEX* m)
{
    // The fields are cleared while the lock is still held, so they never overwrite what the next
    // holder records.
    _mutex_set_site(m, (uint16_t)(_mutex_site(m) & MUTEX_SITE_INIT));
    _mutex_add_depth(m, -1);
    _mutex_set_file(m, nullptr);
    return pthread_mutex_unlock(&m->lock);
}

int MUTEX_GetDepth(MUTEX* m)
{
    return std::atomic_ref<uint16_t>(m->depth).load(std::memory_order_relaxed);
}

int COND_Init(pthread_cond_t* c) { return pthread_cond_init(c, nullptr); }

int COND_Fini(pthread_cond_t* c) { return pthread_cond_destroy(c); }

int COND_Wait(pthread_cond_t* c, MUTEX* m)
{
    // pthread_cond_wait releases the mutex while blocked, so depth drops for the wait and is
    // restored once the mutex is reacquired.
    _mutex_add_depth(m, -1);
    int rc = pthread_cond_wait(c, &m->lock);
    _mutex_add_depth(m, 1);
    return rc;
}

int COND_Signal(pthread_cond_t* c) { return pthread_cond_signal(c); }

int COND_Broadcast(pthread_cond_t* c) { return pthread_cond_broadcast(c); }
