// The fixture of the relay's tests in this process: the relay's poller loop
// on a thread of its own, real clients and real servers on loopback (raw
// sockets, nginx), a virtual server whose callback records what it saw,
// and connections whose two sides are in-memory streams. Each test program
// of the relay includes it.
#pragma once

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

namespace relay_test {

constexpr int kWaitMs = tarn_test::kDeadlineMs;
constexpr int kQuietMs = 300;

// Before anything of libcrypto's runs.
inline const bool g_crypto_covered = FailingAllocCoversCrypto();

// The next connection of the listener; -1 when none comes in time.
inline int AcceptSoon(const LoopbackListener& l)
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

inline int NoDelayOf(int fd)
{
    int on = -1;
    socklen_t len = sizeof(on);
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 ? on : -1;
}

inline Events* g_events;

inline std::string ClientBytes(NERELAY_CONN* conn)
{
    const VBUF* b = &conn->client.rbuf;
    return b->data ? std::string((const char*)b->data + b->offset, b->length) : std::string();
}

inline int RecordCb(NERELAY_CONN* conn, int event, void*)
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

inline int CountOf(const std::vector<int>& v, int x) { return (int)std::count(v.begin(), v.end(), x); }

// A clock of the test's own, for the poller (MyPoll_SetClock).
inline std::atomic<uint64_t> g_fake_now{0};
inline uint64_t FakeNow() { return g_fake_now.load(); }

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
        RemoveWorker();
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

    // A worker poller of the relay with its loop on a thread of its own
    // (and a timer tick of tick_ms, -1 none), added while the main loop
    // stands still or before it runs; the worker's loop. RemoveWorker (or
    // the end of the test) takes it out again once its connections are
    // gone.
    LoopThread* AddWorker(int tick_ms = -1)
    {
        worker_ = MyPoll_Create();
        EXPECT_NE(worker_, nullptr);
        MyPoll_SetTimeout(worker_, tick_ms);
        worker_loop_ = std::make_unique<LoopThread>(worker_);
        EXPECT_EQ(NERELAY_AddWorkerPoller(&relay_, worker_), 0);
        worker_loop_->Start();
        return worker_loop_.get();
    }
    void RemoveWorker()
    {
        if (!worker_) {
            return;
        }
        worker_loop_.reset();
        loop_->Paused([&] {
            NERELAY_DelWorkerPoller(&relay_, worker_);
            return 0;
        });
        MyPoll_Destroy(worker_);
        worker_ = nullptr;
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

    // The main poller on the test's clock, with its timer tick of 100 ms
    // counted on it: its timer work (idle timeouts, the relay's ticks)
    // runs only when the test moves the clock. While the loop stands
    // still or before it runs.
    void UseTestClock()
    {
        g_fake_now = 1000 * g_tsc_hz;
        MyPoll_SetClock(p_, FakeNow);
        MyPoll_ClearTimeout(p_);
        MyPoll_SetTimeout(p_, 100);   // stamped on the test's clock
    }
    // seconds pass on the test's clock; true once the main poller's timer
    // work has run at the new time.
    bool AdvanceClock(uint32_t seconds)
    {
        const uint64_t now = loop_->Paused([&] { return g_fake_now += seconds * g_tsc_hz; });
        return Until([&] { return p_->last_scan == now; });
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
    MYPOLL* worker_ = nullptr;
    std::unique_ptr<LoopThread> worker_loop_;
};

// Descriptor records in the poller.
inline int Records(MYPOLL* p)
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

// A relay connection whose client is an in-memory stream, as a transport
// of another kind would hand it over (it holds no socket made before an
// accept): its server side is chosen and connected as for any client (a
// socket, which needs a descriptor).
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

}  // namespace relay_test

using namespace relay_test;
