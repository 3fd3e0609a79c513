// The user-space TCP stack against the kernel's own TCP, through TUN
// devices in two network namespaces of the test's own: downloads both ways
// with curl and nginx, clean and over a seeded lossy path, what the kernel
// negotiated with it, every kind of close, a SYN flood, and a table of what
// Linux TCP sends (keepalive, urgent data, ECN, a download whose client
// vanishes) and what raw segments of an attacker send (floods, cookie
// guesses, SYNs, FINs and ACKs out of place).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "loopback_tcp.h"
#include "service_process.h"
#include "tcpip_pkt.h"
#include "temp_dir.h"
#include "tun_netns.h"
#include "utcp_apps.h"
#include "utcp_third_party.h"
#include "utcp_fixture.h"
#include "utcp_fsm.h"
#include "utcp_tun_driver.h"
#include "wait_for.h"

using namespace tarn_test;

namespace {

constexpr uint32_t kStack = 0x0A000102;    // 10.0.1.2: the stack
constexpr uint32_t kKernelA = 0x0A000101;  // 10.0.1.1: the client side's kernel
constexpr uint32_t kKernelB = 0x0A000201;  // 10.0.2.1: the server side's kernel
constexpr uint64_t kBody = 10u << 20;

// Two namespaces, a on 10.0.1.0/24 with the stack, b on 10.0.2.0/24.
struct Path {
    explicit Path(const UtcpTunDriver::Options& o = {}) : drv("10.0.1.2", o)
    {
        ok = drv.AddLink(a, "10.0.1.1/24") && drv.AddLink(b, "10.0.2.1/24");
    }
    std::string error() const { return drv.error(); }
    Netns a{"ua"};
    Netns b{"ub"};
    UtcpTunDriver drv;
    bool ok = false;
};

UtcpTunDriver::Options Lossy(double loss)
{
    UtcpTunDriver::Options o;
    o.seed = 20240611;
    o.impair = {loss, loss / 2, loss};
    return o;
}

struct ImpairCase {
    const char* name;
    double loss;
};
constexpr ImpairCase kImpair[] = {{"clean", 0}, {"5% loss, duplicates, reordering", 0.05}};

bool Ready(int fd, short events)
{
    pollfd p = {fd, events, 0};
    return poll(&p, 1, 0) == 1;
}

// A kernel socket in ns connecting to the stack; the descriptor once
// connected (the driver pumping meanwhile), else -1.
int KernelConnect(Path& p, uint16_t port)
{
    int fd = p.a.Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in to = SockAddrV4(kStack, port);
    if (fd < 0 || (connect(fd, (sockaddr*)&to, sizeof(to)) != 0 && errno != EINPROGRESS)) {
        return -1;
    }
    if (!p.drv.RunUntil([&] { return Ready(fd, POLLOUT); }, 5000)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything a kernel socket has received until it reads end of stream,
// an error or nothing more for the time given.
std::string KernelDrain(Path& p, int fd, int timeout_ms, int* result)
{
    std::string got;
    char buf[65536];
    *result = 1;
    p.drv.RunUntil(
        [&] {
            for (;;) {
                ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 0) {
                    got.append(buf, (size_t)n);
                    continue;
                }
                *result = n == 0 ? 0 : (errno == EAGAIN ? 1 : -errno);
                return *result != 1;
            }
        },
        timeout_ms);
    return got;
}

// Connection records in the instance's connection table, by state.
int Records(UTCPCTX* ctx, int state = -1)
{
    int n = 0;
    for (uint32_t i = 0; i < ctx->conn_table->size; i++) {
        for (auto* l = static_cast<UTCP_HLINK*>(ctx->conn_table->buckets[i]); l; l = l->next) {
            UTCP_TCB* t = UTCP_CONTAINER(l, UTCP_TCB, table_link);
            n += state < 0 || t->state == state;
        }
    }
    return n;
}

// nginx in a namespace serving a directory on addr:80.
class NginxIn {
public:
    NginxIn(const Netns& ns, const std::string& addr, const std::string& root) : dir_("nginx")
    {
        std::ofstream(dir_ / "nginx.conf")
            << "daemon off;\nmaster_process off;\nuser root;\n"
            << "pid " << dir_.path() << "/nginx.pid;\nerror_log " << dir_.path() << "/error.log info;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n"
            << "  client_body_temp_path " << dir_.path() << "/body;\n"
            << "  proxy_temp_path " << dir_.path() << "/proxy;\n"
            << "  fastcgi_temp_path " << dir_.path() << "/fastcgi;\n"
            << "  uwsgi_temp_path " << dir_.path() << "/uwsgi;\n"
            << "  scgi_temp_path " << dir_.path() << "/scgi;\n"
            << "  server {\n    listen " << addr << ":80;\n    root " << root << ";\n  }\n}\n";
        ok_ = proc_.Start("/usr/bin/env", ns.Command({"/usr/sbin/nginx", "-p", dir_.path(), "-e",
                                                      dir_ / "error.log", "-c", dir_ / "nginx.conf"}));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(80);
        inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
        ok_ = ok_ && WaitFor(
                         5000,
                         [&] {
                             ScopedFd fd(ns.Socket(AF_INET, SOCK_STREAM, 0));
                             return connect(fd.get(), (sockaddr*)&to, sizeof(to)) == 0;
                         },
                         "nginx to listen in the namespace");
    }
    bool ok() const { return ok_; }
    std::string log() const { return ReadText(dir_ / "error.log"); }

private:
    TempDir dir_;
    ServiceProcess proc_;
    bool ok_ = false;
};

}  // namespace

// curl in one namespace downloads 10 MB from an HTTP server on the stack,
// byte for byte, over a clean path and over one that loses, duplicates
// and reorders packets both ways.
TEST(UtcpInterop, CurlDownloadsFromAServerOnTheStack)
{
    TARN_REQUIRE_NETNS();
    for (const auto& c : kImpair) {
        SCOPED_TRACE(c.name);
        TempDir dir("curl");
        Path p(Lossy(c.loss));
        ASSERT_TRUE(p.ok) << p.error();
        UtcpHttpServer server(p.drv.ctx(), kStack, 80, kBody, 11);
        ASSERT_TRUE(server.ok());
        ServiceProcess curl;
        ASSERT_TRUE(curl.Start("/usr/bin/env", p.a.Command({"curl", "-sS", "--max-time", "60", "-o", dir / "body",
                                                            "http://10.0.1.2/big"})));
        EXPECT_TRUE(p.drv.RunUntil([&] { return !curl.Running(); }, 70000));
        EXPECT_EQ(curl.Wait(1000), 0) << curl.Err();
        std::string body = ReadText(dir / "body");
        ASSERT_EQ(body.size(), kBody);
        EXPECT_TRUE(body == StreamBytes(0, kBody, 11)) << "byte-exact";
        EXPECT_EQ(server.answered(), 1u);
        if (c.loss > 0) {
            EXPECT_GT(p.drv.stats().dropped, 0u);
            EXPECT_GT(p.drv.stats().reordered, 0u);
        }
    }
}

// A client on the stack downloads 10 MB from nginx in the other namespace,
// byte for byte, clean and lossy.
TEST(UtcpInterop, ClientOnTheStackDownloadsFromNginx)
{
    TARN_REQUIRE_NETNS();
    TempDir root("www");
    std::string file = StreamBytes(0, kBody, 23);
    WriteText(root / "big.bin", file);
    for (const auto& c : kImpair) {
        SCOPED_TRACE(c.name);
        Path p(Lossy(c.loss));
        ASSERT_TRUE(p.ok) << p.error();
        NginxIn nginx(p.b, "10.0.2.1", root.path());
        ASSERT_TRUE(nginx.ok()) << nginx.log();
        auto conn = UtcpConnectTo(p.drv.ctx(), kKernelB, 80);
        ASSERT_TRUE(conn);
        conn->set_close_on_eof(true);
        conn->Write("GET /big.bin HTTP/1.1\r\nHost: 10.0.2.1\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(p.drv.RunUntil([&] { return conn->closed(); }, 60000));
        EXPECT_FALSE(conn->reset());
        long length = 0;
        std::string body = HttpBody(conn->received(), &length);
        EXPECT_EQ(length, (long)kBody);
        ASSERT_EQ(body.size(), kBody);
        EXPECT_TRUE(body == file) << "byte-exact";
    }
}

// What the kernel's TCP negotiated with the stack, on the kernel's end of a
// connection the kernel opened and of one the stack opened: SACK,
// timestamps and window scaling in the kernel's TCP_INFO, and the scales
// in `ss -ti` (whose iproute2 here prints no option words).
TEST(UtcpInterop, KernelNegotiatesSackTimestampsAndWindowScale)
{
    TARN_REQUIRE_NETNS();
    Path p;
    ASSERT_TRUE(p.ok) << p.error();
    UtcpListener listener(p.drv.ctx(), kStack, 81, 8, 1460, 1u << 20);
    ASSERT_TRUE(listener.ok());
    ScopedFd kfd(KernelConnect(p, 81));
    ASSERT_GE(kfd.get(), 0);
    ASSERT_TRUE(p.drv.RunUntil([&] { return !listener.conns().empty(); }, 3000));

    ScopedFd lfd(p.b.Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in at = SockAddrV4(kKernelB, 90);
    ASSERT_EQ(bind(lfd.get(), (sockaddr*)&at, sizeof(at)), 0);
    ASSERT_EQ(listen(lfd.get(), 4), 0);
    auto out = UtcpConnectTo(p.drv.ctx(), kKernelB, 90, 1460, 1u << 20);
    ASSERT_TRUE(out);
    ScopedFd afd;
    ASSERT_TRUE(p.drv.RunUntil([&] { afd.Reset(accept(lfd.get(), nullptr, nullptr)); return afd.get() >= 0; }, 3000));

    struct Side {
        const char* name;
        const Netns& ns;
        int fd;
        const char* filter;
        uint8_t stack_scale;    // what the stack announced for its 1 MB buffer
    };
    const Side sides[] = {{"kernel opened", p.a, kfd.get(), "dst 10.0.1.2:81", 5},
                          {"stack opened", p.b, afd.get(), "dst 10.0.1.2", 5}};
    for (const auto& s : sides) {
        SCOPED_TRACE(s.name);
        tcp_info ti{};
        socklen_t len = sizeof(ti);
        ASSERT_EQ(getsockopt(s.fd, IPPROTO_TCP, TCP_INFO, &ti, &len), 0);
        EXPECT_TRUE(ti.tcpi_options & TCPI_OPT_SACK);
        EXPECT_TRUE(ti.tcpi_options & TCPI_OPT_TIMESTAMPS);
        EXPECT_TRUE(ti.tcpi_options & TCPI_OPT_WSCALE);
        EXPECT_EQ(ti.tcpi_snd_wscale, s.stack_scale);
        RunResult r = s.ns.Exec({"ss", "-tin", "state", "established", s.filter});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string want = "wscale:" + std::to_string(s.stack_scale) + "," + std::to_string(ti.tcpi_rcv_wscale);
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    }
}

// Every way a connection between the kernel and the stack ends: the
// kernel closes first, the stack closes first, both at once, and a RST
// from either side. Neither side is left with a connection, and no record
// of the stack stays beyond TIMEWAIT.
TEST(UtcpInterop, ClosesFromEitherSide)
{
    TARN_REQUIRE_NETNS();
    enum Who { kKernelFirst, kStackFirst, kBoth, kKernelRst, kStackRst };
    struct Case {
        const char* name;
        Who who;
        int stack_state;      // the stack's record at the end; -1 none
        int kernel_read;      // what the kernel's last read gives: 0 end, else -errno
    };
    const Case cases[] = {
        {"kernel closes first", kKernelFirst, -1, 0},
        {"stack closes first", kStackFirst, UTCP_STATE_TIMEWAIT, 0},
        {"both close at once", kBoth, UTCP_STATE_TIMEWAIT, 0},
        {"kernel resets", kKernelRst, -1, 0},
        {"stack resets", kStackRst, -1, -ECONNRESET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Path p;
        ASSERT_TRUE(p.ok) << p.error();
        UtcpListener listener(p.drv.ctx(), kStack, 81, 8, 1460, 1u << 20);
        ScopedFd kfd(KernelConnect(p, 81));
        ASSERT_GE(kfd.get(), 0);
        ASSERT_TRUE(p.drv.RunUntil([&] { return !listener.conns().empty(); }, 3000));
        UtcpConn& conn = *listener.conns()[0];
        ASSERT_EQ(send(kfd.get(), "ping", 4, 0), 4);
        ASSERT_TRUE(p.drv.RunUntil([&] { return conn.received() == "ping"; }, 3000));
        conn.Write("pong");

        if (c.who == kKernelFirst || c.who == kBoth) {
            shutdown(kfd.get(), SHUT_WR);
        }
        if (c.who == kKernelRst) {
            linger l = {1, 0};
            setsockopt(kfd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            kfd.Reset();
        }
        if (c.who == kStackFirst || c.who == kBoth) {
            conn.Close();
        }
        if (c.who == kStackRst) {
            conn.Close(true);
        }
        if (c.who == kKernelFirst) {
            ASSERT_TRUE(p.drv.RunUntil([&] { return conn.peer_closed(); }, 3000));
            conn.Close();
        }
        if (c.who == kKernelRst) {
            ASSERT_TRUE(p.drv.RunUntil([&] { return conn.reset(); }, 3000));
            EXPECT_EQ(conn.last_error(), 0u) << "a reset, not a timer";
        } else {
            int result = 1;
            std::string got = KernelDrain(p, kfd.get(), 3000, &result);
            EXPECT_EQ(result, c.kernel_read);
            if (c.who != kStackRst) {
                EXPECT_EQ(got, "pong");
                kfd.Reset();
            }
        }
        p.drv.RunUntil([&] { return c.stack_state >= 0 ? Records(p.drv.ctx(), c.stack_state) == 1
                                                        : Records(p.drv.ctx()) == 0; },
                       3000);
        if (c.stack_state >= 0) {
            EXPECT_EQ(Records(p.drv.ctx(), c.stack_state), 1) << "the stack's record waits out TIMEWAIT";
            EXPECT_EQ(Records(p.drv.ctx()), 1);
        } else {
            EXPECT_EQ(Records(p.drv.ctx()), 0) << "the stack's record is gone";
        }
        RunResult ss = p.a.Exec({"ss", "-tan", "state", "established", "dst", "10.0.1.2"});
        EXPECT_EQ(ss.out.find("10.0.1.2:81"), std::string::npos) << "the kernel's end is no longer established";
    }
}

// The TCP flags of an IPv4 packet and its source (or destination) address
// and port as one key; flags -1 when it is no TCP segment.
struct TcpEnds {
    int flags = -1;
    uint64_t src = 0;
    uint64_t dst = 0;
};
TcpEnds TcpOf(const uint8_t* pkt, size_t n)
{
    TcpEnds e;
    const size_t ihl = n > 0 ? (size_t)(pkt[0] & 0x0F) * 4 : 0;
    if (n < 40 || pkt[9] != IPPROTO_TCP || ihl < 20 || n < ihl + 20) {
        return e;
    }
    auto key = [&](size_t addr_at, size_t port_at) {
        uint64_t k = 0;
        for (size_t i = 0; i < 4; i++) {
            k = k << 8 | pkt[addr_at + i];
        }
        return k << 16 | (uint64_t)pkt[ihl + port_at] << 8 | pkt[ihl + port_at + 1];
    };
    e.flags = pkt[ihl + 13];
    e.src = key(12, 0);
    e.dst = key(16, 2);
    return e;
}

// A flood of raw SYNs from random sources against a listener with a small
// backlog: the half-open connections stop at the backlog, every SYN that
// reached the stack is answered (once what the flood left in the device's
// queue has been taken), all but the backlog's with a cookie that leaves no
// record, a genuine client still connects (through a cookie) and talks,
// and the memory the stack holds stays bounded.
TEST(UtcpInterop, SynFloodIsAnsweredWithCookies)
{
    TARN_REQUIRE_NETNS();
    Path p;
    ASSERT_TRUE(p.ok) << p.error();
    constexpr uint32_t kBacklog = 4;
    UtcpListener listener(p.drv.ctx(), kStack, 82, kBacklog, 1460, 1u << 20);
    ASSERT_TRUE(listener.ok());
    std::set<uint64_t> syns, answered;   // the flood's ends
    p.drv.SetInputTap([&](const uint8_t* pkt, size_t n) {
        TcpEnds e = TcpOf(pkt, n);
        if (e.flags == UTCP_SYN) {
            syns.insert(e.src);
        }
    });
    p.drv.SetOutputTap([&](const uint8_t* pkt, size_t n) {
        TcpEnds e = TcpOf(pkt, n);
        if (e.flags == (UTCP_SYN | UTCP_ACK)) {
            answered.insert(e.dst);
        }
    });
    p.drv.RunUntil([] { return false; }, 50);
    long before = g_live_allocs;
    constexpr int kSyns = 3000;
    ServiceProcess flood;
    ASSERT_TRUE(flood.Start("/usr/bin/env", p.a.Command({"hping3", "-q", "-S", "-p", "82", "--rand-source", "-c",
                                                         std::to_string(kSyns), "-i", "u100", "10.0.1.2"})));
    ASSERT_TRUE(p.drv.RunUntil([&] { return !flood.Running(); }, 30000)) << "hping3 did not end: " << flood.Err();
    // Every SYN the flood sent is in the device's queue by now, or was
    // dropped by the kernel when the queue was full.
    ASSERT_TRUE(p.drv.RunUntil([&] { return p.drv.Pump(0) == 0; }, 10000)) << "the device's queue did not drain";
    UTCP_LISTEN* lb = listener.handle()->listen;
    EXPECT_EQ(lb->half_open_count, (int32_t)kBacklog);
    EXPECT_GE(syns.size(), (size_t)kSyns / 10) << "the flood reached the stack";
    std::vector<uint64_t> unanswered;
    std::set_difference(syns.begin(), syns.end(), answered.begin(), answered.end(), std::back_inserter(unanswered));
    EXPECT_EQ(unanswered.size(), 0u) << "SYNs that reached the stack and got no answer, of " << syns.size();
    EXPECT_TRUE(std::includes(syns.begin(), syns.end(), answered.begin(), answered.end()))
        << "an answer to what sent no SYN";
    EXPECT_LT(g_live_allocs - before, 100) << "what the flood leaves behind is the backlog's records";

    ScopedFd kfd(KernelConnect(p, 82));
    ASSERT_GE(kfd.get(), 0);
    ASSERT_EQ(send(kfd.get(), "hello", 5, 0), 5);
    ASSERT_TRUE(p.drv.RunUntil([&] { return !listener.conns().empty() && listener.conns()[0]->received() == "hello"; },
                               5000))
        << "a genuine client connects through a cookie";
    UtcpConn& conn = *listener.conns()[0];
    EXPECT_FALSE(conn.handle()->half_open_in);
    conn.Write("world");
    std::string got;
    p.drv.RunUntil(
        [&] {
            char buf[16];
            ssize_t n = recv(kfd.get(), buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, (size_t)n);
            }
            return got.size() >= 5;
        },
        5000);
    EXPECT_EQ(got, "world");
}

// ---- What Linux TCP sends, and what an attacker sends ----

namespace {

uint32_t Get32(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// A segment the stack sent, read from the driver's output tap.
struct Out {
    uint32_t daddr;     // host order
    uint16_t dport;
    uint8_t flags;
    uint32_t seq;
    uint32_t ack;
    uint32_t len;
    std::vector<std::pair<uint32_t, uint32_t>> sack;
};

Out Parse(const uint8_t* p, size_t n)
{
    Out o{};
    uint32_t ihl = (p[0] & 15) * 4u;
    const uint8_t* t = p + ihl;
    uint32_t thl = (t[12] >> 4) * 4u;
    o.daddr = Get32(p + 16);
    o.dport = (uint16_t)(t[2] << 8 | t[3]);
    o.flags = t[13];
    o.seq = Get32(t + 4);
    o.ack = Get32(t + 8);
    o.len = (uint32_t)n - ihl - thl;
    UTCP_OPTIONS opt = {};
    _utcp_parse_options(t + 20, thl - 20, t[13] & UTCP_SYN, &opt);
    for (uint32_t i = 0; i < opt.sack_count; i++) {
        o.sack.emplace_back(Get32(opt.sack + 8 * i), Get32(opt.sack + 8 * i + 4));
    }
    return o;
}

// A raw IPv4 socket in a namespace that writes TCP segments from any
// address: the hostile peer.
class RawPeer {
public:
    explicit RawPeer(const Netns& ns) : fd_(ns.Socket(AF_INET, SOCK_RAW, IPPROTO_RAW)) {}
    bool ok() const { return fd_.get() >= 0; }
    // One segment from src:sport to the stack's dport (host order).
    bool Send(uint32_t src, uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq, uint32_t ack,
              const std::string& data = "")
    {
        std::vector<uint8_t> p(40 + data.size(), 0);
        p[0] = 0x45;
        p[2] = (uint8_t)(p.size() >> 8);
        p[3] = (uint8_t)p.size();
        p[8] = 64;
        p[9] = 6;
        uint32_t s = htonl(src), d = htonl(kStack);
        memcpy(&p[12], &s, 4);
        memcpy(&p[16], &d, 4);
        uint8_t* t = p.data() + 20;
        t[0] = (uint8_t)(sport >> 8);
        t[1] = (uint8_t)sport;
        t[2] = (uint8_t)(dport >> 8);
        t[3] = (uint8_t)dport;
        for (int i = 0; i < 4; i++) {
            t[4 + i] = (uint8_t)(seq >> (24 - 8 * i));
            t[8 + i] = (uint8_t)(ack >> (24 - 8 * i));
        }
        t[12] = 5 << 4;
        t[13] = flags;
        t[14] = 0xFF;
        t[15] = 0xFF;
        std::copy(data.begin(), data.end(), t + 20);
        uint16_t sum = TCP_Checksum(t, 20 + (uint32_t)data.size(), s, d);
        memcpy(t + 16, &sum, 2);
        sockaddr_in to = SockAddrV4(kStack, 0);
        return sendto(fd_.get(), p.data(), p.size(), 0, (sockaddr*)&to, sizeof(to)) == (ssize_t)p.size();
    }

private:
    ScopedFd fd_;
};

uint16_t LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr*)&a, &len);
    return ntohs(a.sin_port);
}

tcp_info Info(int fd)
{
    tcp_info ti{};
    socklen_t len = sizeof(ti);
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len);
    return ti;
}

// A kernel client connected to a listener of the stack that echoes what it
// receives, the stack's connection at hand, and every segment the stack
// sends recorded.
struct Echo {
    explicit Echo(const UtcpTunDriver::Options& o = {}, uint32_t buffer = 1u << 20)
        : p(o), listener(p.drv.ctx(), kStack, 81, 8, 1460, buffer)
    {
        p.drv.SetOutputTap([this](const uint8_t* pkt, size_t n) { out.push_back(Parse(pkt, n)); });
        listener.on_accept = [](UtcpConn& c) {
            c.on_data = [echoed = size_t(0)](UtcpConn& conn) mutable {
                conn.Write(conn.received().substr(echoed));
                echoed = conn.received().size();
            };
        };
    }
    // Connects the kernel's client; false (with a failure) when it does not.
    bool Connect()
    {
        if (!p.ok) {
            ADD_FAILURE() << "the path to the stack: " << p.error();
            return false;
        }
        kfd.Reset(KernelConnect(p, 81));
        if (kfd.get() < 0) {
            ADD_FAILURE() << "the kernel's connect to the stack: " << strerror(errno);
            return false;
        }
        if (!p.drv.RunUntil([&] { return !listener.conns().empty(); }, 3000)) {
            ADD_FAILURE() << "waited for the kernel's connection to the stack";
            return false;
        }
        kport = LocalPort(kfd.get());
        return true;
    }
    UTCP_TCB* conn() { return listener.conns()[0]->handle(); }
    // What the kernel reads within the time given, until it has want bytes.
    std::string KernelRead(size_t want, int timeout_ms)
    {
        std::string got;
        char buf[4096];
        p.drv.RunUntil(
            [&] {
                ssize_t n;
                while ((n = recv(kfd.get(), buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
                    got.append(buf, (size_t)n);
                }
                return got.size() >= want;
            },
            timeout_ms);
        return got;
    }
    // Segments the stack sent to the kernel's client since `from`.
    size_t Count(size_t from, const std::function<bool(const Out&)>& match) const
    {
        size_t n = 0;
        for (size_t i = from; i < out.size(); i++) {
            n += out[i].daddr == kKernelA && out[i].dport == kport && match(out[i]);
        }
        return n;
    }

    std::vector<Out> out;   // first: the listener's last segments still reach it
    Path p;
    UtcpListener listener;
    ScopedFd kfd;
    uint16_t kport = 0;
};

}  // namespace

namespace {

bool PureAck(const Out& o) { return o.flags == UTCP_ACK && o.len == 0; }

// The kernel's keepalive (1 s idle, 1 s apart, 3 probes) on a connection to
// the stack: the stack answers each probe, and the connection is still up
// after four of them, when unanswered ones would have ended it after three.
void KernelKeepaliveIsAnswered()
{
    Echo e;
    ASSERT_TRUE(e.Connect());
    ASSERT_EQ(send(e.kfd.get(), "ping", 4, 0), 4);
    ASSERT_EQ(e.KernelRead(4, 3000), "ping");
    ASSERT_TRUE(e.p.drv.RunUntil([&] { return !(e.conn()->opt & UTCP_OPT_DELACK); }, 3000))
        << "waited for the stack to acknowledge what it got";
    size_t from = e.out.size();
    int on = 1, idle = 1, intvl = 1, cnt = 3;
    setsockopt(e.kfd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(e.kfd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(e.kfd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
    setsockopt(e.kfd.get(), IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt));
    EXPECT_TRUE(e.p.drv.RunUntil([&] { return e.Count(from, PureAck) >= 4; }, 15000))
        << "waited for the stack to answer four keepalive probes";
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(e.kfd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(Info(e.kfd.get()).tcpi_state, TCP_ESTABLISHED);
    ASSERT_EQ(send(e.kfd.get(), "pong", 4, 0), 4);
    EXPECT_EQ(e.KernelRead(4, 3000), "pong") << "the connection still carries data";
}

// The stack's keepalive (1 s idle, 1 s apart, 2 probes) against the
// kernel, which answers every probe: the connection outlives a third probe
// (unanswered, two would have ended it) and no RST leaves.
void StackKeepaliveWithALivePeer()
{
    Echo e;
    ASSERT_TRUE(e.Connect());
    uint16_t params[3] = {1, 1, 2};
    uint8_t on = 1;
    ASSERT_EQ(UTCP_SetOpt(e.conn(), UTCP_OPTION_KEEPALIVE_PARAMS, sizeof(params), params), 0);
    ASSERT_EQ(UTCP_SetOpt(e.conn(), UTCP_OPTION_KEEPALIVE, 1, &on), 0);
    const uint32_t at = e.conn()->snd_nxt - 1;   // nothing is sent meanwhile
    auto probe = [&](const Out& o) { return PureAck(o) && o.seq == at; };
    EXPECT_TRUE(e.p.drv.RunUntil([&] { return e.Count(0, probe) >= 3 || e.listener.conns()[0]->closed(); }, 15000))
        << "waited for three keepalive probes";
    EXPECT_EQ(e.Count(0, probe), 3u);
    EXPECT_EQ(e.Count(0, [](const Out& o) { return (o.flags & UTCP_RST) != 0; }), 0u) << "no RST";
    ASSERT_FALSE(e.listener.conns()[0]->closed());
    ASSERT_EQ(send(e.kfd.get(), "alive", 5, 0), 5);
    EXPECT_EQ(e.KernelRead(5, 3000), "alive");
}

// One-byte segments with a gap after each, written into the kernel's
// connection from a raw socket inside a 4 MB window: what the stack's
// out-of-order queue pins stays within twice the receive buffer all along
// (the queue's count is what it holds), every segment is answered, and
// the connection still carries data.
void OneByteFloodIsBounded()
{
    constexpr uint32_t kBuffer = 4u << 20;
    Echo e({}, kBuffer);
    ASSERT_TRUE(e.Connect());
    RawPeer raw(e.p.a);
    ASSERT_TRUE(raw.ok());
    UTCP_TCB* c = e.conn();
    size_t most = 0;
    e.p.drv.SetRoundHook([&] { most = std::max<size_t>(most, c->ooo_pinned); });
    const uint32_t base = c->rcv_nxt;
    constexpr uint32_t kSegments = 8000;
    size_t from = e.out.size();
    for (uint32_t k = 0; k < kSegments; k++) {
        ASSERT_TRUE(raw.Send(kKernelA, e.kport, 81, UTCP_ACK, base + 1000 + 2 * k, c->snd_nxt, "x"));
        if (k % 256 == 255) {
            e.p.drv.RunUntil([&] { return e.Count(from, PureAck) >= k - 64; }, 5000);
        }
    }
    EXPECT_TRUE(e.p.drv.RunUntil([&] { return e.Count(from, PureAck) >= kSegments; }, 10000))
        << "waited for a duplicate ACK for every segment";
    EXPECT_LE(most, 2u * kBuffer) << "pinned at most twice the buffer";
    EXPECT_LT(c->ooo_count, kSegments) << "what went beyond was dropped";
    size_t held = utcp_test::OooHeld(c);
    EXPECT_EQ(held, c->ooo_pinned);
    EXPECT_LT(held, 3u * kBuffer);
    ASSERT_EQ(send(e.kfd.get(), "ping", 4, 0), 4);
    EXPECT_EQ(e.KernelRead(4, 3000), "ping");
}

// 2^11 blind answers from a spoofed address to a listener that answers
// with cookies get no connection, and RSTs come back. (The 2^17 guesses run
// against the segment input directly, where every one is seen answered.)
void BlindCookieGuesses()
{
    const uint8_t key[16] = {0x42, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    UTCP_SetSecret(key);
    std::vector<Out> out;
    Path p;
    ASSERT_TRUE(p.ok) << p.error();
    UtcpListener listener(p.drv.ctx(), kStack, 83, 1, 1460, 1u << 20);
    ASSERT_TRUE(listener.ok());
    p.drv.SetOutputTap([&](const uint8_t* pkt, size_t n) { out.push_back(Parse(pkt, n)); });
    RawPeer raw(p.a);
    ASSERT_TRUE(raw.ok());
    const uint32_t kSpoofed = 0x0A000163;   // 10.0.1.99
    ASSERT_TRUE(raw.Send(kSpoofed, 1000, 83, UTCP_SYN, 1, 0));      // holds the backlog
    ASSERT_TRUE(raw.Send(kSpoofed, 1001, 83, UTCP_SYN, 500, 0));    // answered with a cookie
    ASSERT_TRUE(p.drv.RunUntil([&] { return out.size() >= 2; }, 3000)) << "waited for both SYN-ACKs";
    ASSERT_EQ(listener.handle()->listen->half_open_count, 1);
    std::mt19937 rng(7);
    constexpr uint32_t kGuesses = 1u << 11;
    for (uint32_t i = 0; i < kGuesses; i++) {
        ASSERT_TRUE(raw.Send(kSpoofed, (uint16_t)(2000 + i % 20000), 83, UTCP_ACK, rng(), rng()));
    }
    size_t rsts = 0;
    EXPECT_TRUE(p.drv.RunUntil(
        [&] {
            rsts = (size_t)std::count_if(out.begin(), out.end(), [](const Out& o) { return o.flags == UTCP_RST; });
            return rsts > 0 && p.drv.Pump(20) == 0;
        },
        5000))
        << "waited for the guesses to be answered";
    EXPECT_TRUE(listener.conns().empty()) << "no connection";
    EXPECT_EQ(Records(p.drv.ctx()), 0);
    EXPECT_GT(rsts, 0u);
}

// SYNs written into the kernel's connection at RCV.NXT, inside the window
// and below it each get a challenge ACK, and the connection stays.
void SynsGetChallengeAcks()
{
    Echo e;
    ASSERT_TRUE(e.Connect());
    RawPeer raw(e.p.a);
    UTCP_TCB* c = e.conn();
    for (int32_t off : {0, 100, -100}) {
        SCOPED_TRACE(off);
        size_t from = e.out.size();
        uint32_t rcv = c->rcv_nxt, snd = c->snd_nxt;
        ASSERT_TRUE(raw.Send(kKernelA, e.kport, 81, UTCP_SYN, rcv + (uint32_t)off, 0));
        auto challenge = [&](const Out& o) { return PureAck(o) && o.seq == snd && o.ack == rcv; };
        EXPECT_TRUE(e.p.drv.RunUntil([&] { return e.Count(from, challenge) == 1; }, 3000))
            << "waited for the challenge ACK";
        EXPECT_EQ(c->state, UTCP_STATE_ESTABLISHED);
    }
    ASSERT_EQ(send(e.kfd.get(), "still", 5, 0), 5);
    EXPECT_EQ(e.KernelRead(5, 3000), "still");
}

// An urgent byte and the data behind it come back from the echo in full.
void UrgentDataIsDeliveredInLine()
{
    Echo e;
    ASSERT_TRUE(e.Connect());
    ASSERT_EQ(send(e.kfd.get(), "!", 1, MSG_OOB), 1);
    ASSERT_EQ(send(e.kfd.get(), "after", 5, 0), 5);
    EXPECT_EQ(e.KernelRead(6, 5000), "!after");
}

// A client with ECN on connects at once: its ECN-setup SYN is answered, no
// SYN goes again, and ECN is not in use.
void EcnSynIsAnswered()
{
    size_t synacks = 0;
    Path p;
    ASSERT_TRUE(p.ok) << p.error();
    ASSERT_EQ(p.a.Exec({"sysctl", "-qw", "net.ipv4.tcp_ecn=1"}).status, 0);
    UtcpListener listener(p.drv.ctx(), kStack, 84, 8, 1460, 1u << 20);
    p.drv.SetOutputTap([&](const uint8_t* pkt, size_t n) { synacks += Parse(pkt, n).flags == (UTCP_SYN | UTCP_ACK); });
    ScopedFd kfd(KernelConnect(p, 84));
    ASSERT_GE(kfd.get(), 0);
    tcp_info ti = Info(kfd.get());
    EXPECT_EQ(ti.tcpi_total_retrans, 0u) << "the SYN was not sent again";
    EXPECT_EQ(synacks, 1u);
    EXPECT_FALSE(ti.tcpi_options & TCPI_OPT_ECN);
}

// A FIN written beyond RCV.NXT into a connection the stack closed (in
// FINWAIT2) is not taken: it gets an ACK for RCV.NXT, and the kernel's own
// FIN later ends the connection.
void FinBeyondRcvNxtInFinWait2()
{
    Echo e;
    ASSERT_TRUE(e.Connect());
    UTCP_TCB* c = e.conn();
    e.listener.conns()[0]->Close();
    ASSERT_TRUE(e.p.drv.RunUntil([&] { return c->state == UTCP_STATE_FINWAIT2; }, 3000))
        << "waited for FINWAIT2";
    RawPeer raw(e.p.a);
    uint32_t rcv = c->rcv_nxt;
    size_t from = e.out.size();
    ASSERT_TRUE(raw.Send(kKernelA, e.kport, 81, UTCP_FIN | UTCP_ACK, rcv + 100, c->snd_nxt));
    EXPECT_TRUE(e.p.drv.RunUntil([&] { return e.Count(from, [&](const Out& o) { return o.ack == rcv; }) > 0; }, 3000))
        << "waited for the ACK of RCV.NXT";
    EXPECT_EQ(c->state, UTCP_STATE_FINWAIT2);
    EXPECT_EQ(c->rcv_nxt, rcv);
    e.kfd.Reset();
    EXPECT_TRUE(e.p.drv.RunUntil([&] { return Records(e.p.drv.ctx(), UTCP_STATE_TIMEWAIT) == 1; }, 3000))
        << "waited for the kernel's FIN to end it";
}

// 50 MB from the kernel to the stack at 2% loss into the default 64 KB
// buffer, whose window the queue's draining fills and the reader opens
// again: byte for byte, and no ACK of the stack reports a SACK block at or
// below its cumulative ACK.
void NoStaleSackBlocks()
{
    Echo e(Lossy(0.02), 0);
    ASSERT_TRUE(e.Connect());
    UtcpConn& conn = *e.listener.conns()[0];
    conn.on_data = nullptr;
    conn.set_keep(false);
    constexpr uint64_t kSize = 50u << 20;
    std::string chunk = StreamBytes(0, 1u << 20, 31);
    uint64_t sent = 0;
    e.p.drv.SetRoundHook([&] {
        while (sent < kSize) {
            ssize_t n = send(e.kfd.get(), chunk.data() + sent % chunk.size(), chunk.size() - sent % chunk.size(),
                             MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            sent += (uint64_t)n;
        }
    });
    EXPECT_TRUE(e.p.drv.RunUntil([&] { return conn.received_bytes() >= kSize; }, 60000))
        << "waited for 50 MB, got " << conn.received_bytes();
    EXPECT_EQ(conn.received_bytes(), kSize);
    EXPECT_GT(e.p.drv.stats().dropped, 0u);
    size_t sacks = 0, stale = 0;
    for (const Out& o : e.out) {
        for (const auto& [l, r] : o.sack) {
            sacks++;
            stale += (int32_t)(l - o.ack) <= 0 || (int32_t)(r - l) <= 0;
        }
    }
    EXPECT_GT(sacks, 0u) << "the losses were reported";
    EXPECT_EQ(stale, 0u) << "blocks at or below the cumulative ACK";
}

// A stray ACK to a listening port gets a RST <SEQ=SEG.ACK>; and data after
// a RST at RCV.NXT ended a connection makes the kernel's end see a reset.
void StrayAcksGetResets()
{
    Echo e;
    ASSERT_TRUE(e.Connect());
    RawPeer raw(e.p.a);
    size_t from = e.out.size();
    ASSERT_TRUE(raw.Send(kKernelA, 4444, 81, UTCP_ACK, 1, 0x12345678));
    EXPECT_TRUE(e.p.drv.RunUntil(
        [&] {
            return std::any_of(e.out.begin() + (long)from, e.out.end(), [](const Out& o) {
                return o.dport == 4444 && o.flags == UTCP_RST && o.seq == 0x12345678;
            });
        },
        3000))
        << "waited for the RST";
    UTCP_TCB* c = e.conn();
    ASSERT_TRUE(raw.Send(kKernelA, e.kport, 81, UTCP_RST, c->rcv_nxt, 0));
    ASSERT_TRUE(e.p.drv.RunUntil([&] { return e.listener.conns()[0]->closed(); }, 3000))
        << "waited for the reset to end the connection";
    ASSERT_EQ(send(e.kfd.get(), "late", 4, 0), 4);
    int result = 1;
    KernelDrain(e.p, e.kfd.get(), 3000, &result);
    EXPECT_EQ(result, -ECONNRESET) << "the kernel learns that the connection is gone";
}


// ---- A third party who knows the four addresses ----

// The third party of a kernel client's connection to the Echo listener:
// scapy in the client's namespace, writing with the client's address and
// port.
struct Eve {
    explicit Eve(Echo& e) : e(e), scapy(e.p.a, "10.0.1.1", e.kport, "10.0.1.2", 81) {}
    // Runs one command to its end, the driver pumping meanwhile.
    bool Run(const std::function<bool(UtcpThirdParty&)>& command, int timeout_ms = 10000)
    {
        if (!scapy.Ready(10000)) {
            ADD_FAILURE() << "the third party did not start: " << scapy.error();
            return false;
        }
        if (!command(scapy) || !e.p.drv.RunUntil([&] { return scapy.Done(); }, timeout_ms)) {
            ADD_FAILURE() << "waited for the third party's segments to go out";
            return false;
        }
        e.p.drv.RunUntil([] { return false; }, 50);   // what it sent reaches the stack
        return true;
    }
    bool Send(const std::vector<ThirdPartySegment>& segs)
    {
        return Run([&](UtcpThirdParty& s) { return s.Send(segs); });
    }
    Echo& e;
    UtcpThirdParty scapy;
};

// A path to a listener of the stack on port, every segment of the stack
// recorded, for the rows whose peer is the third party alone.
struct ListenerPath {
    explicit ListenerPath(uint16_t port, uint32_t buffer = 1u << 20)
        : listener(p.drv.ctx(), kStack, port, 8, 1460, buffer)
    {
        p.drv.SetOutputTap([this](const uint8_t* pkt, size_t n) { out.push_back(Parse(pkt, n)); });
    }
    std::vector<Out> out;
    Path p;
    UtcpListener listener;
};

// A peer made of the third party alone, from an address of the client's
// subnet that no kernel holds, so that nothing answers the stack but what
// the test writes: its SYN (MSS as given) and, once the stack's SYN-ACK
// is seen, the ACK that completes the handshake with the window given.
struct ScapyPeer {
    ScapyPeer(Path& p, std::vector<Out>& out, const char* addr, uint16_t sport, uint16_t dport)
        : p(p), out(out), sport(sport), scapy(p.a, addr, sport, "10.0.1.2", dport)
    {
    }
    bool Step(const std::vector<ThirdPartySegment>& segs)
    {
        return scapy.Ready(10000) && scapy.Send(segs) && p.drv.RunUntil([&] { return scapy.Done(); }, 10000);
    }
    // The stack's answer to sport since `from` that match, once there.
    const Out* Answer(size_t from, uint8_t flags, int timeout_ms = 3000)
    {
        const Out* found = nullptr;
        p.drv.RunUntil(
            [&] {
                for (size_t i = from; i < out.size() && !found; i++) {
                    if (out[i].dport == sport && out[i].flags == flags) {
                        found = &out[i];
                    }
                }
                return found != nullptr;
            },
            timeout_ms);
        return found;
    }
    // The handshake; the stack's ISN, or 0 (with a failure) when it fails.
    uint32_t Connect(uint16_t mss, uint16_t window)
    {
        size_t from = out.size();
        if (!Step({{"S", kIsn, 0, "", false, 0, 0, mss}})) {
            ADD_FAILURE() << "the SYN did not go out: " << scapy.error();
            return 0;
        }
        const Out* synack = Answer(from, UTCP_SYN | UTCP_ACK);
        if (!synack) {
            ADD_FAILURE() << "waited for the SYN-ACK";
            return 0;
        }
        uint32_t isn = synack->seq;
        ThirdPartySegment ack{"A", kIsn + 1, isn + 1, ""};
        ack.win = window;
        return Step({ack}) ? isn : 0;
    }
    static constexpr uint32_t kIsn = 1000;
    Path& p;
    std::vector<Out>& out;
    uint16_t sport;
    UtcpThirdParty scapy;
};

// A FIN without the ACK bit, with data, at RCV.NXT and ahead of it, is not
// taken: the application gets none of its bytes and the connection stays.
void FinWithoutAckIsDropped()
{
    Echo e;
    ASSERT_TRUE(e.Connect());
    UtcpConn& conn = *e.listener.conns()[0];
    ASSERT_EQ(send(e.kfd.get(), "hello", 5, 0), 5);
    ASSERT_EQ(e.KernelRead(5, 3000), "hello");
    Eve eve(e);
    UTCP_TCB* c = e.conn();
    // The acknowledgement field holds SND.NXT, though the bit is off.
    ASSERT_TRUE(eve.Send({{"F", c->rcv_nxt, c->snd_nxt, "EVIL"}, {"F", c->rcv_nxt + 100, c->snd_nxt, "EVIL"}}));
    EXPECT_EQ(c->state, UTCP_STATE_ESTABLISHED);
    ASSERT_EQ(send(e.kfd.get(), "more", 4, 0), 4);
    EXPECT_EQ(e.KernelRead(4, 3000), "more");
    EXPECT_EQ(conn.received(), "hellomore");
}

// A 12 MB upload from the kernel to the stack while the third party sweeps
// the whole sequence space with 1 KB segments (FIN alone, then data with
// random ACKs), 72,000 a round, round after round: the upload arrives
// byte for byte and the connection is not cut. The sweep goes at 15,000
// segments a second and the upload at about 3 MB a second, so that they
// overlap however slow the machine, and the connection is watched until a
// whole round has reached the stack.
void BlindSweepsLeaveAnUploadIntact()
{
    struct Sweep {
        const char* name;
        const char* flags;
        bool random_ack;
    };
    const Sweep kSweeps[] = {{"FIN alone", "F", false}, {"data with random ACKs", "PA", true}};
    constexpr uint64_t kSize = 12u << 20;
    const std::string stream = StreamBytes(0, kSize, 17);
    for (const Sweep& sw : kSweeps) {
        SCOPED_TRACE(sw.name);
        Echo e({}, 4u << 20);
        e.listener.on_accept = nullptr;
        ASSERT_TRUE(e.Connect());
        UtcpConn& conn = *e.listener.conns()[0];
        size_t seen = 0;
        e.p.drv.SetInputTap([&](const uint8_t* pkt, size_t) { seen += pkt[8] == kThirdPartyTtl; });
        Eve eve(e);
        ASSERT_TRUE(eve.scapy.Ready(10000)) << eve.scapy.error();
        ThirdPartySweep plan;
        plan.flags = sw.flags;
        plan.len = 1024;
        plan.seq = e.conn()->rcv_nxt;
        plan.count = 72000;
        plan.step = (uint32_t)((1ull << 32) / plan.count);
        plan.random_ack = sw.random_ack;
        plan.ack = e.conn()->snd_nxt;   // where it is fixed: what the stack sent, nothing during the upload
        plan.until_stopped = true;
        plan.rate = 15000;
        ASSERT_TRUE(eve.scapy.Sweep(plan));
        ASSERT_TRUE(e.p.drv.RunUntil([&] { return seen >= 2000; }, 10000)) << "waited for the sweep to reach the stack";
        uint64_t sent = 0;
        int error = 0;
        const int64_t t0 = MonotonicMs();
        e.p.drv.SetRoundHook([&] {
            const uint64_t allowed = std::min<uint64_t>(kSize, (uint64_t)(MonotonicMs() - t0 + 1) * 3000);
            while (sent < allowed && !error) {
                ssize_t n = send(e.kfd.get(), stream.data() + sent, std::min<uint64_t>(allowed - sent, 1u << 16),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n <= 0) {
                    error = n < 0 && errno != EAGAIN ? errno : 0;
                    break;
                }
                sent += (uint64_t)n;
            }
        });
        EXPECT_TRUE(e.p.drv.RunUntil([&] { return conn.received_bytes() >= kSize || error || conn.closed(); }, 90000))
            << "waited for the upload, got " << conn.received_bytes();
        EXPECT_TRUE(e.p.drv.RunUntil([&] { return seen >= 72000 || conn.closed(); }, 60000))
            << "waited for a whole round of the sweep, " << seen << " so far";
        e.p.drv.SetRoundHook(nullptr);
        eve.scapy.Stop();
        EXPECT_TRUE(e.p.drv.RunUntil([&] { return eve.scapy.Done(); }, 10000));
        EXPECT_EQ(error, 0) << strerror(error);
        EXPECT_EQ(e.conn()->state, UTCP_STATE_ESTABLISHED) << "not cut";
        ASSERT_EQ(conn.received_bytes(), kSize);
        EXPECT_TRUE(conn.received() == stream) << "byte-exact";
    }
}

// The kernel closes its sending side (the stack's end in CLOSEWAIT), then
// resets: the stack's record goes at once, and a client from the same port
// connects again.
void ResetInCloseWaitEndsTheConnection()
{
    Echo e;
    ASSERT_TRUE(e.Connect());
    UtcpConn& conn = *e.listener.conns()[0];
    shutdown(e.kfd.get(), SHUT_WR);
    ASSERT_TRUE(e.p.drv.RunUntil([&] { return e.conn()->state == UTCP_STATE_CLOSEWAIT; }, 3000))
        << "waited for CLOSEWAIT";
    linger l = {1, 0};
    setsockopt(e.kfd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    e.kfd.Reset();
    EXPECT_TRUE(e.p.drv.RunUntil([&] { return conn.reset() && Records(e.p.drv.ctx()) == 0; }, 3000))
        << "waited for the reset to end the connection";
    ScopedFd again(e.p.a.Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    int one = 1;
    setsockopt(again.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in from = SockAddrV4(kKernelA, e.kport), to = SockAddrV4(kStack, 81);
    ASSERT_EQ(bind(again.get(), (sockaddr*)&from, sizeof(from)), 0) << strerror(errno);
    connect(again.get(), (sockaddr*)&to, sizeof(to));
    EXPECT_TRUE(e.p.drv.RunUntil([&] { return Ready(again.get(), POLLOUT); }, 3000))
        << "the same port connects again";
    ASSERT_EQ(send(again.get(), "again", 5, 0), 5);
    e.kfd.Reset(again.Release());
    EXPECT_EQ(e.KernelRead(5, 3000), "again");
}

// A RST at RCV.NXT ends the connection whatever other flags it carries.
void ResetWithOtherFlagsEndsTheConnection()
{
    for (const char* flags : {"RPA", "RF", "RS"}) {
        SCOPED_TRACE(flags);
        Echo e;
        ASSERT_TRUE(e.Connect());
        Eve eve(e);
        UTCP_TCB* c = e.conn();
        ASSERT_TRUE(eve.Send({{flags, c->rcv_nxt, c->snd_nxt, ""}}));
        EXPECT_TRUE(e.p.drv.RunUntil([&] { return e.listener.conns()[0]->reset(); }, 3000))
            << "waited for the reset";
        EXPECT_EQ(Records(e.p.drv.ctx()), 0);
    }
}

// A kernel client whose receive buffer is as small as Linux allows
// (SO_RCVBUF 1: a window of about 1,000 bytes, below one segment) gets a
// 1 MB answer in full.
void TinyReceiveWindowGetsTheWholeAnswer()
{
    constexpr size_t kSize = 1u << 20;
    Path p;
    ASSERT_TRUE(p.ok) << p.error();
    UtcpListener listener(p.drv.ctx(), kStack, 86, 8, 1460, 1u << 20);
    listener.on_accept = [](UtcpConn& c) { c.WriteStream(kSize, 29); };
    p.drv.SetRoundHook([&] {
        for (auto& c : listener.conns()) {
            c->Flush();
        }
    });
    ScopedFd fd(p.a.Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &one, sizeof(one));
    sockaddr_in to = SockAddrV4(kStack, 86);
    connect(fd.get(), (sockaddr*)&to, sizeof(to));
    std::string got;
    char buf[4096];
    EXPECT_TRUE(p.drv.RunUntil(
        [&] {
            ssize_t n;
            while ((n = recv(fd.get(), buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
                got.append(buf, (size_t)n);
            }
            return got.size() >= kSize;
        },
        60000))
        << "waited for 1 MB, got " << got.size();
    EXPECT_TRUE(got == StreamBytes(0, kSize, 29)) << "byte-exact";
}

long RssKb()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// A peer that announces MSS 1 and closes its window: however much the
// application offers, the process grows by less than three times the
// buffer, and the send queue pins at most about twice it.
void MssOneAndAClosedWindowAreBounded()
{
    constexpr uint32_t kBuffer = 4u << 20;
    ListenerPath lp(85, kBuffer);
    ASSERT_TRUE(lp.p.ok) << lp.p.error();
    Path& p = lp.p;
    UtcpListener& listener = lp.listener;
    listener.on_accept = [](UtcpConn& c) { c.WriteStream(256u << 20, 3); };
    p.drv.SetRoundHook([&] {
        for (auto& c : listener.conns()) {
            c->Flush();
        }
    });
    long rss0 = RssKb();
    ScapyPeer peer(p, lp.out, "10.0.1.77", 4077, 85);
    ASSERT_NE(peer.Connect(1, 0), 0u);
    ASSERT_TRUE(p.drv.RunUntil([&] { return !listener.conns().empty(); }, 3000)) << "waited for the connection";
    UTCP_TCB* c = listener.conns()[0]->handle();
    EXPECT_EQ(c->mss, UTCP_MSS_FLOOR);
    p.drv.RunUntil([] { return false; }, 1000);
    EXPECT_EQ(c->sndq_pinned, utcp_test::Charged(c->sndq.head));
    EXPECT_LE(c->sndq_pinned, 2 * kBuffer + MBUF_CLUSTER_SIZE + 256);
    EXPECT_LE(utcp_test::Held(c->sndq.head), kPinShare * (2 * kBuffer + MBUF_CLUSTER_SIZE + 256));
#if !defined(__SANITIZE_ADDRESS__)   // whose allocator keeps what is freed for a while
    long grew = (RssKb() - rss0) * 1024;
    EXPECT_LT(grew, 3l * kBuffer) << "the process grew by " << grew;
#else
    (void)rss0;
#endif
    EXPECT_GT(listener.conns()[0]->pending(), 0u) << "the application still had more to send";
}

// A SYN with another ISN and MSS 1 on a half-open connection gets a
// challenge ACK and leaves its MSS; the handshake then completes with the
// MSS of the first SYN.
void SynInSynReceivedLeavesTheMss()
{
    ListenerPath lp(87);
    ASSERT_TRUE(lp.p.ok) << lp.p.error();
    Path& p = lp.p;
    std::vector<Out>& out = lp.out;
    ScapyPeer peer(p, out, "10.0.1.78", 4078, 87);
    size_t from = out.size();
    ASSERT_TRUE(peer.Step({{"S", ScapyPeer::kIsn, 0, "", false, 0, 0, 1400}}));
    const Out* synack = peer.Answer(from, UTCP_SYN | UTCP_ACK);
    ASSERT_NE(synack, nullptr);
    const uint32_t isn = synack->seq;
    from = out.size();
    ASSERT_TRUE(peer.Step({{"S", 0x5EED0000, 0, "", false, 0, 0, 1}}));
    const Out* challenge = peer.Answer(from, UTCP_ACK);
    ASSERT_NE(challenge, nullptr) << "a challenge ACK";
    EXPECT_EQ(challenge->seq, isn + 1);
    EXPECT_EQ(challenge->ack, ScapyPeer::kIsn + 1);
    ASSERT_TRUE(peer.Step({{"A", ScapyPeer::kIsn + 1, isn + 1, ""}}));
    ASSERT_TRUE(p.drv.RunUntil([&] { return !lp.listener.conns().empty(); }, 3000)) << "waited for the connection";
    EXPECT_EQ(lp.listener.conns()[0]->handle()->mss, 1400);
}

// An old duplicate with an older timestamp at RCV.NXT ("OLD!") is dropped,
// so that the kernel's own segment there ("NEW!") is what arrives.
void OldTimestampDuplicateIsDropped()
{
    Echo e;
    ASSERT_TRUE(e.Connect());
    UtcpConn& conn = *e.listener.conns()[0];
    ASSERT_EQ(send(e.kfd.get(), "first", 5, 0), 5);
    ASSERT_EQ(e.KernelRead(5, 3000), "first");
    UTCP_TCB* c = e.conn();
    ASSERT_TRUE(c->opt & UTCP_OPT_TS);
    Eve eve(e);
    ThirdPartySegment old{"PA", c->rcv_nxt, c->snd_nxt, "OLD!"};
    old.ts = true;
    old.tsval = c->ts_recent - 1000;
    ASSERT_TRUE(eve.Send({old}));
    ASSERT_EQ(send(e.kfd.get(), "NEW!", 4, 0), 4);
    EXPECT_EQ(e.KernelRead(4, 3000), "NEW!");
    EXPECT_EQ(conn.received(), "firstNEW!");
}

// 20,000 RSTs in the window but not at RCV.NXT, then 20,000 forged
// SYN-ACKs, as fast as the third party writes them: at most ten answers a
// second, and the connection still carries data.
void ChallengeAcksAreLimited()
{
    Echo e;
    ASSERT_TRUE(e.Connect());
    Eve eve(e);
    UTCP_TCB* c = e.conn();
    ASSERT_TRUE(eve.scapy.Ready(10000));
    size_t from = e.out.size();
    int64_t t0 = MonotonicMs();
    for (const char* flags : {"R", "SA"}) {
        ThirdPartySweep plan;
        plan.flags = flags;
        plan.seq = c->rcv_nxt + 1;
        plan.count = 20000;
        plan.ack = c->snd_nxt;
        ASSERT_TRUE(eve.Run([&](UtcpThirdParty& s) { return s.Sweep(plan); }, 30000));
    }
    int64_t seconds = (MonotonicMs() - t0) / 1000 + 1;
    size_t answers = e.Count(from, PureAck);
    EXPECT_GT(answers, 0u);
    EXPECT_LE(answers, (size_t)(10 * (seconds + 1))) << "over " << seconds << " s";
    ASSERT_EQ(send(e.kfd.get(), "still", 5, 0), 5);
    EXPECT_EQ(e.KernelRead(5, 3000), "still");
}

// A peer that vanished (the third party's handshake, then silence) is
// found by the stack's keepalive (1 s idle, 1 s apart, 3 probes) while a
// spoofed RST outside the window arrives every 200 ms.
void DeadPeerIsFoundUnderSpoofedResets()
{
    ListenerPath lp(88);
    ASSERT_TRUE(lp.p.ok) << lp.p.error();
    Path& p = lp.p;
    UtcpListener& listener = lp.listener;
    ScapyPeer peer(p, lp.out, "10.0.1.79", 4079, 88);
    ASSERT_NE(peer.Connect(1460, 65535), 0u);
    ASSERT_TRUE(p.drv.RunUntil([&] { return !listener.conns().empty(); }, 3000)) << "waited for the connection";
    UtcpConn& conn = *listener.conns()[0];
    uint16_t params[3] = {1, 1, 3};
    uint8_t on = 1;
    ASSERT_EQ(UTCP_SetOpt(conn.handle(), UTCP_OPTION_KEEPALIVE_PARAMS, sizeof(params), params), 0);
    ASSERT_EQ(UTCP_SetOpt(conn.handle(), UTCP_OPTION_KEEPALIVE, 1, &on), 0);
    ThirdPartySweep plan;
    plan.flags = "R";
    plan.seq = conn.handle()->rcv_nxt + 0x40000000;
    plan.until_stopped = true;
    plan.pause_ms = 200;
    ASSERT_TRUE(peer.scapy.Sweep(plan));
    EXPECT_TRUE(p.drv.RunUntil([&] { return conn.reset(); }, 20000)) << "waited for the keepalive to give up";
    EXPECT_EQ(conn.last_error(), 1u) << "a timer, not a reset";
    peer.scapy.Stop();
    EXPECT_TRUE(p.drv.RunUntil([&] { return peer.scapy.Done(); }, 5000));
    EXPECT_GT(peer.scapy.Sent(), 5u) << "resets went on meanwhile";
}

// ---- A third party with connections of its own ----
//
// The stack keeps no budget that its connections share: what a third party
// draws on its own connections tells it nothing of another connection, and
// takes nothing from one. The third party here holds connections of its
// own from the server side's namespace (10.0.2.1) and writes with scapy
// from there; the victim is the kernel's client of the Echo listener.

// n kernel connections from ns to the stack's port, each connected, and the
// stack's end of each; empty (with a failure) when they do not all connect.
struct OwnConnections {
    std::vector<ScopedFd> fds;
    std::vector<UTCP_TCB*> conns;
};

OwnConnections ConnectMany(Path& p, const Netns& ns, UtcpListener& listener, uint32_t from_addr, size_t n,
                           uint16_t port)
{
    OwnConnections own;
    sockaddr_in to = SockAddrV4(kStack, port);
    for (size_t i = 0; i < n; i++) {
        own.fds.emplace_back(ns.Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(own.fds.back().get(), (sockaddr*)&to, sizeof(to));
    }
    auto all_up = [&] {
        size_t up = 0;
        for (auto& c : listener.conns()) {
            uint32_t raddr;
            memcpy(&raddr, c->handle()->key.raddr, 4);
            up += ntohl(raddr) == from_addr && c->handle()->state == UTCP_STATE_ESTABLISHED;
        }
        return up == n;
    };
    if (!p.drv.RunUntil(all_up, 30000)) {
        ADD_FAILURE() << "waited for " << n << " connections of the third party's own";
        return {};
    }
    for (auto& c : listener.conns()) {
        uint32_t raddr;
        memcpy(&raddr, c->handle()->key.raddr, 4);
        if (ntohl(raddr) == from_addr) {
            own.conns.push_back(c->handle());
        }
    }
    return own;
}

// RSTs inside the window, not at RCV.NXT, of each of the connections: each
// draws a challenge ACK while the connection's budget lasts.
std::vector<ThirdPartySegment> InWindowResets(const std::vector<UTCP_TCB*>& conns)
{
    std::vector<ThirdPartySegment> t;
    for (UTCP_TCB* c : conns) {
        t.push_back({"R", c->rcv_nxt + 1000, 0, ""});
        t.back().sport = ntohs(c->key.rport);
        t.back().dport = ntohs(c->key.lport);
    }
    return t;
}

// A segment of the third party to another port of the stack.
ThirdPartySegment ToPort(const char* flags, uint16_t sport, uint16_t dport)
{
    ThirdPartySegment s{flags, 1, 1, ""};
    s.sport = sport;
    s.dport = dport;
    return s;
}

constexpr uint32_t kThirdParty = 0x0A000201;   // 10.0.2.1: the third party's own address

bool FromThirdParty(const uint8_t* pkt, uint32_t addr)
{
    return pkt[8] == kThirdPartyTtl && Get32(pkt + 12) == addr;
}

// The third party holds 100 connections of its own. It writes one segment
// with the victim's address, then 10 RSTs inside the window of each of its
// connections and 2 ACKs to a port where nothing listens, ten times over,
// and counts what
// comes back to its address: challenge ACKs and RSTs. Whatever the spoofed
// segment named (the victim's four-tuple or another port, a RST inside the
// victim's window or outside it, or nothing at all) it reads the same
// counts, four trials each: 1,000 challenge ACKs and 20 RSTs. The stack's
// clock stands still during a trial, so that all of it falls into one
// second and one tick of the stack whatever the machine's speed.
void OwnAnswersTellNothingOfAnotherConnection()
{
    UtcpTunDriver::Options o;
    o.manual_clock = true;
    Echo e(o);
    ASSERT_TRUE(e.Connect());
    ASSERT_EQ(e.p.b.Ip({"link", "set", "dev", "tarn0", "txqueuelen", "10000"}), 0);
    OwnConnections own = ConnectMany(e.p, e.p.b, e.listener, kThirdParty, 100, 81);
    ASSERT_EQ(own.conns.size(), 100u);
    UTCP_TCB* victim = e.conn();
    size_t spoofed = 0, from_eve = 0;
    e.p.drv.SetInputTap([&](const uint8_t* pkt, size_t) {
        spoofed += FromThirdParty(pkt, kKernelA);
        from_eve += FromThirdParty(pkt, kThirdParty);
    });
    Eve spoofer(e);
    UtcpThirdParty eve(e.p.b, "10.0.2.1", 1, "10.0.1.2", 81);
    ASSERT_TRUE(eve.Ready(10000)) << eve.error();
    ThirdPartySpray probe;
    probe.targets = InWindowResets(own.conns);
    probe.targets.push_back(ToPort("A", 30000, 9));   // where nothing listens
    probe.targets.push_back(ToPort("A", 30001, 9));
    probe.repeat = 10;
    const size_t resets = own.conns.size() * probe.repeat, strays = 2 * probe.repeat;
    const uint32_t rcv = victim->rcv_nxt, snd = victim->snd_nxt;
    ThirdPartySegment bad_ack{"PA", rcv, snd + 0x10000000, "x"};   // a challenge ACK, or a RST elsewhere
    ThirdPartySegment other_port = bad_ack;
    other_port.sport = e.kport + 1;
    const ThirdPartySegment in_window{"R", rcv + 1000, 0, ""}, outside{"R", rcv + 0x40000000, 0, ""};
    struct Kind {
        const char* name;
        const ThirdPartySegment* spoof;
    };
    const Kind kKinds[] = {
        {"the victim's four-tuple", &bad_ack},
        {"another port", &other_port},
        {"a RST inside the victim's window", &in_window},
        {"a RST outside it", &outside},
        {"nothing", nullptr},
    };
    for (const Kind& k : kKinds) {
        for (int trial = 0; trial < 4; trial++) {
            SCOPED_TRACE(std::string(k.name) + ", trial " + std::to_string(trial));
            // A fresh second of the stack's clock, which then stands still.
            e.p.drv.AdvanceClock(100 - (uint32_t)(_utcp_now() % 100));
            const uint64_t tick = _utcp_now();
            const size_t from = e.out.size();
            if (k.spoof) {
                const size_t before = spoofed;
                ASSERT_TRUE(spoofer.Send({*k.spoof}));
                ASSERT_TRUE(e.p.drv.RunUntil([&] { return spoofed > before; }, 30000)) << "waited for the spoof";
            }
            const size_t before = from_eve;
            ASSERT_TRUE(eve.Spray(probe));
            ASSERT_TRUE(e.p.drv.RunUntil([&] { return eve.Done() && from_eve >= before + 10 * probe.targets.size(); },
                                         30000))
                << "waited for the third party's segments, " << from_eve - before << " came";
            EXPECT_EQ(_utcp_now(), tick) << "the trial stayed in one tick";
            size_t acks = 0, rsts = 0;
            for (size_t i = from; i < e.out.size(); i++) {
                const Out& a = e.out[i];
                if (a.daddr == kThirdParty) {
                    acks += PureAck(a);
                    rsts += (a.flags & UTCP_RST) != 0;
                }
            }
            EXPECT_EQ(acks, resets) << "challenge ACKs on its own connections";
            EXPECT_EQ(rsts, strays) << "RSTs for its strays";
        }
    }
    EXPECT_EQ(victim->state, UTCP_STATE_ESTABLISHED);
}

// A Linux client with keepalive 2/1/3 (2 s idle, probes 1 s apart, 3
// unanswered end it) stays up while the third party writes 20,000 RSTs a
// second inside the windows of 110 connections of its own, far more than
// their answers: every probe is answered, and the client still talks
// afterwards. The stack's clock runs at the attack's pace, a tick for every
// 200 of the third party's segments that reach the stack, so that the
// stack sees 20,000 a second however fast the machine writes them; the
// third party's own connections get at most their 10 answers a second.
void KeepaliveIsAnsweredWhileOthersDrawAnswers()
{
    UtcpTunDriver::Options o;
    o.manual_clock = true;
    Echo e(o);
    ASSERT_TRUE(e.Connect());
    ASSERT_EQ(send(e.kfd.get(), "ping", 4, 0), 4);
    ASSERT_EQ(e.KernelRead(4, 30000), "ping");
    OwnConnections own = ConnectMany(e.p, e.p.b, e.listener, kThirdParty, 110, 81);
    ASSERT_EQ(own.conns.size(), 110u);
    size_t from_eve = 0;
    uint64_t ticks = 0;
    e.p.drv.SetInputTap([&](const uint8_t* pkt, size_t) { from_eve += FromThirdParty(pkt, kThirdParty); });
    e.p.drv.SetRoundHook([&] {
        for (; ticks < from_eve / 200; ticks++) {
            e.p.drv.AdvanceClock(1);
        }
    });
    UtcpThirdParty eve(e.p.b, "10.0.2.1", 1, "10.0.1.2", 81);
    ASSERT_TRUE(eve.Ready(10000)) << eve.error();
    ThirdPartySpray attack;
    attack.targets = InWindowResets(own.conns);
    attack.until_stopped = true;
    attack.rate = 20000;
    ASSERT_TRUE(eve.Spray(attack));
    ASSERT_TRUE(e.p.drv.RunUntil([&] { return from_eve >= 2000; }, 30000)) << "waited for the attack to reach the stack";
    const size_t from = e.out.size();
    const uint64_t start_tick = ticks;
    int on = 1, idle = 2, intvl = 1, cnt = 3;
    setsockopt(e.kfd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(e.kfd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(e.kfd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
    setsockopt(e.kfd.get(), IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt));
    auto error = [&] {
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(e.kfd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        return err;
    };
    // Four probes answered, over at least two seconds of the attack as the
    // stack counts them, however long that takes the machine.
    int err = 0;
    EXPECT_TRUE(e.p.drv.RunUntil(
        [&] { return (err = error()) != 0 || (e.Count(from, PureAck) >= 4 && ticks - start_tick >= 200); }, 30000))
        << "waited for the stack to answer four keepalive probes during two seconds of the attack";
    const uint64_t seconds = (ticks - start_tick) / 100 + 1;
    eve.Stop();
    EXPECT_TRUE(e.p.drv.RunUntil([&] { return eve.Done(); }, 10000));
    e.p.drv.SetRoundHook([&] { e.p.drv.AdvanceClock(1); });
    EXPECT_EQ(err, 0) << strerror(err);
    EXPECT_EQ(Info(e.kfd.get()).tcpi_state, TCP_ESTABLISHED);
    EXPECT_GE(e.Count(from, PureAck), 4u) << "the probes were answered";
    size_t answers = 0;
    for (size_t i = from; i < e.out.size(); i++) {
        answers += e.out[i].daddr == kThirdParty && PureAck(e.out[i]);
    }
    EXPECT_LE(answers, own.conns.size() * 10 * (seconds + 1)) << "its own connections' answers, over " << seconds
                                                              << " s of the stack's";
    ASSERT_EQ(send(e.kfd.get(), "pong", 4, 0), 4);
    EXPECT_EQ(e.KernelRead(4, 30000), "pong") << "the connection still carries data";
}

// Data for a connection that the stack's application closed draws a RST:
// the kernel's end (in CLOSE_WAIT) is reset, so that it learns that its
// bytes were not delivered.
void DataAfterCloseDrawsAReset()
{
    Echo e;
    ASSERT_TRUE(e.Connect());
    UTCP_TCB* c = e.conn();   // the stack's until the RST ends it
    e.listener.conns()[0]->Close();
    ASSERT_TRUE(e.p.drv.RunUntil([&] { return c->state == UTCP_STATE_FINWAIT2; }, 3000)) << "waited for FINWAIT2";
    ASSERT_EQ(send(e.kfd.get(), "late", 4, 0), 4);
    EXPECT_TRUE(e.p.drv.RunUntil([&] { return Info(e.kfd.get()).tcpi_state == TCP_CLOSE; }, 3000))
        << "waited for the kernel's end to be reset";
    EXPECT_EQ(Records(e.p.drv.ctx()), 0) << "the connection ended";
}

// A Linux client with a large receive buffer (8 MB, growing to 64 MB)
// that downloads and reads at once, so that its window opens wide, and
// then vanishes (its link goes down: no more ACKs, its last window
// stands): what the connection holds for sending, the send queue and the
// bytes in flight together, never passes twice the buffer, during the
// download or after, until the first retransmission.
void VanishedDownloaderHoldsNoMoreThanTheBound()
{
    Path p;
    ASSERT_TRUE(p.ok) << p.error();
    ASSERT_EQ(p.a.Exec({"sysctl", "-q", "-w", "net.ipv4.tcp_rmem=4096 8388608 67108864"}).status, 0);
    constexpr uint32_t kBuffer = 256u << 10;
    UtcpListener listener(p.drv.ctx(), kStack, 88, 8, 1460, kBuffer);
    listener.on_accept = [](UtcpConn& c) { c.WriteStream(1ull << 34, 7); };
    p.drv.SetRoundHook([&] {
        for (auto& c : listener.conns()) {
            c->Flush();
        }
    });
    ScopedFd kfd(KernelConnect(p, 88));
    ASSERT_GE(kfd.get(), 0);
    ASSERT_TRUE(p.drv.RunUntil([&] { return !listener.conns().empty(); }, 3000)) << "waited for the connection";
    UTCP_TCB* h = listener.conns()[0]->handle();
    size_t worst = 0, worst_pinned = 0;
    auto note = [&] {
        worst = std::max(worst, utcp_test::Charged(h->sndq.head) + utcp_test::RtxCharged(h));
        worst_pinned = std::max(worst_pinned, utcp_test::Held(h->sndq.head) + utcp_test::RtxHeld(h));
    };
    uint64_t got = 0;
    std::vector<char> buf(1 << 16);
    EXPECT_TRUE(p.drv.RunUntil(
        [&] {
            for (ssize_t n; (n = recv(kfd.get(), buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
                got += (uint64_t)n;
            }
            note();
            return got >= (32u << 20);
        },
        60000))
        << "waited for 32 MB, got " << got;
    const uint32_t window = h->peer_wnd;
    ASSERT_EQ(p.a.Ip({"link", "set", "dev", "tarn0", "down"}), 0) << "the client vanishes";
    EXPECT_TRUE(p.drv.RunUntil(
        [&] {
            note();
            return h->rtx_tries > 0;
        },
        30000))
        << "waited for the first retransmission";
    EXPECT_GT(window, 2 * kBuffer) << "the client's window outgrew the bound";
    EXPECT_EQ(h->rtx_pinned, utcp_test::RtxCharged(h)) << "the list's count is what it holds";
    EXPECT_LE(worst, 2 * kBuffer + utcp_test::kPacketHeld) << "queued and in flight together";
    EXPECT_LE(worst_pinned, kPinShare * (2 * kBuffer + utcp_test::kPacketHeld)) << "in memory";
    EXPECT_GT(listener.conns()[0]->pending(), 0u) << "the application still had more to send";
}

struct HostileRow {
    const char* name;
    void (*run)();
};

const HostileRow kHostileRows[] = {
    {"KernelKeepaliveIsAnswered", KernelKeepaliveIsAnswered},
    {"StackKeepaliveWithALivePeer", StackKeepaliveWithALivePeer},
    {"OneByteFloodIsBounded", OneByteFloodIsBounded},
    {"BlindCookieGuesses", BlindCookieGuesses},
    {"SynsGetChallengeAcks", SynsGetChallengeAcks},
    {"UrgentDataIsDeliveredInLine", UrgentDataIsDeliveredInLine},
    {"EcnSynIsAnswered", EcnSynIsAnswered},
    {"FinBeyondRcvNxtInFinWait2", FinBeyondRcvNxtInFinWait2},
    {"NoStaleSackBlocks", NoStaleSackBlocks},
    {"StrayAcksGetResets", StrayAcksGetResets},
    {"FinWithoutAckIsDropped", FinWithoutAckIsDropped},
    {"BlindSweepsLeaveAnUploadIntact", BlindSweepsLeaveAnUploadIntact},
    {"ResetInCloseWaitEndsTheConnection", ResetInCloseWaitEndsTheConnection},
    {"ResetWithOtherFlagsEndsTheConnection", ResetWithOtherFlagsEndsTheConnection},
    {"TinyReceiveWindowGetsTheWholeAnswer", TinyReceiveWindowGetsTheWholeAnswer},
    {"MssOneAndAClosedWindowAreBounded", MssOneAndAClosedWindowAreBounded},
    {"SynInSynReceivedLeavesTheMss", SynInSynReceivedLeavesTheMss},
    {"OldTimestampDuplicateIsDropped", OldTimestampDuplicateIsDropped},
    {"ChallengeAcksAreLimited", ChallengeAcksAreLimited},
    {"DeadPeerIsFoundUnderSpoofedResets", DeadPeerIsFoundUnderSpoofedResets},
    {"DataAfterCloseDrawsAReset", DataAfterCloseDrawsAReset},
    {"OwnAnswersTellNothingOfAnotherConnection", OwnAnswersTellNothingOfAnotherConnection},
    {"KeepaliveIsAnsweredWhileOthersDrawAnswers", KeepaliveIsAnsweredWhileOthersDrawAnswers},
    {"VanishedDownloaderHoldsNoMoreThanTheBound", VanishedDownloaderHoldsNoMoreThanTheBound},
};

void PrintTo(const HostileRow& row, std::ostream* os) { *os << row.name; }

class UtcpHostile : public testing::TestWithParam<HostileRow> {};

}  // namespace

// The kernel's TCP and raw segments through the TUN path, a row each.
TEST_P(UtcpHostile, Row)
{
    TARN_REQUIRE_NETNS();
    GetParam().run();
}

INSTANTIATE_TEST_SUITE_P(Rows, UtcpHostile, testing::ValuesIn(kHostileRows),
                         [](const testing::TestParamInfo<HostileRow>& info) { return info.param.name; });
