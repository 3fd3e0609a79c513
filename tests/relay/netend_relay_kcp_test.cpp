// KCP conversations relayed through the endpoint's KCP adapter: a relay
// thread runs the poller with a KCP context over a real UDP socket (its
// datagrams and ticks driven from the poller), and takes each conversation
// its listener accepts as a client endpoint of the KCP kind, relayed to a
// TCP server on loopback; the test plays the KCP client on a driver of its
// own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kcp_ctx_dorp.h"
#include "kcp_udp_driver.h"
#include "loopback_tcp.h"
#include "netend_relay.h"
#include "vclock_utl.h"
#include "vs_utl.h"
#include "wait_for.h"

using tarn_test::KcpUdpDriver;
using tarn_test::PumpUntil;
using tarn_test::ScopedFd;

namespace {

constexpr uint64_t kService = 9200;
constexpr uint32_t kTickMs = 2;   // keepalives after 258 to 512 quiet ms, death after 4 s
constexpr int kWaitMs = tarn_test::kDeadlineMs;   // bounds a failure only

// The settings the relay gives every conversation it carries.
void RelaySettings(KCPCB* k)
{
    KCP_SetWndSize(k, 1024, 1024);
    KCP_SetStreamMode(k);
    KCP_SetNodelay(k, 1, 10, 2, 1);
}

// Connections of the relay that have not closed yet.
std::atomic<int> g_open_conns{0};

int CountCb(NERELAY_CONN*, int event, void*)
{
    g_open_conns += event == VS_EV_ACCEPTED ? 1 : event == VS_EV_CLOSING ? -1 : 0;
    return 0;
}

// A relay on a poller of its own thread, with a KCP listener whose
// conversations become relayed connections to target. When it goes, every
// connection must have ended.
class KcpRelay {
public:
    explicit KcpRelay(uint16_t target_port, uint32_t idle = NERELAY_IDLE_TIMEOUT) : srv_(kTickMs)
    {
        VCLOCK_InitTscRate();
        poller_ = MyPoll_Create();
        MyPoll_SetTimeout(poller_, (int)kTickMs);
        NERELAY_Init(&relay_, poller_, "kcp_test");
        NERELAY_SetIdleTimeout(&relay_, (int)idle);
        VS_InitList(&list_, 0);
        vs_ = _vs_add_default_rs_group(&list_, "kcp", VS_TYPE_KCP);
        RS* rs = VS_AddRs(vs_, nullptr, RS_KIND_TCP, htonl(INADDR_LOOPBACK), htons(target_port));
        RS_SetEnable(rs, 1);
        VS_SetEventCallback(vs_, CountCb);
        g_open_conns = 0;
        listener_ = KCP_OpenListen(srv_.ctx(), kService, this);
        KCP_SetStateCallback(listener_, Accept);
        MYPOLL_USER_HANDLE handle = {};
        handle.ptr[0] = this;
        MyPoll_SetEvent(poller_, srv_.fd(), EV_READ, Datagrams, &handle);
        MyPoll_AddTimeoutProcesser(poller_, Tick, this);
        MyPoll_SetEvent(poller_, stop_.get(), EV_READ, Stop, &handle);
        Run();
    }
    ~KcpRelay()
    {
        tarn_test::WaitFor(kWaitMs, [] { return g_open_conns == 0; }, "the relay's connections to close");
        EXPECT_EQ(g_open_conns.load(), 0) << "connections left";
        Pause();
        MyPoll_DelFd(poller_, srv_.fd());
        MyPoll_DelFd(poller_, stop_.get());
        MyPoll_Destroy(poller_);
        _vs_unlink(&list_, vs_);
    }
    bool ok() const { return srv_.ok() && listener_ && stop_.get() >= 0; }
    const KcpUdpDriver& driver() const { return srv_; }

    // The poller's thread stops; the relay's state may be read until Run.
    void Pause()
    {
        if (thread_.joinable()) {
            uint64_t one = 1;
            (void)!write(stop_.get(), &one, sizeof(one));
            thread_.join();
        }
    }
    void Run()
    {
        thread_ = std::thread([this] { MyPoll_Run(poller_); });
    }
    // While paused.
    const std::vector<KCPCB*>& accepted() const { return accepted_; }
    const std::vector<NERELAY_CONN*>& conns() const { return conns_; }

private:
    static KcpRelay* Of(MYPOLL_USER_HANDLE* handle) { return static_cast<KcpRelay*>(handle->ptr[0]); }

    // The listener's accepted conversation goes to the relay as a client.
    static int Accept(KCPCB* kcp, int what, KCP_HANDSHAKE_INFO*)
    {
        if (what != 0) {
            return 0;
        }
        auto* self = static_cast<KcpRelay*>(KCP_GetUser(kcp));
        RelaySettings(kcp);
        KCP_SetStateCallback(kcp, nullptr);
        NERELAY_CONN* conn = NERELAY_NewConn(&self->relay_, self->vs_, (uint32_t)KCP_GetConv(kcp));
        if (!conn) {
            return -1;
        }
        NETEND_SetKind(&conn->client, NETEND_KIND_KCP);
        NETEND_SetHandle(&conn->client, kcp);
        conn->peer_addr = KCP_GetSrcAddr(kcp);
        conn->peer_port = KCP_GetSrcPort(kcp);
        self->accepted_.push_back(kcp);
        self->conns_.push_back(conn);
        NERELAY_StartConn(conn);
        return 0;
    }
    static int Datagrams(MYPOLL*, int, uint32_t, MYPOLL_USER_HANDLE* handle)
    {
        Of(handle)->srv_.Poll(0);
        return 0;
    }
    static void Tick(MYPOLL*, void* self) { static_cast<KcpRelay*>(self)->srv_.Poll(0); }
    static int Stop(MYPOLL*, int fd, uint32_t, MYPOLL_USER_HANDLE*)
    {
        uint64_t count;
        (void)!read(fd, &count, sizeof(count));
        return -1;
    }

    KcpUdpDriver srv_;
    MYPOLL* poller_ = nullptr;
    NERELAY relay_;
    VS_LIST list_;
    VS* vs_ = nullptr;
    KCPCB* listener_ = nullptr;
    ScopedFd stop_{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    std::thread thread_;
    std::vector<KCPCB*> accepted_;
    std::vector<NERELAY_CONN*> conns_;
};

// The test's KCP client, connected to the relay's listener.
struct KcpClient {
    KcpUdpDriver drv{kTickMs};
    KCPCB* kcp = nullptr;
    std::string got;

    bool Connect(const KcpRelay& relay)
    {
        kcp = KCP_OpenClient(drv.ctx(), nullptr);
        if (!kcp) {
            return false;
        }
        RelaySettings(kcp);
        drv.Aim(kcp, relay.driver());
        return KCP_Connect(kcp, kService) == 0
               && Pump([&] { return KCP_GetState(kcp) == KCP_STATE_ESTABLISHED; });
    }
    bool Pump(const std::function<bool()>& done, int ms = kWaitMs) { return PumpUntil({&drv}, done, ms); }
    void Take()
    {
        char buf[8192];
        for (int n; (n = KCP_Recv(kcp, buf, sizeof(buf))) > 0;) {
            got.append(buf, (size_t)n);
        }
    }
    bool Send(const std::string& bytes) { return KCP_Send(kcp, bytes.data(), (int)bytes.size()) == (int)bytes.size(); }
    // Reads until n bytes arrived.
    bool ReadN(size_t n)
    {
        return Pump([&] {
            Take();
            return got.size() >= n;
        });
    }
    bool Ended() const { return KCP_GetState(kcp) == KCP_STATE_IDLE; }
    // Closes the conversation after what it holds, and answers the relay
    // until its connection is gone.
    bool Close()
    {
        KCP_MarkClosed(kcp);
        kcp = nullptr;
        return Pump([] { return g_open_conns == 0; });
    }
};

// A TCP server of one connection on its own thread, doing what its
// function does with the accepted socket (socket buffers of buf_size, 0:
// the defaults).
class TcpServer {
public:
    explicit TcpServer(std::function<void(int fd)> serve, int buf_size = 0)
        : listener_(buf_size), serve_(std::move(serve))
    {
        thread_ = std::thread([this] {
            if (!tarn_test::ConnectionWaits(listener_.fd(), kWaitMs)) {
                return;
            }
            ScopedFd fd(listener_.Accept());
            tarn_test::SetIoTimeout(fd.get(), kWaitMs);
            serve_(fd.get());
        });
    }
    ~TcpServer() { Join(); }
    uint16_t port() const { return listener_.port(); }
    void Join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    tarn_test::LoopbackListener listener_;
    std::function<void(int fd)> serve_;
    std::thread thread_;
};

std::string Pattern(uint64_t seed, size_t n)
{
    std::vector<uint8_t> b = tarn_test::PatternBytes(seed, 0, n);
    return std::string(b.begin(), b.end());
}

}  // namespace

// A megabyte each way through the relay between a KCP client and a TCP
// echo server, byte for byte.
TEST(RelayKcp, BytesBothWays)
{
    TcpServer echo([](int fd) {
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) {
            if (!tarn_test::WriteAll(fd, buf, (size_t)n)) {
                break;
            }
        }
    });
    KcpRelay relay(echo.port());
    ASSERT_TRUE(relay.ok());
    KcpClient client;
    ASSERT_TRUE(client.Connect(relay));
    const std::string sent = Pattern(3, 1 << 20);
    size_t pushed = 0;
    ASSERT_TRUE(client.Pump([&] {
        while (pushed < sent.size() && ikcp_waitsnd(client.kcp) < 1024) {
            const size_t n = std::min<size_t>(16384, sent.size() - pushed);
            if (KCP_Send(client.kcp, sent.data() + pushed, (int)n) != (int)n) {
                break;
            }
            pushed += n;
        }
        client.Take();
        return client.got.size() >= sent.size();
    }));
    EXPECT_TRUE(client.got == sent);
    EXPECT_TRUE(client.Close());
}

// A KCP client that does not read: the relay's conversation takes no more
// than its send window, and the TCP server's writes stall; nothing is
// lost once the client reads again.
TEST(RelayKcp, AFullSendWindowHoldsTheServerBack)
{
    constexpr size_t kOffer = 64 << 20;
    std::atomic<size_t> written{0};
    std::atomic<bool> done{false};
    TcpServer server([&](int fd) {
        char go[2];
        if (recv(fd, go, sizeof(go), MSG_WAITALL) != 2) {
            return;
        }
        tarn_test::SetIoTimeout(fd, 300);   // a write that stalls that long gives up
        const std::string chunk = Pattern(5, 1 << 20);
        while (written < kOffer) {
            ssize_t n = send(fd, chunk.data() + written % chunk.size(), chunk.size() - written % chunk.size(),
                             MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            written += (size_t)n;
        }
        done = true;
        shutdown(fd, SHUT_WR);
        tarn_test::SetIoTimeout(fd, 20000);
        tarn_test::ReadUntilClosed(fd);
    });
    KcpRelay relay(server.port());
    ASSERT_TRUE(relay.ok());
    KcpClient client;
    ASSERT_TRUE(client.Connect(relay));
    ASSERT_TRUE(client.Send("go"));
    ASSERT_TRUE(client.Pump([&] { return done.load(); }, 20000)) << "the server's writes never stalled";
    EXPECT_LT(written.load(), kOffer);

    relay.Pause();
    ASSERT_EQ(relay.accepted().size(), 1u);
    const KCPCB* kcp = relay.accepted()[0];
    EXPECT_LE(kcp->nsnd_que, kcp->snd_wnd) << "the conversation queued beyond its window";
    const NERELAY_CONN* conn = relay.conns()[0];
    EXPECT_LE(conn->client.wbuf.length, conn->client.wbuf_high);
    EXPECT_LE(conn->server.rbuf.length, conn->server.rbuf_high);
    relay.Run();

    const size_t total = written.load();
    ASSERT_TRUE(client.ReadN(total)) << client.got.size() << " of " << total;
    const std::string chunk = Pattern(5, 1 << 20);
    bool same = client.got.size() == total;
    for (size_t at = 0; same && at < total; at += chunk.size()) {
        same = client.got.compare(at, std::min(chunk.size(), total - at), chunk, 0, std::min(chunk.size(), total - at)) == 0;
    }
    EXPECT_TRUE(same);
    EXPECT_TRUE(client.Close());
}

// KCP has no end of stream of its own. A client that closes its
// conversation after its request: the relay takes every byte of it, also
// what it still held when the conversation ended (its peer gone), and that
// end is the end of the stream, passed on to the server as the TCP end. A server that ends its stream first:
// its bytes reach the client, whose conversation then ends (what a client
// sends after that has no stream to go to).
TEST(RelayKcp, EndsOfStreamsPassOn)
{
    {
        SCOPED_TRACE("the client ends first");
        // A server that reads only once the client is gone and the relay's
        // conversation has ended (its next keepalive drew a reset) while it
        // still held, unread, some of what the client sent.
        std::atomic<bool> ended{false};
        std::string got;
        TcpServer server([&](int fd) {
            tarn_test::WaitFor(6 * kWaitMs, [&] { return ended.load(); }, "the relay's conversation to end");
            got = tarn_test::ReadUntilClosed(fd);
        });
        KcpRelay relay(server.port());
        ASSERT_TRUE(relay.ok());
        KcpClient client;
        ASSERT_TRUE(client.Connect(relay));
        // Chunks go until the relay holds some of them unread in its
        // conversation, the server's socket being full.
        const std::string chunk = Pattern(7, 16384);
        size_t sent = 0;
        uint32_t unread = 0;
        while (unread < 64 && sent < (32u << 20)) {
            for (int i = 0; i < 16 && client.Send(chunk); i++) {
                sent += chunk.size();
            }
            ASSERT_TRUE(client.Pump([&] { return ikcp_waitsnd(client.kcp) == 0; }));
            relay.Pause();
            unread = relay.accepted()[0]->nrcv_que;
            relay.Run();
        }
        ASSERT_GE(unread, 64u) << "the relay read everything the client sent";
        KCP_Close(client.kcp);   // everything it sent was taken; the relay's next datagram draws a reset
        client.kcp = nullptr;
        // The client's driver answers the relay's conversation until it ends.
        const bool relay_ended = client.Pump(
            [&] {
                relay.Pause();
                KCPCB* k = relay.accepted()[0];
                const bool idle = KCP_GetState(k) == KCP_STATE_IDLE;
                unread = k->nrcv_que;
                relay.Run();
                return idle;
            },
            3 * kWaitMs);
        ended = true;
        ASSERT_TRUE(relay_ended) << "the relay's conversation did not end";
        EXPECT_GT(unread, 0u) << "the conversation ended holding nothing unread";
        EXPECT_TRUE(client.Pump([] { return g_open_conns == 0; }));
        server.Join();
        bool same = got.size() == sent;
        for (size_t at = 0; same && at < sent; at += chunk.size()) {
            same = got.compare(at, chunk.size(), chunk) == 0;
        }
        EXPECT_TRUE(same) << got.size() << " of " << sent;
    }
    {
        SCOPED_TRACE("the server ends first");
        std::string got;
        TcpServer server([&](int fd) {
            got.resize(5);
            if (recv(fd, got.data(), 5, MSG_WAITALL) != 5) {
                return;
            }
            tarn_test::WriteAll(fd, "early", 5);
            shutdown(fd, SHUT_WR);
            got += tarn_test::ReadUntilClosed(fd);
        });
        KcpRelay relay(server.port());
        ASSERT_TRUE(relay.ok());
        KcpClient client;
        ASSERT_TRUE(client.Connect(relay));
        ASSERT_TRUE(client.Send("hello"));
        EXPECT_TRUE(client.ReadN(5));
        EXPECT_EQ(client.got, "early");
        EXPECT_TRUE(client.Pump([&] { return client.Ended(); })) << "the client's conversation lives on";
        server.Join();
        EXPECT_EQ(got, "hello");
    }
}

// A conversation with no traffic is closed by the relay's idle timeout,
// and the server side with it.
TEST(RelayKcp, IdleConversationIsClosed)
{
    std::atomic<bool> closed{false};
    TcpServer server([&](int fd) {
        tarn_test::ReadUntilClosed(fd);
        closed = true;
    });
    KcpRelay relay(server.port(), 1);
    ASSERT_TRUE(relay.ok());
    KcpClient client;
    ASSERT_TRUE(client.Connect(relay));
    ASSERT_TRUE(client.Send("x"));
    EXPECT_TRUE(client.Pump([&] { return closed.load(); }, 4000));
    EXPECT_TRUE(client.Pump([&] { return client.Ended(); }));
    EXPECT_EQ(g_open_conns.load(), 0);
}
