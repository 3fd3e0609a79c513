// A driver for a user-space TCP instance on TUN devices: the instance (with
// its own clock) lives at one IPv4 address; every TUN device it owns sits
// in a network namespace of the test's own with an address of a subnet.
// Packets the kernel sends to the stack's address go into the stack, the
// stack's packets go out of the device of their destination's subnet, and
// packets between two devices' subnets are forwarded, so that two
// namespaces' kernels talk through the same path as they talk to the
// stack. Every packet moved can be dropped, duplicated or held back behind
// the next one, from a fixed seed. The instance ticks every 10 ms.
//
// Everything runs on the thread that calls Pump or RunUntil; callbacks of
// the stack (and so the applications on it) run there too.
//
//   tarn_test::Netns a("cli"), b("srv");
//   tarn_test::UtcpTunDriver drv("10.0.1.2");
//   drv.AddLink(a, "10.0.1.1/24");       // the stack is reached from a
//   drv.AddLink(b, "10.0.2.1/24");       // and reaches b
//   UTCP_TCB* h = UTCP_Create(drv.ctx(), 2);
//   ...
//   drv.RunUntil([&] { return done; }, 5000);
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tun_netns.h"
#include "utcp_tcb.h"

namespace tarn_test {

// Shares of the packets (0..1) that are dropped, sent twice, or held back
// behind the next packet to the same place (at most one tick).
struct Impairment {
    double loss = 0;
    double dup = 0;
    double reorder = 0;
};

class UtcpTunDriver {
public:
    struct Options {
        uint32_t seed = 1;
        Impairment impair;      // on every packet moved, each way
        uint32_t log_flags = 0; // the instance's log flags
        // The stack's clock moves only by AdvanceClock, not with the
        // machine's time: a test sets the pace of the stack's seconds
        // itself. The stack's time-stamp counter is then the driver's,
        // for the process, while the driver lives.
        bool manual_clock = false;
    };
    struct Stats {
        uint64_t to_stack = 0;      // packets handed to the stack
        uint64_t from_stack = 0;    // packets the stack sent
        uint64_t forwarded = 0;     // packets between two devices
        uint64_t dropped = 0;       // by the impairment
        uint64_t duplicated = 0;
        uint64_t reordered = 0;
        uint64_t unroutable = 0;    // no device for the destination
    };

    // stack_addr: the stack's IPv4 address, also its default source.
    explicit UtcpTunDriver(const std::string& stack_addr, const Options& options);
    explicit UtcpTunDriver(const std::string& stack_addr) : UtcpTunDriver(stack_addr, Options{}) {}
    // Ends every connection record still in the instance's tables, then
    // the instance.
    ~UtcpTunDriver();
    UtcpTunDriver(const UtcpTunDriver&) = delete;
    UtcpTunDriver& operator=(const UtcpTunDriver&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    UTCPCTX* ctx() { return &inst_.ctx; }
    // The devices' descriptors, for an owner that waits on them itself.
    std::vector<int> Fds() const;
    uint32_t stack_addr() const { return addr_; }   // network order

    // A TUN device named ifname in ns (which outlives the driver) with the
    // kernel's address cidr ("10.0.1.1/24"); the namespaces of the devices
    // get routes to each other's subnets through their devices. False (see
    // error()) when the device cannot be made.
    bool AddLink(const Netns& ns, const std::string& cidr, const std::string& ifname = "tarn0", int mtu = 1500);

    // One round: after waiting up to timeout_ms for the first packet, the
    // ticks that are due, the packets waiting on the devices, then the
    // round hook. The number of packets read.
    int Pump(int timeout_ms);
    // Pumps until done() holds (checked after every round) or timeout_ms
    // pass; whether done() held.
    bool RunUntil(const std::function<bool()>& done, int timeout_ms);
    // Called after every round: the place of an application that sends
    // whenever there is room.
    void SetRoundHook(std::function<void()> fn) { round_hook_ = std::move(fn); }
    // Sees every packet the stack sends, before the impairment.
    void SetOutputTap(std::function<void(const uint8_t*, size_t)> fn) { tap_ = std::move(fn); }
    // Sees every packet handed to the stack, after the impairment.
    void SetInputTap(std::function<void(const uint8_t*, size_t)> fn) { in_tap_ = std::move(fn); }
    // Changes the impairment from now on.
    void SetImpairment(const Impairment& impair) { options_.impair = impair; }
    // With the manual clock: runs n ticks of the instance, its clock one
    // tick ahead each.
    void AdvanceClock(uint32_t n);

    const Stats& stats() const { return stats_; }

private:
    struct Link {
        std::unique_ptr<TunDevice> tun;
        const Netns* ns;    // outlives the driver
        std::string ifname;
        uint32_t net;       // host order
        uint32_t mask;
    };
    static constexpr int kStack = -1;

    static int Output(UTCPCTX* ctx, MBUF* packet, UTCP_TCB* tcb, void* arg);
    int LinkFor(uint32_t daddr_host) const;
    void Move(int dest, const uint8_t* p, size_t n);
    void Emit(int dest, const uint8_t* p, size_t n);
    void ReleaseHeld();
    void Tick();
    void RunTick();
    void EndAll();

    Options options_;
    std::string error_;
    uint32_t addr_ = 0;
    // The instance with a way back to its driver for the output callback.
    struct Instance {
        UTCPCTX ctx;
        UtcpTunDriver* self;
    };
    Instance inst_;
    UTCPCTX& ctx_ = inst_.ctx;
    VCLOCK clock_;
    bool init_ = false;
    std::vector<Link> links_;
    std::mt19937 rng_;
    std::uniform_real_distribution<double> uni_{0.0, 1.0};
    std::vector<std::vector<uint8_t>> held_;    // per destination (stack last)
    std::vector<uint8_t> scratch_;
    int64_t next_tick_ms_ = 0;
    std::function<void()> round_hook_;
    std::function<void(const uint8_t*, size_t)> tap_;
    std::function<void(const uint8_t*, size_t)> in_tap_;
    Stats stats_;
};

}  // namespace tarn_test
