// The base of tests that run the relay in their process the way the owner
// of a user-space transport would run it: the relay's poller loop (the
// service program's loop) on a thread of its own also drives the
// transport's test driver (PolledDriver), so that the transport's events,
// and the relay's endpoints on it, run on that thread. The test reads the
// relay's state while the loop stands still.
//
//   class MyTest : public tarn_test::DrivenRelayTest { ... };
//   StartRelay(drv.Fds(), [&] { drv.Pump(0); }, 10);     // in the test
//   VS* vs = OpenService(vs);                          // on the loop's thread
//   EXPECT_TRUE(Until([&] { return Conns() == 0; }));
//   StopRelay([&] { return nothing_left; }, ticks, n); // in TearDown, before the driver goes
//
// Header only: the relay is linked only by relay tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "loop_thread.h"
#include "netend_relay.h"
#include "polled_driver.h"
#include "service_process.h"
#include "vclock_utl.h"
#include "wait_for.h"

namespace tarn_test {

class DrivenRelayTest : public ::testing::Test {
protected:
    static constexpr int kSettleMs = tarn_test::kDeadlineMs;

    void SetUp() override
    {
        VCLOCK_InitTscRate();
        fds_before_ = OwnOpenFds();
    }

    // The poller, the relay (main poller: none when has_main is false) and
    // the loop thread, which runs within; fds are the driver's descriptors,
    // pump runs on each of their events and every tick_ms. The loop starts
    // with the first service opened, or with Start.
    void StartRelay(std::vector<int> fds, std::function<void()> pump, int tick_ms, LoopThread::Within within = {},
                    bool has_main = true)
    {
        p_ = MyPoll_Create();
        ASSERT_NE(p_, nullptr);
        MyPoll_SetTimeout(p_, 100);
        NERELAY_Init(&relay_, has_main ? p_ : nullptr, "driven");
        VS_InitList(&list_, 0);
        polled_ = std::make_unique<PolledDriver>(p_, std::move(fds), std::move(pump), tick_ms);
        ASSERT_TRUE(polled_->ok());
        loop_ = std::make_unique<LoopThread>(p_, std::move(within));
    }

    // Waits for the relay's connections to end, closes its services on the
    // loop's thread, waits until settled() holds there (the transport let go
    // of everything the relay had), then stops the loop and frees the
    // relay's side. Before the driver goes. Each wait is bounded by the
    // transport's own ticks, which ticks() counts on the loop's thread:
    // settle_ticks, longer than every timer of the transport that may end
    // what it holds. A loaded machine makes the wait longer in time, never
    // shorter in ticks.
    void StopRelay(const std::function<bool()>& settled, const std::function<uint64_t()>& ticks,
                   uint64_t settle_ticks)
    {
        if (!loop_) {
            return;
        }
        loop_->Start();
        EXPECT_TRUE(UntilTicks([&] { return Conns() == 0; }, ticks, settle_ticks)) << "connections left";
        loop_->Paused([&] {
            for (VS* vs : open_) {
                NERELAY_CloseService(&relay_, vs, 0);
            }
            return 0;
        });
        EXPECT_TRUE(UntilTicks(settled, ticks, settle_ticks)) << "the transport kept what the relay had";
        loop_.reset();
        polled_.reset();
        while (list_.head.next != &list_.head) {
            _vs_unlink(&list_, reinterpret_cast<VS*>(list_.head.next));
        }
        MyPoll_Destroy(p_);
    }

    // Checks cond on the loop's thread while it stands still, until it
    // holds or the transport has run bound ticks of its own since the call
    // (ticks() read there too); no wall clock bounds it.
    bool UntilTicks(const std::function<bool()>& cond, const std::function<uint64_t()>& ticks, uint64_t bound)
    {
        const uint64_t start = loop_->Paused(ticks);
        for (;;) {
            const int state = loop_->Paused([&] { return cond() ? 1 : ticks() - start >= bound ? 2 : 0; });
            if (state != 0) {
                return state == 1;
            }
            usleep(1000);
        }
    }

    // Once everything is gone.
    void ExpectNoDescriptorsLeft() { EXPECT_EQ(OwnOpenFds(), fds_before_) << "descriptors left open"; }

    // A virtual server of type at addr:port (network order) whose default
    // group has one enabled real server of kind at rs_addr:rs_port (host
    // order); not opened yet.
    VS* AddService(uint8_t type, uint32_t addr, uint16_t port, uint8_t kind, uint32_t rs_addr, uint16_t rs_port,
                   VS_EVENT_CB cb)
    {
        VS* vs = _vs_add_default_rs_group(&list_, "s", type);
        VS_SetAddr(vs, addr, port);
        RS* rs = VS_AddRs(vs, nullptr, kind, htonl(rs_addr), htons(rs_port));
        RS_SetEnable(rs, 1);
        VS_SetEventCallback(vs, cb);
        return vs;
    }

    // Opens vs on the loop's thread; its result. Closed again at the end.
    int Open(VS* vs)
    {
        open_.push_back(vs);
        return loop_->Paused([&] { return NERELAY_OpenService(&relay_, vs); });
    }

    // Checks cond on the loop's thread while it stands still, until it
    // holds or ms pass.
    bool Until(const std::function<bool()>& cond, int ms = kSettleMs,
               std::source_location where = std::source_location::current())
    {
        return tarn_test::WaitFor(ms, [&] { return loop_->Paused(cond); }, "the condition to hold", where);
    }

    // On the loop's thread (or while it stands still).
    int Conns()
    {
        int n = 0;
        auto count = [](NERELAY*, NERELAY_CONN*, void* user) {
            ++*static_cast<int*>(user);
            return 0;
        };
        NERELAY_ForEachConn(&relay_, count, &n);
        return n;
    }
    bool NoConns()
    {
        return loop_->Paused([&] { return Conns() == 0; });
    }

    int fds_before_ = 0;
    MYPOLL* p_ = nullptr;
    NERELAY relay_;
    VS_LIST list_;
    std::unique_ptr<PolledDriver> polled_;
    std::unique_ptr<LoopThread> loop_;
    std::vector<VS*> open_;
};

}  // namespace tarn_test
