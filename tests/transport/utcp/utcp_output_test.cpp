/*
 * Tests of the stack's output path. Each test builds an Instance under a ScriptedClock, most often
 * with an established handle, then sets its state and counters by hand or queues data. It calls
 * the output functions while holding the TCB lock and checks the segments the instance captured in
 * sent(), along with counters, timers and log lines. Table-driven tests give each case a fresh
 * Instance and end it with CloseNow, so no case sees another's handle. The one exception is the
 * checksum test, which reuses a handle and empties it between cases.
 */
#include "utcp_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utcp_budget.h"
#include "utcp_fixture.h"

using namespace utcp_test;
using Bytes = std::vector<uint8_t>;

namespace {

// Data segments are recognised by exactly these flags, both in DataSent and in Count(kData). A
// segment with any other flags, such as FIN|ACK, is not counted as data.
constexpr uint8_t kData = UTCP_PSH | UTCP_ACK;

// The output functions run only between _utcp_tcb_lock and _utcp_tcb_unlock, so this helper wraps
// _utcp_try_send in that pair.
void TrySend(UTCP_TCB* h)
{
    _utcp_tcb_lock(h);
    _utcp_try_send(h);
    _utcp_tcb_unlock(h);
}

// The data of every data segment sent, in order, with its sequence number.
std::vector<std::pair<uint32_t, Bytes>> DataSent(Instance& in)
{
    std::vector<std::pair<uint32_t, Bytes>> v;
    for (const auto& s : in.sent()) {
        if (s.flags() == kData) {
            // The payload is the last data_len() bytes of the captured segment, so no IP or TCP
            // header length or options need to be parsed here.
            v.push_back({s.seq(), Bytes(s.bytes.end() - s.data_len(), s.bytes.end())});
        }
    }
    return v;
}

// Puts n segments of 10 bytes on the retransmission list with these flags.
void Outstanding(UTCP_TCB* h, const std::vector<uint16_t>& flags)
{
    // Each segment starts at snd_nxt, which then advances by 10, so the i-th segment's sequence
    // number is first + 10*i. The cc counters are raised in step with each flag, as if the stack
    // had set them.
    for (uint16_t f : flags) {
        UTCP_SEG* s = _utcp_seg_new(h->snd_nxt);
        s->mbuf = MbufOf(Pattern(10, (uint8_t)h->snd_nxt));
        s->flags = f;
        _utcp_list_append(&h->rtx_list, &s->link);
        h->rtx_pinned += _utcp_seg_pinned(s);
        h->cc.packets_out++;
        h->cc.lost += (f & UTCP_SEG_LOST) != 0;
        h->cc.sacked += (f & UTCP_SEG_SACKED) != 0;
        h->cc.retrans += (f & UTCP_SEG_RETRANS) != 0;
        h->snd_nxt += 10;
    }
}

}  // namespace

TEST(UtcpOutput, CongestionWindowBoundsWhatLeaves)
{
    ScriptedClock clock;
    struct Case {
        uint16_t cwnd, out, lost, sacked, retrans;
        uint16_t in_flight;
        size_t leave;   // of 5 queued packets
    };
    // The expected in_flight is out - lost - sacked + retrans, and leave is cwnd - in_flight,
    // capped at the 5 queued packets. For the first case, 10 - 2 - 1 + 0 = 7 packets are in
    // flight, so 10 - 7 = 3 may leave. For the fourth, 2 + 1 = 3 are in flight and a cwnd of 4
    // leaves room for 1.
    const Case kCases[] = {
        {10, 10, 2, 1, 0, 7, 3},
        {10, 0, 0, 0, 0, 0, 5},
        {10, 10, 0, 0, 0, 10, 0},
        {4, 2, 0, 0, 1, 3, 1},
        {2, 1, 2, 0, 0, 0xFFFF, 0},   // more lost than out: 16-bit arithmetic wraps
    };
    for (const auto& c : kCases) {
        Instance in;
        UTCP_TCB* h = in.Established();
        h->cc.cwnd = c.cwnd;
        h->cc.packets_out = c.out;
        h->cc.lost = c.lost;
        h->cc.sacked = c.sacked;
        h->cc.retrans = c.retrans;
        EXPECT_EQ(_cc_in_flight(&h->cc), c.in_flight);
        for (int i = 0; i < 5; i++) {
            Instance::Queue(h, Pattern(100));
        }
        TrySend(h);
        EXPECT_EQ(in.Count(kData), c.leave) << c.cwnd << "/" << c.out;
        // Each packet that leaves is taken off the send queue, so the count drops by exactly the
        // number sent.
        EXPECT_EQ(h->sndq_count, 5 - c.leave);
        EXPECT_EQ(in.ctx()->stats.tx_data, (int32_t)c.leave);
        Instance::CloseNow(h);
    }
}

// A queued packet larger than the segment size (the MSS shrank after it was
// queued, or the application queued a large buffer) is cut at the head of
// the queue and leaves in segments, instead of blocking the queue.
TEST(UtcpOutput, OversizePacketIsSplitBeforeSending)
{
    ScriptedClock clock;
    struct Case {
        uint16_t mss;
        bool ts;
        size_t len;
        std::vector<uint32_t> sizes;
    };
    // With timestamps on, 12 bytes of option space come out of each segment: 1000 - 12 = 988 bytes
    // of data, so 3000 bytes become 3 × 988 + 36. Without options, 5000 bytes become 3 × 1460 +
    // 620.
    const Case kCases[] = {
        {1000, false, 3500, {1000, 1000, 1000, 500}},
        {1000, true, 3000, {988, 988, 988, 36}},
        {536, false, 536, {536}},
        {1460, false, 5000, {1460, 1460, 1460, 620}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.len);
        Instance in;
        UTCP_TCB* h = in.Established(c.mss);
        if (c.ts) {
            h->opt |= UTCP_OPT_TS;
        }
        Bytes data = Pattern(c.len);
        Instance::Queue(h, data);
        TrySend(h);
        auto sent = DataSent(in);
        ASSERT_EQ(sent.size(), c.sizes.size());
        Bytes joined;
        // Established() starts snd_nxt at 1000, so the first segment carries sequence number 1000
        // and each later one follows the sizes before it.
        uint32_t seq = 1000;
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(sent[i].first, seq);
            EXPECT_EQ(sent[i].second.size(), c.sizes[i]);
            seq += c.sizes[i];
            joined.insert(joined.end(), sent[i].second.begin(), sent[i].second.end());
        }
        EXPECT_EQ(joined, data);
        EXPECT_EQ(h->snd_nxt, 1000 + c.len);
        EXPECT_EQ(h->sndq_count, 0u);
        EXPECT_EQ(h->cc.packets_out, c.sizes.size());
        Instance::CloseNow(h);
    }
}

TEST(UtcpOutput, PeerWindowBoundsWhatLeaves)
{
    ScriptedClock clock;
    struct Case {
        const char* name;
        uint32_t peer_wnd;
        uint32_t in_flight;
        std::vector<size_t> queued;
        size_t leave;
        bool window_line;
    };
    // With a window of 250, the third 100-byte packet would bring the total to 300, so it waits
    // and the stop line is logged. With exactly 300 bytes of room, 100 + 200 fit and nothing
    // waits, so no line appears. An empty packet still leaves when the window is used up, and it
    // counts as a data segment.
    const Case kCases[] = {
        {"room for two of three", 250, 0, {100, 100, 100}, 2, true},
        {"window used up by data in flight", 100, 100, {10}, 0, true},
        {"an empty packet goes out with the window used up", 100, 100, {0, 10}, 1, true},
        {"exactly the room", 300, 0, {100, 200}, 2, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Instance in;
        in.ctx()->log_flags = UTCP_LOG_APP;
        LogCapture log;
        UTCP_TCB* h = in.Established(1460, c.peer_wnd);
        // Advancing snd_nxt without sending anything makes that many bytes count as in flight
        // against the peer's window.
        h->snd_nxt += c.in_flight;
        for (size_t n : c.queued) {
            Instance::Queue(h, Pattern(n));
        }
        _utcp_tcb_lock(h);
        _utcp_send_queued(h);
        _utcp_tcb_unlock(h);
        EXPECT_EQ(in.Count(kData), c.leave);
        bool logged = false;
        for (const auto& l : log.lines) {
            logged |= l.find("window size is not enough. Stopped sending packet.\r\n") != std::string::npos;
        }
        EXPECT_EQ(logged, c.window_line);
        // The retransmission timer is armed in every case, including when nothing left.
        EXPECT_EQ(h->rtx_kind, UTCP_RTX_RETRANSMIT) << "armed, to probe a closed window too";
        Instance::CloseNow(h);
    }
}

TEST(UtcpOutput, RetransmissionTimerArmedWhenTheFirstDataLeaves)
{
    ScriptedClock clock;
    for (uint32_t rto : {300u, 6400u, 12000u}) {
        Instance in;
        UTCP_TCB* h = in.Established();
        h->rto = rto;
        Instance::Queue(h, Pattern(10));
        TrySend(h);
        EXPECT_EQ(h->rtx_kind, UTCP_RTX_RETRANSMIT);
        // The timer's remaining time is the RTO capped at 6400 ticks, plus one. An RTO of 300
        // gives 301, while 6400 and 12000 both give 6401.
        EXPECT_EQ(VCLOCK_GetRemain(in.ctx()->clock, &h->rtx_timer), std::min(rto, 6400u) + 1);
        // The data segment carries an ACK, so it also records rcv_nxt as the last acknowledgement
        // sent.
        EXPECT_EQ(h->last_ack_sent, h->rcv_nxt);
        Instance::CloseNow(h);
    }
}

TEST(UtcpOutput, AcknowledgementsAndTheDelayedAck)
{
    ScriptedClock clock;
    Instance in;
    UTCP_TCB* h = in.Established();
    // The first piece of new data only arms the delayed ACK. The second is acknowledged at once,
    // which clears the flag and releases the delayed-ACK list's reference. An ACK, FIN or RST sent
    // while an ACK is owed also clears it. Count matches flags exactly, so the FIN|ACK and RST|ACK
    // segments are not among the two ACKs.
    _utcp_tcb_lock(h);
    EXPECT_EQ(_utcp_delay_ack(h), 0) << "nothing owed";
    EXPECT_FALSE(h->opt & UTCP_OPT_DELACK);
    h->rcv_nxt += 100;
    EXPECT_EQ(_utcp_delay_ack(h), 0);
    EXPECT_TRUE(h->opt & UTCP_OPT_DELACK) << "the first new segment arms it";
    EXPECT_EQ(in.sent().size(), 0u);
    h->rcv_nxt += 100;
    EXPECT_EQ(_utcp_delay_ack(h), 0);
    EXPECT_EQ(in.Count(UTCP_ACK), 1u) << "the second is acknowledged at once";
    EXPECT_FALSE(h->opt & UTCP_OPT_DELACK);
    EXPECT_EQ(in.sent().back().ack(), h->rcv_nxt);
    EXPECT_EQ(h->refcnt, 1) << "the delayed-ACK list let go";

    h->rcv_nxt += 10;
    _utcp_delay_ack(h);
    EXPECT_EQ(_utcp_send_ack(h), 0);
    EXPECT_FALSE(h->opt & UTCP_OPT_DELACK);
    for (uint8_t flags : {UTCP_FIN | UTCP_ACK, UTCP_RST | UTCP_ACK}) {
        h->rcv_nxt += 10;
        _utcp_delay_ack(h);
        EXPECT_EQ(flags & UTCP_FIN ? _utcp_send_fin(h) : _utcp_send_rst(h), 0);
        EXPECT_FALSE(h->opt & UTCP_OPT_DELACK);
        EXPECT_EQ(h->last_ack_sent, h->rcv_nxt);
        EXPECT_EQ(in.sent().back().flags(), flags);
    }
    EXPECT_EQ(h->refcnt, 1);
    // After 20 ticks no further ACK leaves, because every pending delayed ACK has already been
    // cleared by a segment that was sent.
    in.Tick(clock, 20);
    EXPECT_EQ(in.Count(UTCP_ACK), 2u) << "no delayed ACK left to fire";
    _utcp_tcb_unlock(h);
    Instance::CloseNow(h);
}

TEST(UtcpOutput, SynCarriesTheStoredPayload)
{
    ScriptedClock clock;
    Instance in;
    UTCP_TCB* h = in.Handle(0x0A000001, 1234, 0x0A000002, 80);
    h->mss = 536;
    h->snd_nxt = 777;
    uint8_t record[40];
    memset(record, 0x5A, sizeof(record));
    // Bytes 4 to 7 of the record hold its own length, 40, in host order.
    uint32_t len = sizeof(record);
    memcpy(record + 4, &len, 4);
    h->syn_payload = _utcp_blob_new(h, record);
    _utcp_tcb_lock(h);
    EXPECT_EQ(_utcp_send_syn(h), 0);
    _utcp_tcb_unlock(h);
    ASSERT_EQ(in.sent().size(), 1u);
    const Segment& s = in.sent()[0];
    EXPECT_EQ(s.flags(), UTCP_SYN);
    EXPECT_EQ(s.seq(), 777u);
    // The SYN uses one sequence number however much payload it carries, so snd_nxt goes from 777
    // to 778 even with 40 data bytes.
    EXPECT_EQ(h->snd_nxt, 778u);
    EXPECT_EQ(s.data_len(), sizeof(record));
    EXPECT_EQ(Bytes(s.bytes.end() - sizeof(record), s.bytes.end()), Bytes(record, record + sizeof(record)));
    EXPECT_EQ((s.ip()[2] << 8 | s.ip()[3]), (int)s.bytes.size());
    MBUF* m = MbufOf(s.bytes);
    // The checksum is verified only on a buffer marked with family 2; the checksum test shows that
    // an unmarked buffer passes unchecked.
    _utcp_pkt_set_family(m, 2);
    EXPECT_EQ(_utcp_verify_checksum(in.ctx(), m, s.bytes.data(), s.tcp()), 0);
    MBUF_Destroy(m);
    Instance::CloseNow(h);
}

TEST(UtcpOutput, RetransmissionByState)
{
    ScriptedClock clock;
    struct Case {
        const char* name;
        uint8_t state;
        bool timer_armed;
        std::vector<uint8_t> flags;   // what leaves
    };
    const Case kCases[] = {
        {"SYNSENT repeats its SYN", UTCP_STATE_SYNSENT, false, {UTCP_SYN}},
        {"SYNRECEIVED repeats its SYN-ACK", UTCP_STATE_SYNRECEIVED, false, {UTCP_SYN | UTCP_ACK}},
        {"FINWAIT1 repeats its FIN", UTCP_STATE_FINWAIT1, false, {UTCP_FIN | UTCP_ACK}},
        {"LASTACK repeats its FIN", UTCP_STATE_LASTACK, false, {UTCP_FIN | UTCP_ACK}},
        {"no FIN while the timer runs", UTCP_STATE_CLOSING, true, {}},
        {"ESTABLISHED with nothing lost", UTCP_STATE_ESTABLISHED, false, {}},
        {"TIMEWAIT sends nothing", UTCP_STATE_TIMEWAIT, false, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Instance in;
        UTCP_TCB* h = in.Established();
        h->state = c.state;
        // snd_nxt sits one past 5000, so a retransmitted SYN or FIN must reuse 5000, and
        // retransmission must leave snd_nxt unchanged.
        h->snd_nxt = 5001;   // the SYN or FIN took 5000
        _utcp_tcb_lock(h);
        if (c.timer_armed) {
            _utcp_rtx_timer_arm(h);
        }
        _utcp_retransmit(h);
        _utcp_tcb_unlock(h);
        std::vector<uint8_t> flags;
        for (const auto& s : in.sent()) {
            flags.push_back(s.flags());
            EXPECT_EQ(s.seq(), 5000u) << "its original sequence number";
        }
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(h->snd_nxt, 5001u);
        Instance::CloseNow(h);
    }
}

TEST(UtcpOutput, LostSegmentsAndHoles)
{
    ScriptedClock clock;
    constexpr uint16_t L = UTCP_SEG_LOST, S = UTCP_SEG_SACKED, R = UTCP_SEG_RETRANS;
    struct Case {
        const char* name;
        std::vector<uint16_t> flags;
        uint32_t recovery_index;   // recovery point after this many segments
        bool sack;
        std::vector<uint32_t> lost_resent;   // indexes
        std::vector<uint32_t> hole;          // index resent by one hole call
    };
    // A lost segment is resent only if it lies below the recovery point and has not already been
    // retransmitted. A hole is the first segment below the last SACKed one that has been neither
    // SACKed nor retransmitted, and it exists only with the SACK option on. In "all lost" the hole
    // call resends index 0 alone.
    const Case kCases[] = {
        {"all lost", {L, L, L}, 3, true, {0, 1, 2}, {0}},
        {"lost before the recovery point only", {L, L, L}, 2, true, {0, 1}, {0}},
        {"retransmitted ones wait", {L | R, L, 0}, 3, true, {1}, {}},
        {"hole below the last SACKed", {R, 0, S, 0}, 4, true, {}, {1}},
        {"no hole without SACK", {R, 0, S, 0}, 4, false, {}, {}},
        {"nothing SACKed: no hole", {R, 0, 0}, 3, true, {}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        for (bool hole : {false, true}) {
            Instance in;
            UTCP_TCB* h = in.Established();
            // A window of 20 is larger than any case's count of outstanding segments, so the
            // congestion window never limits what is resent.
            h->cc.cwnd = 20;
            if (!c.sack) {
                h->opt &= ~UTCP_OPT_SACK;
            }
            uint32_t first = h->snd_nxt;
            Outstanding(h, c.flags);
            // With recovery_index 2, the recovery point is the third segment's sequence number, so
            // only segments 0 and 1 lie below it.
            h->recovery = first + 10 * c.recovery_index;
            _utcp_tcb_lock(h);
            hole ? _utcp_retransmit_hole(h) : _utcp_retransmit_lost(h);
            _utcp_tcb_unlock(h);
            std::vector<uint32_t> resent;
            for (const auto& s : DataSent(in)) {
                resent.push_back((s.first - first) / 10);
            }
            EXPECT_EQ(resent, hole ? c.hole : c.lost_resent) << (hole ? "hole" : "lost");
            size_t before = (size_t)std::count_if(c.flags.begin(), c.flags.end(), [](uint16_t f) { return (f & R) != 0; });
            // Every segment resent here raises cc.retrans by one, on top of the segments that
            // already carried the RETRANS flag.
            EXPECT_EQ(h->cc.retrans, before + resent.size());
            h->cc = {};
            Instance::CloseNow(h);
        }
    }
}

// The checksum test reads the whole chain of blocks of a received packet.
TEST(UtcpOutput, ChecksumOfReceivedSegments)
{
    ScriptedClock clock;
    Instance in;
    in.ctx()->log_flags = UTCP_LOG_ERROR;
    LogCapture log;
    UTCP_TCB* h = in.Established(9000);
    struct Case {
        const char* name;
        size_t data;
        uint32_t first_block_at;   // where the packet starts in its first cluster
        int corrupt_at;            // byte flipped, -1 none
        bool mark_ipv4;
        int rc;
    };
    // A first_block_at of 1990 places the 3040-byte segment near the end of the first cluster, so
    // its bytes run on into later blocks. Byte 2500 lies in the data and byte 25 in the TCP
    // header. An unmarked buffer is not checked, so even a flipped byte passes.
    const Case kCases[] = {
        {"one block", 100, 0, -1, true, 0},
        {"spread over three blocks", 3000, 1990, -1, true, 0},
        {"odd lengths at block edges", 2049, 1991, -1, true, 0},
        {"a flipped byte in the second block", 3000, 1990, 2500, true, -1},
        {"a flipped header byte", 100, 0, 25, true, -1},
        {"not marked IPv4: passes", 100, 0, 25, false, 0},
    };
    int errors = 0;
    // The handle is shared by all cases. Trimming the retransmission list and setting snd_una to
    // snd_nxt after each case leaves nothing outstanding for the next one.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Instance::Queue(h, Pattern(c.data));
        TrySend(h);
        Bytes seg = in.sent().back().bytes;
        if (c.corrupt_at >= 0) {
            seg[(size_t)c.corrupt_at] ^= 0x40;
        }
        MBUF* m = MbufOf(seg, c.first_block_at);
        if (c.mark_ipv4) {
            _utcp_pkt_set_family(m, 2);
        }
        uint32_t first_len = 0;
        const uint8_t* p = _utcp_mbuf_first(m, &first_len);
        // The TCP header is taken to start 20 bytes into the first block, so that block must hold
        // both headers.
        ASSERT_GE(first_len, 40u);
        EXPECT_EQ(_utcp_verify_checksum(in.ctx(), m, p, p + 20), c.rc);
        errors += c.rc != 0;
        MBUF_Destroy(m);
        _utcp_rtx_trim(100000, h);
        h->snd_una = h->snd_nxt;
    }
    EXPECT_EQ(in.ctx()->stats.cksum_err, errors);
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "Checksum error, drop the packet.\r\n"), errors);
    Instance::CloseNow(h);
}

TEST(UtcpOutput, WithoutAnOutputCallback)
{
    ScriptedClock clock;
    Instance in;
    in.ctx()->output = nullptr;
    in.ctx()->log_flags = UTCP_LOG_ERROR;
    LogCapture log;
    UTCP_TCB* h = in.Established();
    _utcp_tcb_lock(h);
    // Without an output callback, the send fails with -34 and logs exactly one error line.
    EXPECT_EQ(_utcp_send_ack_now(h), -34);
    _utcp_tcb_unlock(h);
    EXPECT_EQ(log.lines, std::vector<std::string>{"output func not set.\r\n"});
    Instance::CloseNow(h);
}

TEST(UtcpOutput, OutputStartsAnRttMeasurement)
{
    ScriptedClock clock;
    Instance in;
    UTCP_TCB* h = in.Established();
    Instance::Queue(h, Pattern(10));
    TrySend(h);
    // Output starts an RTT measurement at the current time, on the sequence number of the first
    // byte sent.
    EXPECT_EQ(h->rtt_start, (uint32_t)clock.now());
    EXPECT_EQ(h->rtt_seq, 1000u);
    clock.AdvanceTicks(5);
    Instance::Queue(h, Pattern(10));
    TrySend(h);
    EXPECT_EQ(h->rtt_seq, 1000u) << "one measurement at a time";
    // Clearing rtt_start frees the measurement, so the third send would start a new one, except
    // that cc.state 1 blocks it.
    h->rtt_start = 0;
    h->cc.state = 1;
    Instance::Queue(h, Pattern(10));
    TrySend(h);
    EXPECT_EQ(h->rtt_start, 0u) << "none in loss recovery";
    Instance::CloseNow(h);
}

TEST(UtcpOutput, PacketDumpLine)
{
    ScriptedClock clock(777);
    Instance in;
    in.ctx()->log_flags = UTCP_LOG_DUMP;
    LogCapture log;
    UTCP_TCB* h = in.Established();
    // Turning timestamps off leaves a bare 20-byte header, so the total length is 40. The dump
    // shows seq 0x3e8 (1000) and ack 0x1388 (5000) from Established().
    h->opt &= ~UTCP_OPT_TS;
    h->rcv_wnd = 4096;
    _utcp_tcb_lock(h);
    _utcp_send_ack_now(h);
    _utcp_tcb_unlock(h);
    ASSERT_EQ(log.lines.size(), 1u);
    char want[512];
    // The checksum is read back from the captured segment because it depends on the local port,
    // which the stack chooses.
    snprintf(want, sizeof(want),
             "Output packet: Time: 777, total length=40\r\n"
             "  TCP: 10.0.0.1/%hu -> 10.0.0.2/80\r\n"
             "       seq=0x000003e8, ack=0x00001388, flag=A\r\n"
             "       win=4096, checksum=0x%04x, headlen=20, datalen=0.\r\n",
             ntohs(h->key.lport), (unsigned)(in.sent()[0].tcp()[16] << 8 | in.sent()[0].tcp()[17]));
    EXPECT_EQ(log.lines[0], want);
    Instance::CloseNow(h);
}
