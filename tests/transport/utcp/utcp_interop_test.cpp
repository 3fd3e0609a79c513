// The user-space TCP stack against the kernel's own TCP, through TUN
// devices in two network namespaces of the test's own: downloads both ways
// with curl and nginx, clean and over a seeded lossy path, what the kernel
// negotiated with it, every kind of close, a SYN flood, and a table of what
// Linux TCP sends (keepalive, urgent data, ECN) and what raw segments of an
// attacker send (floods, cookie guesses, SYNs, FINs and ACKs out of place).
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
#include "utcp_fixture.h"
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
            n += out[i].dport == kport && match(out[i]);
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
// with cookies get no connection, each answered with a RST within the
// limit. (The 2^17 guesses run against the segment input directly.)
void BlindCookieGuesses()
{
    const uint8_t key[16] = {0x42, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    _utcp_secret_set(key);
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
