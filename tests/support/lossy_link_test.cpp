// The impaired link between two namespaces, checked with the kernel's own
// UDP and TCP.
#include "lossy_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "bpf_fixture.h"
#include "loopback_tcp.h"
#include "wait_for.h"

using namespace tarn_test;

namespace {

constexpr uint16_t kPort = 7000;

// A UDP socket of one side bound to its address and kPort.
ScopedFd BoundUdp(const LossyLink& link, LinkSide side)
{
    ScopedFd fd(link.Socket(side, SOCK_DGRAM));
    sockaddr_in sa = link.SockAddr(side, kPort);
    int big = 8 << 20;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    EXPECT_EQ(bind(fd.get(), (sockaddr*)&sa, sizeof(sa)), 0) << strerror(errno);
    return fd;
}

// Sends count numbered datagrams from A to B and collects the numbers that
// arrive: once the link has taken every one of them and holds none back
// (within a deadline), as many as it delivered, and then no more.
std::vector<uint32_t> SendNumbered(const LossyLink& link, uint32_t count)
{
    ScopedFd a = BoundUdp(link, LinkSide::kA);
    ScopedFd b = BoundUdp(link, LinkSide::kB);
    sockaddr_in to = link.SockAddr(LinkSide::kB, kPort);
    const LinkStats start = link.Stats(LinkDir::kAtoB);
    for (uint32_t i = 0; i < count; i++) {
        char d[64] = {};
        memcpy(d, &i, sizeof(i));
        EXPECT_EQ(sendto(a.get(), d, sizeof(d), 0, (sockaddr*)&to, sizeof(to)), (ssize_t)sizeof(d));
    }
    LinkStats st;
    auto moved = [&] {
        st = link.Stats(LinkDir::kAtoB);
        const uint64_t seen = st.seen - start.seen;
        const uint64_t gone = (st.delivered - start.delivered) + (st.dropped - start.dropped) +
                              (st.overflow - start.overflow);
        return seen >= count && gone == seen + (st.duplicated - start.duplicated);
    };
    tarn_test::WaitFor(10000, moved, "the link to pass on all " + std::to_string(count) + " datagrams");
    const uint64_t delivered = st.delivered - start.delivered;
    SetIoTimeout(b.get(), 10000);
    std::vector<uint32_t> got;
    char d[64];
    while (got.size() < delivered && recv(b.get(), d, sizeof(d), 0) == (ssize_t)sizeof(d)) {
        uint32_t n;
        memcpy(&n, d, sizeof(n));
        got.push_back(n);
    }
    EXPECT_EQ(got.size(), delivered) << "datagrams the link delivered did not arrive";
    EXPECT_LT(recv(b.get(), d, sizeof(d), MSG_DONTWAIT), 0) << "more arrived than the link delivered";
    return got;
}

// A kernel TCP connection from side A to side B.
struct TcpAcross {
    ScopedFd client;
    ScopedFd server;
};
TcpAcross ConnectTcp(const LossyLink& link)
{
    TcpAcross t;
    ScopedFd lst(link.Socket(LinkSide::kB, SOCK_STREAM));
    sockaddr_in sa = link.SockAddr(LinkSide::kB, kPort);
    EXPECT_EQ(bind(lst.get(), (sockaddr*)&sa, sizeof(sa)), 0);
    EXPECT_EQ(listen(lst.get(), 1), 0);
    t.client.Reset(link.Socket(LinkSide::kA, SOCK_STREAM));
    EXPECT_EQ(connect(t.client.get(), (sockaddr*)&sa, sizeof(sa)), 0) << strerror(errno);
    t.server.Reset(accept(lst.get(), nullptr, nullptr));
    return t;
}

}  // namespace

TEST(LossyLink, CleanLinkCarriesUdpAndTcp)
{
    TARN_REQUIRE(LossyLinkUnavailableReason());
    LossyLink link(1);
    ASSERT_TRUE(link.ok()) << link.error();
    EXPECT_EQ(link.AddrText(LinkSide::kA), "10.201.0.1");
    EXPECT_EQ(link.AddrText(LinkSide::kB), "10.201.0.2");

    std::vector<uint32_t> got = SendNumbered(link, 500);
    ASSERT_EQ(got.size(), 500u);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));

    // A namespace sees only its own side: B's address is not local to A.
    ScopedFd stray(link.Socket(LinkSide::kA, SOCK_DGRAM));
    sockaddr_in b_addr = link.SockAddr(LinkSide::kB, 0);
    EXPECT_NE(bind(stray.get(), (sockaddr*)&b_addr, sizeof(b_addr)), 0);

    // Kernel TCP from A to B.
    TcpAcross tcp = ConnectTcp(link);
    ASSERT_GE(tcp.server.get(), 0);
    std::thread writer([&] { WritePattern(tcp.client.get(), 5, 1 << 20); });
    EXPECT_EQ(ReadPattern(tcp.server.get(), 5, 1 << 20, 65536), 1u << 20);
    writer.join();
    EXPECT_EQ(link.Stats(LinkDir::kBoth).dropped, 0u);
}

TEST(LossyLink, LossFollowsTheSeed)
{
    TARN_REQUIRE(LossyLinkUnavailableReason());
    std::vector<uint32_t> runs[2];
    for (int run = 0; run < 2; run++) {
        LossyLink link(42);
        ASSERT_TRUE(link.ok()) << link.error();
        link.SetImpairment(LinkDir::kAtoB, {.loss = 0.2});
        runs[run] = SendNumbered(link, 2000);
        LinkStats st = link.Stats(LinkDir::kAtoB);
        EXPECT_EQ(st.seen, 2000u);
        EXPECT_EQ(st.delivered, runs[run].size());
        EXPECT_EQ(st.seen - st.dropped, st.delivered);
    }
    // The same datagrams are lost in every run with the same seed, about one in five.
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_GT(runs[0].size(), 1500u);
    EXPECT_LT(runs[0].size(), 1700u);

    LossyLink other(43);
    ASSERT_TRUE(other.ok());
    other.SetImpairment(LinkDir::kAtoB, {.loss = 0.2});
    EXPECT_NE(SendNumbered(other, 2000), runs[0]);
}

TEST(LossyLink, DuplicatesReordersAndDelays)
{
    TARN_REQUIRE(LossyLinkUnavailableReason());
    LossyLink link(7);
    ASSERT_TRUE(link.ok()) << link.error();
    link.SetImpairment(LinkDir::kAtoB, {.duplicate = 0.1, .reorder = 0.1, .reorder_us = 20000});
    std::vector<uint32_t> got = SendNumbered(link, 1000);
    LinkStats st = link.Stats(LinkDir::kAtoB);
    EXPECT_EQ(got.size(), 1000u + st.duplicated);
    EXPECT_GT(st.duplicated, 50u);
    EXPECT_GT(st.reordered, 50u);
    EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
    std::sort(got.begin(), got.end());
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got.size(), 1000u);

    // 25 ms each way: a UDP round trip takes at least 50 ms (however late a
    // loaded machine runs it).
    link.SetImpairment(LinkDir::kBoth, {.delay_us = 25000});
    ScopedFd a = BoundUdp(link, LinkSide::kA);
    ScopedFd b = BoundUdp(link, LinkSide::kB);
    SetIoTimeout(a.get(), 10000);
    SetIoTimeout(b.get(), 10000);
    sockaddr_in to_b = link.SockAddr(LinkSide::kB, kPort);
    sockaddr_in to_a = link.SockAddr(LinkSide::kA, kPort);
    const uint64_t start = MonotonicNs();
    char c = 'x';
    ASSERT_EQ(sendto(a.get(), &c, 1, 0, (sockaddr*)&to_b, sizeof(to_b)), 1);
    ASSERT_EQ(recv(b.get(), &c, 1, 0), 1);
    ASSERT_EQ(sendto(b.get(), &c, 1, 0, (sockaddr*)&to_a, sizeof(to_a)), 1);
    ASSERT_EQ(recv(a.get(), &c, 1, 0), 1);
    EXPECT_GE(MonotonicNs() - start, 50000000u);
}

TEST(LossyLink, KernelTcpRecoversFromLossAndReordering)
{
    TARN_REQUIRE(LossyLinkUnavailableReason());
    LossyLink link(9);
    ASSERT_TRUE(link.ok()) << link.error();
    link.SetImpairment(LinkDir::kBoth, {.loss = 0.05, .duplicate = 0.02, .reorder = 0.05, .delay_us = 1000});
    TcpAcross tcp = ConnectTcp(link);
    ASSERT_GE(tcp.server.get(), 0);
    std::thread writer([&] { WritePattern(tcp.client.get(), 11, 512 << 10); });
    SetIoTimeout(tcp.server.get(), 20000);
    EXPECT_EQ(ReadPattern(tcp.server.get(), 11, 512 << 10, 65536), 512u << 10);
    writer.join();
    EXPECT_GT(link.Stats(LinkDir::kBoth).dropped, 0u);
}
