// The relay's connection core in this process, with real clients and real
// servers on loopback: the road of one connection, bytes sent on at once,
// endpoints of another kind, and PROXY v2 headers to real servers (nginx
// reads them).
#include "relay_fixture.h"

#include <condition_variable>

#include "lock_probe.h"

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

// ---- Bytes sent on at once by the other side ----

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

// ---- Endpoints of another kind: connections with no sockets ----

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

// ---- Walks over the connections ----

namespace {

std::atomic<int> g_closings{0};

int CountClosings(NERELAY_CONN*, int event, void*)
{
    if (event == VS_EV_CLOSING) {
        g_closings++;
    }
    return 0;
}

}  // namespace

// A walk over the relay's connections holds them while other threads end
// theirs (a worker's connections end on its thread): a connection another
// thread closes leaves the list before anything of it is torn down, which
// waits for the walk. The walk's callback, at the first connection, has
// another thread end the next one, and goes on once that thread has ended
// it or waits for the relay's lock: the walk must then reach that
// connection whole, its close not begun (its CLOSING not told, its buffers
// not freed; a freed one would be read).
TEST_F(Relay, WalkHoldsConnectionsThatOtherThreadsEnd)
{
    VS* vs = _vs_add_default_rs_group(&list_, "mem", VS_TYPE_TCP);
    VS_SetEventCallback(vs, CountClosings);
    g_closings = 0;
    MemConn ended, first;
    ASSERT_NO_FATAL_FAILURE(ended.Start(&relay_, vs));
    ASSERT_NO_FATAL_FAILURE(first.Start(&relay_, vs));   // linked in front of the other
    std::atomic<bool> waits{false}, done{false};
    tarn_test::LockProbe probe(&relay_.mutex.lock);
    probe.OnWait([&] { waits = true; });
    struct Walk {
        std::vector<NERELAY_CONN*> seen;
        std::vector<int> closings;   // CLOSING events told when each was reached
        std::function<void()> at_first;
    } walk;
    std::thread other;
    walk.at_first = [&] {
        other = std::thread([&] {
            ended.client.EndInput();   // both sides end: the connection closes
            ended.server.EndInput();
            ended.loop.Run();
            done = true;
        });
        tarn_test::WaitFor(kWaitMs, [&] { return done || waits; }, "the other thread to end its connection");
    };
    const int rc = NERELAY_ForEachConn(
        &relay_,
        [](NERELAY*, NERELAY_CONN* conn, void* user) {
            auto* w = static_cast<Walk*>(user);
            w->seen.push_back(conn);
            w->closings.push_back(g_closings);
            if (w->seen.size() == 1) {
                w->at_first();
            }
            return 0;
        },
        &walk);
    other.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(walk.seen, (std::vector<NERELAY_CONN*>{first.conn, ended.conn}));
    EXPECT_EQ(walk.closings, (std::vector<int>{0, 0})) << "the walk reached a connection whose close had begun";
    EXPECT_EQ(g_closings, 1);
    EXPECT_TRUE(ended.client.Closed());
    EXPECT_EQ(Conns(), 1);
    first.client.EndInput();
    first.server.EndInput();
    first.loop.Run();
    EXPECT_EQ(Conns(), 0);
}

// A walk's callback may end its own connection; closing it has the
// connections waiting for a descriptor on its poller try again, and one
// whose try fails closes too, on the walk's thread, and would be freed at
// once (no DEFER context). The walk's next connection may be that one:
// the walk never hands its callback a connection that closed, and never
// reads one that was freed (ASan). Whether the waiter comes before or
// after the callback's connection in the walk, every connection still
// linked is seen once.
TEST_F(Relay, WalkCallbackThatEndsItsConnectionNeverReachesOneItsCloseFreed)
{
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = AddService(target.port());
    for (bool waiter_next : {true, false}) {
        SCOPED_TRACE(waiter_next ? "the waiter is the walk's next" : "the waiter came before");
        MemClient waiter, ender, other;
        auto start = [&](MemClient* m, const char* wait_for) {
            events_.wait_for = wait_for;   // "GO": it waits for its client's head
            m->Start(&relay_, vs);
            m->loop.Run();
        };
        events_.back_created_result = 0;
        auto starve = std::make_unique<tarn_test::NoFreeDescriptors>();
        // The list runs from the newest: the one started last comes first.
        start(&other, "GO");
        start(waiter_next ? &waiter : &ender, waiter_next ? "" : "GO");
        if (waiter_next) {
            waiter.client.Send("GET / HTTP/1.1\r\n\r\n");
            waiter.loop.Run();
        }
        start(waiter_next ? &ender : &waiter, waiter_next ? "GO" : "");
        if (!waiter_next) {
            waiter.client.Send("GET / HTTP/1.1\r\n\r\n");
            waiter.loop.Run();
        }
        const bool waits = (waiter.conn->flags & NERELAY_CONN_F_FD_WAIT) != 0;
        starve->Leave(1);                      // one descriptor for the waiter's retry,
        events_.back_created_result = -1;      // whose server side is then refused: it closes
        struct Walk {
            MemClient* ender;
            std::vector<NERELAY_CONN*> seen;
            std::vector<bool> linked;
        } walk{&ender, {}, {}};
        const NERELAY_CONN* ender_conn = ender.conn;
        const NERELAY_CONN* other_conn = other.conn;
        NERELAY_ForEachConn(
            &relay_,
            [](NERELAY*, NERELAY_CONN* conn, void* user) {
                auto* w = static_cast<Walk*>(user);
                w->seen.push_back(conn);
                w->linked.push_back(!(conn->flags & NERELAY_CONN_F_UNLINKED));
                if (conn == w->ender->conn) {
                    w->ender->client.EndInput();   // it ends its own connection
                    w->ender->loop.Run();
                }
                return 0;
            },
            &walk);
        starve.reset();
        EXPECT_TRUE(waits) << "the waiter did not wait for a descriptor";
        EXPECT_TRUE(ender.client.Closed());
        EXPECT_TRUE(waiter.client.Closed()) << "the waiter's retry did not close it";
        EXPECT_EQ(std::count(walk.linked.begin(), walk.linked.end(), false), 0)
            << "the walk handed its callback a connection that had closed";
        EXPECT_EQ(std::count(walk.seen.begin(), walk.seen.end(), ender_conn), 1);
        EXPECT_EQ(std::count(walk.seen.begin(), walk.seen.end(), other_conn), 1);
        other.client.EndInput();
        other.loop.Run();
        EXPECT_EQ(Conns(), 0);
    }
}

namespace {

// Stops a worker's connection at BACK_CREATED until the test lets it go;
// a connection that closes first says so instead.
struct HeldAtCreated {
    std::mutex m;
    std::condition_variable cv;
    bool created = false;
    bool closing = false;
    bool go = false;
};
HeldAtCreated* g_held;

int HoldAtCreated(NERELAY_CONN*, int event, void*)
{
    if (event == VS_EV_CLOSING) {
        std::lock_guard<std::mutex> lock(g_held->m);
        g_held->closing = true;
        g_held->cv.notify_all();
    }
    if (event == VS_EV_BACK_CREATED) {
        std::unique_lock<std::mutex> lock(g_held->m);
        g_held->created = true;
        g_held->cv.notify_all();
        g_held->cv.wait(lock, [] { return g_held->go; });
    }
    return 0;
}

}  // namespace

// The lookup by the server side's four values runs under the relay's lock
// on the main poller's thread, while a worker's connection connects on the
// worker's thread: the worker writes its server side's local name under
// that lock, so that the lookup never reads it half written. The test
// holds the lock as the worker connects: the worker waits for it before
// the name is written, and the connection is found once it is let go.
TEST_F(Relay, AWorkersConnectionWritesItsServerSidesNameUnderTheRelaysLock)
{
    LoopThread* worker = AddWorker();
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = Serve(target.port(), 0, RS_KIND_TCP, false);
    VS_SetEventCallback(vs, HoldAtCreated);
    HeldAtCreated held;
    g_held = &held;
    loop_->Start();
    std::atomic<bool> worker_waits{false};
    tarn_test::LockProbe probe(&relay_.mutex.lock);
    probe.OnWait([&] { worker_waits = worker_waits || std::this_thread::get_id() == worker->id(); });

    ScopedFd client(ConnectLoopback(Port(vs)));
    ASSERT_GE(client.get(), 0);
    ASSERT_TRUE(WriteAll(client.get(), "x", 1));
    {
        std::unique_lock<std::mutex> lock(held.m);
        // Bounded by the relay's own events: the server side is made, or the
        // connection closes.
        held.cv.wait(lock, [&] { return held.created || held.closing; });
        ASSERT_TRUE(held.created) << "the connection closed before its server side was made";
    }
    MUTEX_Lock(&relay_.mutex, "test", __LINE__);
    NERELAY_CONN* conn = relay_.first;
    {
        std::lock_guard<std::mutex> lock(held.m);
        held.go = true;
        held.cv.notify_all();
    }
    tarn_test::WaitFor(kWaitMs, [&] { return worker_waits || conn->server_local_port != 0; },
                       "the worker to wait for the lock or write the name");
    const bool waited = worker_waits;
    const uint16_t port_while_held = conn->server_local_port;
    MUTEX_Unlock(&relay_.mutex);
    EXPECT_TRUE(waited) << "the worker did not wait for the relay's lock";
    EXPECT_EQ(port_while_held, 0) << "the worker wrote the name while the lock was held";

    ScopedFd server(AcceptSoon(target));
    ASSERT_GE(server.get(), 0);
    const NERELAY_CONN* found = nullptr;
    tarn_test::WaitFor(kWaitMs, [&] { return (found = FoundByServerSide(server.get())) != nullptr; },
                       "the connection to be found");
    EXPECT_EQ(found, conn);
    client.Reset();
    server.Reset();
    EXPECT_TRUE(WaitNoConns());
    g_held = nullptr;
}
