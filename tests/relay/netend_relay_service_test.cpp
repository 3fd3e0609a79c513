// The relay's services: opening and closing them, their listening sockets
// and TLS contexts, and the worker pollers that run their connections.
#include "relay_fixture.h"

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
    LoopThread* worker = AddWorker(100);
    LoopbackListener target;
    ASSERT_TRUE(target.ok());
    VS* vs = Serve(target.port());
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
}
