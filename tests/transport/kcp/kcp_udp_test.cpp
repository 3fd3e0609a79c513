// KCP conversations over real UDP sockets through the test driver: on
// loopback, and across the impaired link between two namespaces.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bpf_fixture.h"
#include "dorp_utl.h"
#include "ic_vorn.h"
#include "kcp_udp_driver.h"
#include "kcp_wire.h"
#include "loopback_tcp.h"
#include "lossy_link.h"
#include "md5_utl.h"
#include "smap_hash.h"
#include "socket_utl.h"
#include "vclock_utl.h"

using namespace tarn_test;

namespace {

constexpr uint64_t kService = 9000;

// The settings the relay gives every conversation it carries.
void RelaySettings(KCPCB* k)
{
    KCP_SetWndSize(k, 1024, 1024);
    KCP_SetStreamMode(k);
    KCP_SetNodelay(k, 1, 10, 2, 1);
}

// Conversations the server's listener accepted, with their SYN payloads.
std::vector<KCPCB*> g_accepted;
std::vector<std::string> g_syn_payloads;

int Accept(KCPCB* k, int what, KCP_HANDSHAKE_INFO* e)
{
    if (what == 0) {
        RelaySettings(k);
        KCP_SetStateCallback(k, nullptr);
        KCP_SetEventCallback(k, nullptr);
        g_accepted.push_back(k);
        g_syn_payloads.push_back(e ? std::string((char*)e->payload, e->payload_len) : "");
    }
    return 0;
}

int g_client_resets;
int ClientState(KCPCB*, int what, KCP_HANDSHAKE_INFO*)
{
    g_client_resets += what == 1;
    return 0;
}

// One direction of a byte stream over a conversation: pattern bytes out,
// digests of what went out and what came in.
struct Stream {
    uint64_t seed;
    uint64_t total;
    uint64_t sent = 0;
    uint64_t got = 0;
    MD5_CTX tx, rx;

    Stream(uint64_t s, uint64_t t) : seed(s), total(t)
    {
        md5_init(&tx);
        md5_init(&rx);
    }
    void Push(KCPCB* k)
    {
        while (sent < total && ikcp_waitsnd(k) < 2048) {
            size_t n = (size_t)std::min<uint64_t>(16384, total - sent);
            std::vector<uint8_t> b = PatternBytes(seed, sent, n);
            int r = KCP_Send(k, (const char*)b.data(), (int)n);
            if (r <= 0) {
                break;
            }
            md5_update(&tx, b.data(), (uint32_t)r);
            sent += (uint64_t)r;
        }
    }
    void Pull(KCPCB* k)
    {
        char buf[4096];
        for (int n; (n = KCP_Recv(k, buf, sizeof(buf))) > 0;) {
            md5_update(&rx, buf, (uint32_t)n);
            got += (uint64_t)n;
        }
    }
    bool Done() const { return got == total; }
    std::string Digest(MD5_CTX ctx) const
    {
        uint8_t d[16];
        md5_final(d, &ctx);
        return Hex(d, sizeof(d));
    }
    std::string Sent() const { return Digest(tx); }
    std::string Received() const { return Digest(rx); }
};

// A server with a listener and a client aimed at it, both connected.
struct Connected {
    KCPCB* client = nullptr;
    KCPCB* server = nullptr;
};

Connected Connect(KcpUdpDriver& srv, KcpUdpDriver& cli, const char* syn = "hello")
{
    Connected c;
    c.client = KCP_OpenClient(cli.ctx(), nullptr);
    if (!c.client) {
        return c;
    }
    RelaySettings(c.client);
    KCP_SetStateCallback(c.client, ClientState);
    cli.Aim(c.client, srv);
    KCP_SetSynData(c.client, syn, (uint8_t)strlen(syn));
    size_t before = g_accepted.size();
    if (KCP_Connect(c.client, kService) != 0) {
        return c;
    }
    PumpUntil({&srv, &cli},
              [&] { return g_accepted.size() > before && KCP_GetState(c.client) == KCP_STATE_ESTABLISHED; }, 3000);
    if (g_accepted.size() > before) {
        c.server = g_accepted.back();
    }
    return c;
}

KCPCB* Listen(KcpUdpDriver& srv)
{
    KCPCB* l = KCP_OpenListen(srv.ctx(), kService, nullptr);
    if (l) {
        KCP_SetStateCallback(l, Accept);
    }
    return l;
}

// Moves both streams until they are complete or timeout_ms passed.
bool Exchange(KcpUdpDriver& a, KcpUdpDriver& b, const Connected& c, Stream& up, Stream& down, int timeout_ms)
{
    return PumpUntil({&a, &b},
                     [&] {
                         up.Push(c.client);
                         down.Push(c.server);
                         up.Pull(c.server);
                         down.Pull(c.client);
                         return up.Done() && down.Done();
                     },
                     timeout_ms);
}

// A plain UDP socket on loopback standing in for an outsider.
struct Outsider {
    ScopedFd fd{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    Outsider()
    {
        Socket_Bind(fd.get(), htonl(INADDR_LOOPBACK), 0);
        SetIoTimeout(fd.get(), 200);
    }
    void SendTo(const KcpUdpDriver& d, const std::string& bytes) const
    {
        Socket_SendTo(fd.get(), bytes.data(), (int)bytes.size(), d.addr(), d.port());
    }
    // The next datagram within 200 ms; empty when none came.
    std::string Receive() const
    {
        char buf[2048];
        ssize_t n = recv(fd.get(), buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }
};

std::vector<std::string> g_log;
void CaptureLog(const char* text, void*, uint32_t) { g_log.push_back(text); }
int CountLog(const std::string& prefix)
{
    return (int)std::count_if(g_log.begin(), g_log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class KcpUdp : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_accepted.clear();
        g_syn_payloads.clear();
        g_client_resets = 0;
    }
};

}  // namespace

// ---- Loopback ----

TEST_F(KcpUdp, HandshakeDataBothWaysKeepaliveAndClose)
{
    // One tick per millisecond: keepalives every 256 ms, death after 2 s.
    KcpUdpDriver srv(1), cli(1);
    ASSERT_TRUE(srv.ok() && cli.ok());
    ASSERT_NE(Listen(srv), nullptr);
    Connected c = Connect(srv, cli, "hello");
    ASSERT_TRUE(c.server && c.client);
    EXPECT_EQ(g_syn_payloads.back(), "hello");
    EXPECT_EQ(KCP_GetSrcPort(c.server), cli.port());
    EXPECT_EQ(KCP_GetPeerConv(c.client), KCP_GetConv(c.server));

    Stream up(1, 512 << 10), down(2, 512 << 10);
    ASSERT_TRUE(Exchange(srv, cli, c, up, down, 5000));
    EXPECT_EQ(up.Received(), up.Sent());
    EXPECT_EQ(down.Received(), down.Sent());

    // Idle past the dead-peer count: keepalives keep both ends alive.
    srv.ctx()->flags |= KCPCTX_F_LOG_HANDSHAKE;
    cli.ctx()->flags |= KCPCTX_F_LOG_HANDSHAKE;
    LOG_SINK* sink = LOG_AddSink(CaptureLog, nullptr, LOG_LEVEL_DEBUG);
    g_log.clear();
    // Counted in ticks, which a busy machine may run late.
    uint64_t from = std::min(srv.counts().ticks, cli.counts().ticks);
    EXPECT_TRUE(PumpUntil({&srv, &cli},
                          [&] { return std::min(srv.counts().ticks, cli.counts().ticks) >= from + 2300; }, 15000));
    LOG_DelSink(sink);
    EXPECT_EQ(KCP_GetState(c.client), KCP_STATE_ESTABLISHED);
    EXPECT_EQ(KCP_GetState(c.server), KCP_STATE_ESTABLISHED);
    // Each keepalive, answered, restarts both counters: one every 256 ticks.
    EXPECT_GE(CountLog("Send keepalive"), 7);
    EXPECT_NEAR(CountLog("Recv keepalive"), CountLog("Send keepalive"), 1);  // one may be on its way
    EXPECT_NEAR(CountLog("Send ack"), CountLog("Send keepalive"), 1);

    // Orderly close: the last bytes arrive, then both blocks are released.
    uint64_t client_id = KCP_GetConv(c.client), server_id = KCP_GetConv(c.server);
    Stream last(3, 100000);
    last.Push(c.client);
    ASSERT_EQ(last.sent, last.total);
    KCP_MarkClosed(c.client);
    ASSERT_TRUE(PumpUntil({&srv, &cli},
                          [&] {
                              last.Pull(c.server);
                              return last.Done();
                          },
                          3000));
    EXPECT_EQ(last.Received(), last.Sent());
    // Closed at once after the last read: the acknowledgements it owes still
    // go out, so the client finishes without being reset.
    KCP_MarkClosed(c.server);
    EXPECT_TRUE(PumpUntil({&srv, &cli},
                          [&] {
                              return !KCPCTX_FindKcp(cli.ctx(), client_id) && !KCPCTX_FindKcp(srv.ctx(), server_id);
                          },
                          5000))
        << "both blocks released after the close";
    EXPECT_EQ(srv.counts().rst_out, 0u);
    EXPECT_EQ(cli.counts().unknown, 0u);
}

// A client whose ticks are watched, on its engine's own clock.
struct TickWatch {
    std::unique_ptr<KcpUdpDriver> drv;
    Connected c;
    bool flushed_on_time = false;  // the last tick flushed, its clock read at the due millisecond
    int early = 0;                 // ticks whose engine read its clock before the tick was due
    int judged = 0;                // ticks that followed one flushed on time
    int skipped = 0;               // of those, ticks that did not flush
};

// The driver's tick keeps to the engines' own clock: no tick runs before
// that clock reaches the millisecond it is due, so that an engine whose
// flush interval is the tick flushes at every tick that follows one which
// flushed on time. (A tick timed on another clock now and then reads the
// millisecond before the one it meant, and the flush then waits a whole
// tick.) The clients' drivers are made at steps short of that clock's turn
// to its next millisecond, so that ticks timed on another clock would fall
// on the turn. Everything is judged by what each engine read from its own
// clock: a tick that a busy machine ran late is simply not followed by a
// judged one.
TEST_F(KcpUdp, AnEngineFlushesAtEveryTickWhenItsIntervalIsTheTick)
{
    constexpr int kJudged = 50;
    KcpUdpDriver srv(10);
    ASSERT_TRUE(srv.ok());
    ASSERT_NE(Listen(srv), nullptr);
    std::vector<TickWatch> w(20);
    std::vector<pollfd> fds = {{srv.fd(), POLLIN, 0}};
    for (size_t i = 0; i < w.size(); i++) {
        const uint64_t per = g_tsc_per_ms, step = per / 100, short_of = (i + 1) * step;
        while (per - VCLOCK_ReadTsc() % per > short_of || per - VCLOCK_ReadTsc() % per + step / 4 < short_of) {
        }
        w[i].drv = std::make_unique<KcpUdpDriver>(10);
        ASSERT_TRUE(w[i].drv->ok());
        w[i].c = Connect(srv, *w[i].drv, "");
        ASSERT_TRUE(w[i].c.client);
        fds.push_back({w[i].drv->fd(), POLLIN, 0});
    }
    auto all_judged = [&] {
        return std::all_of(w.begin(), w.end(), [](const TickWatch& t) { return t.judged >= kJudged; });
    };
    const uint64_t end = MonotonicNs() + 20000000000ull;
    while (!all_judged() && MonotonicNs() < end) {
        uint64_t wait = srv.NsToTick();
        for (TickWatch& t : w) {
            wait = std::min(wait, t.drv->NsToTick());
        }
        timespec ts = NsTimespec(wait);
        ppoll(fds.data(), fds.size(), &ts, nullptr);
        srv.Poll(0);
        for (TickWatch& t : w) {
            const KCPCB* k = t.c.client;
            const uint32_t flush = k->ts_flush, due = (uint32_t)t.drv->NextTickMs();
            const uint64_t before = t.drv->counts().ticks;
            t.drv->Poll(0);
            if (t.drv->counts().ticks == before) {
                continue;
            }
            const int32_t late = (int32_t)(k->current - due);
            const bool flushed = k->ts_flush != flush;
            t.early += late < 0;
            if (t.flushed_on_time) {
                t.judged++;
                t.skipped += !flushed;
            }
            t.flushed_on_time = flushed && late == 0;
        }
    }
    for (size_t i = 0; i < w.size(); i++) {
        EXPECT_EQ(w[i].early, 0) << "client " << i;
        EXPECT_EQ(w[i].skipped, 0) << "client " << i;
        EXPECT_GE(w[i].judged, kJudged) << "client " << i << ": too few ticks flushed on time within 20 s";
    }
}

TEST_F(KcpUdp, UnknownAndStaleIdsDrawRst)
{
    KcpUdpDriver srv, cli;
    ASSERT_TRUE(srv.ok() && cli.ok());
    ASSERT_NE(Listen(srv), nullptr);

    Outsider out;
    out.SendTo(srv, KcpPush(0x77700012345ull, 0x42, 0, "x"));
    ASSERT_TRUE(PumpUntil({&srv}, [&] { return srv.counts().unknown == 1; }, 5000)) << "the server read the push";
    EXPECT_EQ(out.Receive(), KcpHdr(0x42, 0x77700012345ull, KCP_CMD_RST));

    // The server lets its side go, and its pool slot serves another conversation.
    Connected c = Connect(srv, cli);
    ASSERT_TRUE(c.server && c.client);
    KCP_Close(c.server);
    KCPCB* reuse = KCP_OpenClient(srv.ctx(), nullptr);
    ASSERT_NE(reuse, nullptr);

    // The client's next data goes to the ended id: the RST ends the client.
    ASSERT_EQ(KCP_Send(c.client, "data", 4), 4);
    EXPECT_TRUE(PumpUntil({&srv, &cli}, [&] { return KCP_GetState(c.client) == KCP_STATE_IDLE; }, 5000))
        << "the reset ended the client";
    EXPECT_EQ(g_client_resets, 1);
    EXPECT_GE(srv.counts().rst_out, 2u);
    EXPECT_EQ(KCP_GetState(reuse), KCP_STATE_IDLE);
    EXPECT_EQ(ikcp_peeksize(reuse), -1);
}

TEST_F(KcpUdp, DatagramsFromAnotherAddressAreDroppedSilently)
{
    KcpUdpDriver srv, cli;
    ASSERT_TRUE(srv.ok() && cli.ok());
    ASSERT_NE(Listen(srv), nullptr);
    Connected c = Connect(srv, cli);
    ASSERT_TRUE(c.server && c.client);

    // Right ids, wrong sender: no delivery, no reset, no answer.
    Outsider out;
    uint64_t to = KCP_GetConv(c.server), as = KCP_GetConv(c.client);
    out.SendTo(srv, KcpPush(to, as, 0, "injected"));
    out.SendTo(srv, KcpHdr(to, as, KCP_CMD_RST));
    ASSERT_TRUE(PumpUntil({&srv, &cli}, [&] { return srv.counts().refused == 2; }, 5000))
        << "the server read both datagrams";
    EXPECT_EQ(out.Receive(), "");
    EXPECT_EQ(KCP_GetState(c.server), KCP_STATE_ESTABLISHED);
    EXPECT_EQ(KCP_PollEvents(c.server) & KCP_EV_READ, 0u);

    // The real peer still gets through.
    Stream up(5, 1000), none(6, 0);
    EXPECT_TRUE(Exchange(srv, cli, c, up, none, 5000));
    EXPECT_EQ(up.Received(), up.Sent());
}

// A flood of SYNs from everywhere costs the listener no conversation and
// keeps nothing; a genuine client still connects, its payload intact.
TEST_F(KcpUdp, SynFloodMakesNothingAndAGenuineClientStillConnects)
{
    KcpUdpDriver srv, cli;
    ASSERT_TRUE(srv.ok() && cli.ok());
    KCPCB* l = Listen(srv);
    ASSERT_NE(l, nullptr);
    std::mt19937_64 rng(99);
    uint32_t largest_cookies = 0;
    for (int i = 0; i < 10000; i++) {
        Outsider one;  // a fresh port for every SYN
        one.SendTo(srv, KcpHdr(kService, rng() | 1, KCP_CMD_SYN, std::string(200, 's')));
        if (i % 64 == 63) {
            srv.Poll(0);
            EXPECT_EQ(DORP_Count(srv.ctx()->pool), 1);
            largest_cookies = std::max(largest_cookies, smap_hash_count(srv.ctx()->cookie_tbl));
        }
    }
    // Whatever the socket still holds is read before the counts are taken.
    ASSERT_TRUE(PumpUntil({&srv},
                          [&] {
                              int queued = -1;
                              return ioctl(srv.fd(), FIONREAD, &queued) == 0 && queued == 0;
                          },
                          5000))
        << "the server's socket did not drain";
    EXPECT_GE(srv.counts().in, 9000u);
    EXPECT_EQ(DORP_Count(srv.ctx()->pool), 1);
    EXPECT_EQ(largest_cookies, 0u);
    EXPECT_EQ(KCP_GetState(l), KCP_STATE_LISTEN);

    Connected c = Connect(srv, cli, "genuine");
    ASSERT_TRUE(c.server && c.client);
    EXPECT_EQ(g_syn_payloads.back(), "genuine");
    Stream up(7, 20000), down(8, 20000);
    EXPECT_TRUE(Exchange(srv, cli, c, up, down, 3000));
    EXPECT_EQ(up.Received(), up.Sent());
    EXPECT_EQ(down.Received(), down.Sent());
}

// The owner of a relay's KCP context sends every conversation toward a KCP
// real server from one socket, so the server sees them all come from one
// peer address and port, which holds at most 4096 by default: beyond, each
// handshake is answered with RST. The server's owner raises that bound with
// KCPCTX_SetLimits, and then every conversation of the relay gets in.
TEST_F(KcpUdp, OnePeersConversationsAndTheSettingThatRaisesTheirBound)
{
    constexpr uint32_t kAsked = 4200;
    struct Case {
        const char* what;
        uint64_t bound;  // 0: the default
        uint32_t held;
    };
    const Case kCases[] = {
        {"the default bound", 0, 4096},
        {"the bound raised to 8192", 8192, kAsked},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        g_accepted.clear();
        KcpUdpDriver srv, relay;
        ASSERT_TRUE(srv.ok() && relay.ok());
        ASSERT_NE(Listen(srv), nullptr);
        if (c.bound) {
            const KCPCTX_LIMITS limits = {.conversations = c.bound};
            KCPCTX_SetLimits(srv.ctx(), KCPCTX_PEER, &limits);
        }
        std::vector<KCPCB*> convs;
        for (uint32_t i = 0; i < kAsked; i++) {
            convs.push_back(KCP_OpenClient(relay.ctx(), nullptr));
            ASSERT_NE(convs.back(), nullptr);
            relay.Aim(convs.back(), srv);
            ASSERT_EQ(KCP_Connect(convs.back(), kService), 0);
        }
        auto reset = [&] {
            return (uint32_t)std::count_if(convs.begin(), convs.end(),
                                           [](KCPCB* k) { return KCP_GetState(k) == KCP_STATE_IDLE; });
        };
        EXPECT_TRUE(PumpUntil({&srv, &relay}, [&] { return g_accepted.size() + reset() == kAsked; }, 30000))
            << g_accepted.size() << " held, " << reset() << " reset";
        EXPECT_EQ(g_accepted.size(), c.held);
        EXPECT_EQ(reset(), kAsked - c.held);
    }
}

// ---- Across the impaired link ----

namespace {

struct LossCase {
    const char* name;
    double loss;
};

class KcpLossy : public KcpUdp, public ::testing::WithParamInterface<LossCase> {};

}  // namespace

TEST_P(KcpLossy, EightMebibytesEachWayArriveByteExact)
{
    TARN_REQUIRE(LossyLinkUnavailableReason());
    LossyLink link(2024);
    ASSERT_TRUE(link.ok()) << link.error();
    link.SetImpairment(LinkDir::kBoth, {.loss = GetParam().loss, .duplicate = 0.02, .reorder = 0.05,
                                        .delay_us = 1000, .reorder_us = 3000});
    KcpUdpDriver srv(link.Socket(LinkSide::kB, SOCK_DGRAM), link.Addr(LinkSide::kB), htons(9000), 1);
    KcpUdpDriver cli(link.Socket(LinkSide::kA, SOCK_DGRAM), link.Addr(LinkSide::kA), htons(9000), 1);
    ASSERT_TRUE(srv.ok() && cli.ok());
    ASSERT_NE(Listen(srv), nullptr);
    Connected c = Connect(srv, cli);
    ASSERT_TRUE(c.server && c.client);

    Stream up(11, 8 << 20), down(12, 8 << 20);
    ASSERT_TRUE(Exchange(srv, cli, c, up, down, 60000)) << up.got << " up, " << down.got << " down";
    EXPECT_EQ(up.Received(), up.Sent());
    EXPECT_EQ(down.Received(), down.Sent());
    LinkStats st = link.Stats(LinkDir::kBoth);
    if (GetParam().loss > 0) {
        EXPECT_GT(st.dropped, 0u);
    }
    EXPECT_GT(st.duplicated, 0u);
    EXPECT_GT(st.reordered, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loss, KcpLossy,
                         ::testing::Values(LossCase{"none", 0}, LossCase{"five_percent", 0.05},
                                           LossCase{"twenty_percent", 0.20}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });
