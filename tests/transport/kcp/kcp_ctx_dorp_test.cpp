// The KCP conversation context: ids that cannot be guessed, demultiplexing
// with RST answers, the tick's walk, what one peer may hold, and its end.
#include "kcp_ctx_dorp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <endian.h>
#include <string.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "defer_utl.h"
#include "dorp_utl.h"
#include "err_utl.h"
#include "failing_alloc.h"  // so that the context's out-of-memory paths can be driven
#include "kcp_ext.h"
#include "kcp_wire.h"
#include "smap_hash.h"
#include "vclock_utl.h"

using tarn_test::KcpHdr;
using tarn_test::KcpRecordingCtx;

namespace {

std::vector<std::pair<KCPCB*, int>> g_state_calls;
int RecordState(KCPCB* kcp, int what, KCP_HANDSHAKE_INFO*)
{
    g_state_calls.push_back({kcp, what});
    return 0;
}

class Ctx : public ::testing::Test {
protected:
    void SetUp() override { g_state_calls.clear(); }
    int In(const std::string& d, uint32_t addr = 0x0100007f, uint16_t port = 0x3412) { return rec_.In(d, addr, port); }
    KcpRecordingCtx rec_;
    KCPCTX& ctx_ = *rec_.ctx();
    std::vector<tarn_test::KcpSent>& sent_ = rec_.sent;
};

// The engines' clock of the tests that pass the stall time: set on a
// context before its first conversation.
uint32_t g_ms = 1000;
uint32_t TestClock() { return g_ms; }

// One tick of ctx, 10 ms after the last.
void Tick(KCPCTX* ctx)
{
    g_ms += 10;
    KCPCTX_UpdateAll(ctx);
}

// The engines learn the time, the stall time passes in one step, and the
// ticks list what held still since as what may be taken back (each
// conversation looked at once in KCPCTX_SPARE_TICKS).
void PassStallTime(KCPCTX* ctx)
{
    Tick(ctx);
    g_ms += KCP_STALL_MS;
    for (uint32_t i = 0; i <= KCPCTX_SPARE_TICKS; i++) {
        Tick(ctx);
    }
}

}  // namespace

// A fresh id keeps the lowest free index from 0x10000 in its low half; its
// high half is drawn from the context's secret: another context's first id
// is not this one's, and an index given out again gets another.
TEST_F(Ctx, FreshIdsCannotBeGuessedAndStaleOnesDrawRst)
{
    EXPECT_GT(g_tsc_hz, 0u);
    EXPECT_GT(g_tsc_per_ms, 0u);
    KCPCB* a = KCP_OpenClient(&ctx_, nullptr);
    ASSERT_NE(a, nullptr);
    uint64_t first = KCP_GetConv(a);
    EXPECT_EQ((uint32_t)first, 0x10001u);
    EXPECT_NE(first >> 32, 0u);
    KcpRecordingCtx other;
    EXPECT_NE(KCPCTX_AllocConv(other.ctx()), first);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, first), a);
    KCPCTX_RemoveKcp(&ctx_, first);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, first), nullptr);

    KCPCB* b = KCP_OpenClient(&ctx_, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((uint32_t)KCP_GetConv(b), 0x10001u);
    EXPECT_NE(KCP_GetConv(b), first);

    // The old id draws an RST with the ids swapped, sent where it came from.
    EXPECT_EQ(In(KcpHdr(first, 0x55, KCP_CMD_PUSH), 0x0200000a, 0x5000), -2);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].kcp, nullptr);
    EXPECT_EQ(sent_[0].addr, 0x0200000au);
    EXPECT_EQ(sent_[0].port, 0x5000);
    EXPECT_EQ(sent_[0].bytes, KcpHdr(0x55, first, KCP_CMD_RST));
}

TEST_F(Ctx, ShortZeroAndRstDatagramsGetNoAnswer)
{
    struct Case {
        const char* what;
        std::string d;
        int rc;
    };
    const Case kCases[] = {
        {"39 bytes", KcpHdr(0x100010001ull, 1, KCP_CMD_PUSH).substr(0, 39), -1},
        {"dst_conv 0", KcpHdr(0, 1, KCP_CMD_PUSH), -1},
        {"RST to an unknown id", KcpHdr(0x12345, 1, KCP_CMD_RST), -2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(In(c.d), c.rc);
        EXPECT_TRUE(sent_.empty());
    }
    EXPECT_EQ(KCPCTX_Input(&ctx_, 0, 0, 0, 0, nullptr, 40), -1);
}

TEST_F(Ctx, ReservedIdsAndBlocks)
{
    EXPECT_EQ(KCPCTX_ReserveConv(&ctx_, 8080), 8080u);
    EXPECT_EQ(KCPCTX_ReserveConv(&ctx_, 8080), 0u);
    // Reserved but holding no block: found as nothing, answered with RST.
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, 8080), nullptr);
    EXPECT_EQ(In(KcpHdr(8080, 1, KCP_CMD_SYN)), -2);
    KCPCTX_FreeConv(&ctx_, 8080);
    EXPECT_EQ(KCPCTX_ReserveConv(&ctx_, 8080), 8080u);
    KCPCTX_FreeConv(&ctx_, 8080);

    EXPECT_EQ(KCPCTX_AssignKcp(&ctx_, 0x300010001ull, nullptr), -20);
    const uint64_t fresh = KCPCTX_ReserveConv(&ctx_, 0);
    EXPECT_EQ((uint32_t)fresh, 0x10001u);
    const uint64_t next = KCPCTX_AllocConv(&ctx_);
    EXPECT_EQ((uint32_t)next, 0x10002u);

    // An id that holds a block is not given back by FreeConv.
    KCPCB* l = KCP_OpenListen(&ctx_, 9000, nullptr);
    ASSERT_NE(l, nullptr);
    KCPCTX_FreeConv(&ctx_, 9000);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, 9000), l);

    // The walk visits every used index in order.
    std::vector<uint64_t> ids;
    for (int i = KCPCTX_NextIndex(&ctx_, -1); i >= 0; i = KCPCTX_NextIndex(&ctx_, i)) {
        ids.push_back(KCPCTX_ConvAtIndex(&ctx_, i));
        EXPECT_EQ(KCPCTX_KcpAtIndex(&ctx_, i), ids.back() == 9000 ? l : nullptr);
    }
    EXPECT_EQ(ids, (std::vector<uint64_t>{9000, fresh, next}));
}

TEST_F(Ctx, UpdateAllSurvivesReleasesDuringTheWalk)
{
    // Three closed conversations with nothing to send: each tick releases
    // the one it visits; the walk goes on from there.
    std::vector<uint64_t> ids;
    for (int i = 0; i < 3; i++) {
        KCPCB* k = KCP_OpenClient(&ctx_, nullptr);
        ids.push_back(KCP_GetConv(k));
        KCP_MarkClosed(k);
    }
    KCPCB* keep = KCP_OpenClient(&ctx_, nullptr);
    KCPCTX_UpdateAll(&ctx_);
    for (uint64_t id : ids) {
        EXPECT_EQ(KCPCTX_FindKcp(&ctx_, id), nullptr);
    }
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, KCP_GetConv(keep)), keep);
    EXPECT_EQ(keep->tick, 1);
}

// A conversation's event callback, called from the tick, may release the
// conversation that the walk visits next and open another: the walk goes
// on behind the released one and visits each of the others once.
KCPCB* g_release_next;
void ReleaseNextAndOpen(uint64_t, KCPCB* kcp, uint32_t)
{
    if (g_release_next) {
        KCP_Close(g_release_next);
        g_release_next = nullptr;
        KCP_OpenClient(kcp->ctx, nullptr);
    }
}

TEST_F(Ctx, UpdateAllSurvivesACallbackThatReleasesTheNextOne)
{
    KCPCB* first = KCP_OpenClient(&ctx_, nullptr);
    ASSERT_EQ(KCP_Connect(first, 9000), 0);
    ASSERT_EQ(In(KcpHdr(KCP_GetConv(first), 0x71, KCP_CMD_SYNACK)), 0);
    KCP_SetEventCallback(first, ReleaseNextAndOpen);
    KCP_SetEvents(first, KCP_EV_WRITE);
    g_release_next = KCP_OpenClient(&ctx_, nullptr);
    KCPCB* last = KCP_OpenClient(&ctx_, nullptr);
    KCPCTX_UpdateAll(&ctx_);
    EXPECT_EQ(g_release_next, nullptr);
    EXPECT_EQ(first->tick, 1);
    EXPECT_EQ(last->tick, 1);
    EXPECT_EQ(DORP_Count(ctx_.pool), 3);
}

TEST(KcpCtxLife, FiniReleasesEveryBlockThroughItsStateCallback)
{
    KcpRecordingCtx rec;
    KCPCTX& ctx = *rec.ctx();
    g_state_calls.clear();
    KCPCB* l = KCP_OpenListen(&ctx, 9000, nullptr);
    KCPCB* c = KCP_OpenClient(&ctx, nullptr);
    KCP_SetStateCallback(l, RecordState);
    KCP_SetStateCallback(c, RecordState);
    KCPCB* child = rec.Handshake(9000, 0x71, 1, 2);  // an accepted conversation
    ASSERT_NE(child, nullptr);
    KCPCTX_Fini(&ctx);
    EXPECT_EQ(ctx.pool, nullptr);
    EXPECT_EQ(ctx.peer_tbl, nullptr);
    EXPECT_EQ(ctx.cookie_tbl, nullptr);
    // Listener, client and child (it inherited the callback), in index order.
    ASSERT_EQ(g_state_calls.size(), 4u);  // the child's accept first
    EXPECT_EQ(g_state_calls[1], std::make_pair(l, 2));
    EXPECT_EQ(g_state_calls[2], std::make_pair(c, 2));
    EXPECT_EQ(g_state_calls[3], std::make_pair(child, 2));
    KCPCTX_Fini(&ctx);  // a second end does nothing (and the recorder's is a third)
}

TEST(KcpCtxLife, DeferredReleaseWaitsForReadersAndFiniFinishesIt)
{
    KcpRecordingCtx rec;
    KCPCTX& ctx = *rec.ctx();
    DEFER defer;
    DEFER_Init(&defer);
    KCPCTX_SetDefer(&ctx, &defer);
    g_state_calls.clear();
    KCPCB* a = KCP_OpenClient(&ctx, nullptr);
    KCPCB* b = KCP_OpenClient(&ctx, nullptr);
    KCP_SetStateCallback(a, RecordState);
    KCP_SetStateCallback(b, RecordState);

    int phase = DEFER_Enter(&defer);
    KCPCTX_RemoveKcp(&ctx, KCP_GetConv(a));
    EXPECT_EQ(KCPCTX_FindKcp(&ctx, KCP_GetConv(a)), nullptr);  // the id is gone at once
    EXPECT_TRUE(g_state_calls.empty());                        // the block is not
    DEFER_Leave(&defer, phase);
    ASSERT_EQ(g_state_calls.size(), 1u);
    EXPECT_EQ(g_state_calls[0], std::make_pair(a, 2));

    // The end frees everything before it returns.
    KCPCTX_Fini(&ctx);
    ASSERT_EQ(g_state_calls.size(), 2u);
    EXPECT_EQ(g_state_calls[1], std::make_pair(b, 2));
}

TEST(KcpCtxLife, InitFailsCleanlyWhenMemoryRunsOut)
{
    // Every allocation of the start fails in turn: the pool first, then the
    // tables; whatever was made is given back (the leak check sees it).
    std::vector<int> lines;
    for (int n = 0; n < 64; n++) {
        KCPCTX ctx;
        memset(&ctx, 0, sizeof(ctx));
        ERR_Clear();
        g_allocs_until_failure = n;
        int rc = KCPCTX_Init(&ctx);
        g_allocs_until_failure = -1;
        if (rc == 0) {
            KCPCTX_Fini(&ctx);
            break;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(ctx.pool, nullptr);
        EXPECT_EQ(ctx.peer_tbl, nullptr);
        EXPECT_EQ(ctx.cookie_tbl, nullptr);
        lines.push_back(ERR_GetLine());
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), 50);
    EXPECT_EQ(lines.back(), 60);
}

// A conversation that cannot be made when its cookie comes back leaves
// nothing behind (no id, no cookie, no peer); the client's next HS_ACK
// makes it, with its payload.
TEST_F(Ctx, HandshakeCompletesWhenMemoryRunsShort)
{
    KCPCB* l = KCP_OpenListen(&ctx_, 9000, nullptr);
    KCP_SetStateCallback(l, RecordState);
    g_allocs_until_failure = 0;
    const uint64_t cookie = rec_.Syn(9000, 0x71, 0x0100007f, 0x3412, "req");
    g_allocs_until_failure = -1;
    ASSERT_NE(cookie, 0u);
    int failures = 0;
    for (int n = 0; n < 16; n++) {
        g_allocs_until_failure = n;
        int rc = In(KcpHdr(cookie, 0x71, KCP_CMD_HS_ACK, "req"));
        g_allocs_until_failure = -1;
        if (rc == 0) {
            break;
        }
        failures++;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(DORP_Count(ctx_.pool), 1);
        EXPECT_EQ(smap_hash_count(ctx_.cookie_tbl), 0u);
        EXPECT_EQ(smap_hash_count(ctx_.peer_tbl), 0u);
    }
    EXPECT_GT(failures, 0);
    ASSERT_NE(KCPCTX_FindKcp(&ctx_, cookie), nullptr);
    ASSERT_EQ(g_state_calls.size(), 1u);
    EXPECT_EQ(g_state_calls[0].second, 0);
}

// One peer address and port holds at most its bound of accepted
// conversations: the one beyond is answered with RST and made of nothing;
// another port of the same address is another peer; once one of the
// peer's conversations ends, the refused handshake goes through.
TEST_F(Ctx, PeerHoldsAtMostItsBoundOfConversations)
{
    const KCPCTX_LIMITS three = {.conversations = 3};
    KCPCTX_SetLimits(&ctx_, KCPCTX_PEER, &three);
    ASSERT_NE(KCP_OpenListen(&ctx_, 9000, nullptr), nullptr);
    std::vector<KCPCB*> held;
    for (uint64_t peer = 0x71; peer < 0x74; peer++) {
        held.push_back(rec_.Handshake(9000, peer, 0x0100007f, 0x3412));
        ASSERT_NE(held.back(), nullptr) << "conversation " << held.size();
    }
    const uint64_t beyond = rec_.Syn(9000, 0x74, 0x0100007f, 0x3412);
    EXPECT_EQ(In(KcpHdr(beyond, 0x74, KCP_CMD_HS_ACK)), -1);
    EXPECT_EQ(sent_.back().bytes, KcpHdr(0x74, beyond, KCP_CMD_RST));
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, beyond), nullptr);
    EXPECT_EQ(DORP_Count(ctx_.pool), 4);
    EXPECT_NE(rec_.Handshake(9000, 0x74, 0x0100007f, 0x3413), nullptr);

    KCP_Close(held[0]);
    EXPECT_EQ(In(KcpHdr(beyond, 0x74, KCP_CMD_HS_ACK)), 0);
    EXPECT_NE(KCPCTX_FindKcp(&ctx_, beyond), nullptr);
}

// What a test peer is: an address and a port (network order, as the
// context is given them).
struct From {
    uint32_t addr;
    uint16_t port;
};
constexpr From kA1 = {0x0100007f, 0x3412}, kA2 = {0x0100007f, 0x3413}, kA3 = {0x0100007f, 0x3414};
constexpr From kB1 = {0x0200007f, 0x3412}, kB2 = {0x0200007f, 0x3413}, kC1 = {0x0300007f, 0x3412};

// A listener on 9000 under the peers' budget `limits`, and three
// conversations accepted: a and b from A:1, other from A:2.
struct TwoPeers {
    KCPCB* a;
    KCPCB* b;
    KCPCB* other;
};
TwoPeers AcceptTwoPeers(KcpRecordingCtx& rec, const KCPCTX_LIMITS& limits)
{
    KCPCTX_SetLimits(rec.ctx(), KCPCTX_PEER, &limits);
    EXPECT_NE(KCP_OpenListen(rec.ctx(), 9000, nullptr), nullptr);
    TwoPeers t = {rec.Handshake(9000, 0x71, kA1.addr, kA1.port), rec.Handshake(9000, 0x72, kA1.addr, kA1.port),
                  rec.Handshake(9000, 0x73, kA2.addr, kA2.port)};
    EXPECT_TRUE(t.a && t.b && t.other);
    return t;
}

// Conversations accepted from peers are counted against the budget of
// their address and port, of their address and of the context, which
// never holds more than its budget. The one beyond is answered with RST
// and made of nothing. An address that holds less than its share of the
// context's budget (the budget divided among the addresses that hold any)
// still gets in up to that share where an address over its share has a
// conversation that was idle for the stall time: one of them is reset (RST
// to its peer) to make room, never one of an address within its share, nor
// one that is not idle. The ports of an address have
// no such share (anyone can use more ports). A step: whether the stall time
// passed before it, the newcomer's peer, whether it gets in, and whose
// conversation is reset for it.
TEST_F(Ctx, ConversationsOfEachScopeAndTheShareOfANewcomer)
{
    KCPCTX_SetClock(&ctx_, TestClock);
    const KCPCTX_LIMITS peer = {.conversations = 3}, host = {.conversations = 4}, all = {.conversations = 6};
    KCPCTX_SetLimits(&ctx_, KCPCTX_PEER, &peer);
    KCPCTX_SetLimits(&ctx_, KCPCTX_HOST, &host);
    KCPCTX_SetLimits(&ctx_, KCPCTX_ALL, &all);
    ASSERT_NE(KCP_OpenListen(&ctx_, 9000, nullptr), nullptr);
    struct Step {
        const char* what;
        From from;
        bool in;
        const char* reset;   // the addresses one of whose conversations may be reset for it
        bool other = false;  // not the address reset for the step before
        bool stall = false;  // the stall time passed before it
    };
    const Step kSteps[] = {
        {"A:1, first", kA1, true, ""},
        {"A:1, second", kA1, true, ""},
        {"A:1, third: its peer's budget", kA1, true, ""},
        {"A:1, fourth: beyond its peer's budget", kA1, false, ""},
        {"A:2, the address's fourth: its budget", kA2, true, ""},
        {"A:2: beyond the address's budget", kA2, false, ""},
        {"A:3: beyond the address's budget, a port of its own or not", kA3, false, ""},
        {"B:1, the context's fifth", kB1, true, ""},
        {"B:1, sixth: the context's budget", kB1, true, ""},
        {"B:1, below B's share (3 of 6), but A's conversations are not idle", kB1, false, ""},
        {"B:1, below B's share, A's idle for the stall time: one of A's goes", kB1, true, "A", false, true},
        {"B:1: beyond its peer's budget", kB1, false, ""},
        {"B:2: B holds its share of the context", kB2, false, ""},
        {"C:1, below its share (2 of 6): an idle one of A's or B's goes (3 each)", kC1, true, "AB"},
        {"C:1, below its share: an idle one of the one of A and B that holds 3", kC1, true, "AB", true},
        {"C:1: at its share", kC1, false, ""},
    };
    struct Made {
        KCPCB* k;
        char addr;
        bool reset;
        int stalls;  // times the stall time had passed when it was made
    };
    std::vector<Made> made;
    auto letter = [](From f) { return f.addr == kA1.addr ? 'A' : f.addr == kB1.addr ? 'B' : 'C'; };
    uint64_t peer_id = 0x100;
    int held = 0;
    char last_reset = 0;
    int stalls = 0;
    for (const Step& st : kSteps) {
        SCOPED_TRACE(st.what);
        if (st.stall) {
            PassStallTime(&ctx_);
            stalls++;
        }
        const uint64_t cookie = rec_.Syn(9000, ++peer_id, st.from.addr, st.from.port);
        ASSERT_NE(cookie, 0u);
        sent_.clear();
        EXPECT_EQ(In(KcpHdr(cookie, peer_id, KCP_CMD_HS_ACK), st.from.addr, st.from.port), st.in ? 0 : -1);
        KCPCB* k = KCPCTX_FindKcp(&ctx_, cookie);
        EXPECT_EQ(k != nullptr, st.in);
        if (!st.in) {
            EXPECT_EQ(sent_.back().bytes, KcpHdr(peer_id, cookie, KCP_CMD_RST));
        }
        // The conversation reset: an idle one, told with an RST.
        Made* reset = nullptr;
        for (Made& m : made) {
            if (!m.reset && KCP_GetState(m.k) != KCP_STATE_ESTABLISHED) {
                EXPECT_EQ(reset, nullptr) << "one conversation for one newcomer";
                reset = &m;
            }
        }
        if (*st.reset) {
            ASSERT_NE(reset, nullptr);
            EXPECT_NE(strchr(st.reset, reset->addr), nullptr) << reset->addr;
            EXPECT_TRUE(!st.other || reset->addr != last_reset) << "the other one of the two";
            EXPECT_LT(reset->stalls, stalls) << "made since the stall time last passed: not idle";
            EXPECT_EQ(reset->k->engine_state, -1);
            ASSERT_FALSE(sent_.empty());
            EXPECT_EQ(sent_.front().bytes, KcpHdr(KCP_GetPeerConv(reset->k), KCP_GetConv(reset->k), KCP_CMD_RST));
            EXPECT_EQ(sent_.front().addr, KCP_GetSrcAddr(reset->k));
            EXPECT_EQ(sent_.front().port, KCP_GetSrcPort(reset->k));
            last_reset = reset->addr;
            reset->reset = true;
            held--;
        } else {
            EXPECT_EQ(reset, nullptr) << "a conversation was reset for nothing";
        }
        if (k) {
            made.push_back({k, letter(st.from), false, stalls});
        }
        held += st.in;
        EXPECT_EQ(ctx_.all.held[KCP_HOLD_CONVS], (uint64_t)held);
        EXPECT_LE(held, 6) << "the context's budget";
    }
    int by_addr[3] = {};
    for (const Made& m : made) {
        by_addr[m.addr - 'A'] += !m.reset;
    }
    EXPECT_EQ(by_addr[0] + by_addr[1], 4);
    EXPECT_EQ(by_addr[2], 2);
}

// A SYN cookie is kept after its conversation ended, for as long as it
// could hold, and counts against its peer's budget of cookies until then:
// a peer that keeps ending and opening conversations is refused a newcomer
// (RST) once its cookies, live and ended, fill its budget, and gets in
// again once they lapse. Cookie by cookie a flood fills the tables; once
// its cookies lapse, they are as small as at the start.
TEST_F(Ctx, EndedCookiesCountUntilTheyLapseAndTheirTablesShrink)
{
    const KCPCTX_LIMITS four = {.cookies = 4};
    KCPCTX_SetLimits(&ctx_, KCPCTX_PEER, &four);
    ASSERT_NE(KCP_OpenListen(&ctx_, 9000, nullptr), nullptr);
    uint64_t peer_id = 0x100;
    for (int i = 0; i < 4; i++) {
        KCPCB* k = rec_.Handshake(9000, ++peer_id, kA1.addr, kA1.port);
        ASSERT_NE(k, nullptr) << i;
        KCP_Close(k);
    }
    EXPECT_EQ(ctx_.all.held[KCP_HOLD_COOKIES], 4u);
    EXPECT_EQ(ctx_.all.held[KCP_HOLD_CONVS], 0u);
    EXPECT_EQ(rec_.Handshake(9000, ++peer_id, kA1.addr, kA1.port), nullptr);
    EXPECT_EQ(sent_.back().cmd(), KCP_CMD_RST);
    EXPECT_NE(rec_.Handshake(9000, ++peer_id, kA2.addr, kA2.port), nullptr) << "another port's budget";
    for (int i = 0; i < 2 * KCP_COOKIE_PERIOD_TICKS; i++) {
        KCPCTX_UpdateAll(&ctx_);
    }
    EXPECT_EQ(ctx_.all.held[KCP_HOLD_COOKIES], 1u) << "A:2's live one";
    EXPECT_NE(rec_.Handshake(9000, ++peer_id, kA1.addr, kA1.port), nullptr);

    // A flood of short conversations from many addresses and ports.
    KCPCTX_SetLimits(&ctx_, KCPCTX_PEER, nullptr);
    auto buckets = [](SMAP* m) { return (*m->holder)->mask + 1; };
    const uint32_t cookie_buckets = buckets(ctx_.cookie_tbl), peer_buckets = buckets(ctx_.peer_tbl),
                   host_buckets = buckets(ctx_.host_tbl);
    for (uint32_t i = 0; i < 20000; i++) {
        KCPCB* k = rec_.Handshake(9000, ++peer_id, 0x0a000000u + i, (uint16_t)i);
        ASSERT_NE(k, nullptr) << i;
        KCP_Close(k);
        sent_.clear();
    }
    EXPECT_GE(buckets(ctx_.cookie_tbl), 8192u);
    EXPECT_GE(buckets(ctx_.peer_tbl), 8192u);
    EXPECT_GE(buckets(ctx_.host_tbl), 8192u);
    for (int i = 0; i < 2 * KCP_COOKIE_PERIOD_TICKS; i++) {
        KCPCTX_UpdateAll(&ctx_);
    }
    EXPECT_EQ(smap_hash_count(ctx_.cookie_tbl), 2u) << "the two live conversations'";
    EXPECT_EQ(buckets(ctx_.cookie_tbl), cookie_buckets);
    EXPECT_EQ(buckets(ctx_.peer_tbl), peer_buckets);
    EXPECT_EQ(buckets(ctx_.host_tbl), host_buckets);
}

// The context's cookies are never forgotten before they lapse, whoever
// asks for room: once they are spent, a newcomer is refused (RST) whatever
// share its address holds, until the oldest lapse. So an ended
// conversation's handshake, played again within its cookie's life (its
// HS_ACK and the request that followed it, as an on-path party saw them),
// draws an RST: the conversation is not made again and its request is not
// read twice, however many newcomers came between.
TEST_F(Ctx, EndedCookiesAreKeptUntilTheyLapseSoAPlayedAgainHandshakeIsNotMadeAgain)
{
    const KCPCTX_LIMITS all = {.cookies = 4};
    KCPCTX_SetLimits(&ctx_, KCPCTX_ALL, &all);
    KCPCB* l = KCP_OpenListen(&ctx_, 9000, nullptr);
    ASSERT_NE(l, nullptr);
    KCP_SetStateCallback(l, RecordState);
    struct Ended {
        std::string hs_ack, request;
    };
    std::vector<Ended> ended;
    uint64_t peer_id = 0x100;
    char buf[64];
    for (int i = 0; i < 4; i++) {
        const uint64_t cookie = rec_.Syn(9000, ++peer_id, kA1.addr, kA1.port);
        ASSERT_NE(cookie, 0u);
        const Ended e = {KcpHdr(cookie, peer_id, KCP_CMD_HS_ACK), tarn_test::KcpPush(cookie, peer_id, 0, "GET /")};
        ASSERT_EQ(In(e.hs_ack, kA1.addr, kA1.port), 0);
        ASSERT_EQ(In(e.request, kA1.addr, kA1.port), 0);
        KCPCB* k = KCPCTX_FindKcp(&ctx_, cookie);
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(KCP_Recv(k, buf, sizeof(buf)), 5) << "the request, read once";
        KCP_Close(k);
        ended.push_back(e);
    }
    ASSERT_EQ(ctx_.all.held[KCP_HOLD_COOKIES], 4u);
    ASSERT_EQ(ctx_.all.held[KCP_HOLD_CONVS], 0u);
    auto accepted = [] {
        return std::count_if(g_state_calls.begin(), g_state_calls.end(), [](auto& c) { return c.second == 0; });
    };
    const auto made = accepted();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        sent_.clear();
        EXPECT_EQ(rec_.Handshake(9000, ++peer_id, kB1.addr, kB1.port), nullptr) << "B, below its share: refused";
        EXPECT_EQ(sent_.back().cmd(), KCP_CMD_RST);
        EXPECT_EQ(ctx_.all.held[KCP_HOLD_COOKIES], 4u);
        for (const Ended& e : ended) {
            sent_.clear();
            In(e.hs_ack, kA1.addr, kA1.port);
            ASSERT_FALSE(sent_.empty());
            EXPECT_EQ(sent_.back().cmd(), KCP_CMD_RST) << "the ended conversation's HS_ACK";
            In(e.request, kA1.addr, kA1.port);
        }
        EXPECT_EQ(accepted(), made) << "an ended conversation was made again";
        EXPECT_EQ(ctx_.all.held[KCP_HOLD_CONVS], 0u);
    }
    for (int i = 0; i < 2 * KCP_COOKIE_PERIOD_TICKS; i++) {
        KCPCTX_UpdateAll(&ctx_);
    }
    EXPECT_EQ(ctx_.all.held[KCP_HOLD_COOKIES], 0u) << "they lapsed";
    EXPECT_NE(rec_.Handshake(9000, ++peer_id, kB1.addr, kB1.port), nullptr) << "B gets in once they lapsed";
}

// A newcomer below its share gets in only where every spent budget of the
// context can make room for it: one that is refused resets nobody. The
// context holds 4 conversations and 4 cookies, all of them A's and alive:
// B could take none of A's cookies (they are never taken back), so B is
// refused and A's conversations stay as they were. Once one of A's ends,
// its cookie is kept until it lapses: B is refused until then, and gets
// in after.
TEST_F(Ctx, ANewcomerRefusedResetsNoConversation)
{
    const KCPCTX_LIMITS all = {.conversations = 4, .cookies = 4};
    KCPCTX_SetLimits(&ctx_, KCPCTX_ALL, &all);
    ASSERT_NE(KCP_OpenListen(&ctx_, 9000, nullptr), nullptr);
    uint64_t peer_id = 0x100;
    std::vector<KCPCB*> a;
    for (int i = 0; i < 4; i++) {
        a.push_back(rec_.Handshake(9000, ++peer_id, kA1.addr, kA1.port));
        ASSERT_NE(a.back(), nullptr) << i;
    }
    const uint64_t cookie = rec_.Syn(9000, ++peer_id, kB1.addr, kB1.port);
    sent_.clear();
    EXPECT_EQ(In(KcpHdr(cookie, peer_id, KCP_CMD_HS_ACK), kB1.addr, kB1.port), -1);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, cookie), nullptr);
    ASSERT_EQ(sent_.size(), 1u) << "an RST to B and nothing else";
    EXPECT_EQ(sent_[0].bytes, KcpHdr(peer_id, cookie, KCP_CMD_RST));
    for (KCPCB* k : a) {
        EXPECT_EQ(KCP_GetState(k), KCP_STATE_ESTABLISHED);
    }
    EXPECT_EQ(ctx_.all.held[KCP_HOLD_CONVS], 4u);
    EXPECT_EQ(ctx_.all.held[KCP_HOLD_COOKIES], 4u);

    const uint64_t gone = KCP_GetConv(a[0]);
    KCP_Close(a[0]);
    EXPECT_EQ(rec_.Handshake(9000, ++peer_id, kB1.addr, kB1.port), nullptr);
    EXPECT_NE(smap_hash_find(ctx_.cookie_tbl, &gone), nullptr) << "A's ended cookie is kept";
    for (int i = 0; i < 2 * KCP_COOKIE_PERIOD_TICKS; i++) {
        KCPCTX_UpdateAll(&ctx_);
        for (size_t j = 1; i % 256 == 0 && j < a.size(); j++) {  // A's peers are alive
            In(KcpHdr(KCP_GetConv(a[j]), KCP_GetPeerConv(a[j]), KCP_CMD_KEEPALIVE), kA1.addr, kA1.port);
        }
    }
    EXPECT_EQ(smap_hash_find(ctx_.cookie_tbl, &gone), nullptr) << "it lapsed";
    EXPECT_NE(rec_.Handshake(9000, ++peer_id, kB1.addr, kB1.port), nullptr);
    for (size_t i = 1; i < a.size(); i++) {
        EXPECT_EQ(KCP_GetState(a[i]), KCP_STATE_ESTABLISHED);
    }
    EXPECT_EQ(ctx_.all.held[KCP_HOLD_CONVS], 4u);
    EXPECT_EQ(ctx_.all.held[KCP_HOLD_COOKIES], 4u);
}

// The bytes that one peer's conversations hold received, ahead of a gap
// and in order, and the acknowledgements they owe, share its budget,
// exactly reached and not passed. The next segment expected by a
// conversation that holds nothing in order is stored whatever they hold
// when it is no longer than the mss (so that no conversation is stuck
// behind the others), and nothing more; what is read or leaves with its
// conversation frees the budget. Another port has a budget of its own.
TEST_F(Ctx, ReceivedBytesOfOnePeerShareItsBudget)
{
    constexpr uint64_t kCost = 1000 + sizeof(KCP_SEG);
    constexpr uint64_t kAcks = 8 * 8;  // the first list of acknowledgements owed (nothing flushes here)
    const auto [a, b, other] = AcceptTwoPeers(rec_, {.received = 3 * kCost + 2 * kAcks});
    ASSERT_FALSE(HasFailure());
    auto push = [&](KCPCB* k, uint32_t sn, size_t bytes, From from = kA1) {
        return In(tarn_test::KcpPush(KCP_GetConv(k), KCP_GetPeerConv(k), sn, std::string(bytes, 'o')), from.addr,
                  from.port);
    };
    auto held = [&](KCPCB* k) { return k->budget->held[KCP_HOLD_RCV]; };
    ASSERT_EQ(push(a, 1, 1000), 0);
    ASSERT_EQ(push(a, 2, 1000), 0);
    ASSERT_EQ(push(b, 1, 1000), 0);
    EXPECT_EQ(held(a), 3 * kCost + 2 * kAcks);
    EXPECT_EQ(push(b, 2, 0), 0);
    EXPECT_EQ(b->nrcv_buf, 1u) << "a record beyond the budget was stored";
    for (uint32_t sn = 1; sn <= 3; sn++) {
        EXPECT_EQ(push(other, sn, 1000, kA2), 0);
    }
    EXPECT_EQ(other->nrcv_buf, 3u);

    EXPECT_EQ(push(b, 0, 1361), 0);
    EXPECT_EQ(b->rcv_nxt, 0u) << "longer than the mss, beyond the budget";
    EXPECT_EQ(push(b, 0, 1000), 0);  // the next one expected, with nothing in order: b's gap closes
    EXPECT_EQ(b->nrcv_que, 2u);
    EXPECT_EQ(held(a), 4 * kCost + 2 * kAcks);
    // In order but not read, it counts: b's next is not taken, nor a's.
    EXPECT_EQ(push(b, 2, 1000), 0);
    EXPECT_EQ(b->rcv_nxt, 2u);
    EXPECT_EQ(push(a, 0, 1000), 0);  // nothing in order yet: taken
    EXPECT_EQ(a->rcv_nxt, 3u);
    EXPECT_EQ(push(a, 3, 1000), 0);
    EXPECT_EQ(a->rcv_nxt, 3u);
    EXPECT_EQ(held(a), 5 * kCost + 2 * kAcks);

    char buf[4096];
    while (KCP_Recv(b, buf, sizeof(buf)) > 0) {
    }
    EXPECT_EQ(held(a), 3 * kCost + 2 * kAcks);
    EXPECT_EQ(push(a, 3, 1000), 0);
    EXPECT_EQ(a->rcv_nxt, 3u) << "a holds the budget alone";
    EXPECT_EQ(KCP_Recv(a, buf, 1000), 1000);
    EXPECT_EQ(push(a, 3, 1000), 0);
    EXPECT_EQ(a->rcv_nxt, 4u);
    KCP_Close(a);
    EXPECT_EQ(held(b), kAcks) << "what b owes";
}

// What a peer's conversations hold toward it, sent and not acknowledged,
// shares its budget too: a write is taken only within it, and the
// conversation does not report EV_WRITE while nothing would be. A
// conversation that holds nothing to send still takes one segment. What
// the peer acknowledges frees the budget.
TEST_F(Ctx, BytesSentToOnePeerShareItsBudget)
{
    constexpr uint64_t kUnit = 1360 + sizeof(KCP_SEG);
    const auto [a, b, other] = AcceptTwoPeers(rec_, {.sending = 4 * kUnit});
    ASSERT_FALSE(HasFailure());
    for (KCPCB* k : {a, b, other}) {
        KCP_SetStreamMode(k);
        KCP_SetNodelay(k, 1, 10, 0, 1);
        KCP_SetEvents(k, KCP_EV_WRITE);
    }
    const std::string chunk(16384, 'w');
    auto send = [&](KCPCB* k) { return KCP_Send(k, chunk.data(), (int)chunk.size()); };
    EXPECT_EQ(send(a), 4 * 1360);
    EXPECT_EQ(send(a), 0);
    EXPECT_EQ(KCP_PollEvents(a), 0u);
    EXPECT_EQ(KCP_PollEvents(b), KCP_EV_WRITE) << "one segment, whatever the budget";
    EXPECT_EQ(send(b), 1360);
    EXPECT_EQ(send(b), 0);
    EXPECT_EQ(KCP_PollEvents(b), 0u);
    EXPECT_EQ(send(other), 4 * 1360);
    EXPECT_EQ(a->budget->held[KCP_HOLD_SND], 5 * kUnit);

    // Sent, and two of a's acknowledged.
    KCPCTX_UpdateAll(&ctx_);
    EXPECT_EQ(In(tarn_test::KcpUnit({.dst = KCP_GetConv(a), .src = KCP_GetPeerConv(a), .cmd = KCP_CMD_ACK, .una = 2,
                                     .wnd = 128})),
              0);
    EXPECT_EQ(a->budget->held[KCP_HOLD_SND], 3 * kUnit);
    EXPECT_EQ(KCP_PollEvents(a), KCP_EV_WRITE);
    EXPECT_EQ(send(a), 1360);
}

// Conversations made together send their keepalives spread over half a
// keepalive period, not in one tick: on a clock the test drives, with no
// datagram coming back, no tick of 600 sends more than four times what an
// even spread over 128 ticks would (where the rounds of two periods meet,
// a tick sends twice that on average; all in one tick would be 128 times).
TEST_F(Ctx, KeepalivesOfConversationsMadeTogetherSpread)
{
    constexpr uint32_t kConvs = 2048;
    ASSERT_NE(KCP_OpenListen(&ctx_, 9000, nullptr), nullptr);
    for (uint32_t i = 0; i < kConvs; i++) {
        ASSERT_NE(rec_.Handshake(9000, 0x1000 + i, kA1.addr, (uint16_t)(1 + i / 1024)), nullptr) << i;
    }
    sent_.clear();
    std::vector<size_t> per_tick;
    for (int t = 0; t < 600; t++) {
        KCPCTX_UpdateAll(&ctx_);
        per_tick.push_back(sent_.size());
        for (const tarn_test::KcpSent& d : sent_) {
            EXPECT_EQ(d.cmd(), KCP_CMD_KEEPALIVE);
        }
        sent_.clear();
    }
    const size_t worst = *std::max_element(per_tick.begin(), per_tick.end());
    const size_t total = std::accumulate(per_tick.begin(), per_tick.end(), (size_t)0);
    EXPECT_LE(worst, 4 * kConvs / (KCP_KEEPALIVE_TICKS / 2)) << "keepalives in one tick";
    EXPECT_GE(total, 2 * kConvs) << "each sent its keepalives";
}

// A peer that knows when each of its conversations' keepalives falls due
// (the wait is drawn from the id, which for an accepted conversation is
// the cookie it was sent) times one datagram to each so that they all fall
// due in one tick. That tick sends no more than the allowance of a tick
// (half as much again as an even spread over half a period), within three
// times the median of the ticks that send any when the same conversations
// are left alone; the keepalives held back go at the next ticks, none is
// lost, and each tick until they are all out sends the allowance exactly.
TEST_F(Ctx, KeepalivesThatAPeerAlignsLeaveAtMostAnAllowanceATick)
{
    constexpr uint32_t kConvs = 2048;
    ASSERT_NE(KCP_OpenListen(&ctx_, 9000, nullptr), nullptr);
    std::vector<KCPCB*> convs;
    for (uint32_t i = 0; i < kConvs; i++) {
        convs.push_back(rec_.Handshake(9000, 0x1000 + i, kA1.addr, (uint16_t)(1 + i / 1024)));
        ASSERT_NE(convs.back(), nullptr) << i;
    }
    const uint32_t allowance = KCPCTX_KeepalivesPerTick(&ctx_);
    EXPECT_EQ(allowance, (3 * (kConvs + 1) + 255) / 256) << "the listener is walked too";
    auto keepalives = [&] {
        size_t n = 0;
        for (const tarn_test::KcpSent& d : sent_) {
            n += d.cmd() == KCP_CMD_KEEPALIVE;
        }
        sent_.clear();
        return n;
    };
    sent_.clear();
    std::vector<size_t> alone;
    for (int t = 0; t < 600; t++) {
        KCPCTX_UpdateAll(&ctx_);
        if (const size_t n = keepalives()) {
            alone.push_back(n);
        }
    }
    std::sort(alone.begin(), alone.end());
    const size_t median = alone.at(alone.size() / 2);

    // Each conversation hears from its peer (257 - its wait) ticks in: its
    // counter reaches its wait at the tick of index 256, for all of them.
    std::vector<size_t> aligned;
    size_t total = 0;
    for (uint32_t t = 0; t < 256 + kConvs / allowance + 2; t++) {
        for (KCPCB* k : convs) {
            if (t < 256 && KCP_KeepaliveTicks(k) == 257 - t) {
                const std::string hs_ack = KcpHdr(KCP_GetConv(k), KCP_GetPeerConv(k), KCP_CMD_HS_ACK);
                ASSERT_EQ(In(hs_ack, kA1.addr, KCP_GetSrcPort(k)), 0);
            }
        }
        KCPCTX_UpdateAll(&ctx_);
        aligned.push_back(keepalives());
        if (t >= 256) {
            total += aligned.back();
        }
    }
    const size_t worst = *std::max_element(aligned.begin(), aligned.end());
    EXPECT_EQ(worst, allowance);
    EXPECT_LE(worst, 3 * median) << "the median of " << alone.size() << " ticks left alone: " << median;
    EXPECT_EQ(total, kConvs) << "every keepalive held back goes";
    for (uint32_t t = 256; t < 256 + kConvs / allowance; t++) {
        EXPECT_EQ(aligned[t], allowance) << "tick " << t;
    }
    // A datagram from its peer takes a held-back keepalive's place.
    for (uint32_t t = 0; t < 257; t++) {
        for (KCPCB* k : convs) {
            if (KCP_KeepaliveTicks(k) == 257 - t) {
                In(KcpHdr(KCP_GetConv(k), KCP_GetPeerConv(k), KCP_CMD_HS_ACK), kA1.addr, KCP_GetSrcPort(k));
            }
        }
        KCPCTX_UpdateAll(&ctx_);
        keepalives();
    }
    size_t held_back = 0;
    for (KCPCB* k : convs) {
        held_back += (k->flags & KCP_F_KEEPALIVE_DUE) != 0;
        In(KcpHdr(KCP_GetConv(k), KCP_GetPeerConv(k), KCP_CMD_HS_ACK), kA1.addr, KCP_GetSrcPort(k));
        EXPECT_FALSE(k->flags & KCP_F_KEEPALIVE_DUE);
    }
    EXPECT_EQ(held_back, kConvs - allowance);
    KCPCTX_UpdateAll(&ctx_);
    EXPECT_EQ(keepalives(), 0u);
}

// The lists of acknowledgements that a peer's duplicates make its
// conversations owe count against its address's budget of what it holds
// received, and are freed at the tick's flush: an address's many
// conversations hold no more than its budget in them (and 8 each, which
// any conversation may owe), and nothing once the tick went by.
TEST_F(Ctx, AcknowledgementListsCountAgainstTheAddressAndGoAtTheTick)
{
    constexpr uint64_t kLimit = 4096;
    constexpr uint32_t kConvs = 6;
    const KCPCTX_LIMITS host = {.received = kLimit};
    KCPCTX_SetLimits(&ctx_, KCPCTX_HOST, &host);
    ASSERT_NE(KCP_OpenListen(&ctx_, 9000, nullptr), nullptr);
    std::vector<KCPCB*> convs;
    for (uint32_t i = 0; i < kConvs; i++) {
        convs.push_back(rec_.Handshake(9000, 0x200 + i, kA1.addr, (uint16_t)(1 + i % 2)));
        ASSERT_NE(convs.back(), nullptr);
    }
    uint64_t lists = 0;
    for (KCPCB* k : convs) {
        std::string d;
        for (uint32_t i = 0; i < 2 * k->rcv_wnd; i++) {
            d += tarn_test::KcpUnit({.dst = KCP_GetConv(k), .src = KCP_GetPeerConv(k), .cmd = KCP_CMD_PUSH,
                                     .sn = 0xFFFFFFFFu, .wnd = 128});
        }
        EXPECT_EQ(In(d, kA1.addr, KCP_GetSrcPort(k)), 0);
        lists += k->ackblock * 8;
    }
    EXPECT_GT(lists, kConvs * 64) << "the lists grew";
    EXPECT_EQ(ctx_.all.held[KCP_HOLD_RCV], lists) << "counted";
    EXPECT_LE(lists, kLimit + kConvs * 64);
    EXPECT_GT(lists + 8 * 64, kLimit) << "the budget was reached";
    KCPCTX_UpdateAll(&ctx_);
    for (KCPCB* k : convs) {
        EXPECT_EQ(k->acklist, nullptr);
        EXPECT_EQ(k->ackblock, 0u);
    }
    EXPECT_EQ(ctx_.all.held[KCP_HOLD_RCV], 0u);
}

namespace {

// The relay's settings for a conversation.
void RelaySettings(KCPCB* k)
{
    KCP_SetWndSize(k, 1024, 1024);
    KCP_SetStreamMode(k);
    KCP_SetNodelay(k, 1, 10, 2, 1);
}

// Conversations of one address over its ports, as many as the service
// takes (up to want).
std::vector<KCPCB*> OpenFrom(KcpRecordingCtx& rec, uint64_t* peer_id, uint32_t addr, int ports, int per_port,
                             int want)
{
    std::vector<KCPCB*> out;
    for (int p = 0; p < ports && (int)out.size() < want; p++) {
        for (int i = 0; i < per_port && (int)out.size() < want; i++) {
            KCPCB* k = rec.Handshake(9000, ++*peer_id, addr, (uint16_t)(40000 + p));
            rec.sent.clear();
            if (!k) {
                return out;
            }
            out.push_back(k);
        }
    }
    return out;
}

}  // namespace

// With the default budgets, addresses that open all the conversations the
// service takes from them hold together no more than the context's budget,
// and each newcomer below its share gets in where the others' conversations
// have been idle for the stall time, the address most over its share giving
// up one of them: after four addresses, a fifth one's client
// gets in, and a crowd behind one address gets in up to that address's
// budget.
TEST_F(Ctx, EveryAddressBelowItsShareGetsItsConversationsAtTheDefaults)
{
    KCPCTX_SetClock(&ctx_, TestClock);
    ASSERT_NE(KCP_OpenListen(&ctx_, 9000, nullptr), nullptr);
    const uint64_t budget = kKcpCtxDefaults[KCPCTX_ALL].conversations;
    uint64_t peer_id = 0x1000;
    std::vector<std::vector<KCPCB*>> by_addr;
    for (uint32_t a = 2; a <= 5; a++) {
        PassStallTime(&ctx_);
        by_addr.push_back(OpenFrom(rec_, &peer_id, htonl(0x7f000000u | a), 4, 4096, 16384));
        EXPECT_EQ(by_addr.back().size(), budget / (a - 1)) << "address " << a << ": its share";
        EXPECT_EQ(ctx_.all.held[KCP_HOLD_CONVS], budget) << "no more than the budget";
    }
    auto live = [](const std::vector<KCPCB*>& convs) {
        std::vector<KCPCB*> out;
        for (KCPCB* k : convs) {
            if (KCP_GetState(k) == KCP_STATE_ESTABLISHED) {
                out.push_back(k);
            } else {
                EXPECT_EQ(k->budget, nullptr) << "reset, and counted no more";
            }
        }
        return out;
    };
    std::vector<std::vector<KCPCB*>> before;
    size_t most = 0;
    for (const std::vector<KCPCB*>& convs : by_addr) {
        before.push_back(live(convs));
        most = std::max(most, before.back().size());
    }
    PassStallTime(&ctx_);
    KCPCB* g = rec_.Handshake(9000, ++peer_id, htonl(0x7f000009u), htons(50000));
    ASSERT_NE(g, nullptr) << "a fifth address's client";
    EXPECT_EQ(ctx_.all.held[KCP_HOLD_CONVS], budget);
    // One conversation went, of an address that held the most.
    int went = 0;
    for (size_t a = 0; a < by_addr.size(); a++) {
        const std::vector<KCPCB*> now = live(by_addr[a]);
        if (now.size() == before[a].size()) {
            continue;
        }
        went++;
        EXPECT_EQ(now.size() + 1, before[a].size());
        EXPECT_EQ(before[a].size(), most);
    }
    EXPECT_EQ(went, 1);
}

// An established genuine conversation that holds nothing keeps up to its
// share of the context's bytes both ways, beside a handful of addresses
// (and beside many) whose conversations fill the context with what the
// service writes to peers that keep their window shut and with segments
// ahead of a gap: its room counts its share, and once those peers held
// them up for the stall time, its writes take it from the conversations of
// the addresses most over their share, which are reset, never one of an
// address within its share nor one that holds none of what is claimed. The
// context holds no more than its budgets and one segment for each
// conversation.
TEST_F(Ctx, AnEstablishedConversationKeepsItsShareOfTheBytesBesideAddressesThatFillTheContext)
{
    constexpr uint64_t kPeer = 1 << 20, kHost = 4 << 20, kAll = 16 << 20;
    constexpr uint64_t kUnit = 1360 + sizeof(KCP_SEG);
    for (const uint32_t addresses : {14u, 30u}) {
        SCOPED_TRACE(addresses);
        KcpRecordingCtx rec;
        KCPCTX* ctx = rec.ctx();
        KCPCTX_SetClock(ctx, TestClock);
        const KCPCTX_LIMITS peer = {.received = kPeer, .sending = kPeer}, host = {.received = kHost, .sending = kHost},
                            all = {.received = kAll, .sending = kAll};
        KCPCTX_SetLimits(ctx, KCPCTX_PEER, &peer);
        KCPCTX_SetLimits(ctx, KCPCTX_HOST, &host);
        KCPCTX_SetLimits(ctx, KCPCTX_ALL, &all);
        ASSERT_NE(KCP_OpenListen(ctx, 9000, nullptr), nullptr);
        uint64_t peer_id = 0x1000;
        KCPCB* g = rec.Handshake(9000, ++peer_id, htonl(0x7f0000c8u), htons(50000));
        ASSERT_NE(g, nullptr);
        RelaySettings(g);
        const std::string chunk(65536, 'x'), seg(1360, 'r');
        std::vector<KCPCB*> fillers, idle;
        for (uint32_t a = 0; a < addresses; a++) {
            for (KCPCB* k : OpenFrom(rec, &peer_id, htonl(0x7f000002u + a), 4, 1, 4)) {
                RelaySettings(k);
                fillers.push_back(k);
                const uint32_t addr = KCP_GetSrcAddr(k);
                const uint16_t port = KCP_GetSrcPort(k);
                rec.In(tarn_test::KcpUnit({.dst = KCP_GetConv(k), .src = KCP_GetPeerConv(k), .cmd = KCP_CMD_WINS}),
                       addr, port);
                while (KCP_Send(k, chunk.data(), (int)chunk.size()) > 0) {
                }
                for (uint32_t sn = 1; sn < 1024; sn++) {
                    rec.In(tarn_test::KcpUnit({.dst = KCP_GetConv(k), .src = KCP_GetPeerConv(k), .cmd = KCP_CMD_PUSH,
                                               .sn = sn, .data = seg}),
                           addr, port);
                }
                rec.sent.clear();
            }
            // A conversation that holds nothing: none of its bytes go with it.
            for (KCPCB* k : OpenFrom(rec, &peer_id, htonl(0x7f000002u + a), 1, 1, 1)) {
                idle.push_back(k);
            }
        }
        const uint64_t slack = (fillers.size() + 1) * kUnit;  // one segment each
        EXPECT_LE(ctx->all.held[KCP_HOLD_SND], kAll + slack);
        EXPECT_LE(ctx->all.held[KCP_HOLD_RCV], kAll + slack);
        EXPECT_GT(ctx->all.held[KCP_HOLD_SND], kAll - kPeer) << "the fillers filled it";
        EXPECT_GT(ctx->all.held[KCP_HOLD_RCV], kAll - kPeer);
        PassStallTime(ctx);
        rec.sent.clear();

        const uint64_t share = kAll / ctx->all.members;
        EXPECT_EQ(ctx->all.members, addresses + 1);
        const uint64_t mine = std::min({ikcp_snd_budget(g), kPeer, share});
        EXPECT_GE(ikcp_snd_room(g), mine / kUnit * 1360 - 1360) << "its share, in whole segments";
        EXPECT_GE(ikcp_budget_room(g->budget, KCP_HOLD_RCV), std::min(kPeer, share));
        uint64_t wrote = 0;
        for (int n; (n = KCP_Send(g, chunk.data(), (int)chunk.size())) > 0;) {
            wrote += (uint64_t)n;
        }
        EXPECT_GE(wrote, mine / kUnit * 1360 - 1360) << "it took its share";
        EXPECT_LE(ctx->all.held[KCP_HOLD_SND], kAll + slack);
        size_t reset = 0;
        for (KCPCB* k : fillers) {
            if (KCP_GetState(k) != KCP_STATE_ESTABLISHED) {
                reset++;
                EXPECT_EQ(k->budget, nullptr);
                EXPECT_EQ(ikcp_held(k, KCP_HOLD_RCV) + ikcp_held(k, KCP_HOLD_SND), 0u) << "what it held is freed";
            }
        }
        EXPECT_GE(reset, 1u) << "room was made";
        EXPECT_EQ(KCP_GetState(g), KCP_STATE_ESTABLISHED);
        // What it receives: up to its share of the segments ahead of a gap.
        uint64_t stored = 0;
        for (uint32_t sn = 1; sn < 1024; sn++) {
            const uint32_t before = g->nrcv_buf;
            rec.In(tarn_test::KcpUnit({.dst = KCP_GetConv(g), .src = KCP_GetPeerConv(g), .cmd = KCP_CMD_PUSH, .sn = sn,
                                       .data = seg}),
                   KCP_GetSrcAddr(g), KCP_GetSrcPort(g));
            stored += (g->nrcv_buf - before) * kUnit;
        }
        EXPECT_GT(stored, 0u);
        EXPECT_GE(ikcp_held(g, KCP_HOLD_RCV) + 2 * kUnit, std::min(kPeer, share))
            << "it took its share (segments and acknowledgements), but for the room kept for sn 0";
        EXPECT_LE(ctx->all.held[KCP_HOLD_RCV], kAll + slack);
        EXPECT_EQ(KCP_GetState(g), KCP_STATE_ESTABLISHED);
        for (KCPCB* k : idle) {
            EXPECT_EQ(KCP_GetState(k), KCP_STATE_ESTABLISHED) << "reset, but held no bytes";
        }
    }
}

// An id this context handed out never looks like a SYN cookie whose SYN
// carried a payload (bit 47): once its conversation went, a datagram that
// names it draws an RST, also when its top 16 bits name a listener of the
// context (which would answer such a cookie with its SYNACK).
TEST_F(Ctx, AnIdThatWentDrawsAnRstEvenWhenItNamesAListener)
{
    int tried = 0;
    for (int i = 0; i < 64; i++) {
        KCPCB* c = KCP_OpenClient(&ctx_, nullptr);
        ASSERT_NE(c, nullptr);
        const uint64_t id = KCP_GetConv(c);
        KCP_Close(c);
        KCPCB* l = (id >> 48) ? KCP_OpenListen(&ctx_, id >> 48, nullptr) : nullptr;
        if (!l) {
            continue;
        }
        tried++;
        sent_.clear();
        EXPECT_EQ(In(KcpHdr(id, 0x55, KCP_CMD_KEEPALIVE)), -2);
        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_EQ(sent_[0].cmd(), KCP_CMD_RST) << std::hex << id;
        KCP_Close(l);
    }
    EXPECT_GE(tried, 60);
}

// What an honest address's conversations hold is never taken back for a
// newcomer, however far over its share that address is: a download whose
// peer keeps acknowledging (open, or closed with its tail still queued), an
// upload in order that the service has not read yet, a crowd of
// conversations behind one address whose peers keep sending. Beside it,
// third-party addresses fill the rest of the context and hold it up (their
// windows shut, their gaps unfilled, or their conversations idle); the
// stall time passes with the honest peers moving; then a newcomer below
// its share claims its room. The honest conversations stay, untouched and
// told nothing, and the room comes from the third parties that held theirs
// up. A row: what the honest address holds, and the budget it fills.
TEST(KcpTakeBack, AnHonestConversationIsNeverTakenBackForANewcomer)
{
    enum class Honest { kDownload, kClosedDownload, kUpload, kCrowd };
    struct Row {
        const char* what;
        Honest honest;
        int kind;
    };
    const Row kRows[] = {
        {"a download whose peer keeps acknowledging", Honest::kDownload, KCP_HOLD_SND},
        {"a download closed with its tail queued, acknowledged", Honest::kClosedDownload, KCP_HOLD_SND},
        {"an upload waiting for the service to read it", Honest::kUpload, KCP_HOLD_RCV},
        {"a crowd of conversations behind one address, all sending", Honest::kCrowd, KCP_HOLD_CONVS},
    };
    constexpr uint64_t kAll = 4 << 20;
    constexpr uint32_t kHonestAddr = 0x7f0000c8u, kNewcomerAddr = 0x7f0000d0u;
    const std::string chunk(65536, 'x'), seg(1360, 'g');
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        KcpRecordingCtx rec;
        KCPCTX* ctx = rec.ctx();
        KCPCTX_SetClock(ctx, TestClock);
        const KCPCTX_LIMITS all = {.conversations = 20, .received = kAll, .sending = kAll};
        KCPCTX_SetLimits(ctx, KCPCTX_ALL, &all);
        ASSERT_NE(KCP_OpenListen(ctx, 9000, nullptr), nullptr);
        uint64_t peer_id = 0x1000;
        auto push = [&](KCPCB* k, uint32_t sn, const std::string& data) {
            rec.In(tarn_test::KcpUnit({.dst = KCP_GetConv(k), .src = KCP_GetPeerConv(k), .cmd = KCP_CMD_PUSH,
                                       .sn = sn, .wnd = 1024, .data = data}),
                   KCP_GetSrcAddr(k), KCP_GetSrcPort(k));
        };
        auto fill = [&](KCPCB* k) {
            while (KCP_Send(k, chunk.data(), (int)chunk.size()) > 0) {
            }
        };

        // The honest address.
        const int crowd = row.honest == Honest::kCrowd ? 12 : 1;
        std::vector<KCPCB*> honest = OpenFrom(rec, &peer_id, htonl(kHonestAddr), crowd, 1, crowd);
        ASSERT_EQ(honest.size(), (size_t)crowd);
        uint32_t uploaded = 0;
        for (KCPCB* k : honest) {
            RelaySettings(k);
        }
        KCPCB* h = honest[0];
        if (row.kind == KCP_HOLD_SND) {
            fill(h);
            if (row.honest == Honest::kClosedDownload) {
                KCP_MarkClosed(h);  // its last byte written: the tail goes out, then the tick releases it
            }
        } else if (row.honest == Honest::kUpload) {
            for (; uploaded < 1024 && h->rcv_nxt == uploaded; uploaded++) {
                push(h, uploaded, seg);
            }
            uploaded = h->rcv_nxt;
            ASSERT_GT(uploaded, 512u);
        }
        const uint64_t honest_held = ctx->all.held[row.kind];

        // The third parties: the first fills what the context has left.
        std::vector<KCPCB*> third;
        for (uint32_t a = 0; a < (row.kind == KCP_HOLD_CONVS ? 2u : 6u); a++) {
            const int n = row.kind == KCP_HOLD_CONVS ? (a == 0 ? 6 : 2) : 1;
            for (KCPCB* k : OpenFrom(rec, &peer_id, htonl(0x7f000002u + a), n, 1, n)) {
                RelaySettings(k);
                third.push_back(k);
                if (row.kind == KCP_HOLD_SND) {
                    rec.In(tarn_test::KcpUnit({.dst = KCP_GetConv(k), .src = KCP_GetPeerConv(k), .cmd = KCP_CMD_WINS}),
                           KCP_GetSrcAddr(k), KCP_GetSrcPort(k));
                    fill(k);
                } else if (row.kind == KCP_HOLD_RCV) {
                    for (uint32_t sn = 1; sn < 1024; sn++) {
                        push(k, sn, seg);
                    }
                }
            }
        }
        EXPECT_GT(ctx->all.held[row.kind], row.kind == KCP_HOLD_CONVS ? 19u : kAll - 2 * 1440) << "filled";
        EXPECT_GT(honest_held, ctx->all.limit[row.kind] / ctx->all.members) << "over its share";

        // The stall time passes, the honest peers moving.
        size_t rst_to_honest = 0;
        auto sent_to_honest = [&] {
            for (const tarn_test::KcpSent& d : rec.sent) {
                rst_to_honest += d.cmd() == KCP_CMD_RST && d.addr == htonl(kHonestAddr);
                for (KCPCB* k : honest) {
                    rst_to_honest += d.kcp == k && d.cmd() == KCP_CMD_RST;
                }
            }
            rec.sent.clear();
        };
        uint32_t next_sn = 0;
        for (int t = 0; t < (int)(KCP_STALL_MS / 10) + 100; t++) {
            Tick(ctx);
            if (row.kind == KCP_HOLD_SND && h->snd_una != h->snd_nxt) {
                rec.In(tarn_test::KcpUnit({.dst = KCP_GetConv(h), .src = KCP_GetPeerConv(h), .cmd = KCP_CMD_ACK,
                                           .sn = h->snd_una, .una = h->snd_una + 1, .wnd = 1024}),
                       KCP_GetSrcAddr(h), KCP_GetSrcPort(h));
                if (row.honest == Honest::kDownload) {
                    fill(h);
                }
            }
            if (row.honest == Honest::kCrowd && t % 100 == 0) {
                char buf[2048];
                for (KCPCB* k : honest) {
                    push(k, next_sn, "req");
                    EXPECT_EQ(KCP_Recv(k, buf, sizeof(buf)), 3);
                }
                next_sn++;
            }
            sent_to_honest();
        }
        EXPECT_GT(ikcp_held(h, row.kind == KCP_HOLD_CONVS ? KCP_HOLD_RCV : row.kind) + (row.kind == KCP_HOLD_CONVS),
                  0u)
            << "the honest conversation still holds what it held";

        // The newcomer claims: where the context has less than its share left,
        // it needs room.
        const uint64_t left = ctx->all.limit[row.kind] - ctx->all.held[row.kind];
        const bool full = row.kind == KCP_HOLD_CONVS ? left == 0 : left < ctx->all.limit[row.kind] / (ctx->all.members + 1);
        KCPCB* g = rec.Handshake(9000, ++peer_id, htonl(kNewcomerAddr), htons(50000));
        if (row.kind == KCP_HOLD_SND) {
            ASSERT_NE(g, nullptr);
            RelaySettings(g);
            fill(g);
        } else if (row.kind == KCP_HOLD_RCV) {
            ASSERT_NE(g, nullptr);
            RelaySettings(g);
            for (uint32_t sn = 1; sn < 400; sn++) {
                push(g, sn, seg);
            }
        } else {
            EXPECT_NE(g, nullptr) << "an idle third-party conversation made room";
        }
        sent_to_honest();
        EXPECT_EQ(rst_to_honest, 0u);
        for (KCPCB* k : honest) {
            EXPECT_EQ(k->engine_state, 0);
            EXPECT_NE(k->budget, nullptr) << "still counted: not taken back";
        }
        size_t taken = 0;
        for (KCPCB* k : third) {
            taken += k->budget == nullptr;
        }
        EXPECT_GE(taken, full ? 1u : 0u) << "the third parties that held theirs up made the room";
        EXPECT_LE(ctx->all.held[row.kind], row.kind == KCP_HOLD_CONVS ? 20 : kAll + (third.size() + 3) * 1440);
        if (row.honest == Honest::kUpload) {
            std::string got;
            char buf[65536];
            for (int n; (n = KCP_Recv(h, buf, sizeof(buf))) > 0;) {
                got.append(buf, (size_t)n);
            }
            EXPECT_TRUE(got == std::string((size_t)uploaded * seg.size(), 'g'))
                << got.size() << " bytes read: every byte uploaded, once";
        }
    }
}

// A conversation listed at a tick as one that may be taken back, whose
// peer moves it before the next tick (data for an idle one, an
// acknowledgement for one whose peer held up what it sends), is not taken
// back for a newcomer that comes in between: it is looked at again first.
TEST_F(Ctx, AConversationThatMovedSinceTheTickIsNotTakenBack)
{
    KCPCTX_SetClock(&ctx_, TestClock);
    const KCPCTX_LIMITS all = {.conversations = 2, .sending = 4 * (1360 + sizeof(KCP_SEG))};
    KCPCTX_SetLimits(&ctx_, KCPCTX_ALL, &all);
    ASSERT_NE(KCP_OpenListen(&ctx_, 9000, nullptr), nullptr);
    uint64_t peer_id = 0x100;
    std::vector<KCPCB*> a = OpenFrom(rec_, &peer_id, kA1.addr, 1, 2, 2);
    ASSERT_EQ(a.size(), 2u);
    for (KCPCB* k : a) {
        RelaySettings(k);
    }
    const std::string chunk(65536, 'x');
    while (KCP_Send(a[1], chunk.data(), (int)chunk.size()) > 0) {
    }
    PassStallTime(&ctx_);  // what a[1] sent is never acknowledged
    ASSERT_GT(a[1]->nsnd_buf, 0u);
    ASSERT_NE(a[0]->spare_marks, 0) << "listed as idle";
    ASSERT_NE(a[1]->spare_marks, 0) << "listed as held up";
    // Their peer moves them: data to the idle one, an acknowledgement to the other.
    In(tarn_test::KcpPush(KCP_GetConv(a[0]), KCP_GetPeerConv(a[0]), 0, "req"), KCP_GetSrcAddr(a[0]),
       KCP_GetSrcPort(a[0]));
    In(tarn_test::KcpUnit({.dst = KCP_GetConv(a[1]), .src = KCP_GetPeerConv(a[1]), .cmd = KCP_CMD_ACK,
                           .sn = a[1]->snd_una, .una = a[1]->snd_una + 1, .wnd = 1024}),
       KCP_GetSrcAddr(a[1]), KCP_GetSrcPort(a[1]));
    ASSERT_EQ(a[0]->nrcv_que, 1u);
    sent_.clear();
    EXPECT_EQ(rec_.Handshake(9000, ++peer_id, kB1.addr, kB1.port), nullptr) << "B, below its share: refused";
    for (KCPCB* k : a) {
        SCOPED_TRACE(k == a[0] ? "the idle one" : "the one held up");
        EXPECT_EQ(KCP_GetState(k), KCP_STATE_ESTABLISHED);
        EXPECT_NE(k->budget, nullptr);
    }
    for (const tarn_test::KcpSent& d : sent_) {
        EXPECT_TRUE(d.kcp == nullptr || d.cmd() != KCP_CMD_RST) << "one of A's was reset";
    }
}
