// A peer of the user-space TCP stack made of segments written here and fed
// to its segment input: the segment builder, a connection the stack opened
// to the peer, a listener of the stack, and what a test reads back.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tcpip_pkt.h"
#include "utcp_api.h"
#include "utcp_apps.h"
#include "utcp_fixture.h"
#include "utcp_input.h"

namespace utcp_peer {

using utcp_test::Instance;
using utcp_test::MbufOf;
using tarn_test::UtcpAddr4;

inline constexpr uint32_t kSelf = 0x0A000002;   // the stack
inline constexpr uint32_t kPeer = 0x0A000001;
inline constexpr uint16_t kPeerPort = 5000;

// Where a segment comes from: the peer unless a test says otherwise.
struct From4 {
    uint32_t addr = kPeer;   // host order
    uint16_t port = kPeerPort;
};

// A segment from the peer to the stack's port, with both checksums.
inline std::vector<uint8_t> Seg(uint16_t dport, uint8_t flags, uint32_t seq, uint32_t ack,
                                const std::string& data = "", std::vector<uint8_t> opts = {}, uint16_t win = 0xFFFF,
                                From4 from = {})
{
    while (opts.size() % 4) {
        opts.push_back(1);
    }
    uint32_t thl = 20 + (uint32_t)opts.size();
    std::vector<uint8_t> p(20 + thl + data.size(), 0);
    p[0] = 0x45;
    p[2] = (uint8_t)(p.size() >> 8);
    p[3] = (uint8_t)p.size();
    p[8] = 64;
    p[9] = 6;
    uint32_t s = htonl(from.addr), d = htonl(kSelf);
    memcpy(&p[12], &s, 4);
    memcpy(&p[16], &d, 4);
    uint16_t sum = IP_Checksum(p.data(), 20);
    memcpy(&p[10], &sum, 2);
    uint8_t* t = p.data() + 20;
    t[0] = (uint8_t)(from.port >> 8);
    t[1] = (uint8_t)from.port;
    t[2] = (uint8_t)(dport >> 8);
    t[3] = (uint8_t)dport;
    for (int i = 0; i < 4; i++) {
        t[4 + i] = (uint8_t)(seq >> (24 - 8 * i));
        t[8 + i] = (uint8_t)(ack >> (24 - 8 * i));
    }
    t[12] = (uint8_t)((thl / 4) << 4);
    t[13] = flags;
    t[14] = (uint8_t)(win >> 8);
    t[15] = (uint8_t)win;
    std::copy(opts.begin(), opts.end(), t + 20);
    std::copy(data.begin(), data.end(), t + thl);
    sum = TCP_Checksum(t, thl + (uint32_t)data.size(), s, d);
    memcpy(t + 16, &sum, 2);
    return p;
}

inline int Feed(Instance& in, const std::vector<uint8_t>& p)
{
    return UTCPCTX_Input(in.ctx(), MbufOf(p), nullptr);
}

inline std::vector<uint8_t> MssOption(uint16_t mss) { return {2, 4, (uint8_t)(mss >> 8), (uint8_t)mss}; }

// A handle of the stack connected to the peer (or to `to`): its SYN
// answered with a SYN-ACK that carries opts; the peer's ISN is 1000.
inline UTCP_TCB* Connected(Instance& in, std::vector<uint8_t> opts = MssOption(1460), uint16_t win = 0xFFFF,
                           From4 to = {})
{
    in.ctx()->src_addr = htonl(kSelf);
    UTCP_TCB* h = UTCP_Create(in.ctx(), 2);
    UTCP_ADDR peer = UtcpAddr4(to.addr);
    EXPECT_EQ(UTCP_Connect(h, &peer, htons(to.port)), 0);
    Feed(in, Seg(ntohs(h->key.lport), UTCP_SYN | UTCP_ACK, 1000, h->snd_nxt, "", opts, win, to));
    EXPECT_EQ(h->state, UTCP_STATE_ESTABLISHED);
    return h;
}

// A handle of the stack listening on port 80 (backlog 4), or NULL.
inline UTCP_TCB* Listening(Instance& in)
{
    UTCP_TCB* l = UTCP_Create(in.ctx(), 2);
    UTCP_ADDR self = UtcpAddr4(kSelf);
    int bound = UTCP_Bind(l, &self, htons(80));
    EXPECT_EQ(bound, 0);
    int listening = bound == 0 ? UTCP_Listen(l, 4) : -1;
    EXPECT_EQ(listening, 0);
    if (listening != 0) {
        UTCP_Close(l);
        return nullptr;
    }
    return l;
}

inline uint32_t Seq(const UTCP_TCB* h) { return h->rcv_nxt; }

// The peer's SYN (ISN isn, MSS 1,460) to the listener of Listening(): the
// stack's ISN from its SYN-ACK, or 0 when none came.
inline uint32_t SynToListener(Instance& in, uint32_t isn)
{
    in.sent().clear();
    Feed(in, Seg(80, UTCP_SYN, isn, 0, "", MssOption(1460)));
    return in.sent().size() == 1 && in.sent()[0].flags() == (UTCP_SYN | UTCP_ACK) ? in.sent()[0].seq() : 0;
}

// Ends what a test leaves in its instance (connections in their closing
// states) before the instance goes.
class EndAll {
public:
    explicit EndAll(Instance& in) : in_(in) {}
    ~EndAll() { UTCPCTX_EndAll(in_.ctx()); }

private:
    Instance& in_;
};

inline std::string Read(UTCP_TCB* h)
{
    std::string out;
    char buf[4096];
    for (int n; (n = UTCP_Recv(h, buf, sizeof(buf))) > 0;) {
        out.append(buf, (size_t)n);
    }
    return out;
}

}  // namespace utcp_peer
