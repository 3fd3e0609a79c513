// tarn_halvo end to end: "config" and "show" on real maps, and "run" as a
// child process relaying between real clients (curl, raw sockets) and real
// servers (nginx, raw sockets) on loopback, with the Host of each request
// read back from the pinned rules map. After every scenario the relay must
// hold as many descriptors as before it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bpf_fixture.h"
#include "loopback_tcp.h"
#include "nginx_peer.h"
#include "run_program.h"
#include "service_process.h"
#include "tool_steps.h"
#include "wait_for.h"

using tarn_test::BpfInstance;
using tarn_test::Bytes;
using tarn_test::ConnectionWaits;
using tarn_test::ConnectLoopback;
using tarn_test::Hex;
using tarn_test::LoopbackListener;
using tarn_test::PeerCloses;
using tarn_test::ReadPattern;
using tarn_test::ReadUntilClosed;
using tarn_test::RunToolSteps;
using tarn_test::ScopedFd;
using tarn_test::ServiceProcess;
using tarn_test::SetIoTimeout;
using tarn_test::ToolStep;
using tarn_test::WriteAll;
using tarn_test::WritePattern;

namespace {

constexpr char kProgram[] = "tarn_halvo";
constexpr char kCfg[] = "g_tarn_halvo_cfg";
constexpr char kRules[] = "g_tarn_halvo_rules";
constexpr uint32_t kRuleSize = 256;
constexpr uint32_t kRuleEntries = 4096;
constexpr int kWaitMs = tarn_test::kDeadlineMs;
constexpr int kQuietMs = 200;
const uint32_t kKey0 = 0;

const std::string kConfigUsage =
    "Command: [Options]\r\n"
    "Options:\r\n"
    " * -n --instance String             instance instance\r\n"
    "   -c --checksum-offload Bool       checksum offload, default: FALSE\r\n"
    "\r\n";

const std::string kRunUsage =
    "Command: [Options]\r\n"
    "Options:\r\n"
    " * -n --instance String             instance instance\r\n"
    " * -l --local IP:Port               local address, eg: :80 or 10.1.1.2:80\r\n"
    " * -t --target IP:Port              target address, eg: 10.1.1.1:80\r\n"
    "\r\n";

const std::string kBadTarget = "Target needs an address and a port, eg: 10.1.1.1:80\n";

std::string Rule(const std::string& host) { return Hex(host.data(), host.size()) + std::string(2 * (kRuleSize - host.size()), '0'); }

std::string Get(const std::string& host_line) { return "GET / HTTP/1.1\r\n" + host_line + "\r\nConnection: close\r\n\r\n"; }

// The next connection of the listener; -1 when none comes in time.
int AcceptSoon(const LoopbackListener& l) { return ConnectionWaits(l.fd(), kWaitMs) ? l.Accept() : -1; }

// Reads exactly n bytes (or less when the stream ends first or stalls).
std::string ReadN(int fd, size_t n)
{
    if (n == 0) {
        return "";   // a read of nothing would wait for a byte, until the socket's time-out
    }
    std::string s(n, '\0');
    ssize_t r = recv(fd, s.data(), n, MSG_WAITALL);
    s.resize(r > 0 ? (size_t)r : 0);
    return s;
}

// One HTTP response with a Content-Length body, read off a connection that
// stays open; an empty status line when none came.
struct Response {
    std::string status;
    std::string body;
};

// A head, up to its empty line; empty when none came whole.
std::string ReadHead(int fd)
{
    std::string head;
    char c;
    while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
        if (recv(fd, &c, 1, 0) != 1) {
            return {};
        }
        head += c;
    }
    return head;
}

// Interim answers (100 Continue) are skipped.
Response ReadResponse(int fd)
{
    std::string head;
    do {
        head = ReadHead(fd);
    } while (head.starts_with("HTTP/1.1 1") && !head.starts_with("HTTP/1.1 101"));
    if (head.empty()) {
        return {};
    }
    size_t at = head.find("Content-Length: ");
    size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    return {head.substr(0, head.find("\r\n")), ReadN(fd, length)};
}

// ---- tarn_halvo run as a child ----

class HalvoRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_BPF();
        ASSERT_GE(inst_.CreateMap(kCfg, BPF_MAP_TYPE_ARRAY, 4, 4, 1), 0);
        ASSERT_GE(inst_.CreateMap(kRules, BPF_MAP_TYPE_HASH, 4, kRuleSize, kRuleEntries), 0);
    }

    void TearDown() override
    {
        if (!relay_.Running() && port_ == 0) {
            return;
        }
        EXPECT_TRUE(relay_.Running()) << "the relay ended: " << relay_.Err();
        EXPECT_EQ(relay_.WaitForFds(baseline_, kWaitMs), baseline_) << "descriptors of the relay";
        EXPECT_EQ(relay_.Err(), "");
        relay_.Stop();
    }

    // Starts the relay in front of 127.0.0.1:target and waits until it
    // listens; the descriptors it holds once it closed the probe client
    // again (which ended its stream before sending anything) are the
    // baseline.
    void Start(uint16_t target)
    {
        port_ = tarn_test::FreeLoopbackPort();
        ASSERT_NE(port_, 0);
        ASSERT_TRUE(relay_.Start(kProgram, {"run", "-n", inst_.name(), "-l", "127.0.0.1:" + std::to_string(port_),
                                            "-t", "127.0.0.1:" + std::to_string(target)}));
        ScopedFd probe(tarn_test::ConnectWhenListening(port_, kWaitMs));
        ASSERT_GE(probe.get(), 0) << "the relay does not listen: " << relay_.Err();
        ASSERT_EQ(shutdown(probe.get(), SHUT_WR), 0);
        ASSERT_TRUE(PeerCloses(probe.get(), kWaitMs)) << "the relay kept the probe client";
        baseline_ = relay_.OpenFds();
        ASSERT_GT(baseline_, 0);
    }

    int Connect(int buf_size = 0)
    {
        int fd = ConnectLoopback(port_, buf_size);
        if (fd >= 0) {
            SetIoTimeout(fd, kWaitMs);
        }
        return fd;
    }

    // Every connection of the relay has ended.
    void Settle() { ASSERT_EQ(relay_.WaitForFds(baseline_, kWaitMs), baseline_); }

    // A client whose request the relay passed on to the target, and the
    // target's side of that connection (with I/O timeouts); the server is
    // -1 when the request did not arrive whole.
    struct Relayed {
        ScopedFd client;
        ScopedFd server;
    };
    Relayed Relay(const LoopbackListener& target, const std::string& request, int buf_size = 0)
    {
        Relayed r{ScopedFd(Connect(buf_size)), ScopedFd()};
        if (r.client.get() < 0 || !WriteAll(r.client.get(), request.data(), request.size())) {
            return r;
        }
        r.server.Reset(AcceptSoon(target));
        if (r.server.get() >= 0) {
            SetIoTimeout(r.server.get(), kWaitMs);
            if (ReadN(r.server.get(), request.size()) != request) {
                r.server.Reset();
            }
        }
        return r;
    }

    std::vector<Bytes> RuleKeys() { return inst_.Keys(kRules); }

    std::string RuleHex(const Bytes& key) { return Hex(inst_.Value(kRules, key.data())); }

    // The rules map holds n rules, waited for: the relay deletes a rule
    // just after the connection's last descriptor may have closed.
    bool WaitForRuleCount(size_t n)
    {
        return tarn_test::WaitFor(kWaitMs, [&] { return RuleKeys().size() == n; }, std::to_string(n) + " rules");
    }

    void ExpectOneRule(const std::string& host)
    {
        std::vector<Bytes> keys = RuleKeys();
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(RuleHex(keys[0]), Rule(host));
    }

    void ClearRules()
    {
        for (const Bytes& key : RuleKeys()) {
            inst_.Delete(kRules, key.data());
        }
    }

    BpfInstance inst_;
    ServiceProcess relay_;
    uint16_t port_ = 0;
    int baseline_ = -1;
};

// A TCP server on loopback that sends back whatever each connection sends,
// on one thread with epoll, for any number of connections.
class EchoServer {
public:
    EchoServer()
    {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        stop_ = eventfd(0, EFD_CLOEXEC);
        Watch(listener_.fd());
        Watch(stop_);
        thread_ = std::thread([this] { Run(); });
    }
    ~EchoServer()
    {
        uint64_t one = 1;
        (void)!write(stop_, &one, sizeof(one));
        thread_.join();
        for (int fd : conns_) {
            close(fd);
        }
        close(stop_);
        close(ep_);
    }
    uint16_t port() const { return listener_.port(); }
    int accepted() const { return accepted_.load(); }

private:
    void Watch(int fd)
    {
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    }
    void Echo(int fd)
    {
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            WriteAll(fd, buf, (size_t)n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            conns_.erase(fd);
            close(fd);
        }
    }
    void Run()
    {
        epoll_event evs[64];
        for (;;) {
            int n = epoll_wait(ep_, evs, 64, -1);
            for (int i = 0; i < n; i++) {
                int fd = evs[i].data.fd;
                if (fd == stop_) {
                    return;
                }
                if (fd == listener_.fd()) {
                    int c = listener_.Accept();
                    if (c >= 0) {
                        accepted_++;
                        conns_.insert(c);
                        Watch(c);
                    }
                } else {
                    Echo(fd);
                }
            }
        }
    }

    LoopbackListener listener_;
    int ep_ = -1;
    int stop_ = -1;
    std::set<int> conns_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace

// ---- config and show ----

TEST(Halvo, ConfigAndShow)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kCfg, BPF_MAP_TYPE_ARRAY, 4, 4, 1), 0);
    struct Case {
        ToolStep step;
        std::string value;  // of key 0
    };
    const std::vector<Case> kCases = {
        {{{"show", "-n", "{I}"}, " checksum-offolad: 0 \n", "", 0}, "00000000"},
        {{{"config", "-n", "{I}"}, "", "", 0}, "00000000"},
        {{{"show", "-n", "{I}"}, " checksum-offolad: 0 \n", "", 0}, "00000000"},
        {{{"config", "-n", "{I}", "-c", "1"}, "", "", 0}, "01000000"},
        {{{"show", "-n", "{I}"}, " checksum-offolad: 1 \n", "", 0}, "01000000"},
        // a Bool option needs its value: the usage, and nothing written
        {{{"config", "-n", "{I}", "-c"}, kConfigUsage, "", 255}, "01000000"},
        {{{"config", "-n", "{I}", "--checksum-offload=no"}, "", "", 0}, "00000000"},
        {{{"config", "-n", "{I}", "--checksum-offload", "YES"}, "", "", 0}, "01000000"},
        {{{"config", "-n", "{I}"}, "", "", 0}, "00000000"},
        {{{"config", "-c", "1"}, kConfigUsage, "", 255}, "00000000"},
        {{{"show"}, "Command: [Options]\r\nOptions:\r\n * -n --instance String             instance name\r\n\r\n", "",
          255},
         "00000000"},
    };
    for (const auto& c : kCases) {
        RunToolSteps(kProgram, inst.name(), {c.step});
        EXPECT_EQ(Hex(inst.Value(kCfg, &kKey0)), c.value);
    }
    // A read the kernel refuses is a failure, said as such, not an empty show.
    RunToolSteps(kProgram, inst.name(), {{{"show", "-n", "{I}"}, "", "Can't get config\n", 255}},
                 tarn_test::MapReads::kDenied);
}

// ---- run: what it refuses ----

TEST(Halvo, RunRefusesAndReturns)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kRules, BPF_MAP_TYPE_HASH, 4, kRuleSize, 16), 0);
    BpfInstance empty;
    LoopbackListener busy;
    ASSERT_TRUE(busy.ok());
    const std::string free_local = "127.0.0.1:" + std::to_string(tarn_test::FreeLoopbackPort());
    const std::string busy_local = "127.0.0.1:" + std::to_string(busy.port());
    struct Case {
        const char* what;
        std::string instance;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    const std::vector<Case> kCases = {
        {"target without an address", inst.name(), {"-l", free_local, "-t", ":80"}, "", kBadTarget},
        {"target without a port", inst.name(), {"-l", free_local, "-t", "10.1.1.1"}, "", kBadTarget},
        {"target port 0", inst.name(), {"-l", free_local, "-t", "10.1.1.1:0"}, "", kBadTarget},
        {"target missing", inst.name(), {"-l", free_local}, kRunUsage, ""},
        {"target not an address", inst.name(), {"-l", free_local, "-t", "300.1.1.1:80"}, kRunUsage, ""},
        {"local address taken", inst.name(), {"-l", busy_local, "-t", "127.0.0.1:80"}, "", "Can't open service \n"},
        {"no rules map", empty.name(), {"-l", free_local, "-t", "127.0.0.1:80"}, "",
         tarn_test::OpenMapFailure(empty.name(), kRules)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"run", "-n", c.instance};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ServiceProcess p;
        ASSERT_TRUE(p.Start(kProgram, args));
        EXPECT_EQ(p.Wait(kWaitMs), 255);
        EXPECT_EQ(p.Out(), c.out);
        EXPECT_EQ(p.Err(), c.err);
    }
}

// ---- run: the road of one request ----

TEST_F(HalvoRun, CurlThroughTheRelayToNginx)
{
    TARN_REQUIRE(tarn_test::NginxUnavailableReason());
    tarn_test::NginxPeer nginx("", "location / { return 200 \"hello $host\\n\"; }");
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    Start(nginx.port());
    tarn_test::RunResult r = tarn_test::RunProgram(
        "/usr/bin/curl", {"-s", "--max-time", "10", "-H", "Host: www.example.test",
                          "http://127.0.0.1:" + std::to_string(port_) + "/index.html"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello www.example.test\n");
    Settle();
    EXPECT_TRUE(WaitForRuleCount(0)) << "the rule goes with its connection";
}

TEST_F(HalvoRun, HeadInFragmentsOpensNoUpstreamBeforeItsEnd)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    Start(target.port());
    ScopedFd client(Connect());
    ASSERT_GE(client.get(), 0);
    const std::vector<std::string> fragments = {"GET /p HTTP/1.1\r\n", "Host: split.test\r\n", "X-A: 1\r\n\r", "\n"};
    std::string head;
    for (size_t i = 0; i + 1 < fragments.size(); i++) {
        ASSERT_TRUE(WriteAll(client.get(), fragments[i].data(), fragments[i].size()));
        head += fragments[i];
        ASSERT_TRUE(tarn_test::WaitPeerRead(client.get(), kWaitMs)) << "the relay did not read fragment " << i;
        EXPECT_FALSE(ConnectionWaits(target.fd(), 0)) << "connected after fragment " << i;
        EXPECT_TRUE(RuleKeys().empty());
    }
    ASSERT_TRUE(WriteAll(client.get(), fragments.back().data(), fragments.back().size()));
    head += fragments.back();
    ScopedFd server(AcceptSoon(target));
    ASSERT_GE(server.get(), 0);
    SetIoTimeout(server.get(), kWaitMs);
    EXPECT_EQ(ReadN(server.get(), head.size()), head);
    ExpectOneRule("split.test");
    EXPECT_FALSE(ConnectionWaits(target.fd(), kQuietMs)) << "a second upstream connection";
    ASSERT_TRUE(WriteAll(server.get(), "HTTP/1.1 204 No Content\r\n\r\n", 27));
    server.Reset();
    EXPECT_EQ(ReadUntilClosed(client.get()), "HTTP/1.1 204 No Content\r\n\r\n");
    client.Reset();
    Settle();
}

// A head whose lines end in a bare LF never completes: the client goes when
// its buffered bytes reach 8192, not one byte before.
TEST_F(HalvoRun, BareLineFeedHeadClosesTheClientAt8192Bytes)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    Start(target.port());
    std::string head = "GET / HTTP/1.1\nHost: lf.test\n";
    while (head.size() < 8192 - 1) {
        head += "X-Pad: " + std::string(std::min<size_t>(60, 8192 - 1 - head.size()), 'p') + "\n";
    }
    head.resize(8192 - 1);
    head.back() = '\n';
    ScopedFd client(Connect());
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(WriteAll(client.get(), head.data(), head.size()));
    ASSERT_TRUE(tarn_test::WaitPeerRead(client.get(), kWaitMs)) << "the relay did not read the head";
    EXPECT_FALSE(PeerCloses(client.get(), 500)) << "closed before 8192 bytes";
    ASSERT_TRUE(WriteAll(client.get(), "\n", 1));
    EXPECT_TRUE(PeerCloses(client.get(), kWaitMs));
    EXPECT_FALSE(ConnectionWaits(target.fd(), 0));
    EXPECT_TRUE(RuleKeys().empty());
    Settle();
}

// The rule holds the Host up to 256 bytes, without a terminating zero at
// 256; a longer one (a long name, or a short one with a padded port, which
// a server serves by its name) cannot be recorded whole: the head is
// refused, the client closed and nothing connected, as with a head the
// server could read otherwise. An empty one is 256 zero bytes; blanks and
// tabs around it are left out (HTTP's optional whitespace; nginx 1.22
// answers a tab there with 400, other servers serve the host). The rule
// lives as long as its connection.
TEST_F(HalvoRun, HostValuesAndNames)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    Start(target.port());
    const std::string h256 = std::string(251, 'h') + ".test";
    const std::string h257 = std::string(252, 'h') + ".test";
    const std::string padded = "a.test:" + std::string(251, '0') + "80";
    ASSERT_EQ(h256.size(), kRuleSize);
    ASSERT_EQ(h257.size(), kRuleSize + 1);
    struct Case {
        const char* what;
        std::string host_line;
        bool relayed;
        std::string host;   // the rule; none when empty
    };
    const std::vector<Case> kCases = {
        {"256 bytes, stored without a terminating zero", "Host: " + h256, true, h256},
        {"257 bytes, refused", "Host: " + h257, false, ""},
        {"300 bytes under *.b.test, refused", "Host: " + std::string(293, 'h') + ".b.test", false, ""},
        {"a port padded to 260 bytes, refused", "Host: " + padded, false, ""},
        {"empty value, 256 zero bytes", "Host:", true, ""},
        {"a tab before the value", "Host:\ttab.test", true, "tab.test"},
        {"blanks and tabs around the value", "Host: \t spaced.test\t ", true, "spaced.test"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        if (!c.relayed) {
            ScopedFd client(Connect());
            ASSERT_GE(client.get(), 0);
            const std::string request = Get(c.host_line);
            ASSERT_TRUE(WriteAll(client.get(), request.data(), request.size()));
            EXPECT_TRUE(PeerCloses(client.get(), kWaitMs)) << "the client was kept";
            EXPECT_FALSE(ConnectionWaits(target.fd(), 0)) << "the target was connected";
            EXPECT_TRUE(RuleKeys().empty());
            client.Reset();
            Settle();
            continue;
        }
        Relayed r = Relay(target, Get(c.host_line));
        ASSERT_GE(r.server.get(), 0);
        ExpectOneRule(c.host);
        r.server.Reset();
        EXPECT_TRUE(PeerCloses(r.client.get(), kWaitMs));
        r.client.Reset();
        Settle();
        EXPECT_TRUE(WaitForRuleCount(0));
    }
}

// Descriptor numbers come back: a connection without a usable Host must not
// leave the former connection's Host under its server socket's number.
TEST_F(HalvoRun, RuleOfAFormerConnectionIsNotInherited)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    Start(target.port());
    std::vector<Bytes> keys;
    for (const char* host_line : {"Host: first.test", "X-No-Host: 1", "Host: third.test"}) {
        SCOPED_TRACE(host_line);
        ScopedFd client(Connect());
        ASSERT_GE(client.get(), 0);
        std::string request = Get(host_line);
        ASSERT_TRUE(WriteAll(client.get(), request.data(), request.size()));
        ScopedFd server(AcceptSoon(target));
        ASSERT_GE(server.get(), 0);
        SetIoTimeout(server.get(), kWaitMs);
        EXPECT_EQ(ReadN(server.get(), request.size()), request);
        std::vector<Bytes> now = RuleKeys();
        keys.insert(keys.end(), now.begin(), now.end());
        if (std::string(host_line) == "X-No-Host: 1") {
            EXPECT_TRUE(now.empty());
        } else {
            ExpectOneRule(std::string(host_line).substr(6));
        }
        server.Reset();
        EXPECT_TRUE(PeerCloses(client.get(), kWaitMs));
        client.Reset();
        Settle();
    }
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], keys[1]);  // the same descriptor number, overwritten
}

// ---- run: bulk, closes and resets ----

TEST_F(HalvoRun, TenMegabytesEachWayByteExact)
{
    constexpr uint64_t kTotal = 10u << 20;
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    Start(target.port());
    ScopedFd client(Connect());
    ASSERT_GE(client.get(), 0);
    const std::string head = "POST /up HTTP/1.1\r\nHost: big.test\r\nContent-Length: 10485760\r\n\r\n";
    ASSERT_TRUE(WriteAll(client.get(), head.data(), head.size()));
    ScopedFd server(AcceptSoon(target));
    ASSERT_GE(server.get(), 0);
    SetIoTimeout(server.get(), kWaitMs);
    ASSERT_EQ(ReadN(server.get(), head.size()), head);

    bool up_sent = false, down_sent = false;
    uint64_t up_got = 0, down_got = 0;
    std::thread up_writer([&] { up_sent = WritePattern(client.get(), 1, kTotal); });
    std::thread down_writer([&] { down_sent = WritePattern(server.get(), 2, kTotal); });
    std::thread up_reader([&] { up_got = ReadPattern(server.get(), 1, kTotal, 65536); });
    down_got = ReadPattern(client.get(), 2, kTotal, 65536);
    up_writer.join();
    down_writer.join();
    up_reader.join();
    EXPECT_TRUE(up_sent);
    EXPECT_TRUE(down_sent);
    EXPECT_EQ(up_got, kTotal);
    EXPECT_EQ(down_got, kTotal);
    ExpectOneRule("big.test");
    server.Reset();
    EXPECT_TRUE(PeerCloses(client.get(), kWaitMs));
    client.Reset();
    Settle();
}

TEST_F(HalvoRun, UpstreamClosingWithResponseStillQueued)
{
    constexpr uint64_t kTotal = 4u << 20;
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    Start(target.port());
    ScopedFd client(Connect(16384));
    ASSERT_GE(client.get(), 0);
    const std::string request = Get("Host: drain.test");
    ASSERT_TRUE(WriteAll(client.get(), request.data(), request.size()));
    ScopedFd server(AcceptSoon(target));
    ASSERT_GE(server.get(), 0);
    SetIoTimeout(server.get(), kWaitMs);
    ASSERT_EQ(ReadN(server.get(), request.size()), request);
    ASSERT_TRUE(WritePattern(server.get(), 3, kTotal));
    server.Reset();  // most of the response is still in the relay and the sockets
    EXPECT_EQ(ReadPattern(client.get(), 3, kTotal + 1, 4096, 4), kTotal);
    EXPECT_TRUE(PeerCloses(client.get(), kWaitMs));
    client.Reset();
    Settle();
}

// How a stream read to its end ended: the bytes, and 0 for a clean end,
// else the error (ECONNRESET for a reset; EAGAIN when nothing ended it in
// time).
struct StreamEnd {
    std::string bytes;
    int error = 0;
};

StreamEnd ReadToEnd(int fd)
{
    StreamEnd end;
    char buf[65536];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        if (r > 0) {
            end.bytes.append(buf, (size_t)r);
        } else if (r == 0 || errno != EINTR) {
            end.error = r == 0 ? 0 : errno;
            return end;
        }
    }
}

// A side that is reset, or fails, mid-transfer ends the other side with a
// reset too, once everything the relay held for it was sent: a truncated
// transfer never looks complete (as on a direct connection). A clean end
// of a stream stays a half-close: the other direction goes on. A client
// that resets before its head is complete is dropped before anything is
// connected.
TEST_F(HalvoRun, ResetsArePassedOnAsResets)
{
    enum When { kInHead, kUploading, kDownloading, kRefusedConnect, kAfterRequest };
    struct Case {
        const char* what;
        When when;
        bool client_acts;   // else the server
        bool reset;         // else a clean end of its stream
    };
    const Case kCases[] = {
        {"a client resets before its head is complete", kInHead, true, true},
        {"a client resets mid-upload", kUploading, true, true},
        {"a client ends its stream mid-upload", kUploading, true, false},
        {"a client resets mid-download", kDownloading, true, true},
        {"a server resets mid-response", kDownloading, false, true},
        {"a server ends its stream mid-response", kDownloading, false, false},
        {"a server resets after the request", kAfterRequest, false, true},
        {"a server refuses the connection", kRefusedConnect, false, true},
    };
    const std::string upload = "POST /up HTTP/1.1\r\nHost: reset.test\r\nContent-Length: 1000000000\r\n\r\n";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<LoopbackListener> target;
        uint16_t target_port = tarn_test::FreeLoopbackPort();   // nobody listens there
        if (c.when != kRefusedConnect) {
            target = std::make_unique<LoopbackListener>();
            ASSERT_TRUE(target->ok());
            target_port = target->port();
        }
        Start(target_port);
        ScopedFd client(Connect(16384));
        ASSERT_GE(client.get(), 0);
        if (c.when == kInHead) {
            ASSERT_TRUE(WriteAll(client.get(), "GET / HT", 8));
            ASSERT_TRUE(tarn_test::WaitPeerRead(client.get(), kWaitMs)) << "the relay did not read the head";
            tarn_test::ResetClose(client);
            EXPECT_FALSE(ConnectionWaits(target->fd(), kQuietMs));
        } else if (c.when == kRefusedConnect) {
            ASSERT_TRUE(WriteAll(client.get(), upload.data(), upload.size()));
            EXPECT_EQ(ReadToEnd(client.get()).error, ECONNRESET);
        } else {
            const std::string& request = c.when == kUploading ? upload : Get("Host: reset.test");
            Relayed r{std::move(client), ScopedFd()};
            ASSERT_TRUE(WriteAll(r.client.get(), request.data(), request.size()));
            r.server.Reset(AcceptSoon(*target));
            ASSERT_GE(r.server.get(), 0);
            SetIoTimeout(r.server.get(), kWaitMs);
            ASSERT_EQ(ReadN(r.server.get(), request.size()), request);
            ScopedFd& actor = c.client_acts ? r.client : r.server;
            ScopedFd& other = c.client_acts ? r.server : r.client;
            if (c.when == kUploading) {
                ASSERT_TRUE(WritePattern(r.client.get(), 5, 1 << 16));
                ASSERT_EQ(ReadPattern(r.server.get(), 5, 1 << 16, 65536), 1u << 16);
            } else if (c.when == kDownloading) {
                ASSERT_TRUE(WriteAll(r.server.get(), response.data(), response.size()));
                ASSERT_EQ(ReadN(r.client.get(), response.size()), response);
            }
            if (c.reset) {
                tarn_test::ResetClose(actor);
            } else {
                ASSERT_EQ(shutdown(actor.get(), SHUT_WR), 0);
            }
            if (c.when == kDownloading && c.client_acts) {
                // Its writes fail once the relay has dropped the upstream side.
                EXPECT_FALSE(WritePattern(other.get(), 4, 1ull << 40));
            } else {
                EXPECT_EQ(ReadToEnd(other.get()).error, c.reset ? ECONNRESET : 0);
            }
            if (!c.reset) {
                // The other direction still works (a client still sends
                // requests), and then ends cleanly.
                const std::string late = c.client_acts ? "late" : Get("Host: reset.test");
                ASSERT_TRUE(WriteAll(other.get(), late.data(), late.size()));
                EXPECT_EQ(ReadN(actor.get(), late.size()), late);
                other.Reset();
                StreamEnd end = ReadToEnd(actor.get());
                EXPECT_EQ(end.bytes, "");
                EXPECT_EQ(end.error, 0);
            }
        }
        Settle();
        EXPECT_TRUE(WaitForRuleCount(0)) << "nothing left behind";
        EXPECT_TRUE(relay_.Running());
        EXPECT_EQ(relay_.Err(), "");
        relay_.Stop();
        port_ = 0;
    }
}

// Under a limit of 256 descriptors, 1,000 clients that each send one
// request and hold their connection until it is answered are all answered:
// the relay takes a client only with a socket for its server side, and the
// others wait in the listen queue meanwhile. It then serves as before, and
// holds what it held at the start.
TEST_F(HalvoRun, ThousandClientsUnderADescriptorLimitAreAllAnswered)
{
    constexpr int kClients = 1000;
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    ASSERT_GE(lim.rlim_max, (rlim_t)(2 * kClients + 256)) << "descriptor limit too low";
    EchoServer echo;
    lim.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);   // the relay inherits it
    Start(echo.port());
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);   // the clients' own

    auto request = [](int i) { return Get("Host: c" + std::to_string(i) + ".test"); };
    std::vector<ScopedFd> clients;
    for (int i = 0; i < kClients; i++) {
        clients.emplace_back(Connect());
        ASSERT_GE(clients.back().get(), 0) << "client " << i;
        ASSERT_TRUE(WriteAll(clients.back().get(), request(i).data(), request(i).size())) << "client " << i;
    }
    // In the order they were accepted; each one closes once answered.
    for (int i = 0; i < kClients; i++) {
        ASSERT_EQ(ReadN(clients[(size_t)i].get(), request(i).size()), request(i)) << "client " << i << " unanswered";
        clients[(size_t)i].Reset();
    }
    ScopedFd after(Connect());
    ASSERT_GE(after.get(), 0);
    ASSERT_TRUE(WriteAll(after.get(), request(kClients).data(), request(kClients).size()));
    EXPECT_EQ(ReadN(after.get(), request(kClients).size()), request(kClients)) << "served after";
    EXPECT_EQ(echo.accepted(), kClients + 1);
    after.Reset();
    Settle();
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(HalvoRun, ThousandConcurrentClients)
{
    constexpr int kClients = 1000;
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ASSERT_GE(lim.rlim_cur, (rlim_t)(3 * kClients)) << "descriptor limit too low";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);  // the relay inherits it
    EchoServer echo;
    Start(echo.port());

    // One at a time into the listener's short queue (a burst would overflow
    // it, and the kernel would make the clients retry their connects
    // seconds later), each echoed before the next; then all of them at once.
    std::vector<ScopedFd> clients;
    std::vector<std::string> requests;
    for (int i = 0; i < kClients; i++) {
        clients.emplace_back(Connect());
        ASSERT_GE(clients.back().get(), 0) << "client " << i;
        requests.push_back(Get("Host: c" + std::to_string(i) + ".test"));
        ASSERT_TRUE(WriteAll(clients.back().get(), requests.back().data(), requests.back().size()));
        ASSERT_EQ(ReadN(clients.back().get(), requests.back().size()), requests.back()) << "client " << i;
    }
    auto again = [](int i) { return "GET /again HTTP/1.1\r\nHost: c" + std::to_string(i) + ".test\r\n\r\n"; };
    for (int i = 0; i < kClients; i++) {
        ASSERT_TRUE(WriteAll(clients[(size_t)i].get(), again(i).data(), again(i).size()));
    }
    for (int i = 0; i < kClients; i++) {
        ASSERT_EQ(ReadN(clients[(size_t)i].get(), again(i).size()), again(i)) << "client " << i;
    }
    EXPECT_EQ(echo.accepted(), kClients);
    EXPECT_EQ(relay_.OpenFds(), baseline_ + 2 * kClients);

    // Every open connection has its own server socket: one rule each.
    std::set<std::string> want, got;
    for (int i = 0; i < kClients; i++) {
        want.insert(Rule("c" + std::to_string(i) + ".test"));
    }
    for (const Bytes& key : RuleKeys()) {
        got.insert(RuleHex(key));
    }
    EXPECT_EQ(got, want);

    clients.clear();
    Settle();
    setrlimit(RLIMIT_NOFILE, &saved);
}

// ---- run: the Host a server serves ----

// A WebSocket server that echoes every message, as a child process.
class WebSocketEcho {
public:
    WebSocketEcho()
    {
        static constexpr char kScript[] = R"(
import asyncio, sys, websockets
async def echo(ws, path=None):
    async for message in ws:
        await ws.send(message)
async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1])):
        await asyncio.Future()
asyncio.run(main())
)";
        port_ = tarn_test::FreeLoopbackPort();
        ok_ = port_ != 0 && process_.Start("/usr/bin/python3", {"-c", kScript, std::to_string(port_)})
              && tarn_test::WaitForListener(port_, kWaitMs);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    std::string Err() const { return process_.Err(); }

private:
    tarn_test::ServiceProcess process_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

// A masked client frame (RFC 6455) of one message, and the unmasked frame
// a server sends for the same message.
std::string WsFrame(uint8_t opcode, const std::string& payload, bool masked)
{
    std::string f(1, (char)(0x80 | opcode));
    const char mask_bit = masked ? (char)0x80 : 0;
    if (payload.size() < 126) {
        f += (char)(mask_bit | (char)payload.size());
    } else {
        f += (char)(mask_bit | 126);
        f += (char)(payload.size() >> 8);
        f += (char)(payload.size() & 0xff);
    }
    const char key[4] = {0x1b, 0x2c, 0x3d, 0x4e};
    if (masked) {
        f.append(key, 4);
    }
    for (size_t i = 0; i < payload.size(); i++) {
        f += masked ? (char)(payload[i] ^ key[i % 4]) : payload[i];
    }
    return f;
}

// Connection-level cases against nginx with two server blocks, a.test (the
// default server, which also proxies /ws to a WebSocket echo server) and
// b.test, each answering with its own name, its connection number and the
// host it serves. Each row either keeps the recorded Host equal to the
// host of every response nginx gave on the connection, or ends the
// connection before nginx serves another site; a refused first head
// connects nothing (no connection number is taken).
TEST_F(HalvoRun, HostOfEveryRequestAsNginxServesIt)
{
    TARN_REQUIRE(tarn_test::NginxUnavailableReason());
    WebSocketEcho ws;
    ASSERT_TRUE(ws.ok()) << ws.Err();
    const std::string ws_location = "location /ws { proxy_pass http://127.0.0.1:" + std::to_string(ws.port())
                                    + "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
                                      " proxy_set_header Connection upgrade; }";
    LoopbackListener slow;   // a proxied location's server, which answers when the test says
    ASSERT_TRUE(slow.ok());
    const std::string slow_location = "location /slow { proxy_pass http://127.0.0.1:" + std::to_string(slow.port()) + "; }";
    const std::string switch_file = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    const std::string switch_location = "location /f101 { return 200 \"HTTP/1.1 101 Switching Protocols\\r\\n"
                                        "Upgrade: websocket\\r\\nConnection: Upgrade\\r\\n\\r\\n\"; }";
    tarn_test::NginxPeer nginx("", {"server_name a.test; location / { return 200 \"a $connection $host\\n\"; } " + ws_location
                                        + " " + slow_location + " " + switch_location,
                                    "server_name b.test *.b.test; location / { return 200 \"b $connection $host\\n\"; }"});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    Start(nginx.port());

    auto get = [](const std::string& host) { return "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; };
    auto req = [](const std::string& lines) { return "GET / HTTP/1.1\r\n" + lines + "\r\n\r\n"; };
    const std::string chunked = "POST / HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5;x=1\r\nhello\r\n0\r\n";
    const std::string trailers = "X-Sum: 5\r\nX-More: y\r\n\r\n";
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: a.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // A first request that asks to switch and has a body: its head is
    // answered at once, and the body is sent once the answer came.
    auto upgrade_post = [](const std::string& lines) {
        return "POST / HTTP/1.1\r\nHost: a.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + lines + "\r\n\r\n";
    };
    const std::string h2c_post = "POST / HTTP/1.1\r\nHost: a.test\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                                 "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\nContent-Length: 5\r\n\r\n";
    const std::vector<std::string> kRefused = {};
    struct Row {
        const char* what;
        std::vector<std::string> sends;   // in turn; one response is read between two
        std::vector<std::string> served;  // the host of each response nginx gives
        bool ends;                        // the relay ends the connection after them
    };
    const std::vector<Row> kRows = {
        // later requests
        {"two pipelined requests, a.test then b.test", {get("a.test") + get("b.test")}, {"a.test"}, true},
        {"a keep-alive second request for b.test after the first response", {get("a.test"), get("b.test")},
         {"a.test"}, true},
        {"a chunked POST for a.test, then a GET for b.test", {chunked + "\r\n" + get("b.test")}, {"a.test"}, true},
        {"a pipelined second request for the same Host", {get("a.test") + get("A.Test")}, {"a.test", "a.test"},
         false},
        {"a chunked body with trailers, then a second request", {chunked + trailers + get("a.test")},
         {"a.test", "a.test"}, false},
        {"a chunked body with trailers, then a request for b.test", {chunked + trailers + get("b.test")},
         {"a.test"}, true},
        {"a body that reads as a request for b.test",
         {"POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 32\r\n\r\n" + get("b.test") + get("a.test")},
         {"a.test", "a.test"}, false},
        {"an Upgrade refused by the server, then a request for b.test", {upgrade + get("b.test")}, {"a.test"}, true},
        {"a later request that asks to switch protocols", {get("a.test") + upgrade}, {"a.test"}, true},
        {"a bare LF ending a head early, then a request for b.test",
         {"GET / HTTP/1.1\r\nHost: a.test\r\n\n" + get("b.test")}, kRefused, true},
        // the first request
        {"two spaces before an absolute target naming b.test", {"GET  http://b.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"},
         kRefused, true},
        {"an HTTP/0.9 request line, then Host: b.test", {"GET /\r\nHost: b.test\r\n\r\n"}, kRefused, true},
        {"Content-Length plus Transfer-Encoding",
         {"POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
         kRefused, true},
        {"two Content-Length values",
         {"POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5\r\nContent-Length: 0\r\n\r\nhello"}, kRefused, true},
        {"the name as written", {req("Host: b.test")}, {"b.test"}, false},
        {"a lower-case name", {req("host: b.test")}, {"b.test"}, false},
        {"an upper-case name", {req("HOST: b.test")}, {"b.test"}, false},
        {"blanks around the value", {req("Host:   b.test  ")}, {"b.test"}, false},
        {"Host among other fields", {req("Accept: */*\r\nHost: b.test\r\nX-B: 2")}, {"b.test"}, false},
        {"a host of the default server", {req("Host: other.example")}, {"other.example"}, false},
        {"an absolute target naming the Host", {"GET http://B.test/p HTTP/1.1\r\nHost: b.test\r\n\r\n"}, {"b.test"},
         false},
        {"a line ending in a backslash before Host", {req("X-A: x\\\r\nHost: b.test")}, kRefused, true},
        {"a NUL in the Host value", {req(std::string("Host: b\0.test", 13))}, kRefused, true},
        {"a NUL in another field", {req(std::string("X-A: \0\r\nHost: b.test", 20))}, kRefused, true},
        {"a bare CR in another field", {req("X-A: a\rb\r\nHost: b.test")}, kRefused, true},
        {"a folded line after Host", {req("Host: a.test\r\n b.test")}, kRefused, true},
        {"a folded Host line", {req("X-A: 1\r\n\tHost: b.test")}, kRefused, true},
        {"two Host fields", {req("Host: a.test\r\nHost: b.test")}, kRefused, true},
        {"two equal Host fields in two cases", {req("Host: b.test\r\nhost: b.test")}, kRefused, true},
        {"a control character in the Host value", {req("Host: b\x01.test")}, kRefused, true},
        {"a tab inside the Host value", {req("Host: b\t.test")}, kRefused, true},
        {"a blank between the name and its colon", {req("Host : b.test")}, kRefused, true},
        {"an absolute target naming another host", {"GET http://b.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"}, kRefused,
         true},
        // Hosts a rule cannot hold whole
        {"a Host of 257 bytes under b.test", {req("Host: " + std::string(250, 'h') + ".b.test")}, kRefused, true},
        {"a Host of 300 bytes under b.test", {req("Host: " + std::string(293, 'h') + ".b.test")}, kRefused, true},
        {"a.test with a port padded to 260 bytes", {req("Host: a.test:" + std::string(251, '0') + "80")}, kRefused,
         true},
        // heads a server taking a bare LF for a line end reads as complete
        {"a head of bare LF line ends", {"GET / HTTP/1.1\nHost: a.test\n\n"}, kRefused, true},
        {"a later head of bare LF line ends", {get("a.test") + "GET / HTTP/1.1\nHost: a.test\n\n"}, {"a.test"}, true},
        // a first request that asks to switch, with a body sent after the
        // answer to its head came, then a second request
        {"an Upgrade with a Content-Length body", {upgrade_post("Content-Length: 5"), "hello" + get("a.test")},
         {"a.test", "a.test"}, false},
        {"an Upgrade with a chunked body",
         {upgrade_post("Transfer-Encoding: chunked"), "5\r\nhello\r\n0\r\n\r\n" + get("a.test")},
         {"a.test", "a.test"}, false},
        {"an Upgrade with a body it expects 100-continue for",
         {upgrade_post("Content-Length: 5\r\nExpect: 100-continue"), "hello" + get("a.test")}, {"a.test", "a.test"},
         false},
        {"an h2c POST", {h2c_post, "hello" + get("a.test")}, {"a.test", "a.test"}, false},
        {"an Upgrade with a body, then a request for b.test", {upgrade_post("Content-Length: 5"), "hello" + get("b.test")},
         {"a.test"}, true},
    };
    long last = -1;   // nginx's last connection number
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        ScopedFd client(Connect());
        ASSERT_GE(client.get(), 0);
        std::vector<Response> responses;
        for (size_t i = 0; i < row.sends.size(); i++) {
            if (i > 0) {
                responses.push_back(ReadResponse(client.get()));
            }
            ASSERT_TRUE(WriteAll(client.get(), row.sends[i].data(), row.sends[i].size()));
        }
        while (responses.size() < row.served.size()) {
            responses.push_back(ReadResponse(client.get()));
        }
        std::string recorded = "(closed)";
        if (!row.ends) {
            std::vector<Bytes> keys = RuleKeys();   // the connection is still open
            ASSERT_EQ(keys.size(), 1u);
            recorded = RuleHex(keys[0]);
        } else {
            StreamEnd end = ReadToEnd(client.get());
            EXPECT_EQ(end.bytes, "") << "nginx served more on a connection the relay ended";
            EXPECT_TRUE(end.error == 0 || (row.served.empty() && end.error == ECONNRESET)) << strerror(end.error);
        }
        for (size_t i = 0; i < row.served.size(); i++) {
            ASSERT_EQ(responses[i].status, "HTTP/1.1 200 OK");
            const std::string& host = row.served[i];
            const std::string site = host == "b.test" ? "b" : "a";
            const std::string& body = responses[i].body;
            size_t sp1 = body.find(' '), sp2 = body.find(' ', sp1 + 1);
            ASSERT_NE(sp2, std::string::npos) << body;
            EXPECT_EQ(body.substr(0, sp1), site);
            EXPECT_EQ(body.substr(sp2 + 1), host + "\n") << "the host nginx served";
            long number = std::stol(body.substr(sp1 + 1, sp2 - sp1 - 1));
            if (i == 0 && last >= 0) {
                EXPECT_EQ(number, last + 1) << "an earlier connection reached nginx without being served";
            }
            if (i > 0) {
                EXPECT_EQ(number, last) << "another connection";
            }
            last = number;
            if (!row.ends) {
                EXPECT_EQ(recorded, Rule(row.served[0])) << "recorded another host than nginx served";
            }
        }
        client.Reset();
        Settle();
        EXPECT_TRUE(WaitForRuleCount(0));
    }

    // After the rows (they count nginx's connections, and its connections
    // upstream take numbers too).
    {
        // An upgrade with a body answered with a site's file that reads as
        // a switch: the answer is read from its head, so the file is the
        // body it is, never a switch, and a request for b.test after the
        // body is refused.
        SCOPED_TRACE("a site's file that reads as a switch");
        ScopedFd client(Connect());
        ASSERT_GE(client.get(), 0);
        const std::string head = "POST /f101 HTTP/1.1\r\nHost: a.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Content-Length: 5\r\n\r\n";
        ASSERT_TRUE(WriteAll(client.get(), head.data(), head.size()));
        Response file = ReadResponse(client.get());
        EXPECT_EQ(file.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(file.body, switch_file);
        const std::string rest = "hello" + get("b.test");
        ASSERT_TRUE(WriteAll(client.get(), rest.data(), rest.size()));
        StreamEnd end = ReadToEnd(client.get());
        EXPECT_EQ(end.bytes, "") << "nginx served b.test on a connection recorded for a.test";
        EXPECT_EQ(end.error, 0) << strerror(end.error);
        client.Reset();
        Settle();
        EXPECT_TRUE(WaitForRuleCount(0));
    }
    {
        // A slow proxied answer, then a head for b.test: the head is
        // refused, but nginx must not take the request as abandoned (a
        // client that left): the answer still reaches the client, and the
        // connection ends after it. The proxied server answers only once
        // the relay has read the refused head.
        SCOPED_TRACE("a slow proxied answer after a refused later head");
        ScopedFd client(Connect());
        ASSERT_GE(client.get(), 0);
        const std::string first = "GET /slow HTTP/1.1\r\nHost: a.test\r\n\r\n";
        ASSERT_TRUE(WriteAll(client.get(), first.data(), first.size()));
        ScopedFd upstream(AcceptSoon(slow));
        ASSERT_GE(upstream.get(), 0);
        SetIoTimeout(upstream.get(), kWaitMs);
        ASSERT_NE(ReadHead(upstream.get()), "");
        ASSERT_TRUE(WriteAll(client.get(), get("b.test").data(), get("b.test").size()));
        ASSERT_TRUE(tarn_test::WaitPeerRead(client.get(), kWaitMs)) << "the relay did not read the head for b.test";
        ExpectOneRule("a.test");
        EXPECT_FALSE(PeerCloses(upstream.get(), kQuietMs)) << "nginx took the request as abandoned";
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nslow\n";
        ASSERT_TRUE(WriteAll(upstream.get(), answer.data(), answer.size()));
        upstream.Reset();
        Response r = ReadResponse(client.get());
        EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.body, "slow\n");
        StreamEnd end = ReadToEnd(client.get());
        EXPECT_EQ(end.bytes, "");
        EXPECT_EQ(end.error, 0) << strerror(end.error);
        client.Reset();
        Settle();
        EXPECT_TRUE(WaitForRuleCount(0));
    }

    // Last (nginx's connection to the WebSocket server takes a number): an
    // upgrade the server accepts makes a tunnel, whose frames pass untouched
    // both ways, as must anything that looks like a request inside them.
    SCOPED_TRACE("a WebSocket upgrade accepted by the server");
    ScopedFd client(Connect());
    ASSERT_GE(client.get(), 0);
    const std::string ws_upgrade = "GET /ws HTTP/1.1\r\nHost: a.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_TRUE(WriteAll(client.get(), ws_upgrade.data(), ws_upgrade.size()));
    Response switched = ReadResponse(client.get());
    ASSERT_EQ(switched.status, "HTTP/1.1 101 Switching Protocols");
    ExpectOneRule("a.test");
    const std::vector<std::pair<uint8_t, std::string>> kMessages = {
        {1, "hello"},
        {1, get("b.test")},
        {2, std::string(300, '\x7f') + std::string("\r\n\r\n\0", 5)},
    };
    for (const auto& [opcode, payload] : kMessages) {
        const std::string sent = WsFrame(opcode, payload, true);
        ASSERT_TRUE(WriteAll(client.get(), sent.data(), sent.size()));
        const std::string echoed = WsFrame(opcode, payload, false);
        EXPECT_EQ(ReadN(client.get(), echoed.size()), echoed);
    }
    ExpectOneRule("a.test");
    client.Reset();
    Settle();
    EXPECT_TRUE(WaitForRuleCount(0));
}

// ---- run: rules go with their connections ----

// The relay's open descriptors.
std::set<uint32_t> OpenDescriptors(pid_t pid)
{
    std::set<uint32_t> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                fds.insert((uint32_t)std::stoul(e->d_name));
            }
        }
        closedir(d);
    }
    return fds;
}

// Descriptor numbers come back all the time. Whatever the order in which
// connections come and go, the map holds a rule for every open connection,
// under a descriptor the relay has open, and none for a closed one.
TEST_F(HalvoRun, RulesGoWithTheirConnections)
{
    constexpr int kSequential = 5000;
    constexpr int kConcurrent = 2000;
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ASSERT_GE(lim.rlim_cur, (rlim_t)(2 * kConcurrent + 256)) << "descriptor limit too low";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);  // the relay inherits it
    EchoServer echo;
    Start(echo.port());

    std::map<std::string, ScopedFd> open;   // by host
    auto connect = [&](const std::string& host) {
        ScopedFd fd(Connect());
        ASSERT_GE(fd.get(), 0) << host;
        std::string request = Get("Host: " + host);
        ASSERT_TRUE(WriteAll(fd.get(), request.data(), request.size()));
        ASSERT_EQ(ReadN(fd.get(), request.size()), request) << host;   // relayed: the rule is written
        open[host] = std::move(fd);
    };
    // Once the relay holds only the open connections: one rule each, under
    // descriptors it has open, and no other.
    auto expect_rules = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_EQ(relay_.WaitForFds(baseline_ + 2 * (int)open.size(), kWaitMs), baseline_ + 2 * (int)open.size());
        std::set<std::string> want, got;
        for (const auto& [host, fd] : open) {
            want.insert(Rule(host));
        }
        std::set<uint32_t> fds = OpenDescriptors(relay_.pid());
        std::vector<Bytes> keys = RuleKeys();
        for (const Bytes& key : keys) {
            got.insert(RuleHex(key));
            uint32_t k;
            memcpy(&k, key.data(), sizeof(k));
            EXPECT_TRUE(fds.count(k)) << "a rule under descriptor " << k << ", which is closed";
        }
        EXPECT_EQ(keys.size(), open.size());
        EXPECT_EQ(got, want);
    };

    for (int i = 0; i < kSequential; i++) {
        const std::string host = "s" + std::to_string(i) + ".test";
        connect(host);
        if (i % 1000 == 999) {
            expect_rules("sequential");
        }
        open.erase(host);
    }
    expect_rules("after the sequential connections");

    for (int i = 0; i < kConcurrent; i++) {
        connect("c" + std::to_string(i) + ".test");
    }
    expect_rules("all concurrent connections open");
    for (int i = 0; i < kConcurrent; i += 2) {
        open.erase("c" + std::to_string(i) + ".test");
    }
    expect_rules("every other one closed");
    for (int i = 0; i < kConcurrent / 2; i++) {
        connect("d" + std::to_string(i) + ".test");   // on the numbers just freed
    }
    expect_rules("as many opened again");
    open.clear();
    expect_rules("all closed");
    setrlimit(RLIMIT_NOFILE, &saved);
}

// A server side that ends first while the client still reads what is left:
// the connection's rule stays until the connection ends, and then goes
// without touching the rule of a later connection (whose server socket was
// made when it was accepted).
TEST_F(HalvoRun, ARuleGoesWithItsConnectionAfterItsServerSideEnded)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    Start(target.port());
    Relayed first = Relay(target, Get("Host: first.test"), 4096);
    ASSERT_GE(first.server.get(), 0);
    ExpectOneRule("first.test");

    // The second client's head is not complete yet: nothing is connected.
    ScopedFd second(Connect());
    ASSERT_GE(second.get(), 0);
    const std::string head = "GET / HTTP/1.1\r\nHost: second.test\r\n";
    ASSERT_TRUE(WriteAll(second.get(), head.data(), head.size()));

    // The first server fills everything up to the first client, which does
    // not read, and resets: its side ends with bytes still queued.
    std::vector<uint8_t> chunk(65536, 'r');
    SetIoTimeout(first.server.get(), kQuietMs);
    while (send(first.server.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    tarn_test::ResetClose(first.server);
    EXPECT_EQ(relay_.WaitForFds(baseline_ + 3, kWaitMs), baseline_ + 3)
        << "the first connection lives on without its server side";

    ASSERT_TRUE(WriteAll(second.get(), "\r\n", 2));
    ScopedFd second_server(AcceptSoon(target));
    ASSERT_GE(second_server.get(), 0);
    SetIoTimeout(second_server.get(), kWaitMs);
    ASSERT_EQ(ReadN(second_server.get(), head.size() + 2), head + "\r\n");
    EXPECT_EQ(RuleKeys().size(), 2u);

    ReadUntilClosed(first.client.get());
    first.client.Reset();
    ASSERT_EQ(relay_.WaitForFds(baseline_ + 2, kWaitMs), baseline_ + 2);
    ASSERT_TRUE(WaitForRuleCount(1)) << "the first connection's rule did not go within " << kWaitMs << " ms";
    ExpectOneRule("second.test");

    second_server.Reset();
    EXPECT_TRUE(PeerCloses(second.get(), kWaitMs));
    second.Reset();
    Settle();
    EXPECT_TRUE(WaitForRuleCount(0));
}

// Sends of a TLS session raise the broken-pipe signal towards a reset
// peer; the service ignores it.
TEST_F(HalvoRun, IgnoresTheBrokenPipeSignal)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    Start(target.port());
    EXPECT_TRUE(relay_.Ignores(SIGPIPE));
}
