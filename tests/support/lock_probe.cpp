// The mutex wrappers of lock_probe.h.
#include "lock_probe.h"

#include <errno.h>

#include <atomic>

extern "C" int __real_pthread_mutex_lock(pthread_mutex_t* mutex);
extern "C" int __real_pthread_mutex_unlock(pthread_mutex_t* mutex);

namespace {

// The watched mutex and the hooks, set while no other thread can meet it
// through a hook (the test arms them, then lets the threads go).
std::atomic<pthread_mutex_t*> g_watched{nullptr};
std::function<void()> g_on_wait;
std::function<void()> g_on_release;
std::thread::id g_release_thread;
std::atomic<bool> g_release_armed{false};

// A hook's own calls of the mutex wrappers pass straight through.
thread_local bool t_in_hook = false;

void _run_hook(const std::function<void()>& fn)
{
    t_in_hook = true;
    fn();
    t_in_hook = false;
}

}  // namespace

extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex)
{
    if (mutex == g_watched.load() && !t_in_hook && g_on_wait) {
        const int rc = pthread_mutex_trylock(mutex);
        if (rc != EBUSY) {
            return rc;   // taken (or refused) without waiting
        }
        _run_hook(g_on_wait);
    }
    return __real_pthread_mutex_lock(mutex);
}

extern "C" int __wrap_pthread_mutex_unlock(pthread_mutex_t* mutex)
{
    const int rc = __real_pthread_mutex_unlock(mutex);
    if (mutex == g_watched.load() && !t_in_hook && g_release_armed.load()
        && std::this_thread::get_id() == g_release_thread && g_release_armed.exchange(false)) {
        _run_hook(g_on_release);
    }
    return rc;
}

namespace tarn_test {

LockProbe::LockProbe(pthread_mutex_t* mutex) { g_watched = mutex; }

LockProbe::~LockProbe()
{
    g_watched = nullptr;
    g_release_armed = false;
    g_on_wait = nullptr;
    g_on_release = nullptr;
}

void LockProbe::OnWait(std::function<void()> fn) { g_on_wait = std::move(fn); }

void LockProbe::OnRelease(std::thread::id thread, std::function<void()> fn)
{
    g_on_release = std::move(fn);
    g_release_thread = thread;
    g_release_armed = true;
}

}  // namespace tarn_test
