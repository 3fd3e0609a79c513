/*
 * Tests the packet-level helpers of the stack: option parsing and building, segment headers and
 * windows, data headers over buffer chains, SYN cookies, initial sequence numbers and the
 * retransmission list. The reference helpers FlatSum, Verify, Raw, Be32 and Cat build and check
 * flat bytes without going through the stack's own chain walk. Most tests set up a ScriptedClock
 * and an Instance, call one stack function, then compare its output with expected bytes or
 * counters. Cookie tests move the shared g_scripted_tsc forward and put it back after each case.
 * RtxList keeps the list counters in step with the records it appends.
 */
#include "utcp_pkt.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "utcp_budget.h"
#include "utcp_fixture.h"

using namespace utcp_test;
using Bytes = std::vector<uint8_t>;

namespace {

// RFC 1071 over flat bytes, independent of the stack's chain walk.
uint16_t FlatSum(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    // Bytes are paired as big-endian 16-bit words, so {0x12, 0x34} adds 0x1234; the sum is kept in
    // 32 bits so that carries can be folded in at the end.
    for (size_t i = 0; i + 1 < n; i += 2) {
        sum += (uint32_t)p[i] << 8 | p[i + 1];
    }
    // A lone trailing byte counts as the high half of a word padded with zero: a last byte 0xAB
    // adds 0xAB00.
    if (n & 1) {
        sum += (uint32_t)p[n - 1] << 8;
    }
    // The fold repeats because one pass can carry again: 0x1FFFF gives 0xFFFF + 1 = 0x10000, then
    // 0 + 1 = 1.
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return (uint16_t)sum;
}

// 0 when the IPv4 header and TCP checksums of a flat segment are right.
std::pair<uint16_t, uint16_t> Verify(const Bytes& b)
{
    // Header length is the low nibble of the first byte in 32-bit words: 0x45 gives 20.
    uint32_t ihl = (b[0] & 15) * 4u;
    // Summing a header that already holds a correct checksum gives 0xFFFF, so the complement is 0
    // exactly when the field is right.
    uint16_t ip = (uint16_t)~FlatSum(b.data(), ihl);
    uint32_t tcp_len = (uint32_t)b.size() - ihl;
    uint8_t pseudo[12];
    // Pseudo-header: the two addresses from bytes 12 to 19, a zero byte, protocol 6 and the TCP
    // length (header plus payload) in big-endian order.
    memcpy(pseudo, &b[12], 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    pseudo[10] = (uint8_t)(tcp_len >> 8);
    pseudo[11] = (uint8_t)tcp_len;
    // FlatSum folds each result to 16 bits, so the sum of two stays below 0x20000 and the loop
    // below brings it back into range.
    uint32_t sum = FlatSum(pseudo, 12);
    sum += FlatSum(b.data() + ihl, tcp_len);
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    // The first value checks the IP header and the second checks the TCP segment; both are 0 when
    // right, which is what kChecksumsRight holds.
    return {ip, (uint16_t)~sum};
}

// A bare IPv4+TCP segment from 10.0.0.2:sport to 10.0.0.1:dport.
Bytes Raw(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, uint32_t src = 0x0A000002,
          uint32_t dst = 0x0A000001)
{
    // 20 bytes of IPv4 header and 20 of TCP header with no options. Both checksum fields are left
    // at zero.
    Bytes b(40, 0);
    // 0x45 is version 4 with a five-word header. The total length goes in bytes 2 and 3, TTL 64 in
    // byte 8 and protocol 6 in byte 9.
    b[0] = 0x45;
    b[2] = 0;
    b[3] = 40;
    b[8] = 64;
    b[9] = 6;
    // Addresses are passed in host order and stored in network order.
    uint32_t s = htonl(src), d = htonl(dst);
    memcpy(&b[12], &s, 4);
    memcpy(&b[16], &d, 4);
    b[20] = (uint8_t)(sport >> 8);
    b[21] = (uint8_t)sport;
    b[22] = (uint8_t)(dport >> 8);
    b[23] = (uint8_t)dport;
    // Sequence and acknowledgment numbers go in most significant byte first: i = 0 writes bits 24
    // to 31.
    for (int i = 0; i < 4; i++) {
        b[24 + i] = (uint8_t)(seq >> (24 - 8 * i));
        b[28 + i] = (uint8_t)(ack >> (24 - 8 * i));
    }
    // Data offset 5 in the high nibble means a 20-byte TCP header with no options.
    b[32] = 0x50;
    b[33] = flags;
    return b;
}

// Big-endian encoding: 0x01020304 becomes {1, 2, 3, 4}.
Bytes Be32(uint32_t v) { return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// What Verify returns for a segment whose IP and TCP checksums both check out.
const std::pair<uint16_t, uint16_t> kChecksumsRight = {0, 0};

}  // namespace

// ---- Option parsing ----

TEST(UtcpOptions, ParsesWhatEachKindAllows)
{
    // Each case gives option bytes, whether they are parsed as a SYN's, and every field the parse
    // should leave.
    struct Case {
        const char* name;
        Bytes opts;
        int syn;
        uint32_t present;
        uint16_t mss;
        uint8_t wscale;
        uint8_t sack_count;
        uint32_t tsval;
        uint32_t tsecr;
    };
    // Timestamp option with tsval 7 and tsecr 9, the values the cases that carry it expect.
    const Bytes ts = {8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
    const Case kCases[] = {
        {"mss of 0 reads 576", {2, 4, 0, 0}, 1, UTCP_OPTP_MSS, 576, 0, 0, 0, 0},
        {"mss 1460", {2, 4, 5, 0xb4}, 1, UTCP_OPTP_MSS, 1460, 0, 0, 0, 0},
        {"mss outside a SYN is ignored", {2, 4, 5, 0xb4}, 0, 0, 0, 0, 0, 0, 0},
        {"window scale above 14 reads 14", {1, 3, 3, 20}, 1, UTCP_OPTP_WS, 0, 14, 0, 0, 0},
        {"sack permitted", {4, 2}, 1, UTCP_OPTP_SACK_OK, 0, 0, 0, 0, 0},
        {"sack permitted outside a SYN", {4, 2}, 0, 0, 0, 0, 0, 0, 0},
        {"sack of 18 then timestamps", Cat({{5, 18}, Bytes(16, 1), ts}), 0, UTCP_OPTP_SACK | UTCP_OPTP_TS, 0, 0, 2, 7,
         9},
        {"sack of 12 is ignored", Cat({{5, 12}, Bytes(10, 1), ts}), 0, UTCP_OPTP_TS, 0, 0, 0, 7, 9},
        {"end of list stops", Cat({{0}, {2, 4, 5, 0xb4}}), 1, 0, 0, 0, 0, 0, 0},
        {"length below 2 stops", Cat({{9, 1}, {2, 4, 5, 0xb4}}), 1, 0, 0, 0, 0, 0, 0},
        {"length past the end stops", {2, 9, 5, 0xb4}, 1, 0, 0, 0, 0, 0, 0},
        {"unknown kinds and NOPs are skipped", Cat({{1, 1, 30, 4, 0, 0}, {2, 4, 2, 0}}), 1, UTCP_OPTP_MSS, 512, 0, 0,
         0, 0},
        {"a known kind of another length is skipped", Cat({{2, 6, 1, 1, 1, 1}, {4, 2}}), 1, UTCP_OPTP_SACK_OK, 0, 0,
         0, 0, 0},
    };
    // Each case parses into a zeroed struct, so a field the parser does not set must read 0.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        UTCP_OPTIONS o = {};
        _utcp_parse_options(c.opts.data(), (uint32_t)c.opts.size(), c.syn, &o);
        EXPECT_EQ(o.present, c.present);
        EXPECT_EQ(o.mss, c.mss);
        EXPECT_EQ(o.wscale, c.wscale);
        EXPECT_EQ(o.sack_count, c.sack_count);
        EXPECT_EQ(o.tsval, c.tsval);
        EXPECT_EQ(o.tsecr, c.tsecr);
        // When SACK blocks are kept, o.sack points into the caller's buffer just past the kind and
        // length bytes; it is not a copy.
        if (c.sack_count) {
            EXPECT_EQ(o.sack, c.opts.data() + 2);
        }
    }
    // A null buffer with a nonzero length must leave no option marked present.
    UTCP_OPTIONS o = {};
    _utcp_parse_options(nullptr, 4, 1, &o);
    EXPECT_EQ(o.present, 0u);
}

// ---- Option building ----

TEST(UtcpOptions, BuildsTheOptionsOfEachSegment)
{
    // The fixed clock makes the tsval bytes predictable. tse is the ts_recent value that the
    // segment echoes.
    ScriptedClock clock(0x12345);
    Instance in;
    ASSERT_TRUE(in.ok());
    const uint32_t now = (uint32_t)clock.now();
    const Bytes tsv = Be32(now), tse = Be32(0xAABBCCDD);
    struct Case {
        const char* name;
        uint8_t flags;
        uint32_t opt_set;
        uint32_t opt_clear;
        uint32_t sacks;
        Bytes want;
        uint32_t rcv_nxt = 0;
    };
    // Going by the expected bytes, a SYN that offers both SACK and timestamps puts SACK-permitted
    // where two NOPs would otherwise pad the timestamp option. With timestamps, 40 option bytes
    // hold three SACK blocks (12 + 4 + 24); without them, four blocks fit (4 + 32).
    const Case kCases[] = {
        {"SYN offering everything: combined SACK-permitted and timestamps", UTCP_SYN, 0, 0, 0,
         Cat({{2, 4, 5, 0xb4, 4, 2, 8, 10}, tsv, tse, {1, 3, 3, 7}})},
        {"SYN without SACK", UTCP_SYN, 0, UTCP_OPT_SACK, 0, Cat({{2, 4, 5, 0xb4, 1, 1, 8, 10}, tsv, tse, {1, 3, 3, 7}})},
        {"SYN without timestamps", UTCP_SYN, 0, UTCP_OPT_TS_OFFER, 0, {2, 4, 5, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7}},
        {"SYN-ACK to a SYN without timestamps or window scale", UTCP_SYN | UTCP_ACK, 0, 0, 0,
         {2, 4, 5, 0xb4, 1, 1, 4, 2}},
        {"SYN-ACK to a SYN that offered window scale", UTCP_SYN | UTCP_ACK, UTCP_OPT_WS | UTCP_OPT_TS, 0, 0,
         Cat({{2, 4, 5, 0xb4, 4, 2, 8, 10}, tsv, tse, {1, 3, 3, 7}})},
        {"pure ACK, timestamps and four SACK blocks: three fit", UTCP_ACK, UTCP_OPT_TS, 0, 4,
         Cat({{1, 1, 8, 10}, tsv, tse, {1, 1, 5, 26}, Be32(100), Be32(200), Be32(300), Be32(400), Be32(500),
              Be32(600)})},
        {"pure ACK without timestamps carries four blocks", UTCP_ACK, 0, 0, 4,
         Cat({{1, 1, 5, 34}, Be32(100), Be32(200), Be32(300), Be32(400), Be32(500), Be32(600), Be32(700),
              Be32(800)})},
        {"pure ACK with nothing to add", UTCP_ACK, 0, 0, 0, {}},
        {"blocks at or below RCV.NXT are left out", UTCP_ACK, 0, 0, 4,
         Cat({{1, 1, 5, 18}, Be32(500), Be32(600), Be32(700), Be32(800)}), 300},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        UTCP_TCB* h = in.Handle(0x0A000001, 1234, 0x0A000002, 80);
        h->mss = 1460;
        h->want_wscale = 7;
        h->ts_recent = 0xAABBCCDD;
        // Case flags are applied on top of the handle's default option bits.
        h->opt = (h->opt | c.opt_set) & ~c.opt_clear;
        h->sack.count = c.sacks;
        h->rcv_nxt = c.rcv_nxt;
        // Block i spans 100 + 200i to 200 + 200i, so the four blocks are 100-200, 300-400, 500-600
        // and 700-800. With rcv_nxt 300 the expected bytes drop the first two, including 300-400,
        // whose start equals RCV.NXT.
        for (uint32_t i = 0; i < UTCP_SACK_BLOCKS; i++) {
            h->sack.block[i][0] = 100 + 200 * i;
            h->sack.block[i][1] = 200 + 200 * i;
        }
        // 40 bytes is the largest TCP option area.
        uint8_t out[40];
        // The options are built twice, once alone and once inside a full segment, so that the
        // header length and both checksums are checked against the same bytes.
        uint32_t n = _utcp_build_options(h, c.flags, out);
        EXPECT_EQ(Bytes(out, out + n), c.want);
        MBUF* m = _utcp_build_segment(h, nullptr, c.flags, 0);
        ASSERT_NE(m, nullptr);
        Bytes seg = MbufBytes(m);
        EXPECT_EQ(seg.size(), 40 + c.want.size());
        // Data offset counts 32-bit words: 5 for the base header plus the option bytes over 4, so
        // 12 option bytes give 8.
        EXPECT_EQ(seg[32] >> 4, (int)(5 + c.want.size() / 4)) << "data offset";
        EXPECT_EQ(Verify(seg), kChecksumsRight);
        MBUF_Destroy(m);
        // Each case takes a fresh handle from in.Handle, so each one is closed here.
        Instance::CloseNow(h);
    }
}

TEST(UtcpSegments, HeadersSequenceNumbersAndWindows)
{
    ScriptedClock clock;
    Instance in;
    ASSERT_TRUE(in.ok());
    UTCP_TCB* h = in.Established();
    h->tos = 0x10;
    // Timestamps are turned off so the header has no options and fixed offsets.
    h->opt &= ~UTCP_OPT_TS;
    h->snd_nxt = 7000;
    h->rcv_nxt = 9000;

    // The last argument marks a probe: the expected sequence number is snd_nxt - 1, and snd_nxt
    // stays 7000.
    MBUF* probe = _utcp_build_segment(h, nullptr, UTCP_ACK, 1);
    Segment p{MbufBytes(probe), 0, h};
    MBUF_Destroy(probe);
    EXPECT_EQ(p.seq(), 6999u) << "a probe repeats a byte the peer has";
    EXPECT_EQ(h->snd_nxt, 7000u);
    EXPECT_EQ(p.ack(), 9000u);
    EXPECT_EQ(p.ip()[1], 0x10) << "TOS";
    // Expected TTL is 255 and the identification and fragment fields are all zero.
    EXPECT_EQ(p.ip()[8], 255) << "TTL";
    EXPECT_EQ(p.ip()[4] | p.ip()[5] | p.ip()[6] | p.ip()[7], 0) << "identification and fragment";

    // A FIN is sent at snd_nxt and moves it on by one.
    MBUF* fin = _utcp_build_segment(h, nullptr, UTCP_FIN | UTCP_ACK, 0);
    EXPECT_EQ(Segment({MbufBytes(fin), 0, h}).seq(), 7000u);
    EXPECT_EQ(h->snd_nxt, 7001u) << "a FIN takes one sequence number";
    MBUF_Destroy(fin);

    struct Win {
        uint32_t rcv_wnd;
        uint8_t scale;
        uint8_t flags;
        uint16_t field;
    };
    // The window field is min(rcv_wnd, 0xFFFF << scale) >> scale. For 1 << 18 with scale 4 that
    // gives 0x4000. 1 << 20 is above 0xFFFF0, so it is capped and shifted to 0xFFFF. A SYN's
    // window is only capped at 0xFFFF, so 1000 stays 1000.
    const Win kWins[] = {
        {1u << 20, 4, UTCP_ACK, 0xFFFF},   // capped at 0xFFFF << 4, then shifted
        {1u << 18, 4, UTCP_ACK, 0x4000},
        {1u << 20, 0, UTCP_ACK, 0xFFFF},
        {1u << 20, 4, UTCP_SYN, 0xFFFF},   // a SYN's window is never scaled
        {1000, 4, UTCP_SYN, 1000},
    };
    for (const auto& w : kWins) {
        h->rcv_wnd = w.rcv_wnd;
        h->rcv_wscale = w.scale;
        MBUF* m = _utcp_build_segment(h, nullptr, w.flags, 0);
        EXPECT_EQ(Segment({MbufBytes(m), 0, h}).window(), w.field) << w.rcv_wnd << " >> " << (int)w.scale;
        MBUF_Destroy(m);
    }

    // A record set up with family 10 yields no segment, whether or not a packet is given to reuse.
    UTCP_TCB* six = _utcp_tcb_alloc(in.ctx());
    _utcp_tcb_init(10, 0, six);
    EXPECT_EQ(_utcp_build_segment(six, nullptr, UTCP_ACK, 0), nullptr) << "no segment for IPv6";
    MBUF* given = MbufOf(Pattern(30));
    EXPECT_EQ(_utcp_build_segment(six, given, UTCP_ACK, 0), nullptr);
    Instance::CloseNow(six);
    Instance::CloseNow(h);
}

TEST(UtcpSegments, ReusesTheGivenPacket)
{
    ScriptedClock clock;
    Instance in;
    UTCP_TCB* h = in.Established();
    // Whatever the given packet holds, from empty to a 3000-byte chain, the result is a plain
    // 40-byte family-2 segment with right checksums, so none of the given data is left in it.
    for (size_t len : {0, 10, 40, 52, 3000}) {
        SCOPED_TRACE(len);
        MBUF* given = len ? MbufOf(Pattern(len)) : MBUF_Create(2, 0);
        MBUF* m = _utcp_build_segment(h, given, UTCP_ACK, 0);
        ASSERT_NE(m, nullptr);
        Bytes seg = MbufBytes(m);
        EXPECT_EQ(seg.size(), 40u);
        EXPECT_EQ(Verify(seg), kChecksumsRight);
        EXPECT_EQ(_utcp_pkt_family(m), 2);
        MBUF_Destroy(m);
    }
    Instance::CloseNow(h);
}

TEST(UtcpSegments, DataSegmentsChecksumWholeChains)
{
    ScriptedClock clock;
    Instance in;
    UTCP_TCB* h = in.Established();
    // Every length is run with and without timestamps, taking its source from a multi-block
    // buffer.
    for (bool ts : {false, true}) {
        for (size_t len : {1, 1447, 1848, 1849, 3001, 5000}) {
            SCOPED_TRACE(std::to_string(len) + (ts ? " with timestamps" : ""));
            h->opt = ts ? (h->opt | UTCP_OPT_TS) : (h->opt & ~UTCP_OPT_TS);
            Bytes data = Pattern(len, (uint8_t)len);
            MBUF* src = MbufOf(data, 1999);   // data spread over several blocks
            UTCP_SEG seg = {};
            seg.seq = 4242;
            seg.mbuf = src;
            // The header must carry PSH|ACK and the record's sequence number, and be 20 bytes, or
            // 32 with the 12 bytes of timestamp options. The checksum covers the whole chained
            // payload.
            MBUF* m = _utcp_build_data_hdr(&seg, h);
            ASSERT_NE(m, nullptr);
            Segment s{MbufBytes(m), 0, h};
            EXPECT_EQ(Verify(s.bytes), kChecksumsRight);
            EXPECT_EQ(s.flags(), UTCP_PSH | UTCP_ACK);
            EXPECT_EQ(s.seq(), 4242u);
            EXPECT_EQ(s.tcp_header_len(), ts ? 32u : 20u);
            // The payload sits at the tail of the segment, and the source record's bytes must come
            // out unchanged afterwards.
            EXPECT_EQ(Bytes(s.bytes.end() - (long)len, s.bytes.end()), data);
            EXPECT_EQ(MbufBytes(src), data) << "the retransmission list keeps its data";
            MBUF_Destroy(m);
            MBUF_Destroy(src);
        }
    }
    Instance::CloseNow(h);
}

TEST(UtcpSegments, CookieSynAckCarriesTheSynsOptionsInItsTimestamp)
{
    // The clock's low 9 bits are 0x123, so the expected low bits cannot come from the clock
    // itself.
    ScriptedClock clock(0x10000 + 0x123);
    Instance in;
    UTCP_TCB* h = in.Established();
    h->status |= UTCP_ST_COOKIE_TS;
    h->opt |= UTCP_OPT_TS | UTCP_OPT_WS;
    h->snd_wscale = 9;
    struct Case {
        bool sack;
        bool ws;
        uint32_t low;
    };
    // Going by the cases, bit 8 of tsval records SACK and the low bits hold snd_wscale (9) when
    // scaling is used. For example, SACK and scaling give 0x100 | 9 = 0x109.
    for (const Case& c : {Case{true, true, 0x109}, Case{false, true, 9}, Case{true, false, 0x100},
                          Case{false, false, 0}}) {
        h->opt = c.sack ? (h->opt | UTCP_OPT_SACK) : (h->opt & ~UTCP_OPT_SACK);
        h->opt = c.ws ? (h->opt | UTCP_OPT_WS) : (h->opt & ~UTCP_OPT_WS);
        MBUF* m = _utcp_build_segment(h, nullptr, UTCP_SYN | UTCP_ACK, 0);
        Segment s{MbufBytes(m), 0, h};
        MBUF_Destroy(m);
        Bytes o = s.options();
        ASSERT_GE(o.size(), 16u);
        // tsval sits at option offset 8 in both layouts: MSS, then SACK-permitted or two NOPs,
        // then the timestamp kind and length.
        uint32_t tsval = Segment::Get32(&o[8]);
        EXPECT_EQ(tsval & 0x1FF, c.low);
        // The encoded tsval lies in the 512 ticks up to and including the clock, so it is never
        // later than now.
        EXPECT_LE(tsval, (uint32_t)clock.now()) << "never later than the clock";
        EXPECT_GT(tsval + 512, (uint32_t)clock.now());
        UTCP_OPTIONS back = {};
        // The options are parsed as a SYN's so that a window-scale option is counted if present.
        _utcp_parse_options(o.data(), (uint32_t)o.size(), 1, &back);
        EXPECT_EQ((back.present & UTCP_OPTP_WS) != 0, c.ws) << "window scale offered only when scaling is in use";
    }
    Instance::CloseNow(h);
}

// ---- SYN cookies ----

namespace {

// Make builds a throwaway handle with the given MSS, makes a cookie for the SYN bytes and closes
// the handle. Check wraps the ACK bytes in a buffer and returns the stack's verdict, writing the
// MSS through the pointer.
struct CookieRun {
    ScriptedClock& clock;
    Instance& in;

    uint32_t Make(uint16_t mss, const Bytes& syn)
    {
        UTCP_TCB* t = in.Handle();
        t->mss = mss;
        MBUF* m = MbufOf(syn);
        uint32_t c = _utcp_cookie_make(t, m);
        MBUF_Destroy(m);
        Instance::CloseNow(t);
        return c;
    }
    int Check(const Bytes& ack, uint16_t* mss)
    {
        MBUF* m = MbufOf(ack);
        int rc = _utcp_cookie_check(m, mss);
        MBUF_Destroy(m);
        return rc;
    }
};

}  // namespace

TEST(UtcpCookies, AnswerValidatesWithinItsWindowOnly)
{
    ScriptedClock clock;
    Instance in;
    CookieRun run{clock, in};
    const uint32_t isn = 0x11223344;
    struct Case {
        const char* name;
        uint64_t later_seconds;
        Bytes ack;      // built from the cookie below
        int rc;
    };
    // The record's MSS and the one the cookie brings back: the largest of
    // its eight values at or below it.
    const std::pair<uint16_t, uint16_t> kMss[] = {{1460, 1460}, {536, 536}, {8, 64}, {2040, 1460}, {1450, 1440},
                                                  {9000, 8960}};
    // For each MSS, a cookie is made for a SYN carrying isn. The answers below acknowledge cookie
    // + 1 with sequence isn + 1, altering one field at a time.
    for (const auto& [mss, back] : kMss) {
        uint32_t cookie = run.Make(mss, Raw(5555, 80, isn, 0, UTCP_SYN));
        // Per these cases a period is 64 seconds: ten periods later (640 s) is still accepted, and
        // eleven (704 s) is not.
        const Case kCases[] = {
            {"same period", 0, Raw(5555, 80, isn + 1, cookie + 1, UTCP_ACK), 0},
            {"ten periods later", 640, Raw(5555, 80, isn + 1, cookie + 1, UTCP_ACK), 0},
            {"eleven periods later", 704, Raw(5555, 80, isn + 1, cookie + 1, UTCP_ACK), -1},
            {"32 periods later", 32 * 64, Raw(5555, 80, isn + 1, cookie + 1, UTCP_ACK), -1},
            {"another source port", 0, Raw(5556, 80, isn + 1, cookie + 1, UTCP_ACK), -1},
            {"another destination port", 0, Raw(5555, 81, isn + 1, cookie + 1, UTCP_ACK), -1},
            {"another source address", 0, Raw(5555, 80, isn + 1, cookie + 1, UTCP_ACK, 0x0A000003), -1},
            {"another destination address", 0, Raw(5555, 80, isn + 1, cookie + 1, UTCP_ACK, 0x0A000002, 0x0A000009),
             -1},
            {"another client sequence number", 0, Raw(5555, 80, isn + 2, cookie + 1, UTCP_ACK), -1},
            {"another cookie", 0, Raw(5555, 80, isn + 1, cookie + 2, UTCP_ACK), -1},
        };
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + " mss " + std::to_string(mss));
            // Each case starts from the moment the cookie was made; the clock is put back
            // afterwards.
            uint64_t saved = g_scripted_tsc;
            clock.AdvanceSeconds(c.later_seconds);
            // A fresh cookie is made for the late cases so that their rejection comes from age and
            // not from the absence of recent cookies, which the test below checks on its own.
            if (c.later_seconds >= 11 * 64) {
                run.Make(mss, Raw(1, 2, 3, 0, UTCP_SYN));   // cookies are being made now
            }
            // got starts at 1, so the check must write 0 on failure and the mapped MSS on success.
            uint16_t got = 1;
            EXPECT_EQ(run.Check(c.ack, &got), c.rc);
            EXPECT_EQ(got, c.rc == 0 ? back : 0);
            g_scripted_tsc = saved;
        }
    }
    // The IPv6 entry points give no cookie (0) and reject answers (-1).
    EXPECT_EQ(_utcp_cookie_make6(), 0u);
    EXPECT_EQ(_utcp_cookie_check6(), -1);
}

// Every field of a cookie is under the keyed hash: the answer to a cookie
// with any one of its 32 bits changed fails, the MSS bits and the period
// bits included, so that nobody can pick the MSS or stretch the age of a
// cookie.
TEST(UtcpCookies, EveryBitIsUnderTheHash)
{
    ScriptedClock clock;
    Instance in;
    CookieRun run{clock, in};
    const uint32_t isn = 0xCAFE0001;
    for (uint16_t mss : {64, 1460, 8960}) {
        uint32_t cookie = run.Make(mss, Raw(6000, 80, isn, 0, UTCP_SYN));
        uint16_t got = 0;
        // The unaltered answer must pass before single-bit flips are tried.
        ASSERT_EQ(run.Check(Raw(6000, 80, isn + 1, cookie + 1, UTCP_ACK), &got), 0);
        for (int bit = 0; bit < 32; bit++) {
            SCOPED_TRACE(bit);
            // Flipping any one bit of the cookie, then adding 1 as an ACK does, must fail.
            EXPECT_EQ(run.Check(Raw(6000, 80, isn + 1, (cookie ^ (1u << bit)) + 1, UTCP_ACK), &got), -1);
        }
    }
}

TEST(UtcpCookies, NoAnswerIsTakenWhenNoCookieWasMadeLately)
{
    // Far past any cookie that other tests of this program made.
    ScriptedClock clock(4000000000ull);
    Instance in;
    CookieRun run{clock, in};
    const uint32_t isn = 777;
    // The cookie input is the same tuple and isn that Raw(4000, 80, isn, ...) would carry, so the
    // forged value matches what a real cookie for this SYN would hold.
    UTCP_COOKIE_IN cin = {{10, 0, 0, 2}, {10, 0, 0, 1}, htons(4000), htons(80), isn};
    // The value is computed directly for the current period, without going through
    // _utcp_cookie_make.
    uint32_t forged = _utcp_cookie_value(&cin, _utcp_cookie_period(), 6);
    Bytes ack = Raw(4000, 80, isn + 1, forged + 1, UTCP_ACK);
    uint16_t mss = 0;
    EXPECT_EQ(run.Check(ack, &mss), -1) << "a well-formed answer with no cookie made in the window";

    // A cookie made for a different tuple is enough to reopen the window for the forged answer.
    run.Make(1460, Raw(9, 9, 9, 0, UTCP_SYN));
    EXPECT_EQ(run.Check(ack, &mss), 0) << "once a cookie went out, answers within the window count";
    EXPECT_EQ(mss, 1460);
    // Eleven periods after that cookie, the answer fails again.
    clock.AdvanceSeconds(11 * 64);
    EXPECT_EQ(run.Check(ack, &mss), -1);
}

TEST(UtcpCookies, OptionsKeptForACookieAnswer)
{
    struct Case {
        uint32_t present;
        uint32_t kept;
    };
    // Going by the cases, without timestamps only MSS survives; with timestamps every option is
    // kept. The MSS value itself is untouched in every case.
    const Case kCases[] = {
        {UTCP_OPTP_MSS | UTCP_OPTP_WS | UTCP_OPTP_SACK_OK, UTCP_OPTP_MSS},
        {UTCP_OPTP_WS | UTCP_OPTP_SACK_OK, 0},
        {UTCP_OPTP_MSS | UTCP_OPTP_WS | UTCP_OPTP_SACK_OK | UTCP_OPTP_TS,
         UTCP_OPTP_MSS | UTCP_OPTP_WS | UTCP_OPTP_SACK_OK | UTCP_OPTP_TS},
    };
    for (const auto& c : kCases) {
        UTCP_OPTIONS o = {};
        o.present = c.present;
        o.mss = 1400;
        _utcp_cookie_syn_options(&o);
        EXPECT_EQ(o.present, c.kept);
        EXPECT_EQ(o.mss, 1400);
    }
}

// ---- Initial sequence numbers ----

TEST(UtcpIsn, ClockPlusKeyedHashOfTheFourTuple)
{
    ScriptedClock clock(5000);
    Instance in;
    const uint8_t a[16] = {10, 0, 0, 1}, b[16] = {10, 0, 0, 2};
    // The clock counted in 4-microsecond steps; each ISN minus this gives the tuple's keyed
    // offset.
    auto m = [] { return (uint32_t)(_utcp_tsc() / _utcp_tsc_per_4us()); };
    uint32_t f = _utcp_isn4(a, b, htons(1000), htons(80)) - m();
    EXPECT_EQ(_utcp_isn4(a, b, htons(1000), htons(80)) - m(), f) << "the same tuple, the same offset";
    // Changing a port, swapping the addresses or using the IPv6 function must change the offset.
    EXPECT_NE(_utcp_isn4(a, b, htons(1001), htons(80)) - m(), f);
    EXPECT_NE(_utcp_isn4(b, a, htons(1000), htons(80)) - m(), f);
    EXPECT_NE(_utcp_isn6(a, b, htons(1000), htons(80)) - m(), f);
    uint32_t before = _utcp_isn4(a, b, htons(1000), htons(80));
    g_scripted_tsc += 1000 * _utcp_tsc_per_4us();
    // Advancing the clock by 1000 steps raises the ISN of the same tuple by exactly 1000.
    EXPECT_EQ(_utcp_isn4(a, b, htons(1000), htons(80)) - before, 1000u) << "one step per 4 microseconds";
    // Default MSS per family: 536 for family 2 and 516 for family 10.
    EXPECT_EQ(_utcp_default_mss(in.ctx(), 2), 536);
    EXPECT_EQ(_utcp_default_mss(in.ctx(), 10), 516);
}

namespace {

// Makes getrandom fail for this process, then sets up an instance; exits 0
// when the set-up failed and left nothing behind.
void InitWithoutRandomSource()
{
    // A filter that loads the syscall number, returns EIO for getrandom and allows every other
    // call.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {(unsigned short)(sizeof(filter) / sizeof(filter[0])), filter};
    // PR_SET_NO_NEW_PRIVS lets an unprivileged process install the filter. If either call fails,
    // the exit code 3 fails the test.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        _exit(3);
    }
    UTCPCTX ctx = {};
    int rc = UTCPCTX_Init(&ctx);
    // Set-up must return -1 and leave all three table pointers null.
    bool empty = !ctx.port_table && !ctx.listen_table && !ctx.conn_table;
    _exit(rc == -1 && empty ? 0 : 1);
}

}  // namespace

// The random source fails: the instance is not set up, and no key is made
// up in its place. Runs in a fresh process, before any secret was drawn.
TEST(UtcpIsn, RandomSourceFailureFailsSetUp)
{
    // The threadsafe style re-runs the test binary for the child, so the filter applies only there
    // and no secret has been drawn beforehand.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(InitWithoutRandomSource(), ::testing::ExitedWithCode(0), "");
}

// ---- Retransmission list ----

namespace {

// A retransmission list of segments with these lengths and flags.
struct RtxList {
    // Records start at sequence 1000 and follow on without gaps. Each append also bumps
    // packets_out, the counters for each flag and rtx_pinned, as the stack's own list keeps them.
    Instance in;
    UTCP_TCB* h;
    std::vector<Bytes> data;

    RtxList(std::initializer_list<std::pair<uint32_t, uint16_t>> segs)
    {
        h = in.Established();
        uint32_t seq = 1000;
        for (auto [len, flags] : segs) {
            UTCP_SEG* s = _utcp_seg_new(seq);
            data.push_back(Pattern(len, (uint8_t)seq));
            // Each record's data comes from a pattern seeded with its sequence number, so split
            // halves can be checked against r.data.
            s->mbuf = MbufOf(data.back(), 1900);
            s->flags = flags;
            _utcp_list_append(&h->rtx_list, &s->link);
            h->rtx_pinned += _utcp_seg_pinned(s);
            h->cc.packets_out++;
            h->cc.sacked += (flags & UTCP_SEG_SACKED) != 0;
            h->cc.lost += (flags & UTCP_SEG_LOST) != 0;
            h->cc.retrans += (flags & UTCP_SEG_RETRANS) != 0;
            seq += len;
        }
        // snd_nxt ends just past the last record.
        h->snd_nxt = seq;
    }
    ~RtxList() { Instance::CloseNow(h); }

    // Sequence number and buffer length of each record, in list order.
    std::vector<std::pair<uint32_t, uint32_t>> Segs() const
    {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (UTCP_LIST* l = h->rtx_list.next; l != &h->rtx_list; l = l->next) {
            UTCP_SEG* s = UTCP_CONTAINER(l, UTCP_SEG, link);
            v.push_back({s->seq, s->mbuf->length});
        }
        return v;
    }
};

}  // namespace

TEST(UtcpRtxList, TrimFreesAcknowledgedRecords)
{
    ScriptedClock clock;
    struct Case {
        uint32_t acked;
        uint32_t freed;
        std::vector<std::pair<uint32_t, uint32_t>> left;
        uint16_t out, lost, sacked, retrans;
    };
    // Records are 1000+100 (LOST), 1100+200 (SACKED) and 1300+300 (RETRANS). Acking 250 frees the
    // first record with its lost count and trims the second to 1250/50, which keeps its SACKED
    // count. Acking 10000 frees all three.
    const Case kCases[] = {
        {0, 0, {{1000, 100}, {1100, 200}, {1300, 300}}, 3, 1, 1, 1},
        {50, 0, {{1050, 50}, {1100, 200}, {1300, 300}}, 3, 1, 1, 1},
        {100, 1, {{1100, 200}, {1300, 300}}, 2, 0, 1, 1},
        {250, 1, {{1250, 50}, {1300, 300}}, 2, 0, 1, 1},
        {300, 2, {{1300, 300}}, 1, 0, 0, 1},
        {10000, 3, {}, 0, 0, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.acked);
        RtxList r({{100, UTCP_SEG_LOST}, {200, UTCP_SEG_SACKED}, {300, UTCP_SEG_RETRANS}});
        EXPECT_EQ(_utcp_rtx_trim(c.acked, r.h), c.freed);
        EXPECT_EQ(r.Segs(), c.left);
        EXPECT_EQ(r.h->cc.packets_out, c.out);
        EXPECT_EQ(r.h->cc.lost, c.lost);
        EXPECT_EQ(r.h->cc.sacked, c.sacked);
        EXPECT_EQ(r.h->cc.retrans, c.retrans);
        EXPECT_EQ(r.h->rtx_pinned, RtxCharged(r.h)) << "what the list counts, kept as it shrinks";
    }
}

TEST(UtcpRtxList, MarkingLostKeepsTheCounts)
{
    ScriptedClock clock;
    struct Case {
        uint16_t flags;
        uint16_t lost, sacked, retrans;
    };
    // Whatever flags the first record had, afterwards it holds only LOST. lost is 1, retrans 0,
    // and sacked counts only the second record.
    const Case kCases[] = {
        {0, 1, 0, 0},
        {UTCP_SEG_SACKED, 1, 0, 0},
        {UTCP_SEG_RETRANS | UTCP_SEG_LOST, 1, 0, 0},
        {UTCP_SEG_LOST, 1, 0, 0},
    };
    for (const auto& c : kCases) {
        RtxList r({{10, c.flags}, {10, UTCP_SEG_SACKED}});
        _utcp_rtx_mark_first_lost(r.h);
        UTCP_SEG* first = UTCP_CONTAINER(r.h->rtx_list.next, UTCP_SEG, link);
        EXPECT_EQ(first->flags, UTCP_SEG_LOST);
        EXPECT_EQ(r.h->cc.lost, c.lost);
        EXPECT_EQ(r.h->cc.sacked, c.sacked + 1);
        EXPECT_EQ(r.h->cc.retrans, c.retrans);
    }
    // An empty list is left with no lost count.
    RtxList empty({});
    _utcp_rtx_mark_first_lost(empty.h);
    EXPECT_EQ(empty.h->cc.lost, 0);
}

TEST(UtcpRtxList, SplitCopiesByPositionAcrossBlocks)
{
    ScriptedClock clock;
    // The offsets fall on both sides of the first block's 148-byte boundary and run up to the last
    // byte.
    for (uint32_t offset : {1u, 100u, 147u, 148u, 1000u, 2195u, 2999u}) {
        SCOPED_TRACE(offset);
        // 3000 bytes whose first block holds 148 (it starts 1900 bytes into its cluster).
        RtxList r({{3000, UTCP_SEG_SACKED | UTCP_SEG_RETRANS}, {10, 0}});
        UTCP_SEG* first = UTCP_CONTAINER(r.h->rtx_list.next, UTCP_SEG, link);
        // After the split the first record keeps offset bytes at 1000, a new one holds the rest at
        // 1000 + offset with the same flags, and the 10-byte record follows. Counters count the
        // new record as well.
        ASSERT_EQ(_utcp_rtx_split(r.h, offset, first), 0);
        auto segs = r.Segs();
        ASSERT_EQ(segs.size(), 3u);
        EXPECT_EQ(segs[0], std::make_pair(1000u, offset));
        EXPECT_EQ(segs[1], std::make_pair(1000u + offset, 3000u - offset));
        UTCP_SEG* second = UTCP_CONTAINER(first->link.next, UTCP_SEG, link);
        EXPECT_EQ(MbufBytes(first->mbuf), Bytes(r.data[0].begin(), r.data[0].begin() + offset));
        EXPECT_EQ(MbufBytes(second->mbuf), Bytes(r.data[0].begin() + offset, r.data[0].end()));
        EXPECT_EQ(second->flags, UTCP_SEG_SACKED | UTCP_SEG_RETRANS);
        EXPECT_EQ(r.h->cc.packets_out, 3);
        EXPECT_EQ(r.h->cc.sacked, 2);
        EXPECT_EQ(r.h->cc.retrans, 2);
        EXPECT_EQ(r.h->rtx_pinned, RtxCharged(r.h)) << "the new record's buffer counted";
    }
    // Splitting at 0 or at the full length returns -1 and leaves the list as it was.
    RtxList r({{100, 0}});
    UTCP_SEG* only = UTCP_CONTAINER(r.h->rtx_list.next, UTCP_SEG, link);
    EXPECT_EQ(_utcp_rtx_split(r.h, 0, only), -1);
    EXPECT_EQ(_utcp_rtx_split(r.h, 100, only), -1);
    EXPECT_EQ(r.Segs().size(), 1u);
}
