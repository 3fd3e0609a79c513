// The KCP connection layer on a real context, driven datagram by datagram
// and tick by tick; what it sends is captured from the context's output.
#include "kcp_ext.h"

#include <gtest/gtest.h>

#include <endian.h>
#include <string.h>

#include <string>
#include <vector>

#include "dorp_utl.h"
#include "err_utl.h"
#include "ic_vorn.h"
#include "kcp_ctx_dorp.h"
#include "kcp_wire.h"
#include "smap_hash.h"
#include "vclock_utl.h"

using tarn_test::KcpHdr;
using tarn_test::KcpPush;
using tarn_test::KcpRecordingCtx;
using tarn_test::KcpSent;

namespace {

constexpr uint64_t kPort = 9000;
constexpr uint64_t kPeer = 0x71;
constexpr uint32_t kAddr = 0x0100007f;   // where the peer's datagrams come from
constexpr uint16_t kSrcPort = 0x3412;

struct StateCall {
    KCPCB* kcp;
    int what;
    std::string payload;    // of the accept entry, when there was one
    bool entry;
    bool tail_zero;  // the entry's payload bytes behind its length are 0
};
std::vector<StateCall> g_states;
int g_accept_result;
bool g_close_on_accept;

int RecordState(KCPCB* kcp, int what, KCP_HANDSHAKE_INFO* e)
{
    const std::string tail = e ? std::string((char*)e->payload + e->payload_len, 255 - e->payload_len) : "";
    g_states.push_back({kcp, what, e ? std::string((char*)e->payload, e->payload_len) : "", e != nullptr,
                        tail == std::string(tail.size(), '\0')});
    if (what == 0 && g_close_on_accept) {
        KCP_Close(kcp);
    }
    return what == 0 ? g_accept_result : 0;
}

int Notices(KCPCB* kcp, int what)
{
    int n = 0;
    for (const StateCall& s : g_states) {
        n += s.kcp == kcp && s.what == what;
    }
    return n;
}

// The engines' clock of the test: the context reads it for received
// acknowledgements, the ticks are given it.
uint32_t g_now;
uint32_t TestClock() { return g_now; }

std::vector<std::pair<KCPCB*, uint32_t>> g_events;
bool g_close_on_event;
void RecordEvent(uint64_t, KCPCB* kcp, uint32_t ev)
{
    g_events.push_back({kcp, ev});
    if (g_close_on_event) {
        KCP_Close(kcp);
    }
}

class Conv : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_states.clear();
        g_events.clear();
        g_accept_result = 0;
        g_close_on_accept = false;
        g_close_on_event = false;
        g_now = 0;
        KCPCTX_SetClock(&ctx_, TestClock);
    }
    int In(const std::string& d, uint32_t addr = kAddr, uint16_t port = kSrcPort) { return rec_.In(d, addr, port); }
    void Ticks(KCPCB* k, int n)
    {
        for (int i = 0; i < n; i++) {
            KCP_Update(k, g_now += 10);
        }
    }
    // Ticks of the whole context (the cookies' clock): n periods.
    void Periods(int n)
    {
        for (int i = 0; i < n * KCP_COOKIE_PERIOD_TICKS; i++) {
            KCPCTX_UpdateAll(&ctx_);
        }
    }
    KCPCB* Listener()
    {
        KCPCB* l = KCP_OpenListen(&ctx_, kPort, nullptr);
        EXPECT_NE(l, nullptr);
        KCP_SetStateCallback(l, RecordState);
        KCP_SetEventCallback(l, RecordEvent);
        return l;
    }
    // A SYN of peer from port to the listener: the SYN cookie that its
    // SYNACK names (0 when none came).
    uint64_t Syn(uint64_t peer = kPeer, uint16_t port = kSrcPort, const std::string& payload = "")
    {
        const uint64_t cookie = rec_.Syn(kPort, peer, kAddr, port, payload);
        EXPECT_NE(cookie, 0u) << "no SYNACK";
        return cookie;
    }
    // The conversation made by the HS_ACK to a SYN's cookie.
    KCPCB* Established(uint64_t peer = kPeer)
    {
        uint64_t cookie = Syn(peer);
        EXPECT_EQ(In(KcpHdr(cookie, peer, KCP_CMD_HS_ACK)), 0);
        KCPCB* c = KCPCTX_FindKcp(&ctx_, cookie);
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(c ? KCP_GetState(c) : -1, KCP_STATE_ESTABLISHED);
        return c;
    }
    int Conversations() { return DORP_Count(ctx_.pool); }
    // A client that connected to kPort and got its SYNACK from kPeer.
    KCPCB* Client()
    {
        KCPCB* c = KCP_OpenClient(&ctx_, nullptr);
        KCP_SetStateCallback(c, RecordState);
        EXPECT_EQ(KCP_Connect(c, kPort), 0);
        EXPECT_EQ(In(KcpHdr(KCP_GetConv(c), kPeer, KCP_CMD_SYNACK)), 0);
        return c;
    }
    std::vector<uint8_t> SentCmds(KCPCB* k)
    {
        std::vector<uint8_t> cmds;
        for (const KcpSent& s : sent_) {
            if (s.kcp == k) {
                cmds.push_back(s.cmd());
            }
        }
        return cmds;
    }

    KcpRecordingCtx rec_;
    KCPCTX& ctx_ = *rec_.ctx();
    std::vector<KcpSent>& sent_ = rec_.sent;
};

}  // namespace

// ---- Opening and the handshake ----

TEST_F(Conv, ConnectSendsSynAtOnceThenEverySixtyFourTicks)
{
    KCPCB* c = KCP_OpenClient(&ctx_, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_IDLE);
    KCP_SetSynData(c, "hi", 2);
    ASSERT_EQ(KCP_Connect(c, kPort), 0);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].bytes, KcpHdr(kPort, KCP_GetConv(c), KCP_CMD_SYN, "hi"));
    Ticks(c, 130);  // counters 0, 64 and 128
    EXPECT_EQ(SentCmds(c), std::vector<uint8_t>(4, KCP_CMD_SYN));
    // The HS_ACK that answers the SYNACK brings the payload again, every
    // time; the one that answers a keepalive does not.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(In(KcpHdr(KCP_GetConv(c), kPeer, KCP_CMD_SYNACK)), 0);
        EXPECT_EQ(sent_.back().bytes, KcpHdr(kPeer, KCP_GetConv(c), KCP_CMD_HS_ACK, "hi"));
    }
    ASSERT_EQ(In(KcpHdr(KCP_GetConv(c), kPeer, KCP_CMD_KEEPALIVE)), 0);
    EXPECT_EQ(sent_.back().bytes, KcpHdr(kPeer, KCP_GetConv(c), KCP_CMD_HS_ACK));

    ERR_Clear();
    EXPECT_EQ(KCP_Connect(c, kPort), -3);
    EXPECT_EQ(ERR_GetLine(), 440);
    sent_.clear();

    // A client that waited 100 ticks sends its first SYN at counter 128.
    KCPCB* late = KCP_OpenClient(&ctx_, nullptr);
    Ticks(late, 100);
    ASSERT_EQ(KCP_Connect(late, kPort), 0);
    EXPECT_TRUE(SentCmds(late).empty());
    Ticks(late, 28);
    EXPECT_TRUE(SentCmds(late).empty());
    Ticks(late, 1);
    EXPECT_EQ(SentCmds(late).size(), 1u);
}

// A client waiting for its SYNACK is found only by its own id; an RST
// ends it only when it comes from the id it connected to (as the context
// of a host without that listener answers its SYN).
TEST_F(Conv, ConnectingClientTakesOnlyTheResetOfWhereItConnected)
{
    KCPCB* c = KCP_OpenClient(&ctx_, nullptr);
    KCP_SetStateCallback(c, RecordState);
    ASSERT_EQ(KCP_Connect(c, kPort), 0);
    const uint64_t id = KCP_GetConv(c);
    struct Case {
        const char* what;
        std::string d;
        int rc;
    };
    const Case kCases[] = {
        {"a SYNACK to the id before it", KcpHdr(id - 1, kPeer, KCP_CMD_SYNACK), -2},
        {"a SYNACK to the id of the next generation", KcpHdr(id + (1ull << 32), kPeer, KCP_CMD_SYNACK), -2},
        {"an RST from another id", KcpHdr(id, kPort + 1, KCP_CMD_RST), -1},
        {"an RST from a cookie of the port", KcpHdr(id, kPort << 48 | 5, KCP_CMD_RST), -1},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(In(k.d), k.rc);
        EXPECT_EQ(KCP_GetState(c), KCP_STATE_SYN_SENT);
    }
    EXPECT_TRUE(g_states.empty());
    EXPECT_EQ(In(KcpHdr(id, kPort, KCP_CMD_RST)), 0);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_IDLE);
    EXPECT_EQ(Notices(c, 1), 1);
}

TEST_F(Conv, ListenerRefusesIdsThatAreNoPortAndATakenId)
{
    EXPECT_EQ(KCP_OpenListen(&ctx_, 0, nullptr), nullptr);
    EXPECT_EQ(KCP_OpenListen(&ctx_, 0x10000, nullptr), nullptr);
    EXPECT_NE(KCP_OpenListen(&ctx_, kPort, nullptr), nullptr);
    EXPECT_EQ(KCP_OpenListen(&ctx_, kPort, nullptr), nullptr);
    EXPECT_NE(KCP_OpenListen(&ctx_, 0xFFFF, nullptr), nullptr);
}

TEST_F(Conv, SynAckEstablishesTheClientAndBindsItsPeerAddress)
{
    KCPCB* c = Client();
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_ESTABLISHED);
    EXPECT_EQ(KCP_GetPeerConv(c), kPeer);
    EXPECT_EQ(KCP_GetSrcAddr(c), kAddr);
    ASSERT_EQ(sent_.back().bytes, KcpHdr(kPeer, KCP_GetConv(c), KCP_CMD_HS_ACK));
    // A repeated SYNACK is answered again (its HS_ACK may have been lost).
    EXPECT_EQ(In(KcpHdr(KCP_GetConv(c), kPeer, KCP_CMD_SYNACK)), 0);
    EXPECT_EQ(sent_.back().cmd(), KCP_CMD_HS_ACK);

    // Right ids from another address or port: dropped, unanswered, undelivered.
    size_t sent = sent_.size();
    struct From {
        uint32_t addr;
        uint16_t port;
    };
    for (From f : {From{0x0200007f, kSrcPort}, From{kAddr, 0x3413}}) {
        EXPECT_EQ(In(KcpPush(KCP_GetConv(c), kPeer, 0, "evil"), f.addr, f.port), -1);
        EXPECT_EQ(In(KcpHdr(KCP_GetConv(c), kPeer, KCP_CMD_RST), f.addr, f.port), -1);
    }
    EXPECT_EQ(sent_.size(), sent);
    EXPECT_EQ(KCP_Recv(c, nullptr, 0), -1);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_ESTABLISHED);

    // The right address with another src_conv draws an RST.
    EXPECT_EQ(In(KcpPush(KCP_GetConv(c), 0x99, 0, "x")), 0);
    ASSERT_EQ(sent_.size(), sent + 1);
    EXPECT_EQ(sent_.back().kcp, nullptr);
    EXPECT_EQ(sent_.back().bytes, KcpHdr(0x99, KCP_GetConv(c), KCP_CMD_RST));
}

// A client whose owner set where its datagrams go is bound from its SYN on:
// a SYNACK with the right ids from any other address or port claims nothing.
TEST_F(Conv, AimedClientTakesItsSynAckOnlyFromWhereItSent)
{
    KCPCB* c = KCP_OpenClient(&ctx_, nullptr);
    KCP_SetRemoteAddr(c, kAddr);
    KCP_SetRemotePort(c, kSrcPort);
    ASSERT_EQ(KCP_Connect(c, kPort), 0);
    const std::string synack = KcpHdr(KCP_GetConv(c), kPeer, KCP_CMD_SYNACK);
    size_t sent = sent_.size();
    EXPECT_EQ(In(synack, 0x0200007f, kSrcPort), -1);
    EXPECT_EQ(In(synack, kAddr, 0x3413), -1);
    EXPECT_EQ(sent_.size(), sent);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_SYN_SENT);
    EXPECT_EQ(KCP_GetPeerConv(c), 0u);

    EXPECT_EQ(In(synack), 0);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_ESTABLISHED);
    EXPECT_EQ(KCP_GetPeerConv(c), kPeer);
    EXPECT_EQ(sent_.back().bytes, KcpHdr(kPeer, KCP_GetConv(c), KCP_CMD_HS_ACK));
}

// A listener keeps nothing for a SYN: its SYNACK, sent where the SYN came
// from, names the SYN's cookie (the listener's port in the top 16 bits,
// then whether the SYN carried a payload).
TEST_F(Conv, ListenerAnswersEverySynWithACookieAndKeepsNothing)
{
    Listener();
    const uint64_t cookie = Syn(kPeer, kSrcPort);
    ASSERT_NE(cookie, 0u);
    EXPECT_EQ(cookie >> 48, kPort);
    EXPECT_FALSE(KCPCTX_CookieCarries(cookie));
    EXPECT_TRUE(KCPCTX_CookieCarries(Syn(0x79, kSrcPort, "p")));
    EXPECT_EQ(sent_.back().kcp, nullptr);
    EXPECT_EQ(sent_.back().addr, kAddr);
    EXPECT_EQ(sent_.back().port, kSrcPort);
    EXPECT_EQ(Conversations(), 1);
    EXPECT_EQ(smap_hash_count(ctx_.cookie_tbl), 0u);

    // The same SYN again gets the same answer; another port, peer id or payload another cookie.
    EXPECT_EQ(Syn(kPeer, kSrcPort), cookie);
    EXPECT_EQ(sent_.back().bytes, KcpHdr(kPeer, cookie, KCP_CMD_SYNACK));
    EXPECT_NE(Syn(kPeer, kSrcPort, "p"), cookie);
    EXPECT_NE(Syn(kPeer, 0x3413), cookie);
    EXPECT_NE(Syn(0x72, kSrcPort), cookie);
    EXPECT_EQ(Conversations(), 1);
    // Anything else naming the listener itself is nothing to it.
    size_t sent = sent_.size();
    for (int cmd : {81, 86, 87, 88, 89, 90}) {
        EXPECT_EQ(In(KcpHdr(kPort, kPeer, (uint8_t)cmd)), 0) << cmd;
    }
    EXPECT_EQ(sent_.size(), sent);
    EXPECT_EQ(Conversations(), 1);
}

// A SYN's payload is what follows its header, as far as its len says and
// at most 255 bytes; the HS_ACK that brings it again is read the same way,
// and the state callback gets it in the entry, all-zero behind it.
TEST_F(Conv, SynPayloadIsItsLenAtMost255BytesAndComesBackInTheHsAck)
{
    Listener();
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t len;
        size_t taken;
    };
    const Case kCases[] = {
        {"255 bytes", std::string(255, 'f'), ~0u, 255},
        {"300 bytes follow", std::string(300, 'a'), ~0u, 255},
        {"len claims more than follows", std::string(10, 'b'), 100, 10},
        {"len claims less than follows", std::string(10, 'c'), 4, 4},
    };
    uint64_t peer = 0x80;
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        g_states.clear();
        ++peer;
        ASSERT_EQ(In(KcpHdr(kPort, peer, KCP_CMD_SYN, k.bytes, k.len)), 0);
        const uint64_t cookie = sent_.back().src();
        ASSERT_EQ(In(KcpHdr(cookie, peer, KCP_CMD_HS_ACK, k.bytes, k.len)), 0);
        ASSERT_EQ(g_states.size(), 1u);
        EXPECT_EQ(g_states[0].payload, k.bytes.substr(0, k.taken));
        EXPECT_EQ(g_states[0].tail_zero, true);
    }
}

// The first datagram back to the cookie from the SYN's sender makes the
// conversation under that id and completes its handshake, whatever it is:
// HS_ACK, data (delivered) or a keepalive (answered). When the SYN carried
// a payload, only the HS_ACK that brings it again does: anything else
// first is answered with the SYNACK again (and a bare HS_ACK with an RST),
// and makes nothing.
TEST_F(Conv, FirstDatagramToTheCookieMakesTheConversation)
{
    KCPCB* l = Listener();
    struct Case {
        const char* what;
        std::string payload;  // of the SYN
        uint8_t cmd;          // of the first datagram
        std::string data;     // its bytes
        uint8_t answer;       // the first datagram's answer, 0: none
    };
    const std::string req = "req";
    const Case kCases[] = {
        {"HS_ACK", "", KCP_CMD_HS_ACK, "", 0},
        {"data", "", KCP_CMD_PUSH, "abc", KCP_CMD_ACK},
        {"keepalive", "", KCP_CMD_KEEPALIVE, "", KCP_CMD_HS_ACK},
        {"HS_ACK with the payload", req, KCP_CMD_HS_ACK, req, 0},
        {"data before the payload's HS_ACK", req, KCP_CMD_PUSH, "abc", KCP_CMD_SYNACK},
        {"keepalive before the payload's HS_ACK", req, KCP_CMD_KEEPALIVE, "", KCP_CMD_SYNACK},
        {"HS_ACK without the payload", req, KCP_CMD_HS_ACK, "", KCP_CMD_RST},
    };
    uint64_t peer = 0x70;
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        g_states.clear();
        const uint64_t cookie = Syn(++peer, kSrcPort, k.payload);
        const std::string d =
            k.cmd == KCP_CMD_PUSH ? KcpPush(cookie, peer, 0, k.data) : KcpHdr(cookie, peer, k.cmd, k.data);
        const bool makes = k.answer != KCP_CMD_SYNACK && k.answer != KCP_CMD_RST;
        ASSERT_EQ(In(d), makes ? 0 : -2);
        if (!makes) {
            EXPECT_EQ(sent_.back().bytes, KcpHdr(peer, cookie, k.answer));
            EXPECT_EQ(KCPCTX_FindKcp(&ctx_, cookie), nullptr);
            EXPECT_TRUE(g_states.empty());
            ASSERT_EQ(In(KcpHdr(cookie, peer, KCP_CMD_HS_ACK, k.payload)), 0);
        }
        KCPCB* c = KCPCTX_FindKcp(&ctx_, cookie);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(KCP_GetConv(c), cookie);
        EXPECT_EQ(KCP_GetState(c), KCP_STATE_ESTABLISHED);
        EXPECT_EQ(KCP_GetDstConv(c), kPort);
        EXPECT_EQ(KCP_GetPeerConv(c), peer);
        EXPECT_EQ(KCP_GetSrcAddr(c), kAddr);
        EXPECT_EQ(KCP_GetSrcPort(c), kSrcPort);
        EXPECT_EQ(c->state_cb, l->state_cb);
        ASSERT_EQ(g_states.size(), 1u);
        EXPECT_EQ(g_states[0].what, 0);
        EXPECT_TRUE(g_states[0].entry);
        EXPECT_EQ(g_states[0].payload, k.payload);
        char buf[8];
        EXPECT_EQ(KCP_Recv(c, buf, sizeof(buf)),
                  makes && !k.data.empty() && k.cmd == KCP_CMD_PUSH ? (int)k.data.size() : -1);
        if (k.answer == KCP_CMD_HS_ACK) {
            EXPECT_EQ(sent_.back().bytes, KcpHdr(peer, cookie, KCP_CMD_HS_ACK));
        }
        // The next datagram finds it.
        const int made = Conversations();
        ASSERT_EQ(In(KcpHdr(cookie, peer, KCP_CMD_HS_ACK, k.payload)), 0);
        EXPECT_EQ(Conversations(), made);
        EXPECT_EQ(g_states.size(), 1u);
    }
}

// A cookie holds only for the payload of its own SYN: one sender's two
// SYNs with payloads of one length give two cookies, and neither completes
// with the other's payload.
TEST_F(Conv, CookieHoldsOnlyForItsOwnSynsPayload)
{
    Listener();
    const uint64_t first = Syn(kPeer, kSrcPort, "to 10.0.0.1");
    const uint64_t second = Syn(kPeer, kSrcPort, "to 10.0.0.2");
    ASSERT_NE(first, second);
    EXPECT_EQ(In(KcpHdr(first, kPeer, KCP_CMD_HS_ACK, "to 10.0.0.2")), -2);
    EXPECT_EQ(sent_.back().cmd(), KCP_CMD_RST);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, first), nullptr);
    EXPECT_TRUE(g_states.empty());
    ASSERT_EQ(In(KcpHdr(first, kPeer, KCP_CMD_HS_ACK, "to 10.0.0.1")), 0);
    ASSERT_EQ(g_states.size(), 1u);
    EXPECT_EQ(g_states[0].payload, "to 10.0.0.1");
}

// A cookie holds only for the sender of its SYN (address, port, id) and
// for the period it was made in and the next. Anything else names no
// conversation: it draws an RST and makes nothing.
TEST_F(Conv, CookieHoldsOnlyForItsSenderAndForTwoPeriods)
{
    Listener();
    const uint64_t cookie = Syn();
    struct Case {
        const char* what;
        std::string d;
        uint32_t addr;
        uint16_t port;
    };
    const Case kCases[] = {
        {"another address", KcpHdr(cookie, kPeer, KCP_CMD_HS_ACK), 0x0200007f, kSrcPort},
        {"another port", KcpHdr(cookie, kPeer, KCP_CMD_HS_ACK), kAddr, 0x3413},
        {"another peer id", KcpHdr(cookie, 0x72, KCP_CMD_HS_ACK), kAddr, kSrcPort},
        {"one bit of the digest flipped", KcpPush(cookie ^ 1, kPeer, 0, "x"), kAddr, kSrcPort},
        {"the top bit of the digest flipped", KcpHdr(cookie ^ (1ull << 46), kPeer, KCP_CMD_KEEPALIVE), kAddr, kSrcPort},
        {"the payload bit set", KcpHdr(cookie | (1ull << 47), kPeer, KCP_CMD_HS_ACK, "x"), kAddr, kSrcPort},
        {"another listener's port", KcpHdr(cookie ^ (1ull << 48), kPeer, KCP_CMD_HS_ACK), kAddr, kSrcPort},
        {"a SYN to the cookie", KcpHdr(cookie, kPeer, KCP_CMD_SYN), kAddr, kSrcPort},
        {"a SYNACK to the cookie", KcpHdr(cookie, kPeer, KCP_CMD_SYNACK), kAddr, kSrcPort},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        sent_.clear();
        EXPECT_EQ(In(k.d, k.addr, k.port), -2);
        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_EQ(sent_[0].cmd(), KCP_CMD_RST);
        EXPECT_EQ(sent_[0].addr, k.addr);
        EXPECT_EQ(Conversations(), 1);
    }
    // An RST to it draws nothing.
    sent_.clear();
    EXPECT_EQ(In(KcpHdr(cookie, kPeer, KCP_CMD_RST)), -2);
    EXPECT_TRUE(sent_.empty());

    // Made in period 0, it still holds in period 1; not in period 2.
    Periods(1);
    const uint64_t later = Syn(0x72);
    EXPECT_EQ(In(KcpHdr(cookie, kPeer, KCP_CMD_HS_ACK)), 0);
    EXPECT_NE(KCPCTX_FindKcp(&ctx_, cookie), nullptr);
    Periods(1);
    EXPECT_EQ(In(KcpHdr(later, 0x72, KCP_CMD_HS_ACK)), 0);
    const uint64_t stale = Syn(0x73);
    Periods(2);
    EXPECT_EQ(In(KcpHdr(stale, 0x73, KCP_CMD_HS_ACK)), -2);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, stale), nullptr);
}

// A conversation made from a cookie that ended is not made again for as
// long as its cookie could hold, whatever comes first: its client's late
// datagrams, and its handshake played again (the same SYN, whose SYNACK
// names the same cookie, then its HS_ACK and data), draw an RST. Its id is
// kept for no longer than that.
TEST_F(Conv, EndedConversationIsNotMadeAgainForTheCookiesLife)
{
    Listener();
    const uint64_t cookie = Syn(kPeer, kSrcPort, "req");
    ASSERT_EQ(In(KcpHdr(cookie, kPeer, KCP_CMD_HS_ACK, "req")), 0);
    ASSERT_EQ(In(KcpPush(cookie, kPeer, 0, "GET /")), 0);
    KCP_Close(KCPCTX_FindKcp(&ctx_, cookie));
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, cookie), nullptr);
    g_states.clear();
    for (int period = 0; period < 2; period++) {
        SCOPED_TRACE(period);
        for (const std::string& d : {KcpHdr(cookie, kPeer, KCP_CMD_HS_ACK, "req"),
                                     KcpHdr(cookie, kPeer, KCP_CMD_KEEPALIVE), KcpPush(cookie, kPeer, 0, "GET /")}) {
            if (period == 0) {
                EXPECT_EQ(Syn(kPeer, kSrcPort, "req"), cookie);
            }
            sent_.clear();
            EXPECT_EQ(In(d), -2);
            ASSERT_EQ(sent_.size(), 1u);
            EXPECT_EQ(sent_[0].cmd(), KCP_CMD_RST);
            EXPECT_EQ(Conversations(), 1);
        }
        Periods(1);
    }
    EXPECT_TRUE(g_states.empty());
    EXPECT_EQ(smap_hash_count(ctx_.cookie_tbl), 0u);
    EXPECT_EQ(In(KcpHdr(cookie, kPeer, KCP_CMD_HS_ACK, "req")), -2);
}

// A flood of SYNs with payloads leaves nothing behind, and a client whose
// SYN came first completes with its payload.
TEST_F(Conv, SynFloodWithPayloadsKeepsNothing)
{
    Listener();
    const uint64_t cookie = Syn(kPeer, kSrcPort, "to 10.0.0.1");
    for (uint64_t peer = 1; peer <= 5000; peer++) {
        ASSERT_EQ(In(KcpHdr(kPort, peer << 8, KCP_CMD_SYN, std::string(255, 'f')), kAddr + (uint32_t)(peer << 8),
                     (uint16_t)peer),
                  0);
    }
    EXPECT_EQ(Conversations(), 1);
    EXPECT_EQ(smap_hash_count(ctx_.cookie_tbl), 0u);
    ASSERT_EQ(In(KcpHdr(cookie, kPeer, KCP_CMD_HS_ACK, "to 10.0.0.1")), 0);
    ASSERT_EQ(g_states.size(), 1u);
    EXPECT_EQ(g_states[0].payload, "to 10.0.0.1");
}

TEST_F(Conv, RefusedAcceptMayCloseTheBlock)
{
    Listener();
    const uint64_t cookie = Syn(kPeer, kSrcPort);
    g_accept_result = -1;
    g_close_on_accept = true;
    EXPECT_EQ(In(KcpPush(cookie, kPeer, 0, "abc")), -1);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, cookie), nullptr);
    EXPECT_EQ(In(KcpHdr(cookie, kPeer, KCP_CMD_HS_ACK)), -2);
}

// ---- Keepalive, dead peers and resets ----

// A quiet conversation sends a keepalive after its own number of quiet
// ticks, 129 to 256 as its id draws it, and again as many after; a
// keepalive from the peer is answered and restarts the count.
TEST_F(Conv, KeepaliveAfterItsOwnQuietTicksAndAnswered)
{
    Listener();
    KCPCB* c = Established();
    KCP_SetEventCallback(c, nullptr);
    const int k = (int)KCP_KeepaliveTicks(c);
    EXPECT_GT(k, KCP_KEEPALIVE_TICKS / 2);
    EXPECT_LE(k, KCP_KEEPALIVE_TICKS);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        const size_t before = SentCmds(c).size();
        Ticks(c, k - 1);
        EXPECT_EQ(SentCmds(c).size(), before);
        Ticks(c, 1);
        ASSERT_EQ(SentCmds(c).size(), before + 1);
        EXPECT_EQ(sent_.back().bytes, KcpHdr(kPeer, KCP_GetConv(c), KCP_CMD_KEEPALIVE));
    }
    // A keepalive from the peer is answered and resets the counter.
    EXPECT_EQ(In(KcpHdr(KCP_GetConv(c), kPeer, KCP_CMD_KEEPALIVE)), 0);
    EXPECT_EQ(sent_.back().bytes, KcpHdr(kPeer, KCP_GetConv(c), KCP_CMD_HS_ACK));
    EXPECT_EQ(c->tick, 0);
    const size_t answered = SentCmds(c).size();
    Ticks(c, k - 1);
    EXPECT_EQ(SentCmds(c).size(), answered);
    Ticks(c, 1);
    EXPECT_EQ(SentCmds(c).back(), KCP_CMD_KEEPALIVE);

    // To a client still waiting for its SYNACK: refused, unanswered, but counted.
    KCPCB* w = KCP_OpenClient(&ctx_, nullptr);
    ASSERT_EQ(KCP_Connect(w, kPort), 0);
    Ticks(w, 5);
    size_t sent = sent_.size();
    EXPECT_EQ(In(KcpHdr(KCP_GetConv(w), kPeer, KCP_CMD_KEEPALIVE)), -1);
    EXPECT_EQ(sent_.size(), sent);
    EXPECT_EQ(w->tick, 0);
    // Before its SYNACK names the peer, a client takes no data from anyone.
    EXPECT_EQ(In(KcpPush(KCP_GetConv(w), kPeer, 0, "early")), -1);
    EXPECT_EQ(w->nrcv_que + w->nrcv_buf, 0u);
}

TEST_F(Conv, SilentPeerIsDeclaredDeadOnce)
{
    KCPCB* c = Client();
    KCP_SetEventCallback(c, RecordEvent);
    KCP_SetEvents(c, 0);
    Ticks(c, 2000);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_ESTABLISHED);
    Ticks(c, 1);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_IDLE);
    EXPECT_EQ(c->engine_state, -1);
    Ticks(c, 10);
    EXPECT_EQ(Notices(c, 1), 1);
    // A dead engine reports an error on every tick.
    EXPECT_EQ(g_events.size(), 11u);
    EXPECT_EQ(g_events.back().second, KCP_EV_ERROR);
    EXPECT_EQ(KCP_PollEvents(c), KCP_EV_ERROR);

    // Nothing more: input is refused, shutdown says nothing, connect is refused.
    size_t sent = sent_.size();
    EXPECT_EQ(In(KcpHdr(KCP_GetConv(c), kPeer, KCP_CMD_RST)), -1);
    KCP_Shutdown(c);
    EXPECT_EQ(Notices(c, 1), 1);
    EXPECT_EQ(KCP_Connect(c, kPort), -3);
    EXPECT_EQ(sent_.size(), sent);
}

TEST_F(Conv, RstEndsTheConversationAndIsNeverAnswered)
{
    KCPCB* c = Client();
    EXPECT_EQ(In(KcpHdr(KCP_GetConv(c), kPeer, KCP_CMD_RST)), 0);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_IDLE);
    EXPECT_EQ(c->engine_state, -1);
    EXPECT_EQ(Notices(c, 1), 1);
    Ticks(c, 2100);
    EXPECT_EQ(Notices(c, 1), 1);
    // An RST for nobody draws nothing.
    size_t sent = sent_.size();
    EXPECT_EQ(In(KcpHdr(0x900010001ull, kPeer, KCP_CMD_RST)), -2);
    EXPECT_EQ(sent_.size(), sent);
}

TEST_F(Conv, ShutdownByState)
{
    KCPCB* l = Listener();
    KCPCB* c = Client();
    KCP_Shutdown(c);
    KCP_Shutdown(c);
    EXPECT_EQ(KCP_GetState(c), KCP_STATE_IDLE);
    EXPECT_EQ(Notices(c, 1), 1);

    KCPCB* closed = KCP_OpenClient(&ctx_, nullptr);
    uint64_t closed_id = KCP_GetConv(closed);
    KCP_MarkClosed(closed);
    KCP_Shutdown(closed);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, closed_id), nullptr);

    KCP_Shutdown(l);
    EXPECT_EQ(KCP_GetState(l), KCP_STATE_IDLE);
    EXPECT_EQ(Notices(l, 1), 1);
}

// ---- Events ----

TEST_F(Conv, InactivityTimeoutCountsFromWhenItWasSet)
{
    Listener();
    KCPCB* c = Established();
    KCP_SetEvents(c, KCP_EV_READ);
    KCP_SetTimeoutTime(c, 5);
    Ticks(c, 3);
    EXPECT_TRUE(g_events.empty());
    // Five seconds without events: one time-out, then again five seconds later.
    c->last_event_tsc -= 5 * g_tsc_hz + 1;
    Ticks(c, 3);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].second, KCP_EV_TIMEOUT);
    c->last_event_tsc -= 5 * g_tsc_hz + 1;
    Ticks(c, 1);
    EXPECT_EQ(g_events.size(), 2u);

    // While a message waits, every tick reports it and none times out.
    ASSERT_EQ(In(KcpPush(KCP_GetConv(c), kPeer, 0, "m")), 0);
    g_events.clear();
    c->last_event_tsc -= 5 * g_tsc_hz + 1;
    Ticks(c, 3);
    ASSERT_EQ(g_events.size(), 3u);
    for (auto& e : g_events) {
        EXPECT_EQ(e.second, KCP_EV_READ);
    }
    // Disabled, nothing times out.
    KCP_Recv(c, nullptr, 0);
    KCP_SetTimeoutTime(c, 0);
    g_events.clear();
    c->last_event_tsc -= 50 * g_tsc_hz;
    Ticks(c, 2);
    EXPECT_TRUE(g_events.empty());
}

// A round trip runs to the moment its acknowledgement is read (the
// context's clock), not to the conversation's last tick.
TEST_F(Conv, AcknowledgementIsTimedWhenItIsRead)
{
    KCPCB* c = Client();
    KCP_SetNodelay(c, 1, 10, 2, 1);
    ASSERT_EQ(KCP_Send(c, "x", 1), 1);
    Ticks(c, 1);  // sent at 10
    ASSERT_EQ(SentCmds(c).back(), KCP_CMD_PUSH);
    g_now = 37;
    ASSERT_EQ(In(tarn_test::KcpUnit(
                  {.dst = KCP_GetConv(c), .src = kPeer, .cmd = KCP_CMD_ACK, .sn = 0, .ts = 10, .una = 1, .wnd = 128})),
              0);
    EXPECT_EQ(c->srtt, 27);
    EXPECT_EQ(c->current, 37u);
}

TEST_F(Conv, EmptyMessageDoesNotHideTheDataBehindIt)
{
    Listener();
    KCPCB* c = Established();
    KCP_SetEvents(c, KCP_EV_READ);
    std::string d = KcpPush(KCP_GetConv(c), kPeer, 0, "") + KcpPush(KCP_GetConv(c), kPeer, 1, "abc");
    g_events.clear();
    ASSERT_EQ(In(d), 0);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].second, KCP_EV_READ);
    char buf[8];
    EXPECT_EQ(KCP_Recv(c, buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(KCP_PollEvents(c), 0u);
}

TEST_F(Conv, ClosedBlocksAreReleasedByTheTick)
{
    KCPCB* c = Client();
    KCP_SetEventCallback(c, RecordEvent);
    KCP_AddEvents(c, KCP_EV_READ);
    EXPECT_EQ(c->event_mask, KCP_EV_READ | KCP_EV_ERROR);
    uint64_t id = KCP_GetConv(c);
    KCP_MarkClosed(c);
    KCP_AddEvents(c, KCP_EV_WRITE);
    EXPECT_EQ(c->event_mask, 0u);
    KCP_DelEvents(c, KCP_EV_ERROR);
    EXPECT_EQ(c->event_mask, KCP_EV_ERROR);
    Ticks(c, 1);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, id), nullptr);
    EXPECT_TRUE(g_events.empty());

    // With data in flight it stays until the engine dies, then goes.
    KCPCB* d = Client();
    id = KCP_GetConv(d);
    ASSERT_EQ(KCP_Send(d, "x", 1), 1);
    KCP_MarkClosed(d);
    Ticks(d, 50);
    ASSERT_EQ(KCPCTX_FindKcp(&ctx_, id), d);
    EXPECT_EQ(SentCmds(d).back(), KCP_CMD_PUSH);
    d->engine_state = -1;
    EXPECT_EQ(In(KcpHdr(id, kPeer, KCP_CMD_RST)), 0);  // a dead engine ignores an RST
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, id), d);
    Ticks(d, 1);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, id), nullptr);
}

TEST_F(Conv, ClosedBlockSendsTheAcknowledgementsItOwesBeforeRelease)
{
    KCPCB* c = Client();
    uint64_t id = KCP_GetConv(c);
    Ticks(c, 1);
    ASSERT_EQ(In(KcpPush(id, kPeer, 0, "last words")), 0);
    KCP_MarkClosed(c);
    sent_.clear();
    Ticks(c, 1);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, id), nullptr);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].cmd(), KCP_CMD_ACK);
    EXPECT_EQ(sent_[0].dst(), kPeer);
}

TEST_F(Conv, EventCallbackMayCloseItsBlock)
{
    KCPCB* c = Client();
    uint64_t id = KCP_GetConv(c);
    KCP_SetEventCallback(c, RecordEvent);
    KCP_AddEvents(c, KCP_EV_WRITE);
    g_close_on_event = true;
    Ticks(c, 1);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, id), nullptr);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].second, KCP_EV_WRITE);
}

TEST_F(Conv, SettersAndQueries)
{
    KCPCB* c = KCP_OpenClient(&ctx_, (void*)0x1);
    EXPECT_EQ(KCP_GetUser(c), (void*)0x1);
    KCP_SetUserData(c, 3, (void*)0x3);
    KCP_SetUserData(c, 4, (void*)0x4);
    EXPECT_EQ(KCP_GetUserData(c, 3), (void*)0x3);
    EXPECT_EQ(KCP_GetUserData(c, 4), nullptr);
    EXPECT_EQ(KCP_GetUserData(c, -1), nullptr);
    KCP_SetStreamMode(c);
    EXPECT_EQ(c->stream, 1);
    KCP_SetNodelay(c, 1, 10, 2, 1);
    KCP_SetWndSize(c, 1024, 1024);
    EXPECT_EQ(c->snd_wnd, 1024u);
    EXPECT_EQ(KCP_SetMtu(c, 49), -1);
    KCP_SetMinRto(c, 7);
    EXPECT_EQ(c->min_rto, 7);
    KCP_SetOutput(c, nullptr);
    EXPECT_EQ(c->output, nullptr);
    std::string d = KcpHdr(5, 6, KCP_CMD_SYN);
    EXPECT_EQ(KCP_GetDgramDstConv(d.data()), 5u);
    EXPECT_EQ(KCP_GetDgramSrcConv(d.data()), 6u);
    // Without an output nothing of the handshake leaves.
    ASSERT_EQ(KCP_Connect(c, kPort), 0);
    EXPECT_TRUE(sent_.empty());
}

namespace {
std::vector<std::string> g_log;
void CaptureLog(const char* text, void*, uint32_t) { g_log.push_back(text); }
}  // namespace

TEST_F(Conv, HandshakeLogWhenAsked)
{
    ctx_.flags |= KCPCTX_F_LOG_HANDSHAKE;
    LOG_SINK* sink = LOG_AddSink(CaptureLog, nullptr, LOG_LEVEL_DEBUG);
    ASSERT_NE(sink, nullptr);
    g_log.clear();
    Listener();
    const uint64_t cookie = Syn();
    In(KcpHdr(cookie, kPeer, KCP_CMD_HS_ACK));
    In(KcpHdr(0x900010001ull, kPeer, KCP_CMD_PUSH));
    In(KcpHdr(cookie, kPeer, KCP_CMD_RST));
    LOG_DelSink(sink);
    char synack[96], rst[96];
    snprintf(synack, sizeof(synack), "Send synack, dst_conv:71, src_conv:%llx\r\n", (unsigned long long)cookie);
    snprintf(rst, sizeof(rst), "Recv rst, dst_conv:%llx, src_conv:71\r\n", (unsigned long long)cookie);
    EXPECT_EQ(g_log, (std::vector<std::string>{
                         "Recv syn, dst_conv:2328, src_conv:71\r\n",
                         synack,
                         "Send rst, dst_conv:71, src_conv:900010001\r\n",
                         rst,
                     }));
}
