// The KCP conversation context: ids that cannot be guessed, demultiplexing
// with RST answers, the tick's walk, what one peer may hold, and its end.
#include "kcp_ctx_dorp.h"

#include <gtest/gtest.h>

#include <endian.h>
#include <string.h>

#include <algorithm>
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
int RecordState(KCPCB* kcp, int what, KCP_ACCEPT_ENTRY*)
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
    KCPCTX_SetPeerLimits(&ctx_, 3, 0);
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

// The bytes that one peer's conversations hold ahead of a gap share one
// bound, exactly reached and not passed; the next segment expected is
// stored whatever they hold, and what leaves a conversation's rcv_buf (in
// order now, or with the conversation) frees the share. Another peer has
// a share of its own.
TEST_F(Ctx, OutOfOrderBytesOfOnePeerShareOneBound)
{
    KCPCTX_SetPeerLimits(&ctx_, 0, 3000);
    ASSERT_NE(KCP_OpenListen(&ctx_, 9000, nullptr), nullptr);
    KCPCB* a = rec_.Handshake(9000, 0x71, 0x0100007f, 0x3412);
    KCPCB* b = rec_.Handshake(9000, 0x72, 0x0100007f, 0x3412);
    KCPCB* other = rec_.Handshake(9000, 0x73, 0x0100007f, 0x3413);
    ASSERT_TRUE(a && b && other);
    auto push = [&](KCPCB* k, uint32_t sn, size_t bytes, uint16_t port = 0x3412) {
        return In(tarn_test::KcpPush(KCP_GetConv(k), KCP_GetPeerConv(k), sn, std::string(bytes, 'o')), 0x0100007f,
                  port);
    };
    ASSERT_EQ(push(a, 1, 1000), 0);
    ASSERT_EQ(push(a, 2, 1000), 0);
    ASSERT_EQ(push(b, 1, 1000), 0);
    EXPECT_EQ(a->rcv_share->held, 3000u);
    EXPECT_EQ(push(b, 2, 1), 0);
    EXPECT_EQ(b->nrcv_buf, 1u) << "stored beyond the share";
    for (uint32_t sn = 1; sn <= 3; sn++) {
        EXPECT_EQ(push(other, sn, 1000, 0x3413), 0);
    }
    EXPECT_EQ(other->nrcv_buf, 3u);

    EXPECT_EQ(push(b, 0, 1000), 0);  // the next one expected: b's gap closes
    EXPECT_EQ(b->nrcv_que, 2u);
    EXPECT_EQ(a->rcv_share->held, 2000u);
    EXPECT_EQ(push(b, 3, 1000), 0);
    EXPECT_EQ(b->nrcv_buf, 1u);
    KCP_Close(a);
    EXPECT_EQ(b->rcv_share->held, 1000u);
}
