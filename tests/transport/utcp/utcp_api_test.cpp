// The user-space TCP stack's interface and state machine driven through
// its segment input with segments made here: results that never mix
// failures with byte counts, the record in its table before its SYN leaves,
// the MSS floor, a receive buffer below the MSS, the states that may send,
// option 0's length, a FIN behind missing data or past the window, the
// owed FIN of CLOSEWAIT, the congestion state of an accepted connection,
// resets screened by their sequence number, data held to the receive
// window, SACK splits kept in bounds, what is held for sending (queued and
// in flight together) kept to twice the buffer, and a second Listen or
// Bind.
#include "utcp_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tcpip_pkt.h"
#include "utcp_apps.h"
#include "utcp_fixture.h"
#include "utcp_fsm.h"
#include "utcp_input.h"
#include "utcp_peer.h"

using namespace utcp_test;
using tarn_test::UtcpAddr4;

using namespace utcp_peer;

// Failures and byte counts never share a number: -11, -12 and -22 fail, a
// transfer of 11 or 22 bytes returns 11 or 22.
TEST(UtcpApi, ByteCountsAndFailuresAreApart)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* h = Connected(in);
    // A peer whose window is closed, and a queue limit of one packet.
    UTCP_TCB* full = Connected(in, MssOption(1460), 0);
    uint32_t one = 1;
    ASSERT_EQ(UTCP_SetOpt(full, UTCP_OPTION_BUFFER, 4, &one), 0);
    ASSERT_EQ(UTCP_Send(full, "x", 1), 1);
    auto send_without_memory = [](UTCP_TCB* handle) {
        g_allocs_until_failure = 0;
        int rc = UTCP_Send(handle, "z", 1);
        g_allocs_until_failure = -1;
        return rc;
    };
    char buf[64];
    struct Case {
        const char* name;
        int got;
        int want;
    };
    const Case cases[] = {
        {"recv on an empty queue", UTCP_Recv(h, buf, sizeof(buf)), -11},
        {"recv into NULL", UTCP_Recv(h, nullptr, 4), -22},
        {"send from NULL", UTCP_Send(h, nullptr, 4), -22},
        {"packets into NULL", UTCP_RecvPackets(h, nullptr), -22},
        {"send on a full queue", UTCP_Send(full, "y", 1), -11},
        {"send without memory", send_without_memory(h), -12},
        {"send 11 bytes", UTCP_Send(h, "hello world", 11), 11},
        {"send 22 bytes", UTCP_Send(h, "twenty-two bytes here!", 22), 22},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.name;
    }
    Feed(in, Seg(ntohs(h->key.lport), UTCP_ACK | UTCP_PSH, Seq(h), h->snd_nxt, "eleven byte"));
    EXPECT_EQ(UTCP_Recv(h, buf, sizeof(buf)), 11);
    UTCP_Close(h);
    UTCP_Close(full);
}

// The connection is in the table when its SYN leaves, so that an answer
// coming back at once finds it; a SYN that cannot be sent leaves it out.
TEST(UtcpApi, ConnectJoinsTheTableBeforeTheSyn)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    static UTCP_TCB* found;
    static int calls;
    found = nullptr;
    calls = 0;
    in.ctx()->output = [](UTCPCTX* ctx, MBUF* m, UTCP_TCB* tcb, void*) {
        calls++;
        found = UTCPCTX_FindConn(ctx, &tcb->key);
        MBUF_Destroy(m);
        return calls == 1 ? 0 : -1;
    };
    in.ctx()->src_addr = htonl(kSelf);
    UTCP_ADDR peer = UtcpAddr4(kPeer);
    UTCP_TCB* h = UTCP_Create(in.ctx(), 2);
    ASSERT_EQ(UTCP_Connect(h, &peer, htons(kPeerPort)), 0);
    EXPECT_EQ(found, h) << "in the table as the SYN went out";
    EXPECT_EQ(UTCP_Connect(h, &peer, htons(kPeerPort)), 22) << "a second connect";
    UTCP_TCB* g = UTCP_Create(in.ctx(), 2);
    EXPECT_EQ(UTCP_Connect(g, &peer, htons(kPeerPort + 1)), 111) << "the output failed";
    EXPECT_EQ(g->state, UTCP_STATE_CLOSED);
    EXPECT_EQ(UTCPCTX_FindConn(in.ctx(), &g->key), nullptr);
    UTCP_Close(g);
    UTCP_Close(h);
}

// A peer's MSS of 12 or less gives the floor of 64, and data still goes
// out in segments that carry it.
TEST(UtcpApi, MssHasAFloor)
{
    AllFreed freed;
    ScriptedClock clock;
    for (uint16_t mss : {0, 1, 8, 12, 63}) {
        SCOPED_TRACE(mss);
        Instance in;
        EndAll end(in);
        std::vector<uint8_t> opts = MssOption(mss);
        std::vector<uint8_t> ts = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 0};
        opts.insert(opts.end(), ts.begin(), ts.end());
        UTCP_TCB* h = Connected(in, opts);
        EXPECT_EQ(h->mss, mss == 0 ? 536 : 64);
        in.sent().clear();
        ASSERT_EQ(UTCP_Send(h, std::string(200, 'x').data(), 200), 200);
        ASSERT_FALSE(in.sent().empty());
        EXPECT_GT(in.sent()[0].data_len(), 0u);
        UTCP_Close(h);
    }
}

// A receive buffer smaller than the MSS: the window closes after that many
// bytes, and reading them opens it again with a window update.
TEST(UtcpApi, ReceiveBufferBelowTheMss)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    in.ctx()->src_addr = htonl(kSelf);
    UTCP_TCB* h = UTCP_Create(in.ctx(), 2);
    uint32_t buffer = 100;
    ASSERT_EQ(UTCP_SetOpt(h, UTCP_OPTION_BUFFER, 4, &buffer), 0);
    UTCP_ADDR peer = UtcpAddr4(kPeer);
    ASSERT_EQ(UTCP_Connect(h, &peer, htons(kPeerPort)), 0);
    Feed(in, Seg(ntohs(h->key.lport), UTCP_SYN | UTCP_ACK, 1000, h->snd_nxt, "", MssOption(1460)));
    ASSERT_EQ(h->state, UTCP_STATE_ESTABLISHED);
    in.sent().clear();
    Feed(in, Seg(ntohs(h->key.lport), UTCP_ACK | UTCP_PSH, Seq(h), h->snd_nxt, std::string(150, 'a')));
    EXPECT_EQ(h->rcv_wnd, 0u);
    ASSERT_FALSE(in.sent().empty());
    EXPECT_EQ(in.sent().back().window(), 0) << "the closed window is announced";
    in.sent().clear();
    EXPECT_EQ(Read(h), std::string(100, 'a')) << "held to the window";
    ASSERT_EQ(in.sent().size(), 1u) << "a window update";
    EXPECT_EQ(in.sent()[0].window(), 100);
    EXPECT_EQ(UTCP_Send(h, "x", 1), 1) << "a queue limit of at least one packet";
    UTCP_Close(h);
}

// Only handles in SYNSENT..CLOSEWAIT take data; packets handed to any other
// are freed.
TEST(UtcpApi, OnlyConnectionsSend)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* fresh = UTCP_Create(in.ctx(), 2);
    UTCP_TCB* l = Listening(in);
    ASSERT_NE(l, nullptr);
    for (UTCP_TCB* h : {fresh, l}) {
        EXPECT_EQ(UTCP_Send(h, "data", 4), -22);
        UTCP_PKT_LIST list = {};
        list.head = list.tail = MbufOf({1, 2, 3});
        list.count = 1;
        EXPECT_EQ(UTCP_SendPackets(h, &list), 22);
        EXPECT_EQ(list.head, nullptr);
        EXPECT_EQ(h->sndq_count, 0u);
    }
    UTCP_Close(fresh);
    UTCP_Close(l);
}

// A send of no bytes takes nothing and returns 0, and so does an empty
// packet handed to UTCP_SendPackets (it is freed): the bytes and the FIN
// that follow leave as they would have without it.
TEST(UtcpApi, EmptySendTakesNothing)
{
    AllFreed freed;
    ScriptedClock clock;
    struct Way {
        const char* name;
        int (*send)(UTCP_TCB*);
    };
    const Way kWays[] = {
        {"UTCP_Send of 0 bytes", [](UTCP_TCB* h) { return UTCP_Send(h, "", 0); }},
        {"UTCP_SendPackets with an empty packet",
         [](UTCP_TCB* h) {
             UTCP_PKT_LIST list = {};
             list.head = list.tail = MBUF_Create(2, UTCP_HEADROOM);
             list.count = 1;
             return UTCP_SendPackets(h, &list);
         }},
    };
    for (const Way& w : kWays) {
        SCOPED_TRACE(w.name);
        Instance in;
        EndAll end(in);
        UTCP_TCB* h = Connected(in);
        in.sent().clear();
        EXPECT_EQ(w.send(h), 0);
        EXPECT_EQ(h->sndq_count, 0u) << "nothing queued";
        EXPECT_EQ(h->sndq_pinned, 0u);
        EXPECT_EQ(h->snd_nxt, h->snd_una) << "nothing sent";
        EXPECT_EQ(UTCP_Send(h, "data", 4), 4);
        UTCP_Close(h);
        ASSERT_EQ(in.sent().size(), 2u);
        EXPECT_EQ(in.sent()[0].data_len(), 4u);
        EXPECT_EQ(in.sent()[1].flags(), UTCP_FIN | UTCP_ACK);
        EXPECT_EQ(in.sent()[1].seq(), in.sent()[0].seq() + 4);
    }
}

// Option 0 copies only a record whose own length lies within the bytes
// handed over.
TEST(UtcpApi, SynPayloadLengthIsChecked)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* h = UTCP_Create(in.ctx(), 2);
    struct Case {
        uint32_t size;
        uint32_t length;
        int rc;
    };
    const Case cases[] = {{16, 16, 0}, {16, 17, -1}, {16, 4, -1}, {4, 4, -1}, {64, 12, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> rec(std::max<uint32_t>(c.size, 8), 0x5A);
        memcpy(rec.data() + 4, &c.length, 4);
        EXPECT_EQ(UTCP_SetOpt(h, UTCP_OPTION_SYN_PAYLOAD, c.size, rec.data()), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(h->syn_payload->size, c.length + 16);
        }
        UTCP_SetOpt(h, UTCP_OPTION_SYN_PAYLOAD, 0, nullptr);
    }
    UTCP_Close(h);
}

// A FIN behind missing data waits for it: the stream ends after the bytes
// that came late, never before them.
TEST(UtcpApi, FinBehindMissingDataWaits)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* h = Connected(in);
    uint16_t port = ntohs(h->key.lport);
    uint32_t base = Seq(h);
    Feed(in, Seg(port, UTCP_FIN | UTCP_ACK | UTCP_PSH, base + 5, h->snd_nxt, "world"));
    EXPECT_EQ(h->state, UTCP_STATE_ESTABLISHED) << "the FIN does not end the stream yet";
    EXPECT_EQ(h->rcv_nxt, base);
    EXPECT_EQ(in.sent().back().ack(), base) << "a duplicate ACK";
    Feed(in, Seg(port, UTCP_ACK | UTCP_PSH, base, h->snd_nxt, "hello"));
    EXPECT_EQ(h->state, UTCP_STATE_CLOSEWAIT);
    EXPECT_EQ(h->rcv_nxt, base + 11);
    EXPECT_EQ(Read(h), "helloworld");
    UTCP_Close(h);
}

// The FIN owed by a close in CLOSEWAIT leaves once the send queue drains,
// after the queued data.
TEST(UtcpApi, OwedFinLeavesCloseWaitAfterTheData)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* h = Connected(in, MssOption(1460), 0);
    uint16_t port = ntohs(h->key.lport);
    Feed(in, Seg(port, UTCP_FIN | UTCP_ACK, Seq(h), h->snd_nxt, "", {}, 0));
    ASSERT_EQ(h->state, UTCP_STATE_CLOSEWAIT);
    ASSERT_EQ(UTCP_Send(h, "last words", 10), 10);
    EXPECT_EQ(h->sndq_count, 1u) << "the window is closed";
    UTCP_Close(h);
    EXPECT_EQ(h->state, UTCP_STATE_CLOSEWAIT);
    in.sent().clear();
    Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_una, "", {}, 1000));
    ASSERT_GE(in.sent().size(), 2u);
    EXPECT_EQ(in.sent()[0].data_len(), 10u);
    EXPECT_EQ(in.sent()[1].flags(), UTCP_FIN | UTCP_ACK);
    EXPECT_EQ(in.sent()[1].seq(), in.sent()[0].seq() + 10);
    EXPECT_EQ(h->state, UTCP_STATE_LASTACK);
    UTCP_KEY key = h->key;
    Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_nxt, "", {}, 1000));
    EXPECT_EQ(UTCPCTX_FindConn(in.ctx(), &key), nullptr) << "ended once its FIN was acknowledged";
}

// A peer that takes what was in flight and closes its window while more
// waits: the input path arms the persist timer, whose probe draws the
// window update that lets the rest go. Without it nothing would ever be
// sent again.
TEST(UtcpApi, ClosedPeerWindowWithDataWaitingIsProbed)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* h = Connected(in, MssOption(1460), 1460);
    uint16_t port = ntohs(h->key.lport);
    ASSERT_EQ(UTCP_Send(h, std::string(3000, 'd').data(), 3000), 3000);
    uint32_t in_flight = h->snd_nxt - h->snd_una;
    ASSERT_GT(in_flight, 0u);
    ASSERT_LE(in_flight, 1460u) << "held to the peer's window";
    Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_nxt, "", {}, 0));
    ASSERT_EQ(h->snd_una, h->snd_nxt);
    EXPECT_EQ(h->rtx_kind, UTCP_RTX_PERSIST);
    in.sent().clear();
    for (int i = 0; i < 1000 && in.sent().empty(); i++) {
        in.Tick(clock);
    }
    ASSERT_EQ(in.sent().size(), 1u) << "a window probe";
    EXPECT_EQ(in.sent()[0].seq(), h->snd_nxt - 1);
    EXPECT_EQ(in.sent()[0].data_len(), 0u);
    in.sent().clear();
    Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_nxt, "", {}, 0xFFFF));
    uint32_t data = 0;
    for (const auto& s : in.sent()) {
        data += s.data_len();
    }
    EXPECT_EQ(data, 3000u - in_flight) << "the rest leaves once the window opens";
    UTCP_Close(h);
}

// A connection accepted from a listener without a callback has its
// congestion state ready, and sends.
TEST(UtcpApi, PassiveOpenInitialisesCongestionControl)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* l = Listening(in);
    ASSERT_NE(l, nullptr);
    uint32_t isn = SynToListener(in, 500);
    ASSERT_NE(isn, 0u);
    Feed(in, Seg(80, UTCP_ACK, 501, isn + 1));
    UTCP_TCB* c = UTCP_Accept(l);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, UTCP_STATE_ESTABLISHED);
    EXPECT_EQ(c->cc.cwnd, 10);
    in.sent().clear();
    EXPECT_EQ(UTCP_Send(c, "reply", 5), 5);
    ASSERT_EQ(in.sent().size(), 1u);
    EXPECT_EQ(in.sent()[0].data_len(), 5u);
    UTCP_Close(c);
    UTCP_Close(l);
}

// A reset acts only at RCV.NXT; one elsewhere in the window gets an ACK
// (RFC 5961), one outside it nothing.
TEST(UtcpApi, ResetsAreScreened)
{
    AllFreed freed;
    ScriptedClock clock;
    struct Case {
        const char* name;
        int32_t offset;
        bool ends;
        bool acked;
    };
    const Case cases[] = {
        {"at RCV.NXT", 0, true, false},
        {"in the window", 100, false, true},
        {"behind", -100, false, false},
        {"beyond the window", 0x20000, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Instance in;
        EndAll end(in);
        UTCP_TCB* h = Connected(in);
        EventLog log;
        Watch watch(&log, h, EV_ERROR);
        in.sent().clear();
        Feed(in, Seg(ntohs(h->key.lport), UTCP_RST | UTCP_ACK, Seq(h) + (uint32_t)c.offset, h->snd_nxt));
        EXPECT_EQ((h->status & UTCP_ST_ERROR) != 0, c.ends);
        EXPECT_EQ(log.entries.size(), c.ends ? 1u : 0u);
        EXPECT_EQ(in.sent().size(), c.acked ? 1u : 0u);
        UTCP_Close(h);
    }
}

// In-order data beyond the receive window is not taken.
TEST(UtcpApi, DataIsHeldToTheWindow)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* h = Connected(in);
    h->rcv_wnd = 10;
    uint32_t base = Seq(h);
    Feed(in, Seg(ntohs(h->key.lport), UTCP_ACK | UTCP_PSH, base, h->snd_nxt, std::string(30, 'z')));
    EXPECT_EQ(h->rcv_nxt, base + 10);
    EXPECT_EQ(h->rcv_wnd, 0u);
    EXPECT_EQ(h->rcvq.head->length, 10u);
    UTCP_Close(h);
}

// A FIN behind bytes the window cut off is not taken: the stream ends only
// once the peer has sent those bytes again into the opened window.
TEST(UtcpApi, FinBeyondTheWindowWaits)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* h = Connected(in);
    uint16_t port = ntohs(h->key.lport);
    uint32_t buffer = 10;
    ASSERT_EQ(UTCP_SetOpt(h, UTCP_OPTION_BUFFER, 4, &buffer), 0);
    h->rcv_wnd = 10;
    uint32_t base = Seq(h);
    std::string text = "0123456789abcdefghij";
    Feed(in, Seg(port, UTCP_FIN | UTCP_ACK | UTCP_PSH, base, h->snd_nxt, text));
    EXPECT_EQ(h->state, UTCP_STATE_ESTABLISHED) << "the FIN lies past what was taken";
    EXPECT_EQ(h->rcv_nxt, base + 10);
    EXPECT_EQ(Read(h), text.substr(0, 10));
    Feed(in, Seg(port, UTCP_FIN | UTCP_ACK | UTCP_PSH, base + 10, h->snd_nxt, text.substr(10)));
    EXPECT_EQ(h->state, UTCP_STATE_CLOSEWAIT);
    EXPECT_EQ(h->rcv_nxt, base + 21);
    EXPECT_EQ(Read(h), text.substr(10));
    UTCP_Close(h);
}

// SACK blocks that end inside a record split it, so that the part they
// cover is not sent again; blocks of a byte each cannot cut what is in
// flight into ever more records.
TEST(UtcpApi, SackSplitsAreBounded)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    std::vector<uint8_t> opts = MssOption(1460);
    opts.insert(opts.end(), {4, 2});
    UTCP_TCB* h = Connected(in, opts);
    ASSERT_TRUE(h->opt & UTCP_OPT_SACK);
    uint16_t port = ntohs(h->key.lport);
    in.sent().clear();
    ASSERT_EQ(UTCP_Send(h, std::string(20000, 's').data(), 20000), 20000);
    const uint16_t records = h->cc.packets_out;
    ASSERT_GE(records, 4u);
    ASSERT_FALSE(in.sent().empty());
    const uint32_t size = in.sent()[0].data_len();   // of each record
    const uint32_t una = h->snd_una;
    ASSERT_EQ(h->snd_nxt - una, records * size);
    auto sack = [&](const std::vector<std::pair<uint32_t, uint32_t>>& blocks) {
        std::vector<uint8_t> o = {1, 1, 5, (uint8_t)(2 + 8 * blocks.size())};
        for (const auto& [l, r] : blocks) {
            for (uint32_t v : {una + l, una + r}) {
                o.insert(o.end(), {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
            }
        }
        Feed(in, Seg(port, UTCP_ACK, Seq(h), una, "", o));
    };
    // A block from inside the second record to its end: split once, and the
    // part it covers is SACKed.
    sack({{size + 100, 2 * size}});
    EXPECT_EQ(h->cc.packets_out, records + 1);
    EXPECT_EQ(h->cc.sacked, 1u);
    // Then a flood of one-byte blocks over the records behind it.
    for (uint32_t at = 2 * size; at + 8 <= records * size; at += 8) {
        sack({{at, at + 1}, {at + 2, at + 3}, {at + 4, at + 5}, {at + 6, at + 7}});
    }
    EXPECT_LE(h->cc.packets_out, 2u * (records + 1)) << "records stay near what was sent";
    EXPECT_EQ(h->snd_una, una);
    UTCP_Close(h);
}

// A peer with MSS 1 (taken as 64) and a closed window: what the send queue
// counts stays within twice the buffer however much the application
// offers, in one call or many (a call takes what fits and says how much),
// and what it pins within kPinShare times that, where a bound in packets
// alone let every 64 bytes pin a cluster; with MSS 1,460 the bound in
// packets comes first, as it did.
TEST(UtcpApi, SendQueueIsBoundedByWhatItPins)
{
    AllFreed freed;
    ScriptedClock clock;
    constexpr uint32_t kBuffer = 1u << 20;
    struct Case {
        uint16_t mss;
        bool pins_first;
    };
    for (const Case& c : {Case{1, true}, Case{1460, false}}) {
        SCOPED_TRACE(c.mss);
        Instance in;
        EndAll end(in);
        UTCP_TCB* h = Connected(in, MssOption(c.mss), 0);
        h->mss = std::max<uint16_t>(h->mss, std::min<uint16_t>(c.mss, 1460));   // the handle announced 536
        ASSERT_EQ(UTCP_SetOpt(h, UTCP_OPTION_BUFFER, 4, &kBuffer), 0);
        std::string chunk(1000, 'q');
        uint64_t queued = 0;
        for (int i = 0, rc; i < 100000 && (rc = UTCP_Send(h, chunk.data(), (uint32_t)chunk.size())) > 0; i++) {
            queued += (uint64_t)rc;
        }
        EXPECT_EQ(UTCP_Send(h, chunk.data(), 1), -UTCP_EAGAIN) << "refused once full";
        EXPECT_EQ(h->sndq_pinned, Charged(h->sndq.head)) << "the queue's count is what it holds";
        EXPECT_LE(h->sndq_pinned, 2 * kBuffer + kPacketHeld);
        EXPECT_LE(Held(h->sndq.head), kPinShare * 2 * kBuffer + kPacketHeld);
        EXPECT_EQ(h->sndq_pinned + h->sndq_count * sizeof(UTCP_SEG) >= 2 * kBuffer, c.pins_first)
            << "with the records its packets take in flight";
        EXPECT_GT(queued, c.pins_first ? 16000u : kBuffer / 2) << "data still queued";
        UTCP_Close(h);
    }
    // One call of four times the buffer takes what fits and says how much.
    Instance in;
    EndAll end(in);
    UTCP_TCB* h = Connected(in, MssOption(1), 0);
    ASSERT_EQ(UTCP_SetOpt(h, UTCP_OPTION_BUFFER, 4, &kBuffer), 0);
    std::string big(4 * kBuffer, 'b');
    int rc = UTCP_Send(h, big.data(), (uint32_t)big.size());
    EXPECT_GT(rc, 0);
    EXPECT_LT(rc, (int)big.size());
    EXPECT_LE(h->sndq_pinned, 2 * kBuffer + kPacketHeld);
    EXPECT_LE(Held(h->sndq.head), kPinShare * 2 * kBuffer + kPacketHeld);
    UTCP_Close(h);
}

namespace {

// A connection to a peer that offers window scale 14 (a window of 1 GB
// with every ACK) and SACK, with a buffer of `buffer` bytes.
UTCP_TCB* WideOpen(Instance& in, uint32_t buffer)
{
    std::vector<uint8_t> opts = MssOption(1460);
    opts.insert(opts.end(), {1, 3, 3, 14, 4, 2});
    UTCP_TCB* h = Connected(in, opts);
    h->mss = 1460;   // the handle announced 536
    EXPECT_EQ(h->snd_wscale, 14);
    EXPECT_EQ(UTCP_SetOpt(h, UTCP_OPTION_BUFFER, 4, &buffer), 0);
    Feed(in, Seg(ntohs(h->key.lport), UTCP_ACK, Seq(h), h->snd_nxt));   // the window scaled
    EXPECT_EQ(h->peer_wnd, 0xFFFFu << 14);
    in.sent().clear();
    return h;
}

// What the connection counts against its send bound: the send queue, with
// the records its packets take in flight, and the retransmission list,
// walked; and what they pin in memory.
size_t SendHeld(const UTCP_TCB* h) { return Charged(h->sndq.head) + h->sndq_count * sizeof(UTCP_SEG) + RtxCharged(h); }
size_t SendPinned(const UTCP_TCB* h) { return Held(h->sndq.head) + h->sndq_count * sizeof(UTCP_SEG) + RtxHeld(h); }

// Offers up to `calls` chunks of 64 KB; the bytes the stack took.
uint64_t Offer(UTCP_TCB* h, int calls)
{
    static const std::string chunk(64 * 1024, 'w');
    uint64_t taken = 0;
    for (int i = 0, rc; i < calls && (rc = UTCP_Send(h, chunk.data(), (uint32_t)chunk.size())) > 0; i++) {
        taken += (uint64_t)rc;
    }
    return taken;
}

}  // namespace

// Bytes sent stay pinned until the peer acknowledges them. A peer that
// acknowledges every flight at once, until cwnd and its window are large,
// and then falls silent: what the connection holds for sending, queued and
// in flight together, stays within twice the buffer however much the
// application offers, and UTCP_Send takes more as soon as the peer
// acknowledges again.
TEST(UtcpApi, BytesInFlightCountTowardTheSendBound)
{
    AllFreed freed;
    ScriptedClock clock;
    constexpr uint32_t kBuffer = 256 * 1024;
    Instance in;
    EndAll end(in);
    UTCP_TCB* h = WideOpen(in, kBuffer);
    const uint16_t port = ntohs(h->key.lport);
    for (int round = 0; round < 10; round++) {
        Offer(h, 64);
        EXPECT_LE(SendHeld(h), 2 * kBuffer + kPacketHeld);
        Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_nxt));
        in.sent().clear();
    }
    // Silent from here; the application offers what it has.
    Offer(h, 64);
    EXPECT_GT(h->snd_nxt - h->snd_una, kBuffer / 2) << "in flight";
    EXPECT_EQ(h->rtx_pinned, RtxCharged(h)) << "the list's count is what it holds";
    EXPECT_LE(SendHeld(h), 2 * kBuffer + kPacketHeld) << "queued and in flight together";
    EXPECT_LE(SendPinned(h), kPinShare * (2 * kBuffer + kPacketHeld)) << "in memory";
    EXPECT_GE(SendHeld(h), 2 * kBuffer - kPacketHeld) << "the application may fill the bound";
    EXPECT_EQ(UTCP_Send(h, "x", 1), -UTCP_EAGAIN);
    // Half of what is in flight acknowledged: the application sends on.
    Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_una + (h->snd_nxt - h->snd_una) / 2));
    EXPECT_EQ(h->rtx_pinned, RtxCharged(h));
    EXPECT_GT(Offer(h, 64), kBuffer / 4);
    EXPECT_LE(SendHeld(h), 2 * kBuffer + kPacketHeld);
    UTCP_Close(h);
}

// Packets handed over whole (UTCP_SendPackets, which queues all it is
// given) leave only while the retransmission list holds less than the
// bound; the rest wait on the send queue and leave as acknowledgements
// free the list. SACK blocks that cover records in part split none once
// the connection holds its bound, so splits add nothing past it either.
TEST(UtcpApi, InFlightStaysWithinTheBoundWhateverIsQueued)
{
    AllFreed freed;
    ScriptedClock clock;
    constexpr uint32_t kBuffer = 64 * 1024;
    Instance in;
    EndAll end(in);
    UTCP_TCB* h = WideOpen(in, kBuffer);
    const uint16_t port = ntohs(h->key.lport);
    h->cc.cwnd = 10000;
    UTCP_PKT_LIST list = {};
    const std::string payload(1448, 'p');
    for (int i = 0; i < 200; i++) {
        MBUF* m = MBUF_CreateFromBuf(UTCP_HEADROOM, payload.data(), (uint32_t)payload.size(), 2);
        ASSERT_NE(m, nullptr);
        m->next = nullptr;
        (list.tail ? list.tail->next : list.head) = m;
        list.tail = m;
        list.count++;
    }
    UTCP_SendPackets(h, &list);
    EXPECT_EQ(h->rtx_pinned, RtxCharged(h));
    EXPECT_LE(RtxCharged(h), 2 * kBuffer + kPacketHeld) << "in flight";
    EXPECT_GT(h->sndq_count, 100u) << "the rest waits";
    const uint32_t first = h->snd_nxt;
    // Parts of every record SACKed (from a third into each): none splits.
    const uint32_t size = h->sndq.head->length;
    const uint16_t records = h->cc.packets_out;
    std::vector<uint8_t> sack = {1, 1, 5, 10};
    for (uint32_t at = h->snd_una + size / 3; at + size < h->snd_nxt; at += 2 * size) {
        std::vector<uint8_t> o = sack;
        for (uint32_t v : {at, at + size}) {
            o.insert(o.end(), {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
        }
        Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_una, "", o));
    }
    EXPECT_EQ(h->cc.packets_out, records) << "no record split past the bound";
    EXPECT_EQ(h->rtx_pinned, RtxCharged(h));
    EXPECT_LE(RtxCharged(h), 2 * kBuffer + kPacketHeld);
    // Everything in flight acknowledged: the queue moves on, within the bound.
    Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_nxt));
    EXPECT_GT(h->snd_nxt, first) << "more left";
    EXPECT_EQ(h->rtx_pinned, RtxCharged(h));
    EXPECT_LE(RtxCharged(h), 2 * kBuffer + kPacketHeld);
    UTCP_Close(h);
}

namespace {

// The writable events a handle got (its user word 0 points at them), each
// answered with a send of 1 KB, and how many of those sends took nothing.
struct Writes {
    uint64_t events = 0;
    uint64_t refused = 0;
    uint64_t taken = 0;
};

void SendOnWritable(UTCP_TCB* h, uint32_t events, uint32_t, void* user[4])
{
    auto* w = static_cast<Writes*>(user[0]);
    if (!w || !(events & EV_WRITE)) {
        return;
    }
    static const std::string kilo(1024, 'k');
    w->events++;
    const int n = UTCP_Send(h, kilo.data(), (uint32_t)kilo.size());
    if (n > 0) {
        w->taken += (uint64_t)n;
    } else {
        w->refused++;
    }
}

// Calls back h with SendOnWritable, counting into w.
void CountWrites(UTCP_TCB* h, Writes* w)
{
    UTCP_SetUserData(h, 0, w);
    UTCP_SetEventCallback(h, SendOnWritable);
    UTCP_SetEvents(h, EV_WRITE);
}

// A connection whose peer acknowledged every flight at once until cwnd
// outgrew the bound, and then fell silent with its window open, while the
// application offered all it could: what is in flight holds the bound.
UTCP_TCB* SilentDownload(Instance& in, From4 from)
{
    std::vector<uint8_t> opts = MssOption(1460);
    opts.insert(opts.end(), {1, 3, 3, 7});
    UTCP_TCB* h = Connected(in, opts, 0xFFFF, from);
    const uint16_t port = ntohs(h->key.lport);
    for (int round = 0; round < 8; round++) {
        Offer(h, 64);
        Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_nxt, "", {}, 0xFFFF, from));
        in.sent().clear();
    }
    Offer(h, 64);
    in.sent().clear();
    return h;
}

}  // namespace

// A handle is reported writable only while a send takes bytes. A genuine
// download and a third party's 100 downloads whose peers fell silent with
// what is in flight holding the bound: through 8 s of ticks, with their
// retransmissions, no handle is called back at all (a writable event that
// met a send that took nothing would count as activity for the
// application, tick after tick, for as long as the retransmission timer
// runs); once the genuine peer acknowledges part of its flight the handle
// is writable again, at the next tick or, when half the bound is free
// after a send found no room, from the acknowledgement itself, and its
// sends take bytes until they have filled the bound again.
TEST(UtcpApi, WritableOnlyWhileASendTakesBytes)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* h = SilentDownload(in, From4{});
    std::vector<UTCP_TCB*> others;
    for (int i = 0; i < 100; i++) {
        others.push_back(SilentDownload(in, From4{kPeer + 1, (uint16_t)(30000 + i)}));
    }
    Writes genuine, third;
    for (UTCP_TCB* c : others) {
        CountWrites(c, &third);
    }
    CountWrites(h, &genuine);
    EXPECT_GT(h->snd_nxt - h->snd_una, 0xFFFFu) << "in flight";
    EXPECT_EQ(UTCP_Send(h, "x", 1), -UTCP_EAGAIN);
    in.Tick(clock, 800);
    EXPECT_GT(h->rtx_tries, 0u) << "the retransmission timer ran";
    EXPECT_EQ(genuine.events, 0u);
    EXPECT_EQ(third.events, 0u) << "the shared tick calls back none of the third party's handles";
    // An eighth of the flight acknowledged: writable at the next tick.
    // Three quarters of it, after a send found no room: writable at once,
    // from the acknowledgement, as a reader is called for data. The events
    // stop again once the sends have filled the bound.
    const uint16_t port = ntohs(h->key.lport);
    Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_una + (h->snd_nxt - h->snd_una) / 8));
    EXPECT_EQ(genuine.events, 0u) << "reported by the tick";
    in.Tick(clock, 1);
    EXPECT_EQ(genuine.events, 1u);
    EXPECT_EQ(genuine.taken, 1024u);
    in.Tick(clock, 200);
    EXPECT_EQ(_utcp_send_room(h), 0u) << "the last send took what the bound left, not all its bytes";
    const uint64_t events = genuine.events;
    Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_una + (h->snd_nxt - h->snd_una) / 4 * 3));
    EXPECT_EQ(genuine.events, events + 1) << "called back by the acknowledgement";
    EXPECT_EQ(genuine.refused, 0u);
    in.Tick(clock, 200);
    EXPECT_GT(genuine.taken, 0xFFFFu / 4) << "writable until the bound is full";
    EXPECT_EQ(genuine.refused, 0u) << "no writable event met a send that took nothing";
    EXPECT_EQ(UTCP_Send(h, "x", 1), -UTCP_EAGAIN) << "the bound is full again";
    EXPECT_EQ(third.events, 0u);
    for (UTCP_TCB* c : others) {
        UTCP_SetEvents(c, 0);
        UTCP_Close(c);
    }
    UTCP_SetEvents(h, 0);
    UTCP_Close(h);
}

// A send that the bound took only in part marks the writer as waiting:
// the acknowledgement that frees half the bound calls it back at once,
// and one that frees less leaves it to the tick.
TEST(UtcpApi, WriterWithoutRoomIsCalledBackByTheAcknowledgement)
{
    struct Case {
        const char* name;
        uint32_t acked_eighths;
        uint64_t events;
        uint8_t fin;   // the peer closes its side with the acknowledgement: CLOSEWAIT still sends
    };
    const Case kCases[] = {{"three quarters acknowledged", 6, 1, 0},
                           {"an eighth acknowledged", 1, 0, 0},
                           {"three quarters acknowledged with the peer's FIN", 6, 1, UTCP_FIN},
                           {"an eighth acknowledged with the peer's FIN", 1, 0, UTCP_FIN}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        AllFreed freed;
        ScriptedClock clock;
        Instance in;
        EndAll end(in);
        UTCP_TCB* h = WideOpen(in, 0xFFFF);
        h->cc.cwnd = 10000;
        const std::string big(1u << 20, 'b');
        const int taken = UTCP_Send(h, big.data(), (uint32_t)big.size());
        ASSERT_GT(taken, 0);
        ASSERT_LT(taken, (int)big.size()) << "the bound took part";
        EXPECT_EQ(h->snd_nxt - h->snd_una, (uint32_t)taken) << "all of it in flight";
        Writes w;
        CountWrites(h, &w);
        const uint32_t acked = (h->snd_nxt - h->snd_una) / 8 * c.acked_eighths;
        Feed(in, Seg(ntohs(h->key.lport), UTCP_ACK | c.fin, Seq(h), h->snd_una + acked));
        EXPECT_EQ(w.events, c.events);
        if (c.fin) {
            EXPECT_EQ(h->state, UTCP_STATE_CLOSEWAIT);
        } else {
            in.Tick(clock, 1);
            EXPECT_GE(w.events, 1u) << "the tick reports it in any case";
        }
        EXPECT_EQ(w.refused, 0u);
        UTCP_SetEvents(h, 0);
        UTCP_Close(h);
    }
}

// What a download moves in a tick when the application writes until the
// stack refuses and the peer acknowledges everything once a tick, with the
// default buffer: the bound counts the bytes of full segments, so the
// smallest MSS moves as much as the largest, and small writes join the
// packet that waits rather than each pinning a cluster in flight. The
// figure is the mean over the last 50 of 100 ticks, against the bound.
TEST(UtcpApi, DownloadsFillTheBoundWhateverTheMssOrTheWrites)
{
    struct Case {
        uint16_t mss;
        uint32_t piece;
        double share;   // of the bound, at least, a tick
    };
    const Case kCases[] = {{536, 16384, 0.75}, {1460, 16384, 0.75}, {536, 100, 0.4}, {1460, 100, 0.4}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "MSS " << c.mss << ", writes of " << c.piece);
        AllFreed freed;
        ScriptedClock clock;
        Instance in;
        EndAll end(in);
        UTCP_TCB* h = WideOpen(in, 0xFFFF);
        h->mss = c.mss;
        const uint16_t port = ntohs(h->key.lport);
        const std::string piece(c.piece, 'd');
        uint32_t una = h->snd_una;
        size_t worst_pinned = 0;
        for (int t = 0; t < 100; t++) {
            if (t == 50) {
                una = h->snd_una;
            }
            for (int i = 0; i < 100000 && UTCP_Send(h, piece.data(), c.piece) > 0; i++) {
            }
            worst_pinned = std::max(worst_pinned, SendPinned(h));
            in.sent().clear();
            Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_nxt));
            in.Tick(clock, 1);
        }
        const double per_tick = (h->snd_una - una) / 50.0;
        const double bound = _utcp_pin_limit(h);
        printf("    MSS %u, writes of %u bytes: %.0f bytes a tick, %.2f of the bound; at most %zu bytes pinned\n",
               c.mss, c.piece, per_tick, per_tick / bound, worst_pinned);
        EXPECT_GE(per_tick, c.share * bound);
        EXPECT_LE(worst_pinned, kPinShare * (bound + kPacketHeld));
        UTCP_Close(h);
    }
}

// Listen or Bind again on a listening or connected handle gives 22, and
// the listener stays in its table once.
TEST(UtcpApi, SecondListenOrBindIsRefused)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* l = Listening(in);
    ASSERT_NE(l, nullptr);
    UTCP_ADDR self = UtcpAddr4(kSelf);
    int32_t refs = l->refcnt;
    EXPECT_EQ(UTCP_Listen(l, 8), 22);
    EXPECT_EQ(UTCP_Bind(l, &self, htons(81)), 22);
    EXPECT_EQ(l->refcnt, refs) << "no second table membership";
    EXPECT_EQ(ntohs(l->key.lport), 80);
    UTCP_TCB* h = Connected(in);
    EXPECT_EQ(UTCP_Listen(h, 4), 22);
    EXPECT_EQ(UTCP_Bind(h, &self, htons(82)), 22);
    UTCP_Close(h);
    UTCP_Close(l);
}

// The error event stays in every mask once one was set.
TEST(UtcpApi, ErrorEventStaysInTheMask)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* h = UTCP_Create(in.ctx(), 2);
    UTCP_SetEvents(h, EV_READ);
    EXPECT_EQ(h->ev_mask & EV_ERROR, (uint32_t)EV_ERROR);
    UTCP_DelEvents(h, EV_ERROR | EV_READ);
    EXPECT_EQ(h->ev_mask & (EV_ERROR | EV_READ), (uint32_t)EV_ERROR);
    UTCP_Close(h);
}


// The lines of a bind name the handle, then the address; a failed one the
// address, then the handle.
TEST(UtcpApi, BindLinesNameHandleAndAddress)
{
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    in.ctx()->log_flags = UTCP_LOG_APP | UTCP_LOG_ERROR;
    LogCapture log;
    UTCP_TCB* a = UTCP_Create(in.ctx(), 2);
    UTCP_TCB* b = UTCP_Create(in.ctx(), 2);
    UTCP_ADDR self = UtcpAddr4(kSelf);
    log.lines.clear();
    ASSERT_EQ(UTCP_Bind(a, &self, htons(80)), 0);
    EXPECT_EQ(UTCP_Bind(b, &self, htons(80)), -3);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Application is binding handle [10.0.0.2/80 --> None] to IPv4 10.0.0.2/80/0.\r\n",
                             "Failed to bind to IPv4 10.0.0.2/80/0 on handle [initial].\r\n",
                         }));
    UTCP_Close(a);
    UTCP_Close(b);
}
