// The relay in this process, its poller loop on a thread of its own, with
// real clients and real servers on loopback: raw sockets, and nginx as a
// server that reads PROXY v2 headers.
#include "netend_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "bpf_fixture.h"
#include "err_utl.h"
#include "flags_refused.h"
#include "failing_alloc.h"  // so that a TLS server side's allocations can fail
#include "loop_thread.h"
#include "loopback_tcp.h"
#include "mem_netend.h"
#include "nginx_peer.h"
#include "no_free_fds.h"
#include "proxy_v2.h"
#include "run_program.h"
#include "service_process.h"
#include "socket_utl.h"
#include "temp_dir.h"
#include "tls_peer.h"
#include "tls_utl.h"
#include "vclock_utl.h"
#include "wait_for.h"

using tarn_test::ConnectionWaits;
using tarn_test::ConnectLoopback;
using tarn_test::LoopbackListener;
using tarn_test::LoopThread;
using tarn_test::OwnOpenFds;
using tarn_test::PeerCloses;
using tarn_test::ReadPattern;
using tarn_test::ReadUntilClosed;
using tarn_test::ResetClose;
using tarn_test::ScopedFd;
using tarn_test::SetIoTimeout;
using tarn_test::WaitPeerRead;
using tarn_test::WriteAll;
using tarn_test::WritePattern;

namespace {

constexpr int kWaitMs = 5000;
constexpr int kQuietMs = 300;

// Before anything of libcrypto's runs.
const bool g_crypto_covered = FailingAllocCoversCrypto();

// The next connection of the listener; -1 when none comes in time.
int AcceptSoon(const LoopbackListener& l)
{
    return ConnectionWaits(l.fd(), kWaitMs) ? l.Accept() : -1;
}

// What the virtual server's callback saw, and what it answers.
struct Events {
    std::mutex m;
    std::vector<int> seen;
    std::vector<std::thread::id> threads;
    int accepted_result = 0;
    int back_created_result = 0;
    std::string wait_for;          // FRONT_DATA waits (1) until the client's bytes hold this
    int created_fd = -1;           // the server socket at BACK_CREATED
    int created_peer_errno = 0;    // getpeername's errno on it then
    int closing_line = 0;          // of the error record at CLOSING
    int nodelay[2] = {-1, -1};     // TCP_NODELAY of the client at ACCEPTED and the server at BACK_CREATED
};

int NoDelayOf(int fd)
{
    int on = -1;
    socklen_t len = sizeof(on);
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 ? on : -1;
}

Events* g_events;

std::string ClientBytes(NERELAY_CONN* conn)
{
    const VBUF* b = &conn->client.rbuf;
    return b->data ? std::string((const char*)b->data + b->offset, b->length) : std::string();
}

int RecordCb(NERELAY_CONN* conn, int event, void*)
{
    Events* e = g_events;
    std::lock_guard<std::mutex> lock(e->m);
    e->seen.push_back(event);
    e->threads.push_back(std::this_thread::get_id());
    switch (event) {
    case VS_EV_ACCEPTED:
        e->nodelay[0] = NoDelayOf(conn->client.fd);
        return e->accepted_result;
    case VS_EV_FRONT_DATA:
        return e->wait_for.empty() || ClientBytes(conn).find(e->wait_for) != std::string::npos ? 0 : 1;
    case VS_EV_BACK_CREATED: {
        e->created_fd = conn->server.fd;
        sockaddr_in sa;
        socklen_t len = sizeof(sa);
        e->created_peer_errno = getpeername(conn->server.fd, (sockaddr*)&sa, &len) == 0 ? 0 : errno;
        e->nodelay[1] = NoDelayOf(conn->server.fd);
        return e->back_created_result;
    }
    case VS_EV_CLOSING:
        e->closing_line = ERR_GetLine();
        return 0;
    default:
        return 0;
    }
}

int CountOf(const std::vector<int>& v, int x) { return (int)std::count(v.begin(), v.end(), x); }

class Relay : public ::testing::Test {
protected:
    void SetUp() override
    {
        VCLOCK_InitTscRate();
        g_events = &events_;
        p_ = MyPoll_Create();
        ASSERT_NE(p_, nullptr);
        MyPoll_SetTimeout(p_, 100);
        VS_InitList(&list_, 0);
        NERELAY_Init(&relay_, p_, "test");
        loop_ = std::make_unique<LoopThread>(p_);
        fds_before_ = OwnOpenFds();
    }

    void TearDown() override
    {
        loop_->Start();
        EXPECT_TRUE(WaitNoConns()) << "connections left";
        for (VS* vs : open_) {
            NERELAY_CloseService(&relay_, vs, 1);
        }
        int fds = OwnOpenFds();
        tarn_test::WaitFor(kWaitMs, [&] { return (fds = OwnOpenFds()) == fds_before_; }, "the descriptors to close");
        EXPECT_EQ(fds, fds_before_) << "descriptors left open";
        loop_.reset();
        while (list_.head.next != &list_.head) {
            _vs_unlink(&list_, reinterpret_cast<VS*>(list_.head.next));
        }
        MyPoll_Destroy(p_);
        g_events = nullptr;
    }

    // A TCP virtual server on 127.0.0.1 (port chosen by the system) whose
    // default group has one enabled real server at 127.0.0.1:target_port;
    // not opened.
    VS* AddService(uint16_t target_port, uint8_t rs_flags = 0, uint8_t kind = RS_KIND_TCP, bool callback = true)
    {
        VS* vs = _vs_add_default_rs_group(&list_, "t", VS_TYPE_TCP);
        VS_SetAddr(vs, htonl(INADDR_LOOPBACK), 0);
        RS* rs = VS_AddRs(vs, nullptr, kind, htonl(INADDR_LOOPBACK), htons(target_port));
        rs->flags |= rs_flags;
        RS_SetEnable(rs, 1);
        if (callback) {
            VS_SetEventCallback(vs, RecordCb);
        }
        return vs;
    }

    // Such a service, opened (and closed at the end).
    VS* Serve(uint16_t target_port, uint8_t rs_flags = 0, uint8_t kind = RS_KIND_TCP, bool callback = true)
    {
        VS* vs = AddService(target_port, rs_flags, kind, callback);
        EXPECT_EQ(NERELAY_OpenService(&relay_, vs), 0);
        open_.push_back(vs);
        return vs;
    }

    static uint16_t Port(const VS* vs) { return ntohs(vs->bound_port); }

    // A client relayed to target: connected with socket buffers of
    // buf_size (0: the defaults), its first bytes sent, the server side
    // accepted and those bytes read there; both sockets with I/O timeouts.
    static void Relayed(const VS* vs, LoopbackListener& target, std::string_view first, ScopedFd* client,
                        ScopedFd* server, int buf_size = 0)
    {
        client->Reset(ConnectLoopback(Port(vs), buf_size));
        ASSERT_GE(client->get(), 0);
        SetIoTimeout(client->get(), kWaitMs);
        ASSERT_TRUE(WriteAll(client->get(), first.data(), first.size()));
        server->Reset(AcceptSoon(target));
        ASSERT_GE(server->get(), 0);
        SetIoTimeout(server->get(), kWaitMs);
        std::string got(first.size(), '\0');
        ASSERT_EQ(recv(server->get(), got.data(), got.size(), MSG_WAITALL), (ssize_t)first.size());
        ASSERT_EQ(got, first);
    }

    // A service to target with the loop started, and a client relayed to
    // it as Relayed relays one.
    void StartRelayed(LoopbackListener& target, std::string_view first, ScopedFd* client, ScopedFd* server,
                      int buf_size = 0)
    {
        ASSERT_TRUE(target.ok());
        VS* vs = Serve(target.port());
        loop_->Start();
        Relayed(vs, target, first, client, server, buf_size);
    }

    int Conns()
    {
        MUTEX_Lock(&relay_.mutex, "test", __LINE__);
        int n = 0;
        for (NERELAY_CONN* c = relay_.first; c; c = c->next) {
            n++;
        }
        MUTEX_Unlock(&relay_.mutex);
        return n;
    }

    // Checks cond while the loop stands still, until it holds or kWaitMs
    // pass.
    bool Until(const std::function<bool()>& cond, std::source_location where = std::source_location::current())
    {
        return tarn_test::WaitFor(kWaitMs, [&] { return loop_->Paused(cond); }, "the condition to hold", where);
    }
    bool WaitNoConns() { return Until([&] { return Conns() == 0; }); }

    // The events of a poller record once they no longer hold EV_READ (or as
    // they are when kWaitMs pass). Needs no descriptor: it can wait while
    // they are short.
    uint32_t EventsOnceNotReading(const MYPOLL_FD* rec)
    {
        uint32_t events = EV_READ;
        tarn_test::WaitFor(
            kWaitMs, [&] { return !((events = loop_->Paused([&] { return rec->events; })) & EV_READ); },
            "the listener to stop reading");
        return events;
    }

    // The connection the relay finds by the four values of its server side,
    // as the real server's socket server_fd sees them (the relay's port
    // changed by port_xor).
    const NERELAY_CONN* FoundByServerSide(int server_fd, uint16_t port_xor = 0)
    {
        sockaddr_in relay_side = {}, server_addr = {};
        socklen_t len = sizeof(relay_side);
        EXPECT_EQ(getpeername(server_fd, (sockaddr*)&relay_side, &len), 0);
        len = sizeof(server_addr);
        EXPECT_EQ(getsockname(server_fd, (sockaddr*)&server_addr, &len), 0);
        return loop_->Paused([&] {
            return NERELAY_FindConn(&relay_, relay_side.sin_addr.s_addr, server_addr.sin_addr.s_addr,
                                    (uint16_t)(relay_side.sin_port ^ port_xor), server_addr.sin_port);
        });
    }

    // Whether the relay holds a connection whose client is the socket fd.
    bool HasClient(int fd)
    {
        sockaddr_in me;
        socklen_t len = sizeof(me);
        getsockname(fd, (sockaddr*)&me, &len);
        return loop_->Paused([&] {
            MUTEX_Lock(&relay_.mutex, "test", __LINE__);
            bool found = false;
            for (NERELAY_CONN* c = relay_.first; c; c = c->next) {
                found = found || c->peer_port == me.sin_port;
            }
            MUTEX_Unlock(&relay_.mutex);
            return found;
        });
    }

    // The real server's side of one exchange: it takes head, answers
    // "pong" and closes; the client gets "pong" and the end of the stream.
    void AnswerOnce(const LoopbackListener& target, const std::string& head, int client)
    {
        ScopedFd server(AcceptSoon(target));
        ASSERT_GE(server.get(), 0);
        SetIoTimeout(server.get(), kWaitMs);
        std::string got(head.size(), '\0');
        ASSERT_EQ(recv(server.get(), got.data(), got.size(), MSG_WAITALL), (ssize_t)head.size());
        EXPECT_EQ(got, head);
        ASSERT_TRUE(WriteAll(server.get(), "pong", 4));
        server.Reset();
        EXPECT_EQ(ReadUntilClosed(client), "pong");
    }

    std::vector<int> Seen()
    {
        std::lock_guard<std::mutex> lock(events_.m);
        return events_.seen;
    }

    Events events_;
    MYPOLL* p_ = nullptr;
    VS_LIST list_;
    NERELAY relay_;
    std::unique_ptr<LoopThread> loop_;
    std::vector<VS*> open_;
    int fds_before_ = 0;
};

}  // namespace

// ---- The road of one connection ----

TEST_F(Relay, ChoiceWaitsForTheCallbackThenConnectsOnce)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    events_.wait_for = "\r\n\r\n";
    VS* vs = Serve(target.port());
    loop_->Start();

    ScopedFd client(ConnectLoopback(Port(vs)));
    ASSERT_GE(client.get(), 0);
    SetIoTimeout(client.get(), kWaitMs);
    const std::string head = "GET /x HTTP/1.1\r\nHost: a.test\r\n\r\n";
    ASSERT_TRUE(WriteAll(client.get(), head.data(), 20));
    ASSERT_TRUE(WaitPeerRead(client.get(), kWaitMs)) << "the relay did not read the first bytes";
    EXPECT_FALSE(ConnectionWaits(target.fd(), kQuietMs)) << "connected before the callback agreed";
    ASSERT_TRUE(WriteAll(client.get(), head.data() + 20, head.size() - 20));

    ASSERT_NO_FATAL_FAILURE(AnswerOnce(target, head, client.get()));
    EXPECT_FALSE(ConnectionWaits(target.fd(), 0)) << "a second connect";
    client.Reset();
    ASSERT_TRUE(WaitNoConns());

    std::vector<int> seen = Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), VS_EV_ACCEPTED);
    EXPECT_EQ(seen.back(), VS_EV_CLOSING);
    EXPECT_EQ(CountOf(seen, VS_EV_ACCEPTED), 1);
    EXPECT_EQ(CountOf(seen, VS_EV_BACK_CREATED), 1);
    EXPECT_EQ(CountOf(seen, VS_EV_BACK_CONNECTED), 1);
    EXPECT_EQ(CountOf(seen, VS_EV_CLOSING), 1);
    auto created = std::find(seen.begin(), seen.end(), VS_EV_BACK_CREATED);
    EXPECT_GE(std::count(seen.begin(), created, VS_EV_FRONT_DATA), 3);  // at accept and per fragment
    EXPECT_LT(created - seen.begin(), std::find(seen.begin(), seen.end(), VS_EV_BACK_CONNECTED) - seen.begin());
    EXPECT_GE(events_.created_fd, 0);
    EXPECT_EQ(events_.created_peer_errno, ENOTCONN);  // created, not yet connected
    EXPECT_EQ(events_.nodelay[0], 1);
    EXPECT_EQ(events_.nodelay[1], 1);
}

// A real server whose handshake cannot finish inside connect (its accept
// queue is full, so the first SYN is dropped) gets the client's bytes at its
// first writable event, once the retried handshake completed.
TEST_F(Relay, ServerThatCompletesTheHandshakeLateGetsTheBytesWhenWritable)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    ASSERT_EQ(listen(target.fd(), 0), 0);              // room for one waiting connection
    ScopedFd filler(ConnectLoopback(target.port()));   // which this one takes
    ASSERT_GE(filler.get(), 0);
    VS* vs = Serve(target.port());
    loop_->Start();

    ScopedFd client(ConnectLoopback(Port(vs)));
    ASSERT_GE(client.get(), 0);
    SetIoTimeout(client.get(), kWaitMs);
    const std::string head = "GET /late HTTP/1.1\r\nHost: b.test\r\n\r\n";
    ASSERT_TRUE(WriteAll(client.get(), head.data(), head.size()));
    ASSERT_TRUE(Until([&] { return CountOf(Seen(), VS_EV_BACK_CREATED) > 0; })) << "no server side";
    EXPECT_EQ(CountOf(Seen(), VS_EV_BACK_CREATED), 1);
    EXPECT_EQ(CountOf(Seen(), VS_EV_BACK_CONNECTED), 0) << "connected while the server's queue was full";

    ScopedFd first(target.Accept());  // the retried SYN finds room now
    ASSERT_NO_FATAL_FAILURE(AnswerOnce(target, head, client.get()));
    client.Reset();
    ASSERT_TRUE(WaitNoConns());

    std::vector<int> seen = Seen();
    EXPECT_EQ(CountOf(seen, VS_EV_BACK_CONNECTED), 1);
    EXPECT_LT(std::find(seen.begin(), seen.end(), VS_EV_BACK_CREATED) - seen.begin(),
              std::find(seen.begin(), seen.end(), VS_EV_BACK_CONNECTED) - seen.begin());
}

TEST_F(Relay, ClientThatClosesAtOnceStillDeliversItsBytes)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = Serve(target.port());
    loop_->Start();
    {
        ScopedFd client(ConnectLoopback(Port(vs)));
        ASSERT_GE(client.get(), 0);
        ASSERT_TRUE(WriteAll(client.get(), "hello", 5));
    }
    ScopedFd server(AcceptSoon(target));
    ASSERT_GE(server.get(), 0);
    SetIoTimeout(server.get(), kWaitMs);
    EXPECT_EQ(ReadUntilClosed(server.get()), "hello");
}

TEST_F(Relay, ServerThatClosesWithResponseQueuedIsDrainedToTheClient)
{
    constexpr uint64_t kTotal = 4u << 20;
    LoopbackListener target;
    ScopedFd client, server;
    // The request is read, so that closing the server side sends no reset.
    ASSERT_NO_FATAL_FAILURE(StartRelayed(target, "GET", &client, &server, 16384));
    ASSERT_TRUE(WritePattern(server.get(), 7, kTotal));
    server.Reset();  // gone while most of the response is still on its way
    EXPECT_EQ(ReadPattern(client.get(), 7, kTotal + 1, 4096, 4), kTotal);
    EXPECT_TRUE(PeerCloses(client.get(), kWaitMs));
}

// A connection holds endpoint buffers only while bytes are in flight: once
// a request and a response larger than the buffers were relayed, the idle
// connection holds none, and its next exchange takes them again. The
// server side's local name is read when the connection is looked up by it.
TEST_F(Relay, IdleConnectionHoldsNoBuffersAndIsFoundByItsServerSide)
{
    constexpr uint64_t kResponse = 200000;
    LoopbackListener target;
    ScopedFd client, server;
    ASSERT_NO_FATAL_FAILURE(StartRelayed(target, "GET / HTTP/1.1\r\n\r\n", &client, &server));
    auto no_buffers = [&] {
        MUTEX_Lock(&relay_.mutex, "test", __LINE__);
        const NERELAY_CONN* c = relay_.first;
        const bool none = c && !c->next && !c->client.rbuf.data && !c->client.wbuf.data && !c->server.rbuf.data
                          && !c->server.wbuf.data;
        MUTEX_Unlock(&relay_.mutex);
        return none;
    };
    for (uint32_t round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        std::thread writer([&] { EXPECT_TRUE(WritePattern(server.get(), 20 + round, kResponse)); });
        EXPECT_EQ(ReadPattern(client.get(), 20 + round, kResponse, 4096, 4), kResponse);
        writer.join();
        EXPECT_TRUE(Until(no_buffers)) << "an idle connection holds buffers";
        ASSERT_TRUE(WriteAll(client.get(), "again", 5));
        std::string got(5, '\0');
        ASSERT_EQ(recv(server.get(), got.data(), got.size(), MSG_WAITALL), 5);
        EXPECT_EQ(got, "again");
        EXPECT_TRUE(Until(no_buffers)) << "an idle connection holds buffers";
    }

    const NERELAY_CONN* found = FoundByServerSide(server.get());
    EXPECT_TRUE(found && found == loop_->Paused([&] { return relay_.first; }));
    EXPECT_EQ(FoundByServerSide(server.get(), 1), nullptr);
    client.Reset();
    server.Reset();
}

// A connection whose server side is a TLS session is found by that side's
// four values too: the local name of the socket under the session is read
// as a plain socket's is. The real server's certificate is issued by a
// test CA that the relay's client side trusts for the while.
TEST_F(Relay, ConnectionWithATlsServerSideIsFoundByIt)
{
    tarn_test::TempDir dir("findtls");
    ASSERT_TRUE(dir.ok());
    const tarn_test::PemPair ca = tarn_test::MakeTestCa(dir.path(), "ca");
    ASSERT_TRUE(ca.ok());
    const tarn_test::PemPair pem = tarn_test::MakeIssuedPair(ca, dir.path(), "server", "IP:127.0.0.1");
    ASSERT_TRUE(pem.ok());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), pem.cert.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), pem.key.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(TLS_SetClientCaLocations(ca.cert.c_str(), nullptr), 0);
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = Serve(target.port(), 0, RS_KIND_SSL);
    loop_->Start();
    ScopedFd client(ConnectLoopback(Port(vs)));
    ASSERT_GE(client.get(), 0);
    ScopedFd server(AcceptSoon(target));
    ASSERT_GE(server.get(), 0);
    SetIoTimeout(server.get(), kWaitMs);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), server.get());
    EXPECT_EQ(SSL_accept(ssl.get()), 1) << "the relay's handshake with the real server failed";
    TLS_SetClientCaLocations(nullptr, nullptr);

    const NERELAY_CONN* found = FoundByServerSide(server.get());
    EXPECT_TRUE(found && found == loop_->Paused([&] { return relay_.first; })
                && found->server.kind == NETEND_KIND_CONN)
        << "the connection was not found by its TLS server side";
    client.Reset();
    ssl.reset();
    server.Reset();
    EXPECT_TRUE(WaitNoConns());
}

TEST_F(Relay, IdleClientIsClosed)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    NERELAY_SetIdleTimeout(&relay_, 1);
    VS* vs = Serve(target.port());
    loop_->Start();
    ScopedFd client(ConnectLoopback(Port(vs)));
    ASSERT_GE(client.get(), 0);
    EXPECT_TRUE(PeerCloses(client.get(), kWaitMs));
}

// ---- Bytes sent on at once by the other side ----

// The server resets while the client's next bytes are on their way; both
// arrive in one batch, the client's first. The relay's read of the client's
// bytes has the server side send them at once, which fails: the server side
// ends as its own reset event would end it, and the connection with it.
TEST_F(Relay, SendingOnToAServerThatResetEndsTheConnection)
{
    LoopbackListener target;
    ScopedFd client, server;
    ASSERT_NO_FATAL_FAILURE(StartRelayed(target, "one", &client, &server));
    char got[3];
    ASSERT_TRUE(WriteAll(server.get(), "ack", 3));
    ASSERT_EQ(recv(client.get(), got, 3, MSG_WAITALL), 3);
    loop_->Paused([] { return 0; });  // the pass that sent the ack is over: nothing is left to do

    loop_->Paused([&] {
        EXPECT_TRUE(WriteAll(client.get(), "two", 3));
        ResetClose(server);
        return 0;
    });
    EXPECT_TRUE(PeerCloses(client.get(), kWaitMs));
    EXPECT_TRUE(WaitNoConns());
}

namespace {
std::atomic<uint64_t> g_fake_now{0};
uint64_t FakeNow() { return g_fake_now.load(); }
}  // namespace

// A download whose client side is only ever written to, never reported
// ready: each response chunk the relay sends on to the client counts as
// activity of the client side, so its idle timeout never runs out while
// the bytes flow. Time is a clock the test moves, a second per chunk.
TEST_F(Relay, BytesSentOnKeepTheReceivingSideFromIdling)
{
    constexpr int kChunks = 6;
    constexpr size_t kChunk = 1000;
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    g_fake_now = 1000 * g_tsc_hz;
    MyPoll_SetClock(p_, FakeNow);
    NERELAY_SetIdleTimeout(&relay_, 2);
    VS* vs = Serve(target.port());
    loop_->Start();
    ScopedFd client, server;
    ASSERT_NO_FATAL_FAILURE(Relayed(vs, target, "GET", &client, &server));

    std::string chunk(kChunk, 'd');
    std::string got(kChunk, '\0');
    for (int i = 0; i < kChunks; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(WriteAll(server.get(), chunk.data(), chunk.size()));
        ASSERT_EQ(recv(client.get(), got.data(), got.size(), MSG_WAITALL), (ssize_t)kChunk);
        loop_->Paused([&] { return g_fake_now += g_tsc_hz; });
    }
    // Still relayed both ways.
    ASSERT_TRUE(WriteAll(client.get(), "end", 3));
    char request[3];
    ASSERT_EQ(recv(server.get(), request, 3, MSG_WAITALL), 3);
    client.Reset();
    server.Reset();
    EXPECT_TRUE(WaitNoConns());
    loop_->Paused([&] {
        MyPoll_SetClock(p_, nullptr);
        return 0;
    });
}

// ---- Half-closed clients ----

// A client that sends its request and ends its stream at once (socat
// reading a pipe) still gets the whole response.
TEST_F(Relay, HalfClosedClientGetsItsWholeResponse)
{
    TARN_REQUIRE(tarn_test::NginxUnavailableReason());
    TARN_REQUIRE(tarn_test::ProgramUnavailableReason("socat"));
    tarn_test::TempDir www("www");
    ASSERT_TRUE(www.ok());
    const std::vector<uint8_t> bytes = tarn_test::PatternBytes(12, 0, 1u << 20);
    const std::string body(bytes.begin(), bytes.end());
    tarn_test::WriteText(www / "big.bin", body);
    tarn_test::NginxPeer nginx("", "location / { root " + www.path() + "; }");
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    VS* vs = Serve(nginx.port(), 0, RS_KIND_TCP, false);
    loop_->Start();

    tarn_test::RunResult r = tarn_test::RunProgram(tarn_test::InstalledProgram("socat"),
                                                   {"-t5", "-", "TCP:127.0.0.1:" + std::to_string(Port(vs))},
                                                   "GET /big.bin HTTP/1.0\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t head_end = r.out.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << "no response: " << r.out.substr(0, 200);
    EXPECT_EQ(r.out.compare(0, 15, "HTTP/1.1 200 OK"), 0) << r.out.substr(0, head_end);
    EXPECT_EQ(r.out.size() - head_end - 4, body.size());
    EXPECT_TRUE(r.out.compare(head_end + 4, std::string::npos, body) == 0);
    EXPECT_TRUE(WaitNoConns());
}

// A 10 MB upload whose sender ends its stream while the server's answer
// (the upload, echoed) is still streaming back: every byte of the answer
// arrives, then the end of it.
TEST_F(Relay, UploadThatEndsItsStreamStillGetsTheWholeAnswer)
{
    LoopbackListener target;
    ScopedFd client, server;
    ASSERT_NO_FATAL_FAILURE(StartRelayed(target, "PUT", &client, &server));

    constexpr uint64_t kUpload = 10u << 20;
    uint64_t echoed = 0;
    std::thread echo([&] {
        char buf[65536];
        ssize_t n;
        while ((n = recv(server.get(), buf, sizeof(buf), 0)) > 0 && WriteAll(server.get(), buf, (size_t)n)) {
            echoed += (uint64_t)n;
        }
        server.Reset();
    });
    bool sent = false;
    std::thread writer([&] {
        sent = WritePattern(client.get(), 9, kUpload);
        shutdown(client.get(), SHUT_WR);  // while most of the answer is still on its way
    });
    EXPECT_EQ(ReadPattern(client.get(), 9, kUpload + 1, 65536), kUpload);
    writer.join();
    echo.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(echoed, kUpload);
    EXPECT_TRUE(PeerCloses(client.get(), kWaitMs));
    EXPECT_TRUE(WaitNoConns());
}

// The server ends its stream first; the client's last bytes and the end of
// its stream then reach the relay together, as a hang-up of a socket whose
// both directions are shut: those bytes are still relayed before the end.
TEST_F(Relay, BytesThatComeWithTheHangUpAreRelayedFirst)
{
    LoopbackListener target;
    ScopedFd client, server;
    ASSERT_NO_FATAL_FAILURE(StartRelayed(target, "GET", &client, &server));
    shutdown(server.get(), SHUT_WR);
    EXPECT_EQ(ReadUntilClosed(client.get()), "");  // the end came through
    loop_->Paused([&] {
        EXPECT_TRUE(WriteAll(client.get(), "late", 4));
        return shutdown(client.get(), SHUT_WR);
    });
    EXPECT_EQ(ReadUntilClosed(server.get()), "late");
    EXPECT_TRUE(WaitNoConns());
}

// ---- Endpoints of another kind: connections with no sockets ----

namespace {

// Descriptor records in the poller.
int Records(MYPOLL* p)
{
    int n = 0;
    for (uint32_t fd = 0; fd < DARRAY_Size(p->fds); fd++) {
        n += DARRAY_Get(p->fds, fd) != nullptr;
    }
    return n;
}

// A relay connection whose two sides are in-memory streams: the client as a
// transport of another kind would hand it over, the server side given by
// its owner, so that nothing is chosen or connected.
struct MemConn {
    tarn_test::MemLoop loop;
    tarn_test::MemStream client{&loop};
    tarn_test::MemStream server{&loop};
    NERELAY_CONN* conn = nullptr;

    void Start(NERELAY* relay, VS* vs, bool two_piece = false)
    {
        conn = NERELAY_NewConn(relay, vs, 1);
        ASSERT_NE(conn, nullptr);
        client.Attach(&conn->client, two_piece);
        server.Attach(&conn->server, two_piece);
        NERELAY_StartConn(conn);
    }
};

}  // namespace

// Both ways through a relay connection whose endpoints have no descriptor:
// the relay watches them, sends on at once (write-through) and restarts
// the receiving side's idle time, all through their operations, and never
// touches the poller's descriptor table.
TEST_F(Relay, InMemoryEndpointsRelayThroughTheirOperationsOnly)
{
    VS* vs = _vs_add_default_rs_group(&list_, "mem", VS_TYPE_TCP);
    VS_SetEventCallback(vs, RecordCb);
    const int records = Records(p_);
    MemConn m;
    ASSERT_NO_FATAL_FAILURE(m.Start(&relay_, vs));
    EXPECT_TRUE(m.client.Watched());
    EXPECT_TRUE(m.server.Watched());
    EXPECT_EQ(m.client.IdleTimeout(), 300u);
    EXPECT_EQ(m.server.IdleTimeout(), 300u);
    EXPECT_GT(m.loop.Run(), 0);  // first writable events: the server side counts as connected
    EXPECT_EQ(CountOf(Seen(), VS_EV_BACK_CONNECTED), 1);

    struct Step {
        tarn_test::MemStream* from;
        tarn_test::MemStream* to;
        const char* bytes;
    };
    const Step kSteps[] = {
        {&m.client, &m.server, "request"},
        {&m.server, &m.client, "response"},
        {&m.client, &m.server, "more"},
    };
    std::string sent[2];
    for (const auto& st : kSteps) {
        SCOPED_TRACE(st.bytes);
        const int refreshed = st.to->IdleSets();
        st.from->Send(st.bytes);
        sent[st.to == &m.client] += st.bytes;
        ASSERT_TRUE(m.loop.Step(st.from));  // only the sending side's event
        EXPECT_EQ(st.to->Received(), sent[st.to == &m.client]);
        EXPECT_EQ(st.to->IdleSets(), refreshed + 1);
    }
    EXPECT_EQ(Records(p_), records);

    // Idle time counts from the last event or write-through of each side.
    m.loop.Advance(299);
    m.client.Send("x");
    ASSERT_TRUE(m.loop.Step(&m.client));
    m.loop.Advance(299);
    EXPECT_FALSE(m.client.Closed());
    EXPECT_EQ(Conns(), 1);
    m.loop.Advance(2);
    EXPECT_TRUE(m.client.Closed());
    EXPECT_TRUE(m.server.Closed());
    EXPECT_EQ(Conns(), 0);
    EXPECT_EQ(Records(p_), records);
}

// Bulk both ways at once, through sides whose writes take a given number
// of bytes at a time: every byte arrives once and in order, whether the
// sides send one piece per call or their write buffer and the other side's
// bytes together. With the latter, a full read waits for the next one and
// both go out in one call, so that a side that takes everything at once
// gets the stream in calls of two buffers.
TEST_F(Relay, BulkBothWaysArrivesInOrderWhateverEachWriteTakes)
{
    VS* vs = _vs_add_default_rs_group(&list_, "mem", VS_TYPE_TCP);
    struct Case {
        bool two_piece;
        size_t room;   // bytes the writes of each side may take between two runs
    };
    const Case kCases[] = {
        {false, SIZE_MAX}, {true, SIZE_MAX}, {false, 3000}, {true, 3000}, {true, 8191}, {true, 8193}, {true, 20000},
    };
    const std::vector<uint8_t> up = tarn_test::PatternBytes(3, 0, 70000);
    const std::vector<uint8_t> down = tarn_test::PatternBytes(4, 0, 150000);
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << (c.two_piece ? "two pieces per write, room " : "one piece, room ")
                                        << c.room);
        MemConn m;
        ASSERT_NO_FATAL_FAILURE(m.Start(&relay_, vs, c.two_piece));
        m.loop.Run();  // the server side counts as connected
        m.client.Send(std::string_view((const char*)up.data(), up.size()));
        m.server.Send(std::string_view((const char*)down.data(), down.size()));
        for (size_t i = 0; i < 1000 && (m.server.Received().size() < up.size()
                                        || m.client.Received().size() < down.size()); i++) {
            m.client.SetWriteRoom(c.room);
            m.server.SetWriteRoom(c.room);
            m.loop.Run();
        }
        ASSERT_EQ(m.server.Received().size(), up.size());
        ASSERT_EQ(m.client.Received().size(), down.size());
        EXPECT_EQ(0, memcmp(m.server.Received().data(), up.data(), up.size()));
        EXPECT_EQ(0, memcmp(m.client.Received().data(), down.data(), down.size()));
        if (c.room == SIZE_MAX) {
            const size_t piece = c.two_piece ? 2 * NETEND_BUF_HIGH : NETEND_BUF_HIGH;
            EXPECT_LE((size_t)m.client.WriteCalls(), down.size() / piece + 2);
        }
        EXPECT_EQ(Conns(), 1);
        m.client.EndInput();
        m.server.EndInput();
        m.loop.Run();
        EXPECT_EQ(Conns(), 0);
    }
}

// The end of one side's stream reaches the other side as a shutdown once
// every byte before it was sent; the other direction goes on, and the
// connection closes when both have ended.
TEST_F(Relay, EndOfStreamIsPassedOnAfterItsBytesAndTheOtherWayGoesOn)
{
    VS* vs = _vs_add_default_rs_group(&list_, "mem", VS_TYPE_TCP);
    for (bool client_first : {true, false}) {
        SCOPED_TRACE(client_first ? "the client ends first" : "the server ends first");
        MemConn m;
        ASSERT_NO_FATAL_FAILURE(m.Start(&relay_, vs));
        tarn_test::MemStream* first = client_first ? &m.client : &m.server;
        tarn_test::MemStream* second = client_first ? &m.server : &m.client;
        m.loop.Run();

        second->SetWriteRoom(3);  // the receiving side takes only a part for now
        first->Send("request");
        first->EndInput();
        m.loop.Run();
        EXPECT_EQ(second->Received(), "req");
        EXPECT_FALSE(second->OutputEnded()) << "ended before its bytes were sent";
        second->SetWriteRoom(SIZE_MAX);
        m.loop.Run();
        EXPECT_EQ(second->Received(), "request");
        EXPECT_TRUE(second->OutputEnded());
        EXPECT_FALSE(first->OutputEnded());
        EXPECT_EQ(Conns(), 1);

        second->Send("response, still streaming");
        m.loop.Run();
        EXPECT_EQ(first->Received(), "response, still streaming");
        EXPECT_EQ(Conns(), 1);
        second->EndInput();
        m.loop.Run();
        EXPECT_EQ(first->Received(), "response, still streaming");
        EXPECT_FALSE(first->OutputEnded());  // its own stream had ended: closing it ends the one toward it
        EXPECT_TRUE(m.client.Closed());
        EXPECT_TRUE(m.server.Closed());
        EXPECT_EQ(Conns(), 0);
    }
}

// A client that must begin with a PROXY v2 header: one that begins
// otherwise ends, with nothing relayed; a header in parts waits; header
// bytes after the data are data.
TEST_F(Relay, ClientProxyHeaderOnlyAtTheFrontOfItsStream)
{
    PROXY2_HEADER h = {};
    PROXY2_BuildHeader(&h, 1, 1, 1, PROXY2_IPV4_ADDR_LEN);
    h.src_addr = htonl(0x0A090807);
    const std::string header((const char*)&h, sizeof(h));
    struct Case {
        const char* what;
        std::vector<std::string> parts;    // sent one after the other
        std::vector<std::string> relayed;  // what the server has after each
        bool ends;                         // the connection ends
    };
    const Case kCases[] = {
        {"a required header that is missing ends the client", {"GET / HTTP/1.0\r\n\r\n"}, {""}, true},
        {"a header's first bytes, then no header", {header.substr(0, 5), "GET"}, {"", ""}, true},
        {"a header in two parts waits for the rest", {header.substr(0, 20), header.substr(20) + "GET"}, {"", "GET"},
         false},
        {"a header after the data is relayed as data", {header + "GET", header}, {"GET", "GET" + header}, false},
    };
    VS* vs = _vs_add_default_rs_group(&list_, "mem", VS_TYPE_TCP);
    vs->flags |= VS_F_PROXY_IN;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        MemConn m;
        ASSERT_NO_FATAL_FAILURE(m.Start(&relay_, vs));
        for (size_t i = 0; i < c.parts.size() && !m.client.Closed(); i++) {
            m.client.Send(c.parts[i]);
            m.loop.Run();
            EXPECT_EQ(m.server.Received(), c.relayed[i]) << "after part " << i;
        }
        EXPECT_EQ(m.client.Closed(), c.ends);
        EXPECT_EQ(Conns(), c.ends ? 0 : 1);
        if (!c.ends) {
            EXPECT_EQ(m.conn->client.proxy_src_addr, h.src_addr);
            m.client.EndInput();
            m.server.EndInput();
            m.loop.Run();
            EXPECT_EQ(Conns(), 0);
        }
    }
}

// ---- Connections that end before they relay ----

TEST_F(Relay, FailedChoiceOrConnectEndsTheClient)
{
    // ACCEPTED 0 chooses at once, 1 on the client's first bytes.
    struct Case {
        const char* what;
        bool enabled;
        uint8_t kind;
        int accepted;
        int back_created;
        int line;  // of the error record at CLOSING; 0 not checked
    };
    const Case kCases[] = {
        {"no enabled real server", false, RS_KIND_TCP, 0, 0, 0},
        {"no enabled real server, on data", false, RS_KIND_TCP, 1, 0, 0},
        {"ACCEPTED refuses the client", true, RS_KIND_TCP, -1, 0, 0},
        {"BACK_CREATED aborts the connect", true, RS_KIND_TCP, 0, -1, 0},
        {"BACK_CREATED aborts the connect, on data", true, RS_KIND_TCP, 1, -1, 0},
        {"KCP real server without a KCP context", true, RS_KIND_KCP, 0, 0, 294},
        {"KCP real server without a KCP context, on data", true, RS_KIND_KCP, 1, 0, 0},
        {"unknown real-server kind", true, 9, 0, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        LoopbackListener target;
        ASSERT_TRUE(target.ok());
        VS* vs = loop_->Paused([&] {
            VS* v = Serve(target.port(), 0, c.kind);
            RS_SetEnable(&RS_GROUP_Find(&v->groups, nullptr)->rs[0], c.enabled);
            events_.accepted_result = c.accepted;
            events_.back_created_result = c.back_created;
            return v;
        });
        ScopedFd client(ConnectLoopback(Port(vs)));
        ASSERT_GE(client.get(), 0);
        WriteAll(client.get(), "x", 1);
        EXPECT_TRUE(PeerCloses(client.get(), kWaitMs));
        EXPECT_FALSE(ConnectionWaits(target.fd(), 0)) << "the target was connected";
        EXPECT_TRUE(WaitNoConns());
        if (c.line) {
            std::lock_guard<std::mutex> lock(events_.m);
            EXPECT_EQ(events_.closing_line, c.line);
        }
    }
}

// ---- PROXY v2 headers to real servers ----

TEST_F(Relay, ProxyHeaderGoesFirstToTheRealServer)
{
    struct Case {
        const char* what;
        bool client_header;
    };
    const Case kCases[] = {
        {"from the sockets' addresses", false},
        {"from the client's own header", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        LoopbackListener target;
        ASSERT_TRUE(target.ok());
        VS* vs = loop_->Paused([&] {
            VS* v = Serve(target.port(), RS_F_PROXY);
            if (c.client_header) {
                v->flags |= VS_F_PROXY_IN;
            }
            events_.accepted_result = 1;  // choose once the client's first bytes are in
            return v;
        });
        ScopedFd client(ConnectLoopback(Port(vs)));
        ASSERT_GE(client.get(), 0);
        sockaddr_in me;
        socklen_t len = sizeof(me);
        getsockname(client.get(), (sockaddr*)&me, &len);

        PROXY2_HEADER sent = {};
        PROXY2_BuildHeader(&sent, 1, 1, 1, PROXY2_IPV4_ADDR_LEN);
        sent.src_addr = htonl(0x0A090807);
        sent.dst_addr = htonl(0x0A010101);
        sent.src_port = htons(1234);
        sent.dst_port = htons(80);
        std::string bytes = c.client_header ? std::string((const char*)&sent, sizeof(sent)) : "";
        bytes += "payload";
        ASSERT_TRUE(WriteAll(client.get(), bytes.data(), bytes.size()));

        ScopedFd server(AcceptSoon(target));
        ASSERT_GE(server.get(), 0);
        SetIoTimeout(server.get(), kWaitMs);
        client.Reset();
        std::string got = ReadUntilClosed(server.get());
        ASSERT_EQ(got.size(), sizeof(PROXY2_HEADER) + 7);
        PROXY2_HEADER h;
        memcpy(&h, got.data(), sizeof(h));
        EXPECT_EQ(got.substr(0, 16), std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16));
        if (c.client_header) {
            EXPECT_EQ(h.src_addr, sent.src_addr);
            EXPECT_EQ(h.dst_addr, sent.dst_addr);
            EXPECT_EQ(h.src_port, sent.src_port);
            EXPECT_EQ(h.dst_port, sent.dst_port);
        } else {
            EXPECT_EQ(h.src_addr, me.sin_addr.s_addr);
            EXPECT_EQ(h.src_port, me.sin_port);
            EXPECT_EQ(h.dst_addr, htonl(INADDR_LOOPBACK));
            EXPECT_EQ(h.dst_port, vs->bound_port);
        }
        EXPECT_EQ(got.substr(sizeof(PROXY2_HEADER)), "payload");
    }
}

TEST_F(Relay, NginxSeesTheClientAddressThroughProxyV2)
{
    TARN_REQUIRE(tarn_test::NginxUnavailableReason());
    tarn_test::NginxPeer nginx("proxy_protocol",
                               "location / { return 200 \"$proxy_protocol_addr:$proxy_protocol_port\\n\"; }");
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    VS* vs = Serve(nginx.port(), RS_F_PROXY, RS_KIND_TCP, false);
    loop_->Start();

    ScopedFd client(ConnectLoopback(Port(vs)));
    ASSERT_GE(client.get(), 0);
    SetIoTimeout(client.get(), kWaitMs);
    sockaddr_in me;
    socklen_t len = sizeof(me);
    getsockname(client.get(), (sockaddr*)&me, &len);
    const std::string request = "GET / HTTP/1.0\r\nHost: nginx.test\r\n\r\n";
    ASSERT_TRUE(WriteAll(client.get(), request.data(), request.size()));
    std::string response = ReadUntilClosed(client.get());
    EXPECT_NE(response.find("HTTP/1.1 200"), std::string::npos) << response;
    const std::string body = "\r\n\r\n127.0.0.1:" + std::to_string(ntohs(me.sin_port)) + "\n";
    EXPECT_EQ(response.substr(response.size() - std::min(response.size(), body.size())), body) << response;
}

// ---- Services ----

TEST_F(Relay, PortFallbackSecondOpenAndClose)
{
    LoopbackListener taken;
    ASSERT_TRUE(taken.ok());

    VS* strict = _vs_add_default_rs_group(&list_, "strict", VS_TYPE_TCP);
    VS_SetAddr(strict, htonl(INADDR_LOOPBACK), htons(taken.port()));
    EXPECT_LT(NERELAY_OpenService(&relay_, strict), 0);
    EXPECT_EQ(strict->flags & VS_F_OPEN, 0);
    EXPECT_EQ(strict->listen_handle, -1);

    VS* vs = _vs_add_default_rs_group(&list_, "fallback", VS_TYPE_TCP);
    VS_SetAddr(vs, htonl(INADDR_LOOPBACK), htons(taken.port()));
    VS_SetPortFallback(vs, 1);
    ASSERT_EQ(NERELAY_OpenService(&relay_, vs), 0);
    EXPECT_EQ(vs->flags & (VS_F_OPEN | VS_F_REQUESTED), VS_F_OPEN | VS_F_REQUESTED);
    EXPECT_NE(vs->bound_port, 0);
    EXPECT_NE(ntohs(vs->bound_port), taken.port());
    EXPECT_EQ(vs->refs, 2);  // the list's and the listener's

    const intptr_t handle = vs->listen_handle;
    EXPECT_EQ(NERELAY_OpenService(&relay_, vs), 0);
    EXPECT_EQ(vs->listen_handle, handle);
    EXPECT_EQ(vs->refs, 2);

    loop_->Start();
    ScopedFd probe(ConnectLoopback(Port(vs)));
    EXPECT_GE(probe.get(), 0);
    probe.Reset();

    NERELAY_CloseService(&relay_, vs, 1);
    EXPECT_EQ(vs->flags & (VS_F_OPEN | VS_F_REQUESTED), 0);
    EXPECT_EQ(vs->listen_handle, -1);
    loop_->Paused([&] { return 0; });
    EXPECT_EQ(vs->refs, 1);
    EXPECT_LT(ConnectLoopback(Port(vs)), 0);
}

// A listener that cannot be made non-blocking would stall the loop in an
// accept with nobody waiting: the service is not opened, the socket
// record says why, and no descriptor stays open (the fixture checks).
TEST_F(Relay, ListenerThatStaysBlockingIsNotOpened)
{
    VS* vs = _vs_add_default_rs_group(&list_, "blocking", VS_TYPE_TCP);
    VS_SetAddr(vs, htonl(INADDR_LOOPBACK), 0);
    auto r = tarn_test::CallWithFlagChangesRefused([&] { return NERELAY_OpenService(&relay_, vs); });
    ASSERT_TRUE(r.filtered) << "the kernel refused the seccomp filter";
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.file, "socket_utl");
    EXPECT_EQ(vs->flags & VS_F_OPEN, 0);
    EXPECT_EQ(vs->listen_handle, -1);
    EXPECT_EQ(vs->refs, 1);
}

// A TCP service listens with the longest queue the system allows: a short
// one drops the SYNs of a burst of clients, and each drop stalls its client
// for a second or more. (A listening socket's TCP_INFO holds its queue's
// length in tcpi_sacked.)
TEST_F(Relay, ListenQueueIsTheSystemsLongest)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = Serve(target.port());
    tcp_info info = {};
    socklen_t len = sizeof(info);
    ASSERT_EQ(getsockopt((int)vs->listen_handle, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    const std::string sysctl = tarn_test::ReadText("/proc/sys/net/core/somaxconn");
    ASSERT_FALSE(sysctl.empty());
    EXPECT_EQ(info.tcpi_sacked, std::min<uint32_t>(SOMAXCONN, (uint32_t)std::stoul(sysctl)));
}

// Counts the TLS contexts freed that carried the mark.
std::atomic<int> g_marked_ctx_freed{0};
int g_ctx_mark;

void MarkedCtxFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    if (ptr == &g_ctx_mark) {
        g_marked_ctx_freed++;
    }
}

// A TLS service's context goes with its listener. Closed without waiting
// (the listener's closure runs later, in the loop) and opened again at
// once, the service gets a new context each time; every listener frees
// the one it served with, and the last closure leaves none behind.
TEST_F(Relay, TlsServiceContextsGoWithTheirListeners)
{
    tarn_test::TempDir dir("tls_ctx");
    tarn_test::PemPair pem = tarn_test::MakePemPair(dir.path(), "svc", "localhost");
    ASSERT_TRUE(pem.ok());
    const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, MarkedCtxFree);
    ASSERT_GE(index, 0);
    VS* vs = _vs_add_default_rs_group(&list_, "tls", VS_TYPE_SSL);
    VS_SetAddr(vs, htonl(INADDR_LOOPBACK), 0);
    vs->cert_file = pem.cert.c_str();
    vs->key_file = pem.key.c_str();
    g_marked_ctx_freed = 0;
    constexpr int kRounds = 3;
    for (int i = 0; i < kRounds; i++) {
        ASSERT_EQ(NERELAY_OpenService(&relay_, vs), 0);
        ASSERT_NE(vs->tls_ctx, nullptr);
        SSL_CTX_set_ex_data(static_cast<SSL_CTX*>(vs->tls_ctx), index, &g_ctx_mark);
        NERELAY_CloseService(&relay_, vs, 0);
    }
    EXPECT_EQ(g_marked_ctx_freed, 0) << "freed before its listener closed";
    loop_->Start();
    loop_->Paused([&] { return 0; });
    EXPECT_EQ(g_marked_ctx_freed, kRounds);
    EXPECT_EQ(vs->tls_ctx, nullptr);
    EXPECT_EQ(vs->refs, 1);
}

// Types the relay opens no service of, and services whose transport's
// context the relay was not given.
TEST_F(Relay, ServiceTypesWithoutTransportAreRefused)
{
    struct Case {
        int type;
        int rc;
        const char* info;
    };
    const Case cases[] = {
        {VS_TYPE_HTTP, -7, "Not support"},
        {VS_TYPE_HTTP_ALT, -7, "Not support"},
        {VS_TYPE_COUNT, -7, "Not support"},
        {VS_TYPE_KCP, -1, "no KCP context"},
        {VS_TYPE_UTP, -1, "no user-space TCP instance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        VS* vs = _vs_add_default_rs_group(&list_, "x", c.type);
        ERR_Clear();
        EXPECT_EQ(NERELAY_OpenService(&relay_, vs), c.rc);
        EXPECT_STREQ(ERR_GetInfo(), c.info);
        EXPECT_STREQ(ERR_GetFile(), "netend_relay");
        if (c.rc == -7) {
            EXPECT_EQ(ERR_GetLine(), 1118);
        }
        EXPECT_EQ(vs->flags, VS_F_REQUESTED);
        NERELAY_CloseService(&relay_, vs, 0);
        EXPECT_EQ(vs->flags, 0);
    }
}

TEST_F(Relay, WorkerTable)
{
    MYPOLL* w = MyPoll_Create();
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < NERELAY_WORKER_MAX; i++) {
        EXPECT_EQ(NERELAY_AddWorkerPoller(&relay_, w), i);
    }
    ERR_Clear();
    EXPECT_EQ(NERELAY_AddWorkerPoller(&relay_, w), -15);
    EXPECT_EQ(ERR_GetLine(), 1154);
    relay_.workers[5] = p_;
    NERELAY_DelWorkerPoller(&relay_, p_);
    EXPECT_EQ(relay_.worker_count, NERELAY_WORKER_MAX - 1);
    EXPECT_EQ(relay_.workers[5], w);
    EXPECT_EQ(relay_.workers[NERELAY_WORKER_MAX - 1], nullptr);
    // The relay's descriptor in the main poller stays until the last worker goes.
    const int resume = relay_.resume_fd;
    EXPECT_GE(resume, 0);
    EXPECT_NE(MyPoll_GetCallback(p_, resume), nullptr);
    while (relay_.worker_count > 1) {
        NERELAY_DelWorkerPoller(&relay_, w);
    }
    EXPECT_EQ(relay_.resume_fd, resume);
    NERELAY_DelWorkerPoller(&relay_, w);
    EXPECT_EQ(relay_.worker_count, 0);
    EXPECT_EQ(relay_.resume_fd, -1);
    EXPECT_EQ(MyPoll_GetCallback(p_, resume), nullptr);
    MyPoll_Destroy(w);
}

// A connection accepted by the main poller runs entirely in its worker's thread.
TEST_F(Relay, WorkerPollerRunsItsConnections)
{
    MYPOLL* w = MyPoll_Create();
    ASSERT_NE(w, nullptr);
    MyPoll_SetTimeout(w, 100);
    auto worker = std::make_unique<LoopThread>(w);
    ASSERT_EQ(NERELAY_AddWorkerPoller(&relay_, w), 0);
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = Serve(target.port());
    worker->Start();
    loop_->Start();

    for (int round = 0; round < 3; round++) {
        ScopedFd client, server;
        ASSERT_NO_FATAL_FAILURE(Relayed(vs, target, "ping", &client, &server));
        ASSERT_TRUE(WriteAll(server.get(), "pong", 4));
        server.Reset();
        EXPECT_EQ(ReadUntilClosed(client.get()), "pong");
    }
    EXPECT_TRUE(WaitNoConns());
    {
        std::lock_guard<std::mutex> lock(events_.m);
        ASSERT_FALSE(events_.threads.empty());
        for (std::thread::id id : events_.threads) {
            EXPECT_EQ(id, worker->id());
        }
    }
    worker.reset();
    loop_->Paused([&] {
        NERELAY_DelWorkerPoller(&relay_, w);
        return 0;
    });
    MyPoll_Destroy(w);
}

// ---- Out of descriptors ----

using tarn_test::NoFreeDescriptors;

TEST_F(Relay, ListenerWithoutDescriptorsWaitsForACloseOrTheTick)
{
    struct Case {
        const char* what;
        int tick_ms;        // -1: the poller has no timer
        bool close_other;   // a connection closes while the listener waits
        bool worker;        // the connections run on a worker poller
    };
    const Case kCases[] = {
        {"no tick: a closing connection resumes it", -1, true, false},
        {"no tick: a connection closing on a worker resumes it", -1, true, true},
        {"a closing connection resumes it before the tick", 60000, true, false},
        {"the timer tick resumes it", 100, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // The last case's connections close on the relay's thread: they are
        // gone before descriptors run short, or their numbers would come
        // free in the middle of this case.
        ASSERT_TRUE(WaitNoConns());
        LoopbackListener target;
        ASSERT_TRUE(target.ok());
        MYPOLL* w = c.worker ? MyPoll_Create() : nullptr;
        std::unique_ptr<LoopThread> worker;
        VS* vs = loop_->Paused([&] {
            if (c.tick_ms < 0) {
                MyPoll_ClearTimeout(p_);
            } else {
                MyPoll_SetTimeout(p_, c.tick_ms);
            }
            if (w) {
                worker = std::make_unique<LoopThread>(w);
                EXPECT_EQ(NERELAY_AddWorkerPoller(&relay_, w), 0);
                worker->Start();
            }
            return Serve(target.port());
        });
        ScopedFd first(ConnectLoopback(Port(vs)));
        ASSERT_TRUE(WriteAll(first.get(), "1", 1));
        ScopedFd first_server(AcceptSoon(target));
        ASSERT_GE(first_server.get(), 0);

        ScopedFd second(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto starve = std::make_unique<NoFreeDescriptors>();
        loop_->Paused([&] {
            sockaddr_in sa = {};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = vs->bound_port;
            return connect(second.get(), (sockaddr*)&sa, sizeof(sa));
        });
        // While descriptors are short, a failing check would itself need
        // some to report: what is seen is kept and checked afterwards. The
        // listener stops reading once the relay failed to take the client.
        auto* rec = static_cast<MYPOLL_FD*>(DARRAY_Get(p_->fds, (uint32_t)vs->listen_handle));
        const uint32_t starved_events = EventsOnceNotReading(rec);
        const bool starved_accepted = HasClient(second.get());
        if (c.close_other) {
            first.Reset();  // both directions end: the connection closes
            first_server.Reset();
        } else {
            // All at once, as the relay sees them: numbers freed one by one
            // could let a tick take the client with the first and pause
            // again for want of the next.
            loop_->Paused([&] {
                starve->Release();
                return 0;
            });
        }
        const bool accepted =
            tarn_test::WaitFor(kWaitMs, [&] { return HasClient(second.get()); }, "the waiting client to be accepted");
        starve.reset();
        if (c.tick_ms < 0 || c.tick_ms > kQuietMs) {
            // No tick yet: the listener must have stopped reading, or its
            // level-triggered readiness would spin the loop.
            EXPECT_EQ(starved_events & EV_READ, 0u);
            EXPECT_FALSE(starved_accepted);
        }
        ASSERT_TRUE(accepted) << "the waiting client was never accepted";
        ASSERT_TRUE(WriteAll(second.get(), "2", 1));
        ScopedFd second_server(AcceptSoon(target));
        ASSERT_GE(second_server.get(), 0);
        SetIoTimeout(second_server.get(), kWaitMs);
        char byte = 0;
        EXPECT_EQ(recv(second_server.get(), &byte, 1, 0), 1);
        EXPECT_EQ(byte, '2');
        EXPECT_EQ(loop_->Paused([&] { return rec->events & EV_READ; }), EV_READ);
        if (w) {
            second.Reset();
            second_server.Reset();
            first_server.Reset();
            EXPECT_TRUE(WaitNoConns());
            worker.reset();
            loop_->Paused([&] {
                NERELAY_DelWorkerPoller(&relay_, w);
                return 0;
            });
            MyPoll_Destroy(w);
        }
    }
}

// A client whose server side cannot be made (no memory for a TLS server
// side's connection or its session) is ended, with the failure recorded
// for the step that failed. (Without a descriptor for it, the client
// waits: see ClientWithoutADescriptorForItsServerSideWaits.)
TEST_F(Relay, ServerSideThatCannotBeMadeEndsTheClient)
{
    ASSERT_TRUE(g_crypto_covered) << "libcrypto allocated before the test could cover it";
    enum Fault { kNoConnMemory, kNoSessionMemory };
    struct Case {
        const char* what;
        uint8_t kind;
        Fault fault;
        int line;
    };
    const Case kCases[] = {
        {"TLS real server, no memory for its connection", RS_KIND_SSL, kNoConnMemory, 402},
        {"TLS real server, no memory for its session", RS_KIND_SSL, kNoSessionMemory, 406},
    };
    TLS_SessionFree(TLS_SessionNew(nullptr));   // the default context exists before memory runs out
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        LoopbackListener target;
        ASSERT_TRUE(target.ok());
        VS* vs = loop_->Paused([&] {
            VS* v = Serve(target.port(), 0, c.kind);
            g_fail_module = c.fault == kNoConnMemory ? "conn_utl" : nullptr;
            g_fail_crypto = c.fault == kNoSessionMemory;
            return v;
        });
        ScopedFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(client.get(), 0);
        sockaddr_in to = tarn_test::SockAddrV4(INADDR_LOOPBACK, Port(vs));
        ASSERT_EQ(connect(client.get(), (sockaddr*)&to, sizeof(to)), 0);
        EXPECT_TRUE(PeerCloses(client.get(), kWaitMs));
        g_fail_crypto = false;
        EXPECT_EQ(g_fail_module.exchange(nullptr), nullptr) << "the connection's allocation never came";
        EXPECT_FALSE(ConnectionWaits(target.fd(), 0)) << "the target was connected";
        EXPECT_TRUE(WaitNoConns());
        std::lock_guard<std::mutex> lock(events_.m);
        EXPECT_EQ(events_.closing_line, c.line);
    }
}

namespace {

// Reads one whole TLS record from fd: its header, then the length it
// names. False when fd ends or nothing comes within kWaitMs of a wait.
bool ReadTlsRecord(int fd)
{
    std::string record;
    size_t want = 5;
    char buf[4096];
    while (record.size() < want) {
        if (!tarn_test::WaitReadable(fd, kWaitMs)) {
            return false;
        }
        ssize_t n = recv(fd, buf, std::min(sizeof(buf), want - record.size()), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        record.append(buf, n > 0 ? (size_t)n : 0);
        if (want == 5 && record.size() == 5) {
            want += (size_t)(uint8_t)record[3] << 8 | (uint8_t)record[4];
        }
    }
    return true;
}

}  // namespace

// A client is taken only with a socket for its server side: while no
// descriptor can be had for both, it waits in the listen queue and is not
// dropped, and the listener stops reading instead of spinning; once
// descriptors are back (the tick lets the listener read again), it is
// relayed, TCP or TLS towards its real server alike.
TEST_F(Relay, ClientWithoutADescriptorForItsServerSideWaits)
{
    for (uint8_t kind : {RS_KIND_TCP, RS_KIND_SSL}) {
        SCOPED_TRACE(kind == RS_KIND_TCP ? "TCP real server" : "TLS real server");
        ASSERT_TRUE(WaitNoConns());
        LoopbackListener target;
        ASSERT_TRUE(target.ok());
        VS* vs = loop_->Paused([&] {
            MyPoll_SetTimeout(p_, 100);
            return Serve(target.port(), 0, kind);
        });
        auto* rec = static_cast<MYPOLL_FD*>(DARRAY_Get(p_->fds, (uint32_t)vs->listen_handle));
        ScopedFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(client.get(), 0);
        auto starve = std::make_unique<NoFreeDescriptors>();
        sockaddr_in to = tarn_test::SockAddrV4(INADDR_LOOPBACK, Port(vs));
        const int connected = connect(client.get(), (sockaddr*)&to, sizeof(to));
        // While descriptors are short, a failing check would itself need
        // some to report: what is seen is kept and checked afterwards.
        const uint32_t starved_events = EventsOnceNotReading(rec);
        const bool starved_accepted = HasClient(client.get());
        starve.reset();
        ASSERT_EQ(connected, 0);
        EXPECT_EQ(starved_events & EV_READ, 0u);
        EXPECT_FALSE(starved_accepted);
        ASSERT_TRUE(WriteAll(client.get(), "1", 1));
        ASSERT_TRUE(ConnectionWaits(target.fd(), kWaitMs)) << "the waiting client was never relayed";
        ScopedFd server(target.Accept());
        ASSERT_GE(server.get(), 0);
        // The server socket stays open until the relay has ended the
        // server side: a TLS server side may still be sending its hello,
        // and a send towards a closed socket raises the broken-pipe
        // signal in this process.
        client.Reset();
        if (kind == RS_KIND_TCP) {
            EXPECT_TRUE(PeerCloses(server.get(), kWaitMs)) << "the relay never ended the server side";
        } else {
            // A TLS server side is kept through its handshake (the client's
            // byte is still to be delivered); once its whole hello has been
            // read here, it only waits for an answer, and the end of the
            // stream fails the handshake and ends the connection.
            EXPECT_TRUE(ReadTlsRecord(server.get())) << "the relay's hello never came whole";
        }
        server.Reset();
        EXPECT_TRUE(WaitNoConns());
        loop_->Paused([&] { return MyPoll_ClearTimeout(p_), 0; });
    }
}

// ---- Several waiting clients ----

namespace {

// Clients that connected and sent their name while the loop stood still,
// so that all of them wait in the listen queue when it runs again.
std::vector<ScopedFd> QueueClients(uint16_t port, int count)
{
    std::vector<ScopedFd> clients;
    for (int i = 0; i < count; i++) {
        clients.emplace_back(ConnectLoopback(port));
        std::string name = "client" + std::to_string(i);
        EXPECT_TRUE(WriteAll(clients.back().get(), name.data(), name.size()));
    }
    return clients;
}

// Accepts count relayed connections at the target, reads each one's name
// and answers it with "hello " and the name; every client must get its own.
void AnswerEach(const LoopbackListener& target, std::vector<ScopedFd>& clients)
{
    for (size_t i = 0; i < clients.size(); i++) {
        ScopedFd server(AcceptSoon(target));
        ASSERT_GE(server.get(), 0);
        SetIoTimeout(server.get(), kWaitMs);
        char name[7];
        ASSERT_EQ(recv(server.get(), name, sizeof(name), MSG_WAITALL), (ssize_t)sizeof(name));
        std::string reply = "hello " + std::string(name, sizeof(name));
        ASSERT_TRUE(WriteAll(server.get(), reply.data(), reply.size()));
    }
    for (size_t i = 0; i < clients.size(); i++) {
        SCOPED_TRACE(i);
        SetIoTimeout(clients[i].get(), kWaitMs);
        std::string want = "hello client" + std::to_string(i);
        std::string got(want.size(), '\0');
        ASSERT_EQ(recv(clients[i].get(), got.data(), got.size(), MSG_WAITALL), (ssize_t)want.size());
        EXPECT_EQ(got, want);
    }
}

}  // namespace

TEST_F(Relay, ClientsWaitingTogetherAreEachRelayedOnTheirOwn)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = Serve(target.port());
    loop_->Start();
    std::vector<ScopedFd> clients = loop_->Paused([&] { return QueueClients(Port(vs), 8); });
    AnswerEach(target, clients);
    clients.clear();
    EXPECT_TRUE(WaitNoConns());
}

// Descriptors run out after the first of three waiting clients: that one
// is taken and connected, the listener stops reading instead of spinning,
// and once descriptors are back the timer tick lets the others in; each of
// the three is relayed on its own.
TEST_F(Relay, DescriptorsRunningOutAmongWaitingClientsLeaveTheRestQueued)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = loop_->Paused([&] {
        MyPoll_SetTimeout(p_, 60000);
        return Serve(target.port());
    });
    auto* rec = static_cast<MYPOLL_FD*>(DARRAY_Get(p_->fds, (uint32_t)vs->listen_handle));
    auto starve = std::make_unique<NoFreeDescriptors>();
    starve->Leave(3);  // the test's three clients
    std::vector<ScopedFd> clients = loop_->Paused([&] {
        std::vector<ScopedFd> queued = QueueClients(Port(vs), 3);
        starve->Leave(2);  // the first relayed connection's client and server sockets
        return queued;
    });
    // While descriptors are short, a failing check would itself need some
    // to report: what is seen is kept and checked afterwards. The listener
    // stops reading once the relay failed to take the second client.
    const uint32_t starved_events = EventsOnceNotReading(rec);
    const int starved_conns = loop_->Paused([&] { return Conns(); });
    starve.reset();
    loop_->Paused([&] { return MyPoll_SetTimeout(p_, 100); });

    EXPECT_EQ(starved_events & EV_READ, 0u);
    EXPECT_EQ(starved_conns, 1);
    AnswerEach(target, clients);
    clients.clear();
    EXPECT_TRUE(WaitNoConns());
}

// ---- Connections waiting for a descriptor ----

namespace {

// A relay connection whose client is an in-memory stream, as a transport
// of another kind would hand it over (it holds no socket made before an
// accept): its server side is chosen and connected as for any client.
struct MemClient {
    tarn_test::MemLoop loop;
    tarn_test::MemStream client{&loop};
    NERELAY_CONN* conn = nullptr;

    void Start(NERELAY* relay, VS* vs)
    {
        conn = NERELAY_NewConn(relay, vs, 1);
        ASSERT_NE(conn, nullptr);
        client.Attach(&conn->client);
        NERELAY_StartConn(conn);
    }
};

// The poller's timer work, as its scan runs it: every timeout processor.
void RunTimeoutProcessors(MYPOLL* p)
{
    for (int i = 0; i < MYPOLL_PROCESSOR_MAX; i++) {
        if (p->processors[i]) {
            p->processors[i](p, p->processor_args[i]);
        }
    }
}

int TimeoutProcessors(const MYPOLL* p)
{
    return (int)std::count_if(std::begin(p->processors), std::end(p->processors), [](auto f) { return f != nullptr; });
}

}  // namespace

// Two relays on one poller, each with a connection whose server side finds
// no descriptor: each keeps a tick of its own. When the first one's
// connection ends (it idles out), the second still waits and is tried
// again at the next tick; once a descriptor is free it connects, and its
// real server, which takes a PROXY v2 header, gets exactly one before the
// request, however often the choice was made again meanwhile (the client
// sent its request while it waited). The loop stands still: the test is
// the poller's thread.
TEST_F(Relay, TwoRelaysOnOnePollerKeepTheirOwnDescriptorWaits)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = AddService(target.port(), RS_F_PROXY);
    NERELAY first;
    NERELAY_Init(&first, p_, "first");
    const int ticks_before = TimeoutProcessors(p_);
    const std::string request = "GET / HTTP/1.1\r\nHost: w.test\r\n\r\n";

    MemClient gone, waits;
    auto starve = std::make_unique<NoFreeDescriptors>();
    gone.Start(&first, vs);
    waits.Start(&relay_, vs);
    const bool both_wait = (gone.conn->flags & waits.conn->flags & NERELAY_CONN_F_FD_WAIT) != 0;
    const int ticks_both = TimeoutProcessors(p_);
    waits.client.Send(request);
    waits.loop.Run();                     // tried again: still none
    const bool waits_on = (waits.conn->flags & NERELAY_CONN_F_FD_WAIT) != 0 && !waits.client.Closed();
    gone.loop.Advance(NERELAY_IDLE_TIMEOUT + 1);
    const bool first_closed = gone.client.Closed() && first.first == nullptr;
    const int ticks_one = TimeoutProcessors(p_);
    RunTimeoutProcessors(p_);             // none free yet
    const bool waits_after_tick = (waits.conn->flags & NERELAY_CONN_F_FD_WAIT) != 0;
    starve->Leave(1);
    RunTimeoutProcessors(p_);
    const bool connected = !(waits.conn->flags & NERELAY_CONN_F_FD_WAIT) && NETEND_IsOpen(&waits.conn->server);
    const int ticks_after = TimeoutProcessors(p_);
    starve.reset();

    EXPECT_TRUE(both_wait);
    EXPECT_EQ(ticks_both, ticks_before + 2) << "a tick for each relay";
    EXPECT_TRUE(waits_on);
    EXPECT_TRUE(first_closed) << "the first relay's connection did not idle out";
    EXPECT_EQ(ticks_one, ticks_before + 1) << "the first relay's end took the other's tick";
    EXPECT_TRUE(waits_after_tick);
    ASSERT_TRUE(connected) << "the waiting connection was not tried again at the tick";
    EXPECT_EQ(ticks_after, ticks_before) << "a tick stayed with nothing waiting";
    ScopedFd server(AcceptSoon(target));
    ASSERT_GE(server.get(), 0);
    SetIoTimeout(server.get(), kWaitMs);
    std::string got(PROXY2_IPV4_LEN + request.size() + 1, '\0');
    ASSERT_EQ(recv(server.get(), got.data(), got.size() - 1, MSG_WAITALL), (ssize_t)got.size() - 1);
    EXPECT_EQ(recv(server.get(), got.data() + got.size() - 1, 1, MSG_DONTWAIT), -1) << "more than one header came";
    got.pop_back();
    PROXY2_ADDR addr;
    EXPECT_EQ(PROXY2_ParseHeader(got.data(), got.size(), &addr), PROXY2_IPV4_LEN);
    EXPECT_EQ(got.substr(PROXY2_IPV4_LEN), request);
    waits.loop.Advance(NERELAY_IDLE_TIMEOUT + 1);
    EXPECT_EQ(Conns(), 0);
}

namespace {
void NoWork(MYPOLL*, void*) {}
}  // namespace

// A connection waits for a descriptor only while something will try it
// again: with no slot left in the poller's table of timeout processors for
// its tick, it ends at once (the full table recorded) instead of waiting
// for nothing.
TEST_F(Relay, ConnectionThatCannotHaveItsTickDoesNotWait)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = AddService(target.port());
    int slots[MYPOLL_PROCESSOR_MAX];
    int filled = 0;
    while (filled < MYPOLL_PROCESSOR_MAX && MyPoll_AddTimeoutProcesser(p_, NoWork, &slots[filled]) == 0) {
        filled++;
    }
    MemClient c;
    auto starve = std::make_unique<NoFreeDescriptors>();
    c.Start(&relay_, vs);
    const bool closed = c.client.Closed();
    const int conns = Conns();
    starve.reset();
    for (int i = 0; i < filled; i++) {
        MyPoll_DelTimeoutProcesser(p_, NoWork, &slots[i]);
    }
    EXPECT_TRUE(closed) << "the connection waits with nothing to try it again";
    EXPECT_EQ(conns, 0);
    EXPECT_FALSE(ConnectionWaits(target.fd(), 0));
    std::lock_guard<std::mutex> lock(events_.m);
    EXPECT_EQ(events_.closing_line, 533);
}
