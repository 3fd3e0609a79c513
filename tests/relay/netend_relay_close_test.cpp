// How the relay's connections end: clients and servers that close or reset,
// idle sides, half-closed streams, and connections that end before they
// relay.
#include "relay_fixture.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "halvo_capture.h"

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

// ---- Clients the relay stopped reading ----

namespace {

// A virtual server's owner that stops reading the client once its bytes
// hold "STOP", as the Host capture does at a refused later head.
int CutAtStop(NERELAY_CONN* conn, int event, void*)
{
    if (event == VS_EV_FRONT_DATA && ClientBytes(conn).find("STOP") != std::string::npos) {
        NETEND_EndInput(&conn->client);
    }
    return 0;
}

}  // namespace

// A client the relay stopped reading is not closed once it has been sent
// the rest of its answer: its stream ends after it, and it lingers. What it
// sent after the relay stopped and what it sends then is dropped, up to
// NERELAY_LINGER_BYTES; the byte after those, its own end, or the deadline
// (NERELAY_LINGER_SECONDS from the start of the linger, whatever comes
// between, or the idle timeout when shorter) closes it, and the
// connection with it.
TEST_F(Relay, ClientTheRelayStoppedReadingLingersWithinItsBounds)
{
    constexpr uint32_t kLinger = NERELAY_LINGER_SECONDS;
    const std::string unread = "unread";   // sent after the relay stopped reading
    const size_t room = NERELAY_LINGER_BYTES - unread.size();
    enum Step { kSend, kEnd, kAdvance };
    struct Action {
        Step step;
        size_t n;      // bytes sent, or seconds that pass
        bool closed;   // the client (and the connection) is closed afterwards
    };
    struct Case {
        const char* what;
        int idle;      // the relay's idle timeout
        std::vector<Action> actions;
    };
    const Case kCases[] = {
        {"it ends its stream", 300, {{kEnd, 0, true}}},
        {"bytes up to the bound are dropped, one more closes it", 300,
         {{kSend, room - 1, false}, {kSend, 1, false}, {kSend, 1, true}}},
        {"the bound in one piece and one more", 300, {{kSend, room + 1, true}}},
        {"the deadline", 300, {{kAdvance, kLinger, false}, {kAdvance, 1, true}}},
        {"the deadline is not moved on by what it sends", 300,
         {{kAdvance, kLinger - 1, false}, {kSend, 10, false}, {kAdvance, 1, false}, {kAdvance, 1, true}}},
        {"an idle timeout shorter than the linger", 5, {{kAdvance, 5, false}, {kAdvance, 1, true}}},
    };
    VS* vs = _vs_add_default_rs_group(&list_, "mem", VS_TYPE_TCP);
    VS_SetEventCallback(vs, CutAtStop);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        NERELAY_SetIdleTimeout(&relay_, c.idle);
        MemConn m;
        ASSERT_NO_FATAL_FAILURE(m.Start(&relay_, vs));
        m.loop.Run();
        m.client.Send("request STOP");
        m.loop.Run();
        m.client.Send(unread);   // never reaches the server
        m.server.Send("answer");
        m.server.EndInput();
        m.loop.Run();
        EXPECT_EQ(m.server.Received(), "request STOP");
        EXPECT_EQ(m.client.Received(), "answer");
        EXPECT_TRUE(m.server.Closed());
        EXPECT_TRUE(m.client.OutputEnded()) << "the client's stream did not end after the answer";
        ASSERT_FALSE(m.client.Closed()) << "closed with its bytes unread";
        EXPECT_TRUE(m.client.Deadline());
        EXPECT_EQ(m.client.Unread(), 0u) << "what it sent was not read";
        for (size_t i = 0; i < c.actions.size(); i++) {
            SCOPED_TRACE(i);
            const Action& a = c.actions[i];
            if (a.step == kSend) {
                m.client.Send(std::string(a.n, 'x'));
            } else if (a.step == kEnd) {
                m.client.EndInput();
            } else {
                m.loop.Advance((uint32_t)a.n);
            }
            m.loop.Run();
            EXPECT_EQ(m.client.Closed(), a.closed);
            EXPECT_EQ(Conns(), a.closed ? 0 : 1);
        }
        EXPECT_EQ(m.client.Received(), "answer");
    }
}

// Whichever side ends first, and whatever ends it, a client that the relay
// stopped reading and that has been handed every byte it is owed lingers:
// its stream ends, what it sent or sends is read and dropped, and it is
// closed when it ends its own stream; never at once with its bytes unread
// (a socket's reset then would throw away the end of its answers). The
// roads: a refused later head or one too long for the buffer once the
// answer was handed over, with the server's stream still open (the Host
// capture then ends the server side, and nothing is left to move); the
// server side idling out after the cut; the server's stream ending before
// the cut.
TEST_F(Relay, AClientTheRelayStoppedReadingLingersWhicheverSideEndsFirst)
{
    const std::string get_a = "GET /a HTTP/1.1\r\nHost: a.test\r\n\r\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const std::string get_b = "GET /b HTTP/1.1\r\nHost: b.test\r\n\r\n";
    const std::string long_head = "GET /c HTTP/1.1\r\nHost: a.test\r\nX: " + std::string(NETEND_BUF_HIGH, 'x');
    struct Case {
        const char* what;
        VS_EVENT_CB cb;
        std::string first;     // the client's first bytes: all that reach the server
        std::string answer;    // the server's answer (its stream stays open)
        bool server_ends;      // the server ends its stream before the client's next bytes
        std::string next;      // the client's next bytes, after the answer reached it
        std::string late;      // sent once the relay stopped reading
        bool server_idles;     // the server side idles out after that
    };
    const Case kCases[] = {
        {"a refused head after the answer was handed over", HALVO_CaptureEvent, get_a, answer, false, get_b, "late",
         false},
        {"a refused head with more bytes after the answer was handed over", HALVO_CaptureEvent, get_a, answer, false,
         get_b + "GET /c HTTP/1.1\r\nHost: a.test\r\nX: ", "", false},
        {"a head too long for the buffer after the answer was handed over", HALVO_CaptureEvent, get_a, answer, false,
         long_head, "late", false},
        {"the server side idles out after the cut", CutAtStop, "request STOP", "answer", false, "", "late", true},
        {"the server's stream ended before the cut", CutAtStop, "request", "answer", true, " STOP", "late", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        VS* vs = _vs_add_default_rs_group(&list_, "mem", VS_TYPE_TCP);
        VS_SetEventCallback(vs, c.cb);
        MemConn m;
        ASSERT_NO_FATAL_FAILURE(m.Start(&relay_, vs));
        m.loop.Run();
        m.client.Send(c.first);
        m.loop.Run();
        ASSERT_EQ(m.server.Received(), c.first);
        m.server.Send(c.answer);
        if (c.server_ends) {
            m.server.EndInput();
        }
        m.loop.Run();
        ASSERT_EQ(m.client.Received(), c.answer);
        m.client.Send(c.next);
        m.loop.Run();
        m.client.Send(c.late);
        m.loop.Run();
        if (c.server_idles) {
            EXPECT_FALSE(m.client.Closed());
            m.conn->server.event_cb(&m.conn->server, EV_TIMEOUT);   // as the poller's scan gives it
            m.loop.Run();
        }
        EXPECT_EQ(m.server.Received(), c.first + (c.cb == CutAtStop ? c.next : ""));
        EXPECT_EQ(m.client.Received(), c.answer);
        EXPECT_TRUE(m.server.Closed());
        EXPECT_FALSE(m.client.Closed()) << "closed with " << m.client.Unread() << " bytes unread: no linger";
        if (m.client.Closed()) {
            continue;
        }
        EXPECT_TRUE(m.client.OutputEnded()) << "its stream did not end after the answer";
        EXPECT_TRUE(m.client.Deadline());
        EXPECT_EQ(m.client.Unread(), 0u) << "what it sent was not read";
        EXPECT_EQ(Conns(), 1);
        m.client.EndInput();
        m.loop.Run();
        EXPECT_TRUE(m.client.Closed());
        EXPECT_EQ(Conns(), 0);
    }
}

// A lingering client that sends more than NERELAY_LINGER_BYTES while its
// transport still holds bytes of its answer unsent (a socket's send queue)
// is read no more, so that it is pushed back, and is not closed then: a
// reset would throw those bytes away. It is closed once nothing is unsent
// (the poller's tick looks), at the deadline whatever is unsent, or when
// it ends its stream (the rest it sent is read up to that end first).
TEST_F(Relay, ALingeringClientPastItsByteBoundClosesOnlyOnceItsAnswerIsAcknowledged)
{
    constexpr uint32_t kLinger = NERELAY_LINGER_SECONDS;
    enum Step { kTick, kAcked, kEnd, kDeadline };
    struct Case {
        const char* what;
        std::vector<Step> steps;   // the last one closes it
    };
    const Case kCases[] = {
        {"closed at the tick after its answer was acknowledged", {kTick, kAcked, kTick}},
        {"closed at the deadline with its answer still unsent", {kTick, kDeadline}},
        {"closed at its end, after the rest of what it sent", {kTick, kEnd}},
    };
    VS* vs = _vs_add_default_rs_group(&list_, "mem", VS_TYPE_TCP);
    VS_SetEventCallback(vs, CutAtStop);
    loop_->Paused([&] {
        UseTestClock();
        return 0;
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        MemConn m;
        ASSERT_NO_FATAL_FAILURE(m.Start(&relay_, vs));
        m.loop.Run();
        m.client.Send("request STOP");
        m.server.Send("answer");
        m.server.EndInput();
        m.loop.Run();
        ASSERT_EQ(m.client.Received(), "answer");
        ASSERT_TRUE(m.client.OutputEnded());
        ASSERT_FALSE(m.client.Closed());
        m.client.SetUnsent(6);   // its answer is not acknowledged yet
        m.client.Send(std::string(NERELAY_LINGER_BYTES + 2 * NETEND_BUF_HIGH, 'x'));
        m.loop.Run();
        EXPECT_FALSE(m.client.Closed()) << "closed past its byte bound with its answer unsent";
        EXPECT_EQ(m.client.Interest() & EV_READ, 0u) << "still read past its byte bound";
        EXPECT_GT(m.client.Unread(), 0u);
        for (size_t i = 0; i < c.steps.size(); i++) {
            SCOPED_TRACE(i);
            switch (c.steps[i]) {
            case kTick:
                ASSERT_TRUE(AdvanceClock(1));
                break;
            case kAcked:
                m.client.SetUnsent(0);
                break;
            case kEnd:
                m.client.EndInput();
                m.loop.Run();
                break;
            case kDeadline:
                m.loop.Advance(kLinger + 1);
                break;
            }
            const bool last = i + 1 == c.steps.size();
            EXPECT_EQ(loop_->Paused([&] { return m.client.Closed(); }), last);
            EXPECT_EQ(Conns(), last ? 0 : 1);
        }
        if (c.steps.back() == kEnd) {
            EXPECT_EQ(m.client.Unread(), 0u) << "closed with what it sent before its end unread";
        }
    }
}

// A client whose transport has no half-close (as a connection of the
// user-space TCP stack) lingers with its stream open: what it sent after
// the relay stopped and what it sends then is read and dropped, up to
// NERELAY_LINGER_BYTES, past which it is read no more. It is closed once
// its transport holds nothing unsent, as the poller's tick or any of its
// events finds it, after what it sent is read, so that its close leaves
// nothing unread (which would be a reset); or at the deadline, whatever
// is unsent.
TEST_F(Relay, AClientWithoutAHalfCloseLingersWithItsStreamOpen)
{
    constexpr uint32_t kLinger = NERELAY_LINGER_SECONDS;
    constexpr size_t kPast = NERELAY_LINGER_BYTES + 2 * NETEND_BUF_HIGH;
    enum Step { kSend, kSendPast, kTick, kAcked, kDeadline };
    struct Case {
        const char* what;
        int unsent;                // of the answer, when the client starts to linger
        std::vector<Step> steps;   // the last one closes it
    };
    const Case kCases[] = {
        {"its answer acknowledged already: closed at once", 0, {}},
        {"closed at the tick once its answer is acknowledged", 6, {kSend, kTick, kAcked, kTick}},
        {"past its byte bound, closed at the tick once its answer is acknowledged", 6,
         {kSendPast, kTick, kAcked, kTick}},
        {"closed at its next event once its answer is acknowledged", 6, {kSend, kAcked, kSend}},
        {"closed at the deadline with its answer unacknowledged", 6, {kSend, kTick, kDeadline}},
    };
    VS* vs = _vs_add_default_rs_group(&list_, "mem", VS_TYPE_TCP);
    VS_SetEventCallback(vs, CutAtStop);
    loop_->Paused([&] {
        UseTestClock();
        return 0;
    });
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        MemConn m;
        m.client.RefuseHalfClose();
        ASSERT_NO_FATAL_FAILURE(m.Start(&relay_, vs));
        auto run = [&] { m.loop.Run(1000); };   // its write interest is ready at every round
        run();
        m.client.Send("request STOP");
        run();
        m.client.Send("late");   // sent after the relay stopped reading
        m.client.SetUnsent(c.unsent);
        m.server.Send("answer");
        m.server.EndInput();
        run();
        ASSERT_EQ(m.client.Received(), "answer");
        EXPECT_FALSE(m.client.OutputEnded());
        EXPECT_EQ(m.client.Unread(), 0u) << "what it sent was not read";
        EXPECT_EQ(loop_->Paused([&] { return m.client.Closed(); }), c.steps.empty());
        if (!c.steps.empty()) {
            EXPECT_TRUE(m.client.Deadline());
        }
        for (size_t i = 0; i < c.steps.size(); i++) {
            SCOPED_TRACE(i);
            switch (c.steps[i]) {
            case kSend:
                m.client.Send("x");
                run();
                break;
            case kSendPast:
                m.client.Send(std::string(kPast, 'x'));
                run();
                EXPECT_EQ(m.client.Interest() & EV_READ, 0u) << "still read past its byte bound";
                EXPECT_GT(m.client.Unread(), 0u);
                break;
            case kTick:
                ASSERT_TRUE(AdvanceClock(1));
                break;
            case kAcked:
                m.client.SetUnsent(0);
                break;
            case kDeadline:
                m.loop.Advance(kLinger + 1);
                break;
            }
            const bool last = i + 1 == c.steps.size();
            EXPECT_EQ(loop_->Paused([&] { return m.client.Closed(); }), last);
            EXPECT_EQ(Conns(), last ? 0 : 1);
        }
        EXPECT_EQ(Conns(), 0);
        if (c.steps.empty() || c.steps.back() != kDeadline) {
            EXPECT_EQ(m.client.Unread(), 0u) << "closed with what it sent unread";
        }
    }
    loop_->Paused([&] {
        MyPoll_SetClock(p_, nullptr);
        return 0;
    });
}

// The relay has handed the whole answer to the client's socket, most of it
// still unsent there (the client's window is small and it reads nothing
// yet), and the server keeps its connection open (keep-alive), when the
// client's next head is refused; a byte comes after it. The relay ends the
// server side, and nothing is left to move: the client lingers, so that
// its socket is not closed with that byte to come, which would reset it
// and throw away the unsent rest of the answer. The client reads every
// byte of the answer, then the end of the stream.
TEST_F(Relay, ARefusedHeadAfterTheAnswerWasHandedOverLeavesTheAnswerWhole)
{
    constexpr size_t kBody = 256u << 10;
    constexpr uint64_t kSeed = 52;
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = Serve(target.port(), 0, RS_KIND_TCP, false);
    VS_SetEventCallback(vs, HALVO_CaptureEvent);
    loop_->Start();
    const std::string get_a = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    ScopedFd client, server;
    ASSERT_NO_FATAL_FAILURE(Relayed(vs, target, get_a, &client, &server, 4096));
    ASSERT_TRUE(WriteAll(server.get(), head.data(), head.size()));
    ASSERT_TRUE(WritePattern(server.get(), kSeed, kBody));
    ASSERT_TRUE(Until([&] {
        const NERELAY_CONN* c = relay_.first;
        return c && HTTP_FrameAnswered(&c->http) && c->server.rbuf.length == 0 && c->client.wbuf.length == 0;
    })) << "the relay did not hand the whole answer to the client's socket";
    const std::string refused = "GET / HTTP/1.1\r\nHost: b.test\r\n\r\n";
    ASSERT_TRUE(WriteAll(client.get(), refused.data(), refused.size()));
    ASSERT_TRUE(Until([&] { return !relay_.first || (relay_.first->client.flags & NETEND_F_INPUT_ENDED); }));
    WriteAll(client.get(), "z", 1);   // (a reset may have come first)

    std::string got(head.size(), '\0');
    ASSERT_EQ(recv(client.get(), got.data(), got.size(), MSG_WAITALL), (ssize_t)got.size());
    EXPECT_EQ(got, head);
    EXPECT_EQ(ReadPattern(client.get(), kSeed, kBody + 1, 4096), kBody) << "the answer was cut";
    EXPECT_TRUE(PeerCloses(server.get(), kWaitMs)) << "the server side was not ended";
    client.Reset();
    EXPECT_TRUE(WaitNoConns());
}

// A poller without a timer tick has no idle timeout either: it holds any
// client for as long as the client stays. A client that the relay stopped
// reading lingers there all the same, with no deadline: the answer under
// way (more than the client's window, held in the relay's socket) reaches
// it whole, then the end of the stream, whatever it sent after the relay
// stopped. It is then held until it ends its stream, or until one of its
// events finds the relay's socket holding nothing unacknowledged; past
// the byte bound it is read no more, and held until it ends.
TEST_F(Relay, APollerWithoutATimerTickLingersWithoutADeadline)
{
    constexpr size_t kBody = 256u << 10;
    constexpr uint64_t kSeed = 53;
    enum End { kEnds, kSendsAByte };
    struct Row {
        const char* what;
        size_t late;   // bytes sent once the relay stopped reading
        End end;       // what the client does once it has read the answer and its end
    };
    const Row kRows[] = {
        {"nothing after the cut, then it ends", 0, kEnds},
        {"a byte after the cut, then it ends", 1, kEnds},
        {"a byte after the cut, then another once the answer was acknowledged", 1, kSendsAByte},
        {"the byte bound after the cut, then it ends", NERELAY_LINGER_BYTES, kEnds},
        {"just past the byte bound after the cut, then it ends", NERELAY_LINGER_BYTES + 4096, kEnds},
    };
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = loop_->Paused([&] {
        MyPoll_ClearTimeout(p_);
        VS* v = Serve(target.port(), 0, RS_KIND_TCP, false);
        VS_SetEventCallback(v, CutAtStop);
        return v;
    });
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        ScopedFd client, server;
        ASSERT_NO_FATAL_FAILURE(Relayed(vs, target, "request STOP", &client, &server, 4096));
        ASSERT_TRUE(Until([&] { return relay_.first && (relay_.first->client.flags & NETEND_F_INPUT_CUT); }));
        // Past the bound the relay reads no more: those bytes are written
        // on a thread of their own, which the relay may push back.
        const std::string late(row.late, 'z');
        std::thread writer([&] { WriteAll(client.get(), late.data(), late.size()); });
        struct JoinAtEnd {
            std::thread& t;
            ~JoinAtEnd()
            {
                if (t.joinable()) {
                    t.join();
                }
            }
        } join{writer};
        ASSERT_TRUE(WritePattern(server.get(), kSeed, kBody));
        server.Reset();
        // The whole answer in the relay's socket, and what the client sent
        // read and dropped (or reading stopped past the bound), before the
        // client reads anything.
        const bool past = row.late > NERELAY_LINGER_BYTES;
        ASSERT_TRUE(Until([&] {
            const NERELAY_CONN* c = relay_.first;
            return !c
                   || (!NETEND_IsOpen(&c->server) && c->client.wbuf.length == 0 && (c->client.flags & NETEND_F_LINGER)
                       && (past ? (c->client.flags & NETEND_F_LINGER_FULL) != 0
                                : c->client.linger_left == NERELAY_LINGER_BYTES - row.late));
        })) << "the answer was not handed over, or what the client sent not dropped";
        writer.join();
        EXPECT_EQ(ReadPattern(client.get(), kSeed, kBody + 1, 4096), kBody) << "the answer was cut";
        char byte;
        errno = 0;
        EXPECT_EQ(recv(client.get(), &byte, 1, 0), 0) << "no end of the stream after the answer: " << strerror(errno);
        EXPECT_EQ(Conns(), 1) << "the client was let go before it did anything";
        if (row.end == kEnds) {
            ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
        } else {
            ASSERT_TRUE(WriteAll(client.get(), "y", 1));
        }
        EXPECT_TRUE(WaitNoConns()) << "the client was held past its end or its acknowledged answer";
    }
}

// A lingering client that ends while its server side still has its bytes
// to send: the client closes, the server side sends them and ends, and the
// connection goes with it (a closed client lingers no more).
TEST_F(Relay, ClientThatEndsWhileLingeringLeavesTheServerSideToFinish)
{
    VS* vs = _vs_add_default_rs_group(&list_, "mem", VS_TYPE_TCP);
    VS_SetEventCallback(vs, CutAtStop);
    MemConn m;
    ASSERT_NO_FATAL_FAILURE(m.Start(&relay_, vs));
    m.loop.Run();
    m.server.SetWriteRoom(0);   // the request waits in the server side
    m.client.Send("request STOP");
    m.server.Send("answer");
    m.server.EndInput();
    m.loop.Run();
    EXPECT_EQ(m.client.Received(), "answer");
    EXPECT_TRUE(m.client.OutputEnded());
    ASSERT_FALSE(m.client.Closed());
    m.client.EndInput();   // the client ends: it closes
    m.loop.Run();
    EXPECT_TRUE(m.client.Closed());
    EXPECT_FALSE(m.server.Closed());
    EXPECT_EQ(Conns(), 1);
    m.server.SetWriteRoom(SIZE_MAX);
    m.loop.Run();
    EXPECT_EQ(m.server.Received(), "request STOP");
    EXPECT_TRUE(m.server.Closed());
    EXPECT_EQ(Conns(), 0) << "the connection outlived both of its sides";
}

namespace {

// Reads one response head from fd, up to its empty line; empty when the
// stream ends or fails first.
std::string ReadHead(int fd)
{
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (recv(fd, &c, 1, 0) != 1) {
            return "";
        }
        head += c;
    }
    return head;
}

// Reads n bytes from fd and checks them against the pattern of seed from
// position from: how many matched, in order, before a mismatch, the end
// of the stream or a failure.
size_t ReadBody(int fd, uint64_t seed, size_t from, size_t n)
{
    std::vector<char> buf(65536);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, buf.data(), std::min(buf.size(), n - got), 0);
        if (r <= 0) {
            return got;
        }
        const std::vector<uint8_t> want = tarn_test::PatternBytes(seed, from + got, (size_t)r);
        if (memcmp(buf.data(), want.data(), (size_t)r) != 0) {
            return got;
        }
        got += (size_t)r;
    }
    return got;
}

}  // namespace

// After a refused later head (another site's, or one too long for the
// buffer), the relay reads the client no more, and ends it once the answer
// under way has reached it. Whatever the client sent after that head
// (nothing, 1 or 1,000 bytes, the rest of the long head, more than a
// lingering client may send), it gets every byte of a 20 MB answer from
// nginx and then the end of the stream. The relay holds the client until
// the linger's deadline, and nothing once it passed: the poller's clock is
// the test's, so the deadline passes when the test moves it. A client
// that sent more than the linger drops is closed earlier, at the tick
// after its socket holds nothing unsent any more.
TEST_F(Relay, AnswerUnderWayReachesTheClientWholeAfterARefusedHead)
{
    TARN_REQUIRE(tarn_test::NginxUnavailableReason());
    constexpr size_t kAnswer = 20u << 20;
    constexpr size_t kHeld = 1u << 20;   // read only once the relay has written the whole answer
    constexpr uint64_t kSeed = 51;
    tarn_test::TempDir www("www");
    ASSERT_TRUE(www.ok());
    const std::vector<uint8_t> body = tarn_test::PatternBytes(kSeed, 0, kAnswer);
    tarn_test::WriteText(www / "big.bin", std::string(body.begin(), body.end()));
    tarn_test::NginxPeer nginx("", std::vector<std::string>{
                                       "server_name a.test; location / { root " + www.path() + "; }",
                                       "server_name b.test; location / { return 200 \"b\\n\"; }"});
    ASSERT_TRUE(nginx.ok()) << nginx.error();
    VS* vs = loop_->Paused([&] {
        UseTestClock();
        VS* v = Serve(nginx.port(), 0, RS_KIND_TCP, false);
        VS_SetEventCallback(v, HALVO_CaptureEvent);
        return v;
    });
    auto cut = [&] { return relay_.first && (relay_.first->client.flags & NETEND_F_INPUT_ENDED); };
    auto handed_over = [&] {
        const NERELAY_CONN* c = relay_.first;
        return !c || (!NETEND_IsOpen(&c->server) && c->server.rbuf.length == 0 && c->client.wbuf.length == 0);
    };

    const std::string get_a = "GET /big.bin HTTP/1.1\r\nHost: a.test\r\n\r\n";
    const std::string get_b = "GET / HTTP/1.1\r\nHost: b.test\r\n\r\n";
    const std::string long_head = "GET / HTTP/1.1\r\nHost: a.test\r\nX-Long: " + std::string(3 * NETEND_BUF_HIGH, 'x');
    struct Row {
        const char* what;
        const std::string& refused;
        size_t late;   // bytes sent once the relay stopped reading
    };
    const Row kRows[] = {
        {"a head for b.test, nothing after it", get_b, 0},
        {"a head for b.test, then a byte", get_b, 1},
        {"a head for b.test, then 1,000 bytes", get_b, 1000},
        {"a head too long for the buffer", long_head, 0},
        {"a head for b.test, then just more than a lingering client may send", get_b, NERELAY_LINGER_BYTES + 4096},
        {"a head for b.test, then 4 MiB", get_b, 4u << 20},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        // What the relay holds between connections: a socket made ahead
        // of the next client's server side, once it has accepted one.
        const int fds = OwnOpenFds() + loop_->Paused([&] { return relay_.spare_fd < 0 ? 1 : 0; });
        ScopedFd client(ConnectLoopback(Port(vs)));
        ASSERT_GE(client.get(), 0);
        SetIoTimeout(client.get(), kWaitMs);
        ASSERT_TRUE(WriteAll(client.get(), get_a.data(), get_a.size()));
        const std::string head = ReadHead(client.get());
        ASSERT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
        ASSERT_TRUE(WriteAll(client.get(), row.refused.data(), row.refused.size()));
        ASSERT_TRUE(Until(cut)) << "the relay still reads the client";
        // Past the linger's bytes the relay reads no more: the late bytes
        // are written on a thread of their own, which the relay pushes back.
        const bool past = row.late > NERELAY_LINGER_BYTES;
        const std::string late(row.late, 'z');
        std::thread writer;
        struct JoinAtEnd {
            std::thread& t;
            ~JoinAtEnd()
            {
                if (t.joinable()) {
                    t.join();
                }
            }
        } join{writer};
        if (past) {
            writer = std::thread([&] { WriteAll(client.get(), late.data(), late.size()); });
        } else {
            ASSERT_TRUE(WriteAll(client.get(), late.data(), late.size()));
        }

        const size_t first = ReadBody(client.get(), kSeed, 0, kAnswer - kHeld);
        if (first != kAnswer - kHeld) {
            ADD_FAILURE() << "the answer was cut after " << first << " bytes";
            continue;
        }
        ASSERT_TRUE(Until(handed_over)) << "the relay did not write the whole answer";
        EXPECT_EQ(ReadBody(client.get(), kSeed, kAnswer - kHeld, kHeld), kHeld) << "the answer was cut";
        char byte;
        errno = 0;
        EXPECT_EQ(recv(client.get(), &byte, 1, 0), 0) << "no end of the stream after the answer: " << strerror(errno);

        if (past) {
            // Closed at the tick once its socket holds nothing unsent, long
            // before the deadline.
            auto acknowledged = [&] {
                const NERELAY_CONN* c = relay_.first;
                int unsent = 0;
                return !c || (ioctl(c->client.fd, SIOCOUTQ, &unsent) == 0 && unsent == 0);
            };
            ASSERT_TRUE(Until(acknowledged)) << "the relay's socket still holds bytes of the answer";
            ASSERT_TRUE(AdvanceClock(1));
            EXPECT_TRUE(WaitNoConns()) << "the client was held once its answer was acknowledged";
        } else {
            ASSERT_TRUE(AdvanceClock(NERELAY_LINGER_SECONDS));
            EXPECT_EQ(Conns(), 1) << "the client was let go before the linger's deadline";
            ASSERT_TRUE(AdvanceClock(1));
            EXPECT_TRUE(WaitNoConns()) << "the client was held past the linger's deadline";
        }
        int now = 0;
        EXPECT_TRUE(tarn_test::WaitFor(kWaitMs, [&] { return (now = OwnOpenFds()) == fds + 1; }, "the relay's sockets to close"))
            << now - fds - 1 << " more";
    }
    loop_->Paused([&] {
        MyPoll_SetClock(p_, nullptr);
        return 0;
    });
}
