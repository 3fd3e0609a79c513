// The relay over the user-space TCP stack: its endpoint adapter, and its
// user-space TCP service run the way an owner of the stack would run it:
// the instance on a TUN device whose other end is the kernel's TCP in a
// namespace of the test's own, its packets and ticks driven from the
// relay's poller loop on a thread of its own. The clients are the kernel's
// (sockets and curl in the namespace); the real servers are on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/bpf.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bpf_fixture.h"
#include "driven_relay.h"
#include "err_utl.h"
#include "failing_alloc.h"
#include "halvo_capture.h"
#include "loopback_tcp.h"
#include "netend_relay.h"
#include "nginx_peer.h"
#include "service_process.h"
#include "tun_netns.h"
#include "utcp_api.h"
#include "utcp_ev.h"
#include "utcp_timer.h"
#include "utcp_tun_driver.h"
#include "vclock_utl.h"
#include "wait_for.h"

using namespace tarn_test;

namespace {

constexpr uint32_t kStack = 0x0A000102;  // 10.0.1.2: the stack, and the relay's service
constexpr uint16_t kServicePort = 80;
constexpr int kWaitMs = tarn_test::kDeadlineMs;
constexpr uint64_t kBulk = 10u << 20;

// Records of the instance that an application still holds (the relay's
// listener and connections, the test's own handles).
int AppHeld(UTCPCTX* ctx)
{
    int n = 0;
    for (HASH2* table : {ctx->conn_table, ctx->listen_table}) {
        for (uint32_t i = 0; i < table->size; i++) {
            for (auto* l = static_cast<UTCP_HLINK*>(table->buckets[i]); l; l = l->next) {
                n += (UTCP_CONTAINER(l, UTCP_TCB, table_link)->status & UTCP_ST_APP_HELD) != 0;
            }
        }
    }
    return n;
}

// The events an endpoint's owner was given, and the tick of the stack's
// clock (when one is given) at each.
struct Seen {
    const VCLOCK* clock = nullptr;
    std::vector<uint32_t> events;
    std::vector<uint32_t> ticks;
    uint32_t all = 0;
    static void Cb(NETEND* e, uint32_t ev)
    {
        auto* self = static_cast<Seen*>(e->owner);
        self->events.push_back(ev);
        self->ticks.push_back(self->clock ? self->clock->now : 0);
        self->all |= ev;
    }
    void Clear()
    {
        events.clear();
        ticks.clear();
        all = 0;
    }
};

// What the virtual server's callback saw, with the tick of the stack's
// clock (when one is given) at each event.
struct Events {
    std::mutex m;
    const VCLOCK* clock = nullptr;
    std::vector<int> seen;
    std::vector<uint32_t> ticks;
    int accepted_result = 0;
    // The connection's client and local end at ACCEPTED.
    sockaddr_in peer = {};
    sockaddr_in local = {};
};
Events* g_events;

int RecordCb(NERELAY_CONN* conn, int event, void*)
{
    std::lock_guard<std::mutex> lock(g_events->m);
    g_events->seen.push_back(event);
    g_events->ticks.push_back(g_events->clock ? g_events->clock->now : 0);
    if (event != VS_EV_ACCEPTED) {
        return 0;
    }
    g_events->peer.sin_addr.s_addr = conn->peer_addr;
    g_events->peer.sin_port = conn->peer_port;
    g_events->local.sin_addr.s_addr = conn->local_addr;
    g_events->local.sin_port = conn->local_port;
    return g_events->accepted_result;
}

// A relay whose poller loop runs a user-space TCP instance on a TUN device
// in the namespace ns (the kernel at 10.0.1.1, the stack at 10.0.1.2).
class UtcpRelay : public DrivenRelayTest {
protected:
    void SetUp() override
    {
        TARN_REQUIRE_NETNS();
        DrivenRelayTest::SetUp();
        g_events = &events_;
        ns_ = std::make_unique<Netns>("rut");
        ASSERT_TRUE(ns_->ok()) << ns_->error();
    }

    // The instance and the relay; impair: the TUN path's; has_main: whether
    // the relay has a main poller.
    void Start(const Impairment& impair = {}, bool has_main = true)
    {
        UtcpTunDriver::Options o;
        o.seed = 20250611;
        o.impair = impair;
        drv_ = std::make_unique<UtcpTunDriver>("10.0.1.2", o);
        ASSERT_TRUE(drv_->AddLink(*ns_, "10.0.1.1/24")) << drv_->error();
        ASSERT_NO_FATAL_FAILURE(StartRelay(
            drv_->Fds(), [this] { drv_->Pump(0); }, 10, {}, has_main));
        NERELAY_SetUtcpCtx(&relay_, drv_->ctx());
    }

    void TearDown() override
    {
        // Bounded in the stack's ticks, twice beyond the longest linger.
        StopRelay([&] { return AppHeld(drv_->ctx()) == 0; }, [&] { return drv_->ctx()->clock->now; },
                  2ull * NERELAY_LINGER_SECONDS * UTCP_TICKS_PER_SEC);
        drv_.reset();
        ns_.reset();
        ExpectNoDescriptorsLeft();
        g_events = nullptr;
    }

    // An open user-space TCP service at 10.0.1.2:80 whose real server is
    // 127.0.0.1:target_port.
    VS* Serve(uint16_t target_port, VS_EVENT_CB cb = RecordCb)
    {
        VS* vs =
            AddService(VS_TYPE_UTP, htonl(kStack), htons(kServicePort), RS_KIND_TCP, INADDR_LOOPBACK, target_port, cb);
        EXPECT_EQ(Open(vs), 0);
        return vs;
    }

    // A listener of the stack on port (the test's own, driven on its thread).
    UTCP_TCB* StackListener(uint16_t port, uint32_t buffer = 0)
    {
        UTCP_TCB* l = UTCP_Create(drv_->ctx(), AF_INET);
        UTCP_ADDR at = {};
        at.family = AF_INET;
        const uint32_t stack = htonl(kStack);
        memcpy(at.addr, &stack, 4);
        if (buffer) {
            UTCP_SetOpt(l, UTCP_OPTION_BUFFER, sizeof(buffer), &buffer);  // inherited by its connections
        }
        EXPECT_EQ(UTCP_Bind(l, &at, htons(port)), 0);
        EXPECT_EQ(UTCP_Listen(l, 4), 0);
        return l;
    }

    // A blocking kernel socket in the namespace connected to the service.
    int KernelConnect(uint16_t port = kServicePort)
    {
        int fd = ns_->Socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = SockAddrV4(kStack, port);
        SetIoTimeout(fd, kWaitMs);
        if (fd >= 0 && connect(fd, (sockaddr*)&to, sizeof(to)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // A connection of the stack that the listener l (on port) accepted for
    // a non-blocking kernel socket *k (receive buffer rcvbuf, 0: the
    // default); NULL when none comes.
    UTCP_TCB* AcceptKernel(UTCP_TCB* l, uint16_t port, ScopedFd* k, int rcvbuf = 0)
    {
        k->Reset(ns_->Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        if (rcvbuf) {
            setsockopt(k->get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        sockaddr_in to = SockAddrV4(kStack, port);
        connect(k->get(), (sockaddr*)&to, sizeof(to));
        UTCP_TCB* child = nullptr;
        drv_->RunUntil([&] { return (child = UTCP_Accept(l)) != nullptr; }, kWaitMs);
        return child;
    }

    // e over the connection h, its read events (and the stack's clock at
    // each) going to seen.
    int WatchedEndpoint(NETEND* e, UTCP_TCB* h, Seen* seen)
    {
        NETEND_Init(e);
        NETEND_SetKind(e, NETEND_KIND_UTCP);
        NETEND_SetHandle(e, h);
        seen->clock = drv_->ctx()->clock;
        return NETEND_Watch(e, EV_READ, Seen::Cb, seen);
    }

    std::vector<int> SeenEvents()
    {
        std::lock_guard<std::mutex> lock(events_.m);
        return events_.seen;
    }

    Events events_;
    std::unique_ptr<Netns> ns_;
    std::unique_ptr<UtcpTunDriver> drv_;
};

}  // namespace

// A kernel socket in the namespace, and the connection of the stack that
// a listener accepted for it.
struct Accepted {
    ScopedFd kernel;
    UTCP_TCB* child = nullptr;
};

// The adapter over connections that the kernel opened to a listener of the
// stack, driven on the test's thread: its results as the endpoint reads
// them, step by step through the connections' lives.
TEST_F(UtcpRelay, AdapterMapsTheStacksResults)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    UTCP_TCB* l = StackListener(81, 8192);  // a short send queue
    auto accept_one = [&](Accepted* a) {
        a->kernel.Reset(ns_->Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        int rcvbuf = 4096;  // the kernel's window stays small while it does not read
        setsockopt(a->kernel.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in to = SockAddrV4(kStack, 81);
        connect(a->kernel.get(), (sockaddr*)&to, sizeof(to));
        return drv_->RunUntil([&] { return (a->child = UTCP_Accept(l)) != nullptr; }, kWaitMs);
    };
    struct Side {
        NETEND e;
        Seen seen;
    };
    auto attach = [](Side* s, UTCP_TCB* h) {
        NETEND_Init(&s->e);
        NETEND_SetKind(&s->e, NETEND_KIND_UTCP);
        NETEND_SetHandle(&s->e, h);
        return NETEND_Watch(&s->e, EV_READ, Seen::Cb, &s->seen);
    };
    char buf[65536];
    auto read = [&](Side* s) { return s->e.ops.read(&s->e, buf, sizeof(buf)); };
    auto kernel_gets = [&](int fd, size_t n) {
        std::string got;
        drv_->RunUntil(
            [&] {
                ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                got.append(buf, r > 0 ? (size_t)r : 0);
                return got.size() >= n;
            },
            kWaitMs);
        return got;
    };

    Accepted a;
    ASSERT_TRUE(accept_one(&a));
    Side s;
    ASSERT_EQ(attach(&s, a.child), 0);
    // Eleven bytes are eleven bytes, not "nothing now".
    ASSERT_EQ(send(a.kernel.get(), "hello world", 11, 0), 11);
    ASSERT_TRUE(drv_->RunUntil([&] { return (s.seen.all & EV_READ) != 0; }, kWaitMs));
    EXPECT_EQ(read(&s), 11);
    EXPECT_EQ(std::string(buf, 11), "hello world");
    EXPECT_EQ(read(&s), 0) << "nothing queued";
    EXPECT_EQ(s.e.ops.write(&s.e, "pong", 4), 4);
    EXPECT_EQ(kernel_gets(a.kernel.get(), 4), "pong");

    // A kernel that does not read: the stack's queue fills and takes nothing.
    std::string chunk(8192, 'x');
    int taken = 1;
    for (int i = 0; i < 200 && taken > 0; i++) {
        taken = s.e.ops.write(&s.e, chunk.data(), (int)chunk.size());
        drv_->Pump(1);
    }
    EXPECT_EQ(taken, 0) << "a full queue is would-block";

    // The kernel's end of stream: its last bytes, then the end, which is
    // never reported as an error.
    ASSERT_EQ(send(a.kernel.get(), "bye", 3, 0), 3);
    ASSERT_EQ(shutdown(a.kernel.get(), SHUT_WR), 0);
    s.seen = {};
    ASSERT_TRUE(
        drv_->RunUntil([&] { return a.child->state == UTCP_STATE_CLOSEWAIT && !s.seen.events.empty(); }, kWaitMs));
    EXPECT_EQ(read(&s), 3);
    EXPECT_EQ(read(&s), ERR_PEER_CLOSED);
    EXPECT_EQ(s.seen.all & EV_CLOSE_MASK, 0u);

    // A reset of an established connection: reading and writing fail, and
    // the owner hears of it.
    Accepted b;
    ASSERT_TRUE(accept_one(&b));
    Side r;
    ASSERT_EQ(attach(&r, b.child), 0);
    ResetClose(b.kernel);
    ASSERT_TRUE(drv_->RunUntil([&] { return (r.seen.all & EV_ERROR) != 0; }, kWaitMs));
    EXPECT_EQ(read(&r), -1);
    EXPECT_EQ(r.e.ops.write(&r.e, "x", 1), -1);

    for (Side* side : {&s, &r}) {
        NETEND_Close(&side->e);
        EXPECT_EQ(side->e.handle, nullptr);
        NETEND_FreeBuffers(&side->e);
    }
    UTCP_Close(l);
}

// The idle timeout is the adapter's, kept on the stack's own clock: one
// second is 100 of its ticks. EV_TIMEOUT comes on the 100th tick without an
// event, not before, and again 100 ticks later; an event restarts the
// count.
TEST_F(UtcpRelay, AdapterTimesOutAnIdleConnection)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    UTCP_TCB* l = StackListener(82);
    ScopedFd k;
    UTCP_TCB* child = AcceptKernel(l, 82, &k);
    ASSERT_NE(child, nullptr) << "no connection";

    const VCLOCK* clock = drv_->ctx()->clock;
    NETEND e;
    Seen seen;
    ASSERT_EQ(WatchedEndpoint(&e, child, &seen), 0);
    ASSERT_EQ(NETEND_SetIdleTimeout(&e, 1), 0);
    const uint32_t armed = clock->now;
    EXPECT_EQ(child->user_timeout, 1u);
    ASSERT_TRUE(drv_->RunUntil([&] { return seen.events.size() >= 2; }, kWaitMs)) << "two timeouts";
    EXPECT_EQ(seen.events, (std::vector<uint32_t>{EV_TIMEOUT, EV_TIMEOUT}));
    EXPECT_EQ(seen.ticks, (std::vector<uint32_t>{armed + 100, armed + 200}));

    // An event restarts the count.
    ASSERT_TRUE(drv_->RunUntil([&] { return clock->now >= armed + 250; }, kWaitMs)) << "the stack's ticks";
    seen.Clear();
    ASSERT_EQ(send(k.get(), "a", 1, 0), 1);
    ASSERT_TRUE(drv_->RunUntil([&] { return !seen.events.empty(); }, kWaitMs)) << "the read event";
    EXPECT_EQ(seen.events[0], (uint32_t)EV_READ);
    const uint32_t read_at = seen.ticks[0];
    char c;
    EXPECT_EQ(e.ops.read(&e, &c, 1), 1);
    ASSERT_TRUE(drv_->RunUntil([&] { return (seen.all & EV_TIMEOUT) != 0; }, kWaitMs)) << "the third timeout";
    EXPECT_EQ(seen.events, (std::vector<uint32_t>{EV_READ, EV_TIMEOUT}));
    EXPECT_EQ(seen.ticks, (std::vector<uint32_t>{read_at, read_at + 100})) << "counted from the read event";

    NETEND_Close(&e);
    NETEND_FreeBuffers(&e);
    UTCP_Close(l);
}

// A peer that closed its side and stopped reading, with the answer it is
// owed still unsent: the stack reports the close on every tick, but the
// owner hears the end of the input once and no room to send, so the idle
// timeout counts from the last event; an acknowledgement that frees room
// brings the writer back at once, in CLOSEWAIT as before the close.
TEST_F(UtcpRelay, AdapterTimesOutAPeerThatClosedItsSideAndStoppedReading)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    UTCP_TCB* l = StackListener(84);
    ScopedFd k;
    UTCP_TCB* child = AcceptKernel(l, 84, &k, 4096);  // the kernel's window closes while it does not read
    ASSERT_NE(child, nullptr) << "no connection";
    const VCLOCK* clock = drv_->ctx()->clock;
    NETEND e;
    Seen seen;
    ASSERT_EQ(WatchedEndpoint(&e, child, &seen), 0);
    ASSERT_EQ(NETEND_SetIdleTimeout(&e, 1), 0);
    ASSERT_EQ(shutdown(k.get(), SHUT_WR), 0);
    ASSERT_TRUE(drv_->RunUntil([&] { return child->state == UTCP_STATE_CLOSEWAIT && !seen.events.empty(); }, kWaitMs))
        << "the peer's close";
    NETEND_Pump(&e, EV_READ);   // the end of its stream, as the relay reads it
    ASSERT_NE(e.flags & NETEND_F_INPUT_ENDED, 0u);
    const std::string chunk(65536, 'x');
    int taken = 0;
    for (int n; (n = e.ops.write(&e, chunk.data(), (int)chunk.size())) > 0;) {
        taken += n;
    }
    ASSERT_GT(taken, 4096);
    ASSERT_EQ(NETEND_AddPollerEvent(&e, EV_WRITE), 0);   // the owner has more to send
    ASSERT_TRUE(drv_->RunUntil([&] { return NETEND_Unsent(&e) < taken; }, kWaitMs)) << "nothing left";
    seen.Clear();
    const uint32_t quiet_from = clock->now;
    ASSERT_TRUE(drv_->RunUntil([&] { return (seen.all & EV_TIMEOUT) != 0; }, kWaitMs))
        << "no timeout; events seen: " << seen.events.size();
    ASSERT_FALSE(seen.events.empty());
    EXPECT_EQ(seen.events.back(), (uint32_t)EV_TIMEOUT);
    EXPECT_LE(seen.events.size(), 2u) << "an event on every tick";
    EXPECT_LE(seen.ticks.back(), quiet_from + 100 + 10);

    // The peer reads: the room it frees brings the writer back.
    seen.Clear();
    char buf[65536];
    ASSERT_TRUE(drv_->RunUntil(
        [&] {
            while (recv(k.get(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
            }
            return (seen.all & EV_WRITE) != 0;
        },
        kWaitMs))
        << "no room to send after the peer read";
    EXPECT_GT(e.ops.write(&e, chunk.data(), (int)chunk.size()), 0);

    NETEND_Close(&e);
    NETEND_FreeBuffers(&e);
    UTCP_Close(l);
}

// A lingering connection of the stack, which has no half-close, keeps its
// stream open: the linger's deadline is kept on the stack's clock, from
// the linger's start, and no event moves it on; what the connection holds
// unsent is what it sent that the kernel has not acknowledged and what
// waits in its send queue, to the byte.
TEST_F(UtcpRelay, AdapterLingersWithItsStreamOpenOnTheStacksClock)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    UTCP_TCB* l = StackListener(83);
    ScopedFd k;
    UTCP_TCB* child = AcceptKernel(l, 83, &k, 4096);  // the kernel's window stays small while it does not read
    ASSERT_NE(child, nullptr) << "no connection";
    const VCLOCK* clock = drv_->ctx()->clock;
    NETEND e;
    Seen seen;
    ASSERT_EQ(WatchedEndpoint(&e, child, &seen), 0);
    char buf[65536];
    auto kernel_reads_all = [&] {
        return drv_->RunUntil(
            [&] {
                while (recv(k.get(), buf, sizeof(buf), MSG_DONTWAIT) > 0) {
                }
                return NETEND_Unsent(&e) == 0;
            },
            kWaitMs);
    };

    // Sent and not yet acknowledged (the stack has not run since).
    EXPECT_EQ(NETEND_Unsent(&e), 0);
    ASSERT_EQ(e.ops.write(&e, "hello world", 11), 11);
    EXPECT_EQ(NETEND_Unsent(&e), 11);
    ASSERT_TRUE(kernel_reads_all()) << "still unsent: " << NETEND_Unsent(&e);
    // More than the kernel's window: the rest waits in the send queue.
    const std::string chunk(sizeof(buf), 'x');
    int taken = 0;
    for (int n; (n = e.ops.write(&e, chunk.data(), (int)chunk.size())) > 0;) {
        taken += n;
    }
    ASSERT_GT(taken, 4096);
    EXPECT_EQ(NETEND_Unsent(&e), taken);
    ASSERT_TRUE(kernel_reads_all()) << "still unsent: " << NETEND_Unsent(&e);

    // The linger: the stream stays open, the write interest on.
    ASSERT_EQ(NETEND_Linger(&e, 1, 1), 0);
    const uint32_t armed = clock->now;
    EXPECT_EQ(e.flags & (NETEND_F_LINGER | NETEND_F_LINGER_OPEN | NETEND_F_WRITE_SHUT),
              NETEND_F_LINGER | NETEND_F_LINGER_OPEN);
    EXPECT_EQ(child->state, UTCP_STATE_ESTABLISHED) << "the stream was ended";
    EXPECT_NE(child->ev_mask & EV_WRITE, 0u);
    NETEND_DelPollerEvent(&e, EV_WRITE);  // only the read and the deadline from here on
    ASSERT_TRUE(drv_->RunUntil([&] { return clock->now >= armed + 50; }, kWaitMs)) << "the stack's ticks";
    seen.Clear();
    ASSERT_EQ(send(k.get(), "abc", 3, 0), 3);
    ASSERT_TRUE(drv_->RunUntil([&] { return !seen.events.empty(); }, kWaitMs)) << "the read event";
    EXPECT_EQ(seen.events[0], (uint32_t)EV_READ);
    // Dropped past the linger's one byte, up to the count asked for.
    NETEND_DropUnread(&e, 2);
    ASSERT_EQ(e.ops.read(&e, buf, sizeof(buf)), 1);
    EXPECT_EQ(buf[0], 'c');
    EXPECT_EQ(e.ops.read(&e, buf, sizeof(buf)), 0);
    ASSERT_TRUE(drv_->RunUntil([&] { return (seen.all & EV_TIMEOUT) != 0; }, kWaitMs)) << "no deadline";
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[1], (uint32_t)EV_TIMEOUT);
    EXPECT_EQ(seen.ticks[1], armed + 100) << "the deadline moved with the read event";

    NETEND_Close(&e);
    NETEND_FreeBuffers(&e);
    UTCP_Close(l);
}

// The Host capture of the relay service, with the rule of each connection
// read from the map once its server side is connected.
int g_rules_fd = -1;
std::vector<std::string> g_rules_seen;

int CaptureAndLook(NERELAY_CONN* conn, int event, void* data)
{
    int rc = HALVO_CaptureEvent(conn, event, data);
    if (event == VS_EV_BACK_CONNECTED) {
        const int key = NETEND_GetSocket(&conn->server);
        HALVO_RULE rule = {};
        g_rules_seen.push_back(BpfLookup(g_rules_fd, &key, &rule) == 0
                                   ? std::string(rule.host, strnlen(rule.host, sizeof(rule.host)))
                                   : "(none)");
    }
    return rc;
}

// curl in the namespace reaches the relay's user-space TCP service through
// the TUN device, and through the relay nginx on loopback; the request's
// Host is recorded under the server socket's descriptor as the TCP relay
// records it, and goes with the connection.
TEST_F(UtcpRelay, CurlThroughTheServiceReachesNginxAndHostIsRecorded)
{
    TARN_REQUIRE(NginxUnavailableReason());
    TARN_REQUIRE(BpfUnavailableReason());
    BpfInstance bpf;
    ASSERT_GE(bpf.CreateMap("g_tarn_halvo_rules", BPF_MAP_TYPE_HASH, 4, sizeof(HALVO_RULE), 64), 0);
    g_rules_fd = HALVO_CaptureOpenRules(bpf.name().c_str());
    ASSERT_GE(g_rules_fd, 0);
    g_rules_seen.clear();
    NginxPeer nginx("", "location / { return 200 \"host=$host\\n\"; }");
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    ASSERT_NO_FATAL_FAILURE(Start());
    VS* vs = Serve(nginx.port(), CaptureAndLook);
    EXPECT_NE(vs->flags & VS_F_OPEN, 0);
    EXPECT_EQ(vs->bound_port, htons(kServicePort));
    RunResult r = ns_->Exec({"curl", "-sS", "--max-time", "10", "-H", "Host: utcp.test", "http://10.0.1.2/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "host=utcp.test\n");
    ASSERT_TRUE(Until([&] { return Conns() == 0; }));
    EXPECT_EQ(g_rules_seen, std::vector<std::string>{"utcp.test"});
    EXPECT_TRUE(bpf.Keys("g_tarn_halvo_rules").empty()) << "the rule outlived its connection";
    close(g_rules_fd);
}

// An accepted connection holds the client's address and port as the
// kernel's socket has them, and the service's as its local end.
TEST_F(UtcpRelay, ConnectionHoldsTheClientsAndItsOwnAddress)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    ASSERT_NO_FATAL_FAILURE(Start());
    Serve(target.port());
    ScopedFd client(KernelConnect());
    ASSERT_GE(client.get(), 0);
    sockaddr_in me = {};
    socklen_t len = sizeof(me);
    ASSERT_EQ(getsockname(client.get(), (sockaddr*)&me, &len), 0);
    ScopedFd server(ConnectionWaits(target.fd(), kWaitMs) ? target.Accept() : -1);
    ASSERT_GE(server.get(), 0);
    std::lock_guard<std::mutex> lock(events_.m);
    EXPECT_EQ(events_.peer.sin_addr.s_addr, me.sin_addr.s_addr);
    EXPECT_EQ(events_.peer.sin_port, me.sin_port);
    EXPECT_EQ(events_.local.sin_addr.s_addr, htonl(kStack));
    EXPECT_EQ(events_.local.sin_port, htons(kServicePort));
}

// An error on the listener closes the service: its open flag and handle
// are cleared and no client gets in, until the service is opened again.
TEST_F(UtcpRelay, ListenerErrorClosesTheServiceUntilOpenedAgain)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    ASSERT_NO_FATAL_FAILURE(Start());
    VS* vs = Serve(target.port());
    loop_->Paused([&] {
        // As the stack's timers report one: under the state lock, with a
        // reference held across it.
        auto* l = reinterpret_cast<UTCP_TCB*>(vs->listen_handle);
        _utcp_tcb_hold(l);
        _utcp_tcb_lock(l);
        _utcp_error_event(0, l);
        _utcp_tcb_unlock(l);
        _utcp_tcb_release(l);
        return 0;
    });
    EXPECT_EQ(vs->flags & VS_F_OPEN, 0);
    EXPECT_EQ(vs->listen_handle, 0);
    EXPECT_LT(KernelConnect(), 0) << "nobody listens";

    EXPECT_EQ(loop_->Paused([&] { return NERELAY_OpenService(&relay_, vs); }), 0);
    EXPECT_NE(vs->flags & VS_F_OPEN, 0);
    ScopedFd client(KernelConnect());
    ASSERT_GE(client.get(), 0);
    ScopedFd server(ConnectionWaits(target.fd(), kWaitMs) ? target.Accept() : -1);
    ASSERT_GE(server.get(), 0);
    ASSERT_TRUE(WriteAll(client.get(), "ping", 4));
    char got[4];
    SetIoTimeout(server.get(), kWaitMs);
    ASSERT_EQ(recv(server.get(), got, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
}

// An open that fails (a second service on the same address and port; no
// memory for the listener) returns -1 with the failure's line recorded,
// and the service stays closed.
TEST_F(UtcpRelay, FailedOpensAreRecordedAndStayClosed)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    ASSERT_NO_FATAL_FAILURE(Start());
    Serve(target.port());
    struct Case {
        const char* name;
        uint16_t port;
        int allocs_until_failure;
        int line;
    };
    const Case cases[] = {
        {"port taken", kServicePort, -1, 1019},
        {"no memory for the listener", kServicePort + 1, 0, 1014},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VS* vs = AddService(VS_TYPE_UTP, htonl(kStack), htons(c.port), RS_KIND_TCP, INADDR_LOOPBACK, target.port(),
                            RecordCb);
        int line = 0;
        EXPECT_EQ(loop_->Paused([&] {
            ERR_Clear();
            g_allocs_until_failure = c.allocs_until_failure;
            int rc = NERELAY_OpenService(&relay_, vs);
            g_allocs_until_failure = -1;
            line = ERR_GetLine();
            return rc;
        }),
                  -1);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(vs->flags, VS_F_REQUESTED);
    }
    EXPECT_EQ(loop_->Paused([&] { return AppHeld(drv_->ctx()); }), 1) << "only the first listener";
}

// An owner that serves the client itself (a positive result at ACCEPTED,
// with its answer queued): no real server is chosen, and the client ends
// once the answer was sent.
int GreetCb(NERELAY_CONN* conn, int event, void*)
{
    return event == VS_EV_ACCEPTED && _netend_write(&conn->client, "hello\n", 6, 0) == 6 ? 1 : 0;
}

TEST_F(UtcpRelay, OwnerServesTheClientItself)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    ASSERT_NO_FATAL_FAILURE(Start());
    Serve(target.port(), GreetCb);
    ScopedFd client(KernelConnect());
    ASSERT_GE(client.get(), 0);
    EXPECT_EQ(ReadUntilClosed(client.get()), "hello\n");
    EXPECT_FALSE(ConnectionWaits(target.fd(), 0)) << "a real server was connected";
}

// A connection that cannot be made for an accepted client (here: a relay
// without a poller to run it) closes that client at once and nothing else.
TEST_F(UtcpRelay, FailedAcceptClosesTheClientAtOnce)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    ASSERT_NO_FATAL_FAILURE(Start({}, false));
    Serve(target.port());
    ScopedFd client(KernelConnect());
    ASSERT_GE(client.get(), 0);
    EXPECT_TRUE(PeerCloses(client.get(), kWaitMs));
    EXPECT_EQ(loop_->Paused([&] { return Conns(); }), 0);
    EXPECT_TRUE(SeenEvents().empty());
    EXPECT_FALSE(ConnectionWaits(target.fd(), 0));
}

// With worker pollers, a client of the stack is still served on the main
// poller, whose thread drives the stack, so that one thread serves both
// sides of its connection.
TEST_F(UtcpRelay, ClientsStayOnTheThreadThatDrivesTheStack)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    ASSERT_NO_FATAL_FAILURE(Start());
    MYPOLL* worker = MyPoll_Create();  // never run: what it is given is never served
    ASSERT_NE(worker, nullptr);
    ASSERT_EQ(NERELAY_AddWorkerPoller(&relay_, worker), 0);
    Serve(target.port());
    ScopedFd client(KernelConnect());
    ASSERT_GE(client.get(), 0);
    ScopedFd server(ConnectionWaits(target.fd(), kWaitMs) ? target.Accept() : -1);
    ASSERT_GE(server.get(), 0);
    EXPECT_TRUE(loop_->Paused([&] { return relay_.first && relay_.first->poller == p_; }));
    ASSERT_TRUE(WriteAll(client.get(), "ping", 4));
    char got[4];
    SetIoTimeout(server.get(), kWaitMs);
    ASSERT_EQ(recv(server.get(), got, 4, MSG_WAITALL), 4);
    client.Reset();
    EXPECT_TRUE(PeerCloses(server.get(), kWaitMs));
    server.Reset();
    EXPECT_TRUE(Until([&] { return Conns() == 0; }));
    loop_->Paused([&] {
        NERELAY_DelWorkerPoller(&relay_, worker);
        return 0;
    });
    MyPoll_Destroy(worker);
}

// The relay's idle timeout holds for a user-space TCP client: one that
// sends nothing is closed on the 100th tick of the stack's clock after it
// was accepted (one second), not before. The server side is given a longer
// timeout, so that only the client's can end the connection.
int LongServerTimeoutCb(NERELAY_CONN* conn, int event, void* data)
{
    if (event == VS_EV_BACK_CONNECTED) {
        NETEND_SetIdleTimeout(&conn->server, 60);
    }
    return RecordCb(conn, event, data);
}

TEST_F(UtcpRelay, IdleClientIsClosed)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    ASSERT_NO_FATAL_FAILURE(Start());
    events_.clock = drv_->ctx()->clock;
    NERELAY_SetIdleTimeout(&relay_, 1);
    Serve(target.port(), LongServerTimeoutCb);
    ScopedFd client(KernelConnect());
    ASSERT_GE(client.get(), 0);
    ScopedFd server(ConnectionWaits(target.fd(), kWaitMs) ? target.Accept() : -1);
    ASSERT_GE(server.get(), 0);
    EXPECT_TRUE(PeerCloses(client.get(), kWaitMs)) << "the idle client was not closed";
    EXPECT_TRUE(PeerCloses(server.get(), kWaitMs));
    std::lock_guard<std::mutex> lock(events_.m);
    auto tick_of = [&](int event) -> int64_t {
        auto at = std::find(events_.seen.begin(), events_.seen.end(), event);
        return at == events_.seen.end() ? int64_t{-1} : int64_t{events_.ticks[(size_t)(at - events_.seen.begin())]};
    };
    ASSERT_GE(tick_of(VS_EV_ACCEPTED), 0);
    ASSERT_GE(tick_of(VS_EV_CLOSING), 0) << "closed without its callback";
    EXPECT_EQ(tick_of(VS_EV_CLOSING) - tick_of(VS_EV_ACCEPTED), 100);
}

// A client that ends its stream after its request still gets the whole
// answer, sent while its connection waits in CLOSEWAIT, and then the end.
TEST_F(UtcpRelay, HalfClosedClientStillGetsTheAnswer)
{
    constexpr uint64_t kAnswer = 1u << 20;
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    ASSERT_NO_FATAL_FAILURE(Start());
    Serve(target.port(), nullptr);
    ScopedFd client(KernelConnect());
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(WriteAll(client.get(), "question", 8));
    ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
    ScopedFd server(ConnectionWaits(target.fd(), kWaitMs) ? target.Accept() : -1);
    ASSERT_GE(server.get(), 0);
    SetIoTimeout(server.get(), kWaitMs);
    EXPECT_EQ(ReadUntilClosed(server.get()), "question");
    ASSERT_TRUE(WritePattern(server.get(), 3, kAnswer));
    server.Reset();
    EXPECT_EQ(ReadPattern(client.get(), 3, kAnswer + 1, 65536), kAnswer);
    EXPECT_TRUE(PeerCloses(client.get(), kWaitMs));
}

// 10 MB each way through the service, byte for byte, with 5% of the
// packets on the TUN path lost (seeded).
TEST_F(UtcpRelay, TenMegabytesEachWayIntactAtFivePercentLoss)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    Impairment loss;
    loss.loss = 0.05;
    ASSERT_NO_FATAL_FAILURE(Start(loss));
    Serve(target.port(), nullptr);
    ScopedFd client(KernelConnect());
    ASSERT_GE(client.get(), 0);
    ScopedFd server(ConnectionWaits(target.fd(), kWaitMs) ? target.Accept() : -1);
    ASSERT_GE(server.get(), 0);
    SetIoTimeout(client.get(), 30000);
    SetIoTimeout(server.get(), 30000);
    uint64_t down = 0;
    std::thread up([&] { WritePattern(client.get(), 1, kBulk); });
    std::thread serve([&] { WritePattern(server.get(), 2, kBulk); });
    std::thread take([&] { down = ReadPattern(client.get(), 2, kBulk, 65536); });
    EXPECT_EQ(ReadPattern(server.get(), 1, kBulk, 65536), kBulk);
    up.join();
    serve.join();
    take.join();
    EXPECT_EQ(down, kBulk);
    EXPECT_GT(drv_->stats().dropped, 0u);
    shutdown(client.get(), SHUT_WR);
    EXPECT_TRUE(PeerCloses(server.get(), kWaitMs));
    server.Reset();
    EXPECT_TRUE(PeerCloses(client.get(), kWaitMs));
}

namespace {

// Stops reading the client once its bytes hold "STOP", as the Host capture
// does at a refused later head.
int CutAtStop(NERELAY_CONN* conn, int event, void*)
{
    const VBUF* b = &conn->client.rbuf;
    if (event == VS_EV_FRONT_DATA && b->data
        && std::string_view((const char*)b->data + b->offset, b->length).find("STOP") != std::string_view::npos) {
        NETEND_EndInput(&conn->client);
    }
    return 0;
}

}  // namespace

// A client over the stack that the relay stopped reading, and that sent
// more after it: the stack has no half-close, so the client lingers with
// its stream open, what it sends read and dropped, until the stack holds
// nothing of the answer unacknowledged; what it sent is then read and it
// is closed, so that its stream ends with a FIN after every byte of the
// answer, never a reset. The answer waits whole in the stack (the client's
// window is small) before the client reads any of it, while the bytes the
// client sent were dropped; or, 4 MiB of it, is read as it comes, while
// the client sends more than the stack's window holds (and than a
// lingering client may send), which waits unread in the stack until the
// close.
TEST_F(UtcpRelay, AClientTheRelayStoppedReadingGetsTheWholeAnswerThenItsEnd)
{
    constexpr uint64_t kHeldAnswer = 24u << 10;
    struct Row {
        const char* what;
        size_t late;  // bytes sent once the relay stopped reading
        uint64_t answer;
        bool held;  // the client reads only once the answer is in the stack and what it sent dropped
    };
    const Row kRows[] = {
        {"nothing after the cut", 0, kHeldAnswer, true},
        {"4 bytes after the cut", 4, kHeldAnswer, true},
        {"4 bytes after the cut, a 4 MiB answer read as it comes", 4, 4u << 20, false},
        {"just past the byte bound after the cut, a 4 MiB answer read as it comes", NERELAY_LINGER_BYTES + 4096,
         4u << 20, false},
    };
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    ASSERT_NO_FATAL_FAILURE(Start());
    Serve(target.port(), CutAtStop);
    uint64_t seed = 60;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        seed++;
        ScopedFd client(KernelConnect());
        ASSERT_GE(client.get(), 0);
        const int small = 8192;
        setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        ASSERT_TRUE(WriteAll(client.get(), "request STOP", 12));
        ScopedFd server(ConnectionWaits(target.fd(), kWaitMs) ? target.Accept() : -1);
        ASSERT_GE(server.get(), 0);
        SetIoTimeout(server.get(), kWaitMs);
        std::string first(12, '\0');
        ASSERT_EQ(recv(server.get(), first.data(), first.size(), MSG_WAITALL), 12);
        ASSERT_TRUE(Until([&] { return relay_.first && (relay_.first->client.flags & NETEND_F_INPUT_CUT); }));
        const std::string late(row.late, 'z');
        std::thread writer, answer;
        struct JoinAtEnd {
            std::thread& a;
            std::thread& b;
            ~JoinAtEnd()
            {
                for (std::thread* t : {&a, &b}) {
                    if (t->joinable()) {
                        t->join();
                    }
                }
            }
        } join{writer, answer};
        writer = std::thread([&] { WriteAll(client.get(), late.data(), late.size()); });
        answer = std::thread([&] {
            WritePattern(server.get(), seed, row.answer);
            server.Reset();
        });
        if (row.held) {
            ASSERT_TRUE(Until([&] {
                const NERELAY_CONN* c = relay_.first;
                return !c
                       || (!NETEND_IsOpen(&c->server) && c->client.wbuf.length == 0
                           && (c->client.flags & NETEND_F_LINGER)
                           && c->client.linger_left == NERELAY_LINGER_BYTES - row.late);
            })) << "the answer was not handed to the stack, or what the client sent not dropped";
        }
        EXPECT_EQ(ReadPattern(client.get(), seed, row.answer + 1, 65536), row.answer) << "the answer was cut";
        char byte;
        errno = 0;
        EXPECT_EQ(recv(client.get(), &byte, 1, 0), 0) << "no end of the stream after the answer: " << strerror(errno);
        EXPECT_TRUE(Until([&] { return Conns() == 0; })) << "the client was held after its answer was acknowledged";
    }
}

// A client that reads nothing while it sends: the stack holds an answer
// larger than the client's window (the window closes and the stack probes
// it), and the application on the stack reads and drops all that comes,
// through the adapter, when told there is something to read. The stack's
// receive window reopens as the application reads, and the client learns
// of it whatever the state of the stack's own send side: all it sent
// arrives, with the answer still held.
TEST_F(UtcpRelay, ClientThatReadsNothingStillDeliversAllItSendsToAReader)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    UTCP_TCB* l = StackListener(85);
    ScopedFd k;
    UTCP_TCB* child = AcceptKernel(l, 85, &k, 4096);  // the client's window closes while it does not read
    ASSERT_NE(child, nullptr) << "no connection";
    NETEND e;
    Seen seen;
    ASSERT_EQ(WatchedEndpoint(&e, child, &seen), 0);

    const std::string answer(24 << 10, 'a');
    int answered = 0;
    const std::string request(200000, 'r');
    size_t sent = 0;
    size_t received = 0;
    char buf[65536];
    ASSERT_TRUE(drv_->RunUntil(
        [&] {
            if (answered < (int)answer.size()) {
                int n = e.ops.write(&e, answer.data() + answered, (int)answer.size() - answered);
                answered += n > 0 ? n : 0;
            }
            while (sent < request.size()) {
                ssize_t n = send(k.get(), request.data() + sent, request.size() - sent, MSG_DONTWAIT);
                if (n <= 0) {
                    break;
                }
                sent += (size_t)n;
            }
            if (!seen.events.empty()) {
                seen.Clear();
                for (int n; (n = e.ops.read(&e, buf, sizeof(buf))) > 0;) {
                    received += (size_t)n;
                }
            }
            return received == request.size();
        },
        kWaitMs))
        << "received " << received << " of " << request.size() << ", sent " << sent << ", answer taken " << answered
        << ", unsent " << NETEND_Unsent(&e);
    EXPECT_EQ(answered, (int)answer.size());
    EXPECT_GT(NETEND_Unsent(&e), 0) << "the client's window never closed";
    EXPECT_EQ(child->state, UTCP_STATE_ESTABLISHED);

    NETEND_Close(&e);
    NETEND_FreeBuffers(&e);
    UTCP_Close(l);
}
