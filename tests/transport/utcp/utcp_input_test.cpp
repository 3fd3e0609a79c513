// The user-space TCP stack's segment input with segments written here:
// what it answers to every kind of segment (RFC 9293 3.10.7, RFC 5961,
// RFC 6093, RFC 3168), the keepalive against a peer that answers, the
// peer's window scale, and the out-of-order queue: bounded by what it pins,
// small segments merged, the SACK report kept in step without walking the
// queue and never reporting what the cumulative ACK covers.
#include "utcp_input.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "utcp_fixture.h"
#include "utcp_fsm.h"
#include "utcp_peer.h"

using namespace utcp_test;
using namespace utcp_peer;
using tarn_test::StreamBytes;

namespace {

// Where a row of the input table starts from.
enum class From {
    kEstablished,   // a connection the stack opened, the peer's ISN 1000
    kCloseWait,     // that connection after the peer's FIN
    kFinWait2,      // that connection closed by the stack, its FIN acknowledged
    kListener,      // a listener on port 80
    kAccepted,      // a connection that the listener accepted, then reset at RCV.NXT
};

struct Start {
    Instance& in;
    UTCP_TCB* h = nullptr;       // the connection, or the listener
    uint16_t port = 80;          // the stack's port
    uint32_t rcv = 0;            // RCV.NXT when the row's segment is made
    uint32_t snd = 0;            // SND.NXT then
};

UTCP_TCB* Accept(Instance& in, UTCP_TCB* l, uint32_t isn, uint16_t sport_unused = 0)
{
    (void)sport_unused;
    in.sent().clear();
    Feed(in, Seg(80, UTCP_SYN, isn, 0, "", MssOption(1460)));
    if (in.sent().empty()) {
        return nullptr;
    }
    Feed(in, Seg(80, UTCP_ACK, isn + 1, in.sent()[0].seq() + 1));
    return UTCP_Accept(l);
}

Start Begin(Instance& in, From from, std::vector<uint8_t> opts = MssOption(1460))
{
    Start st{in};
    if (from == From::kListener || from == From::kAccepted) {
        st.h = Listening(in);
        if (from == From::kAccepted) {
            UTCP_TCB* c = Accept(in, st.h, 7000);
            EXPECT_NE(c, nullptr);
            if (c) {
                st.rcv = c->rcv_nxt;
                st.snd = c->snd_nxt;
                Feed(in, Seg(80, UTCP_RST | UTCP_ACK, st.rcv, st.snd));
                EXPECT_TRUE(c->status & UTCP_ST_DETACHED) << "the reset at RCV.NXT ended it";
                UTCP_Close(c);
            }
        }
        return st;
    }
    st.h = Connected(in, opts);
    st.port = ntohs(st.h->key.lport);
    if (from == From::kCloseWait) {
        Feed(in, Seg(st.port, UTCP_FIN | UTCP_ACK, Seq(st.h), st.h->snd_nxt));
        EXPECT_EQ(st.h->state, UTCP_STATE_CLOSEWAIT);
    }
    if (from == From::kFinWait2) {
        UTCP_Close(st.h);
        Feed(in, Seg(st.port, UTCP_ACK, Seq(st.h), st.h->snd_nxt));
        EXPECT_EQ(st.h->state, UTCP_STATE_FINWAIT2);
    }
    st.rcv = st.h->rcv_nxt;
    st.snd = st.h->snd_nxt;
    return st;
}

// The segment of a row, made from where it starts.
using MakeFn = std::vector<uint8_t> (*)(const Start&);
// The row's own checks after the stack took the segment.
using CheckFn = void (*)(Start&);

struct InputRow {
    const char* name;
    From from;
    MakeFn make;
    uint8_t answer;             // flags of the one segment sent back; 0: nothing
    uint32_t (*answer_seq)(const Start&);
    uint32_t (*answer_ack)(const Start&);
    CheckFn check;
};

uint32_t AtSnd(const Start& st) { return st.snd; }
uint32_t AtRcv(const Start& st) { return st.rcv; }
uint32_t Zero(const Start&) { return 0; }
constexpr uint32_t kStrayAck = 0x5EED1234;
uint32_t Stray(const Start&) { return kStrayAck; }

void StaysEstablished(Start& st)
{
    EXPECT_EQ(st.h->state, UTCP_STATE_ESTABLISHED);
    EXPECT_EQ(st.h->rcv_nxt, st.rcv);
}

}  // namespace

// One table through the segment input: corrupt segments are dropped, every
// unacceptable segment but a RST gets an ACK (RFC 9293 3.10.7.4), a SYN on
// a synchronised connection gets a challenge ACK wherever it lies (RFC 5961
// 4.2), urgent data is delivered in line (RFC 6093), an ECN-setup SYN is
// answered (RFC 3168 6.1.1), a FIN beyond RCV.NXT is not taken in FINWAIT2,
// an acknowledgement that no connection takes gets a RST <SEQ=SEG.ACK>, and
// the peer's window is scaled by the peer's shift.
TEST(UtcpInput, AnswersEverySegment)
{
    AllFreed freed;
    ScriptedClock clock;
    const InputRow rows[] = {
        {"a segment with a bad checksum is dropped", From::kEstablished,
         [](const Start& st) {
             auto p = Seg(st.port, UTCP_ACK | UTCP_PSH, st.rcv, st.snd, "data");
             p.back() ^= 0x40;
             return p;
         },
         0, Zero, Zero,
         [](Start& st) {
             StaysEstablished(st);
             EXPECT_EQ(st.in.ctx()->stats.cksum_err, 1);
             EXPECT_EQ(st.h->rcvq_count, 0u);
         }},
        {"the peer's keepalive probe at RCV.NXT - 1 is answered", From::kEstablished,
         [](const Start& st) { return Seg(st.port, UTCP_ACK, st.rcv - 1, st.snd); }, UTCP_ACK, AtSnd, AtRcv,
         StaysEstablished},
        {"a keepalive probe with one old byte is answered", From::kEstablished,
         [](const Start& st) { return Seg(st.port, UTCP_ACK, st.rcv - 1, st.snd, "k"); }, UTCP_ACK, AtSnd, AtRcv,
         StaysEstablished},
        {"a SYN at RCV.NXT gets a challenge ACK", From::kEstablished,
         [](const Start& st) { return Seg(st.port, UTCP_SYN, st.rcv, 0, "", MssOption(1460)); }, UTCP_ACK, AtSnd,
         AtRcv, StaysEstablished},
        {"a SYN inside the window gets a challenge ACK", From::kEstablished,
         [](const Start& st) { return Seg(st.port, UTCP_SYN, st.rcv + 100, 0); }, UTCP_ACK, AtSnd, AtRcv,
         StaysEstablished},
        {"a SYN below the window gets a challenge ACK", From::kEstablished,
         [](const Start& st) { return Seg(st.port, UTCP_SYN, st.rcv - 100, 0); }, UTCP_ACK, AtSnd, AtRcv,
         StaysEstablished},
        {"urgent data is delivered in line", From::kEstablished,
         [](const Start& st) { return Seg(st.port, UTCP_ACK | UTCP_PSH | 0x20, st.rcv, st.snd, "!more"); }, 0, Zero,
         Zero,
         [](Start& st) {
             EXPECT_EQ(st.h->rcv_nxt, st.rcv + 5);
             EXPECT_EQ(Read(st.h), "!more");
         }},
        {"the peer's FIN sent again in CLOSEWAIT is answered", From::kCloseWait,
         [](const Start& st) { return Seg(st.port, UTCP_FIN | UTCP_ACK, st.rcv - 1, st.snd); }, UTCP_ACK, AtSnd,
         AtRcv, [](Start& st) { EXPECT_EQ(st.h->state, UTCP_STATE_CLOSEWAIT); }},
        {"a FIN beyond RCV.NXT in FINWAIT2 is not taken", From::kFinWait2,
         [](const Start& st) { return Seg(st.port, UTCP_FIN | UTCP_ACK, st.rcv + 100, st.snd); }, UTCP_ACK, AtSnd,
         AtRcv,
         [](Start& st) {
             EXPECT_EQ(st.h->state, UTCP_STATE_FINWAIT2);
             EXPECT_EQ(st.h->rcv_nxt, st.rcv);
         }},
        {"data beyond RCV.NXT in FINWAIT2 is not acknowledged", From::kFinWait2,
         [](const Start& st) { return Seg(st.port, UTCP_ACK, st.rcv + 100, st.snd, "late"); }, UTCP_ACK, AtSnd,
         AtRcv, [](Start& st) { EXPECT_EQ(st.h->rcv_nxt, st.rcv); }},
        {"an ECN-setup SYN is answered at once", From::kListener,
         [](const Start&) { return Seg(80, UTCP_SYN | 0x40 | 0x80, 5000, 0, "", MssOption(1460)); },
         UTCP_SYN | UTCP_ACK, nullptr, [](const Start&) { return 5001u; }, nullptr},
        {"a stray ACK to a listener gets a RST", From::kListener,
         [](const Start&) { return Seg(80, UTCP_ACK, 5000, kStrayAck); }, UTCP_RST, Stray, Zero, nullptr},
        {"a stray FIN to a listener gets a RST", From::kListener,
         [](const Start&) { return Seg(80, UTCP_FIN | UTCP_ACK, 5000, kStrayAck); }, UTCP_RST, Stray, Zero,
         nullptr},
        {"data after a reset ended the connection gets a RST", From::kAccepted,
         [](const Start& st) { return Seg(80, UTCP_ACK | UTCP_PSH, st.rcv, st.snd, "more"); }, UTCP_RST, AtSnd, Zero,
         [](Start& st) { EXPECT_EQ(UTCP_Accept(st.h), nullptr) << "no connection from a reset's leftovers"; }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Instance in;
        EndAll end(in);
        Start st = Begin(in, r.from);
        ASSERT_NE(st.h, nullptr);
        in.sent().clear();
        Feed(in, r.make(st));
        if (!r.answer) {
            EXPECT_TRUE(in.sent().empty()) << "nothing sent back";
        } else {
            ASSERT_EQ(in.sent().size(), 1u);
            const Segment& a = in.sent()[0];
            EXPECT_EQ(a.flags(), r.answer);
            if (r.answer_seq) {
                EXPECT_EQ(a.seq(), r.answer_seq(st));
            }
            EXPECT_EQ(a.ack(), r.answer_ack(st));
        }
        if (r.check) {
            r.check(st);
        }
        UTCP_Close(st.h);
    }
}

// The stack's keepalive against a peer that answers: every answer, which
// moves nothing, clears the probe count, so the connection lives on however
// many probes go out; without answers it ends after the count.
TEST(UtcpInput, AnsweredKeepaliveProbesClearTheCount)
{
    AllFreed freed;
    ScriptedClock clock;
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answered" : "silent peer");
        Instance in;
        EndAll end(in);
        UTCP_TCB* h = Connected(in);
        EventLog log;
        Watch watch(&log, h, EV_ERROR);
        uint16_t params[3] = {1, 1, 2};   // idle 1 s, 1 s apart, 2 probes
        ASSERT_EQ(UTCP_SetOpt(h, UTCP_OPTION_KEEPALIVE_PARAMS, sizeof(params), params), 0);
        uint8_t on = 1;
        ASSERT_EQ(UTCP_SetOpt(h, UTCP_OPTION_KEEPALIVE, 1, &on), 0);
        in.sent().clear();
        int probes = 0;
        for (int tick = 0; tick < 1000 && !(h->status & UTCP_ST_ERROR); tick++) {
            in.Tick(clock);
            for (size_t i = 0; i < in.sent().size(); i++) {
                const Segment& s = in.sent()[i];
                if (s.flags() == UTCP_ACK && s.seq() == h->snd_nxt - 1 && s.data_len() == 0) {
                    probes++;
                    EXPECT_EQ(h->probes, answer ? 1u : (uint32_t)probes);
                    if (answer) {
                        Feed(in, Seg(ntohs(h->key.lport), UTCP_ACK, Seq(h), h->snd_nxt));
                        EXPECT_EQ(h->probes, 0u) << "the answer cleared the count";
                    }
                }
            }
            in.sent().clear();
        }
        if (answer) {
            EXPECT_GE(probes, 8) << "probed every second";
            EXPECT_FALSE(h->status & UTCP_ST_ERROR) << "a live peer keeps its connection";
        } else {
            EXPECT_EQ(probes, 2);
            EXPECT_TRUE(h->status & UTCP_ST_ERROR) << "given up after the probes";
            EXPECT_EQ(in.ctx()->stats.timeouts[2], 1);
        }
        UTCP_Close(h);
    }
}

// The peer's window is scaled by the shift the peer announced: a window of
// 1000 with scale 7 lets 128,000 bytes go out, whatever this side's own
// scale.
TEST(UtcpInput, PeerWindowIsScaledByThePeersShift)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    std::vector<uint8_t> opts = MssOption(1000);
    opts.insert(opts.end(), {1, 3, 3, 7});
    UTCP_TCB* h = Connected(in, opts);
    ASSERT_TRUE(h->opt & UTCP_OPT_WS);
    EXPECT_EQ(h->snd_wscale, 7);
    EXPECT_NE(h->rcv_wscale, 7) << "the two shifts differ, so that mixing them up shows";
    h->mss = 1000;   // segments that fill the window exactly
    h->cc.cwnd = 1000;
    Feed(in, Seg(ntohs(h->key.lport), UTCP_ACK, Seq(h), h->snd_nxt, "", {}, 1000));
    EXPECT_EQ(h->peer_wnd, 128000u);
    uint32_t buffer = 1u << 20;
    ASSERT_EQ(UTCP_SetOpt(h, UTCP_OPTION_BUFFER, 4, &buffer), 0);
    std::string big(200000, 'w');
    ASSERT_EQ(UTCP_Send(h, big.data(), (int)big.size()), (int)big.size());
    EXPECT_EQ(h->snd_nxt - h->snd_una, 128000u) << "in flight: the whole window";
    UTCP_Close(h);
}

// ---- The out-of-order queue and the SACK report ----

namespace {

// A connection of the stack with a receive buffer of `buffer` bytes, the
// peer's segments placed by their offset from its first RCV.NXT.
struct Receiver {
    explicit Receiver(uint32_t buffer) : h(Connected(in)), port(ntohs(h->key.lport)), base(Seq(h))
    {
        EXPECT_EQ(UTCP_SetOpt(h, UTCP_OPTION_BUFFER, 4, &buffer), 0);
    }
    ~Receiver() { UTCP_Close(h); }
    std::vector<uint8_t> At(uint32_t off, const std::string& data, uint8_t flags = UTCP_ACK) const
    {
        return Seg(port, flags, base + off, h->snd_nxt, data);
    }
    int Feed(uint32_t off, const std::string& data, uint8_t flags = UTCP_ACK)
    {
        return utcp_peer::Feed(in, At(off, data, flags));
    }

    Instance in;
    EndAll end{in};
    UTCP_TCB* h;
    uint16_t port;
    uint32_t base;
};

// The SACK blocks of a segment the stack sent.
std::vector<std::pair<uint32_t, uint32_t>> Blocks(const Segment& s)
{
    std::vector<uint8_t> o = s.options();
    UTCP_OPTIONS opt = {};
    _utcp_parse_options(o.data(), (uint32_t)o.size(), 0, &opt);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < opt.sack_count; i++) {
        out.emplace_back(Segment::Get32(opt.sack + 8 * i), Segment::Get32(opt.sack + 8 * i + 4));
    }
    return out;
}

// Every block of every segment sent lies above that segment's ACK.
void NoBlockAtOrBelowTheAck(const std::vector<Segment>& sent)
{
    for (const Segment& s : sent) {
        for (const auto& [l, r] : Blocks(s)) {
            EXPECT_GT((int32_t)(l - s.ack()), 0) << "block " << l << ".." << r << " at ACK " << s.ack();
            EXPECT_GT((int32_t)(r - l), 0);
        }
    }
}

double ThreadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

}  // namespace

// A peer that sends one byte at a time with a gap after each, inside a 4 MB
// window: what the queue pins stays within twice the receive buffer (the
// queue's own count agrees with what it holds), the segments beyond are
// dropped, and every segment is answered with the duplicate ACK.
TEST(UtcpInput, OneByteFloodIsBoundedByWhatItPins)
{
    AllFreed freed;
    ScriptedClock clock;
    constexpr uint32_t kBuffer = 4u << 20;
    Receiver r(kBuffer);
    constexpr uint32_t kSegments = 6000;
    size_t most = 0;
    for (uint32_t k = 0; k < kSegments; k++) {
        r.in.sent().clear();
        r.Feed(2 + 2 * k, "x");
        ASSERT_EQ(r.in.sent().size(), 1u) << "segment " << k << " answered";
        EXPECT_EQ(r.in.sent()[0].ack(), r.base);
        most = std::max(most, OooHeld(r.h));
        if (k % 500 == 0) {
            EXPECT_EQ(r.h->ooo_pinned, OooHeld(r.h)) << "the queue's count is what it holds";
        }
    }
    EXPECT_LE(most, 2u * kBuffer) << "at most twice the buffer";
    EXPECT_GT(r.h->ooo_count, 1000u) << "a good part of the flood was kept";
    EXPECT_LT(r.h->ooo_count, kSegments) << "the rest was dropped";
    EXPECT_EQ(r.h->rcv_nxt, r.base);
}

// The work for one segment does not grow with the queue: a flood of
// one-byte segments with gaps, in a window that lets the queue grow to
// 20,000 runs, costs about as much CPU for its last thousand segments as
// for its first thousand.
TEST(UtcpInput, WorkPerSegmentDoesNotGrowWithTheQueue)
{
    ScriptedClock clock;
    Receiver r(64u << 20);
    constexpr uint32_t kSegments = 20000, kPhase = 1000;
    r.in.ctx()->output = [](UTCPCTX*, MBUF* m, UTCP_TCB*, void*) {
        MBUF_Destroy(m);
        return 0;
    };
    // Every packet is made before the clock starts, so that the heap does
    // not grow while it runs: the queue keeps the packets it is given.
    std::vector<MBUF*> segs;
    for (uint32_t k = 0; k < kSegments; k++) {
        segs.push_back(MbufOf(r.At(2 + 2 * k, "x")));
    }
    double first = 0, last = 0;
    for (uint32_t k = 0; k < kSegments; k++) {
        double t0 = ThreadCpuSeconds();
        UTCPCTX_Input(r.in.ctx(), segs[k], nullptr);
        double t = ThreadCpuSeconds() - t0;
        first += k < kPhase ? t : 0;
        last += k >= kSegments - kPhase ? t : 0;
    }
    EXPECT_EQ(r.h->ooo_count, kSegments) << "all of them kept";
    EXPECT_LT(last, 3 * first) << "first " << first << " s, last " << last << " s";
}

// One-byte segments that continue each other share clusters: three
// thousand of them behind a hole make one run in two clusters, and once the
// hole is filled the bytes arrive in order; in-order bytes that follow go
// into the room of the receive queue's last packet.
TEST(UtcpInput, SmallSegmentsShareClusters)
{
    AllFreed freed;
    ScriptedClock clock;
    Receiver r(1u << 20);
    std::string stream = StreamBytes(0, 4001, 5);
    for (uint32_t k = 1; k <= 3000; k++) {
        r.Feed(k, stream.substr(k, 1));
    }
    EXPECT_EQ(r.h->ooo_count, 1u);
    EXPECT_LE(OooHeld(r.h), 3u * (MBUF_CLUSTER_SIZE + 256)) << "a cluster per 2 KB, not per byte";
    r.Feed(0, stream.substr(0, 1));
    EXPECT_EQ(r.h->ooo_count, 0u);
    EXPECT_EQ(r.h->ooo_pinned, 0u);
    EXPECT_EQ(r.h->rcv_nxt, r.base + 3001);
    for (uint32_t k = 3001; k <= 4000; k++) {
        r.Feed(k, stream.substr(k, 1));
    }
    EXPECT_LE(r.h->rcvq_count, 3u) << "in-order bytes share the queue's clusters";
    EXPECT_EQ(Read(r.h), stream);
}

// A run longer than an IPv4 packet carries is delivered whole once the
// hole before it is filled.
TEST(UtcpInput, LongRunIsDeliveredWhole)
{
    AllFreed freed;
    ScriptedClock clock;
    Receiver r(4u << 20);
    constexpr uint32_t kSeg = 1000, kSegs = 150;
    std::string stream = StreamBytes(0, kSeg * (kSegs + 1), 9);
    for (uint32_t k = 1; k <= kSegs; k++) {
        r.Feed(k * kSeg, stream.substr(k * kSeg, kSeg));
    }
    ASSERT_EQ(r.h->ooo_count, 1u);
    r.Feed(0, stream.substr(0, kSeg));
    EXPECT_EQ(r.h->rcv_nxt, r.base + (uint32_t)stream.size());
    EXPECT_TRUE(Read(r.h) == stream) << "byte-exact";
}

// A segment ahead of RCV.NXT is kept only up to the window's end, and its
// FIN beyond it is not kept: the SACK report never claims bytes that the
// window may not hold.
TEST(UtcpInput, OutOfOrderDataIsHeldToTheWindow)
{
    AllFreed freed;
    ScriptedClock clock;
    Receiver r(1000);
    std::string stream = StreamBytes(0, 1500, 4);
    r.Feed(500, stream.substr(500), UTCP_ACK | UTCP_FIN);
    ASSERT_EQ(r.h->sack.count, 1u);
    EXPECT_EQ(r.h->sack.block[0][0], r.base + 500);
    EXPECT_EQ(r.h->sack.block[0][1], r.base + 1000) << "no byte beyond the window, no FIN";
    r.Feed(0, stream.substr(0, 500));
    EXPECT_EQ(r.h->state, UTCP_STATE_ESTABLISHED);
    EXPECT_EQ(Read(r.h), stream.substr(0, 1000));
}

// The report follows the runs (RFC 2018): the run that the latest segment
// went into first, then the others as they were reported; a segment that
// joins two runs makes one block of them; as the hole fills, no ACK reports
// a block at or below its cumulative ACK, not even one sent while the
// queue drains into a window that closes.
TEST(UtcpInput, SackReportFollowsTheRuns)
{
    AllFreed freed;
    ScriptedClock clock;
    struct Step {
        uint32_t from, to;   // offsets from the hole
        std::vector<std::pair<uint32_t, uint32_t>> report;   // after it, offsets
    };
    const Step kSteps[] = {
        {100, 200, {{100, 200}}},
        {300, 400, {{300, 400}, {100, 200}}},
        {500, 600, {{500, 600}, {300, 400}, {100, 200}}},
        {200, 300, {{100, 400}, {500, 600}}},
        {150, 250, {{100, 400}, {500, 600}}},
        {0, 100, {{500, 600}}},
        {400, 500, {}},
    };
    for (uint32_t buffer : {1u << 20, 400u}) {
        SCOPED_TRACE(buffer);
        Receiver r(buffer);
        std::string stream = StreamBytes(0, 600, 3);
        std::vector<Segment> all;
        for (const Step& st : kSteps) {
            SCOPED_TRACE(st.from);
            r.in.sent().clear();
            r.Feed(st.from, stream.substr(st.from, st.to - st.from));
            all.insert(all.end(), r.in.sent().begin(), r.in.sent().end());
            if (buffer > 600) {
                std::vector<std::pair<uint32_t, uint32_t>> got;
                for (uint32_t i = 0; i < r.h->sack.count; i++) {
                    got.emplace_back(r.h->sack.block[i][0] - r.base, r.h->sack.block[i][1] - r.base);
                }
                EXPECT_EQ(got, st.report);
            }
        }
        EXPECT_FALSE(all.empty());
        NoBlockAtOrBelowTheAck(all);
    }
}

// ---- SYN cookies against blind guesses ----

// A listener answering with cookies (its backlog full) takes no connection
// from 2^17 blind answers of a spoofed address, though each copies the top
// byte of a cookie the attacker was given for its own SYN and guesses the
// rest. The secret is fixed, so that the run is the same every time.
TEST(UtcpInput, BlindCookieGuessesGetNoConnection)
{
    AllFreed freed;
    ScriptedClock clock;
    const uint8_t key[16] = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    UTCP_SetSecret(key);
    Instance in;
    EndAll end(in);
    UTCP_TCB* l = Listening(in);
    ASSERT_NE(l, nullptr);
    for (uint16_t p = 0; p < 4; p++) {
        Feed(in, Seg(80, UTCP_SYN, 100 + p, 0, "", MssOption(1460), 0xFFFF, From4{kPeer, (uint16_t)(6000 + p)}));
    }
    ASSERT_EQ(l->listen->half_open_count, 4);
    in.sent().clear();
    Feed(in, Seg(80, UTCP_SYN, 4242, 0, "", MssOption(1460)));
    ASSERT_EQ(in.sent().size(), 1u);
    const uint32_t given = in.sent()[0].seq();   // a cookie: no record stays
    EXPECT_EQ(l->listen->half_open_count, 4);

    std::mt19937 rng(20240612);
    const From4 spoofed{0x0A090909, 7777};
    constexpr uint32_t kGuesses = 1u << 17;
    uint32_t refused = 0;
    for (uint32_t i = 0; i < kGuesses; i++) {
        uint32_t guess = (given & 0xFF000000) | (rng() & 0xFFFFFF);
        in.sent().clear();
        Feed(in, Seg(80, UTCP_ACK, 9000, guess + 1, "", {}, 0xFFFF, spoofed));
        refused += in.sent().size() == 1 && in.sent()[0].flags() == UTCP_RST;
    }
    EXPECT_EQ(UTCP_Accept(l), nullptr) << "no guess made a connection";
    EXPECT_GT(refused, 0u) << "stray answers get a RST";
    EXPECT_LE(refused, 10u) << "at most ten RSTs in one tick of the clock";
    UTCP_Close(l);
}
