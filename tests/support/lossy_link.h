// An impaired IPv4 link between two network namespaces of this process,
// for tests and benchmarks of the transports. Each side is an anonymous
// network namespace holding one TUN device with an address of the same
// /24; a forwarder thread copies IP packets between the two TUN
// descriptors and on the way drops, duplicates, holds back (reorders) and
// delays them, drawing from a seeded generator. The kernel's own TCP and
// UDP between the two namespaces then cross the same impaired path.
//
//   LossyLink link(seed);                      // needs root and /dev/net/tun
//   link.SetImpairment(LinkDir::kBoth, {.loss = 0.05, .delay_us = 10000});
//   int srv = link.Socket(LinkSide::kB, SOCK_STREAM);  // lives in namespace B
//   ... bind to link.Addr(LinkSide::kB), connect from a socket of side A ...
//
// Sockets made through Socket() and code run through RunIn() belong to that
// side's namespace (threads started inside RunIn() too). The namespaces and
// devices go away with the link and the last socket in them; nothing is
// named in the file system, so nothing is left behind by a crash.
// Independent of GoogleTest, so that bench programs link it as well.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarn_test {

enum class LinkSide { kA = 0, kB = 1 };
enum class LinkDir { kAtoB = 0, kBtoA = 1, kBoth = 2 };

// What happens to packets in one direction. Probabilities are per packet;
// a duplicated packet is delivered twice; a reordered one is held back by
// reorder_us beyond delay_us, so that later packets overtake it.
struct LinkImpairment {
    double loss = 0;
    double duplicate = 0;
    double reorder = 0;
    uint32_t delay_us = 0;      // one-way delay added to every packet
    uint32_t reorder_us = 0;    // extra hold of a reordered packet (default: 2 ms)
};

// Packet counts of one direction.
struct LinkStats {
    uint64_t seen = 0;          // IPv4 packets read from the sending side
    uint64_t dropped = 0;       // lost on purpose
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t delivered = 0;     // written to the receiving side (duplicates count twice)
    uint64_t overflow = 0;      // dropped because too many were held
};

// The monotonic clock in nanoseconds, and nanoseconds as a timespec.
uint64_t MonotonicNs();
timespec NsTimespec(uint64_t ns);

// Empty when a link can be made here; otherwise the reason it cannot.
std::string LossyLinkUnavailableReason();

class LossyLink {
public:
    // The link starts clean (no impairment).
    explicit LossyLink(uint64_t seed = 1);
    ~LossyLink();
    LossyLink(const LossyLink&) = delete;
    LossyLink& operator=(const LossyLink&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // The side's address, network order, and as text ("10.201.0.1" for A,
    // "10.201.0.2" for B).
    uint32_t Addr(LinkSide side) const;
    std::string AddrText(LinkSide side) const;
    // The side's address with a port (host order), ready for bind or connect.
    sockaddr_in SockAddr(LinkSide side, uint16_t port) const;

    // A socket created inside the side's namespace; -1 with errno on failure.
    int Socket(LinkSide side, int type, int protocol = 0) const;
    // Runs fn on the calling thread inside the side's namespace, then
    // returns the thread to where it was. False when it could not enter.
    bool RunIn(LinkSide side, const std::function<void()>& fn) const;

    // Takes effect for packets read from now on. A new seed restarts both
    // directions' generators.
    void SetImpairment(LinkDir dir, const LinkImpairment& imp);
    void Reseed(uint64_t seed);
    LinkStats Stats(LinkDir dir) const;

    static constexpr int kMaxHeld = 65536;   // packets held at once, both directions

private:
    struct Impl;
    bool Setup();
    void Forward();

    Impl* impl_ = nullptr;
    bool ok_ = false;
    std::string error_;
    std::thread thread_;
};

}  // namespace tarn_test
