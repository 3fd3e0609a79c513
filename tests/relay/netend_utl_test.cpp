// Endpoints over real TCP on loopback, pumped by a real poller. The Link
// below joins two endpoints the way a relay connection does: forward mode
// on both, each the other's peer, and one rule for the end of a side.
#include "netend_utl.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "err_utl.h"
#include "loopback_tcp.h"
#include "mem_netend.h"
#include "socket_utl.h"
#include "vclock_utl.h"
#include "wait_for.h"

using tarn_test::LoopbackTcpPair;
using tarn_test::MakeLoopbackTcpPair;
using tarn_test::PatternBytes;
using tarn_test::ReadPattern;
using tarn_test::ScopedFd;
using tarn_test::WritePattern;

namespace {

constexpr int kLinkDone = -1000;

// A broken-pipe signal must end the test process, as it would end the
// service: the default action is set for the test's duration.
class DefaultSigpipe {
public:
    DefaultSigpipe() { old_ = signal(SIGPIPE, SIG_DFL); }
    ~DefaultSigpipe() { signal(SIGPIPE, old_); }

private:
    sighandler_t old_;
};

MYPOLL_FD* Rec(MYPOLL* p, int fd) { return static_cast<MYPOLL_FD*>(DARRAY_Get(p->fds, (uint32_t)fd)); }

// An endpoint of kind socket over fd (which it now owns), in poller p.
void AttachFd(NETEND* e, MYPOLL* p, int fd)
{
    NETEND_Init(e);
    ASSERT_EQ(NETEND_SetKind(e, NETEND_KIND_FD), 0);
    NETEND_SetFd(e, fd);
    e->poller = p;
    Socket_SetNonBlock(fd, 1);
}

// Two endpoints relayed both ways in one poller.
struct Link {
    MYPOLL* p = nullptr;
    NETEND ends[2];           // 0 front, 1 back
    bool done = false;
    int pauses[2] = {0, 0};   // pumps that left a full read buffer with reading stopped
    int end_result[2] = {0, 0};  // the negative pump result, or 1 for error / hang-up bits
    void (*after_pump)(Link* link, int side) = nullptr;
};

void EndSide(Link* l, int side)
{
    NETEND* e = &l->ends[side];
    NETEND* other = &l->ends[1 - side];
    NETEND_Close(e);
    if (!NETEND_IsOpen(other) || (NETEND_GetSendLen(other) == 0 && NETEND_GetRecvLen(e) == 0)) {
        NETEND_Close(other);
        NETEND_FreeBuffers(&l->ends[0]);
        NETEND_FreeBuffers(&l->ends[1]);
        l->done = true;
    }
    MyPoll_BreakDispatch(l->p);
    if (l->after_pump) {
        l->after_pump(l, side);
    }
}

int LinkCb(MYPOLL* p, int fd, uint32_t events, MYPOLL_USER_HANDLE* h)
{
    Link* l = static_cast<Link*>(h->ptr[0]);
    int side = (int)h->u64[1];
    NETEND* e = &l->ends[side];
    if (!(events & EV_CLOSE_MASK)) {
        int rc = NETEND_Pump(e, events);
        if (rc >= 0) {
            MYPOLL_FD* rec = Rec(p, fd);
            if (e->rbuf.length >= e->rbuf_high && rec && !(rec->events & EV_READ)) {
                l->pauses[side]++;
            }
            if (l->after_pump) {
                l->after_pump(l, side);
            }
            return 0;
        }
        l->end_result[side] = rc;
    } else {
        l->end_result[side] = 1;
    }
    EndSide(l, side);
    return l->done ? kLinkDone : 0;
}

// front_fd and back_fd become the endpoints' sockets.
void StartLink(Link* l, MYPOLL* p, int front_fd, int back_fd)
{
    l->p = p;
    const int fds[2] = {front_fd, back_fd};
    for (int side = 0; side < 2; side++) {
        AttachFd(&l->ends[side], p, fds[side]);
    }
    for (int side = 0; side < 2; side++) {
        l->ends[side].peer = &l->ends[1 - side];
        MYPOLL_USER_HANDLE h = {};
        h.ptr[0] = l;
        h.u64[1] = (uint64_t)side;
        ASSERT_EQ(MyPoll_SetEvent(p, fds[side], EV_READ | EV_WRITE, LinkCb, &h), 0);
        NETEND_SetForwardMode(&l->ends[side], 1);
    }
}

// Small socket buffers on every socket of a test connection, so that a
// slow reader backs up into the endpoints quickly.
constexpr int kSmallBuf = 16384;

class Endpoint : public ::testing::Test {
protected:
    void SetUp() override
    {
        VCLOCK_InitTscRate();
        p_ = MyPoll_Create();
        ASSERT_NE(p_, nullptr);
    }
    void TearDown() override { MyPoll_Destroy(p_); }
    MYPOLL* p_ = nullptr;
};

}  // namespace

// ---- Relaying over TCP ----

// client A <-> front endpoint | back endpoint <-> server B. Both peers
// write 10 MB and read 10 MB at once, reading slowly in small reads, so
// that each read buffer fills, stops reading and resumes many times.
TEST_F(Endpoint, TenMegabytesEachWayByteExactWithSlowReaders)
{
    DefaultSigpipe sigpipe;
    constexpr uint64_t kTotal = 10u << 20;
    LoopbackTcpPair front = MakeLoopbackTcpPair(kSmallBuf);
    LoopbackTcpPair back = MakeLoopbackTcpPair(kSmallBuf);
    ASSERT_TRUE(front.ok() && back.ok());
    ScopedFd a = std::move(front.client);
    ScopedFd b = std::move(back.accepted);
    Link link;
    StartLink(&link, p_, front.accepted.Release(), back.client.Release());

    uint64_t a_got = 0, b_got = 0;
    bool a_sent = false, b_sent = false;
    std::thread a_writer([&] { a_sent = WritePattern(a.get(), 1, kTotal); });
    std::thread b_writer([&] { b_sent = WritePattern(b.get(), 2, kTotal); });
    std::thread a_reader([&] { a_got = ReadPattern(a.get(), 2, kTotal, 1000, 8); });
    std::thread b_reader([&] { b_got = ReadPattern(b.get(), 1, kTotal, 1000, 8); });
    std::thread closer([&] {
        a_writer.join();
        a_reader.join();
        a.Reset();
        b_writer.join();
        b_reader.join();
        b.Reset();
    });
    EXPECT_EQ(MyPoll_Run(p_), kLinkDone);
    closer.join();

    EXPECT_TRUE(a_sent);
    EXPECT_TRUE(b_sent);
    EXPECT_EQ(a_got, kTotal);
    EXPECT_EQ(b_got, kTotal);
    EXPECT_GT(link.pauses[0], 0);
    EXPECT_GT(link.pauses[1], 0);
    EXPECT_TRUE(link.done);
}

namespace {

// Runs the link's callbacks for whatever its sockets are ready for, by
// their registered interest, until nothing is ready; in each round the
// first side's callback runs first. Returns the number of callbacks run.
int PumpUntilQuiet(Link* l, int first)
{
    int calls = 0;
    while (!l->done) {
        pollfd pfds[2];
        int sides[2];
        nfds_t n = 0;
        for (int side : {first, 1 - first}) {
            MYPOLL_FD* rec = NETEND_IsOpen(&l->ends[side]) ? Rec(l->p, l->ends[side].fd) : nullptr;
            if (rec) {
                short want = (short)(((rec->events & EV_READ) ? POLLIN : 0) | ((rec->events & EV_WRITE) ? POLLOUT : 0));
                pfds[n] = {l->ends[side].fd, want, 0};
                sides[n++] = side;
            }
        }
        if (n == 0 || poll(pfds, n, 0) <= 0) {
            return calls;
        }
        for (nfds_t i = 0; i < n && !l->done; i++) {
            const short r = pfds[i].revents;
            if (!r || !NETEND_IsOpen(&l->ends[sides[i]])) {
                continue;
            }
            uint32_t events = ((r & POLLIN) ? EV_READ : 0u) | ((r & POLLOUT) ? EV_WRITE : 0u)
                              | ((r & POLLERR) ? EV_ERROR : 0u) | ((r & POLLHUP) ? EV_HANGUP : 0u);
            int fd = l->ends[sides[i]].fd;
            LinkCb(l->p, fd, events, MyPoll_GetUserHandle(l->p, fd));
            calls++;
        }
    }
    return calls;
}

uint64_t g_held_at_close;
int g_closing_side;

void NoteHeld(Link* l, int side)
{
    if (side == g_closing_side && l->end_result[side] != 0 && g_held_at_close == UINT64_MAX) {
        g_held_at_close = NETEND_GetRecvLen(&l->ends[side]) + NETEND_GetSendLen(&l->ends[1 - side]);
    }
}

}  // namespace

// One peer writes and closes while the other reads behind it. The pumps
// run in this thread until nothing is ready, the closing side's first
// when both are; the reader takes 4 KB only then, so the relay stays full.
// The closing side's endpoint ends (-31) while the other endpoint still
// holds bytes; that one sends them all, then ends (-18), and its peer
// reads every byte and then the end of the stream.
// Whether bytes are still held when the end is read depends on how the
// total falls into the sends (a side sends its write buffer and what it
// would pull next in one call), so several totals run: every one must
// arrive whole, and at least one must meet its end with bytes held.
TEST_F(Endpoint, PeerThatClosesWithBytesQueuedLosesNothing)
{
    DefaultSigpipe sigpipe;
    for (int closing_side : {0, 1}) {
        SCOPED_TRACE(closing_side ? "server closes" : "client closes");
        int held_runs = 0;
        for (uint64_t total : {256u << 10, 262u << 10, 264u << 10, 270u << 10, 280u << 10, 300u << 10}) {
            SCOPED_TRACE(total);
            g_closing_side = closing_side;
            g_held_at_close = UINT64_MAX;
            LoopbackTcpPair front = MakeLoopbackTcpPair(kSmallBuf);
            LoopbackTcpPair back = MakeLoopbackTcpPair(kSmallBuf);
            ASSERT_TRUE(front.ok() && back.ok());
            ScopedFd peers[2] = {std::move(front.client), std::move(back.accepted)};
            ScopedFd& writer = peers[closing_side];
            ScopedFd& reader = peers[1 - closing_side];
            Link link;
            link.after_pump = NoteHeld;
            StartLink(&link, p_, front.accepted.Release(), back.client.Release());

            const std::vector<uint8_t> data = PatternBytes(7, 0, total);
            std::vector<uint8_t> got;
            uint64_t written = 0;
            for (int round = 0; round < 1000000 && !link.done; round++) {
                ssize_t w = 0;
                if (written < total) {
                    w = send(writer.get(), data.data() + written, total - written, MSG_DONTWAIT | MSG_NOSIGNAL);
                    written += w > 0 ? (uint64_t)w : 0;
                } else if (writer.get() >= 0) {
                    writer.Reset();
                }
                if (PumpUntilQuiet(&link, closing_side) == 0 && w <= 0) {
                    uint8_t buf[4096];
                    ssize_t r = recv(reader.get(), buf, sizeof(buf), MSG_DONTWAIT);
                    got.insert(got.end(), buf, buf + (r > 0 ? r : 0));
                }
            }
            ASSERT_TRUE(link.done);
            std::string rest = tarn_test::ReadUntilClosed(reader.get());
            got.insert(got.end(), rest.begin(), rest.end());
            EXPECT_EQ(written, total);
            EXPECT_TRUE(got == data) << got.size() << " bytes arrived of " << total;
            EXPECT_EQ(link.end_result[closing_side], -31);
            EXPECT_NE(g_held_at_close, UINT64_MAX);
            // With nothing held, the fixture closes both sides at once and
            // the other side has no end of its own to give.
            if (g_held_at_close > 0 && g_held_at_close != UINT64_MAX) {
                EXPECT_EQ(link.end_result[1 - closing_side], -18);
                held_runs++;
            }
        }
        EXPECT_GT(held_runs, 0) << "no total met its end with bytes held";
    }
}

// The end of a side (-18) comes only once its own write buffer is empty
// and the closed peer has nothing left that may be taken: bytes the peer
// received before it closed are pulled and sent first. Bytes its receive
// step still holds back (an incomplete header) can never be released.
TEST_F(Endpoint, SideEndsOnlyWhenItsClosedPeerHasNothingLeftToGive)
{
    struct Case {
        const char* what;
        bool peer_closed;
        uint64_t peer_bytes;
        bool peer_pending;
        uint64_t sent;      // what reaches this side's socket peer
        int final_result;   // of the pump once nothing more moves
    };
    const Case cases[] = {
        {"closed peer with received bytes", true, 5000, false, 5000, -18},
        {"closed peer, nothing received", true, 0, false, 0, -18},
        {"closed peer holding back a partial header", true, 7, true, 0, -18},
        {"open peer with received bytes", false, 5000, false, 5000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackTcpPair t = MakeLoopbackTcpPair();
        ASSERT_TRUE(t.ok());
        NETEND e, peer;
        AttachFd(&e, p_, t.accepted.Release());
        ASSERT_EQ(MyPoll_SetEvent(p_, e.fd, EV_READ | EV_WRITE, nullptr, nullptr), 0);
        NETEND_SetForwardMode(&e, 1);
        NETEND_Init(&peer);
        e.peer = &peer;
        std::vector<uint8_t> bytes = PatternBytes(11, 0, c.peer_bytes);
        if (!bytes.empty()) {
            ASSERT_TRUE(NETEND_TakeBuf(&peer.rbuf));
            memcpy(peer.rbuf.data, bytes.data(), bytes.size());
        }
        peer.rbuf.length = c.peer_bytes;
        peer.flags |= (c.peer_closed ? NETEND_F_CLOSED : 0) | (c.peer_pending ? NETEND_F_RECV_PENDING : 0);

        int rc = 0;
        for (int i = 0; i < 4 && rc == 0; i++) {
            rc = NETEND_Pump(&e, EV_WRITE);
        }
        EXPECT_EQ(rc, c.final_result);
        EXPECT_EQ(NETEND_GetSendLen(&e), 0u);
        NETEND_Close(&e);
        std::string got = tarn_test::ReadUntilClosed(t.client.get());
        EXPECT_EQ(got.size(), c.sent);
        EXPECT_TRUE(std::vector<uint8_t>(got.begin(), got.end())
                    == std::vector<uint8_t>(bytes.begin(), bytes.begin() + (long)got.size()));
        NETEND_FreeBuffers(&e);
        NETEND_FreeBuffers(&peer);
    }
}

// The client stops reading and is killed (SO_LINGER 0) while the server
// keeps sending: the front endpoint's sends hit a reset peer. The process
// gets no broken-pipe signal and the connection ends.
TEST_F(Endpoint, PeerKilledWithLingerZeroClosesTheEndpointWithoutASignal)
{
    DefaultSigpipe sigpipe;
    LoopbackTcpPair front = MakeLoopbackTcpPair(kSmallBuf);
    LoopbackTcpPair back = MakeLoopbackTcpPair(kSmallBuf);
    ASSERT_TRUE(front.ok() && back.ok());
    static ScopedFd a;
    a = std::move(front.client);
    ScopedFd b = std::move(back.accepted);
    Link link;
    link.after_pump = [](Link* l, int side) {
        // The front endpoint has backed up: the client is not reading.
        if (side == 0 && a.get() >= 0 && NETEND_GetSendLen(&l->ends[0]) >= NETEND_BUF_HIGH) {
            tarn_test::ResetClose(a);
        }
    };
    StartLink(&link, p_, front.accepted.Release(), back.client.Release());
    std::thread w([&] { WritePattern(b.get(), 3, 64u << 20); });  // ends when the relay lets go
    EXPECT_EQ(MyPoll_Run(p_), kLinkDone);
    b.Reset();
    w.join();
    EXPECT_EQ(a.get(), -1);
    EXPECT_NE(link.end_result[0], 0);
    EXPECT_TRUE(link.done);
}

// The same reset seen by the pump itself: each send to the reset peer
// fails (ECONNRESET, then EPIPE) with a negative result, never a signal.
TEST_F(Endpoint, SendToAResetPeerFailsWithoutASignal)
{
    DefaultSigpipe sigpipe;
    LoopbackTcpPair t = MakeLoopbackTcpPair();
    ASSERT_TRUE(t.ok());
    NETEND e;
    AttachFd(&e, p_, t.accepted.Release());
    ASSERT_EQ(MyPoll_SetEvent(p_, e.fd, EV_READ | EV_WRITE, nullptr, nullptr), 0);
    std::vector<uint8_t> bytes = PatternBytes(1, 0, 1000);
    ASSERT_EQ(_netend_write(&e, bytes.data(), (int)bytes.size(), 0), 1000);
    tarn_test::ResetClose(t.client);
    pollfd pfd = {e.fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, tarn_test::kDeadlineMs), 1);  // the reset has arrived

    int first = NETEND_Pump(&e, EV_WRITE);
    EXPECT_LT(first, 0);
    ASSERT_EQ(_netend_write(&e, bytes.data(), 10, 0), 10);
    int second = NETEND_Pump(&e, EV_WRITE);
    EXPECT_LT(second, 0);
    EXPECT_TRUE(first == -ECONNRESET || first == -EPIPE) << first;
    EXPECT_EQ(second, -EPIPE);
    EXPECT_TRUE(e.flags & NETEND_F_FAILED);
    NETEND_Close(&e);
    NETEND_FreeBuffers(&e);
}

// ---- The end of a stream, and shutting the write side ----

namespace {
void IgnoreEvents(NETEND*, uint32_t) {}

// An endpoint over an in-memory stream whose far end the test plays, with
// a peer that has no transport.
struct MemEnd {
    tarn_test::MemLoop loop;
    tarn_test::MemStream far{&loop};
    NETEND e;
    NETEND peer;
    explicit MemEnd(bool two_piece = false)
    {
        NETEND_Init(&e);
        NETEND_Init(&peer);
        e.peer = &peer;
        far.Attach(&e, two_piece);
    }
    ~MemEnd()
    {
        NETEND_FreeBuffers(&e);
        NETEND_FreeBuffers(&peer);
    }
};
}  // namespace

// The end of the stream is read once (-31): the endpoint is then never read
// again and never asks for reading again, while it can still send. A
// shutdown ends its writing for good, once.
TEST_F(Endpoint, EndOfStreamIsReadOnceAndShutdownEndsWriting)
{
    MemEnd m;
    tarn_test::MemStream& far = m.far;
    NETEND& e = m.e;
    NETEND& peer = m.peer;
    ASSERT_EQ(NETEND_Watch(&e, EV_READ | EV_WRITE, IgnoreEvents, nullptr), 0);
    far.Send("abc");
    far.EndInput();

    EXPECT_EQ(NETEND_Pump(&e, EV_READ), 0);
    EXPECT_EQ(NETEND_GetRecvLen(&e), 3u);
    EXPECT_EQ(NETEND_Pump(&e, EV_READ), -31);
    EXPECT_TRUE(e.flags & NETEND_F_INPUT_ENDED);
    EXPECT_FALSE(e.flags & NETEND_F_FAILED);   // an end, not a failure
    EXPECT_EQ(far.Interest() & EV_READ, 0u);
    far.Send("late");
    EXPECT_EQ(NETEND_Pump(&e, EV_READ), 0);
    EXPECT_EQ(far.Unread(), 4u);  // not read
    EXPECT_EQ(NETEND_AddPollerEvent(&e, EV_READ | EV_WRITE), 0);
    EXPECT_EQ(far.Interest(), (uint32_t)EV_WRITE);
    char out[8];
    EXPECT_EQ(NETEND_Read(&e, out, sizeof(out)), 3);  // what came before the end is still taken
    EXPECT_EQ(far.Interest(), (uint32_t)EV_WRITE);

    ASSERT_EQ(_netend_write(&e, "xyz", 3, 0), 3);
    EXPECT_EQ(NETEND_Pump(&e, EV_WRITE), 0);
    EXPECT_EQ(far.Received(), "xyz");
    EXPECT_EQ(NETEND_Shutdown(&e), 0);
    EXPECT_TRUE(far.OutputEnded());
    EXPECT_EQ(e.flags & (NETEND_F_WRITE_SHUT | NETEND_F_WRITE_STOPPED), NETEND_F_WRITE_SHUT | NETEND_F_WRITE_STOPPED);
    EXPECT_EQ(far.Interest(), 0u);
    EXPECT_EQ(NETEND_AddPollerEvent(&e, EV_WRITE), 0);
    EXPECT_EQ(far.Interest(), 0u);
    EXPECT_EQ(NETEND_Shutdown(&e), 0);  // once

    NETEND_Close(&e);
    EXPECT_TRUE(far.Closed());
    EXPECT_EQ(NETEND_Shutdown(&peer), -34);  // no operations
}

// ---- What the receive step lets pass ----

namespace {
// What the hook below lets pass of the buffered bytes, and whether the rest
// waits for more of them.
uint32_t g_pass;
bool g_waits;

int PassHook(NETEND* e)
{
    NETEND_SetPass(e, g_pass, g_waits);
    return g_waits ? 1 : 0;
}
}  // namespace

// A receive hook may let a count of bytes at the front pass and hold the
// rest back: only those are read or forwarded, and each taken byte comes
// off the count. Held bytes that wait for more of the stream are dropped
// when it ends (they can never be completed); held bytes that wait for
// something else stay. A full buffer stops reading while something of it
// may still pass. Ending the input drops what is held and reads no more.
TEST_F(Endpoint, PassCountHoldsTheRestBack)
{
    struct Case {
        const char* what;
        uint32_t pass;
        bool waits;
        bool end;                // the stream ends after the bytes
        bool end_input;          // the owner ends the input after the read
        std::string forwarded;   // all that NETEND_Forward moves
        uint64_t left;           // bytes still buffered then
        int last_pump;           // of the pump after the read
    };
    const std::string kBytes = "GET / HTTP/1.1\r\n\r\nGET /2";   // 24 bytes, a head of 18
    const Case kCases[] = {
        {"everything passes by default", NETEND_PASS_ALL, false, false, false, kBytes, 0, 0},
        {"a waiting hook holds everything by default", NETEND_PASS_ALL, true, false, false, "", 24, 0},
        {"a part passes, the rest waits", 18, true, false, false, kBytes.substr(0, 18), 6, 0},
        {"the rest waits, then the stream ends", 18, true, true, false, kBytes.substr(0, 18), 0, -31},
        {"held without waiting, then the stream ends", 18, false, true, false, kBytes.substr(0, 18), 6, -31},
        {"nothing passes, then the stream ends", 0, true, true, false, "", 0, -31},
        {"the owner ends the input", 18, true, false, true, kBytes.substr(0, 18), 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        MemEnd m;
        tarn_test::MemStream& far = m.far;
        NETEND& e = m.e;
        NETEND& peer = m.peer;
        NETEND_SetRecvHook(&e, PassHook);
        g_pass = c.pass;
        g_waits = c.waits;
        far.Send(kBytes);
        if (c.end) {
            far.EndInput();
        }
        ASSERT_EQ(NETEND_Pump(&e, EV_READ), 0);
        if (c.end_input) {
            NETEND_EndInput(&e);
            EXPECT_TRUE(e.flags & NETEND_F_INPUT_ENDED);
            far.Send("more");
        }
        EXPECT_EQ(NETEND_Pump(&e, EV_READ), c.last_pump);
        std::string forwarded;
        while (NETEND_Forward(&e, &peer, 4) > 0) {
            forwarded.append((const char*)peer.wbuf.data + peer.wbuf.offset, peer.wbuf.length);
            peer.wbuf.length = peer.wbuf.offset = 0;
        }
        EXPECT_EQ(forwarded, c.forwarded);
        EXPECT_EQ(NETEND_GetRecvLen(&e), c.left);
        EXPECT_EQ(NETEND_GetPassLen(&e), 0u);
        if (c.pass != NETEND_PASS_ALL && !c.end && !c.end_input) {
            EXPECT_EQ(e.rbuf_pass, 0u) << "the count goes down with each byte taken";
        }
        char out[8];
        EXPECT_EQ(NETEND_Read(&e, out, sizeof(out)), 0);
    }
}

// A full buffer whose front may pass is not a receive that can never
// complete: reading stops until it drains. With nothing that may pass it is.
TEST_F(Endpoint, FullBufferWithBytesThatMayPassStopsReading)
{
    for (uint32_t pass : {100u, 0u}) {
        SCOPED_TRACE(pass);
        MemEnd m;
        tarn_test::MemStream& far = m.far;
        NETEND& e = m.e;
        NETEND& peer = m.peer;
        ASSERT_EQ(NETEND_Watch(&e, EV_READ, IgnoreEvents, nullptr), 0);
        NETEND_SetRecvHook(&e, PassHook);
        g_pass = pass;
        g_waits = true;
        far.Send(std::string(9000, 'x'));
        EXPECT_EQ(NETEND_Pump(&e, EV_READ), pass ? 0 : -15);
        EXPECT_EQ(NETEND_GetRecvLen(&e), 8192u);
        EXPECT_EQ(far.Interest() & EV_READ, pass ? 0u : (uint32_t)EV_READ);
        EXPECT_EQ(NETEND_Forward(&e, &peer, 8192), (int)pass);
        EXPECT_EQ(far.Interest() & EV_READ, (uint32_t)EV_READ);   // room again, or never stopped
    }
}

// ---- Forwarding ----

TEST_F(Endpoint, ForwardMovesOnlyWhatFits)
{
    struct Case {
        const char* what;
        uint64_t src_bytes;
        uint64_t dst_offset;   // where the target's queued data starts
        uint64_t dst_length;
        uint32_t limit;
        bool src_pending;
        int moved;
    };
    const Case cases[] = {
        {"room after data near the end", 1000, 8000, 150, 8192, false, 42},
        {"limit below the room", 1000, 0, 0, 300, false, 300},
        {"all of the source", 500, 0, 100, 8192, false, 500},
        {"target full to its end", 500, 100, 8092, 8192, false, 0},
        {"source held back by its receive step", 500, 0, 0, 8192, true, 0},
        {"empty source", 0, 0, 0, 8192, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NETEND src, dst;
        NETEND_Init(&src);
        NETEND_Init(&dst);
        std::vector<uint8_t> in = PatternBytes(5, 0, c.src_bytes);
        ASSERT_TRUE(NETEND_TakeBuf(&src.rbuf));
        ASSERT_TRUE(NETEND_TakeBuf(&dst.wbuf));
        if (!in.empty()) {
            memcpy(src.rbuf.data, in.data(), in.size());
        }
        src.rbuf.length = c.src_bytes;
        if (c.src_pending) {
            src.flags |= NETEND_F_RECV_PENDING;
        }
        memset(dst.wbuf.data, 0xEE, dst.wbuf.capacity);
        dst.wbuf.offset = c.dst_offset;
        dst.wbuf.length = c.dst_length;

        EXPECT_EQ(NETEND_Forward(&src, &dst, c.limit), c.moved);
        EXPECT_EQ(dst.wbuf.length, c.dst_length + (uint64_t)c.moved);
        EXPECT_EQ(dst.wbuf.capacity, (uint64_t)NETEND_BUF_HIGH);  // never grown
        EXPECT_EQ(src.rbuf.length, c.src_bytes - (uint64_t)c.moved);
        if (c.moved) {
            EXPECT_EQ(0, memcmp(dst.wbuf.data + c.dst_offset + c.dst_length, in.data(), (size_t)c.moved));
        }
        if (src.rbuf.length) {
            EXPECT_EQ(0, memcmp(src.rbuf.data + src.rbuf.offset, in.data() + c.moved, src.rbuf.length));
        }
        NETEND_FreeBuffers(&src);
        NETEND_FreeBuffers(&dst);
    }
    EXPECT_EQ(NETEND_Forward(nullptr, nullptr, 1), -1);
}

// A transport that sends two pieces in one call gets, behind the bytes of
// its write buffer, those that the forward step would pull from the peer
// next, in the same write: the stream is the one that forwarding and a
// second write would send. What it does not take stays where it was, and
// what stays in the peer is pulled in as before. Bytes the peer's receive
// step holds back, or any at all while writing is stopped or outside
// forward mode, are not sent; an empty write buffer pulls them in first.
TEST_F(Endpoint, SendTakesWhatTheForwardStepWouldPullInTheSameWrite)
{
    struct Case {
        const char* what;
        bool two_piece;
        uint32_t own;         // bytes in the write buffer
        uint32_t peer;        // bytes in the peer's read buffer
        uint32_t pass;        // of them that may pass
        uint32_t flags;       // of the endpoint
        size_t room;          // what the transport takes
        uint32_t received;    // bytes sent by the pump, a prefix of own + peer
        int calls;
    };
    constexpr uint32_t kAll = NETEND_PASS_ALL;
    constexpr uint32_t kFwd = NETEND_F_FORWARD;
    const Case kCases[] = {
        {"both pieces in one call", true, 8192, 8192, kAll, kFwd, SIZE_MAX, 16384, 1},
        {"an empty write buffer pulls first", true, 0, 5000, kAll, kFwd, SIZE_MAX, 0, 0},
        {"one piece per call without the operation", false, 8192, 8192, kAll, kFwd, SIZE_MAX, 8192, 1},
        {"a part of the own bytes", true, 8192, 8192, kAll, kFwd, 3000, 3000, 1},
        {"all own bytes and a part of the peer's", true, 4000, 8192, kAll, kFwd, 9000, 9000, 1},
        {"only what may pass", true, 100, 8192, 18, kFwd, SIZE_MAX, 118, 1},
        {"nothing of a peer that holds all back", true, 100, 8192, 0, kFwd, SIZE_MAX, 100, 1},
        {"the own bytes alone outside forward mode", true, 100, 8192, kAll, 0, SIZE_MAX, 100, 1},
        {"a full transport", true, 100, 8192, kAll, kFwd, 0, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        MemEnd m(c.two_piece);
        NETEND& e = m.e;
        NETEND& peer = m.peer;
        e.flags |= (uint16_t)c.flags;
        ASSERT_EQ(NETEND_Watch(&e, EV_READ | EV_WRITE, IgnoreEvents, nullptr), 0);
        const std::vector<uint8_t> own = PatternBytes(1, 0, c.own);
        const std::vector<uint8_t> in = PatternBytes(2, 0, c.peer);
        if (c.own) {
            ASSERT_EQ(_netend_write(&e, own.data(), (int)own.size(), 0), (int)c.own);
        }
        ASSERT_TRUE(NETEND_TakeBuf(&peer.rbuf));
        memcpy(peer.rbuf.data, in.data(), in.size());
        peer.rbuf.length = in.size();
        NETEND_SetPass(&peer, c.pass, false);
        m.far.SetWriteRoom(c.room);

        std::string stream(own.begin(), own.end());
        stream.append(in.begin(), in.begin() + (c.pass == kAll ? c.peer : c.pass));
        EXPECT_EQ(NETEND_Pump(&e, EV_WRITE), 0);
        EXPECT_EQ(m.far.WriteCalls(), c.calls);
        ASSERT_EQ(m.far.Received().size(), c.received);
        EXPECT_TRUE(m.far.Received() == stream.substr(0, c.received));
        const uint32_t own_left = c.own - std::min(c.own, c.received);
        const uint32_t pulled = c.received - (c.own - own_left);
        EXPECT_EQ(NETEND_GetRecvLen(&peer) + NETEND_GetSendLen(&e) - own_left, c.peer - pulled)
            << "what was not sent stayed in the peer or was pulled into the write buffer";
        EXPECT_TRUE(e.wbuf.length > 0 || e.wbuf.data == nullptr) << "a drained write buffer keeps its storage";

        // The rest follows in order once the transport takes everything.
        m.far.SetWriteRoom(SIZE_MAX);
        for (int i = 0; i < 8 && NETEND_GetSendLen(&e) + NETEND_GetPassLen(&peer) > 0; i++) {
            ASSERT_EQ(NETEND_Pump(&e, EV_WRITE), 0);
        }
        EXPECT_TRUE(m.far.Received() == ((c.flags & kFwd) ? stream : stream.substr(0, c.own)));
        EXPECT_TRUE(e.wbuf.length > 0 || e.wbuf.data == nullptr) << "a drained write buffer keeps its storage";
    }
}

// ---- Endpoint operations ----

TEST_F(Endpoint, InitGivesNoBufferStorageAndNoTransport)
{
    NETEND e;
    memset(&e, 0x5A, sizeof(e));
    EXPECT_EQ(NETEND_Init(&e), 0);
    EXPECT_EQ(e.kind, NETEND_KIND_NONE);
    EXPECT_EQ(e.flags, 0);
    EXPECT_EQ(e.rbuf.data, nullptr);  // taken when there are bytes to hold
    EXPECT_EQ(e.wbuf.data, nullptr);
    EXPECT_EQ(e.rbuf.capacity, 0u);
    EXPECT_EQ(e.wbuf.capacity, 0u);
    EXPECT_EQ(e.rbuf_high, 8192u);
    EXPECT_EQ(e.wbuf_high, 8192u);
    EXPECT_FALSE(NETEND_IsOpen(&e));
    EXPECT_FALSE(NETEND_IsClosed(&e));
    EXPECT_TRUE(NETEND_IsClosed(nullptr));
    EXPECT_EQ(NETEND_GetRecvLen(nullptr), 0u);
    EXPECT_EQ(NETEND_GetSendLen(nullptr), 0u);

    ERR_Clear();
    EXPECT_EQ(NETEND_AddPollerEvent(&e, EV_READ), -34);
    EXPECT_EQ(ERR_GetLine(), 319);
    EXPECT_EQ(NETEND_DelPollerEvent(&e, EV_READ), -34);
    EXPECT_EQ(ERR_GetLine(), 341);
    EXPECT_STREQ(ERR_GetFile(), "netend_utl");

    ASSERT_EQ(NETEND_SetKind(&e, NETEND_KIND_FD), 0);
    EXPECT_EQ(e.fd, -1);
    EXPECT_FALSE(NETEND_IsOpen(&e));
    EXPECT_EQ(NETEND_AddPollerEvent(&e, EV_READ), -1);  // not open
    NETEND_FreeBuffers(&e);
    EXPECT_EQ(e.rbuf.data, nullptr);
    EXPECT_EQ(e.wbuf.capacity, 0u);
}

// Freed endpoint buffers serve later endpoints: whatever the old one held,
// grown, small or half consumed, the storage the new one takes starts
// empty at the high-water size, and holds as many bytes as it says (the
// allocator's usable size; filled whole).
TEST_F(Endpoint, BuffersOfAFreedEndpointServeTheNextOneEmpty)
{
    for (int round = 0; round < 3; round++) {
        NETEND old;
        NETEND_Init(&old);
        const char bytes[] = "0123456789";
        ASSERT_EQ(VBUF_AddData(&old.rbuf, bytes, sizeof(bytes)), 0);
        VBUF_CutHead(&old.rbuf, 4);
        std::vector<char> big(3 * 8192, 'x');
        ASSERT_EQ(_netend_write(&old, big.data(), (int)big.size(), -1), (int)big.size());  // grows past 8192
        NETEND_FreeBuffers(&old);

        NETEND e;
        NETEND_Init(&e);
        for (VBUF* vb : {&e.rbuf, &e.wbuf}) {
            ASSERT_TRUE(NETEND_TakeBuf(vb));
            EXPECT_NE(vb->data, nullptr);
            EXPECT_EQ(vb->capacity, 8192u);
            EXPECT_EQ(vb->length, 0u);
            EXPECT_EQ(vb->offset, 0u);
            EXPECT_EQ(vb->flags, 0);
            ASSERT_GE(malloc_usable_size(vb->data), vb->capacity) << "a smaller block handed out as a full buffer";
            memset(vb->data, 0xA5, vb->capacity);
        }
        NETEND_FreeBuffers(&e);
    }
}

TEST_F(Endpoint, EventsFollowStopResumeAndClose)
{
    LoopbackTcpPair t1 = MakeLoopbackTcpPair();
    LoopbackTcpPair t2 = MakeLoopbackTcpPair();
    ASSERT_TRUE(t1.ok() && t2.ok());
    NETEND e, peer;
    AttachFd(&e, p_, t1.accepted.Release());
    AttachFd(&peer, p_, t2.accepted.Release());
    e.peer = &peer;
    ASSERT_EQ(MyPoll_SetEvent(p_, e.fd, EV_READ, nullptr, nullptr), 0);
    ASSERT_EQ(MyPoll_SetEvent(p_, peer.fd, EV_READ, nullptr, nullptr), 0);
    const int fd = e.fd;

    EXPECT_EQ(NETEND_StopWrite(&e), 0);
    EXPECT_EQ(NETEND_AddPollerEvent(&e, EV_WRITE), 0);
    EXPECT_EQ(Rec(p_, fd)->events, (uint32_t)EV_READ);  // dropped while stopped
    EXPECT_EQ(NETEND_AddPollerEvent(&e, EV_WRITE | EV_ERROR), 0);
    EXPECT_EQ(Rec(p_, fd)->events, (uint32_t)(EV_READ | EV_ERROR));
    EXPECT_EQ(NETEND_ResumeWrite(&e), 0);
    EXPECT_EQ(Rec(p_, fd)->events, (uint32_t)(EV_READ | EV_WRITE | EV_ERROR));
    EXPECT_EQ(NETEND_DelPollerEvent(&e, EV_ERROR | EV_READ), 0);
    EXPECT_EQ(Rec(p_, fd)->events, (uint32_t)EV_WRITE);

    EXPECT_EQ(NETEND_Close(&e), 0);
    EXPECT_TRUE(NETEND_IsClosed(&e));
    EXPECT_FALSE(NETEND_IsOpen(&e));
    EXPECT_EQ(e.fd, -1);
    EXPECT_EQ(Rec(p_, fd), nullptr);  // out of the poller, socket closed
    EXPECT_EQ(Rec(p_, peer.fd)->events, (uint32_t)(EV_READ | EV_WRITE));
    MyPoll_DelEvent(p_, peer.fd, EV_WRITE);
    EXPECT_EQ(NETEND_Close(&e), 0);  // only once: the peer is not asked again
    EXPECT_EQ(Rec(p_, peer.fd)->events, (uint32_t)EV_READ);
    EXPECT_EQ(NETEND_AddPollerEvent(&e, EV_READ), -1);

    NETEND_Close(&peer);
    NETEND_FreeBuffers(&e);
    NETEND_FreeBuffers(&peer);
}

TEST_F(Endpoint, ReadTakesBufferedBytesUnlessTheReceiveWaits)
{
    NETEND e;
    NETEND_Init(&e);
    std::vector<uint8_t> in = PatternBytes(9, 0, 100);
    ASSERT_TRUE(NETEND_TakeBuf(&e.rbuf));
    memcpy(e.rbuf.data, in.data(), 100);
    e.rbuf.length = 100;
    char out[64];

    EXPECT_EQ(NETEND_Read(nullptr, out, 1), -1);
    EXPECT_EQ(NETEND_Read(&e, nullptr, 1), -1);
    EXPECT_EQ(NETEND_Read(&e, out, -1), -1);
    EXPECT_EQ(NETEND_Read(&e, out, 0), 0);
    e.flags |= NETEND_F_RECV_PENDING;
    EXPECT_EQ(NETEND_Read(&e, out, 10), 0);
    e.flags &= (uint16_t)~NETEND_F_RECV_PENDING;

    EXPECT_EQ(NETEND_Read(&e, out, 64), 64);
    EXPECT_EQ(0, memcmp(out, in.data(), 64));
    EXPECT_EQ(NETEND_Read(&e, out, 64), 36);
    EXPECT_EQ(0, memcmp(out, in.data() + 64, 36));
    EXPECT_EQ(e.rbuf.offset, 0u);  // emptied: back to the front
    EXPECT_EQ(NETEND_Read(&e, out, 64), 0);
    NETEND_FreeBuffers(&e);
}

TEST_F(Endpoint, WriteQueuesUpToTheHighWaterMarkUnlessForced)
{
    NETEND e;
    NETEND_Init(&e);
    std::vector<uint8_t> big = PatternBytes(4, 0, 9000);

    EXPECT_EQ(_netend_write(nullptr, big.data(), 1, 0), -1);
    EXPECT_EQ(_netend_write(&e, nullptr, 1, 0), -1);
    EXPECT_EQ(_netend_write(&e, big.data(), -1, 0), -1);
    EXPECT_EQ(_netend_write(&e, big.data(), 0, 0), 0);

    EXPECT_EQ(_netend_write(&e, big.data(), 8192, 0), 8192);
    EXPECT_EQ(_netend_write(&e, big.data() + 8192, 808, 0), 0);  // at the mark: nothing queued
    EXPECT_EQ(NETEND_GetSendLen(&e), 8192u);
    EXPECT_EQ(_netend_write(&e, big.data() + 8192, 808, -1), 808);  // forced past it
    EXPECT_EQ(NETEND_GetSendLen(&e), 9000u);
    EXPECT_EQ(e.wbuf.capacity, 9000u);  // grown to the exact size
    EXPECT_EQ(0, memcmp(e.wbuf.data + e.wbuf.offset, big.data(), 9000));
    NETEND_FreeBuffers(&e);
}

TEST_F(Endpoint, FlushSendsOnceAndKeepsWhatWasNotTaken)
{
    LoopbackTcpPair t = MakeLoopbackTcpPair(kSmallBuf);
    ASSERT_TRUE(t.ok());
    NETEND e;
    AttachFd(&e, p_, t.accepted.Release());
    ASSERT_EQ(MyPoll_SetEvent(p_, e.fd, EV_READ, nullptr, nullptr), 0);
    std::vector<uint8_t> bytes = PatternBytes(6, 0, 1u << 20);
    ASSERT_EQ(_netend_write(&e, bytes.data(), (int)bytes.size(), -1), (int)bytes.size());
    EXPECT_EQ(Rec(p_, e.fd)->events, (uint32_t)(EV_READ | EV_WRITE));

    int sent = NETEND_Flush(&e);
    ASSERT_GT(sent, 0);
    ASSERT_LT((size_t)sent, bytes.size());  // the socket took only part of it
    EXPECT_EQ(NETEND_GetSendLen(&e), bytes.size() - (size_t)sent);
    size_t total = (size_t)sent;
    while ((sent = NETEND_Flush(&e)) > 0) {
        total += (size_t)sent;
    }
    EXPECT_EQ(sent, 0);  // full socket: nothing taken, nothing lost
    EXPECT_EQ(NETEND_GetSendLen(&e), bytes.size() - total);
    EXPECT_EQ(Rec(p_, e.fd)->events, (uint32_t)(EV_READ | EV_WRITE));

    std::thread reader([&] { EXPECT_EQ(ReadPattern(t.client.get(), 6, bytes.size(), 65536), bytes.size()); });
    while (NETEND_GetSendLen(&e) > 0) {
        pollfd pfd = {e.fd, POLLOUT, 0};
        poll(&pfd, 1, tarn_test::kDeadlineMs);
        ASSERT_GE(NETEND_Flush(&e), 0);
    }
    reader.join();
    EXPECT_EQ(Rec(p_, e.fd)->events, (uint32_t)EV_READ);
    NETEND_Close(&e);
    NETEND_FreeBuffers(&e);
}

namespace {
int WantMore(NETEND*) { return 1; }

// 9000 pattern bytes: more than an endpoint's 8192-byte read buffer holds.
const std::vector<uint8_t> kOverfill = PatternBytes(8, 0, 9000);

// e reads the accepted side of a new loopback pair t, with a peer that is
// never opened (a server side not yet chosen); t's client has sent kOverfill.
void Overfill(MYPOLL* p, LoopbackTcpPair* t, NETEND* e, NETEND* peer)
{
    *t = MakeLoopbackTcpPair();
    ASSERT_TRUE(t->ok());
    AttachFd(e, p, t->accepted.Release());
    NETEND_Init(peer);
    e->peer = peer;
    ASSERT_EQ(MyPoll_SetEvent(p, e->fd, EV_READ, nullptr, nullptr), 0);
    ASSERT_TRUE(tarn_test::WriteAll(t->client.get(), kOverfill.data(), kOverfill.size()));
}
}  // namespace

// A read that fills the buffer still runs the receive hook; a hook that
// then still wants more data can never get it: -15.
TEST_F(Endpoint, FullBufferWhileTheHookWaitsEndsTheEndpoint)
{
    LoopbackTcpPair t;
    NETEND e, peer;
    ASSERT_NO_FATAL_FAILURE(Overfill(p_, &t, &e, &peer));
    NETEND_SetRecvHook(&e, WantMore);

    int rc = 0;
    for (int i = 0; i < 100 && rc == 0; i++) {
        pollfd pfd = {e.fd, POLLIN, 0};
        poll(&pfd, 1, tarn_test::kDeadlineMs);
        rc = NETEND_Pump(&e, EV_READ);
    }
    EXPECT_EQ(rc, -15);
    EXPECT_EQ(NETEND_GetRecvLen(&e), 8192u);
    EXPECT_EQ(0, memcmp(e.rbuf.data + e.rbuf.offset, kOverfill.data(), 8192));
    NETEND_Close(&e);
    NETEND_FreeBuffers(&e);
    NETEND_FreeBuffers(&peer);
}

TEST_F(Endpoint, FullBufferWithoutAWaitingHookStopsReadingUntilDrained)
{
    LoopbackTcpPair t;
    NETEND e, peer;
    ASSERT_NO_FATAL_FAILURE(Overfill(p_, &t, &e, &peer));

    while (NETEND_GetRecvLen(&e) < 8192) {
        pollfd pfd = {e.fd, POLLIN, 0};
        poll(&pfd, 1, tarn_test::kDeadlineMs);
        ASSERT_EQ(NETEND_Pump(&e, EV_READ), 0);
    }
    EXPECT_FALSE(Rec(p_, e.fd)->events & EV_READ);
    char out[100];
    EXPECT_EQ(NETEND_Read(&e, out, 100), 100);
    EXPECT_TRUE(Rec(p_, e.fd)->events & EV_READ);  // room again: reading resumes
    EXPECT_EQ(NETEND_Pump(&e, EV_READ), 0);
    EXPECT_EQ(NETEND_GetRecvLen(&e), 8192u);
    EXPECT_EQ(0, memcmp(e.rbuf.data + e.rbuf.offset, kOverfill.data() + 100, 8192));
    NETEND_Close(&e);
    NETEND_FreeBuffers(&e);
    NETEND_FreeBuffers(&peer);
}

TEST(NetendReserveRecv, RoomAtTheEndOfTheReadBuffer)
{
    struct Case {
        const char* what;
        uint64_t capacity;  // 0: no storage yet
        uint64_t offset;
        uint64_t length;
        int room;
        uint64_t offset_after;
        uint64_t capacity_after;
    };
    const Case cases[] = {
        {"empty", 8192, 0, 0, 8192, 0, 8192},
        {"free bytes after the data", 8192, 100, 1000, 7092, 100, 8192},
        {"data up to the end: moved to the front", 8192, 192, 8000, 192, 0, 8192},
        {"full", 8192, 0, 8192, 0, 0, 8192},
        {"no storage: made at the high-water mark", 0, 0, 0, 8192, 0, 8192},
        {"small storage full: grown to the mark", 100, 0, 100, 8092, 0, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NETEND e;
        NETEND_Init(&e);
        if (c.capacity == 8192) {
            ASSERT_TRUE(NETEND_TakeBuf(&e.rbuf));
        } else if (c.capacity) {
            _vbuf_expand_to(&e.rbuf, c.capacity);
        }
        for (uint64_t i = 0; i < c.length; i++) {
            e.rbuf.data[c.offset + i] = (uint8_t)(i * 7);
        }
        e.rbuf.offset = c.offset;
        e.rbuf.length = c.length;

        EXPECT_EQ(NETEND_ReserveRecv(&e), c.room);
        EXPECT_EQ(e.rbuf.offset, c.offset_after);
        EXPECT_EQ(e.rbuf.capacity, c.capacity_after);
        EXPECT_EQ(e.rbuf.length, c.length);
        for (uint64_t i = 0; i < c.length; i++) {
            ASSERT_EQ(e.rbuf.data[e.rbuf.offset + i], (uint8_t)(i * 7)) << i;
        }
        NETEND_FreeBuffers(&e);
    }
}
