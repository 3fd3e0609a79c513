// The KCP engine, two blocks wired back to back in one process with a
// scripted millisecond clock.
#include "kcp_lib.h"

#include <gtest/gtest.h>

#include <endian.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "bpf_fixture.h"
#include "golden.h"
#include "kcp_wire.h"
#include "loopback_tcp.h"

using tarn_test::FromHex;
using tarn_test::Hex;
using tarn_test::KcpPush;
using tarn_test::KcpUnit;
using tarn_test::KcpUnits;
using tarn_test::PatternBytes;

namespace {

constexpr uint64_t kConvA = 0x100010001ull;
constexpr uint64_t kConvB = 0x200010002ull;
constexpr uint32_t kMss = 1360;

std::string Pattern(uint64_t seed, size_t n)
{
    std::vector<uint8_t> b = PatternBytes(seed, 0, n);
    return std::string(b.begin(), b.end());
}

// Datagrams that one block handed to its output, oldest first.
using Wire = std::deque<std::string>;

int ToWire(const char* buf, int len, KCPCB*, void* user)
{
    static_cast<Wire*>(user)->emplace_back(buf, (size_t)len);
    return 0;
}

int Input(KCPCB* kcp, const std::string& d) { return ikcp_input(kcp, d.data(), (long)d.size()); }

// Engine allocations left before they fail; -1 never fails, and 0 stays 0.
int g_allocs_left = -1;
void* CountedMalloc(size_t n)
{
    if (g_allocs_left == 0) {
        return nullptr;
    }
    if (g_allocs_left > 0) {
        g_allocs_left--;
    }
    return malloc(n);
}
void PlainFree(void* p) { free(p); }

// Counts state-callback notices per block.
int g_dead_notices;
int CountNotice(KCPCB*, int what, KCP_HANDSHAKE_INFO*)
{
    if (what == 1) {
        g_dead_notices++;
    }
    return 0;
}

// Two engines back to back. Every step advances the clock, updates both
// and carries what each sent to the other, unless the filter drops it.
class Pair : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_dead_notices = 0;
        a_ = ikcp_create(kConvA, &to_b_);
        b_ = ikcp_create(kConvB, &to_a_);
        ASSERT_TRUE(a_ && b_);
        a_->peer_conv = kConvB;
        b_->peer_conv = kConvA;
        a_->state = b_->state = KCP_STATE_ESTABLISHED;
        ikcp_setoutput(a_, ToWire);
        ikcp_setoutput(b_, ToWire);
    }
    void TearDown() override
    {
        ikcp_release(a_);
        ikcp_release(b_);
    }
    void Fast(KCPCB* k, int wnd = 1024)
    {
        ikcp_wndsize(k, wnd, wnd);
        ikcp_nodelay(k, 1, 10, 2, 1);
    }
    // Delivers what is on one wire; drop(datagram) may keep it off.
    void Carry(Wire& w, KCPCB* to, const std::function<bool(const std::string&)>& drop)
    {
        while (!w.empty()) {
            std::string d = std::move(w.front());
            w.pop_front();
            if (!drop || !drop(d)) {
                EXPECT_EQ(Input(to, d), 0);
            }
        }
    }
    void Step(uint32_t ms = 10)
    {
        now_ += ms;
        ikcp_update(a_, now_);
        ikcp_update(b_, now_);
        Carry(to_b_, b_, drop_ab_);
        Carry(to_a_, a_, drop_ba_);
    }
    // Every complete message waiting at k.
    std::vector<std::string> Drain(KCPCB* k)
    {
        std::vector<std::string> got;
        for (int n; (n = ikcp_peeksize(k)) >= 0;) {
            std::string m((size_t)n, '\0');
            EXPECT_EQ(ikcp_recv(k, m.data(), n), n);
            got.push_back(m);
        }
        return got;
    }

    KCPCB* a_ = nullptr;
    KCPCB* b_ = nullptr;
    Wire to_a_, to_b_;
    std::function<bool(const std::string&)> drop_ab_, drop_ba_;
    uint32_t now_ = 0;
};

}  // namespace

// ---- Delivery ----

TEST_F(Pair, MessagesUpToTheFragmentCapArriveWholeAndInOrder)
{
    Fast(a_);
    Fast(b_);
    const size_t kSizes[] = {1, 2, kMss - 1, kMss, kMss + 1, 100 * kMss + 7, KCP_MAX_FRAGMENTS * kMss};
    std::vector<std::string> sent;
    for (size_t n : kSizes) {
        sent.push_back(Pattern(n, n));
        ASSERT_EQ(ikcp_send(a_, sent.back().data(), (int)n), (int)n) << n;
    }
    std::string over = Pattern(0, KCP_MAX_FRAGMENTS * kMss + 1);
    EXPECT_EQ(ikcp_send(a_, over.data(), (int)over.size()), -2);

    std::vector<std::string> got;
    for (int i = 0; i < 200 && got.size() < sent.size(); i++) {
        Step();
        for (std::string& m : Drain(b_)) {
            got.push_back(std::move(m));
        }
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_TRUE(got[i] == sent[i]) << "message " << i << " of " << sent[i].size() << " bytes";
    }
    for (int i = 0; i < 5; i++) {
        Step();
    }
    EXPECT_EQ(ikcp_waitsnd(a_), 0);
}

TEST_F(Pair, StreamModeJoinsSmallWritesAndSplitsLargeOnes)
{
    Fast(a_);
    Fast(b_);
    a_->stream = 1;
    std::string all = Pattern(7, 3000 + 5000);
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(ikcp_send(a_, all.data() + i * 100, 100), 100);
    }
    EXPECT_EQ(a_->nsnd_que, 3u);  // 1360 + 1360 + 280
    ASSERT_EQ(ikcp_send(a_, all.data() + 3000, 5000), 5000);
    EXPECT_EQ(a_->nsnd_que, 6u);  // the 280 filled up, then 1360 + 1360 + 1200
    EXPECT_EQ(ikcp_send(a_, "", 0), 0);
    EXPECT_EQ(a_->nsnd_que, 6u);

    std::string joined;
    std::vector<size_t> pieces;
    for (int i = 0; i < 20 && joined.size() < all.size(); i++) {
        Step();
        for (std::string& m : Drain(b_)) {
            pieces.push_back(m.size());
            joined += m;
        }
    }
    EXPECT_EQ(pieces, (std::vector<size_t>{kMss, kMss, kMss, kMss, kMss, 1200}));
    EXPECT_TRUE(joined == all);
}

TEST(KcpSend, FragmentLimitsAndEmptyMessages)
{
    KCPCB* k = ikcp_create(kConvA, nullptr);
    ASSERT_NE(k, nullptr);
    std::string big = Pattern(1, 32 * kMss);
    // The default send window of 32 admits 31 fragments.
    EXPECT_EQ(ikcp_send(k, big.data(), 31 * kMss), (int)(31 * kMss));
    EXPECT_EQ(ikcp_send(k, big.data(), 31 * kMss + 1), -2);
    EXPECT_EQ(ikcp_send(k, big.data(), -1), -1);
    // A message of 0 bytes is one empty segment.
    uint32_t queued = k->nsnd_que;
    EXPECT_EQ(ikcp_send(k, "", 0), 0);
    EXPECT_EQ(k->nsnd_que, queued + 1);

    // Stream mode returns what it appended when the rest is too much.
    KCPCB* s = ikcp_create(kConvA, nullptr);
    s->stream = 1;
    EXPECT_EQ(ikcp_send(s, "", 0), 0);
    EXPECT_EQ(s->nsnd_que, 0u);
    ASSERT_EQ(ikcp_send(s, big.data(), 1000), 1000);
    EXPECT_EQ(ikcp_send(s, big.data(), 360 + 31 * kMss + 1), 360);
    EXPECT_EQ(s->nsnd_que, 1u);
    EXPECT_EQ(ikcp_send(s, big.data(), 31 * kMss + 1), -2);
    ikcp_release(s);
    ikcp_release(k);
}

TEST(KcpSend, MessagesBeyondTheFragmentByteAreRefused)
{
    KCPCB* k = ikcp_create(kConvA, nullptr);
    ikcp_wndsize(k, 1024, 1024);
    ikcp_setmtu(k, 50);  // mss 10
    std::string m = Pattern(2, 300 * 10);
    EXPECT_EQ(ikcp_send(k, m.data(), 256 * 10), 256 * 10);
    EXPECT_EQ(((KCP_SEG*)k->snd_queue.next)->frg, 255u);
    EXPECT_EQ(ikcp_send(k, m.data(), 256 * 10 + 1), -2);
    // Stream segments carry no fragment number.
    k->stream = 1;
    EXPECT_EQ(ikcp_send(k, m.data(), 300 * 10), 300 * 10);
    ikcp_release(k);
}

// Queued toward the peer, within budgets: the block's own (twice its send
// window of full segments, records included) and those above it. A stream
// takes what fits, and then 0; a message waits (0) until it fits whole,
// unless it has too many fragments for any (-2). A block that holds
// nothing to send takes one segment whatever the budgets above say.
TEST(KcpSend, WithinTheBudgets)
{
    KCPCB* k = ikcp_create(kConvA, nullptr);
    ikcp_wndsize(k, 128, 128);
    k->stream = 1;
    const std::string chunk = Pattern(3, 16384);
    uint64_t taken = 0;
    for (int n; (n = ikcp_send_within(k, chunk.data(), (int)chunk.size())) > 0;) {
        taken += (uint64_t)n;
    }
    // Room is counted in whole segments: the last may be short of full.
    EXPECT_GT(taken, 255u * kMss);
    EXPECT_LE(taken, 256u * kMss);
    EXPECT_LE(ikcp_held(k, KCP_HOLD_SND), ikcp_snd_budget(k));
    EXPECT_EQ(ikcp_snd_room(k), 0u);
    EXPECT_EQ(ikcp_send_within(k, "x", 1), 0);

    KCPCB* m = ikcp_create(kConvB, nullptr);
    ikcp_wndsize(m, 128, 128);
    ikcp_nodelay(m, 1, 10, 0, 1);
    uint64_t limit[KCP_HOLD_KINDS] = {0, 3 * (kMss + sizeof(KCP_SEG))};
    KCP_BUDGET shared = {};
    shared.limit = limit;
    ikcp_set_budget(m, &shared);
    const std::string two = Pattern(4, 2 * kMss), four = Pattern(5, 4 * kMss), huge = Pattern(6, 128 * kMss);
    EXPECT_EQ(ikcp_send_within(m, two.data(), (int)two.size()), (int)two.size());
    EXPECT_EQ(ikcp_send_within(m, two.data(), (int)two.size()), 0) << "waits to fit whole";
    EXPECT_EQ(ikcp_send_within(m, huge.data(), (int)huge.size()), -2);
    EXPECT_EQ(shared.held[KCP_HOLD_SND], ikcp_held(m, KCP_HOLD_SND));
    // Acknowledged, they leave the budget too.
    ikcp_update(m, 0);
    m->output = ToWire;
    Wire w;
    m->user = &w;
    ikcp_flush(m);
    EXPECT_EQ(Input(m, KcpUnit({.dst = kConvA, .src = kConvB, .cmd = KCP_CMD_ACK, .una = 2, .wnd = 128})), -1);
    m->peer_conv = kConvA;
    EXPECT_EQ(Input(m, KcpUnit({.dst = kConvB, .src = kConvA, .cmd = KCP_CMD_ACK, .una = 2, .wnd = 128})), 0);
    EXPECT_EQ(shared.held[KCP_HOLD_SND], 0u);
    // Nothing held: one segment, whatever the budget above has left.
    limit[KCP_HOLD_SND] = 0;
    EXPECT_EQ(ikcp_send_within(m, four.data(), (int)four.size()), 0);
    m->stream = 1;
    EXPECT_EQ(ikcp_send_within(m, four.data(), (int)four.size()), (int)kMss);
    EXPECT_EQ(ikcp_send_within(m, four.data(), (int)four.size()), 0);
    ikcp_release(m);
    EXPECT_EQ(shared.held[KCP_HOLD_SND], 0u) << "a released block counts no more";
    ikcp_release(k);
}

// Budgets counted together. A flat one (a peer's, an address's) takes
// what its limit leaves. One shared fairly among its members (the
// context's among addresses) gives a member that holds less than its
// share (the limit divided among the members) up to that share: its room
// counts the share, and a claim has the budget's reclaim free what the
// limit does not leave from the members over their share (here: from the
// one holding the most, as much as it needs). Nothing is taken beyond the
// limit of the fair budget: a member at or over its share, or one whose
// reclaim freed nothing, takes only what the limit leaves.
struct BudgetTree {
    uint64_t all_limit[KCP_HOLD_KINDS];
    uint64_t host_limit[KCP_HOLD_KINDS];
    uint64_t peer_limit[KCP_HOLD_KINDS];
    KCP_BUDGET all{}, hosts[4]{}, peers[5]{};
    struct Call {
        const KCP_BUDGET* asker;
        uint64_t share, need;
    };
    std::vector<Call> calls;
    bool frees = true;

    // Peers 0 and 1 are ports of address 0; peers 2, 3 and 4 of addresses 1, 2 and 3.
    BudgetTree(uint64_t all_max, uint64_t host_max, uint64_t peer_max)
        : all_limit{all_max}, host_limit{host_max}, peer_limit{peer_max}
    {
        all.limit = all_limit;
        all.fair = 1;
        all.reclaim = Reclaim;
        all.owner = this;
        const int host_of[5] = {0, 0, 1, 2, 3};
        for (int i = 0; i < 5; i++) {
            KCP_BUDGET& h = hosts[host_of[i]];
            h.limit = host_limit;
            h.up = &all;
            peers[i].limit = peer_limit;
            peers[i].up = &h;
        }
    }
    static void Reclaim(KCP_BUDGET* all, const KCP_BUDGET* asker, int kind, uint64_t share, uint64_t need)
    {
        BudgetTree* t = static_cast<BudgetTree*>(all->owner);
        t->calls.push_back({asker, share, need});
        int most = -1;
        for (int p = 0; p < 5; p++) {
            const KCP_BUDGET* h = t->peers[p].up;
            if (h != asker && t->peers[p].held[kind] && (most < 0 || h->held[kind] > t->peers[most].up->held[kind])) {
                most = p;
            }
        }
        if (t->frees && most >= 0 && t->peers[most].up->held[kind] > share) {
            ikcp_budget_add(&t->peers[most], kind, -(int64_t)std::min(need, t->peers[most].held[kind]));
        }
    }
    void Join(int p)
    {
        KCP_BUDGET* h = peers[p].up;
        all.members += h->members++ == 0;
    }
    uint64_t Room(int p) { return ikcp_budget_room(&peers[p], KCP_HOLD_RCV); }
    uint64_t Claim(int p, uint64_t n) { return ikcp_budget_claim(&peers[p], KCP_HOLD_RCV, n); }
    void Take(int p, int64_t n) { ikcp_budget_add(&peers[p], KCP_HOLD_RCV, n); }
    uint64_t Host(int h) const { return hosts[h].held[KCP_HOLD_RCV]; }
};

TEST(KcpBudget, ThePortsOfAnAddressTakeWhatItsBudgetLeaves)
{
    BudgetTree t(100000, 1000, 700);
    t.Join(0);
    EXPECT_EQ(t.Room(0), 700u) << "the peer's own limit is the least";
    t.Take(0, 699);
    EXPECT_EQ(t.Room(0), 1u);
    t.Take(0, 1);
    EXPECT_EQ(t.Room(0), 0u);
    t.Join(1);
    EXPECT_EQ(t.Room(1), 300u) << "what the address leaves";
    EXPECT_EQ(t.Claim(1, 1000), 300u);
    t.Take(1, 300);
    EXPECT_EQ(t.Room(1), 0u);
    t.Take(0, -100);
    EXPECT_EQ(t.Room(0), 100u);
    EXPECT_EQ(t.Room(1), 100u);
    EXPECT_TRUE(t.calls.empty()) << "the context's limit left room: nothing to reclaim";
}

TEST(KcpBudget, AnAddressBelowItsShareOfTheContextClaimsItFromTheOnesOverTheirs)
{
    BudgetTree t(1000, 1000, 1000);
    t.Join(0);
    t.Take(0, 1000);
    t.Join(1);
    EXPECT_EQ(t.Room(1), 0u) << "its address holds its share of the context";
    EXPECT_EQ(t.Claim(1, 10), 0u);
    EXPECT_TRUE(t.calls.empty());

    t.Join(2);
    EXPECT_EQ(t.Room(2), 500u) << "a share of two";
    EXPECT_EQ(t.Claim(2, 300), 300u);
    ASSERT_EQ(t.calls.size(), 1u);
    EXPECT_EQ(t.calls[0].asker, &t.hosts[1]);
    EXPECT_EQ(t.calls[0].share, 500u);
    EXPECT_EQ(t.calls[0].need, 300u);
    t.Take(2, 300);
    EXPECT_EQ(t.Claim(2, 1000), 200u) << "up to its share, no more";
    EXPECT_EQ(t.calls.back().need, 200u);
    t.Take(2, 200);
    EXPECT_EQ(t.Claim(2, 1), 0u) << "at its share";
    EXPECT_EQ(t.calls.size(), 2u);
    EXPECT_EQ(t.Host(0), 500u);

    t.Join(3);
    EXPECT_EQ(t.Room(3), 333u) << "a share of three";
    EXPECT_EQ(t.Claim(3, 333), 333u);
    t.Take(3, 333);
    EXPECT_EQ(t.all.held[KCP_HOLD_RCV], 1000u) << "never beyond the limit";
    EXPECT_EQ(t.Host(0), 167u) << "the first of the two most over their share";
    EXPECT_EQ(t.Room(2), 0u) << "over its share, and the limit is spent";
    EXPECT_EQ(t.Room(0), 166u) << "below its share now";

    // A reclaim that frees nothing leaves the claim what the limit leaves.
    t.Join(4);
    t.frees = false;
    EXPECT_EQ(t.Room(4), 250u);
    EXPECT_EQ(t.Claim(4, 100), 0u);
    EXPECT_EQ(t.calls.back().share, 250u);
    EXPECT_EQ(t.all.held[KCP_HOLD_RCV], 1000u);
    // What leaves frees room for anyone, within the limit.
    t.Take(2, -100);
    EXPECT_EQ(t.Claim(4, 1000), 100u);
    EXPECT_EQ(t.Claim(2, 1000), 100u);
}

// ---- Wire format ----

TEST(KcpWire, HeaderIsFortyBigEndianBytes)
{
    KCP_SEG seg;
    memset(&seg, 0, sizeof(seg));
    seg.conv = 0x0102030405060708ull;
    seg.peer_conv = 0x1112131415161718ull;
    seg.cmd = KCP_CMD_PUSH;
    seg.frg = 3;
    seg.wnd = 0x1234;
    seg.ts = 0xA1A2A3A4;
    seg.sn = 0xB1B2B3B4;
    seg.una = 0xC1C2C3C4;
    seg.len = 5;
    char out[48];
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(ikcp_encode_seg(out, &seg), out + 40);
    EXPECT_EQ(Hex(out, 41), "1112131415161718" "0102030405060708" "51" "03" "1234" "a1a2a3a4" "b1b2b3b4"
                            "c1c2c3c4" "00000005" "00000000" "ee");
    EXPECT_EQ(ikcp_get_dst_conv(out), 0x1112131415161718ull);
    EXPECT_EQ(ikcp_get_src_conv(out), 0x0102030405060708ull);
}

TEST_F(Pair, FirstFlushSendsTheGoldenSegment)
{
    ikcp_nodelay(a_, 1, 10, 0, 1);
    ASSERT_EQ(ikcp_send(a_, "hello", 5), 5);
    ikcp_update(a_, 0x01020304);
    ASSERT_EQ(to_b_.size(), 1u);
    // PUSH sn 0 una 0 of 5 bytes, window 128, sent at the clock.
    EXPECT_EQ(Hex(to_b_.front().data(), to_b_.front().size()),
              "0000000200010002" "0000000100010001" "51" "00" "0080" "01020304" "00000000" "00000000"
              "00000005" "00000000" "68656c6c6f");
}

TEST_F(Pair, AdvertisedWindowIsClampedToSixteenBits)
{
    ikcp_wndsize(b_, 0, 100000);
    ASSERT_EQ(Input(b_, KcpPush(kConvB, kConvA, 0, "x")), 0);
    ikcp_update(b_, 0);
    ASSERT_EQ(to_a_.size(), 1u);
    std::vector<KCP_SEG_HDR> u = KcpUnits(to_a_.front());
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].cmd, KCP_CMD_ACK);
    EXPECT_EQ(u[0].wnd, 0xFFFF);
}

// ---- Input ----

TEST_F(Pair, InputRejectsBadUnitsAfterApplyingEarlierOnes)
{
    EXPECT_EQ(Input(b_, std::string(39, '\0')), -1);
    EXPECT_EQ(ikcp_input(b_, nullptr, 40), -1);
    std::string two = KcpPush(kConvB, kConvA, 0, "a") + KcpPush(kConvB, kConvA, 1, "b");
    struct Case {
        const char* what;
        std::string tail;
        int rc;
    };
    const Case kCases[] = {
        {"wrong dst_conv", KcpPush(kConvA, kConvA, 2, "c"), -1},
        {"src_conv 0", KcpPush(kConvB, 0, 2, "c"), -1},
        {"len beyond the datagram", KcpPush(kConvB, kConvA, 2, "c").substr(0, 40), -2},
        {"handshake command", KcpUnit({.dst = kConvB, .src = kConvA, .cmd = KCP_CMD_SYN, .sn = 2}), -3},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        EXPECT_EQ(Input(b_, two + c.tail), c.rc);
        EXPECT_EQ(b_->nrcv_que, 2u);
        EXPECT_EQ(b_->ackcount, 2u);
    }
}

TEST_F(Pair, SegmentThatCannotBeStoredIsNotAcknowledged)
{
    ikcp_allocator(CountedMalloc, PlainFree);
    std::string d = KcpPush(kConvB, kConvA, 0, "data");
    // The acknowledgement list grows (1st allocation), the segment fails (2nd).
    g_allocs_left = 1;
    EXPECT_EQ(Input(b_, d), 0);
    EXPECT_EQ(b_->ackcount, 0u);
    EXPECT_EQ(ikcp_peeksize(b_), -1);
    // The list cannot grow: nothing is acknowledged or stored either.
    g_allocs_left = -1;
    TearDown();
    SetUp();
    g_allocs_left = 0;
    EXPECT_EQ(Input(b_, d), 0);
    EXPECT_EQ(b_->ackcount, 0u);
    EXPECT_EQ(b_->nrcv_buf + b_->nrcv_que, 0u);
    // The resent segment is taken.
    g_allocs_left = -1;
    EXPECT_EQ(Input(b_, d), 0);
    EXPECT_EQ(b_->ackcount, 1u);
    EXPECT_EQ(ikcp_peeksize(b_), 4);
    ikcp_allocator(nullptr, nullptr);
}

// A unit that acknowledges segments never sent is no unit of the peer's:
// none of it is applied (no una, window, acknowledgement or data), while
// the units around it are.
TEST_F(Pair, UnitsAcknowledgingBeyondWhatWasSentAreIgnored)
{
    Fast(a_);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(ikcp_send(a_, "x", 1), 1);
    }
    ikcp_update(a_, 0);  // sn 0..2 in flight
    ASSERT_EQ(a_->snd_nxt, 3u);
    const uint32_t wnd = a_->rmt_wnd;
    std::string d =
        KcpUnit({.dst = kConvA, .src = kConvB, .cmd = KCP_CMD_ACK, .sn = 1, .una = 4, .wnd = 0})
        + KcpUnit({.dst = kConvA, .src = kConvB, .cmd = KCP_CMD_PUSH, .sn = 0, .una = 1000, .wnd = 0, .data = "forged"})
        + KcpUnit({.dst = kConvA, .src = kConvB, .cmd = KCP_CMD_WINS, .una = 0x40000000u, .wnd = 0});
    EXPECT_EQ(Input(a_, d), 0);
    EXPECT_EQ(a_->nsnd_buf, 3u);
    EXPECT_EQ(a_->snd_una, 0u);
    EXPECT_EQ(a_->rmt_wnd, wnd);
    EXPECT_EQ(a_->ackcount, 0u);
    EXPECT_EQ(ikcp_peeksize(a_), -1);
    // una = snd_nxt acknowledges everything sent; the next unit still counts.
    d = KcpUnit({.dst = kConvA, .src = kConvB, .cmd = KCP_CMD_ACK, .sn = 9, .una = 5, .wnd = 64})
        + KcpUnit({.dst = kConvA, .src = kConvB, .cmd = KCP_CMD_WINS, .una = 3, .wnd = 77});
    EXPECT_EQ(Input(a_, d), 0);
    EXPECT_EQ(a_->nsnd_buf, 0u);
    EXPECT_EQ(a_->snd_una, 3u);
    EXPECT_EQ(a_->rmt_wnd, 77u);
}

// A peer whose mtu is larger than ours sends segments longer than our mss:
// they are carried, but the block holds no more than its window's worth of
// its own mss (here 128 x 100 bytes, and a record for each segment), out of
// order and ready together. A segment ahead of a gap is stored only while
// room stays beside it for the one missing before it (as long as the
// longest seen), so that the missing one always fits; one beyond is
// neither stored nor acknowledged. The peer is shown a window of its own
// segments that fits what is left (at least one). The next one expected
// while nothing in order is held is taken whatever its length: nothing
// could be read without it.
TEST_F(Pair, LongerSegmentsAreHeldWithinTheWindowsBytes)
{
    ASSERT_EQ(ikcp_setmtu(b_, 140), 0);
    constexpr uint32_t seg = 400, cost = seg + sizeof(KCP_SEG), segs = 128 * (100 + sizeof(KCP_SEG)), fit = segs / cost;
    ASSERT_EQ(ikcp_rcv_budget(b_), segs + 2 * 128 * 8) << "the segments, and acknowledgements for twice the window";
    ASSERT_EQ(segs % cost, 0u) << "the budget is a whole number of these segments";
    auto push = [&](uint32_t sn, uint32_t bytes = 0) {
        return Input(b_, KcpPush(kConvB, kConvA, sn, std::string(bytes ? bytes : seg, (char)('a' + sn % 26))));
    };
    auto shown = [&] {
        to_a_.clear();
        ikcp_flush(b_);
        return to_a_.empty() ? -1 : (int)KcpUnits(to_a_.front()).at(0).wnd;
    };
    auto stored = [&] { return (uint64_t)(b_->nrcv_buf + b_->nrcv_que) * cost; };
    ikcp_update(b_, 0);
    for (uint32_t sn = 1; sn <= fit; sn++) {
        EXPECT_EQ(push(sn), 0);
    }
    EXPECT_EQ(b_->nrcv_buf, fit - 1) << "up to the budget less the room kept for sn 0";
    EXPECT_EQ(stored(), segs - cost);
    EXPECT_EQ(b_->ackcount, fit - 1);
    EXPECT_EQ(shown(), (int)fit);

    // The missing one fits the room kept for it: the budget, exactly.
    EXPECT_EQ(push(0), 0);
    EXPECT_EQ(b_->nrcv_que, fit);
    EXPECT_EQ(b_->rcv_nxt, fit);
    EXPECT_EQ(stored(), segs);
    EXPECT_EQ(shown(), 1);
    const uint32_t next = b_->rcv_nxt;
    // Now something can be read: the next one waits until it fits.
    EXPECT_EQ(push(next), 0);
    EXPECT_EQ(b_->rcv_nxt, next);
    EXPECT_EQ(b_->ackcount, 0u);
    char buf[seg];
    ASSERT_EQ(ikcp_recv(b_, buf, sizeof(buf)), (int)seg);
    EXPECT_EQ(push(next, seg + 1), 0);
    EXPECT_EQ(b_->rcv_nxt, next) << "one byte beyond the budget";
    EXPECT_EQ(push(next), 0);
    EXPECT_EQ(b_->rcv_nxt, next + 1);
    EXPECT_EQ(stored(), segs);
    EXPECT_EQ(b_->ackcount, 1u);
    for (int n; (n = ikcp_recv(b_, buf, sizeof(buf))) > 0;) {
        EXPECT_EQ(n, (int)seg);
    }
    EXPECT_EQ(shown(), (int)fit);
    EXPECT_EQ(ikcp_held(b_, KCP_HOLD_RCV), 0u);

    // Nothing in order held: the next one is taken beyond the budget.
    EXPECT_EQ(push(next + 1, 2 * segs), 0);
    EXPECT_EQ(b_->rcv_nxt, next + 2);
    EXPECT_EQ(shown(), 1);
}

// A conversation of messages whose peer has a larger mtu, one of whose
// segments is lost: the segments that come after the gap take no more
// than the budget leaves beside the missing one, which is taken when it
// is sent again, and every message (15 fragments of 8,960 bytes, 135,600
// bytes with records, in a budget of 184,320) arrives. No conversation
// whose messages fit its budget ends on a loss.
TEST_F(Pair, AMessageOfALargerMtuArrivesWholeAfterALossAheadOfTheGap)
{
    constexpr int kFrags = 15, kCount = 20, kLargeMtu = 9000;
    const std::string msg = Pattern(11, kFrags * (kLargeMtu - KCP_OVERHEAD));
    for (const bool lose : {false, true}) {
        SCOPED_TRACE(lose ? "the first sending of sn 1 lost" : "no loss");
        TearDown();
        SetUp();
        ASSERT_EQ(ikcp_setmtu(a_, kLargeMtu), 0);
        ikcp_wndsize(a_, 256, 128);
        ikcp_nodelay(a_, 1, 10, 2, 1);
        ikcp_nodelay(b_, 1, 10, 2, 1);
        b_->state_cb = CountNotice;
        bool lost = !lose;
        drop_ab_ = [&](const std::string& d) {
            for (const KCP_SEG_HDR& h : KcpUnits(d)) {
                if (h.cmd == KCP_CMD_PUSH && h.sn == 1 && !lost) {
                    lost = true;
                    return true;
                }
            }
            return false;
        };
        int queued = 0, got = 0;
        for (int t = 0; t < 2000 && got < kCount && b_->engine_state == 0; t++) {
            while (queued < kCount && ikcp_waitsnd(a_) < 128 && ikcp_send(a_, msg.data(), (int)msg.size()) > 0) {
                queued++;
            }
            Step();
            for (const std::string& m : Drain(b_)) {
                EXPECT_TRUE(m == msg);
                got++;
            }
        }
        EXPECT_TRUE(lost);
        EXPECT_EQ(b_->engine_state, 0);
        EXPECT_EQ(g_dead_notices, 0);
        EXPECT_EQ(got, kCount);
        drop_ab_ = nullptr;
    }
}

// In stream mode a segment's fragment number is not read: a peer that
// marks every segment as the first of a message of 256 cannot make the
// block wait for the rest of it, holding whatever comes meanwhile. Each
// segment can be read as it comes, and the block holds no more than its
// budget (here three of the peer's 60,000-byte segments).
TEST_F(Pair, StreamModeReadsEverySegmentWhateverItsFragmentNumber)
{
    b_->stream = 1;
    const std::string big(60000, 's');
    for (uint32_t sn = 0; sn < 20; sn++) {
        EXPECT_EQ(Input(b_, KcpPush(kConvB, kConvA, sn, big, 255)), 0);
    }
    EXPECT_LE(ikcp_held(b_, KCP_HOLD_RCV), ikcp_rcv_budget(b_));
    EXPECT_EQ(b_->nrcv_que, 3u);
    EXPECT_EQ(ikcp_peeksize(b_), (int)big.size());
    std::string got(big.size(), '\0');
    EXPECT_EQ(ikcp_recv(b_, got.data(), (int)got.size()), (int)big.size());
    EXPECT_EQ(Input(b_, KcpPush(kConvB, kConvA, 3, big, 255)), 0);
    EXPECT_EQ(b_->rcv_nxt, 4u);
}

// A conversation of messages whose first message can never be read within
// its budget is over its share: more fragments than its receive window
// queues, or more bytes than its budget holds. Its engine is declared dead
// (its owner hears it, as of a dead link); it takes nothing more, also not
// the rest of the datagram. A message that fits still arrives whole.
TEST_F(Pair, MessageThatCanNeverBeReadEndsTheConversation)
{
    struct Case {
        const char* what;
        uint32_t segments;  // in order from sn 0, the first with frg `frg`, counting down
        uint8_t frg;
        size_t bytes;       // each
        bool over;
    };
    const Case kCases[] = {
        {"128 fragments in a window of 128", 1, 128, 10, true},
        {"255 fragments", 1, 255, 10, true},
        {"127 fragments of 1360 bytes: more than the budget", 127, 126, kMss * 2, true},
        {"127 fragments of 1360 bytes, whole", 127, 126, kMss, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        b_->state_cb = CountNotice;
        std::string d;
        for (uint32_t sn = 0; sn < c.segments; sn++) {
            EXPECT_EQ(Input(b_, KcpPush(kConvB, kConvA, sn, std::string(c.bytes, 'f'), (uint8_t)(c.frg - sn))), 0);
        }
        EXPECT_EQ(Input(b_, KcpPush(kConvB, kConvA, c.segments, "after") + KcpPush(kConvB, kConvA, c.segments + 1, "x")), 0);
        EXPECT_EQ(b_->engine_state, c.over ? -1 : 0);
        EXPECT_EQ(g_dead_notices, c.over ? 1 : 0);
        EXPECT_LE(ikcp_held(b_, KCP_HOLD_RCV), ikcp_rcv_budget(b_));
        if (c.over) {
            EXPECT_LT(b_->rcv_nxt, c.segments + 1) << "took units after the one that was over";
        } else {
            EXPECT_EQ(ikcp_peeksize(b_), (int)(c.segments * c.bytes));
        }
    }
}

// Acknowledgements owed at the next flush are bounded: twice the receive
// window (each segment of it, and a resend of each). A segment beyond is
// neither acknowledged nor stored, and is taken when it comes again.
TEST_F(Pair, AcknowledgementsOwedAreBoundedByTheWindow)
{
    ikcp_update(b_, 0);
    std::string d;
    for (int i = 0; i < 1000; i++) {
        d += KcpPush(kConvB, kConvA, 0, "");
    }
    EXPECT_EQ(Input(b_, d), 0);
    EXPECT_EQ(b_->ackcount, 2 * b_->rcv_wnd);
    EXPECT_EQ(Input(b_, KcpPush(kConvB, kConvA, 1, "late")), 0);
    EXPECT_EQ(b_->rcv_nxt, 1u) << "neither stored nor acknowledged";
    ikcp_flush(b_);
    EXPECT_EQ(b_->ackcount, 0u);
    EXPECT_EQ(Input(b_, KcpPush(kConvB, kConvA, 1, "late")), 0);
    EXPECT_EQ(b_->rcv_nxt, 2u);
    EXPECT_EQ(b_->ackcount, 1u);
}

// The list of acknowledgements owed counts with what the block holds
// received, against the budgets above it too, and is freed at each flush:
// duplicates that made it long leave nothing behind. Beyond 8 pairs (which
// any conversation may owe) it grows only within the budgets above: a
// duplicate that would grow it further is not acknowledged, at the limit
// and one byte short of it.
TEST_F(Pair, AcknowledgementsOwedCountAndAreFreedAtEachFlush)
{
    ikcp_update(b_, 0);
    const std::string dup = KcpPush(kConvB, kConvA, 0, "");
    ASSERT_EQ(Input(b_, dup), 0);  // sn 0 is stored: the rest are duplicates
    ikcp_flush(b_);
    uint64_t limit[KCP_HOLD_KINDS] = {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX};
    KCP_BUDGET above = {};
    above.limit = limit;
    ikcp_set_budget(b_, &above);
    const uint64_t record = sizeof(KCP_SEG);
    std::string d;
    for (uint32_t i = 0; i < 2 * b_->rcv_wnd + 10; i++) {
        d += dup;
    }
    EXPECT_EQ(Input(b_, d), 0);
    EXPECT_EQ(b_->ackcount, 2 * b_->rcv_wnd);
    EXPECT_EQ(b_->ackblock, 2 * b_->rcv_wnd);
    EXPECT_EQ(ikcp_held(b_, KCP_HOLD_RCV), record + 2 * b_->rcv_wnd * 8);
    EXPECT_EQ(ikcp_rcv_budget(b_), b_->rcv_wnd * (kMss + record) + 2 * b_->rcv_wnd * 8) << "the list is in the budget";
    EXPECT_EQ(above.held[KCP_HOLD_RCV], ikcp_held(b_, KCP_HOLD_RCV));
    ikcp_flush(b_);
    EXPECT_EQ(b_->acklist, nullptr);
    EXPECT_EQ(b_->ackblock, 0u);
    EXPECT_EQ(above.held[KCP_HOLD_RCV], record);

    struct Case {
        const char* what;
        uint64_t room;  // what the budget above leaves
        uint32_t acked;
    };
    const Case kCases[] = {
        {"none: the first 8 all the same", 0, 8},
        {"the list of 16 but a byte", 127, 8},
        {"the list of 16", 128, 16},
        {"the list of 32 but a byte", 255, 16},
        {"the list of 32", 256, 32},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        limit[KCP_HOLD_RCV] = record + c.room;
        EXPECT_EQ(Input(b_, d), 0);
        EXPECT_EQ(b_->ackcount, c.acked);
        EXPECT_EQ(above.held[KCP_HOLD_RCV], record + b_->ackblock * 8);
        ikcp_flush(b_);
        EXPECT_EQ(above.held[KCP_HOLD_RCV], record);
    }

    // A new segment needs room for its record and for the list's growth:
    // 8 empty ones ahead of a gap take 8 records and the list of 8, the
    // 9th a record and the list's growth to 16.
    char buf[16];
    ASSERT_EQ(ikcp_recv(b_, buf, sizeof(buf)), 0);  // sn 0, empty
    ASSERT_EQ(ikcp_held(b_, KCP_HOLD_RCV), 0u);
    std::string ahead;
    for (uint32_t sn = 2; sn < 12; sn++) {
        ahead += KcpPush(kConvB, kConvA, sn, "");
    }
    const uint64_t nine = 9 * record + 16 * 8;
    const std::pair<uint64_t, uint32_t> kRooms[] = {{nine - 1, 8}, {nine, 9}};
    for (const auto& [room, stored] : kRooms) {
        SCOPED_TRACE(room);
        limit[KCP_HOLD_RCV] = room;
        EXPECT_EQ(Input(b_, ahead), 0);
        EXPECT_EQ(b_->nrcv_buf, stored);
        EXPECT_LE(above.held[KCP_HOLD_RCV], room);
        ikcp_flush(b_);
        ikcp_set_budget(b_, nullptr);
        ikcp_discard(b_);
        ikcp_set_budget(b_, &above);
    }

    // The next one expected, with nothing in order, passes the budget above
    // by its bytes, but its acknowledgement must fit: behind 8 owed, it
    // waits for the flush that empties the list.
    limit[KCP_HOLD_RCV] = 0;
    std::string eight;
    for (int i = 0; i < 8; i++) {
        eight += dup;
    }
    EXPECT_EQ(Input(b_, eight + KcpPush(kConvB, kConvA, 1, "x")), 0);
    EXPECT_EQ(b_->ackcount, 8u);
    EXPECT_EQ(b_->rcv_nxt, 1u);
    ikcp_flush(b_);
    EXPECT_EQ(Input(b_, KcpPush(kConvB, kConvA, 1, "x")), 0);
    EXPECT_EQ(b_->rcv_nxt, 2u);
    EXPECT_EQ(b_->ackcount, 1u);
    ikcp_set_budget(b_, nullptr);
}

TEST(KcpAlloc, FailuresReturnErrors)
{
    ikcp_allocator(CountedMalloc, PlainFree);
    for (int fail : {0, 1}) {
        g_allocs_left = fail;
        EXPECT_EQ(ikcp_create(kConvA, nullptr), nullptr) << fail;
    }
    g_allocs_left = -1;
    KCPCB* k = ikcp_create(kConvA, nullptr);
    std::string m = Pattern(3, 3 * kMss);
    // A message of three fragments whose second cannot be made: nothing queued.
    g_allocs_left = 1;
    EXPECT_EQ(ikcp_send(k, m.data(), (int)m.size()), -3);
    EXPECT_EQ(k->nsnd_que, 0u);
    // In stream mode the pieces made before stay and count.
    k->stream = 1;
    g_allocs_left = 1;
    EXPECT_EQ(ikcp_send(k, m.data(), (int)m.size()), (int)kMss);
    EXPECT_EQ(k->nsnd_que, 1u);
    g_allocs_left = 0;
    EXPECT_EQ(ikcp_send(k, m.data(), 10), -3);
    // A partial tail that cannot be replaced stays as it was.
    g_allocs_left = -1;
    ASSERT_EQ(ikcp_send(k, m.data(), 10), 10);
    g_allocs_left = 0;
    EXPECT_EQ(ikcp_send(k, m.data(), 10), -3);
    EXPECT_EQ(k->nsnd_que, 2u);
    EXPECT_EQ(((KCP_SEG*)k->snd_queue.prev)->len, 10u);
    // setmtu keeps the old buffer when the new cannot be had.
    g_allocs_left = 0;
    EXPECT_EQ(ikcp_setmtu(k, 500), -2);
    EXPECT_EQ(k->mtu, 1400u);
    g_allocs_left = -1;
    ikcp_release(k);
    ikcp_allocator(nullptr, nullptr);
}

TEST(KcpSettings, ValuesAndBounds)
{
    KCPCB* k = ikcp_create(kConvA, nullptr);
    EXPECT_EQ(k->buffer_size, 4320u);
    ikcp_wndsize(k, 16, 16);
    EXPECT_EQ(k->snd_wnd, 16u);
    EXPECT_EQ(k->rcv_wnd, 128u);
    EXPECT_EQ(ikcp_wndsize(nullptr, 1, 1), 0);
    ikcp_nodelay(k, 1, 5, 2, 1);
    EXPECT_EQ(k->interval, 10u);
    EXPECT_EQ(k->min_rto, 30);
    EXPECT_EQ(k->fastresend, 2);
    EXPECT_EQ(k->nocwnd, 1);
    ikcp_nodelay(k, -1, -1, -1, -1);
    EXPECT_EQ(k->nodelay, 1u);
    EXPECT_EQ(k->interval, 10u);
    ikcp_interval(k, 9000);
    EXPECT_EQ(k->interval, 5000u);

    struct Mtu {
        int mtu;
        int rc;
        uint32_t mss;
    };
    const Mtu kMtus[] = {{49, -1, 1360}, {INT_MAX, -1, 1360}, {INT_MAX / 3, -1, 1360}, {50, 0, 10}, {9000, 0, 8960}};
    for (const Mtu& c : kMtus) {
        SCOPED_TRACE(c.mtu);
        EXPECT_EQ(ikcp_setmtu(k, c.mtu), c.rc);
        EXPECT_EQ(k->mss, c.mss);
    }
    ikcp_release(k);
}

TEST_F(Pair, SmallerMtuKeepsRoomForSegmentsAlreadyQueued)
{
    Fast(a_);
    Fast(b_);
    std::string m = Pattern(4, 5 * kMss);
    ASSERT_EQ(ikcp_send(a_, m.data(), (int)m.size()), (int)m.size());
    Step();  // some in flight, at the old size
    ASSERT_EQ(ikcp_send(a_, m.data(), (int)m.size()), (int)m.size());
    ASSERT_EQ(ikcp_setmtu(a_, 60), 0);
    EXPECT_GE(a_->buffer_size, 3u * (kMss + 80));
    std::string small = Pattern(5, 100);
    ASSERT_EQ(ikcp_send(a_, small.data(), 100), 100);
    std::vector<std::string> got;
    for (int i = 0; i < 50 && got.size() < 3; i++) {
        Step();
        for (std::string& g : Drain(b_)) {
            got.push_back(std::move(g));
        }
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0] == m && got[1] == m && got[2] == small);
}

// ---- Retransmission, probing and the dead link (scripted clock) ----

TEST_F(Pair, FastResendBeforeTheTimeout)
{
    ikcp_nodelay(a_, 1, 10, 2, 1);
    std::string m = Pattern(6, 1000);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(ikcp_send(a_, m.data(), 1000), 1000);
    }
    // Each 1040-byte unit leaves alone; sn 0 is lost on the wire.
    ikcp_update(a_, now_);
    ASSERT_EQ(to_b_.size(), 4u);
    to_b_.pop_front();
    // B acknowledges sn 1 and sn 2 in separate datagrams: two fast-acks for sn 0.
    ikcp_nodelay(b_, 1, 10, 2, 1);
    for (uint32_t sn : {1u, 2u}) {
        for (const std::string& d : to_b_) {
            if (KcpUnits(d)[0].sn == sn) {
                EXPECT_EQ(Input(b_, d), 0);
            }
        }
        ikcp_update(b_, now_ += 10);
        Carry(to_a_, a_, nullptr);
    }
    EXPECT_EQ(((KCP_SEG*)a_->snd_buf.next)->fastack, 2u);
    to_b_.clear();
    now_ += 10;  // well before the resend time of 200 ms
    ikcp_update(a_, now_);
    ASSERT_EQ(to_b_.size(), 1u);
    std::vector<KCP_SEG_HDR> u = KcpUnits(to_b_.front());
    EXPECT_EQ(u[0].cmd, KCP_CMD_PUSH);
    EXPECT_EQ(u[0].sn, 0u);
    EXPECT_EQ(((KCP_SEG*)a_->snd_buf.next)->xmit, 2u);
}

TEST_F(Pair, FastAckCountsOnlyAcknowledgementsNotOlderThanTheSegment)
{
    ikcp_nodelay(a_, 1, 10, 0, 1);
    ikcp_wndsize(a_, 64, 64);
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(ikcp_send(a_, "x", 1), 1);
    }
    ikcp_update(a_, 1000);  // sn 0..9 sent at ts 1000
    ((KCP_SEG*)a_->snd_buf.prev)->ts = 1001;  // sn 9 sent later
    // ACK 7 (ts 1000) then ACK 9 with an older ts: only the first counts.
    std::string d = KcpUnit({.dst = kConvA, .src = kConvB, .cmd = KCP_CMD_ACK, .sn = 7, .ts = 1000, .wnd = 128}) +
                    KcpUnit({.dst = kConvA, .src = kConvB, .cmd = KCP_CMD_ACK, .sn = 9, .ts = 999, .wnd = 128});
    ASSERT_EQ(Input(a_, d), 0);
    std::vector<uint32_t> fast;
    for (KCP_LINK* p = a_->snd_buf.next; p != &a_->snd_buf; p = p->next) {
        fast.push_back(((KCP_SEG*)p)->fastack);
    }
    EXPECT_EQ(fast, (std::vector<uint32_t>{1, 1, 1, 1, 1, 1, 1, 0}));  // sn 0..6 and 8
}

// A segment sent again carries its new time: an acknowledgement that
// echoes an older time says nothing about it.
TEST_F(Pair, FastAckIsNotCountedForASegmentSentAgainSinceTheAcknowledgedOne)
{
    ikcp_nodelay(a_, 1, 10, 0, 1);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(ikcp_send(a_, "x", 1), 1);
    }
    ikcp_update(a_, 1000);  // sn 0..3 sent at ts 1000
    KCP_SEG* sn0 = (KCP_SEG*)a_->snd_buf.next;
    for (KCP_LINK* p = sn0->node.next; p != &a_->snd_buf; p = p->next) {
        ((KCP_SEG*)p)->resendts = 100000;  // only sn 0 times out
    }
    ikcp_update(a_, sn0->resendts);
    ASSERT_EQ(sn0->xmit, 2u);
    ASSERT_GT(sn0->ts, 1000u);
    // The ACK of sn 2 from its first sending: sn 1 was sent no later, sn 0 was.
    ASSERT_EQ(Input(a_, KcpUnit({.dst = kConvA, .src = kConvB, .cmd = KCP_CMD_ACK, .sn = 2, .ts = 1000, .wnd = 128})),
              0);
    std::vector<uint32_t> fast;
    for (KCP_LINK* p = a_->snd_buf.next; p != &a_->snd_buf; p = p->next) {
        fast.push_back(((KCP_SEG*)p)->fastack);
    }
    EXPECT_EQ(fast, (std::vector<uint32_t>{0, 1, 0}));  // sn 0, 1 and 3
}

// Karn's rule: only the acknowledgement of a segment still in flight, sent
// once, echoing that sending's time, measures a round trip, up to the clock
// at which it is read. A replayed or duplicate acknowledgement, one with a
// forged time and one of a segment sent twice measure nothing.
TEST_F(Pair, RoundTripsAreMeasuredOnlyFromSegmentsSentOnce)
{
    Fast(a_);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(ikcp_send(a_, "x", 1), 1);
    }
    ikcp_update(a_, 5000);  // sn 0..3 sent at ts 5000
    auto ack = [](uint32_t sn, uint32_t ts, uint32_t una) {
        return KcpUnit({.dst = kConvA, .src = kConvB, .cmd = KCP_CMD_ACK, .sn = sn, .ts = ts, .una = una, .wnd = 128});
    };
    // The first: read 25 ms after sending.
    a_->current = 5025;
    ASSERT_EQ(Input(a_, ack(0, 5000, 1)), 0);
    EXPECT_EQ(a_->srtt, 25);
    EXPECT_EQ(a_->rttvar, 12);
    EXPECT_EQ(a_->rto, 73);
    // sn 3 (alone) goes out again.
    KCP_SEG* sn3 = (KCP_SEG*)a_->snd_buf.prev;
    for (KCP_LINK* p = a_->snd_buf.next; p != &sn3->node; p = p->next) {
        ((KCP_SEG*)p)->resendts = 100000;
    }
    ikcp_update(a_, sn3->resendts);
    ASSERT_EQ(sn3->xmit, 2u);
    const uint32_t resent_at = sn3->ts;
    struct Case {
        const char* what;
        std::string d;
    };
    const Case kCases[] = {
        {"duplicate of the first, 3 s old", ack(0, 5000 - 3000, 1)},
        {"sn 1 with ts 0", ack(1, 0, 1)},
        {"sn 3, sent twice", ack(3, resent_at, 1)},
        {"sn 9, never sent", ack(9, 5000, 1)},
    };
    a_->current = resent_at + 2000;
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(Input(a_, k.d), 0);
        EXPECT_EQ(a_->srtt, 25);
        EXPECT_EQ(a_->rttvar, 12);
        EXPECT_EQ(a_->rto, 73);
    }
    // Acknowledged all the same: only sn 2 is left, and its ACK measures.
    ASSERT_EQ(a_->nsnd_buf, 1u);
    a_->current = 5033;
    ASSERT_EQ(Input(a_, ack(2, 5000, 0)), 0);
    EXPECT_EQ(a_->srtt, 26);
}

// Under a scripted clock, with the relay's settings and a round trip
// measured at 0: a lost segment is first sent again one minimum RTO (30 ms)
// after it left, at the first flush from then on.
TEST_F(Pair, FirstResendOfALostSegmentComesAfterTheMinimumRto)
{
    Fast(a_);
    Fast(b_);
    ASSERT_EQ(ikcp_send(a_, "x", 1), 1);
    ikcp_update(a_, 0);
    ikcp_update(b_, 0);
    Carry(to_b_, b_, nullptr);
    ikcp_flush(b_);
    Carry(to_a_, a_, nullptr);  // read at 0: a round trip of 0
    ASSERT_EQ(a_->nsnd_buf, 0u);
    ASSERT_EQ(a_->rto, 30);

    ASSERT_EQ(ikcp_send(a_, "y", 1), 1);
    ikcp_update(a_, 10);
    ASSERT_EQ(to_b_.size(), 1u);
    to_b_.clear();  // lost
    uint32_t resent = 0;
    for (uint32_t t = 11; t <= 100 && !resent; t++) {
        ikcp_update(a_, t);
        resent = to_b_.empty() ? 0 : t;
    }
    EXPECT_EQ(resent, 40u);
}

TEST_F(Pair, WindowProbeWhileThePeerWindowIsClosed)
{
    Fast(a_, 256);
    ikcp_nodelay(b_, 1, 10, 2, 1);  // B keeps the receive window of 128
    std::string m = Pattern(8, 10);
    for (int i = 0; i < 128; i++) {
        ASSERT_EQ(ikcp_send(a_, m.data(), 10), 10);
    }
    // B reads nothing: its window closes and A learns it.
    uint32_t closed_at = 0;
    uint32_t first_wask = 0;
    int wins_with_room = 0;
    for (int i = 0; i < 3000 && !first_wask; i++) {
        now_ += 10;
        ikcp_update(a_, now_);
        for (const std::string& d : to_b_) {
            for (const KCP_SEG_HDR& h : KcpUnits(d)) {
                if (h.cmd == KCP_CMD_WASK && !first_wask) {
                    first_wask = now_;
                }
            }
        }
        Carry(to_b_, b_, nullptr);
        ikcp_update(b_, now_);
        Carry(to_a_, a_, nullptr);
        if (a_->rmt_wnd == 0 && !closed_at) {
            closed_at = now_;
        }
    }
    ASSERT_NE(closed_at, 0u);
    EXPECT_EQ(b_->nrcv_que, 128u);
    // The first probe comes 7 s after the window was seen closed.
    EXPECT_GE(first_wask, closed_at + 7000);
    EXPECT_LE(first_wask, closed_at + 7000 + 20);
    // Reading opens the window, which B announces at once.
    ASSERT_GE(ikcp_recv(b_, m.data(), 10), 0);
    ikcp_update(b_, now_ += 10);
    for (const std::string& d : to_a_) {
        for (const KCP_SEG_HDR& h : KcpUnits(d)) {
            wins_with_room += h.cmd == KCP_CMD_WINS && h.wnd > 0;
        }
    }
    EXPECT_EQ(wins_with_room, 1);
    Carry(to_a_, a_, nullptr);
    EXPECT_GT(a_->rmt_wnd, 0u);
}

TEST_F(Pair, DeadLinkCountEndsTheConversationOnce)
{
    ikcp_nodelay(a_, 1, 10, 0, 1);
    a_->state_cb = CountNotice;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(ikcp_send(a_, "x", 1), 1);
    }
    drop_ab_ = [](const std::string&) { return true; };
    // Transmission counts of the first segment: dead at the 20th.
    uint32_t dead_at_xmit = 0;
    for (int i = 0; i < 100000 && !dead_at_xmit; i++) {
        Step();
        if (a_->engine_state < 0) {
            dead_at_xmit = ((KCP_SEG*)a_->snd_buf.next)->xmit;
        }
    }
    EXPECT_EQ(dead_at_xmit, a_->dead_link);
    EXPECT_EQ(a_->state, KCP_STATE_IDLE);
    EXPECT_EQ(g_dead_notices, 1);
    // Later flushes keep resending (the engine keeps working) but say nothing more.
    for (int i = 0; i < 2; i++) {
        Step(((KCP_SEG*)a_->snd_buf.next)->resendts - now_);
    }
    EXPECT_EQ(((KCP_SEG*)a_->snd_buf.next)->xmit, a_->dead_link + 2);
    EXPECT_EQ(g_dead_notices, 1);
}

TEST_F(Pair, ClosedConversationStaysClosedWhenItsLinkDies)
{
    ikcp_nodelay(a_, 1, 10, 0, 1);
    a_->state = KCP_STATE_CLOSED;
    a_->state_cb = CountNotice;
    ASSERT_EQ(ikcp_send(a_, "x", 1), 1);
    drop_ab_ = [](const std::string&) { return true; };
    for (int i = 0; i < 100000 && a_->engine_state == 0; i++) {
        Step();
    }
    EXPECT_EQ(a_->engine_state, -1);
    EXPECT_EQ(a_->state, KCP_STATE_CLOSED);
    EXPECT_EQ(g_dead_notices, 0);
}

// ---- Clock ----

TEST(KcpClock, UpdateScheduleAndCheck)
{
    KCPCB* k = ikcp_create(kConvA, nullptr);
    EXPECT_EQ(ikcp_check(k, 5), 5u);  // before the first update
    ikcp_update(k, 0);
    EXPECT_EQ(k->ts_flush, 100u);
    EXPECT_EQ(ikcp_check(k, 30), 100u);
    // A jump of 10 s or more restarts the schedule at the new clock.
    ikcp_update(k, 20000);
    EXPECT_EQ(k->ts_flush, 20100u);
    ikcp_update(k, 20050);
    EXPECT_EQ(k->ts_flush, 20100u);
    EXPECT_EQ(ikcp_check(k, 20050), 20100u);
    EXPECT_EQ(ikcp_check(k, 20100), 20100u);
    ikcp_release(k);
}

TEST_F(Pair, NoOutputNoFlush)
{
    ikcp_setoutput(a_, nullptr);
    ikcp_nodelay(a_, 1, 10, 0, 1);
    ASSERT_EQ(ikcp_send(a_, "x", 1), 1);
    ikcp_update(a_, 0);
    EXPECT_EQ(a_->nsnd_que, 1u);
    ikcp_setoutput(a_, ToWire);
    ikcp_update(a_, 10);
    EXPECT_EQ(to_b_.size(), 1u);
}

TEST_F(Pair, RecvPeeksAndDiscards)
{
    std::string d = KcpPush(kConvB, kConvA, 0, "ab", 1) +
                    KcpPush(kConvB, kConvA, 1, "cde", 0) +
                    KcpPush(kConvB, kConvA, 2, "f", 1);
    ASSERT_EQ(Input(b_, d), 0);
    char buf[8];
    EXPECT_EQ(ikcp_peeksize(b_), 5);
    EXPECT_EQ(ikcp_recv(b_, buf, 4), -3);
    EXPECT_EQ(ikcp_recv(b_, buf, -5), 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(ikcp_recv(b_, nullptr, 0), 5);
    EXPECT_EQ(ikcp_recv(b_, buf, 8), -2);  // "f" waits for its last fragment
    ASSERT_EQ(Input(b_, KcpPush(kConvB, kConvA, 3, "")), 0);
    EXPECT_EQ(ikcp_recv(b_, buf, 8), 1);
    EXPECT_EQ(ikcp_recv(b_, buf, 8), -1);
}

// In stream mode a read smaller than the segment at the head takes its
// first bytes and leaves the rest for the next read (a peek leaves them
// all); a read of 0 bytes takes nothing. A message must still fit whole.
TEST_F(Pair, StreamReadTakesPartOfALongSegment)
{
    b_->stream = 1;
    const std::string m = Pattern(9, 1000);
    ASSERT_EQ(Input(b_, KcpPush(kConvB, kConvA, 0, m) + KcpPush(kConvB, kConvA, 1, "tail")), 0);
    char buf[1024];
    EXPECT_EQ(ikcp_recv(b_, buf, 0), -3);
    EXPECT_EQ(ikcp_recv(b_, buf, -200), 200);
    EXPECT_EQ(std::string(buf, 200), m.substr(0, 200));
    const uint64_t whole = ikcp_held(b_, KCP_HOLD_RCV);
    EXPECT_EQ(ikcp_recv(b_, buf, 300), 300);
    EXPECT_EQ(std::string(buf, 300), m.substr(0, 300));
    EXPECT_EQ(ikcp_peeksize(b_), 700);
    EXPECT_EQ(b_->nrcv_que, 2u);
    EXPECT_EQ(ikcp_held(b_, KCP_HOLD_RCV), whole) << "what a segment read in part holds counts until it goes";
    EXPECT_EQ(ikcp_recv(b_, buf, 699), 699);
    EXPECT_EQ(ikcp_held(b_, KCP_HOLD_RCV), whole) << "one byte of it left";
    EXPECT_EQ(ikcp_recv(b_, buf + 699, 1), 1);
    EXPECT_EQ(ikcp_held(b_, KCP_HOLD_RCV), whole - (1000 + sizeof(KCP_SEG)));
    EXPECT_EQ(std::string(buf, 700), m.substr(300));
    EXPECT_EQ(ikcp_recv(b_, buf, sizeof(buf)), 4);
    EXPECT_EQ(ikcp_recv(b_, buf, sizeof(buf)), -1);

    b_->stream = 0;
    ASSERT_EQ(Input(b_, KcpPush(kConvB, kConvA, 2, m)), 0);
    EXPECT_EQ(ikcp_recv(b_, buf, 300), -3);
    EXPECT_EQ(ikcp_peeksize(b_), 1000);
}

// A repeat of a segment held ahead of a gap is acknowledged and not stored
// again, whatever else is held, before and after the receive window grows;
// a number that was held and went on to be read is new again when the
// window comes round to it; and numbers that wrap past 2^32 are told apart
// as well. A row: the first number expected.
TEST_F(Pair, RepeatsOfHeldSegmentsAreAcknowledgedAndStoredOnce)
{
    for (const uint32_t base : {0u, 0xFFFFFFF8u}) {
        SCOPED_TRACE(base);
        ikcp_release(b_);
        b_ = ikcp_create(kConvB, &to_a_);
        ASSERT_NE(b_, nullptr);
        b_->peer_conv = kConvA;
        b_->rcv_nxt = base;
        auto push = [&](uint32_t sn) { return Input(b_, KcpPush(kConvB, kConvA, sn, std::to_string(sn))); };
        for (uint32_t i = 2; i < 10; i++) {
            ASSERT_EQ(push(base + i) + push(base + i), 0);
        }
        EXPECT_EQ(b_->nrcv_buf, 8u);
        EXPECT_EQ(b_->ackcount, 16u) << "every repeat acknowledged";
        ikcp_wndsize(b_, 1024, 1024);
        ASSERT_EQ(push(base + 5), 0);  // and base + 514 shares base + 2's bit in a window of 128
        ASSERT_EQ(push(base + 514), 0);
        ASSERT_EQ(push(base + 514), 0);
        EXPECT_EQ(b_->nrcv_buf, 9u);
        ASSERT_EQ(push(base + 1) + push(base) + push(base + 3), 0);
        EXPECT_EQ(b_->rcv_nxt, base + 10);
        EXPECT_EQ(b_->nrcv_que, 10u);
        std::vector<std::string> want;
        for (uint32_t i = 0; i < 10; i++) {
            want.push_back(std::to_string(base + i));
        }
        EXPECT_EQ(Drain(b_), want);
        ASSERT_EQ(push(base + 1026), 0);  // base + 2's bit
        EXPECT_EQ(b_->nrcv_buf, 2u) << "held once, and read: new again";
        EXPECT_EQ(b_->ackcount, 16u + 7u);
    }
}

// What a peer holds up, and an idle conversation, at the stall time's
// boundary: segments ahead of a gap left unfilled, data waiting for the
// peer with nothing of it acknowledged, and nothing held or moved, each
// held still one millisecond short of KCP_STALL_MS and exactly that long;
// whatever moves in between (a gap filled in part, an acknowledgement,
// data taken) starts the time again. Segments in order that wait for the
// reader (its queue full) are never held up by the peer.
TEST_F(Pair, WhatAPeerHoldsUpAndIdleConversationsAtTheStallTime)
{
    struct Row {
        const char* what;
        std::function<void(KCPCB*)> hold;  // makes b hold it
        std::function<void(KCPCB*)> move;  // what the peer (or the owner) does that moves it
        int kind;                          // KCP_HOLD_RCV, _SND, or -1: idle
        bool ever;                         // held up (or idle) once the stall time passed
    };
    auto push = [](KCPCB* b, uint32_t sn) { EXPECT_EQ(Input(b, KcpPush(kConvB, kConvA, sn, "pppp")), 0); };
    const Row kRows[] = {
        {"a gap ahead of held segments", [&](KCPCB* b) { push(b, 2), push(b, 3); }, [&](KCPCB* b) { push(b, 0); },
         KCP_HOLD_RCV, true},
        {"segments in order behind the reader's full queue",
         [&](KCPCB* b) {
             for (uint32_t sn = 0; sn < 128 + 4; sn++) {
                 push(b, sn);
             }
             EXPECT_EQ(b->nrcv_que, 128u);
             EXPECT_EQ(b->nrcv_buf, 4u);
         },
         nullptr, KCP_HOLD_RCV, false},
        {"data waiting for a peer that acknowledges nothing",
         [](KCPCB* b) {
             ikcp_nodelay(b, 1, 10, 2, 1);  // no congestion window: it goes at once
             EXPECT_EQ(ikcp_send(b, "down", 4), 4);
             ikcp_flush(b);
             EXPECT_EQ(b->nsnd_buf, 1u);
         },
         [](KCPCB* b) {
             EXPECT_EQ(ikcp_send(b, "more", 4), 4);
             EXPECT_TRUE(ikcp_held_up(b, KCP_HOLD_SND)) << "a write is no acknowledgement";
             EXPECT_EQ(Input(b, KcpUnit({.dst = kConvB, .src = kConvA, .cmd = KCP_CMD_ACK, .sn = 0, .una = 1,
                                         .wnd = 128})),
                       0);
         },
         KCP_HOLD_SND, true},
        {"nothing held, nothing moved", [](KCPCB*) {},
         [&](KCPCB* b) {
             push(b, 0);
             EXPECT_EQ(ikcp_recv(b, nullptr, 0), 4);
         },
         -1, true},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        ikcp_release(b_);
        b_ = ikcp_create(kConvB, &to_a_);
        ASSERT_NE(b_, nullptr);
        b_->peer_conv = kConvA;
        b_->state = KCP_STATE_ESTABLISHED;
        ikcp_setoutput(b_, ToWire);
        // The clock moves without a flush that would send what the row holds.
        auto at = [&](uint32_t ms) { b_->current = ms; };
        auto held_up = [&] { return row.kind < 0 ? ikcp_idle(b_) : ikcp_held_up(b_, row.kind); };
        ikcp_update(b_, 1000);
        row.hold(b_);
        to_a_.clear();
        at(1000 + KCP_STALL_MS - 1);
        EXPECT_FALSE(held_up()) << "a millisecond short";
        at(1000 + KCP_STALL_MS);
        EXPECT_EQ(held_up(), row.ever);
        if (!row.move) {
            continue;
        }
        const uint32_t moved = 1000 + KCP_STALL_MS + 5000;
        at(moved);
        row.move(b_);
        to_a_.clear();
        at(moved + KCP_STALL_MS - 1);
        EXPECT_FALSE(held_up()) << "it moved: the time starts again";
        if (row.kind >= 0) {
            at(moved + KCP_STALL_MS);
            EXPECT_TRUE(held_up()) << "a gap, and data waiting, held still again";
        }
    }
}
