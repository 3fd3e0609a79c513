// The KCP conversation context: ids and their generations, the accept
// table, demultiplexing with RST answers, and its end.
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

TEST_F(Ctx, FreshIdsCarryGenerationsAndStaleOnesDrawRst)
{
    EXPECT_GT(g_tsc_hz, 0u);
    EXPECT_GT(g_tsc_per_ms, 0u);
    KCPCB* a = KCP_OpenClient(&ctx_, nullptr);
    ASSERT_NE(a, nullptr);
    uint64_t first = KCP_GetConv(a);
    EXPECT_EQ(first, 0x100010001ull);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, first), a);
    KCPCTX_RemoveKcp(&ctx_, first);
    EXPECT_EQ(KCPCTX_FindKcp(&ctx_, first), nullptr);

    KCPCB* b = KCP_OpenClient(&ctx_, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(KCP_GetConv(b), 0x200010001ull);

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
    uint64_t fresh = KCPCTX_ReserveConv(&ctx_, 0);
    EXPECT_EQ(fresh, 0x100010001ull);
    EXPECT_EQ(KCPCTX_AllocConv(&ctx_), 0x100010002ull);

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
    EXPECT_EQ(ids, (std::vector<uint64_t>{9000, 0x100010001ull, 0x100010002ull}));
}

TEST_F(Ctx, AcceptTable)
{
    KCPCB* l = KCP_OpenListen(&ctx_, 9000, nullptr);
    ASSERT_NE(l, nullptr);
    // A SYN with 255 payload bytes is kept under its key, with the id its
    // SYNACK names; an entry with no payload bytes has them all zero.
    std::string full(255, 'p');
    ASSERT_EQ(In(KcpHdr(9000, 0x71, KCP_CMD_SYN, full)), 0);
    ASSERT_EQ(sent_.size(), 1u);
    KCPCB* c = KCP_OpenClient(&ctx_, nullptr);
    c->dst_conv = 9000;
    c->peer_conv = 0x72;
    c->src_addr = 0x0100007f;
    c->src_port = 0x3412;
    ASSERT_EQ(KCPCTX_AddToAcceptTbl(&ctx_, c, nullptr, 0), 0);
    KCP_ACCEPT_ENTRY* e1 = KCPCTX_FindInAcceptTbl(&ctx_, 9000, 0x71, 0x0100007f, 0x3412);
    KCP_ACCEPT_ENTRY* e2 = KCPCTX_FindInAcceptTbl(&ctx_, 9000, 0x72, 0x0100007f, 0x3412);
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(e1->payload_len, 255);
    EXPECT_EQ(std::string((char*)e1->payload, 255), full);
    EXPECT_EQ(e1->new_id, sent_[0].src());
    EXPECT_EQ(e2->payload_len, 0);
    EXPECT_EQ(std::string((char*)e2->payload, 255), std::string(255, '\0'));
    EXPECT_EQ(e2->new_id, KCP_GetConv(c));
    EXPECT_EQ(e2->pad, 0);

    // Each key part counts.
    EXPECT_EQ(KCPCTX_FindInAcceptTbl(&ctx_, 9001, 0x71, 0x0100007f, 0x3412), nullptr);
    EXPECT_EQ(KCPCTX_FindInAcceptTbl(&ctx_, 9000, 0x71, 0x0100007e, 0x3412), nullptr);
    EXPECT_EQ(KCPCTX_FindInAcceptTbl(&ctx_, 9000, 0x71, 0x0100007f, 0x3413), nullptr);

    // A second entry with the same key is refused; deleting an absent key changes nothing.
    EXPECT_EQ(KCPCTX_AddToAcceptTbl(&ctx_, c, "x", 1), -1);
    KCPCTX_DelFromAcceptTbl(&ctx_, 9000, 0x73, 0x0100007f, 0x3412);
    EXPECT_EQ(smap_hash_count(ctx_.accept_tbl), 2u);
    KCPCTX_DelFromAcceptTbl(&ctx_, 9000, 0x71, 0x0100007f, 0x3412);
    EXPECT_EQ(smap_hash_count(ctx_.accept_tbl), 1u);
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

TEST(KcpCtxLife, FiniReleasesEveryBlockThroughItsStateCallback)
{
    KcpRecordingCtx rec;
    KCPCTX& ctx = *rec.ctx();
    g_state_calls.clear();
    KCPCB* l = KCP_OpenListen(&ctx, 9000, nullptr);
    KCPCB* c = KCP_OpenClient(&ctx, nullptr);
    KCP_SetStateCallback(l, RecordState);
    KCP_SetStateCallback(c, RecordState);
    ASSERT_EQ(rec.In(KcpHdr(9000, 0x71, KCP_CMD_SYN), 1, 2), 0);
    ASSERT_EQ(rec.sent.size(), 1u);
    ASSERT_EQ(rec.In(KcpHdr(rec.sent[0].src(), 0x71, KCP_CMD_HS_ACK), 1, 2), 0);  // an accepted conversation
    KCPCB* child = KCPCTX_FindKcp(&ctx, rec.sent[0].src());
    ASSERT_NE(child, nullptr);
    KCPCTX_Fini(&ctx);
    EXPECT_EQ(ctx.pool, nullptr);
    EXPECT_EQ(ctx.accept_tbl, nullptr);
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
    // accept table, then the cookie table; whatever was made is given back
    // (the leak check sees it).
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
        EXPECT_EQ(ctx.accept_tbl, nullptr);
        EXPECT_EQ(ctx.cookie_tbl, nullptr);
        lines.push_back(ERR_GetLine());
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), 50);
    EXPECT_NE(std::find(lines.begin(), lines.end(), 60), lines.end());
    EXPECT_GT(lines.back(), 60);
}

// A SYN whose payload cannot be kept is still answered, with the cookie of
// a SYN without one: its handshake completes with an empty entry. A
// conversation that cannot be made when its cookie comes back leaves
// nothing behind; the client's next datagram makes it.
TEST_F(Ctx, HandshakeCompletesWhenMemoryRunsShort)
{
    KCPCB* l = KCP_OpenListen(&ctx_, 9000, nullptr);
    KCP_SetStateCallback(l, RecordState);
    g_allocs_until_failure = 0;
    ASSERT_EQ(In(KcpHdr(9000, 0x71, KCP_CMD_SYN, "req")), 0);
    g_allocs_until_failure = -1;
    EXPECT_EQ(smap_hash_count(ctx_.accept_tbl), 0u);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].cmd(), KCP_CMD_SYNACK);
    const uint64_t cookie = sent_[0].src();
    int failures = 0;
    for (int n = 0; n < 16; n++) {
        g_allocs_until_failure = n;
        int rc = In(KcpHdr(cookie, 0x71, KCP_CMD_HS_ACK));
        g_allocs_until_failure = -1;
        if (rc == 0) {
            break;
        }
        failures++;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(DORP_Count(ctx_.pool), 1);
        EXPECT_EQ(smap_hash_count(ctx_.cookie_tbl), 0u);
    }
    EXPECT_GT(failures, 0);
    ASSERT_NE(KCPCTX_FindKcp(&ctx_, cookie), nullptr);
    ASSERT_EQ(g_state_calls.size(), 1u);
    EXPECT_EQ(g_state_calls[0].second, 0);
}
