#include "utcp_cc.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

enum Op {
    kInit,   // CC_Init with the Reno table
    kSet,    // cwnd = a, ssthresh = b: the state a step starts from
    kAck,    // slot 3: a packets in flight, b acknowledged
    kLoss,   // retransmission timeout: ssthresh from slot 2, cwnd = loss window (2), state loss
    kOpen,   // CC_SetState(open)
    kDown,   // CC_CwndDown with a packets out, b of them lost
};

struct Step {
    Op op;
    uint16_t a, b;
    int repeat;   // times the step runs
    uint16_t cwnd, ssthresh, counter, state;
};

void RunStep(const UTCP_CC_OPS* ops, UTCP_CC* cc, const Step& s)
{
    for (int i = 0; i < s.repeat; i++) {
        switch (s.op) {
        case kInit:
            CC_Init(ops, cc);
            break;
        case kSet:
            cc->cwnd = s.a;
            cc->ssthresh = s.b;
            break;
        case kAck:
            ops->on_ack(s.a, s.b, cc);
            break;
        case kLoss:
            cc->ssthresh = ops->ssthresh(cc);
            cc->cwnd = 2;
            CC_SetState(UTCP_CC_LOSS, ops, cc);
            break;
        case kOpen:
            CC_SetState(UTCP_CC_OPEN, ops, cc);
            break;
        case kDown:
            cc->packets_out = s.a;
            cc->lost = s.b;
            CC_CwndDown(cc);
            break;
        }
    }
}

}  // namespace

// Scripted acknowledgements, duplicates and losses with the window after
// each step.
TEST(UtcpCc, RenoScripts)
{
    constexpr uint16_t kMax = 0xFFFF;
    struct Script {
        const char* name;
        std::vector<Step> steps;
    };
    const Script kScripts[] = {
        {"slow start from the initial window",
         {
             {kInit, 0, 0, 1, 10, kMax, 0, 0},
             {kAck, 4, 2, 1, 10, kMax, 0, 0},     // 6 packets of room: not limited
             {kAck, 7, 2, 1, 12, kMax, 0, 0},     // 3 left: limited
             {kAck, 12, 12, 1, 24, kMax, 0, 0},
             {kAck, 24, 0, 1, 25, kMax, 0, 0},    // a duplicate counts one packet
             {kAck, 30, 0, 3, 28, kMax, 0, 0},     // in flight above the window
         }},
        {"loss, slow start to the threshold, then avoidance",
         {
             {kInit, 0, 0, 1, 10, kMax, 0, 0},
             {kAck, 10, 10, 1, 20, kMax, 0, 0},
             {kLoss, 0, 0, 1, 2, 10, 0, 1},
             {kAck, 2, 1, 1, 3, 10, 0, 1},
             {kAck, 3, 3, 1, 6, 10, 0, 1},
             {kAck, 6, 4, 1, 10, 10, 0, 1},        // at the threshold: still slow start
             {kAck, 10, 2, 1, 12, 10, 0, 1},
             {kAck, 12, 1, 12, 12, 10, 12, 1},     // twelve ACKs gather the window
             {kAck, 12, 1, 1, 13, 10, 0, 1},       // the next one grows it; its count is dropped
             {kAck, 5, 1, 1, 13, 10, 0, 1},        // not limited
             {kOpen, 0, 0, 1, 13, 10, 0, 0},
             {kAck, 13, 5, 3, 13, 10, 15, 0},      // gathers past the window
             {kAck, 13, 5, 1, 14, 10, 0, 0},
         }},
        {"a second loss halves again, never below 2",
         {
             {kSet, 13, 10, 1, 13, 10, 0, 0},
             {kLoss, 0, 0, 1, 2, 6, 0, 1},
             {kLoss, 0, 0, 1, 2, 2, 0, 1},
             {kAck, 2, 1, 1, 3, 2, 0, 1},
             {kAck, 3, 1, 3, 3, 2, 3, 1},
             {kAck, 3, 1, 1, 4, 2, 0, 1},
         }},
        {"avoidance from 10 over a threshold of 5",
         {
             {kInit, 0, 0, 1, 10, kMax, 0, 0},
             {kSet, 10, 5, 1, 10, 5, 0, 0},
             {kAck, 10, 1, 10, 10, 5, 10, 0},
             {kAck, 10, 1, 1, 11, 5, 0, 0},
         }},
        {"the window stays at its largest value",
         {
             {kSet, kMax, kMax, 1, kMax, kMax, 0, 0},
             {kAck, kMax, 100, 1, kMax, kMax, 0, 0},
             {kSet, kMax, 5, 1, kMax, 5, 0, 0},
             {kAck, kMax, 0xFFF0, 1, kMax, 5, 0xFFF0, 0},
             {kAck, kMax, 0x20, 1, kMax, 5, kMax, 0},     // the counter saturates, never wraps
             {kAck, kMax, 1, 1, kMax, 5, 0, 0},
         }},
        {"recovery steps driven by duplicate acknowledgements",
         {
             {kSet, 20, 10, 1, 20, 10, 0, 0},
             {kDown, 30, 0, 1, 20, 10, 1, 0},
             {kDown, 30, 0, 1, 19, 10, 2, 0},
             {kDown, 30, 0, 1, 19, 10, 1, 0},
             {kDown, 30, 0, 1, 18, 10, 2, 0},
             {kDown, 30, 0, 16, 10, 10, 2, 0},    // down to ssthresh, then held there
             {kDown, 30, 26, 1, 5, 10, 1, 0},     // never above in flight + 1
             {kSet, 20, 30, 1, 20, 30, 1, 0},
             {kDown, kMax, 0, 1, 20, 30, 2, 0},   // in flight + 1 does not wrap to 0
         }},
    };
    const UTCP_CC_OPS* ops = CC_GetOps(0);
    for (const auto& script : kScripts) {
        SCOPED_TRACE(script.name);
        UTCP_CC cc{};
        int n = 0;
        for (const Step& s : script.steps) {
            SCOPED_TRACE(n++);
            RunStep(ops, &cc, s);
            EXPECT_EQ(cc.cwnd, s.cwnd);
            EXPECT_EQ(cc.ssthresh, s.ssthresh);
            EXPECT_EQ(cc.counter, s.counter);
            EXPECT_EQ(cc.state, s.state);
        }
    }
}

TEST(UtcpCc, OperationsAndHelpers)
{
    EXPECT_EQ(CC_GetOps(0), &g_utcp_cc_reno_ops);
    EXPECT_EQ(CC_GetOps(1), nullptr);
    EXPECT_EQ(CC_GetOps(2), nullptr);
    EXPECT_EQ(CC_GetOps(-1), nullptr);
    EXPECT_EQ(g_utcp_cc_reno_ops.ssthresh, CC_RenoSsthresh);
    EXPECT_EQ(g_utcp_cc_reno_ops.on_ack, CC_RenoOnAck);
    EXPECT_EQ(g_utcp_cc_reno_ops.init, nullptr);
    EXPECT_EQ(g_utcp_cc_reno_ops.set_state, nullptr);

    struct Half {
        uint16_t cwnd, ssthresh;
    };
    for (const Half h : {Half{3, 2}, Half{10, 5}, Half{1, 2}, Half{0, 2}, Half{0xFFFF, 0x7FFF}}) {
        UTCP_CC cc{};
        cc.cwnd = h.cwnd;
        EXPECT_EQ(CC_RenoSsthresh(&cc), h.ssthresh);
        EXPECT_EQ(cc.ssthresh, h.ssthresh);
    }

    struct Limit {
        uint16_t cwnd, in_flight;
        int limited;
    };
    for (const Limit l : {Limit{10, 6, 0}, Limit{10, 7, 1}, Limit{10, 12, 1}, Limit{2, 0, 1}, Limit{0, 0, 1}}) {
        EXPECT_EQ(CC_IsCwndLimited(l.cwnd, l.in_flight), l.limited) << l.cwnd << " " << l.in_flight;
    }

    UTCP_CC cc{};
    cc.packets_out = 10;
    cc.lost = 2;
    cc.sacked = 1;
    EXPECT_EQ(_cc_in_flight(&cc), 7);

    // Hooks of another table run after the fields are set.
    static std::vector<int> calls;
    calls.clear();
    UTCP_CC_OPS hooks{};
    hooks.init = [](UTCP_CC* c) { calls.push_back(c->cwnd); };
    hooks.set_state = [](UTCP_CC* c) { calls.push_back(100 + c->state); };
    cc.counter = 5;
    CC_Init(&hooks, &cc);
    EXPECT_EQ(cc.packets_out, 0);
    CC_SetState(UTCP_CC_LOSS, &hooks, &cc);
    EXPECT_EQ(calls, (std::vector<int>{10, 101}));
    CC_Init(nullptr, &cc);
    EXPECT_EQ(cc.cwnd, 10);
}
