// A third party on the path to the user-space TCP stack, for the hostile
// tests: scapy (tests/support/utcp_third_party.py, run with the system's
// python3 inside a namespace of the test's own) writes TCP segments with a
// connection's four addresses from a raw socket, as someone who knows them
// and nothing else would. The test hands it one command at a time and
// pumps the stack's driver while the segments go out.
//
//   tarn_test::UtcpThirdParty eve(ns, "10.0.1.1", kport, "10.0.1.2", 81);
//   ASSERT_TRUE(eve.ok()) << eve.error();
//   eve.Send({{"FA", seq, ack, "EVIL"}});
//   ASSERT_TRUE(drv.RunUntil([&] { return eve.Done(); }, 5000));
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "tun_netns.h"

namespace tarn_test {

// One segment: flags in scapy's letters ("FA", "R", "PA"), the numbers,
// data, and the options it carries (timestamps when ts is set, an MSS
// option when mss is non-zero).
struct ThirdPartySegment {
    std::string flags;
    uint32_t seq = 0;
    uint32_t ack = 0;
    std::string data;
    bool ts = false;
    uint32_t tsval = 0;
    uint32_t tsecr = 0;
    uint16_t mss = 0;
    uint16_t win = 65535;
    uint16_t sport = 0;      // other ports than the party's own; 0: its own
    uint16_t dport = 0;
};

// A sweep: count segments of len bytes, the sequence number stepping by
// step from seq (modulo 2^32), the ACK fixed or random (from seed); with
// until_stopped it goes round again until Stop().
struct ThirdPartySweep {
    std::string flags;
    uint32_t len = 0;
    uint32_t seq = 0;
    uint32_t step = 1;
    uint32_t count = 1;
    bool random_ack = false;
    uint32_t ack = 0;
    uint32_t seed = 1;
    bool until_stopped = false;
    uint32_t pause_ms = 0;   // between two segments
    uint32_t rate = 0;       // at most this many segments a second; 0 no limit
};

// One party's segments to many connections of its own: each target
// segment (with its own ports) in turn, repeat rounds, or round after
// round until Stop().
struct ThirdPartySpray {
    std::vector<ThirdPartySegment> targets;
    uint32_t repeat = 1;
    bool until_stopped = false;
    uint32_t rate = 0;       // at most this many segments a second; 0 no limit
};

// The TTL of every segment the third party writes.
inline constexpr uint8_t kThirdPartyTtl = 99;

class UtcpThirdParty {
public:
    // Addresses in dotted form, ports in host order.
    UtcpThirdParty(const Netns& ns, const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport);
    ~UtcpThirdParty();
    UtcpThirdParty(const UtcpThirdParty&) = delete;
    UtcpThirdParty& operator=(const UtcpThirdParty&) = delete;

    // Started and ready for commands (checked by polling; Ready() waits for
    // it without a driver to pump).
    bool ok() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    bool Ready(int timeout_ms);

    bool Send(const std::vector<ThirdPartySegment>& segs);
    bool Sweep(const ThirdPartySweep& sweep);
    bool Spray(const ThirdPartySpray& spray);
    bool Stop();
    // True once the last command's segments are all out (polled, never
    // blocks); Sent() then gives how many went.
    bool Done();
    uint64_t Sent() const { return sent_; }

private:
    bool Command(const std::string& json);
    bool ReadLine(std::string* line);

    pid_t pid_ = -1;
    int in_ = -1;     // its standard input
    int out_ = -1;    // its standard output, non-blocking
    std::string buf_;
    std::string error_;
    bool pending_ = false;
    uint64_t sent_ = 0;
};

}  // namespace tarn_test
