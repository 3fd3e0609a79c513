// Connections over real sockets and libssl sessions in a real poller.
#include "conn_utl.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "err_utl.h"
#include "kcp_ctx_dorp.h"
#include "kcp_udp_driver.h"
#include "loopback_tcp.h"
#include "temp_dir.h"
#include "socket_utl.h"
#include "tls_cert.h"
#include "tls_peer.h"
#include "tls_utl.h"
#include "txt_utl.h"
#include "vclock_utl.h"
#include "wait_for.h"

using tarn_test::KcpUdpDriver;
using tarn_test::PatternBytes;
using tarn_test::PumpUntil;
using tarn_test::TempDir;
using tarn_test::TlsPair;

namespace {

constexpr int kStopCb = -2;
constexpr int kStuck = -3;

TEST(ConnUtlTest, OtherTypesAreRefusedWithTheRecord)
{
    CONN* conn = CONN_Create(5);
    ASSERT_NE(conn, nullptr);
    char buf[4];
    ERR_Clear();
    EXPECT_EQ(CONN_Read(conn, buf, sizeof(buf)), ERR_NOT_SUPPORT);
    EXPECT_STREQ(ERR_GetFile(), "conn_utl");
    EXPECT_EQ(ERR_GetLine(), 333);
    struct Case {
        int (*op)(CONN*);
        int line;
    };
    const Case kCases[] = {
        {[](CONN* c) { return CONN_SetEvent(c, EV_READ, nullptr, nullptr); }, 181},
        {[](CONN* c) { return CONN_AddEvent(c, EV_READ); }, 214},
        {[](CONN* c) { return CONN_DelEvent(c, EV_READ); }, 233},
        {[](CONN* c) { return CONN_ClearEvent(c); }, 254},
        {[](CONN* c) { return CONN_ModifyEvent(c, EV_READ); }, 273},
        {[](CONN* c) { return CONN_SetTimtoutTime(c, 1); }, 293},
        {[](CONN* c) { return CONN_SetEventResetTime(c, 1); }, 313},
        {[](CONN* c) { return CONN_Write(c, "x", 1); }, 353},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.line);
        ERR_Clear();
        EXPECT_EQ(c.op(conn), ERR_NOT_SUPPORT);
        EXPECT_EQ(ERR_GetLine(), c.line);
        EXPECT_EQ(c.op(nullptr), -1);
    }
    conn->fd = 7;   // not a descriptor of this test: the close only forgets it
    CONN_Close(conn);
    EXPECT_EQ(conn->fd, -1);
    EXPECT_EQ(conn->session, nullptr);
    CONN_Destroy(conn);
}

TEST(ConnUtlTest, Fields)
{
    CONN conn;
    CONN_Init(&conn, CONN_TYPE_FD);
    EXPECT_EQ(conn.fd, -1);
    CONN_SetUserWord(&conn, 1, 42);
    CONN_SetUserWord(&conn, 2, 43);
    EXPECT_EQ(CONN_GetUserWord(&conn, 1), 42u);
    EXPECT_EQ(CONN_GetUserWord(&conn, 2), 0u);
    EXPECT_EQ(CONN_GetUserWord(nullptr, 0), 0u);
    EXPECT_EQ(CONN_GetFd(nullptr), -1);
    EXPECT_EQ(CONN_GetPoller(nullptr), nullptr);
    EXPECT_EQ(CONN_Pending(&conn), 0);
    CONN_Close(nullptr);
    CONN_Destroy(nullptr);
}

TEST(ConnUtlTest, WriteAllStopsAtWouldBlock)
{
    signal(SIGPIPE, SIG_IGN);
    tarn_test::UnixPair pair;
    ASSERT_GE(pair.a.get(), 0);
    CONN* conn = CONN_Create(CONN_TYPE_FD);
    CONN_SetFd(conn, pair.a.Release());
    std::vector<uint8_t> big(4 << 20, 'x');
    EXPECT_EQ(CONN_WriteAll(conn, big.data(), (int)big.size()), -11);
    char buf[4096];
    ssize_t got = 0;
    for (ssize_t n; (n = read(pair.b.get(), buf, sizeof(buf))) > 0;) {
        got += n;
    }
    EXPECT_GT(got, 0);   // what went before stays written
    EXPECT_EQ(CONN_WriteString(conn, "more"), 4);
    // The peer gone: the send fails instead of raising the broken-pipe signal.
    pair.b.Reset();
    signal(SIGPIPE, SIG_DFL);
    EXPECT_LT(CONN_WriteAll(conn, "x", 1), 0);
    signal(SIGPIPE, SIG_IGN);
    CONN_Destroy(conn);
}

// A socket sends the first of two pieces alone: what it takes is still the
// front of the stream they make. A type without operations is refused.
TEST(ConnUtlTest, TwoPiecesOfASocketSendTheFirstAlone)
{
    tarn_test::UnixPair pair;
    ASSERT_GE(pair.a.get(), 0);
    CONN* conn = CONN_Create(CONN_TYPE_FD);
    CONN_SetFd(conn, pair.a.Release());
    EXPECT_EQ(CONN_Write2(conn, "head", 4, "tail", 4), 4);
    char buf[16] = {};
    EXPECT_EQ(read(pair.b.get(), buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "head");
    CONN_Destroy(conn);

    CONN* other = CONN_Create(5);
    ERR_Clear();
    EXPECT_EQ(CONN_Write2(other, "x", 1, "y", 1), ERR_NOT_SUPPORT);
    EXPECT_STREQ(ERR_GetFile(), "conn_utl");
    EXPECT_EQ(CONN_Write2(nullptr, "x", 1, "y", 1), -1);
    CONN_Destroy(other);
}

// A TLS CONN over the server end of an established pair, in a poller.
class TlsConnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        VCLOCK_InitTscRate();   // the poller's idle timeouts count in its ticks
        server_ctx_ = TLS_CtxCreate(0, 0);
        CERT_CONFIG config;
        CERT_DefaultConfig(&config);
        TXT_Strlcpy(config.path, (dir_ / "c.p12").c_str(), sizeof(config.path));
        ASSERT_EQ(TLS_CtxUseSelfSigned(server_ctx_, &config), 0);
        client_ctx_ = TLS_CtxCreate(0, 0);
        pair_ = std::make_unique<TlsPair>(client_ctx_, server_ctx_);
        ASSERT_TRUE(pair_->Handshake());
        poller_ = MyPoll_Create();
        ASSERT_NE(poller_, nullptr);
        MyPoll_SetTimeout(poller_, 100);
        conn_ = CONN_Create(CONN_TYPE_TLS);
        fd_ = pair_->tcp.accepted.Release();
        CONN_SetFd(conn_, fd_);
        CONN_SetSession(conn_, pair_->server);
        pair_->server = nullptr;   // the CONN owns it now
        CONN_SetPoller(conn_, poller_);
    }
    void TearDown() override
    {
        CONN_Destroy(conn_);
        MyPoll_Destroy(poller_);
        TLS_CtxFree(server_ctx_);
        TLS_CtxFree(client_ctx_);
    }

    TempDir dir_{"conn"};
    SSL_CTX* server_ctx_ = nullptr;
    SSL_CTX* client_ctx_ = nullptr;
    std::unique_ptr<TlsPair> pair_;
    MYPOLL* poller_ = nullptr;
    CONN* conn_ = nullptr;
    int fd_ = -1;
};

TEST_F(TlsConnTest, DestroySendsCloseNotifyAndReleasesEverything)
{
    ASSERT_EQ(CONN_SetEvent(conn_, EV_READ, [](CONN*, uint32_t, void*) { return 0; }, nullptr), 0);
    EXPECT_NE(MyPoll_GetCallback(poller_, fd_), nullptr);
    CONN_Destroy(conn_);
    conn_ = nullptr;
    EXPECT_EQ(MyPoll_GetCallback(poller_, fd_), nullptr);
    EXPECT_EQ(fcntl(fd_, F_GETFD), -1);
    ASSERT_TRUE(tarn_test::WaitReadable(pair_->tcp.client.get(), tarn_test::kDeadlineMs)) << "no close-notify";
    char buf[8];
    EXPECT_EQ(SSL_read(pair_->client, buf, sizeof(buf)), 0);
    EXPECT_EQ(SSL_get_error(pair_->client, 0), SSL_ERROR_ZERO_RETURN);
}

// An abort (the owner set a zero linger, as the relay does to pass a
// failure on) sends no close-notify: the peer sees its stream cut by the
// reset, never a whole stream. A close-notify that went out would arrive
// ahead of the reset: the client has taken what the server sent so far,
// and the socket holds nothing back.
TEST_F(TlsConnTest, AbortSendsNoCloseNotify)
{
    ASSERT_EQ(CONN_SetEvent(conn_, EV_READ, [](CONN*, uint32_t, void*) { return 0; }, nullptr), 0);
    Socket_SetNoDelay(fd_, 1);
    char buf[8];
    ASSERT_EQ(CONN_Write(conn_, "x", 1), 1);
    int n = -1;
    for (int i = 0; i < 10 && n != 1 && tarn_test::WaitReadable(pair_->tcp.client.get(), tarn_test::kDeadlineMs); i++) {
        n = SSL_read(pair_->client, buf, sizeof(buf));   // the session tickets first, then the byte
    }
    ASSERT_EQ(n, 1) << "the byte did not arrive";
    ASSERT_EQ(Socket_SetLinger(fd_, 1, 0), 0);
    CONN_Destroy(conn_);
    conn_ = nullptr;
    EXPECT_EQ(fcntl(fd_, F_GETFD), -1);
    ASSERT_TRUE(tarn_test::WaitReadable(pair_->tcp.client.get(), tarn_test::kDeadlineMs)) << "no reset";
    ERR_clear_error();
    n = SSL_read(pair_->client, buf, sizeof(buf));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(SSL_get_error(pair_->client, n), SSL_ERROR_SYSCALL) << "the stream ended otherwise than by a reset";
    EXPECT_EQ(errno, ECONNRESET);
}

// A peer that sends its last bytes and then resets: a reader that ends at
// an error event, as the relay does, still gets those bytes first, and the
// read after them gives the failure. (For a TLS real server, such last
// bytes are often the alert that says why it gave up.)
TEST_F(TlsConnTest, BytesBeforeAResetAreReadFirst)
{
    struct Reader {
        std::string got;
        bool failed = false;
    } reader;
    auto cb = [](CONN* conn, uint32_t events, void* user) {
        Reader* r;
        memcpy(&r, user, sizeof(r));
        char buf[64];
        const int n = (events & EV_CLOSE_MASK) ? -1 : CONN_Read(conn, buf, sizeof(buf));
        if (n > 0) {
            r->got.append(buf, (size_t)n);
        }
        r->failed = n < 0 && n != TLS_AGAIN;
        return kStopCb;
    };
    Reader* user = &reader;
    uint8_t record[CONN_USER_SIZE] = {};
    memcpy(record, &user, sizeof(user));
    ASSERT_EQ(CONN_SetEvent(conn_, EV_READ, cb, record), 0);

    fcntl(pair_->tcp.client.get(), F_SETFL, 0);
    ASSERT_EQ(SSL_write(pair_->client, "last words", 10), 10);
    tarn_test::ResetClose(pair_->tcp.client);
    ASSERT_TRUE(tarn_test::WaitFor(
        tarn_test::kDeadlineMs,
        [&] {
            pollfd pfd = {fd_, POLLIN, 0};
            return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLERR);
        },
        "the reset to arrive behind the bytes"));
    for (int turn = 0; turn < 10 && !reader.failed; turn++) {
        ASSERT_EQ(MyPoll_Run(poller_), kStopCb);
    }
    EXPECT_EQ(reader.got, "last words");
    EXPECT_TRUE(reader.failed) << "the failure was not given";
}

// A reader that takes little per event and pauses between turns, as the
// relay does when its buffer is full: the decrypted bytes the session
// still holds after the socket has been emptied arrive all the same, once
// read interest comes back.
TEST_F(TlsConnTest, HeldBytesArriveWhenReadInterestReturns)
{
    constexpr size_t kTotal = 48 * 1024;   // three full records
    const std::vector<uint8_t> sent = PatternBytes(7, 0, kTotal);
    // Timer events end nothing by their result: a stuck reader's idle
    // timeout rings an alarm whose own callback ends the loop.
    tarn_test::UnixPair alarm;
    ASSERT_EQ(MyPoll_SetEvent(poller_, alarm.a.get(), EV_READ, [](MYPOLL*, int, uint32_t, MYPOLL_USER_HANDLE*) { return kStuck; },
                              nullptr),
              0);
    struct Reader {
        std::vector<uint8_t> got;
        const tarn_test::UnixPair* alarm;
    } reader{{}, &alarm};
    auto cb = [](CONN* conn, uint32_t events, void* user) {
        Reader* r;
        memcpy(&r, user, sizeof(r));
        if (events & EV_CLOSE_MASK) {
            r->alarm->Feed();
            return 0;
        }
        uint8_t buf[1000];
        int n = CONN_Read(conn, buf, sizeof(buf));
        if (n > 0) {
            r->got.insert(r->got.end(), buf, buf + n);
        }
        CONN_DelEvent(conn, EV_READ);
        return kStopCb;
    };
    Reader* user = &reader;
    uint8_t record[CONN_USER_SIZE] = {};
    memcpy(record, &user, sizeof(user));
    ASSERT_EQ(CONN_SetEvent(conn_, 0, cb, record), 0);
    CONN_SetTimtoutTime(conn_, 2);
    CONN_SetEventResetTime(conn_, 1);

    fcntl(pair_->tcp.client.get(), F_SETFL, 0);
    for (size_t done = 0; done < kTotal;) {   // the context writes partially
        int n = SSL_write(pair_->client, sent.data() + done, (int)(kTotal - done));
        ASSERT_GT(n, 0);
        done += (size_t)n;
    }
    for (int turn = 0; turn < 200 && reader.got.size() < kTotal; turn++) {
        ASSERT_EQ(CONN_AddEvent(conn_, EV_READ), 0);
        ASSERT_EQ(MyPoll_Run(poller_), kStopCb) << "stuck after " << reader.got.size() << " bytes";
    }
    EXPECT_EQ(reader.got, sent);
}

// Two pieces go out as one record, up to the largest; a first piece that
// fills a record, or no second piece, goes alone. The peer reads one
// record a read.
TEST_F(TlsConnTest, TwoPiecesMakeOneRecordUpToTheLargest)
{
    struct Case { const char* what; size_t first, second; int taken; };
    const Case kCases[] = {
        {"both pieces", 5000, 3000, 8000},
        {"up to the largest record", 8192, 10000, 16384},
        {"a first piece that fills a record", 16384, 100, 16384},
        {"no second piece", 700, 0, 700},
    };
    fcntl(pair_->tcp.client.get(), F_SETFL, 0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> first = PatternBytes(3, 0, c.first);
        const std::vector<uint8_t> second = PatternBytes(4, 0, c.second);
        ASSERT_EQ(CONN_Write2(conn_, first.data(), (int)first.size(), second.data(), (int)second.size()), c.taken);
        std::vector<uint8_t> want = first;
        want.insert(want.end(), second.begin(), second.end());
        want.resize((size_t)c.taken);
        std::vector<uint8_t> got(32768);
        ASSERT_EQ(SSL_read(pair_->client, got.data(), (int)got.size()), c.taken);
        got.resize((size_t)c.taken);
        EXPECT_EQ(got, want);
    }
}

// The event bits the poller has registered for fd.
uint32_t Registered(MYPOLL* p, int fd)
{
    auto* rec = static_cast<MYPOLL_FD*>(DARRAY_Get(p->fds, (uint32_t)fd));
    return rec ? rec->events : 0;
}

// The bytes the socket fd holds that have not left it yet.
int Unsent(int fd)
{
    int n = -1;
    return ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
}

// The kernel's TCP_INFO goes on past the part that the C library's header
// names (since Linux 4.2).
struct TcpInfoMore {
    tcp_info base;
    uint64_t pacing_rate;
    uint64_t max_pacing_rate;
    uint64_t bytes_acked;
    uint64_t bytes_received;
    uint32_t segs_out;
    uint32_t segs_in;
};
static_assert(sizeof(tcp_info) == 104 && offsetof(TcpInfoMore, segs_out) == 136);

// The packets the socket fd has sent so far.
uint32_t SegmentsOut(int fd)
{
    TcpInfoMore info = {};
    socklen_t len = sizeof(info);
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.segs_out : 0;
}

// A write of a full relay buffer's size tells the socket that more
// follows: the records stay in the socket until a smaller write, or the
// poller's next pass, sends them, and records written together leave as
// one packet; all of them reach the peer. The writability borrowed for the
// push is given back one pass later. Each case has a connection of
// its own whose handshake the peer has acknowledged, so that no
// acknowledgement can push the held bytes out early.
TEST_F(TlsConnTest, FullBufferWritesLeaveTogether)
{
    struct Case {
        const char* what;
        std::vector<int> writes;
        bool held;
    };
    const Case kCases[] = {
        {"a small write", {100}, false},
        {"a full buffer", {8192}, true},
        {"full buffers", {8192, 8192}, true},
        {"a full buffer, then a small write", {8192, 100}, false},
    };
    // Each pass of the loop checks the socket; the loop ends once it holds
    // nothing back and its writability is no longer borrowed (or, stuck,
    // after 100 passes).
    struct Passes {
        int n;
        int fd;
        MYPOLL* poller;
    } passes{0, -1, poller_};
    tarn_test::UnixPair tick;
    tick.Feed();
    MYPOLL_USER_HANDLE handle = {};
    handle.ptr[0] = &passes;
    ASSERT_EQ(MyPoll_SetEvent(poller_, tick.a.get(), EV_READ,
                              [](MYPOLL*, int, uint32_t, MYPOLL_USER_HANDLE* h) {
                                  auto* p = static_cast<Passes*>(h->ptr[0]);
                                  if (++p->n >= 100) {
                                      return kStuck;
                                  }
                                  const bool done = Unsent(p->fd) == 0 && !(Registered(p->poller, p->fd) & EV_WRITE);
                                  return done ? kStopCb : 0;
                              },
                              &handle),
              0);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TlsPair pair(client_ctx_, server_ctx_);
        ASSERT_TRUE(pair.Handshake());
        CONN* conn = CONN_Create(CONN_TYPE_TLS);
        const int fd = pair.tcp.accepted.Release();
        CONN_SetFd(conn, fd);
        CONN_SetSession(conn, pair.server);
        ASSERT_EQ(TLS_SessionSetFd(pair.server, fd), 1);
        pair.server = nullptr;   // the CONN owns it now
        CONN_SetPoller(conn, poller_);
        ASSERT_EQ(CONN_SetEvent(conn, EV_READ, [](CONN*, uint32_t, void*) { return 0; }, nullptr), 0);
        Socket_SetNoDelay(fd, 1);   // as the relay's sockets
        ASSERT_TRUE(tarn_test::WaitDelivered(fd, tarn_test::kDeadlineMs)) << "the handshake was not acknowledged";
        const uint32_t segments = SegmentsOut(fd);
        std::vector<uint8_t> sent;
        for (int n : c.writes) {
            std::vector<uint8_t> bytes = PatternBytes(sent.size(), 0, (size_t)n);
            ASSERT_EQ(CONN_WriteAll(conn, bytes.data(), n), n);
            sent.insert(sent.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(Unsent(fd) > 0, c.held);
        EXPECT_EQ((Registered(poller_, fd) & EV_WRITE) != 0, c.held) << "writability borrowed";
        passes.n = 0;
        passes.fd = fd;
        EXPECT_EQ(MyPoll_Run(poller_), kStopCb);
        EXPECT_LE(passes.n, c.held ? 3 : 1);
        EXPECT_EQ(Unsent(fd), 0);
        EXPECT_EQ(SegmentsOut(fd) - segments, 1u) << "the records left as one packet";
        EXPECT_EQ(Registered(poller_, fd), (uint32_t)EV_READ);
        fcntl(pair.tcp.client.get(), F_SETFL, 0);
        tarn_test::SetIoTimeout(pair.tcp.client.get(), tarn_test::kDeadlineMs);
        std::vector<uint8_t> got(sent.size());
        for (size_t done = 0; done < got.size();) {
            int n = SSL_read(pair.client, got.data() + done, (int)(got.size() - done));
            ASSERT_GT(n, 0);
            done += (size_t)n;
        }
        EXPECT_EQ(got, sent);
        CONN_Destroy(conn);
    }
    MyPoll_DelFd(poller_, tick.a.get());
}

// ---- KCP conversations ----

// What a CONN's callback saw: the event bits of every call, and the bytes
// it read on EV_READ.
struct KcpSeen {
    uint32_t events = 0;
    int calls = 0;
    std::string got;
};

int KcpSeenCb(CONN* conn, uint32_t events, void* user)
{
    KcpSeen* seen;
    memcpy(&seen, user, sizeof(seen));
    seen->events |= events;
    seen->calls++;
    if (events & EV_READ) {
        char buf[4096];
        for (int n; (n = CONN_Read(conn, buf, sizeof(buf))) > 0;) {
            seen->got.append(buf, (size_t)n);
        }
    }
    return 0;
}

std::vector<KCPCB*> g_kcp_accepted;

int KcpAccept(KCPCB* kcp, int what, KCP_HANDSHAKE_INFO*)
{
    if (what == 0) {
        KCP_SetStateCallback(kcp, nullptr);
        g_kcp_accepted.push_back(kcp);
    }
    return 0;
}

// A CONN over the client conversation of a KCP pair on loopback: the KCP
// layer's events reach the CONN's callback through the conversation's user
// pointer, interest and the inactivity timeout go to the conversation, and
// the close releases it.
TEST(KcpConnTest, EventsTransferAndClose)
{
    VCLOCK_InitTscRate();
    g_kcp_accepted.clear();
    KcpUdpDriver srv(2), cli(2);
    ASSERT_TRUE(srv.ok() && cli.ok());
    KCPCB* listener = KCP_OpenListen(srv.ctx(), 9100, nullptr);
    ASSERT_NE(listener, nullptr);
    KCP_SetStateCallback(listener, KcpAccept);
    KCPCB* kcp = KCP_OpenClient(cli.ctx(), nullptr);
    ASSERT_NE(kcp, nullptr);
    cli.Aim(kcp, srv);
    ASSERT_EQ(KCP_Connect(kcp, 9100), 0);
    ASSERT_TRUE(PumpUntil({&srv, &cli}, [&] { return !g_kcp_accepted.empty(); }, 3000));
    KCPCB* peer = g_kcp_accepted[0];

    CONN* conn = CONN_Create(CONN_TYPE_KCP);
    CONN_SetSession(conn, kcp);
    KCP_SetUser(kcp, conn);
    KcpSeen seen;
    KcpSeen* user = &seen;
    uint8_t record[CONN_USER_SIZE] = {};
    memcpy(record, &user, sizeof(user));
    ASSERT_EQ(CONN_SetEvent(conn, EV_READ, KcpSeenCb, record), 0);
    EXPECT_EQ(CONN_Pending(conn), 0);
    EXPECT_EQ(CONN_Shutdown(conn), ERR_NOT_SUPPORT);   // no end of stream of its own

    // Bytes both ways; only the events asked for arrive.
    ASSERT_EQ(KCP_Send(peer, "ping", 4), 4);
    ASSERT_TRUE(PumpUntil({&srv, &cli}, [&] { return seen.got == "ping"; }, 3000));
    EXPECT_EQ(seen.events, (uint32_t)EV_READ);
    ASSERT_EQ(CONN_WriteString(conn, "pong"), 4);
    std::string back;
    ASSERT_TRUE(PumpUntil({&srv, &cli},
                          [&] {
                              char buf[16];
                              int n = KCP_Recv(peer, buf, sizeof(buf));
                              back.append(buf, n > 0 ? (size_t)n : 0);
                              return back == "pong";
                          },
                          3000));

    // Interest: writable events once asked for, none once removed.
    ASSERT_EQ(CONN_ModifyEvent(conn, EV_WRITE), 0);
    seen = {};
    ASSERT_TRUE(PumpUntil({&srv, &cli}, [&] { return seen.calls > 0; }, 3000));
    EXPECT_EQ(seen.events, (uint32_t)EV_WRITE);
    ASSERT_EQ(CONN_ClearEvent(conn), 0);
    seen = {};

    // The inactivity timeout, counted from its setting.
    ASSERT_EQ(CONN_SetTimtoutTime(conn, 1), 0);
    ASSERT_EQ(CONN_SetEventResetTime(conn, 1), 0);
    ASSERT_TRUE(PumpUntil({&srv, &cli}, [&] { return seen.calls > 0; }, 3000));
    EXPECT_EQ(seen.events, (uint32_t)EV_TIMEOUT);

    // Out of the event path: the conversation stays and reports nothing.
    CONN_DelFromPoller(conn);
    seen = {};
    PumpUntil({&srv, &cli}, [] { return false; }, 1200);
    EXPECT_EQ(seen.calls, 0);
    const uint64_t id = KCP_GetConv(kcp);
    EXPECT_EQ(KCPCTX_FindKcp(cli.ctx(), id), kcp);

    // The close releases it.
    CONN_Destroy(conn);
    EXPECT_EQ(KCPCTX_FindKcp(cli.ctx(), id), nullptr);
}

}  // namespace

