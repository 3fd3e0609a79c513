// Segments built by the user-space TCP stack against the kernel's own TCP,
// through a TUN device in a namespace of the test's own: the same bytes as
// the kernel builds for the same options, and every kind of segment taken
// by the kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_tcp.h"
#include "tcpip_pkt.h"
#include "tun_netns.h"
#include "utcp_fixture.h"

using namespace utcp_test;
using tarn_test::Packet;

namespace {

constexpr uint32_t kHere = 0x0A000001;   // the kernel's address in the namespace
constexpr uint32_t kPeer = 0x0A000002;   // the far side: the stack under test

struct KernelLink {
    explicit KernelLink(int mtu) : tun(ns, "10.0.0.1/24", "tarn0", mtu) {}
    tarn_test::Netns ns{"utcp"};
    tarn_test::TunDevice tun;
};

uint16_t Get16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

const uint8_t* Tcp(const Packet& p) { return p.data() + (p[0] & 15) * 4; }

UTCP_OPTIONS OptionsOf(const Packet& p)
{
    const uint8_t* t = Tcp(p);
    UTCP_OPTIONS o = {};
    _utcp_parse_options(t + 20, (t[12] >> 4) * 4u - 20, t[13] & UTCP_SYN, &o);
    return o;
}

tarn_test::PacketFilter TcpTo(uint16_t port, uint8_t flags = 0)
{
    return [=](const Packet& p) {
        return p.size() >= 40 && p[0] == 0x45 && p[9] == 6 && Get16(Tcp(p) + 2) == port &&
               (!flags || Tcp(p)[13] == flags);
    };
}

// The kernel's socket options that make its IP header ours but for the
// identification: TTL 255 and no don't-fragment bit.
void LikeTheStack(int fd)
{
    int ttl = 255, pmtu = IP_PMTUDISC_DONT;
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
}

// A segment built here, with the kernel's identification and the header
// checksum that goes with it.
Packet WithIdOf(const Packet& ours, const Packet& kernel)
{
    Packet p = ours;
    p[4] = kernel[4];
    p[5] = kernel[5];
    p[10] = p[11] = 0;
    uint16_t sum = IP_Checksum(p.data(), 20);
    memcpy(&p[10], &sum, 2);
    return p;
}

Packet Built(UTCP_TCB* h, uint8_t flags)
{
    MBUF* m = _utcp_build_segment(h, nullptr, flags, 0);
    Packet p = MbufBytes(m);
    MBUF_Destroy(m);
    return p;
}

// The Tcp and Ip counters of the namespace's /proc/net/snmp.
std::map<std::string, long> Snmp(const tarn_test::Netns& ns)
{
    std::map<std::string, long> out;
    std::istringstream lines(ns.Exec({"cat", "/proc/net/snmp"}).out);
    std::string names, values;
    while (std::getline(lines, names) && std::getline(lines, values)) {
        std::istringstream n(names), v(values);
        std::string group, name, value;
        n >> group;
        v >> value;
        while (n >> name && v >> value) {
            out[group + name] = std::stol(value);
        }
    }
    return out;
}

int ListenIn(const tarn_test::Netns& ns, uint16_t port)
{
    int fd = ns.Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    LikeTheStack(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(kHere);
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 8) != 0) {
        return -1;
    }
    return fd;
}

bool Ready(int fd, short events, int timeout_ms)
{
    pollfd p = {fd, events, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// Reads what the kernel socket received until want bytes came or five
// seconds passed without more.
std::string Received(int fd, size_t want)
{
    std::string got;
    char buf[4096];
    while (got.size() < want && Ready(fd, POLLIN, 5000)) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        got.append(buf, (size_t)n);
    }
    return got;
}

}  // namespace

// The kernel's SYN of a connect and the SYN built here for the same end
// points, sequence number, window and options are the same bytes; the
// SYN-ACK built here completes the kernel's connect.
TEST(UtcpKernel, SynMatchesTheKernelsAndSynAckCompletesItsConnect)
{
    TARN_REQUIRE_NETNS();
    KernelLink link(1500);
    ASSERT_TRUE(link.tun.ok()) << link.tun.error();
    int fd = link.ns.Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    tarn_test::ScopedFd owner(fd);
    LikeTheStack(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8080);
    to.sin_addr.s_addr = htonl(kPeer);
    ASSERT_NE(connect(fd, (sockaddr*)&to, sizeof(to)), 0);
    Packet syn = link.tun.Read(3000, TcpTo(8080, UTCP_SYN));
    ASSERT_FALSE(syn.empty());
    UTCP_OPTIONS ko = OptionsOf(syn);
    ASSERT_EQ(ko.present, UTCP_OPTP_MSS | UTCP_OPTP_WS | UTCP_OPTP_SACK_OK | UTCP_OPTP_TS);
    EXPECT_EQ(ko.mss, 1460);

    ScriptedClock clock(ko.tsval);   // our TSval is the kernel's
    Instance in;
    uint16_t sport = Get16(Tcp(syn));
    UTCP_TCB* h = in.Handle(kHere, sport, kPeer, 8080);
    h->mss = ko.mss;
    h->want_wscale = ko.wscale;
    h->snd_nxt = Segment::Get32(Tcp(syn) + 4);
    h->rcv_wnd = Get16(Tcp(syn) + 14);
    Packet ours = Built(h, UTCP_SYN);
    EXPECT_EQ(tarn_test::Hex(WithIdOf(ours, syn)), tarn_test::Hex(syn)) << "golden SYN";

    // The answer: a SYN-ACK from 10.0.0.2:8080 that takes up every option.
    UTCP_TCB* s = in.Handle(kPeer, 8080, kHere, sport);
    s->mss = 1400;
    s->want_wscale = 5;
    s->snd_nxt = 0xA0000000;
    s->rcv_nxt = s->last_ack_sent = h->snd_nxt;
    s->ts_recent = ko.tsval;
    s->snd_wscale = ko.wscale;
    s->opt |= UTCP_OPT_WS | UTCP_OPT_TS;
    Packet synack = Built(s, UTCP_SYN | UTCP_ACK);
    UTCP_OPTIONS so = OptionsOf(synack);
    EXPECT_EQ(so.present, UTCP_OPTP_MSS | UTCP_OPTP_WS | UTCP_OPTP_SACK_OK | UTCP_OPTP_TS);
    ASSERT_EQ(link.tun.Write(synack), 0);
    Packet ack = link.tun.Read(3000, TcpTo(8080, UTCP_ACK));
    ASSERT_FALSE(ack.empty()) << "the kernel took the SYN-ACK";
    EXPECT_EQ(Segment::Get32(Tcp(ack) + 8), 0xA0000001u);
    ASSERT_TRUE(Ready(fd, POLLOUT, 3000));
    int err = -1;
    socklen_t len = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, 0) << "connected";
    Instance::CloseNow(h);
    Instance::CloseNow(s);
}

// A connection from the stack to a kernel listener: the SYN gets a SYN-ACK,
// every kind of segment the stack builds is taken (none counted as a
// checksum or header error, the data arriving whole and in order), and the
// kernel's SACK answer to data out of order is the ACK built here for the
// same state, byte for byte.
TEST(UtcpKernel, SegmentsAreTakenAndSackAckMatchesTheKernels)
{
    TARN_REQUIRE_NETNS();
    KernelLink link(9000);
    ASSERT_TRUE(link.tun.ok()) << link.tun.error();
    const uint16_t kPort = 7001, kSport = 40001;
    int lfd = ListenIn(link.ns, kPort);
    ASSERT_GE(lfd, 0);
    tarn_test::ScopedFd listener(lfd);
    auto before = Snmp(link.ns);

    ScriptedClock clock(5000);
    Instance in;
    UTCP_TCB* h = in.Handle(kPeer, kSport, kHere, kPort);
    h->role = UTCP_ROLE_CLIENT;
    h->mss = 8960;
    h->want_wscale = 7;
    h->snd_nxt = 1000000;
    size_t written = 0;
    auto write_sent = [&](std::vector<size_t> which) {
        for (size_t i : which) {
            ASSERT_EQ(link.tun.Write(in.sent()[i].bytes), 0);
            written++;
        }
    };
    _utcp_tcb_lock(h);
    ASSERT_EQ(_utcp_send_syn(h), 0);
    _utcp_tcb_unlock(h);
    write_sent({0});
    Packet synack = link.tun.Read(3000, TcpTo(kSport, UTCP_SYN | UTCP_ACK));
    ASSERT_FALSE(synack.empty()) << "a SYN built here gets a SYN-ACK";
    EXPECT_EQ(Segment::Get32(Tcp(synack) + 8), 1000001u);
    UTCP_OPTIONS ko = OptionsOf(synack);
    ASSERT_EQ(ko.present, UTCP_OPTP_MSS | UTCP_OPTP_WS | UTCP_OPTP_SACK_OK | UTCP_OPTP_TS);

    // What the handshake leaves on this side.
    h->state = UTCP_STATE_ESTABLISHED;
    h->mss = std::min<uint16_t>(h->mss, ko.mss);
    h->opt |= UTCP_OPT_WS | UTCP_OPT_TS;
    h->snd_wscale = ko.wscale;
    h->rcv_wscale = h->want_wscale;
    h->ts_recent = ko.tsval;
    h->snd_una = Segment::Get32(Tcp(synack) + 8);
    h->rcv_nxt = Segment::Get32(Tcp(synack) + 4) + 1;
    h->peer_wnd = Get16(Tcp(synack) + 14);
    CC_Init(h->cc_ops, &h->cc);
    in.sent().clear();
    _utcp_tcb_lock(h);
    _utcp_send_ack_now(h);
    _utcp_tcb_unlock(h);
    write_sent({0});
    ASSERT_TRUE(Ready(lfd, POLLIN, 3000));
    tarn_test::ScopedFd conn(accept(lfd, nullptr, nullptr));
    ASSERT_GE(conn.get(), 0);

    // Four data segments; the second and fourth arrive first.
    std::string data;
    in.sent().clear();
    for (int i = 0; i < 4; i++) {
        std::vector<uint8_t> chunk = Pattern(100, (uint8_t)(i * 50));
        data.append(chunk.begin(), chunk.end());
        Instance::Queue(h, chunk);
    }
    _utcp_tcb_lock(h);
    _utcp_try_send(h);
    _utcp_tcb_unlock(h);
    ASSERT_EQ(in.sent().size(), 4u);
    std::vector<Segment> four = in.sent();
    write_sent({1});
    write_sent({3});
    Packet sack = link.tun.Read(3000, [&](const Packet& p) {
        return TcpTo(kSport, UTCP_ACK)(p) && OptionsOf(p).sack_count == 2;
    });
    ASSERT_FALSE(sack.empty()) << "the kernel reports both segments out of order";
    write_sent({0});
    write_sent({2});
    EXPECT_EQ(Received(conn.get(), 400), data);

    // A segment of 3000 bytes lies in more than one block of its buffer.
    in.sent().clear();
    std::vector<uint8_t> big = Pattern(3000, 9);
    Instance::Queue(h, big);
    _utcp_tcb_lock(h);
    _utcp_try_send(h);
    _utcp_send_probe(h);
    h->sack.count = 1;
    h->sack.block[0][0] = h->rcv_nxt + 100;
    h->sack.block[0][1] = h->rcv_nxt + 200;
    _utcp_send_ack_now(h);
    h->sack.count = 0;
    _utcp_tcb_unlock(h);
    ASSERT_EQ(in.sent().size(), 3u);
    EXPECT_EQ(in.sent()[0].data_len(), 3000u);
    write_sent({0, 1, 2});
    EXPECT_EQ(Received(conn.get(), 3000), std::string(big.begin(), big.end()));

    in.sent().clear();
    _utcp_tcb_lock(h);
    _utcp_send_fin(h);
    _utcp_tcb_unlock(h);
    write_sent({0});
    ASSERT_TRUE(Ready(conn.get(), POLLIN, 3000));
    char c;
    EXPECT_EQ(recv(conn.get(), &c, 1, 0), 0) << "the FIN arrived";
    in.sent().clear();
    _utcp_tcb_lock(h);
    _utcp_send_rst(h);
    _utcp_tcb_unlock(h);
    write_sent({0});
    ASSERT_TRUE(Ready(conn.get(), 0, 3000)) << "an error or hang-up";
    EXPECT_LT(send(conn.get(), "x", 1, MSG_NOSIGNAL), 0) << "the RST ended the connection";

    auto after = Snmp(link.ns);
    EXPECT_EQ(after["Tcp:InSegs"] - before["Tcp:InSegs"], (long)written);
    EXPECT_EQ(after["Tcp:InCsumErrors"], before["Tcp:InCsumErrors"]);
    EXPECT_EQ(after["Tcp:InErrs"], before["Tcp:InErrs"]);
    EXPECT_EQ(after["Ip:InHdrErrors"], before["Ip:InHdrErrors"]);

    // The kernel's SACK answer, rebuilt here from the same state.
    UTCP_OPTIONS so = OptionsOf(sack);
    g_scripted_tsc = so.tsval * _utcp_tsc_per_tick();
    UTCP_TCB* k = in.Handle(kHere, kPort, kPeer, kSport);
    k->snd_nxt = Segment::Get32(Tcp(sack) + 4);
    k->rcv_nxt = Segment::Get32(Tcp(sack) + 8);
    k->opt |= UTCP_OPT_TS;
    k->ts_recent = so.tsecr;
    k->rcv_wscale = ko.wscale;
    k->rcv_wnd = (uint32_t)Get16(Tcp(sack) + 14) << ko.wscale;
    k->sack.count = so.sack_count;
    for (uint32_t i = 0; i < so.sack_count; i++) {
        k->sack.block[i][0] = Segment::Get32(so.sack + 8 * i);
        k->sack.block[i][1] = Segment::Get32(so.sack + 8 * i + 4);
    }
    EXPECT_EQ(k->sack.block[0][0], four[3].seq()) << "the latest block first";
    EXPECT_EQ(k->sack.block[1][0], four[1].seq());
    Packet ours = Built(k, UTCP_ACK);
    EXPECT_EQ(tarn_test::Hex(WithIdOf(ours, sack)), tarn_test::Hex(sack)) << "golden SACK ACK";
    Instance::CloseNow(k);
    Instance::CloseNow(h);
}
