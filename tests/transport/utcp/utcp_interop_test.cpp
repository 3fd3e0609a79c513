// The user-space TCP stack against the kernel's own TCP, through TUN
// devices in two network namespaces of the test's own: downloads both ways
// with curl and nginx, clean and over a seeded lossy path, what the kernel
// negotiated with it, every kind of close, and a SYN flood.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "loopback_tcp.h"
#include "service_process.h"
#include "temp_dir.h"
#include "tun_netns.h"
#include "utcp_apps.h"
#include "utcp_fixture.h"
#include "utcp_tun_driver.h"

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
        bool up = false;
        for (int i = 0; ok_ && !up && i < 500; i++) {
            ScopedFd fd(ns.Socket(AF_INET, SOCK_STREAM, 0));
            up = connect(fd.get(), (sockaddr*)&to, sizeof(to)) == 0;
            if (!up) {
                usleep(10000);
            }
        }
        ok_ = up;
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
    EXPECT_EQ(answered, syns) << "every SYN that reached the stack is answered";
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
