// The relay without descriptors to spare: listeners that wait for one,
// clients waiting together, and connections whose server side waits for
// one.
#include "relay_fixture.h"

#include "lock_probe.h"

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
        VS* vs = loop_->Paused([&] {
            if (c.tick_ms < 0) {
                MyPoll_ClearTimeout(p_);
            } else {
                MyPoll_SetTimeout(p_, c.tick_ms);
            }
            if (c.worker) {
                AddWorker();
            }
            return Serve(target.port());
        });
        ScopedFd first(ConnectLoopback(Port(vs)));
        ASSERT_TRUE(WriteAll(first.get(), "1", 1));
        ScopedFd first_server(AcceptSoon(target));
        ASSERT_GE(first_server.get(), 0);

        ScopedFd second(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Taken while the loop stands still: a descriptor its thread holds
        // for a moment would come free after the count, for the client.
        auto starve = loop_->Paused([] { return std::make_unique<NoFreeDescriptors>(); });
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
        if (c.worker) {
            second.Reset();
            second_server.Reset();
            first_server.Reset();
            EXPECT_TRUE(WaitNoConns());
            RemoveWorker();
        }
    }
}

// A listener that finds no descriptor stops reading only while something
// will wake it: on a poller without a tick, a connection of the relay that
// closes. When the last one, on a worker, closes just as the listener
// stops, neither may miss the other. The test forces the order that
// could: the listener has looked at the relay's connections (and given
// the relay's lock back), and before it goes on, the worker's last
// connection closes, to its end.
TEST_F(Relay, ListenerStoppingAsAWorkersLastConnectionClosesIsWoken)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    LoopThread* worker = nullptr;
    VS* vs = loop_->Paused([&] {
        MyPoll_ClearTimeout(p_);
        worker = AddWorker();
        return Serve(target.port());
    });
    ScopedFd first(ConnectLoopback(Port(vs)));
    ASSERT_TRUE(WriteAll(first.get(), "1", 1));
    ScopedFd first_server(AcceptSoon(target));
    ASSERT_GE(first_server.get(), 0);

    tarn_test::LockProbe probe(&relay_.mutex.lock);
    bool first_closed = false;
    ScopedFd second(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto starve = std::make_unique<NoFreeDescriptors>();
    loop_->Paused([&] {
        probe.OnRelease(loop_->id(), [&] {
            first.Reset();   // both directions end: the connection closes on the worker
            first_server.Reset();
            first_closed = tarn_test::WaitFor(kWaitMs, [&] { return Conns() == 0; }, "");
            worker->Paused([] { return 0; });   // and its closing has run to its end
        });
        const sockaddr_in to = tarn_test::SockAddrV4(INADDR_LOOPBACK, Port(vs));
        return connect(second.get(), (const sockaddr*)&to, sizeof(to));
    });
    const bool accepted =
        tarn_test::WaitFor(kWaitMs, [&] { return HasClient(second.get()); }, "the waiting client to be accepted");
    starve.reset();
    EXPECT_TRUE(first_closed) << "the worker's connection did not close";
    ASSERT_TRUE(accepted) << "the listener was left stopped with nothing to wake it";
    ASSERT_TRUE(WriteAll(second.get(), "2", 1));
    ScopedFd second_server(AcceptSoon(target));
    ASSERT_GE(second_server.get(), 0);
    second.Reset();
    second_server.Reset();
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

// Connections waiting on one poller are served in the order they came:
// when one descriptor comes free, the one that waited longest gets it and
// its request reaches its server, while the later one keeps waiting (and
// gets the next). The loop stands still: the test is the poller's thread.
TEST_F(Relay, DescriptorThatComesFreeGoesToTheLongestWaiting)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = AddService(target.port());
    MemClient a, b;
    auto starve = std::make_unique<NoFreeDescriptors>();
    a.Start(&relay_, vs);
    b.Start(&relay_, vs);
    a.client.Send("GET /a HTTP/1.1\r\n\r\n");
    b.client.Send("GET /b HTTP/1.1\r\n\r\n");
    a.loop.Run();   // each tries again as its bytes come: still none
    b.loop.Run();
    const bool both_wait = (a.conn->flags & b.conn->flags & NERELAY_CONN_F_FD_WAIT) != 0;
    starve->Leave(1);
    RunTimeoutProcessors(p_);   // the tick: one descriptor for one of them
    const bool a_connected = NETEND_IsOpen(&a.conn->server) && !(a.conn->flags & NERELAY_CONN_F_FD_WAIT);
    const bool b_waits = (b.conn->flags & NERELAY_CONN_F_FD_WAIT) != 0 && !NETEND_IsOpen(&b.conn->server);
    starve.reset();

    EXPECT_TRUE(both_wait);
    EXPECT_TRUE(a_connected) << "the connection that waited longest did not get the descriptor";
    EXPECT_TRUE(b_waits);
    for (const char* path : {"/a", "/b"}) {
        SCOPED_TRACE(path);
        ScopedFd server(AcceptSoon(target));
        ASSERT_GE(server.get(), 0);
        SetIoTimeout(server.get(), kWaitMs);
        const std::string want = std::string("GET ") + path + " HTTP/1.1\r\n\r\n";
        std::string got(want.size(), '\0');
        ASSERT_EQ(recv(server.get(), got.data(), got.size(), MSG_WAITALL), (ssize_t)got.size());
        EXPECT_EQ(got, want);
        EXPECT_FALSE(ConnectionWaits(target.fd(), 0)) << "both were connected";
        RunTimeoutProcessors(p_);   // descriptors for the next
    }
    a.loop.Advance(NERELAY_IDLE_TIMEOUT + 1);
    b.loop.Advance(NERELAY_IDLE_TIMEOUT + 1);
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
