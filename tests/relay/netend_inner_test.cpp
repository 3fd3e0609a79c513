// The kind table and the adapters: sockets over real TCP, KCP
// conversations, and connections over TLS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "conn_utl.h"
#include "err_utl.h"
#include "kcp_ext.h"
#include "kcp_wire.h"
#include "loopback_tcp.h"
#include "netend_utl.h"
#include "temp_dir.h"
#include "tls_cert.h"
#include "tls_peer.h"
#include "tls_utl.h"
#include "txt_utl.h"
#include "vclock_utl.h"
#include "wait_for.h"

using tarn_test::LoopbackTcpPair;
using tarn_test::MakeLoopbackTcpPair;

// The event bits the poller has registered for fd.
static uint32_t Registered(MYPOLL* p, int fd)
{
    auto* rec = static_cast<MYPOLL_FD*>(DARRAY_Get(p->fds, (uint32_t)fd));
    return rec ? rec->events : 0;
}

// Adds EV_WRITE and removes EV_READ through the adapter's ctrl; the poller
// then holds EV_WRITE alone.
static void ExpectCtrlChangesInterest(NETEND* e, MYPOLL* p, int fd)
{
    int events = EV_WRITE;
    EXPECT_EQ(e->ops.ctrl(e, NETEND_CTRL_ADD, &events), 0);
    EXPECT_EQ(Registered(p, fd), (uint32_t)(EV_READ | EV_WRITE));
    events = EV_READ;
    EXPECT_EQ(e->ops.ctrl(e, NETEND_CTRL_DEL, &events), 0);
    EXPECT_EQ(Registered(p, fd), (uint32_t)EV_WRITE);
}

TEST(NetendKinds, EachKindGetsItsAdapterOrIsRefused)
{
    struct Case {
        int kind;
        int rc;
        bool fd_kind;
        bool ops;
    };
    const Case cases[] = {
        {NETEND_KIND_NONE, 0, false, false},
        {NETEND_KIND_FD, 0, true, true},
        {NETEND_KIND_FD_BARE, 0, true, false},
        {NETEND_KIND_CONN, 0, false, true},
        {NETEND_KIND_KCP, 0, false, true},
        {NETEND_KIND_UTCP, 0, false, true},
        // Outside the table.
        {6, -7, false, false},
        {-1, -7, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        NETEND e;
        NETEND_Init(&e);
        e.kind = 0x7F;  // a refused kind leaves the endpoint as it was
        ERR_Clear();
        EXPECT_EQ(NETEND_SetKind(&e, c.kind), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(e.kind, c.kind);
            EXPECT_EQ(e.ops.ctrl != nullptr, c.ops);
            EXPECT_EQ(e.ops.read != nullptr, c.ops);
            EXPECT_EQ(e.ops.write != nullptr, c.ops);
            EXPECT_FALSE(NETEND_IsOpen(&e));
        } else {
            EXPECT_EQ(e.kind, 0x7F);
            EXPECT_EQ(ERR_GetCode(), -7);
            EXPECT_STREQ(ERR_GetFile(), "netend_inner");
        }
        if (c.fd_kind) {
            EXPECT_EQ(e.fd, -1);
            NETEND_SetFd(&e, 5);
            EXPECT_TRUE(NETEND_IsOpen(&e));
        }
        NETEND_FreeBuffers(&e);
    }
}

namespace {

// A socket adapter's endpoint on the accepted side of a loopback pair
// (buf_size: both sockets' buffers), non-blocking and watched for reading
// in a poller of its own.
struct SocketEnd {
    MYPOLL* p = nullptr;
    LoopbackTcpPair t;
    NETEND e;
    int fd = -1;

    void Open(int buf_size = 0)
    {
        VCLOCK_InitTscRate();
        p = MyPoll_Create();
        ASSERT_NE(p, nullptr);
        t = MakeLoopbackTcpPair(buf_size);
        ASSERT_TRUE(t.ok());
        NETEND_Init(&e);
        ASSERT_EQ(NETEND_SetKind(&e, NETEND_KIND_FD), 0);
        fd = t.accepted.Release();
        NETEND_SetFd(&e, fd);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        e.poller = p;
        ASSERT_EQ(MyPoll_SetEvent(p, fd, EV_READ, nullptr, nullptr), 0);
    }
};

}  // namespace

TEST(NetendKinds, SocketAdapterReadsWritesAndCloses)
{
    SocketEnd s;
    ASSERT_NO_FATAL_FAILURE(s.Open());
    MYPOLL* p = s.p;
    LoopbackTcpPair& t = s.t;
    NETEND& e = s.e;
    const int fd = s.fd;

    char buf[16];
    EXPECT_EQ(e.ops.read(&e, buf, sizeof(buf)), 0);  // nothing now
    ASSERT_TRUE(tarn_test::WriteAll(t.client.get(), "hello", 5));
    pollfd pfd = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, tarn_test::kDeadlineMs), 1);
    EXPECT_EQ(e.ops.read(&e, buf, sizeof(buf)), 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(e.ops.write(&e, "world", 5), 5);
    char back[5];
    ASSERT_EQ(recv(t.client.get(), back, 5, MSG_WAITALL), 5);
    EXPECT_EQ(memcmp(back, "world", 5), 0);

    ExpectCtrlChangesInterest(&e, p, fd);
    int events = 0;

    t.client.Reset();
    ASSERT_EQ(poll(&pfd, 1, tarn_test::kDeadlineMs), 1);
    EXPECT_EQ(e.ops.read(&e, buf, sizeof(buf)), -31);  // the peer closed

    EXPECT_EQ(e.ops.ctrl(&e, NETEND_CTRL_CLOSE, &events), 0);
    EXPECT_EQ(e.fd, -1);
    EXPECT_EQ(DARRAY_Get(p->fds, (uint32_t)fd), nullptr);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the descriptor is closed
    EXPECT_EQ(e.ops.ctrl(&e, NETEND_CTRL_CLOSE, &events), 0);  // again: nothing
    NETEND_FreeBuffers(&e);
    MyPoll_Destroy(p);
}

// A socket's unsent count is its send queue: what its peer has not
// acknowledged yet, the end of its stream included. A deadline is counted
// by the poller's timer scan: a poller without a timer tick refuses it.
TEST(NetendKinds, SocketAdapterCountsWhatItsPeerHasNotAcknowledgedAndADeadlineNeedsATick)
{
    SocketEnd s;
    ASSERT_NO_FATAL_FAILURE(s.Open(4096));
    MYPOLL* p = s.p;
    LoopbackTcpPair& t = s.t;
    NETEND& e = s.e;

    EXPECT_EQ(NETEND_Unsent(&e), 0);
    const std::string chunk(4096, 'x');
    size_t sent = 0;
    for (int n; (n = e.ops.write(&e, chunk.data(), (int)chunk.size())) > 0;) {
        sent += (size_t)n;   // until the socket takes no more: its peer reads nothing
    }
    EXPECT_GT(NETEND_Unsent(&e), 0);

    struct Case {
        int tick_ms;
        int rc;
    };
    for (const Case& c : {Case{-1, ERR_NOT_SUPPORT}, Case{1000, 0}}) {
        SCOPED_TRACE(c.tick_ms);
        MyPoll_SetTimeout(p, c.tick_ms);
        int seconds = 5;
        EXPECT_EQ(e.ops.ctrl(&e, NETEND_CTRL_DEADLINE, &seconds), c.rc);
    }

    ASSERT_EQ(NETEND_Shutdown(&e), 0);
    tarn_test::SetIoTimeout(t.client.get(), tarn_test::kDeadlineMs);
    EXPECT_EQ(tarn_test::ReadUntilClosed(t.client.get()).size(), sent);
    int unsent = -1;
    EXPECT_TRUE(tarn_test::WaitFor(tarn_test::kDeadlineMs, [&] { return (unsent = NETEND_Unsent(&e)) == 0; },
                                   "the peer to acknowledge everything"))
        << unsent;
    int events = 0;
    e.ops.ctrl(&e, NETEND_CTRL_CLOSE, &events);
    NETEND_FreeBuffers(&e);
    MyPoll_Destroy(p);
}

// Over a KCP conversation: a stream gives what waits as it fits the room,
// also a segment longer than the read buffer (its first part, then the
// rest); a conversation of messages gives whole messages, waits while one
// does not fit the room left, and ends with an error on one that no read
// buffer could hold, rather than leave it waiting for ever.
TEST(NetendKinds, KcpAdapterReadsLongSegmentsInPartsAndRefusesMessagesThatCanNeverFit)
{
    constexpr uint64_t kOwn = 0x100010001ull, kPeer = 0x71;
    auto conversation = [&](bool stream, int mtu) {
        KCPCB* k = ikcp_create(kOwn, nullptr);
        k->peer_conv = kPeer;
        k->state = KCP_STATE_ESTABLISHED;
        k->stream = stream;
        EXPECT_EQ(ikcp_setmtu(k, mtu), 0);
        return k;
    };
    auto message = [&](KCPCB* k, uint32_t sn, size_t bytes) {
        std::string all(bytes, 'm');
        size_t pieces = (bytes + k->mss - 1) / k->mss;
        for (size_t i = 0; i < pieces; i++, sn++) {
            std::string piece = all.substr(i * k->mss, k->mss);
            EXPECT_EQ(ikcp_input(k, tarn_test::KcpPush(kOwn, kPeer, sn, piece, (uint8_t)(pieces - 1 - i)).data(),
                                 (long)(40 + piece.size())),
                      0);
        }
        return sn;
    };
    NETEND e;
    NETEND_Init(&e);
    ASSERT_EQ(NETEND_SetKind(&e, NETEND_KIND_KCP), 0);
    std::vector<char> buf(e.rbuf_high);

    KCPCB* stream = conversation(true, 9000);
    ikcp_input(stream, tarn_test::KcpPush(kOwn, kPeer, 0, std::string(8960, 's')).data(), 40 + 8960);
    NETEND_SetHandle(&e, stream);
    EXPECT_EQ(e.ops.read(&e, buf.data(), (int)buf.size()), 8192);
    EXPECT_EQ(e.ops.read(&e, buf.data(), (int)buf.size()), 8960 - 8192);
    EXPECT_EQ(e.ops.read(&e, buf.data(), (int)buf.size()), 0);
    ikcp_release(stream);

    KCPCB* messages = conversation(false, 1400);
    uint32_t sn = message(messages, 0, 5000);
    NETEND_SetHandle(&e, messages);
    EXPECT_EQ(e.ops.read(&e, buf.data(), 4000), 0);  // waits for room
    EXPECT_EQ(e.ops.read(&e, buf.data(), (int)buf.size()), 5000);
    sn = message(messages, sn, e.rbuf_high);  // exactly the read buffer: it waits, then fits
    EXPECT_EQ(e.ops.read(&e, buf.data(), (int)e.rbuf_high - 1), 0);
    EXPECT_EQ(e.ops.read(&e, buf.data(), (int)buf.size()), (int)e.rbuf_high);
    message(messages, sn, e.rbuf_high + 1);
    ERR_Clear();
    EXPECT_EQ(e.ops.read(&e, buf.data(), (int)buf.size()), -1);
    EXPECT_EQ(ERR_GetCode(), ERR_TOO_LONG);
    EXPECT_STREQ(ERR_GetFile(), "netend_inner");
    ikcp_release(messages);
    NETEND_FreeBuffers(&e);
}

// The connection adapter over a TLS CONN of an established pair: reads and
// writes through the session, interest through the CONN, and the close
// that releases it.
TEST(NetendKinds, ConnectionAdapterOverTls)
{
    signal(SIGPIPE, SIG_IGN);
    VCLOCK_InitTscRate();
    tarn_test::TempDir dir("netend");
    SSL_CTX* server_ctx = TLS_CtxCreate(0, 0);
    CERT_CONFIG config;
    CERT_DefaultConfig(&config);
    TXT_Strlcpy(config.path, (dir / "c.p12").c_str(), sizeof(config.path));
    ASSERT_EQ(TLS_CtxUseSelfSigned(server_ctx, &config), 0);
    SSL_CTX* client_ctx = TLS_CtxCreate(0, 0);
    tarn_test::TlsPair pair(client_ctx, server_ctx);
    ASSERT_TRUE(pair.Handshake());
    MYPOLL* p = MyPoll_Create();
    CONN* conn = CONN_Create(CONN_TYPE_TLS);
    const int fd = pair.tcp.accepted.Release();
    CONN_SetFd(conn, fd);
    CONN_SetSession(conn, pair.server);
    pair.server = nullptr;
    CONN_SetPoller(conn, p);
    ASSERT_EQ(CONN_SetEvent(conn, EV_READ, [](CONN*, uint32_t, void*) { return 0; }, nullptr), 0);

    NETEND e;
    NETEND_Init(&e);
    ASSERT_EQ(NETEND_SetKind(&e, NETEND_KIND_CONN), 0);
    NETEND_SetHandle(&e, conn);
    EXPECT_TRUE(NETEND_IsOpen(&e));
    char buf[64];
    EXPECT_EQ(e.ops.read(&e, buf, sizeof(buf)), 0);   // nothing now
    EXPECT_EQ(SSL_write(pair.client, "hello", 5), 5);
    pollfd pfd = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, tarn_test::kDeadlineMs), 1);
    EXPECT_EQ(e.ops.read(&e, buf, sizeof(buf)), 5);
    EXPECT_EQ(e.ops.write(&e, "world", 5), 5);

    ExpectCtrlChangesInterest(&e, p, fd);
    int events = 0;

    SSL_shutdown(pair.client);   // close-notify: the end of the stream
    ASSERT_EQ(poll(&pfd, 1, tarn_test::kDeadlineMs), 1);
    EXPECT_EQ(e.ops.read(&e, buf, sizeof(buf)), -31);

    EXPECT_EQ(e.ops.ctrl(&e, NETEND_CTRL_CLOSE, &events), 0);
    EXPECT_EQ(e.handle, nullptr);
    EXPECT_EQ(DARRAY_Get(p->fds, (uint32_t)fd), nullptr);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    NETEND_FreeBuffers(&e);
    MyPoll_Destroy(p);
    TLS_CtxFree(server_ctx);
    TLS_CtxFree(client_ctx);
}

// Only sockets and TLS sessions go through the connection adapter; any
// other CONN is refused by reads, writes and interest changes, and still
// released by the close.
TEST(NetendKinds, ConnectionAdapterRefusesOtherTypes)
{
    for (int type : {(int)CONN_TYPE_KCP, 0, 9}) {
        SCOPED_TRACE(type);
        NETEND e;
        NETEND_Init(&e);
        ASSERT_EQ(NETEND_SetKind(&e, NETEND_KIND_CONN), 0);
        NETEND_SetHandle(&e, CONN_Create(type));
        char buf[8];
        ERR_Clear();
        EXPECT_EQ(e.ops.read(&e, buf, sizeof(buf)), -1);
        EXPECT_EQ(ERR_GetCode(), -7);
        EXPECT_EQ(e.ops.write(&e, "x", 1), -1);
        int events = EV_READ;
        EXPECT_EQ(e.ops.ctrl(&e, NETEND_CTRL_ADD, &events), 0);
        EXPECT_EQ(e.ops.ctrl(&e, NETEND_CTRL_CLOSE, &events), 0);
        EXPECT_EQ(e.handle, nullptr);
        NETEND_FreeBuffers(&e);
    }
}
