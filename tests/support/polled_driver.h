// Runs a transport's test driver (UtcpTunDriver, KcpUdpDriver) from a
// poller's loop, as the owner of a transport would inside the service
// program's loop: the driver's descriptors are watched for reading and a
// timer descriptor fires every tick; each of their events pumps the driver
// without waiting (it reads what waits and runs the ticks that are due).
// The transport's callbacks, and so the relay's endpoints on it, then run
// on the loop's thread.
//
//   tarn_test::PolledDriver pd(poller, drv.Fds(), [&] { drv.Pump(0); }, 10);
//
// Made and destroyed while the loop stands still (or before it runs).
// Header only: the poller is the relay's, which only relay tests link.
#pragma once

#include <sys/timerfd.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

#include "mypoll_utl.h"

namespace tarn_test {

class PolledDriver {
public:
    PolledDriver(MYPOLL* poller, std::vector<int> fds, std::function<void()> pump, int tick_ms)
        : poller_(poller), fds_(std::move(fds)), pump_(std::move(pump))
    {
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        itimerspec every = {};
        every.it_interval.tv_nsec = (long)tick_ms * 1000000;
        every.it_value = every.it_interval;
        ok_ = timer_ >= 0 && timerfd_settime(timer_, 0, &every, nullptr) == 0;
        MYPOLL_USER_HANDLE h = {};
        h.ptr[0] = this;
        for (int fd : fds_) {
            ok_ = ok_ && MyPoll_SetEvent(poller_, fd, EV_READ, Event, &h) == 0;
        }
        ok_ = ok_ && MyPoll_SetEvent(poller_, timer_, EV_READ, Tick, &h) == 0;
    }
    ~PolledDriver()
    {
        for (int fd : fds_) {
            MyPoll_DelFd(poller_, fd);
        }
        if (timer_ >= 0) {
            MyPoll_DelFd(poller_, timer_);
            close(timer_);
        }
    }
    PolledDriver(const PolledDriver&) = delete;
    PolledDriver& operator=(const PolledDriver&) = delete;

    bool ok() const { return ok_; }

private:
    static int Event(MYPOLL*, int, uint32_t, MYPOLL_USER_HANDLE* h)
    {
        static_cast<PolledDriver*>(h->ptr[0])->pump_();
        return 0;
    }
    static int Tick(MYPOLL*, int fd, uint32_t, MYPOLL_USER_HANDLE* h)
    {
        uint64_t expirations;
        (void)!read(fd, &expirations, sizeof(expirations));
        static_cast<PolledDriver*>(h->ptr[0])->pump_();
        return 0;
    }

    MYPOLL* poller_;
    std::vector<int> fds_;
    std::function<void()> pump_;
    int timer_ = -1;
    bool ok_ = false;
};

}  // namespace tarn_test
