// Network namespaces and TUN devices, so that packet code can be tested
// against the kernel's own IP and TCP: a namespace with a name unique to
// this process, a TUN device inside it with an address whose descriptor
// stays open in the test process, and sockets made inside the namespace.
// Everything is removed again when its owner goes away.
//
//   TARN_REQUIRE_NETNS();
//   tarn_test::Netns ns("tcp");
//   tarn_test::TunDevice tun(ns, "10.0.0.1/24");
//   ASSERT_TRUE(tun.ok()) << tun.error();
//   int fd = ns.Socket(AF_INET, SOCK_STREAM, 0);     // lives in the namespace
//   Bytes pkt = tun.Read(1000, IsTcpTo(port));      // what the kernel sent out
//   tun.Write(reply);                               // as if it arrived
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "bpf_fixture.h"   // TARN_REQUIRE
#include "run_program.h"

namespace tarn_test {

// The monotonic clock in milliseconds.
int64_t MonotonicMs();

// Empty when this process can make namespaces and TUN devices (root,
// /dev/net/tun, the ip tool); otherwise the reason it cannot.
std::string NetnsUnavailableReason();

class Netns {
public:
    // Named "tarn_<tag>_<pid>_<n>", loopback up; IPv6 switched off unless
    // asked for, so that its link chatter stays off the devices.
    explicit Netns(const std::string& tag = "ns", bool ipv6 = false);
    ~Netns();
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

    // Runs fn on the calling thread inside the namespace and returns the
    // thread to where it was; false when the namespace cannot be entered.
    bool Within(const std::function<void()>& fn) const;
    // socket() inside the namespace; the descriptor or -errno.
    int Socket(int domain, int type, int protocol) const;
    // argv for /usr/bin/env that runs argv inside the namespace, for
    // RunProgram or ServiceProcess; Exec runs it to the end.
    std::vector<std::string> Command(const std::vector<std::string>& argv) const;
    RunResult Exec(const std::vector<std::string>& argv) const;
    // The ip tool on this namespace: Ip({"link", "set", ...}); 0 on success.
    int Ip(const std::vector<std::string>& args) const;

private:
    std::string name_;
    std::string error_;
    bool created_ = false;
};

using Packet = std::vector<uint8_t>;
using PacketFilter = std::function<bool(const Packet&)>;

class TunDevice {
public:
    // A TUN device carrying bare IP packets (no packet information) named
    // ifname inside ns, with address cidr ("10.0.0.1/24"), up, with mtu.
    // The descriptor is non-blocking and open in this process; the device
    // goes away when it is closed.
    TunDevice(const Netns& ns, const std::string& cidr, const std::string& ifname = "tarn0", int mtu = 1500);
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    int fd() const { return fd_; }

    // Hands one packet to the kernel as if it had arrived; 0 or -errno.
    int Write(const void* packet, size_t len) const;
    int Write(const Packet& packet) const { return Write(packet.data(), packet.size()); }
    // The next packet the kernel sends out of the device within timeout_ms
    // that accept takes (any packet when accept is empty); the others read
    // on the way are dropped. Empty when none came.
    Packet Read(int timeout_ms, const PacketFilter& accept = nullptr) const;

private:
    std::string name_;
    std::string error_;
    int fd_ = -1;
};

}  // namespace tarn_test

#define TARN_REQUIRE_NETNS() TARN_REQUIRE(tarn_test::NetnsUnavailableReason())
