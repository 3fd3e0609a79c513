// The relay's KCP services and KCP real servers, run the way an owner of a
// KCP context would run them: the relay's context on a real UDP socket,
// its datagrams and ticks driven from the relay's poller loop on a thread
// of its own. The test plays the KCP clients (on drivers of their own) and
// the real servers: nginx and TCP listeners, and a KCP echo service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/bpf.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bpf_fixture.h"
#include "dorp_utl.h"
#include "driven_relay.h"
#include "err_utl.h"
#include "halvo_capture.h"
#include "kcp_ctx_dorp.h"
#include "kcp_udp_driver.h"
#include "kcp_wire.h"
#include "loopback_tcp.h"
#include "lossy_link.h"
#include "netend_relay.h"
#include "nginx_peer.h"
#include "no_free_fds.h"
#include "smap_hash.h"
#include "socket_utl.h"
#include "tun_netns.h"
#include "vclock_utl.h"

using namespace tarn_test;

namespace {

constexpr uint16_t kServicePort = 0x1F90;  // 8080, also the listener's conversation id
constexpr uint32_t kTickMs = 2;            // keepalives after 258 to 512 quiet ms, death after 4 s
constexpr int kWaitMs = tarn_test::kDeadlineMs;   // bounds a failure only
// A conversation whose peer went before acknowledging its last segments is
// released after the dead-peer count of the context's ticks: waiting for
// the context to let go is bounded in its ticks, twice beyond that count.
constexpr uint64_t kReleaseTicks = 2 * KCP_DEAD_TICKS;
constexpr uint64_t kBulk = 10u << 20;

// The settings the relay gives its conversations, for the test's own.
void RelaySettings(KCPCB* k)
{
    KCP_SetWndSize(k, NERELAY_KCP_WINDOW, NERELAY_KCP_WINDOW);
    KCP_SetStreamMode(k);
    KCP_SetNodelay(k, 1, NERELAY_KCP_INTERVAL_MS, 2, 1);
}

// Conversations of a context that are still held.
int Conversations(KCPCTX* ctx)
{
    int n = 0;
    for (int i = KCPCTX_NextIndex(ctx, -1); i >= 0; i = KCPCTX_NextIndex(ctx, i)) {
        n += KCPCTX_KcpAtIndex(ctx, i) != nullptr;
    }
    return n;
}

// What the virtual server's callback saw (with the time-stamp counter at
// each event), and what it answers.
struct Events {
    std::mutex m;
    std::vector<int> seen;
    std::vector<uint64_t> tsc;
    int payload_len = -1;      // of the accept entry at ACCEPTED; -1 none
    uint32_t server_addr = 0;  // the connection's at ACCEPTED
    uint16_t server_port = 0;
    uint32_t peer_addr = 0;  // the connection's client at ACCEPTED
    uint16_t peer_port = 0;
};
Events* g_events;

int RecordCb(NERELAY_CONN* conn, int event, void* data)
{
    std::lock_guard<std::mutex> lock(g_events->m);
    g_events->seen.push_back(event);
    g_events->tsc.push_back(VCLOCK_ReadTsc());
    if (event == VS_EV_ACCEPTED) {
        g_events->payload_len = data ? static_cast<KCP_HANDSHAKE_INFO*>(data)->payload_len : -1;
        g_events->server_addr = conn->server_addr;
        g_events->server_port = conn->server_port;
        g_events->peer_addr = conn->peer_addr;
        g_events->peer_port = conn->peer_port;
    }
    return 0;
}

// A KCP client of the test on a driver of its own (its socket made by
// socket(), for instance inside a namespace).
struct KcpClient {
    explicit KcpClient(int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), uint32_t addr = htonl(INADDR_LOOPBACK))
        : drv(fd, addr, 0, kTickMs)
    {
    }
    // Connects to the service of the driver `to`, the SYN carrying payload;
    // false once the conversation is refused (reset) or nothing answers.
    bool Connect(const KcpUdpDriver& to, const std::string& payload = "")
    {
        return Syn(to, payload) && Pump([&] { return Established() || Ended(); }) && Established();
    }
    // Opens the conversation and sends its SYN (it leaves at once), without
    // waiting for the answer.
    bool Syn(const KcpUdpDriver& to, const std::string& payload = "")
    {
        syn = payload;
        kcp = KCP_OpenClient(drv.ctx(), nullptr);
        if (!kcp) {
            return false;
        }
        RelaySettings(kcp);
        drv.Aim(kcp, to);
        if (!syn.empty()) {
            KCP_SetSynData(kcp, syn.data(), (uint8_t)syn.size());
        }
        return KCP_Connect(kcp, kServicePort) == 0;
    }
    bool Established() const { return KCP_GetState(kcp) == KCP_STATE_ESTABLISHED; }
    bool Ended() const { return KCP_GetState(kcp) == KCP_STATE_IDLE; }
    bool Pump(const std::function<bool()>& done, int ms = kWaitMs) { return PumpUntil({&drv}, done, ms); }
    bool Send(const std::string& bytes) { return KCP_Send(kcp, bytes.data(), (int)bytes.size()) == (int)bytes.size(); }
    void Take()
    {
        char buf[65536];
        for (int n; (n = KCP_Recv(kcp, buf, sizeof(buf))) > 0;) {
            got.append(buf, (size_t)n);
        }
    }
    // Reads until the bytes hold what.
    bool ReadUntil(const std::string& what)
    {
        return Pump([&] {
            Take();
            return got.find(what) != std::string::npos;
        });
    }
    // Closes the conversation once what it holds was sent; the driver keeps
    // answering until done() holds and the conversation is gone (so that
    // the acknowledgements it owes went out: the relay's side would
    // otherwise wait for them until its peer is declared dead).
    bool Close(const std::function<bool()>& done)
    {
        const uint64_t id = KCP_GetConv(kcp);
        KCP_MarkClosed(kcp);
        return Pump([&] { return done() && !KCPCTX_FindKcp(drv.ctx(), id); });
    }

    KcpUdpDriver drv;
    KCPCB* kcp = nullptr;
    std::string syn;
    std::string got;
};

// A KCP echo service on a driver of its own, pumped by a thread of its own:
// every byte a conversation receives goes back; a conversation that ends is
// released.
class KcpEcho {
public:
    explicit KcpEcho(uint64_t id) : drv_(kTickMs)
    {
        listener_ = KCP_OpenListen(drv_.ctx(), id, nullptr);
        if (listener_) {
            KCP_SetStateCallback(listener_, Accept);
        }
        thread_ = std::thread([this] {
            PumpUntil(
                {&drv_}, [this] { return stop_.load(); }, 60000);
        });
    }
    ~KcpEcho()
    {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return listener_ != nullptr; }
    const KcpUdpDriver& driver() const { return drv_; }
    int accepted() const { return accepted_; }

private:
    static int Accept(KCPCB* kcp, int what, KCP_HANDSHAKE_INFO*)
    {
        if (what != 0) {
            return 0;
        }
        RelaySettings(kcp);
        KCP_SetStateCallback(kcp, nullptr);
        KCP_SetEventCallback(kcp, Echo);
        KCP_SetEvents(kcp, KCP_EV_READ);
        accepted_++;
        return 0;
    }
    static void Echo(uint64_t, KCPCB* kcp, uint32_t events)
    {
        if (events & KCP_EV_ERROR) {
            KCP_Close(kcp);
            return;
        }
        char buf[65536];
        for (int n; (n = KCP_Recv(kcp, buf, sizeof(buf))) > 0;) {
            KCP_Send(kcp, buf, n);
        }
    }

    KcpUdpDriver drv_;
    KCPCB* listener_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    static inline std::atomic<int> accepted_{0};
};

// A relay whose poller loop runs a KCP context on a UDP socket: on
// loopback, or on loopback inside a namespace, or on side B of a lossy link.
class KcpService : public DrivenRelayTest {
protected:
    void SetUp() override
    {
        DrivenRelayTest::SetUp();
        g_events = &events_;
    }

    // fd: the relay's UDP socket (unbound), bound to addr (network order);
    // within: where the loop runs.
    void Start(int fd = -1, uint32_t addr = htonl(INADDR_LOOPBACK), LoopThread::Within within = {})
    {
        srv_ = std::make_unique<KcpUdpDriver>(fd >= 0 ? fd : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), addr, 0,
                                              kTickMs);
        ASSERT_TRUE(srv_->ok());
        ASSERT_NO_FATAL_FAILURE(StartRelay(
            {srv_->fd()},
            [this] {
                if (before_poll_) {
                    before_poll_();
                }
                srv_->Poll(0);
            },
            (int)kTickMs, std::move(within)));
        NERELAY_SetKcpCtx(&relay_, srv_->ctx());
    }

    void TearDown() override
    {
        StopRelay([&] { return Conversations(srv_->ctx()) == 0; }, [&] { return srv_->counts().ticks; },
                  kReleaseTicks);
        srv_.reset();
        g_events = nullptr;
        Release();
        ExpectNoDescriptorsLeft();
    }
    // What a test made beside the relay, after it.
    virtual void Release() {}

    // An open KCP service on port 0x1F90 whose real server is
    // addr:target_port (host order).
    VS* Serve(uint32_t addr, uint16_t target_port, VS_EVENT_CB cb = RecordCb)
    {
        VS* vs =
            AddService(VS_TYPE_KCP, htonl(INADDR_LOOPBACK), htons(kServicePort), RS_KIND_TCP, addr, target_port, cb);
        EXPECT_EQ(Open(vs), 0);
        return vs;
    }

    // A client gets through the service to target, then closes. The
    // connection holds the client address and port that came with its
    // datagrams (addr, port; network order), the datagrams' own where those
    // are 0.
    void OneClientGetsThrough(const LoopbackListener& target, uint32_t addr = 0, uint16_t port = 0)
    {
        KcpClient client;
        ASSERT_TRUE(client.Connect(*srv_));
        ScopedFd server(ConnectionWaits(target.fd(), kWaitMs) ? target.Accept() : -1);
        EXPECT_GE(server.get(), 0);
        {
            std::lock_guard<std::mutex> lock(events_.m);
            EXPECT_EQ(events_.peer_addr, addr ? addr : client.drv.addr());
            EXPECT_EQ(events_.peer_port, port ? port : client.drv.port());
        }
        server.Reset();
        EXPECT_TRUE(client.Close([&] { return NoConns(); }));
    }

    // The relay on side B of link, and its real server there: a TCP
    // listener (listener) that the service on port 0x1F90 serves, with cb;
    // the connections it takes get a receive buffer of rcvbuf bytes (0: the
    // system's).
    void ServeOnLink(LossyLink& link, VS_EVENT_CB cb, ScopedFd& listener, int rcvbuf = 0)
    {
        const uint32_t b = link.Addr(LinkSide::kB);
        listener.Reset(link.Socket(LinkSide::kB, SOCK_STREAM));
        if (rcvbuf) {
            // The connections it takes inherit it.
            setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        sockaddr_in at = link.SockAddr(LinkSide::kB, 0);
        socklen_t len = sizeof(at);
        ASSERT_EQ(bind(listener.get(), (sockaddr*)&at, sizeof(at)), 0);
        ASSERT_EQ(listen(listener.get(), 64), 0);
        ASSERT_EQ(getsockname(listener.get(), (sockaddr*)&at, &len), 0);
        ASSERT_NO_FATAL_FAILURE(Start(link.Socket(LinkSide::kB, SOCK_DGRAM), b,
                                      [&](const std::function<void()>& fn) { link.RunIn(LinkSide::kB, fn); }));
        Serve(ntohl(b), ntohs(at.sin_port), cb);
    }

    std::vector<int> Seen()
    {
        std::lock_guard<std::mutex> lock(events_.m);
        return events_.seen;
    }

    void ClearSeen()
    {
        std::lock_guard<std::mutex> lock(events_.m);
        events_.seen.clear();
        events_.tsc.clear();
        events_.payload_len = -1;
    }

    Events events_;
    std::unique_ptr<KcpUdpDriver> srv_;
    std::function<void()> before_poll_;  // on the loop's thread, before each pump of the relay's driver
};

}  // namespace

// The listener of port 0x1F90 is conversation 8080 of the relay's context;
// closing the service finds it there and shuts it down, after which no
// client gets in, until the service is opened again.
TEST_F(KcpService, ListenHandleIsThePortAndClosingFindsIt)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = Serve(INADDR_LOOPBACK, target.port());
    EXPECT_EQ(vs->listen_handle, 8080);
    EXPECT_EQ(vs->bound_port, htons(8080));
    EXPECT_TRUE(loop_->Paused([&] {
        KCPCB* l = KCPCTX_FindKcp(srv_->ctx(), 8080);
        return l && KCP_GetState(l) == KCP_STATE_LISTEN;
    }));

    loop_->Paused([&] {
        NERELAY_CloseService(&relay_, vs, 0);
        return 0;
    });
    EXPECT_EQ(vs->flags & (VS_F_OPEN | VS_F_REQUESTED), 0);
    EXPECT_EQ(vs->listen_handle, -1);
    EXPECT_TRUE(Until([&] { return KCPCTX_FindKcp(srv_->ctx(), 8080) == nullptr; })) << "the listener stayed";
    KcpClient refused;
    EXPECT_FALSE(refused.Connect(*srv_));

    EXPECT_EQ(loop_->Paused([&] { return NERELAY_OpenService(&relay_, vs); }), 0);
    EXPECT_EQ(vs->listen_handle, 8080);
    OneClientGetsThrough(target);
}

// The client's address and port are those that its handshake named, each
// the datagrams' own where it named none.
TEST_F(KcpService, ClientAddressIsTheOneItsHandshakeNamed)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    Serve(INADDR_LOOPBACK, target.port());
    struct Case {
        const char* name;
        uint32_t addr;  // network order
        uint16_t port;
    };
    const Case cases[] = {
        {"address and port", htonl(0x0A090807), htons(4321)},
        {"address only", htonl(0x0A090807), 0},
        {"port only", 0, htons(4321)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        loop_->Paused([&] {
            srv_->SetOrigin(c.addr, c.port);
            return 0;
        });
        OneClientGetsThrough(target, c.addr, c.port);
    }
}

// A second service on a port whose listener exists fails cleanly: -1 with
// the failure recorded, and it stays closed.
TEST_F(KcpService, PortTakenFailsTheOpen)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    Serve(INADDR_LOOPBACK, target.port());
    VS* again = AddService(VS_TYPE_KCP, htonl(INADDR_LOOPBACK), htons(kServicePort), RS_KIND_TCP, INADDR_LOOPBACK,
                           target.port(), RecordCb);
    int line = 0;
    EXPECT_EQ(loop_->Paused([&] {
        ERR_Clear();
        int rc = NERELAY_OpenService(&relay_, again);
        line = ERR_GetLine();
        return rc;
    }),
              -1);
    EXPECT_EQ(line, 989);
    EXPECT_EQ(again->flags, VS_F_REQUESTED);
    EXPECT_EQ(again->listen_handle, -1);
}

// A KCP client through the service to nginx: the response arrives, and the
// request's Host is recorded under the server socket's descriptor while
// the connection lives, as the TCP relay records it; it goes with the
// connection.
TEST_F(KcpService, ClientReachesNginxAndHostIsRecorded)
{
    TARN_REQUIRE(NginxUnavailableReason());
    TARN_REQUIRE(BpfUnavailableReason());
    BpfInstance bpf;
    ASSERT_GE(bpf.CreateMap("g_tarn_halvo_rules", BPF_MAP_TYPE_HASH, 4, sizeof(HALVO_RULE), 64), 0);
    const int rules = HALVO_CaptureOpenRules(bpf.name().c_str());
    ASSERT_GE(rules, 0);
    NginxPeer nginx("", "location / { return 200 \"host=$host\\n\"; }");
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    ASSERT_NO_FATAL_FAILURE(Start());
    Serve(INADDR_LOOPBACK, nginx.port(), HALVO_CaptureEvent);

    KcpClient client;
    ASSERT_TRUE(client.Connect(*srv_));
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: kcp.test\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntil("host=kcp.test\n")) << client.got;
    EXPECT_EQ(client.got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    const int key = loop_->Paused([&] { return relay_.first ? NETEND_GetSocket(&relay_.first->server) : -1; });
    ASSERT_GE(key, 0);
    Bytes rule = bpf.Value("g_tarn_halvo_rules", &key);
    ASSERT_EQ(rule.size(), sizeof(HALVO_RULE));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rule.data())), "kcp.test");

    EXPECT_TRUE(client.Close([&] { return NoConns(); }));
    EXPECT_TRUE(bpf.Keys("g_tarn_halvo_rules").empty()) << "the rule outlived its connection";
    close(rules);
}

namespace {

std::atomic<uint64_t> g_kcp_fake_now{0};
uint64_t KcpFakeNow() { return g_kcp_fake_now.load(); }

}  // namespace

// A client whose server side finds no descriptor waits; it is not ended.
// Its choice is made again when a connection closes, at the poller's tick
// and when the client sends more; while none of them finds a descriptor
// it keeps waiting. Once one frees, its requests, also those it sent while
// it waited, reach nginx whole and the answers reach it in order, and its
// Host is recorded under the server side's descriptor. A KCP client holds
// no descriptor of the relay's, so it reaches that choice also while this
// process has none left. The tick runs on a clock the test moves: in the
// other rows no tick comes at all.
TEST_F(KcpService, ClientWithoutADescriptorWaitsUntilOneFrees)
{
    TARN_REQUIRE(NginxUnavailableReason());
    TARN_REQUIRE(BpfUnavailableReason());
    BpfInstance bpf;
    ASSERT_GE(bpf.CreateMap("g_tarn_halvo_rules", BPF_MAP_TYPE_HASH, 4, sizeof(HALVO_RULE), 64), 0);
    ScopedFd rules(HALVO_CaptureOpenRules(bpf.name().c_str()));
    ASSERT_GE(rules.get(), 0);
    NginxPeer nginx("", "location / { return 200 \"host=$host uri=$uri\\n\"; }");
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    NginxPeer proxied("proxy_protocol", "location / { return 200 \"host=$host uri=$uri\\n\"; }");
    ASSERT_TRUE(proxied.ok()) << proxied.error();
    ASSERT_NO_FATAL_FAILURE(Start());
    VS* vs = Serve(INADDR_LOOPBACK, nginx.port(), HALVO_CaptureEvent);
    RS* rs = VS_FindRs(vs, nullptr, RS_KIND_TCP, htonl(INADDR_LOOPBACK), htons(nginx.port()));
    ASSERT_NE(rs, nullptr);
    g_kcp_fake_now = 1000 * g_tsc_hz;
    loop_->Paused([&] {
        MyPoll_SetClock(p_, KcpFakeNow);
        MyPoll_ClearTimeout(p_);
        return MyPoll_SetTimeout(p_, 100);   // stamped on the test's clock
    });
    // One tick of the poller; true once its timer work ran.
    auto tick = [&] {
        const uint64_t now = loop_->Paused([&] { return g_kcp_fake_now += 100 * g_tsc_per_ms; });
        return Until([&] { return p_->last_scan == now; });
    };
    // Whether exactly one connection waits: it, and the bytes its client sent.
    auto waiting = [&](NERELAY_CONN** conn, uint32_t* held) {
        struct Found {
            NERELAY_CONN* conn = nullptr;
            uint32_t count = 0;
        } found;
        auto find = [](NERELAY*, NERELAY_CONN* c, void* user) {
            if (c->flags & NERELAY_CONN_F_FD_WAIT) {
                Found* f = static_cast<Found*>(user);
                f->conn = c;
                f->count++;
            }
            return 0;
        };
        NERELAY_ForEachConn(&relay_, find, &found);
        *conn = found.conn;
        *held = *conn ? (uint32_t)(*conn)->client.rbuf.length : 0;
        return found.count == 1;
    };

    enum Frees { kClose, kTick, kMore };
    struct Case {
        const char* what;
        Frees frees;
        bool proxy = false;   // the real server takes a PROXY v2 header (nginx answers 400 to a second)
    };
    const Case kCases[] = {
        {"a connection that closes frees its descriptor", kClose},
        {"a descriptor frees and the tick comes", kTick},
        {"a descriptor frees and the client sends more", kMore},
        {"a real server that takes a PROXY v2 header gets one, however often the choice was made", kTick, true},
    };
    const std::string first_request = "GET /1 HTTP/1.1\r\nHost: wait.test\r\n\r\n";
    const std::string second_request = "GET /2 HTTP/1.1\r\nHost: wait.test\r\n\r\n";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (c.proxy) {
            loop_->Paused([&] {
                rs->port = htons(proxied.port());
                rs->flags |= RS_F_PROXY;
                return 0;
            });
        }
        KcpClient other;
        KcpClient client;
        if (c.frees == kClose) {
            ASSERT_TRUE(other.Connect(*srv_));
            ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: other.test\r\n\r\n"));
            ASSERT_TRUE(other.ReadUntil("uri=/other\n")) << other.got;
        }
        ASSERT_TRUE(client.Connect(*srv_));

        // While descriptors are short, a failing check would itself need
        // some to report: what is seen is kept and checked afterwards.
        auto starve = std::make_unique<NoFreeDescriptors>();
        NERELAY_CONN* conn = nullptr;
        // Until the connection waits holding bytes of its client; the
        // client reads meanwhile, so that an end of its conversation shows.
        auto waits_holding = [&](size_t bytes) {
            uint32_t held = 0;
            return client.Pump([&] { return loop_->Paused([&] { return waiting(&conn, &held) && held == bytes; }); });
        };
        const size_t both = first_request.size() + second_request.size();
        const bool sent_first = client.Send(first_request);
        const bool waited = waits_holding(first_request.size());
        bool sent_second = true, waited_on = true, waited_tick = true, ticked = true;
        if (c.frees != kMore) {
            // More from the client, and (for the tick) a tick, while none
            // is free: tried again, it still waits, and keeps what came.
            sent_second = client.Send(second_request);
            waited_on = waits_holding(both);
            waited_tick = c.frees != kTick || (tick() && waits_holding(both));
        }
        const bool established = client.Established();
        if (c.frees == kClose) {
            KCP_MarkClosed(other.kcp);
        } else {
            starve->Leave(1);
            ticked = c.frees != kTick || tick();
            sent_second = c.frees != kMore || client.Send(second_request);
        }
        const bool answered = PumpUntil(
            {&other.drv, &client.drv},
            [&] {
                client.Take();
                return client.got.find("uri=/2\n") != std::string::npos;
            },
            kWaitMs);
        const int key = loop_->Paused([&] { return conn ? NETEND_GetSocket(&conn->server) : -1; });
        starve.reset();

        EXPECT_TRUE(sent_first && sent_second);
        ASSERT_TRUE(waited) << "the client never waited for a descriptor";
        EXPECT_TRUE(waited_on) << "the client did not wait on with what it sent meanwhile";
        EXPECT_TRUE(waited_tick) << "a tick without a descriptor ended the wait";
        EXPECT_TRUE(established) << "the waiting client's conversation ended";
        EXPECT_TRUE(ticked) << "the poller's tick never ran";
        ASSERT_TRUE(answered) << "the waiting client was never answered: " << client.got;
        EXPECT_EQ(client.got.find("HTTP/1.1 200 OK\r\n"), 0u) << client.got;
        const size_t one = client.got.find("host=wait.test uri=/1\n");
        const size_t two = client.got.find("host=wait.test uri=/2\n");
        EXPECT_NE(one, std::string::npos) << client.got;
        EXPECT_GT(two, one) << client.got;
        ASSERT_GE(key, 0);
        Bytes rule = bpf.Value("g_tarn_halvo_rules", &key);
        ASSERT_EQ(rule.size(), sizeof(HALVO_RULE));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(rule.data())), "wait.test");
        EXPECT_TRUE(client.Close([&] { return NoConns(); }));
    }
    loop_->Paused([&] {
        MyPoll_SetClock(p_, nullptr);
        MyPoll_ClearTimeout(p_);
        return MyPoll_SetTimeout(p_, 100);
    });
}

// A client that sends its request and closes its conversation while its
// server side waits for a descriptor: the connection stays for what the
// relay took from it, and once a descriptor frees (the poller's tick tries
// again) the request reaches the server, followed by the end of the
// stream, as it would from a TCP client that closes while its server side
// is still connecting.
TEST_F(KcpService, RequestOfAClientThatClosesWhileWaitingForADescriptorArrives)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    Serve(INADDR_LOOPBACK, target.port());
    KcpClient client;
    const std::string request = "GET / HTTP/1.1\r\nHost: closing.test\r\n\r\n";
    // Whether the one connection waits for a descriptor holding n bytes of
    // its client, whose side is closed when closed says so.
    auto waits = [&](size_t n, bool closed) {
        return loop_->Paused([&] {
            const NERELAY_CONN* c = relay_.first;
            return c && !c->next && (c->flags & NERELAY_CONN_F_FD_WAIT) && c->client.rbuf.length == n
                   && NETEND_IsClosed(&c->client) == closed;
        });
    };

    // While descriptors are short, a failing check would itself need some
    // to report: what is seen is kept and checked afterwards.
    auto starve = std::make_unique<NoFreeDescriptors>();
    const bool connected = client.Connect(*srv_);
    const bool sent = client.Send(request);
    const bool held = client.Pump([&] { return waits(request.size(), false); });
    KCP_MarkClosed(client.kcp);
    const bool kept = client.Pump([&] { return waits(request.size(), true); });
    starve.reset();

    ASSERT_TRUE(connected);
    EXPECT_TRUE(sent);
    ASSERT_TRUE(held) << "the connection never waited holding the request";
    ASSERT_TRUE(kept) << "the connection went with its client, and the request with it";
    ScopedFd server(ConnectionWaits(target.fd(), kWaitMs) ? target.Accept() : -1);
    ASSERT_GE(server.get(), 0) << "the request never reached the server";
    SetIoTimeout(server.get(), kWaitMs);
    EXPECT_EQ(ReadUntilClosed(server.get()), request);
    EXPECT_TRUE(Until([&] { return Conns() == 0; }));
}

// The connect request of a client's SYN payload (target port and IPv4
// address at bytes 6..11) is honoured only by a virtual server that opted
// in: the relay then connects to that address over TCP at once, without
// asking FRONT_DATA for a choice. Otherwise, and for a payload too short to
// carry a request, the real server is chosen as for any client. 10.0.0.1
// lives only inside the test's namespace, where the relay runs.
TEST_F(KcpService, SynPayloadTargetOnlyWhenOptedIn)
{
    TARN_REQUIRE_NETNS();
    Netns ns("kcpsyn");
    ASSERT_TRUE(ns.ok()) << ns.error();
    ASSERT_EQ(ns.Ip({"addr", "add", "10.0.0.1/32", "dev", "lo"}), 0);
    ASSERT_NO_FATAL_FAILURE(Start(ns.Socket(AF_INET, SOCK_DGRAM, 0), htonl(INADDR_LOOPBACK),
                                  [&](const std::function<void()>& fn) { ns.Within(fn); }));
    auto listen_in_ns = [&](uint32_t addr, uint16_t port) {
        ScopedFd fd(ns.Socket(AF_INET, SOCK_STREAM, 0));
        int one = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in at = SockAddrV4(addr, port);
        if (bind(fd.get(), (sockaddr*)&at, sizeof(at)) != 0 || listen(fd.get(), 4) != 0) {
            fd.Reset();
        }
        return fd;
    };
    ScopedFd target = listen_in_ns(0x0A000001, 8080);       // 10.0.0.1:8080, what the payload names
    ScopedFd chosen = listen_in_ns(INADDR_LOOPBACK, 9080);  // the virtual server's real server
    ASSERT_GE(target.get(), 0);
    ASSERT_GE(chosen.get(), 0);
    const std::string request = {0, 6, 0, 0, 0, 0, 0x1F, (char)0x90, 10, 0, 0, 1};

    struct Case {
        const char* name;
        bool opted_in;
        std::string payload;
        bool to_target;
    };
    const Case cases[] = {
        {"opted in, 12 bytes", true, request, true},
        {"not opted in, 12 bytes", false, request, false},
        {"opted in, 11 bytes", true, request.substr(0, 11), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearSeen();
        VS* vs = Serve(INADDR_LOOPBACK, 9080);
        VS_SetSynTarget(vs, c.opted_in);
        KcpClient client(ns.Socket(AF_INET, SOCK_DGRAM, 0));
        ASSERT_TRUE(client.Connect(*srv_, c.payload));
        ASSERT_TRUE(client.Send("hi"));
        ASSERT_TRUE(client.Pump([&] { return ikcp_waitsnd(client.kcp) == 0; })) << "not acknowledged";
        const int where = c.to_target ? target.get() : chosen.get();
        ScopedFd server(ConnectionWaits(where, kWaitMs) ? accept(where, nullptr, nullptr) : -1);
        ASSERT_GE(server.get(), 0);
        EXPECT_FALSE(ConnectionWaits(c.to_target ? chosen.get() : target.get(), 0));
        SetIoTimeout(server.get(), kWaitMs);
        char got[2];
        ASSERT_EQ(recv(server.get(), got, 2, MSG_WAITALL), 2);
        EXPECT_EQ(std::string(got, 2), "hi");

        std::vector<int> seen = Seen();
        EXPECT_EQ(events_.payload_len, (int)c.payload.size()) << "the accept entry at ACCEPTED";
        EXPECT_EQ(events_.server_port, c.to_target ? htons(8080) : 0);
        auto created = std::find(seen.begin(), seen.end(), VS_EV_BACK_CREATED);
        ASSERT_NE(created, seen.end());
        EXPECT_EQ(std::count(seen.begin(), created, VS_EV_FRONT_DATA), c.to_target ? 0 : 1);

        server.Reset();
        EXPECT_TRUE(client.Close([&] { return NoConns(); }));
        loop_->Paused([&] {
            NERELAY_CloseService(&relay_, vs, 0);
            return 0;
        });
        ASSERT_TRUE(Until([&] { return KCPCTX_FindKcp(srv_->ctx(), 8080) == nullptr; }));
    }
}

// A KCP real server: the relay opens a conversation of its own context to
// the slot's conversation at the address and port words, and relays a TCP
// client's bytes to a KCP echo service and back.
TEST_F(KcpService, RealServerOverKcp)
{
    KcpEcho echo(9300);
    ASSERT_TRUE(echo.ok());
    ASSERT_NO_FATAL_FAILURE(Start());
    VS* vs = AddService(VS_TYPE_TCP, htonl(INADDR_LOOPBACK), 0, RS_KIND_KCP, INADDR_LOOPBACK, 1, RecordCb);
    VS_SetKcpAddr(vs, echo.driver().addr());
    RS* rs = VS_FindRs(vs, nullptr, RS_KIND_KCP, htonl(INADDR_LOOPBACK), htons(1));
    RS_SetConv(rs, 9300);
    rs->kcp_port = echo.driver().port();
    ASSERT_EQ(Open(vs), 0);

    const int fds_idle = OwnOpenFds();
    ScopedFd client(ConnectLoopback(ntohs(vs->bound_port)));
    ASSERT_GE(client.get(), 0);
    SetIoTimeout(client.get(), kWaitMs);
    const std::vector<uint8_t> sent = PatternBytes(9, 0, 1 << 20);
    std::thread writer([&] { WriteAll(client.get(), sent.data(), sent.size()); });
    EXPECT_EQ(ReadPattern(client.get(), 9, sent.size(), 65536), sent.size());
    writer.join();
    EXPECT_EQ(echo.accepted(), 1);
    // The client's socket on both ends, and the socket the relay makes
    // ahead of its next accept: the one it had made for this client's
    // server side went once the choice did not need it.
    EXPECT_EQ(loop_->Paused([&] { return OwnOpenFds(); }), fds_idle + 3) << "descriptors while the client is relayed";
    std::vector<int> seen = Seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), VS_EV_BACK_CREATED), 0) << "no socket was made";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), VS_EV_BACK_CONNECTED), 1);
    client.Reset();
    EXPECT_TRUE(Until([&] { return Conns() == 0 && Conversations(srv_->ctx()) == 0; }))
        << "the relay's conversation stayed";
}

// A client that went away after its SYN (its context answers the SYNACK
// with a reset) leaves nothing behind: the service stays open for the
// next client.
TEST_F(KcpService, HalfOpenConversationThatEndsLeavesTheServiceOpen)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = Serve(INADDR_LOOPBACK, target.port());
    {
        KcpClient gone;
        ASSERT_TRUE(gone.Syn(*srv_));
        KCP_Close(gone.kcp);  // the SYNACK finds nobody
        EXPECT_TRUE(PumpUntil(
            {&gone.drv}, [&] { return gone.drv.counts().rst_out > 0; }, kWaitMs));
    }
    EXPECT_TRUE(Until([&] { return Conversations(srv_->ctx()) == 1; })) << "a conversation was made for it";
    EXPECT_NE(vs->flags & VS_F_OPEN, 0);
    EXPECT_EQ(vs->listen_handle, 8080);
    OneClientGetsThrough(target);
}

// A client whose SYN the service answered before it closed does not get in
// when its handshake completes afterwards: the service is gone (and its
// virtual server may be). Nothing is connected, the callback hears
// nothing, and the client is reset.
TEST_F(KcpService, HandshakeCompletedAfterTheServiceClosedIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = Serve(INADDR_LOOPBACK, target.port());
    KcpClient late;
    ASSERT_TRUE(late.Syn(*srv_));
    ASSERT_TRUE(Until([&] { return srv_->counts().out == 1; })) << "no SYNACK";
    loop_->Paused([&] {
        NERELAY_CloseService(&relay_, vs, 0);
        return 0;
    });
    ASSERT_TRUE(Until([&] { return KCPCTX_FindKcp(srv_->ctx(), kServicePort) == nullptr; })) << "the listener stayed";

    // The client takes the SYNACK now, and its answer completes the handshake.
    EXPECT_TRUE(late.Pump([&] { return late.Ended(); })) << "the late client was not reset";
    EXPECT_FALSE(ConnectionWaits(target.fd(), 300)) << "a closed service connected a client";
    EXPECT_TRUE(Seen().empty());
    EXPECT_TRUE(NoConns());
    EXPECT_EQ(vs->refs, 1);  // the list's
}

// The relay's idle timeout holds for a KCP client: one that sends nothing
// is closed after it, not before, on the clock that a conversation measures
// its inactivity with (the time-stamp counter). The server side is given a
// longer timeout, so that only the client's can end the connection.
int LongServerTimeoutCb(NERELAY_CONN* conn, int event, void* data)
{
    if (event == VS_EV_BACK_CONNECTED) {
        NETEND_SetIdleTimeout(&conn->server, 60);
    }
    return RecordCb(conn, event, data);
}

TEST_F(KcpService, IdleClientIsClosed)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    NERELAY_SetIdleTimeout(&relay_, 1);
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    Serve(INADDR_LOOPBACK, target.port(), LongServerTimeoutCb);
    KcpClient client;
    ASSERT_TRUE(client.Connect(*srv_));
    ScopedFd server(ConnectionWaits(target.fd(), kWaitMs) ? target.Accept() : -1);
    ASSERT_GE(server.get(), 0);
    EXPECT_TRUE(PeerCloses(server.get(), kWaitMs)) << "the idle client's connection was not closed";
    EXPECT_TRUE(client.Pump([&] { return client.Ended(); })) << "the client's conversation lived on";
    EXPECT_TRUE(Until([&] { return Conns() == 0; }));
    std::lock_guard<std::mutex> lock(events_.m);
    auto tsc_of = [&](int event) -> uint64_t {
        auto at = std::find(events_.seen.begin(), events_.seen.end(), event);
        return at == events_.seen.end() ? 0 : events_.tsc[(size_t)(at - events_.seen.begin())];
    };
    ASSERT_NE(tsc_of(VS_EV_ACCEPTED), 0u);
    ASSERT_NE(tsc_of(VS_EV_CLOSING), 0u) << "closed without its callback";
    EXPECT_GT(tsc_of(VS_EV_CLOSING) - tsc_of(VS_EV_ACCEPTED), g_tsc_hz) << "closed within a second of the counter";
}

// 10 MB each way between a KCP client and a TCP server through the
// service, byte for byte, with 5% of the datagrams lost both ways (seeded).
TEST_F(KcpService, TenMegabytesEachWayIntactAtFivePercentLoss)
{
    TARN_REQUIRE(LossyLinkUnavailableReason());
    LossyLink link(20250611);
    ASSERT_TRUE(link.ok()) << link.error();
    LinkImpairment loss;
    loss.loss = 0.05;
    link.SetImpairment(LinkDir::kBoth, loss);
    ScopedFd listener;
    ASSERT_NO_FATAL_FAILURE(ServeOnLink(link, nullptr, listener));

    KcpClient client(link.Socket(LinkSide::kA, SOCK_DGRAM), link.Addr(LinkSide::kA));
    ASSERT_TRUE(client.drv.ok());
    ASSERT_TRUE(client.Connect(*srv_));
    ScopedFd server(client.Pump([&] { return ConnectionWaits(listener.get(), 0); })
                        ? accept(listener.get(), nullptr, nullptr)
                        : -1);
    ASSERT_GE(server.get(), 0);
    SetIoTimeout(server.get(), 30000);
    std::atomic<uint64_t> up{kBulk + 1};  // not yet read
    std::thread serve([&] { WritePattern(server.get(), 2, kBulk); });
    std::thread take([&] { up = ReadPattern(server.get(), 1, kBulk, 65536); });
    uint64_t pushed = 0;
    uint64_t down = 0;
    bool same = true;
    std::vector<uint8_t> chunk;
    EXPECT_TRUE(client.Pump(
        [&] {
            while (pushed < kBulk && ikcp_waitsnd(client.kcp) < NERELAY_KCP_WINDOW) {
                const size_t n = std::min<uint64_t>(16384, kBulk - pushed);
                chunk = PatternBytes(1, pushed, n);
                if (KCP_Send(client.kcp, (const char*)chunk.data(), (int)n) != (int)n) {
                    break;
                }
                pushed += n;
            }
            client.Take();
            if (!client.got.empty()) {
                std::vector<uint8_t> want = PatternBytes(2, down, client.got.size());
                same = same && memcmp(want.data(), client.got.data(), want.size()) == 0;
                down += client.got.size();
                client.got.clear();
            }
            return down >= kBulk && up.load() <= kBulk;
        },
        30000));
    serve.join();
    take.join();
    EXPECT_EQ(down, kBulk);
    EXPECT_TRUE(same) << "byte-exact";
    EXPECT_EQ(up.load(), kBulk);
    shutdown(server.get(), SHUT_WR);
    EXPECT_TRUE(client.Close([&] { return NoConns(); }));
    EXPECT_GT(link.Stats(LinkDir::kAtoB).dropped, 0u);
    EXPECT_GT(link.Stats(LinkDir::kBtoA).dropped, 0u);
}

// ---- Hostile datagrams ----

namespace {

// The hostile test's virtual-server callback: counts accepted clients,
// keeps the SYN payload each one brought, and gives each accepted
// conversation the mtu that the row asks for.
std::atomic<int> g_accepted{0};
std::atomic<int> g_accept_mtu{0};
std::mutex g_payloads_lock;
std::vector<std::string> g_payloads;
int HostileCb(NERELAY_CONN* conn, int event, void* data)
{
    if (event == VS_EV_ACCEPTED) {
        g_accepted++;
        if (g_accept_mtu) {
            KCP_SetMtu(static_cast<KCPCB*>(conn->client.handle), g_accept_mtu);
        }
        const auto* e = static_cast<const KCP_HANDSHAKE_INFO*>(data);
        std::lock_guard<std::mutex> lock(g_payloads_lock);
        g_payloads.emplace_back(e ? std::string((const char*)e->payload, e->payload_len) : "");
    }
    return 0;
}

// A KCP datagram unit from the client's conversation to the relay's, sent
// from the client's own socket (its address and port, which the relay's
// conversation is bound to).
void SendAsClient(const KcpClient& c, const KcpUdpDriver& to, const KcpUnitFields& u)
{
    KcpUnitFields unit = u;
    unit.dst = KCP_GetPeerConv(c.kcp);
    unit.src = KCP_GetConv(c.kcp);
    const std::string d = KcpUnit(unit);
    Socket_SendTo(c.drv.fd(), d.data(), (int)d.size(), to.addr(), to.port());
}

// A UDP datagram from addr:port to addr:port (network order), written into
// an IPv4 packet by hand for a raw socket (no UDP checksum).
std::string SpoofedUdp(uint32_t from, uint16_t from_port, uint32_t to, uint16_t to_port, const std::string& payload)
{
    std::string p(28, '\0');
    p[0] = 0x45;
    const uint16_t total = htons((uint16_t)(28 + payload.size())), ulen = htons((uint16_t)(8 + payload.size()));
    memcpy(&p[2], &total, 2);
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    memcpy(&p[12], &from, 4);
    memcpy(&p[16], &to, 4);
    memcpy(&p[20], &from_port, 2);
    memcpy(&p[22], &to_port, 2);
    memcpy(&p[24], &ulen, 2);
    return p + payload;
}

// Sends a packet of SpoofedUdp through a raw socket.
void SendRaw(int raw, const std::string& packet)
{
    uint32_t to;
    memcpy(&to, &packet[16], 4);
    const sockaddr_in at = SockAddrV4(ntohl(to), 0);
    sendto(raw, packet.data(), packet.size(), 0, (const sockaddr*)&at, sizeof(at));
}

// A client's output that also keeps what it sends.
std::vector<std::string>* g_recorded;
int RecordingOutput(const char* buf, int len, KCPCB* kcp, void* user)
{
    if (g_recorded) {
        g_recorded->emplace_back(buf, (size_t)len);
    }
    return KcpUdpDriver::Output(buf, len, kcp, user);
}

// Hostile datagrams against a KCP service on the impaired link: one row
// each, with a relay, a client and the real server (TCP, side B) of its
// own. Floods are given so many datagrams per round of the loop that takes
// them (the relay's, or the clients' pumping), not so many per second: a
// slow machine is not given a harsher flood.
struct HostileRow;

class KcpHostile : public KcpService, public ::testing::WithParamInterface<HostileRow> {
public:
    void SetUp() override;
    void Release() override
    {
        listener_.Reset();
        link_.reset();
    }

    // The rows (the table below says what each shows).
    void BothEndsAtMtu9000() { One(0, 0, 9000, 9000, &KcpHostile::Exchange); }
    void ClientAtMtu9000RelayAt1400() { One(0, 2000, 9000, 1400, &KcpHostile::Exchange); }
    void ClientAt1400RelayAtMtu9000() { One(0, 2000, 1400, 9000, &KcpHostile::Exchange); }
    void LongSegmentsOutOfOrder() { One(0, 0, 0, 0, &KcpHostile::PushLongSegmentsOutOfOrder); }
    void FragmentNumbersInAStream() { One(0, 0, 0, 0, &KcpHostile::PushFragmentsInOrder); }
    void OldAndZeroTimeAcks() { One(0, 2000, 0, 0, &KcpHostile::ForgeOldAcks); }
    void AckBeyondWhatWasSent() { One(0.05, 1000, 0, 0, &KcpHostile::ForgeAckBeyondSent); }
    void SpoofedSynFlood();
    void PayloadSynFloodFromOnePeer();
    void SpoofedSynsOverTheWire();
    void ForgedSynAcksAndRsts();
    void ReplayedHandshake();
    void CrowdOfOnePeer();

protected:
    using Body = void (KcpHostile::*)(KcpClient&, ScopedFd&);

    void Impair(double loss, uint32_t delay_us)
    {
        LinkImpairment imp;
        imp.loss = loss;
        imp.delay_us = delay_us;
        link_->SetImpairment(LinkDir::kBoth, imp);
    }
    std::unique_ptr<KcpClient> AClient()
    {
        return std::make_unique<KcpClient>(link_->Socket(LinkSide::kA, SOCK_DGRAM), link_->Addr(LinkSide::kA));
    }
    // A client on side A with mtu (0: the default) connected, and its
    // server socket; the relay's conversation gets relay_mtu.
    void Connect(KcpClient& c, int mtu, int relay_mtu, ScopedFd& server)
    {
        g_accept_mtu = relay_mtu;
        ASSERT_TRUE(c.Syn(*srv_));
        if (mtu) {
            ASSERT_EQ(KCP_SetMtu(c.kcp, mtu), 0);
        }
        ASSERT_TRUE(c.Pump([&] { return c.Established() || c.Ended(); }) && c.Established()) << "no handshake";
        // The client answers on: its HS_ACK may be lost, and its next datagram completes the handshake.
        server.Reset(c.Pump([&] { return ConnectionWaits(listener_.get(), 0); })
                         ? accept(listener_.get(), nullptr, nullptr)
                         : -1);
        g_accept_mtu = 0;
        ASSERT_GE(server.get(), 0) << "the real server saw no connection";
        SetIoTimeout(server.get(), kWaitMs);
    }
    // The relay's conversation with the (one) client, read on the loop's thread.
    void RelayConv(const std::function<void(KCPCB*)>& fn)
    {
        loop_->Paused([&] {
            fn(relay_.first ? static_cast<KCPCB*>(relay_.first->client.handle) : nullptr);
            return 0;
        });
    }
    uint64_t RelayIn()
    {
        return loop_->Paused([&] { return srv_->counts().in; });
    }
    void Finish(KcpClient& c, ScopedFd& server)
    {
        server.Reset();
        EXPECT_TRUE(c.Close([&] { return NoConns(); })) << "the connection stayed";
    }
    // A row of one client at mtu (0: the default) and the relay's
    // conversation at relay_mtu on the link so impaired: body runs with it
    // connected, then it closes.
    void One(double loss, uint32_t delay_us, int mtu, int relay_mtu, Body body)
    {
        Impair(loss, delay_us);
        auto c = AClient();
        ScopedFd server;
        Connect(*c, mtu, relay_mtu, server);
        if (!HasFatalFailure()) {
            (this->*body)(*c, server);
        }
        Finish(*c, server);
    }

    // 20,000 bytes each way between the client and the real server, whole.
    void Exchange(KcpClient& c, ScopedFd& server)
    {
        const std::vector<uint8_t> up = PatternBytes(3, 0, 20000);
        ASSERT_EQ(KCP_Send(c.kcp, (const char*)up.data(), (int)up.size()), 20000);
        std::atomic<uint64_t> got{0};
        std::thread reader([&] { got = ReadPattern(server.get(), 3, up.size(), 65536); });
        std::thread writer([&] { WritePattern(server.get(), 6, 20000); });
        EXPECT_TRUE(c.Pump([&] {
            c.Take();
            return got.load() == up.size() && c.got.size() >= 20000;
        })) << "the real server got "
            << got.load() << ", the client " << c.got.size();
        reader.join();
        writer.join();
        const std::vector<uint8_t> down = PatternBytes(6, 0, 20000);
        EXPECT_EQ(c.got, std::string(down.begin(), down.end()));
        EXPECT_TRUE(c.Established());
    }

    // n data segments of `bytes` each from the client, sn from..from+n-1
    // with fragment number frg, twenty at a time, each batch once the relay
    // read the one before; what the relay's conversation held received, at
    // most, after a batch.
    uint64_t PushSegments(KcpClient& c, uint32_t from, uint32_t n, size_t bytes, uint8_t frg)
    {
        uint64_t in = RelayIn(), most = 0;
        const std::string data(bytes, 'o');
        for (uint32_t sn = from; sn < from + n; sn++) {
            SendAsClient(c, *srv_, {.cmd = KCP_CMD_PUSH, .sn = sn, .wnd = 1024, .frg = frg, .data = data});
            if ((sn - from) % 20 == 19 || sn + 1 == from + n) {
                in += (sn - from) % 20 + 1;
                EXPECT_TRUE(Until([&] { return srv_->counts().in >= in; })) << "the relay read no more";
                RelayConv([&](KCPCB* k) { most = std::max(most, k ? ikcp_held(k, KCP_HOLD_RCV) : 0); });
            }
        }
        return most;
    }
    uint64_t RelayBudget()
    {
        uint64_t budget = 0;
        RelayConv([&](KCPCB* k) { budget = k ? ikcp_rcv_budget(k) : 0; });
        return budget;
    }

    // 120 units of 60,000 bytes, sn 1 up (sn 0 never comes): kept, they
    // would make 7.2 MB out of order.
    void PushLongSegmentsOutOfOrder(KcpClient& c, ScopedFd& server)
    {
        EXPECT_LE(PushSegments(c, 1, 120, 60000, 0), RelayBudget()) << "held by the relay's conversation";
        // The conversation still carries the client's bytes.
        ASSERT_TRUE(c.Send("after"));
        char got[5];
        EXPECT_TRUE(c.Pump([&] { return recv(server.get(), got, 5, MSG_DONTWAIT) == 5; }));
    }

    // 200 units of 60,000 bytes in order, each the first of a message of
    // 256, to a real server that reads nothing: in a stream each can be
    // read, so the relay reads them (until the server's socket is full) and
    // its conversation holds no more than its window. Waiting for messages
    // to complete, it would hold all 12 MB and read nothing.
    void PushFragmentsInOrder(KcpClient& c, ScopedFd& server)
    {
        EXPECT_LE(PushSegments(c, 0, 200, 60000, 255), RelayBudget()) << "held by the relay's conversation";
        char got;
        EXPECT_TRUE(c.Pump([&] { return recv(server.get(), &got, 1, MSG_PEEK | MSG_DONTWAIT) == 1; }))
            << "the relay read nothing of the stream";
    }

    // A 3-second-old duplicate ACK and an ACK with ts 0, forged, would
    // raise the relay's RTO to seconds: they leave it as the genuine round
    // trips made it (tens of ms on a quiet machine).
    void ForgeOldAcks(KcpClient& c, ScopedFd& server)
    {
        // Data from the real server: the relay's conversation measures its round trip.
        std::thread writer([&] { WritePattern(server.get(), 4, 200000); });
        EXPECT_TRUE(c.Pump([&] {
            c.Take();
            return c.got.size() >= 200000;
        })) << c.got.size();
        writer.join();
        // All of it acknowledged: nothing is in flight that could be measured.
        ASSERT_TRUE(c.Pump([&] {
            return loop_->Paused([&] {
                return relay_.first && ikcp_waitsnd(static_cast<KCPCB*>(relay_.first->client.handle)) == 0;
            });
        })) << "the client's acknowledgements did not arrive";
        uint32_t now = 0, una = 0;
        int32_t rto = 0, srtt = 0;
        RelayConv([&](KCPCB* k) {
            now = k->current;
            una = k->snd_una;
            rto = k->rto;
            srtt = k->srtt;
        });
        const uint64_t in = RelayIn();
        SendAsClient(c, *srv_, {.cmd = KCP_CMD_ACK, .sn = 0, .ts = now - 3000, .una = una, .wnd = 1024});
        SendAsClient(c, *srv_, {.cmd = KCP_CMD_ACK, .sn = una - 1, .ts = 0, .una = una, .wnd = 1024});
        ASSERT_TRUE(Until([&] { return srv_->counts().in >= in + 2; })) << "the forged ACKs did not arrive";
        RelayConv([&](KCPCB* k) {
            EXPECT_EQ(k->rto, rto);
            EXPECT_EQ(k->srtt, srtt);
        });
    }

    // An ACK whose una lies beyond what was sent does not stall 2 MB at 5% loss.
    void ForgeAckBeyondSent(KcpClient& c, ScopedFd& server)
    {
        constexpr uint64_t kTwoMb = 2u << 20;
        std::thread writer([&] { WritePattern(server.get(), 5, kTwoMb); });
        uint64_t got = 0;
        bool same = true, forged = false;
        EXPECT_TRUE(c.Pump(
            [&] {
                c.Take();
                std::vector<uint8_t> want = PatternBytes(5, got, c.got.size());
                same = same && std::equal(want.begin(), want.end(), c.got.begin(),
                                          [](uint8_t a, char b) { return a == (uint8_t)b; });
                got += c.got.size();
                c.got.clear();
                if (!forged && got >= 42000) {
                    forged = true;
                    uint32_t nxt = 0;
                    RelayConv([&](KCPCB* k) { nxt = k->snd_nxt; });
                    SendAsClient(c, *srv_, {.cmd = KCP_CMD_ACK, .sn = nxt + 10, .una = nxt + 1000, .wnd = 1024});
                }
                return got >= kTwoMb;
            },
            30000))
            << got << " bytes";
        writer.join();
        EXPECT_TRUE(forged);
        EXPECT_TRUE(same) << "byte-exact";
    }

    // n genuine clients (with payloads "client <i>" when asked) that send
    // their SYNs at once, pumped (with between() on each round) until the
    // service accepted as many.
    struct Many {
        std::vector<std::unique_ptr<KcpClient>> clients;
        std::vector<KcpUdpDriver*> drivers;
    };
    void ConnectMany(Many& m, int n, const std::function<void()>& between, bool payloads = false)
    {
        g_accepted = 0;
        {
            std::lock_guard<std::mutex> lock(g_payloads_lock);
            g_payloads.clear();
        }
        for (int i = 0; i < n; i++) {
            m.clients.push_back(AClient());
            ASSERT_TRUE(m.clients.back()->Syn(*srv_, payloads ? "client " + std::to_string(i) : ""));
            m.drivers.push_back(&m.clients.back()->drv);
            between();
        }
        EXPECT_TRUE(PumpUntil(
            m.drivers,
            [&] {
                between();
                return g_accepted.load() >= n;
            },
            kWaitMs))
            << g_accepted.load() << " accepted";
        int established = 0;
        for (auto& c : m.clients) {
            established += c->Established();
        }
        EXPECT_EQ(established, n);
        EXPECT_EQ(g_accepted.load(), n);
        std::lock_guard<std::mutex> lock(g_payloads_lock);
        for (int i = 0; payloads && i < n; i++) {
            EXPECT_EQ(std::count(g_payloads.begin(), g_payloads.end(), "client " + std::to_string(i)), 1) << i;
        }
    }
    void DrainListener()
    {
        while (ConnectionWaits(listener_.get(), 0)) {
            ScopedFd server(accept(listener_.get(), nullptr, nullptr));
        }
    }
    void CloseMany(Many& m)
    {
        DrainListener();
        for (auto& c : m.clients) {
            KCP_MarkClosed(c->kcp);
        }
        EXPECT_TRUE(PumpUntil(m.drivers, [&] { return NoConns(); }, kWaitMs)) << "connections stayed";
    }

    // SYNs put into the relay's context on its thread, per SYNs each round
    // of its loop, from where from() says, with a fresh peer id and the
    // payload each; then the row's genuine clients; then how many went in.
    using From = std::function<std::pair<uint32_t, uint16_t>()>;
    uint64_t Flooded(int per, const std::string& payload, const From& from, const std::function<void()>& genuine)
    {
        uint64_t flood = 0;
        const uint32_t cookies = loop_->Paused([&] { return smap_hash_count(srv_->ctx()->cookie_tbl); });
        const int before = loop_->Paused([&] { return DORP_Count(srv_->ctx()->pool); });
        loop_->Paused([&] {
            before_poll_ = [&, per] {
                for (int n = 0; n < per; n++, flood++) {
                    const std::string syn = KcpHdr(kServicePort, rng_() | 1, KCP_CMD_SYN, payload);
                    const auto [addr, port] = from();
                    KCPCTX_Input(srv_->ctx(), addr, port, 0, 0, syn.data(), (uint32_t)syn.size());
                }
            };
            return 0;
        });
        genuine();
        int conversations = 0;
        uint32_t cookies_after = 0;
        const uint64_t sent = loop_->Paused([&] {
            before_poll_ = nullptr;
            conversations = DORP_Count(srv_->ctx()->pool);
            cookies_after = smap_hash_count(srv_->ctx()->cookie_tbl);
            return flood;
        });
        // The genuine clients' and none for the flood.
        EXPECT_LE(conversations, before + 20) << "conversations made for the flood's SYNs";
        EXPECT_LE(cookies_after, cookies + 20) << "cookies kept for the flood's SYNs";
        EXPECT_GE(conversations, 20) << "the genuine clients' conversations";
        return sent;
    }

    std::unique_ptr<LossyLink> link_;
    ScopedFd listener_;
    std::mt19937_64 rng_{7};
};

// A row: what it shows (its name), how it runs, and the receive buffer of
// the real server's sockets (0: the system's; small, the server holds the
// relay back at once).
struct HostileRow {
    const char* name;
    void (KcpHostile::*run)();
    int server_rcvbuf = 0;
};

void KcpHostile::SetUp()
{
    KcpService::SetUp();
    TARN_REQUIRE(LossyLinkUnavailableReason());
    link_ = std::make_unique<LossyLink>(20250612);
    ASSERT_TRUE(link_->ok()) << link_->error();
    ASSERT_NO_FATAL_FAILURE(ServeOnLink(*link_, HostileCb, listener_, GetParam().server_rcvbuf));
    g_accepted = 0;
    g_accept_mtu = 0;
}

void KcpHostile::SpoofedSynFlood()
{
    Impair(0, 10000);  // 20 ms round trips: ten rounds or more in each handshake
    Many m;
    const uint64_t sent = Flooded(
        120, "", [&] { return std::make_pair(htonl(0xC6120000u | (uint32_t)(rng_() & 0xFFFF)), (uint16_t)rng_()); },
        [&] { ConnectMany(m, 20, [] {}); });
    EXPECT_GE(sent, 4 * 120u) << "the flood ran for fewer than four rounds";
    CloseMany(m);
}

void KcpHostile::PayloadSynFloodFromOnePeer()
{
    Impair(0, 10000);
    Many m;
    const uint32_t flooder = link_->Addr(LinkSide::kA);
    const uint64_t sent = Flooded(
        300, std::string(255, 'f'), [&] { return std::make_pair(flooder, htons(4000)); },
        [&] { ConnectMany(m, 20, [] {}, true); });
    EXPECT_GE(sent, 4 * 300u) << "the flood ran for fewer than four rounds";
    CloseMany(m);
}

void KcpHostile::SpoofedSynsOverTheWire()
{
    Impair(0, 2000);
    ScopedFd raw(link_->Socket(LinkSide::kA, SOCK_RAW, IPPROTO_RAW));
    ASSERT_GE(raw.get(), 0);
    std::mt19937_64 spoof_rng(8);
    auto spoof = [&](int n) {
        for (int i = 0; i < n; i++) {
            // Any host of the link's /24 but the two ends.
            const uint32_t from =
                htonl((ntohl(link_->Addr(LinkSide::kA)) & 0xFFFFFF00u) | (uint32_t)(3 + spoof_rng() % 250));
            SendRaw(raw.get(), SpoofedUdp(from, (uint16_t)spoof_rng(), srv_->addr(), srv_->port(),
                                          KcpHdr(kServicePort, spoof_rng() | 1, KCP_CMD_SYN)));
        }
    };
    spoof(2000);
    Many m;
    ASSERT_NO_FATAL_FAILURE(ConnectMany(m, 5, [&] { spoof(100); }));
    EXPECT_GE(loop_->Paused([&] { return (int)srv_->counts().in; }), 2000);
    CloseMany(m);
}

void KcpHostile::ForgedSynAcksAndRsts()
{
    Impair(0, 10000);
    // From side B, where the relay is, so that the link carries them as it carries the relay's.
    ScopedFd raw(link_->Socket(LinkSide::kB, SOCK_RAW, IPPROTO_RAW));
    ASSERT_GE(raw.get(), 0);
    Many m;
    uint64_t rounds = 0, forged = 0;
    // The ids a context would hand out first if they were counted, one a
    // round, to every client there is by then.
    const uint64_t guesses[] = {0x100010001ull, 0x100010002ull, 0x200010001ull};
    auto forge = [&] {
        const uint64_t id = guesses[rounds++ % std::size(guesses)];
        for (const auto& c : m.clients) {
            for (const std::string& d : {KcpHdr(id, 0x7777, KCP_CMD_SYNACK), KcpHdr(id, kServicePort, KCP_CMD_RST)}) {
                SendRaw(raw.get(), SpoofedUdp(srv_->addr(), srv_->port(), c->drv.addr(), c->drv.port(), d));
            }
            forged++;
        }
    };
    ASSERT_NO_FATAL_FAILURE(ConnectMany(m, 20, forge));
    EXPECT_GE(forged, 20u * 21 / 2) << "a round after each client's SYN";
    CloseMany(m);
}

void KcpHostile::ReplayedHandshake()
{
    Impair(0, 2000);
    std::vector<std::string> recorded;
    auto c = AClient();
    c->syn = "client replayed";
    c->kcp = KCP_OpenClient(c->drv.ctx(), nullptr);
    ASSERT_NE(c->kcp, nullptr);
    RelaySettings(c->kcp);
    c->drv.Aim(c->kcp, *srv_);
    KCP_SetSynData(c->kcp, c->syn.data(), (uint8_t)c->syn.size());
    KCP_SetOutput(c->kcp, RecordingOutput);
    g_recorded = &recorded;
    ASSERT_EQ(KCP_Connect(c->kcp, kServicePort), 0);
    ASSERT_TRUE(c->Pump([&] { return c->Established(); })) << "no handshake";
    ASSERT_TRUE(c->Send("GET /once HTTP/1.1\r\n\r\n"));
    ScopedFd server(c->Pump([&] { return ConnectionWaits(listener_.get(), 0); })
                        ? accept(listener_.get(), nullptr, nullptr)
                        : -1);
    ASSERT_GE(server.get(), 0);
    ASSERT_TRUE(c->Pump([&] { return ikcp_waitsnd(c->kcp) == 0; })) << "the request was not acknowledged";
    g_recorded = nullptr;
    Finish(*c, server);
    ASSERT_EQ(g_accepted.load(), 1);
    // Every datagram the client sent, from its own address and port.
    const int conversations = loop_->Paused([&] { return Conversations(srv_->ctx()); });
    const uint64_t in = RelayIn();
    for (const std::string& d : recorded) {
        Socket_SendTo(c->drv.fd(), d.data(), (int)d.size(), srv_->addr(), srv_->port());
    }
    ASSERT_TRUE(c->Pump([&] { return RelayIn() >= in + recorded.size(); })) << "the played datagrams did not arrive";
    EXPECT_FALSE(c->Pump([&] { return ConnectionWaits(listener_.get(), 0); }, 300)) << "the request was relayed again";
    EXPECT_EQ(g_accepted.load(), 1);
    EXPECT_LE(loop_->Paused([&] { return Conversations(srv_->ctx()); }), conversations);
    EXPECT_GT(recorded.size(), 2u);
}

void KcpHostile::CrowdOfOnePeer()
{
    Impair(0, 2000);
    constexpr int kBound = 8;
    loop_->Paused([&] {
        const KCPCTX_LIMITS bound = {.conversations = kBound};
        KCPCTX_SetLimits(srv_->ctx(), KCPCTX_PEER, &bound);
        return 0;
    });
    g_accepted = 0;
    KcpUdpDriver crowd(link_->Socket(LinkSide::kA, SOCK_DGRAM), link_->Addr(LinkSide::kA), 0, kTickMs);
    std::vector<KCPCB*> convs;
    for (int i = 0; i < kBound + 4; i++) {
        convs.push_back(KCP_OpenClient(crowd.ctx(), nullptr));
        RelaySettings(convs.back());
        crowd.Aim(convs.back(), *srv_);
        ASSERT_EQ(KCP_Connect(convs.back(), kServicePort), 0);
    }
    auto count = [&](int state) {
        return (int)std::count_if(convs.begin(), convs.end(), [&](KCPCB* k) { return KCP_GetState(k) == state; });
    };
    EXPECT_TRUE(PumpUntil({&crowd}, [&] { return g_accepted.load() == kBound && count(KCP_STATE_IDLE) == 4; }, kWaitMs))
        << g_accepted.load() << " accepted, " << count(KCP_STATE_IDLE) << " reset";
    EXPECT_EQ(count(KCP_STATE_ESTABLISHED), kBound);
    // The real server takes the crowd's connections first.
    std::vector<ScopedFd> crowd_servers;
    while ((int)crowd_servers.size() < kBound
           && PumpUntil({&crowd}, [&] { return ConnectionWaits(listener_.get(), 0); }, kWaitMs)) {
        crowd_servers.emplace_back(accept(listener_.get(), nullptr, nullptr));
    }
    ASSERT_EQ((int)crowd_servers.size(), kBound);

    auto c = AClient();
    ScopedFd server;
    Connect(*c, 0, 0, server);
    if (!HasFatalFailure()) {
        const std::vector<uint8_t> sent = PatternBytes(11, 0, 1 << 20);
        std::atomic<uint64_t> got{0};
        SetIoTimeout(server.get(), 30000);
        std::thread reader([&] { got = ReadPattern(server.get(), 11, sent.size(), 65536); });
        size_t pushed = 0;
        EXPECT_TRUE(PumpUntil(
            {&c->drv, &crowd},
            [&] {
                while (pushed < sent.size() && ikcp_waitsnd(c->kcp) < NERELAY_KCP_WINDOW) {
                    const int n = (int)std::min<size_t>(16384, sent.size() - pushed);
                    if (KCP_Send(c->kcp, (const char*)sent.data() + pushed, n) != n) {
                        break;
                    }
                    pushed += (size_t)n;
                }
                return got.load() == sent.size();
            },
            30000))
            << "the real server got " << got.load();
        reader.join();
    }
    crowd_servers.clear();
    for (KCPCB* k : convs) {
        KCP_MarkClosed(k);
    }
    server.Reset();
    KCP_MarkClosed(c->kcp);
    EXPECT_TRUE(PumpUntil({&crowd, &c->drv}, [&] { return NoConns(); }, kWaitMs)) << "connections stayed";
}

const HostileRow kHostileRows[] = {
    {"TwentyKilobytesBothWaysWithBothEndsAtMtu9000", &KcpHostile::BothEndsAtMtu9000},
    {"TwentyKilobytesBothWaysWithTheClientAtMtu9000AndTheRelayAt1400", &KcpHostile::ClientAtMtu9000RelayAt1400},
    {"TwentyKilobytesBothWaysWithTheClientAt1400AndTheRelayAtMtu9000", &KcpHostile::ClientAt1400RelayAtMtu9000},
    {"SegmentsLongerThanTheMssOutOfOrderHoldNoMoreThanTheWindow", &KcpHostile::LongSegmentsOutOfOrder},
    {"FragmentNumbersInAStreamHoldNoMoreThanTheWindowAndTheStreamIsRead", &KcpHostile::FragmentNumbersInAStream,
     4096},
    {"OldAndZeroTimeAcksLeaveTheRtoAsItWas", &KcpHostile::OldAndZeroTimeAcks},
    {"AnAckBeyondWhatWasSentDoesNotStallTwoMegabytesAtFivePercentLoss", &KcpHostile::AckBeyondWhatWasSent},
    {"UnderSpoofedSynsEachRoundTwentyOfTwentyGenuineClientsConnect", &KcpHostile::SpoofedSynFlood},
    {"UnderPayloadSynsFromOnePeerTwentyOfTwentyGenuineClientsConnectWithTheirOwnPayloads",
     &KcpHostile::PayloadSynFloodFromOnePeer},
    {"WhileSpoofedSynsComeOverTheWireFiveOfFiveGenuineClientsConnect", &KcpHostile::SpoofedSynsOverTheWire},
    {"ForgedSynAcksAndRstsFromTheRelaysAddressFailNoneOfTwentyConnects", &KcpHostile::ForgedSynAcksAndRsts},
    {"AHandshakePlayedAgainAfterItsConversationEndedMakesNothing", &KcpHostile::ReplayedHandshake},
    {"OneAddressAndPortHoldsNoMoreThanItsBoundAndAClientBesideItMovesAMebibyte", &KcpHostile::CrowdOfOnePeer},
};

}  // namespace

TEST_P(KcpHostile, Row)
{
    (this->*GetParam().run)();
}

INSTANTIATE_TEST_SUITE_P(Datagrams, KcpHostile, ::testing::ValuesIn(kHostileRows),
                         [](const ::testing::TestParamInfo<HostileRow>& i) { return std::string(i.param.name); });
