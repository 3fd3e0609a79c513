// Lets a test act at the moments its threads meet on one pthread mutex, to
// force an order between them instead of hoping for it. A program linked
// with
//
//   LINKER:--wrap=pthread_mutex_lock,--wrap=pthread_mutex_unlock
//
// (tests/CMakeLists.txt) sends every such call of its own code (the
// project's libraries included) through here; each goes on to the C
// library's own.
//
//   tarn_test::LockProbe probe(&relay.mutex.lock);
//   probe.OnWait([&] { blocked = true; });         // a thread finds it held by another
//   probe.OnRelease(loop_thread, [&] { ... });     // once, after that thread gives it back
//
// A hook runs on the thread that met the mutex, which holds nothing of it
// then; what it does with the mutex itself is not seen again. One probe at
// a time; it watches until it goes.
#pragma once

#include <pthread.h>

#include <functional>
#include <thread>

namespace tarn_test {

class LockProbe {
public:
    explicit LockProbe(pthread_mutex_t* mutex);
    ~LockProbe();
    LockProbe(const LockProbe&) = delete;
    LockProbe& operator=(const LockProbe&) = delete;

    // fn runs each time a thread is about to wait for the mutex because
    // another thread holds it, before it waits.
    void OnWait(std::function<void()> fn);
    // fn runs once, on thread, right after thread next gives the mutex
    // back (every level of it, for a recursive one, or any one level).
    void OnRelease(std::thread::id thread, std::function<void()> fn);
};

}  // namespace tarn_test
