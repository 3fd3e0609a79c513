// The user-space TCP stack's segment input with segments written here:
// what it answers to every kind of segment (RFC 9293 3.10.7, RFC 5961,
// RFC 6093, RFC 3168), the keepalive against a peer that answers, the
// peer's window scale, and the out-of-order queue: bounded by what it pins,
// small segments merged, the SACK report kept in step without walking the
// queue and never reporting what the cumulative ACK covers.
#include "utcp_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "utcp_fixture.h"
#include "utcp_fsm.h"
#include "utcp_ooo.h"
#include "utcp_peer.h"

using namespace utcp_test;
using namespace utcp_peer;
using tarn_test::StreamBytes;

namespace {

// Where a row of the input table starts from.
enum class From {
    kEstablished,   // a connection the stack opened, the peer's ISN 1000
    kCloseWait,     // that connection after the peer's FIN
    kFinWait1,      // that connection closed by the stack, its FIN not acknowledged
    kFinWait2,      // that connection closed by the stack, its FIN acknowledged
    kFinOwed,       // closed by the stack with data queued for a closed window
    kListener,      // a listener on port 80
    kAccepted,      // a connection that the listener accepted, then reset at RCV.NXT
};

struct Start {
    Instance& in;
    UTCP_TCB* h = nullptr;       // the connection, or the listener
    uint16_t port = 80;          // the stack's port
    uint32_t rcv = 0;            // RCV.NXT when the row's segment is made
    uint32_t snd = 0;            // SND.NXT then
    UTCP_KEY key = {};           // the connection's
    bool app_closed = false;     // the application closed the handle already
};

UTCP_TCB* Accept(Instance& in, UTCP_TCB* l, uint32_t isn)
{
    uint32_t theirs = SynToListener(in, isn);
    if (!theirs) {
        return nullptr;
    }
    Feed(in, Seg(80, UTCP_ACK, isn + 1, theirs + 1));
    return UTCP_Accept(l);
}

// The peer's ACK that completes the handshake its SYN with ISN 7000 began
// (the stack's ISN isn): the connection is accepted, then it and the
// listener are closed.
void CompleteAndClose(Instance& in, UTCP_TCB* l, uint32_t isn)
{
    Feed(in, Seg(80, UTCP_ACK, 7001, isn + 1));
    UTCP_TCB* a = UTCP_Accept(l);
    EXPECT_NE(a, nullptr) << "the handshake completes";
    if (a) {
        UTCP_Close(a);
    }
    UTCP_Close(l);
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
    st.h = Connected(in, opts, from == From::kFinOwed ? 0 : 0xFFFF);
    st.port = ntohs(st.h->key.lport);
    st.key = st.h->key;
    st.app_closed = from == From::kFinWait1 || from == From::kFinWait2 || from == From::kFinOwed;
    if (from == From::kCloseWait) {
        Feed(in, Seg(st.port, UTCP_FIN | UTCP_ACK, Seq(st.h), st.h->snd_nxt));
        EXPECT_EQ(st.h->state, UTCP_STATE_CLOSEWAIT);
    }
    if (from == From::kFinOwed) {
        EXPECT_EQ(UTCP_Send(st.h, "queued", 6), 6);
    }
    if (st.app_closed) {
        UTCP_Close(st.h);
    }
    if (from == From::kFinWait2) {
        Feed(in, Seg(st.port, UTCP_ACK, Seq(st.h), st.h->snd_nxt));
        EXPECT_EQ(st.h->state, UTCP_STATE_FINWAIT2);
    }
    if (from == From::kFinOwed) {
        EXPECT_TRUE(st.h->status & UTCP_ST_FIN_OWED);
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
    EXPECT_EQ(st.h->ooo_count, 0u) << "nothing kept out of order";
    EXPECT_EQ(Read(st.h), "") << "nothing delivered";
}

// The connection left the instance's tables (read through the table, since
// the record of a handle that the application closed is gone with it).
void Ended(Start& st)
{
    EXPECT_EQ(UTCPCTX_FindConn(st.in.ctx(), &st.key), nullptr) << "the connection ended";
    if (!st.app_closed) {
        EXPECT_TRUE(st.h->status & UTCP_ST_ERROR) << "the application learnt of it";
    }
}

// A segment from the peer to the connection of a row.
std::vector<uint8_t> At(const Start& st, uint8_t flags, int64_t seq_off, uint32_t ack, const std::string& data = "")
{
    return Seg(st.port, flags, st.rcv + (uint32_t)seq_off, ack, data);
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
        {"data beyond RCV.NXT in FINWAIT2 is not acknowledged: a RST", From::kFinWait2,
         [](const Start& st) { return Seg(st.port, UTCP_ACK, st.rcv + 100, st.snd, "late"); }, UTCP_RST, AtSnd,
         Zero, Ended},
        {"an ECN-setup SYN is answered at once", From::kListener,
         [](const Start&) { return Seg(80, UTCP_SYN | 0x40 | 0x80, 5000, 0, "", MssOption(1460)); },
         UTCP_SYN | UTCP_ACK, nullptr, [](const Start&) { return 5001u; }, nullptr},
        {"a stray ACK to a listener gets a RST", From::kListener,
         [](const Start&) { return Seg(80, UTCP_ACK, 5000, kStrayAck); }, UTCP_RST, Stray, Zero, nullptr},
        {"a stray FIN to a listener gets a RST", From::kListener,
         [](const Start&) { return Seg(80, UTCP_FIN | UTCP_ACK, 5000, kStrayAck); }, UTCP_RST, Stray, Zero,
         nullptr},
        // Without the ACK bit nothing is taken (RFC 9293 3.10.7.4, fifth
        // check), at RCV.NXT or ahead of it, whatever the ACK field holds.
        {"a FIN without ACK at RCV.NXT is dropped with its data", From::kEstablished,
         [](const Start& st) { return At(st, UTCP_FIN, 0, st.snd, "EVIL"); }, 0, Zero, Zero, StaysEstablished},
        {"a FIN without ACK ahead of RCV.NXT is dropped", From::kEstablished,
         [](const Start& st) { return At(st, UTCP_FIN, 100, st.snd, "EVIL"); }, 0, Zero, Zero, StaysEstablished},
        {"data without ACK is dropped", From::kEstablished,
         [](const Start& st) { return At(st, UTCP_PSH, 0, st.snd, "EVIL"); }, 0, Zero, Zero, StaysEstablished},
        // The acknowledgement must lie in SND.UNA - MAX.SND.WND .. SND.NXT
        // (RFC 5961 5.2), else a challenge ACK.
        {"data with an ACK 2^30 behind SND.UNA gets a challenge ACK", From::kEstablished,
         [](const Start& st) { return At(st, UTCP_ACK | UTCP_PSH, 0, st.snd - (1u << 30), "EVIL"); }, UTCP_ACK, AtSnd,
         AtRcv, StaysEstablished},
        {"data with an ACK one below SND.UNA - MAX.SND.WND gets a challenge ACK", From::kEstablished,
         [](const Start& st) { return At(st, UTCP_ACK | UTCP_PSH, 0, st.snd - st.h->max_snd_wnd - 1, "EVIL"); },
         UTCP_ACK, AtSnd, AtRcv, StaysEstablished},
        {"data with an ACK one past SND.NXT gets a challenge ACK", From::kEstablished,
         [](const Start& st) { return At(st, UTCP_ACK | UTCP_PSH, 0, st.snd + 1, "EVIL"); }, UTCP_ACK, AtSnd, AtRcv,
         StaysEstablished},
        {"data with an ACK at SND.UNA - MAX.SND.WND is taken", From::kEstablished,
         [](const Start& st) { return At(st, UTCP_ACK | UTCP_PSH, 0, st.snd - st.h->max_snd_wnd, "data"); }, 0, Zero,
         Zero,
         [](Start& st) {
             EXPECT_EQ(st.h->max_snd_wnd, 0xFFFFu);
             EXPECT_EQ(Read(st.h), "data");
         }},
        // A RST at RCV.NXT ends the connection in CLOSEWAIT too, and
        // whatever other flags it carries.
        {"a RST at RCV.NXT in CLOSEWAIT ends the connection", From::kCloseWait,
         [](const Start& st) { return At(st, UTCP_RST, 0, 0); }, 0, Zero, Zero, Ended},
        {"RST|PSH|ACK at RCV.NXT ends the connection", From::kEstablished,
         [](const Start& st) { return At(st, UTCP_RST | UTCP_PSH | UTCP_ACK, 0, st.snd); }, 0, Zero, Zero, Ended},
        {"RST|FIN at RCV.NXT ends the connection", From::kEstablished,
         [](const Start& st) { return At(st, UTCP_RST | UTCP_FIN, 0, 0); }, 0, Zero, Zero, Ended},
        {"RST|SYN at RCV.NXT ends the connection", From::kEstablished,
         [](const Start& st) { return At(st, UTCP_RST | UTCP_SYN, 0, 0); }, 0, Zero, Zero, Ended},
        {"RST|SYN inside the window gets a challenge ACK", From::kEstablished,
         [](const Start& st) { return At(st, UTCP_RST | UTCP_SYN, 1, 0); }, UTCP_ACK, AtSnd, AtRcv,
         StaysEstablished},
        // New data after the application closed gets a RST <SEQ=SEG.ACK>
        // and ends the connection (RFC 1122 4.2.2.13); data sent again
        // does not.
        {"data in FINWAIT1 gets a RST", From::kFinWait1,
         [](const Start& st) { return At(st, UTCP_ACK | UTCP_PSH, 0, st.snd, "late"); }, UTCP_RST, AtSnd, Zero,
         Ended},
        {"data in FINWAIT2 gets a RST", From::kFinWait2,
         [](const Start& st) { return At(st, UTCP_ACK | UTCP_PSH, 0, st.snd, "late"); }, UTCP_RST, AtSnd, Zero,
         Ended},
        {"data with its FIN owed gets a RST", From::kFinOwed,
         [](const Start& st) { return At(st, UTCP_ACK | UTCP_PSH, 0, st.snd, "late"); }, UTCP_RST, AtSnd, Zero,
         Ended},
        {"data sent again in FINWAIT2 is answered, no RST", From::kFinWait2,
         [](const Start& st) { return At(st, UTCP_ACK, -4, st.snd, "late"); }, UTCP_ACK, AtSnd, AtRcv,
         [](Start& st) { EXPECT_EQ(UTCPCTX_FindConn(st.in.ctx(), &st.key), st.h); }},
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
        if (!st.app_closed) {
            UTCP_Close(st.h);
        }
    }
}

// The stack's keepalive against a peer that answers: every answer, which
// moves nothing, clears the probe count, so the connection lives on however
// many probes go out; without answers it ends after the count, and a third
// party's segments that are not taken (a RST out of the window, an ACK out
// of range, a segment beyond the window, each second) change nothing: the
// dead peer is found at the same tick.
TEST(UtcpInput, OnlyAcceptableSegmentsKeepAConnectionAlive)
{
    AllFreed freed;
    ScriptedClock clock;
    enum Peer { kAnswers, kSilent, kSilentUnderSpoofing };
    int silent_end = -1;
    for (Peer peer : {kAnswers, kSilent, kSilentUnderSpoofing}) {
        SCOPED_TRACE(peer);
        Instance in;
        EndAll end(in);
        UTCP_TCB* h = Connected(in);
        uint16_t port = ntohs(h->key.lport);
        EventLog log;
        Watch watch(&log, h, EV_ERROR);
        uint16_t params[3] = {1, 1, 2};   // idle 1 s, 1 s apart, 2 probes
        ASSERT_EQ(UTCP_SetOpt(h, UTCP_OPTION_KEEPALIVE_PARAMS, sizeof(params), params), 0);
        uint8_t on = 1;
        ASSERT_EQ(UTCP_SetOpt(h, UTCP_OPTION_KEEPALIVE, 1, &on), 0);
        in.sent().clear();
        int probes = 0, tick = 0;
        for (; tick < 1000 && !(h->status & UTCP_ST_ERROR); tick++) {
            in.Tick(clock);
            if (peer == kSilentUnderSpoofing && tick % 100 == 50) {
                Feed(in, Seg(port, UTCP_RST, Seq(h) + 0x40000000, 0));
                Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_nxt + 1000));
                Feed(in, Seg(port, UTCP_ACK, Seq(h) + 0x40000000, h->snd_nxt));
            }
            for (size_t i = 0; i < in.sent().size(); i++) {
                const Segment& s = in.sent()[i];
                if (s.flags() == UTCP_ACK && s.seq() == h->snd_nxt - 1 && s.data_len() == 0) {
                    probes++;
                    EXPECT_EQ(h->probes, peer == kAnswers ? 1u : (uint32_t)probes);
                    if (peer == kAnswers) {
                        Feed(in, Seg(port, UTCP_ACK, Seq(h), h->snd_nxt));
                        EXPECT_EQ(h->probes, 0u) << "the answer cleared the count";
                    }
                }
            }
            in.sent().clear();
        }
        if (peer == kAnswers) {
            EXPECT_GE(probes, 8) << "probed every second";
            EXPECT_FALSE(h->status & UTCP_ST_ERROR) << "a live peer keeps its connection";
        } else {
            EXPECT_EQ(probes, 2);
            EXPECT_TRUE(h->status & UTCP_ST_ERROR) << "given up after the probes";
            EXPECT_EQ(in.ctx()->stats.timeouts[2], 1);
            if (peer == kSilent) {
                silent_end = tick;
            } else {
                EXPECT_EQ(tick, silent_end) << "found dead when no third party sends";
            }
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

// The work for one segment grows no more than with the logarithm of the
// queue: with 20,000 runs queued (one-byte segments with gaps), a
// segment's place is found in about log n steps wherever it falls, in the
// first hole or in the last, for the first thousand segments of the flood
// as for its last.
TEST(UtcpInput, WorkPerSegmentDoesNotGrowWithTheQueue)
{
    AllFreed freed;
    ScriptedClock clock;
    Receiver r(64u << 20);
    constexpr uint32_t kSegments = 20000, kPhase = 1000;
    r.in.ctx()->output = [](UTCPCTX*, MBUF* m, UTCP_TCB*, void*) {
        MBUF_Destroy(m);
        return 0;
    };
    auto steps_at = [&](uint32_t off) {
        uint32_t steps = 0;
        _utcp_ooo_before(r.h, r.base + off, &steps);
        return steps;
    };
    uint64_t first = 0, last = 0;
    for (uint32_t k = 0; k < kSegments; k++) {
        uint32_t off = 2 + 2 * k;
        if (k < kPhase) {
            first += steps_at(off);
        } else if (k >= kSegments - kPhase) {
            last += steps_at(off);
        }
        r.Feed(off, "x");
    }
    ASSERT_EQ(r.h->ooo_count, kSegments) << "all of them kept";
    // log2(20,000) is about 14: a search takes about that many steps on
    // average (a treap's depth is 1.4 log2 n on average), where a list
    // walked from its head takes 20,000.
    EXPECT_LE(first / kPhase, 3 * 10u) << "steps a segment for the first thousand";
    EXPECT_LE(last / kPhase, 3 * 15u) << "steps a segment for the last thousand";
    const uint32_t kBound = 4 * 15;
    struct Place {
        const char* name;
        uint32_t off;
    };
    const Place kPlaces[] = {
        {"the first hole", 3},
        {"the middle", kSegments + 1},
        {"the last hole", 2 * kSegments - 1},
        {"behind the last run", 2 * kSegments + 5},
        {"before the first run", 1},
    };
    for (const Place& p : kPlaces) {
        SCOPED_TRACE(p.name);
        EXPECT_LE(steps_at(p.off), kBound);
        r.Feed(p.off, "y");
    }
    EXPECT_EQ(r.h->ooo_count, kSegments - 2) << "three holes filled, one run added behind the last";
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
// rest; each is answered with a RST, as any segment that finds no
// connection is. The secret is fixed, so that the run is the same every
// time.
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
    EXPECT_EQ(refused, kGuesses) << "every stray answer gets its RST";
    UTCP_Close(l);
}

// ---- What a third party who knows the four addresses can send ----

namespace {

std::vector<uint8_t> TsOption(uint32_t tsval, uint32_t tsecr)
{
    std::vector<uint8_t> o = {1, 1, 8, 10};
    for (uint32_t v : {tsval, tsecr}) {
        o.insert(o.end(), {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
    }
    return o;
}

std::vector<uint8_t> SackOption(const std::vector<std::pair<uint32_t, uint32_t>>& blocks)
{
    std::vector<uint8_t> o = {1, 1, 5, (uint8_t)(2 + 8 * blocks.size())};
    for (const auto& [l, r] : blocks) {
        for (uint32_t v : {l, r}) {
            o.insert(o.end(), {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
        }
    }
    return o;
}

// A connection of the stack with timestamps in use, TS.Recent tsval.
UTCP_TCB* ConnectedWithTs(Instance& in, uint32_t tsval)
{
    std::vector<uint8_t> opts = MssOption(1460);
    for (uint8_t b : TsOption(tsval, 1)) {
        opts.push_back(b);
    }
    UTCP_TCB* h = Connected(in, opts);
    EXPECT_TRUE(h->opt & UTCP_OPT_TS);
    EXPECT_EQ(h->ts_recent, tsval);
    return h;
}

// How far the data segments sent reach past `from` (resent bytes count
// once).
uint32_t SentUpTo(const std::vector<Segment>& sent, uint32_t from)
{
    uint32_t most = 0;
    for (const Segment& s : sent) {
        if (s.data_len()) {
            most = std::max(most, s.seq() + s.data_len() - from);
        }
    }
    return most;
}

}  // namespace

// PAWS (RFC 7323 5.3): with timestamps in use, a segment whose TSval is
// older than TS.Recent is an old duplicate, dropped and answered with an
// ACK, and the new segment at the same place is delivered; a TSval equal to
// TS.Recent is taken, and an older one again once TS.Recent has gone 24
// days without an update.
TEST(UtcpInput, PawsDropsOldDuplicates)
{
    AllFreed freed;
    ScriptedClock clock;
    constexpr uint32_t kRecent = 0x80000010;   // the peer's clock near the wrap of 2^31
    struct Case {
        const char* name;
        uint32_t tsval;
        uint64_t idle_s;
        bool taken;
    };
    const Case kCases[] = {
        {"one older than TS.Recent", kRecent - 1, 0, false},
        {"2^31 - 1 older", kRecent - 0x7FFFFFFF, 0, false},
        {"equal to TS.Recent", kRecent, 0, true},
        {"newer", kRecent + 1000, 0, true},
        {"older, TS.Recent idle a second short of 24 days", kRecent - 1, 24 * 86400 - 1, false},
        {"older, TS.Recent idle 24 days", kRecent - 1, 24 * 86400, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Instance in;
        EndAll end(in);
        UTCP_TCB* h = ConnectedWithTs(in, kRecent);
        clock.AdvanceSeconds(c.idle_s);
        uint16_t port = ntohs(h->key.lport);
        in.sent().clear();
        Feed(in, Seg(port, UTCP_ACK | UTCP_PSH, Seq(h), h->snd_nxt, "OLD!", TsOption(c.tsval, 1)));
        if (c.taken) {
            EXPECT_EQ(Read(h), "OLD!");
        } else {
            ASSERT_EQ(in.sent().size(), 1u) << "answered";
            EXPECT_EQ(in.sent()[0].flags(), UTCP_ACK);
            EXPECT_EQ(in.sent()[0].ack(), Seq(h));
            Feed(in, Seg(port, UTCP_ACK | UTCP_PSH, Seq(h), h->snd_nxt, "NEW!", TsOption(kRecent, 1)));
            EXPECT_EQ(Read(h), "NEW!") << "the new segment in place of the old duplicate";
        }
        UTCP_Close(h);
    }
}

// A SYN on a half-open connection changes nothing that the first SYN set
// up: one with another ISN and MSS 1 gets a challenge ACK, not a SYN-ACK;
// the first SYN sent again gets the same SYN-ACK; the handshake completes
// with the first SYN's MSS.
TEST(UtcpInput, SynInSynReceivedChangesNothing)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* l = Listening(in);
    ASSERT_NE(l, nullptr);
    const uint32_t isn = SynToListener(in, 7000);
    ASSERT_NE(isn, 0u);
    UTCP_KEY key = {};
    const uint32_t self = htonl(kSelf), peer = htonl(kPeer);
    memcpy(key.laddr, &self, 4);
    memcpy(key.raddr, &peer, 4);
    key.lport = htons(80);
    key.rport = htons(kPeerPort);
    UTCP_TCB* c = _utcp_listen_find_child(l->listen, &key);
    ASSERT_NE(c, nullptr);
    const uint16_t mss = c->mss;   // the listener's own, below the SYN's 1460
    ASSERT_GT(mss, 64);
    struct Step {
        const char* name;
        uint32_t seq;
        uint16_t mss;
        uint8_t answer;
    };
    const Step kSteps[] = {
        {"another ISN with MSS 1", 9999, 1, UTCP_ACK},
        {"the first ISN with MSS 64", 7000, 64, UTCP_SYN | UTCP_ACK},
        {"the ISN before the first", 6999, 1, UTCP_ACK},
    };
    for (const Step& st : kSteps) {
        SCOPED_TRACE(st.name);
        in.sent().clear();
        Feed(in, Seg(80, UTCP_SYN, st.seq, 0, "", MssOption(st.mss)));
        ASSERT_EQ(in.sent().size(), 1u);
        const Segment& a = in.sent()[0];
        EXPECT_EQ(a.flags(), st.answer);
        EXPECT_EQ(a.seq(), st.answer == UTCP_ACK ? isn + 1 : isn);
        EXPECT_EQ(a.ack(), 7001u);
        EXPECT_EQ(c->mss, mss) << "what the first SYN set up stands";
        EXPECT_EQ(c->state, UTCP_STATE_SYNRECEIVED);
    }
    Feed(in, Seg(80, UTCP_ACK, 7001, isn + 1));
    UTCP_TCB* a = UTCP_Accept(l);
    ASSERT_EQ(a, c);
    EXPECT_EQ(a->mss, mss);
    UTCP_Close(a);
    UTCP_Close(l);
}

// The first SYN sent again on a half-open connection gets its SYN-ACK at
// once, whatever other SYNs drew before it: twenty SYNs with other ISNs in
// one second spend the connection's ten answers, and the genuine one is
// still answered; those that follow it in the same second are not.
TEST(UtcpInput, RepeatedSynIsAnsweredWhateverOthersDrew)
{
    AllFreed freed;
    ScriptedClock clock;
    clock.AdvanceTicks(100 - clock.now() % 100);
    Instance in;
    EndAll end(in);
    UTCP_TCB* l = Listening(in);
    ASSERT_NE(l, nullptr);
    const uint32_t isn = SynToListener(in, 7000);
    ASSERT_NE(isn, 0u);
    in.sent().clear();
    for (uint32_t i = 0; i < 20; i++) {
        Feed(in, Seg(80, UTCP_SYN, 9000 + 1000 * i, 0, "", MssOption(1460)));
    }
    EXPECT_EQ(in.Count(UTCP_ACK), 10u) << "the connection's answers for the second";
    in.sent().clear();
    Feed(in, Seg(80, UTCP_SYN, 7000, 0, "", MssOption(1460)));
    ASSERT_EQ(in.sent().size(), 1u) << "the SYN-ACK again";
    EXPECT_EQ(in.sent()[0].flags(), UTCP_SYN | UTCP_ACK);
    EXPECT_EQ(in.sent()[0].seq(), isn);
    EXPECT_EQ(in.sent()[0].ack(), 7001u);
    in.sent().clear();
    Feed(in, Seg(80, UTCP_SYN, 99999, 0, "", MssOption(1460)));
    EXPECT_TRUE(in.sent().empty()) << "another ISN still finds the budget spent";
    CompleteAndClose(in, l, isn);
}

// Replays of the first SYN on a half-open connection (one who saw it sends
// it again and again) draw one SYN-ACK in 500 ms, as Linux answers for a
// request socket: a thousand in one tick draw one, none is answered until
// 50 ticks after that one, and the client's own SYN sent again a second
// later is answered at once; from tick 0 of the stack's clock (a clock a
// driver starts) as from any other.
TEST(UtcpInput, ReplayedSynIsAnsweredOnceInHalfASecond)
{
    struct Step {
        const char* name;
        uint64_t after;   // ticks after the step before
        int replays;
        size_t synacks;
    };
    const Step kSteps[] = {
        {"a thousand replays in one tick", 0, 1000, 1},
        {"49 ticks after the answer", 49, 1, 0},
        {"50 ticks after it", 1, 1000, 1},
        {"the client's own, a second later", 100, 1, 1},
        {"the same tick again", 0, 1, 0},
    };
    for (uint64_t start : {0ull, 1ull, 100000ull}) {
        SCOPED_TRACE(start);
        AllFreed freed;
        ScriptedClock clock(start);
        Instance in;
        EndAll end(in);
        UTCP_TCB* l = Listening(in);
        ASSERT_NE(l, nullptr);
        const uint32_t isn = SynToListener(in, 7000);
        ASSERT_NE(isn, 0u);
        for (const Step& st : kSteps) {
            SCOPED_TRACE(st.name);
            clock.AdvanceTicks(st.after);
            in.sent().clear();
            for (int i = 0; i < st.replays; i++) {
                Feed(in, Seg(80, UTCP_SYN, 7000, 0, "", MssOption(1460)));
            }
            EXPECT_EQ(in.Count(UTCP_SYN | UTCP_ACK), st.synacks);
            EXPECT_EQ(in.sent().size(), st.synacks) << "nothing else answers them";
            for (const Segment& a : in.sent()) {
                EXPECT_EQ(a.seq(), isn);
                EXPECT_EQ(a.ack(), 7001u);
            }
        }
        CompleteAndClose(in, l, isn);
    }
}

// A delayed ACK leaves within its 100 ms whatever other connections owe: a
// third party's 6,000 connections, each owed an ACK for a byte that came
// in the same tick as a genuine peer's segment and before it, and the
// genuine peer all have theirs in the tick the delay ends.
TEST(UtcpInput, DelayedAckLeavesWhateverOthersOwe)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    constexpr size_t kOwn = 6000;
    const From4 genuine = {0x0A000009, 443};
    std::vector<UTCP_TCB*> own;
    own.reserve(kOwn);
    for (size_t i = 0; i < kOwn; i++) {
        own.push_back(Connected(in));
    }
    UTCP_TCB* victim = Connected(in, MssOption(1460), 0xFFFF, genuine);
    in.sent().clear();
    for (UTCP_TCB* h : own) {
        Feed(in, Seg(ntohs(h->key.lport), UTCP_ACK | UTCP_PSH, Seq(h), h->snd_nxt, "b"));
    }
    Feed(in, Seg(ntohs(victim->key.lport), UTCP_ACK | UTCP_PSH, Seq(victim), victim->snd_nxt, "req", {}, 0xFFFF,
                 genuine));
    ASSERT_TRUE(in.sent().empty()) << "every ACK delayed";
    const uint64_t at = clock.now();
    in.Tick(clock, UTCP_DELACK_TICKS - 1);
    EXPECT_TRUE(in.sent().empty());
    in.Tick(clock, 1);
    EXPECT_EQ(in.Count(UTCP_ACK), kOwn + 1) << "all in the tick their delay ends";
    size_t victims = 0;
    for (const Segment& s : in.sent()) {
        if (s.tcb == victim) {
            victims++;
            EXPECT_EQ(s.ack(), Seq(victim));
            EXPECT_EQ(s.tick - at, UTCP_DELACK_TICKS);
        }
    }
    EXPECT_EQ(victims, 1u);
    UTCP_Close(victim);
    for (UTCP_TCB* h : own) {
        UTCP_Close(h);
    }
}

// The RST that answers data after the application closed leaves whatever
// segments of unknown connections came before it in the same tick: fifty
// strays each get their RST, and so does the data.
TEST(UtcpInput, DataAfterCloseGetsItsResetWhateverStraysCame)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    Start st = Begin(in, From::kFinWait2);
    ASSERT_NE(st.h, nullptr);
    in.sent().clear();
    for (uint16_t i = 0; i < 50; i++) {
        Feed(in, Seg(9, UTCP_ACK, 1, kStrayAck + i, "", {}, 0xFFFF, From4{kPeer, (uint16_t)(20000 + i)}));
    }
    EXPECT_EQ(in.Count(UTCP_RST), 50u) << "every stray answered";
    in.sent().clear();
    Feed(in, At(st, UTCP_ACK | UTCP_PSH, 0, st.snd, "late"));
    ASSERT_EQ(in.sent().size(), 1u);
    EXPECT_EQ(in.sent()[0].flags(), UTCP_RST);
    EXPECT_EQ(in.sent()[0].seq(), st.snd);
    Ended(st);
}

// After 24 days without an update TS.Recent is no longer valid (RFC 7323
// 5.5): the peer's next segment is taken whatever its TSval, and its TSval
// becomes TS.Recent, echoed from then on and guarding against old
// duplicates again. The peer's clock here went more than 2^31 forward
// meanwhile, so that its TSval reads as older than the stale TS.Recent.
TEST(UtcpInput, StaleTsRecentIsTakenAnew)
{
    AllFreed freed;
    ScriptedClock clock;
    constexpr uint32_t kRecent = 0x10;
    constexpr uint32_t kLater = kRecent + 0x80000010;   // serially before kRecent
    Instance in;
    EndAll end(in);
    UTCP_TCB* h = ConnectedWithTs(in, kRecent);
    clock.AdvanceSeconds(24 * 86400 + 1);
    const uint16_t port = ntohs(h->key.lport);
    Feed(in, Seg(port, UTCP_ACK | UTCP_PSH, Seq(h), h->snd_nxt, "new", TsOption(kLater, 1)));
    EXPECT_EQ(Read(h), "new");
    EXPECT_EQ(h->ts_recent, kLater) << "the stale TS.Recent replaced";
    in.sent().clear();
    Feed(in, Seg(port, UTCP_ACK | UTCP_PSH, Seq(h), h->snd_nxt, "OLD!", TsOption(kLater - 10, 1)));
    EXPECT_EQ(Read(h), "") << "an old duplicate by the new TS.Recent";
    ASSERT_EQ(in.sent().size(), 1u) << "answered";
    const std::vector<uint8_t> o = in.sent()[0].options();
    ASSERT_EQ(o.size(), 12u);
    EXPECT_EQ(Segment::Get32(o.data() + 8), kLater) << "the new TS.Recent echoed";
    Feed(in, Seg(port, UTCP_ACK | UTCP_PSH, Seq(h), h->snd_nxt, "NEW!", TsOption(kLater + 1, 1)));
    EXPECT_EQ(Read(h), "NEW!");
    UTCP_Close(h);
}

// A segment ahead of RCV.NXT leaves TS.Recent (RFC 7323 4.3: only a
// segment at or before Last.ACK.sent sets it), so that the segment that
// fills the hole, sent earlier with an older TSval, is delivered: whether
// the segment ahead is the peer's own later one or a forged one with a
// TSval 2^31 - 1 ahead.
TEST(UtcpInput, SegmentAheadLeavesTsRecent)
{
    AllFreed freed;
    ScriptedClock clock;
    constexpr uint32_t kRecent = 1000;
    struct Case {
        const char* name;
        uint32_t ahead;     // its offset from RCV.NXT
        uint32_t tsval;
        const char* data;
    };
    const Case kCases[] = {
        {"the peer's own later segment", 4, kRecent + 200, "BBBB"},
        {"a forged segment far ahead", 1000, kRecent + 0x7FFFFFFF, "EVIL"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Instance in;
        EndAll end(in);
        UTCP_TCB* h = ConnectedWithTs(in, kRecent);
        const uint16_t port = ntohs(h->key.lport);
        const uint32_t rcv = Seq(h);
        Feed(in, Seg(port, UTCP_ACK | UTCP_PSH, rcv + c.ahead, h->snd_nxt, c.data, TsOption(c.tsval, 1)));
        EXPECT_EQ(h->ts_recent, kRecent) << "TS.Recent left";
        Feed(in, Seg(port, UTCP_ACK | UTCP_PSH, rcv, h->snd_nxt, "AAAA", TsOption(kRecent + 100, 1)));
        const std::string got = Read(h);
        EXPECT_EQ(got.substr(0, 4), "AAAA") << "the hole's segment delivered";
        EXPECT_EQ(got, c.ahead == 4 ? "AAAABBBB" : "AAAA");
        UTCP_Close(h);
    }
}

namespace {

// The TSval of a segment's timestamps option; false when it has none.
bool TsvalOf(const Segment& s, uint32_t* tsval)
{
    const std::vector<uint8_t> o = s.options();
    for (size_t i = 0; i < o.size() && o[i] != 0;) {
        if (o[i] == 1) {
            i++;
        } else if (i + 1 >= o.size() || o[i + 1] < 2) {
            return false;
        } else if (o[i] == 8 && o[i + 1] == 10 && i + 10 <= o.size()) {
            *tsval = Segment::Get32(&o[i + 2]);
            return true;
        } else {
            i += o[i + 1];
        }
    }
    return false;
}

// The TSval of the one segment the stack sent since the last clear.
uint32_t OnlyTsval(Instance& in)
{
    uint32_t v = 0;
    EXPECT_EQ(in.sent().size(), 1u);
    EXPECT_TRUE(!in.sent().empty() && TsvalOf(in.sent()[0], &v)) << "sent with timestamps";
    return v;
}

}  // namespace

// The TSvals of a connection run on the stack's clock plus an offset keyed
// from the secret over its four-tuple (RFC 7323 7.1), as Linux's do: three
// peers that open connections in the same tick, from two addresses and two
// ports, read three unrelated TSvals, none of them the clock, so that none
// learns what another is sent or what a forged segment would need to pass
// another's PAWS. A connection keeps its offset for its life (the SYN-ACK
// sent again 10 ticks later reads 10 more), the RTT taken from an echo is
// the time the echo took, and a SYN-ACK answered from a cookie runs on the
// clock of the connection its answer makes, so that the echo of its TSval
// (which carries the options the cookie cannot) still checks.
TEST(UtcpInput, TimestampsRunOnAClockOfTheConnectionsOwn)
{
    AllFreed freed;
    ScriptedClock clock;
    Instance in;
    EndAll end(in);
    UTCP_TCB* l = Listening(in);
    ASSERT_NE(l, nullptr);
    std::vector<uint8_t> syn_opts = MssOption(1460);
    for (uint8_t b : TsOption(12345, 0)) {
        syn_opts.push_back(b);
    }
    const From4 kPeers[] = {{kPeer, 5000}, {kPeer, 5001}, {kPeer + 1, 5000}};
    std::vector<uint32_t> tsvals;
    for (const From4& from : kPeers) {
        in.sent().clear();
        Feed(in, Seg(80, UTCP_SYN, 9000, 0, "", syn_opts, 0xFFFF, from));
        tsvals.push_back(OnlyTsval(in));
    }
    const uint32_t now = (uint32_t)clock.now();
    for (size_t i = 0; i < tsvals.size(); i++) {
        EXPECT_NE(tsvals[i], now) << "peer " << i << " reads the stack's clock";
        EXPECT_NE(tsvals[i], tsvals[(i + 1) % tsvals.size()]) << "peers " << i << " and the next read one clock";
    }
    // The first peer's SYN sent again 10 ticks later, its answer echoed 7
    // ticks after that.
    clock.AdvanceTicks(10);
    in.sent().clear();
    Feed(in, Seg(80, UTCP_SYN, 9000, 0, "", syn_opts, 0xFFFF, kPeers[0]));
    const uint32_t again = OnlyTsval(in);
    EXPECT_EQ(again, tsvals[0] + 10) << "one clock for the connection's life";
    const uint32_t isn = in.sent()[0].seq();
    clock.AdvanceTicks(7);
    Feed(in, Seg(80, UTCP_ACK, 9001, isn + 1, "", TsOption(12346, again), 0xFFFF, kPeers[0]));
    UTCP_TCB* a = UTCP_Accept(l);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->srtt, 8u * 7) << "the RTT is the 7 ticks the echo took";
    UTCP_Close(a);
    // Two more half-open connections fill the backlog of 4; the next SYN,
    // with window scale and SACK, is answered from a cookie.
    for (uint16_t port : {6000, 6001}) {
        Feed(in, Seg(80, UTCP_SYN, 100, 0, "", MssOption(1460), 0xFFFF, From4{kPeer + 2, port}));
    }
    ASSERT_EQ(l->listen->half_open_count, 4);
    const From4 late{kPeer + 3, 7000};
    std::vector<uint8_t> cookie_opts = syn_opts;
    cookie_opts.insert(cookie_opts.end(), {1, 3, 3, 5, 4, 2, 1, 1});
    in.sent().clear();
    Feed(in, Seg(80, UTCP_SYN, 7000, 0, "", cookie_opts, 0xFFFF, late));
    const uint32_t cookie_tsval = OnlyTsval(in);
    const uint32_t cookie = in.sent()[0].seq();
    EXPECT_EQ(l->listen->half_open_count, 4) << "answered from a cookie";
    clock.AdvanceTicks(3);
    Feed(in, Seg(80, UTCP_ACK, 7001, cookie + 1, "", TsOption(12350, cookie_tsval), 0xFFFF, late));
    UTCP_TCB* c = UTCP_Accept(l);
    ASSERT_NE(c, nullptr) << "the cookie's echo checks";
    EXPECT_TRUE(c->opt & UTCP_OPT_TS);
    EXPECT_TRUE(c->opt & UTCP_OPT_SACK) << "read from the echo";
    EXPECT_EQ(c->snd_wscale, 5) << "read from the echo";
    in.sent().clear();
    ASSERT_EQ(UTCP_Send(c, "hi", 2), 2);
    const uint32_t later = OnlyTsval(in);
    EXPECT_LT(later - cookie_tsval, 512u + 3) << "the connection's clock is the cookie's";
    EXPECT_GE(later - cookie_tsval, 3u);
    UTCP_Close(c);
    UTCP_Close(l);
}

// The answers to segments a connection does not take are held to 10 a
// second for each connection (RFC 5961 section 7), and to nothing the
// connections share: 20,000 of every kind in one second draw 10, the next
// second 10 more; 150 connections flooded in one second draw their 10
// each, 1,500 together. The connection still takes its peer's data.
TEST(UtcpInput, AnswersToUnacceptableSegmentsAreLimited)
{
    AllFreed freed;
    ScriptedClock clock;
    // At the start of a second, so that a flood stays inside one.
    clock.AdvanceTicks(100 - clock.now() % 100);
    using Make = std::vector<uint8_t> (*)(UTCP_TCB*);
    const Make kKinds[] = {
        [](UTCP_TCB* h) { return Seg(ntohs(h->key.lport), UTCP_RST, Seq(h) + 1, 0); },
        [](UTCP_TCB* h) { return Seg(ntohs(h->key.lport), UTCP_SYN, Seq(h), 0); },
        [](UTCP_TCB* h) { return Seg(ntohs(h->key.lport), UTCP_SYN | UTCP_ACK, Seq(h) - 1, h->snd_nxt); },
        [](UTCP_TCB* h) { return Seg(ntohs(h->key.lport), UTCP_ACK, Seq(h) + 0x100000, h->snd_nxt); },
        [](UTCP_TCB* h) { return Seg(ntohs(h->key.lport), UTCP_ACK, Seq(h), h->snd_nxt + 1); },
        [](UTCP_TCB* h) { return Seg(ntohs(h->key.lport), UTCP_ACK, Seq(h) - 1, h->snd_nxt); },
    };
    {
        Instance in;
        EndAll end(in);
        UTCP_TCB* h = Connected(in);
        auto flood = [&](uint32_t n) {
            in.sent().clear();
            for (uint32_t i = 0; i < n; i++) {
                Feed(in, kKinds[i % std::size(kKinds)](h));
            }
            return in.sent().size();
        };
        EXPECT_EQ(flood(20000), 10u);
        clock.AdvanceTicks(99);
        EXPECT_EQ(flood(100), 0u) << "still the same second";
        clock.AdvanceTicks(1);
        EXPECT_EQ(flood(20000), 10u) << "the next second";
        Feed(in, Seg(ntohs(h->key.lport), UTCP_ACK | UTCP_PSH, Seq(h), h->snd_nxt, "real"));
        EXPECT_EQ(Read(h), "real");
        UTCP_Close(h);
    }
    clock.AdvanceTicks(100);
    Instance in;
    EndAll end(in);
    std::vector<UTCP_TCB*> conns;
    for (int i = 0; i < 150; i++) {
        conns.push_back(Connected(in));
    }
    in.sent().clear();
    for (UTCP_TCB* h : conns) {
        for (const Make& k : kKinds) {
            Feed(in, k(h));
            Feed(in, k(h));
        }
    }
    EXPECT_EQ(in.sent().size(), 1500u) << "each connection its own budget, none shared";
    for (UTCP_TCB* h : conns) {
        UTCP_Close(h);
    }
}

// A peer whose window is below one segment is still sent to (RFC 9293
// 3.8.6.2.1): at once when the window is at least half the largest it
// offered (1,000 bytes with MSS 1,460, a window of 1), else once the
// override timeout passed (the RTO held to 0.1 .. 1 s); a closed window
// gets probes without data.
TEST(UtcpInput, WindowsBelowOneSegmentAreSentTo)
{
    AllFreed freed;
    ScriptedClock clock;
    struct Case {
        const char* name;
        uint16_t syn_window;     // in the SYN-ACK
        int32_t later_window;    // in an ACK after it; -1 none
        uint32_t at_once;
        uint32_t after_override;   // within 100 ticks
    };
    const Case kCases[] = {
        {"a window of 1,000 with MSS 1,460", 1000, -1, 1000, 1000},
        {"a window of 1", 1, -1, 1, 1},
        {"a window of 1,000 after 65,535", 65535, 1000, 0, 1000},
        {"a closed window", 0, -1, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Instance in;
        EndAll end(in);
        UTCP_TCB* h = Connected(in, MssOption(1460), c.syn_window);
        h->mss = 1460;   // the handle announced the default 536
        if (c.later_window >= 0) {
            Feed(in, Seg(ntohs(h->key.lport), UTCP_ACK, Seq(h), h->snd_nxt, "", {}, (uint16_t)c.later_window));
        }
        in.sent().clear();
        const uint32_t una = h->snd_una;
        std::string data = StreamBytes(0, 3000, 2);
        ASSERT_EQ(UTCP_Send(h, data.data(), (uint32_t)data.size()), (int)data.size());
        EXPECT_EQ(SentUpTo(in.sent(), una), c.at_once);
        in.Tick(clock, 100);
        EXPECT_EQ(SentUpTo(in.sent(), una), c.after_override);
        if (c.syn_window == 0) {
            in.Tick(clock, 600);
            EXPECT_GT(in.sent().size(), 0u) << "the closed window is probed";
            EXPECT_EQ(SentUpTo(in.sent(), una), 0u) << "probes carry no data";
        }
        UTCP_Close(h);
    }
}

// SACK blocks whose right edge passes SND.NXT mark nothing: the record
// count, the congestion state and cwnd stay as they were; a block that
// ends at SND.NXT marks the records it covers.
TEST(UtcpInput, SackBlocksPastSndNxtMarkNothing)
{
    AllFreed freed;
    ScriptedClock clock;
    struct Case {
        const char* name;
        uint32_t left, right;   // in records from SND.UNA, and bytes past that
        uint32_t right_extra;
        uint16_t sacked;
    };
    const Case kCases[] = {
        {"right edge one past SND.NXT", 1, 10, 1, 0},
        {"right edge 2^31 - 1 past SND.NXT", 1, 10, 0x7FFFFFFF, 0},
        {"right edge at SND.NXT", 1, 10, 0, 9},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Instance in;
        EndAll end(in);
        std::vector<uint8_t> opts = MssOption(1000);
        opts.insert(opts.end(), {4, 2});
        UTCP_TCB* h = Connected(in, opts);
        ASSERT_TRUE(h->opt & UTCP_OPT_SACK);
        h->mss = 1000;   // records of 1,000 bytes
        std::string data(10000, 's');
        ASSERT_EQ(UTCP_Send(h, data.data(), (uint32_t)data.size()), (int)data.size());
        ASSERT_EQ(h->cc.packets_out, 10u);
        const uint16_t cwnd = h->cc.cwnd;
        const uint32_t una = h->snd_una;
        Feed(in, Seg(ntohs(h->key.lport), UTCP_ACK, Seq(h), una, "",
                     SackOption({{una + 1000 * c.left, una + 1000 * c.right + c.right_extra}})));
        EXPECT_EQ(h->cc.sacked, c.sacked);
        if (c.sacked == 0) {
            EXPECT_EQ(h->cc.packets_out, 10u);
            EXPECT_EQ(h->cc.state, 0u);
            EXPECT_EQ(h->cc.cwnd, cwnd);
        }
        UTCP_Close(h);
    }
}

// Segments behind a hole that overlap what is queued and bring 50 to 100
// new bytes each, every one filling a cluster of its own, hold the queue to
// twice the receive buffer.
TEST(UtcpInput, OverlappingSegmentsAreHeldToTwiceTheBuffer)
{
    AllFreed freed;
    ScriptedClock clock;
    constexpr uint32_t kBuffer = 64u << 10;
    Receiver r(kBuffer);
    constexpr uint32_t kData = MBUF_CLUSTER_SIZE - 40;   // the headers and the data fill the cluster
    std::string stream = StreamBytes(0, 200 * 100 + kData + 10, 6);
    uint32_t end = 1 + kData;
    r.Feed(1, stream.substr(1, kData));
    size_t most = 0;
    for (uint32_t k = 0; k < 200; k++) {
        uint32_t fresh = 50 + (k * 37) % 51;
        uint32_t from = end + fresh - kData;
        r.Feed(from, stream.substr(from, kData));
        end += fresh;
        most = std::max(most, OooHeld(r.h));
    }
    EXPECT_LE(most, 2u * kBuffer) << "held at most twice the buffer";
    EXPECT_EQ(r.h->ooo_pinned, OooHeld(r.h));
}

// Sequence numbers across 2^32: an acknowledgement at SND.UNA - MAX.SND.WND
// below the wrap is taken, one below it is not, however far the peer's
// window shrank since; data that crosses 2^32 is delivered.
TEST(UtcpInput, AcknowledgementRangeAcrossTheWrap)
{
    AllFreed freed;
    ScriptedClock clock;
    struct Case {
        const char* name;
        uint32_t ack;       // SND.UNA = SND.NXT = 0x10, MAX.SND.WND 0x100
        uint32_t wnd;       // the peer's window now
        bool taken;
    };
    const Case kCases[] = {
        {"at SND.UNA - MAX.SND.WND", 0xFFFFFF10, 0x100, true},
        {"one below it", 0xFFFFFF0F, 0x100, false},
        {"at SND.NXT", 0x10, 0x100, true},
        {"one past SND.NXT", 0x11, 0x100, false},
        // The range follows the largest window the peer offered, not the
        // window it offers now.
        {"at SND.UNA - MAX.SND.WND, the window shrunk to 0x10", 0xFFFFFF10, 0x10, true},
        {"between SND.UNA - MAX.SND.WND and SND.UNA - the window", 0xFFFFFF80, 0x10, true},
        {"one below SND.UNA - MAX.SND.WND, the window shrunk", 0xFFFFFF0F, 0x10, false},
        {"at SND.UNA - MAX.SND.WND, the window closed", 0xFFFFFF10, 0, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Instance in;
        EndAll end(in);
        UTCP_TCB* h = Connected(in);
        h->snd_una = h->snd_nxt = 0x10;
        h->max_snd_wnd = 0x100;
        h->peer_wnd = c.wnd;
        h->rcv_nxt = h->last_ack_sent = 0xFFFFFFF0;
        std::string data = StreamBytes(0, 0x20, 8);
        Feed(in, Seg(ntohs(h->key.lport), UTCP_ACK | UTCP_PSH, 0xFFFFFFF0, c.ack, data));
        EXPECT_EQ(Read(h), c.taken ? data : "");
        EXPECT_EQ(h->rcv_nxt, c.taken ? 0x10u : 0xFFFFFFF0u);
        UTCP_Close(h);
    }
}
