// A poller's loop (MyPoll_Run, the service program's loop) on a thread of
// its own, for tests that run the relay in their process. The loop watches
// one end of a socket pair: a 'q' written to the other end ends the loop, a
// 'p' parks it inside that callback until the test has done what it does
// while the loop stands still (Paused), which needs no new thread or
// descriptor. Given a place to run in (a namespace's Within, a lossy
// link's RunIn), the loop runs there, so that the sockets its callbacks
// make belong there.
//
//   tarn_test::LoopThread loop(poller);
//   loop.Start();
//   int n = loop.Paused([&] { return CountSomething(); });
//
// Header only: the poller is the relay's, which only relay tests link.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "mypoll_utl.h"

namespace tarn_test {

class LoopThread {
public:
    static constexpr int kStopped = -1000;
    // Runs its argument where the loop belongs.
    using Within = std::function<void(const std::function<void()>&)>;

    explicit LoopThread(MYPOLL* p, Within within = {}) : p_(p), within_(std::move(within))
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl_) == 0) {
            MYPOLL_USER_HANDLE h = {};
            h.ptr[0] = this;
            MyPoll_SetEvent(p_, ctl_[1], EV_READ, ControlCb, &h);
        }
    }
    ~LoopThread()
    {
        Stop();
        MyPoll_DelFd(p_, ctl_[1]);
        close(ctl_[0]);
        close(ctl_[1]);
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    void Start()
    {
        if (t_.joinable()) {
            return;
        }
        t_ = std::thread([this] {
            if (within_) {
                within_([this] { result_ = MyPoll_Run(p_); });
            } else {
                result_ = MyPoll_Run(p_);
            }
        });
    }
    void Stop()
    {
        if (t_.joinable()) {
            Send('q');
            t_.join();
        }
    }
    // Runs fn while the loop stands still; the loop runs afterwards.
    template <class F>
    auto Paused(F fn)
    {
        if (!t_.joinable()) {
            auto r = fn();
            Start();
            return r;
        }
        Send('p');
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return parked_; });
        auto r = fn();
        parked_ = false;
        cv_.notify_all();
        return r;
    }
    std::thread::id id() const { return t_.get_id(); }

private:
    void Send(char c) { (void)!write(ctl_[0], &c, 1); }

    static int ControlCb(MYPOLL*, int fd, uint32_t, MYPOLL_USER_HANDLE* h)
    {
        auto* self = static_cast<LoopThread*>(h->ptr[0]);
        char c = 0;
        (void)!read(fd, &c, 1);
        if (c == 'q') {
            return kStopped;
        }
        std::unique_lock<std::mutex> lock(self->m_);
        self->parked_ = true;
        self->cv_.notify_all();
        self->cv_.wait(lock, [self] { return !self->parked_; });
        return 0;
    }

    MYPOLL* p_;
    Within within_;
    int ctl_[2] = {-1, -1};
    std::thread t_;
    int result_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    bool parked_ = false;
};

}  // namespace tarn_test
