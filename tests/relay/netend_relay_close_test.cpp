// How the relay's connections end: clients and servers that close or reset,
// idle sides, half-closed streams, and connections that end before they
// relay.
#include "relay_fixture.h"

// ---- Sides that close ----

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
