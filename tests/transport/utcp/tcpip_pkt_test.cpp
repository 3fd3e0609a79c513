/*
 * Tests the packet helpers of tcpip_pkt.h: Internet checksums, finding IPv4 and TCP headers in
 * framed or bare data, header builders, the IPv6 extension-header walk over a block-chained packet
 * buffer, flag, state and address helpers, and TCP option parsing with JSON and hex output. The
 * data tests feed hand-made byte vectors through table cases, where mode 0 is an Ethernet frame, 1
 * bare IPv4, 2 bare IPv6 and 4 a bare TCP header. The kernel tests put a TUN device in a private
 * network namespace. They check that packets the kernel sends pass these checksums, and that
 * segments built by BuildTcp are accepted by the kernel's TCP stack. BuildTcp,
 * ExpectTcpChecksumsVerify and InBlocks are shared by the tests below them.
 */
#include "tcpip_pkt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "loopback_tcp.h"   // ScopedFd
#include "service_process.h"
#include "tun_netns.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tarn_test::Packet;

// Parses pairs of hex digits, skipping spaces before each pair; a lone trailing digit is dropped.
// Example: "0102 03" reads 01 and 02, skips the space at index 4, then reads 03, giving {1, 2, 3}.
Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        while (hex[i] == ' ') {
            i++;
        }
        out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Checksums come back in network order, so this turns them into the number their two stored bytes
// spell, such as 0xb861 for bytes b8 61.
uint16_t Stored(uint16_t network) { return ntohs(network); }

// Gives the address in network byte order, the form the builders and checksum helpers take.
uint32_t Addr(const char* text) { return inet_addr(text); }

// An IPv4 packet carrying a TCP segment built here: headers from the
// builders, the TCP checksum taken again over the payload.
Packet BuildTcp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t flags, uint32_t seq,
                uint32_t ack, const std::string& payload = "")
{
    // 40 bytes is a 20-byte IPv4 header plus a 20-byte TCP header without options, followed by the
    // payload.
    Packet p(40 + payload.size());
    auto* ip = reinterpret_cast<iphdr*>(p.data());
    auto* tcp = reinterpret_cast<tcphdr*>(p.data() + 20);
    IP_BuildHeader(ip, IPPROTO_TCP, src, dst, (uint16_t)p.size());
    // Ports, sequence and ack go in already in network order; the builder's checksum covers the
    // 20-byte header, as the Builders test shows.
    TCP_BuildHeader(tcp, src, dst, htons(sport), htons(dport), flags, htonl(seq), htonl(ack));
    if (!payload.empty()) {
        memcpy(p.data() + 40, payload.data(), payload.size());
        // The field lies inside the summed segment, so it is zeroed before the sum is taken again
        // over header plus payload, which is p.size() - 20 bytes.
        tcp->check = 0;
        tcp->check = TCP_Checksum(tcp, (uint32_t)(p.size() - 20), src, dst);
    }
    return p;
}

// An IPv4 TCP packet between the two ports (host order).
tarn_test::PacketFilter IsTcp(uint16_t sport, uint16_t dport)
{
    return [=](const Packet& p) {
        // Parsed as bare IPv4, so non-TCP or malformed packets give null and fail the filter.
        tcphdr* t = TCP_GetHeader(p.data(), (uint32_t)p.size(), TCPIP_MODE_IPV4);
        return t && ntohs(t->source) == sport && ntohs(t->dest) == dport;
    };
}

// Both checksums of an IPv4 TCP packet verify: 0 over the header, 0 over
// the segment with its pseudo header.
void ExpectTcpChecksumsVerify(const Packet& p)
{
    iphdr* ip = IP_GetHeader(p.data(), (uint32_t)p.size(), TCPIP_MODE_IPV4);
    ASSERT_NE(ip, nullptr);
    // A one's-complement sum over data that includes its own correct checksum folds to 0.
    EXPECT_EQ(IP_Checksum(ip, ip->ihl * 4u), 0);
    EXPECT_EQ(IP_HeaderChecksum(ip), 0);
    // The segment length comes from the IP total length, not from the packet size.
    uint32_t seg_len = ntohs(ip->tot_len) - ip->ihl * 4u;
    EXPECT_EQ(TCP_Checksum(p.data() + ip->ihl * 4, seg_len, ip->saddr, ip->daddr), 0);
    // Recomputed from zero, they give what the kernel stored.
    Packet copy = p;
    auto* cip = reinterpret_cast<iphdr*>(copy.data());
    auto* ctcp = reinterpret_cast<tcphdr*>(copy.data() + cip->ihl * 4);
    IP_SetChecksum(cip);
    ctcp->check = 0;
    ctcp->check = TCP_Checksum(ctcp, seg_len, cip->saddr, cip->daddr);
    EXPECT_EQ(copy, p);
}

// Lets Mbuf free the buffer through MBUF_Destroy even when an ASSERT leaves the test early.
struct MbufDeleter {
    void operator()(MBUF* m) const { MBUF_Destroy(m); }
};
using Mbuf = std::unique_ptr<MBUF, MbufDeleter>;

// A packet buffer holding bytes in blocks of at most piece bytes.
Mbuf InBlocks(const Bytes& bytes, uint32_t piece)
{
    Mbuf m(MBUF_Create(0, 0));
    MBUF_CutHead(m.get(), 0);
    // The last block takes the remainder: 61 bytes in blocks of 7 give eight full blocks and one
    // of 5.
    for (size_t at = 0; at < bytes.size(); at += piece) {
        uint32_t n = (uint32_t)std::min<size_t>(piece, bytes.size() - at);
        // Data starts 100 bytes into each cluster, or lower when n would not fit, so the walk
        // cannot rely on data beginning at the cluster start.
        uint32_t off = std::min<uint32_t>(100, MBUF_CLUSTER_SIZE - n);
        MBUF_CLUSTER* c = _MBUF_NewCluster();
        memcpy(c->data + off, bytes.data() + at, n);
        EXPECT_EQ(MBUF_AddCluster(m.get(), c, off, n), 0);
    }
    return m;
}

}  // namespace

// ---- checksums

TEST(TcpipPkt, Checksums)
{
    // A header from the wild: 0xb861 belongs in bytes 10 and 11.
    Bytes h = FromHex("4500 0073 0000 4000 4011 0000 c0a8 0001 c0a8 00c7");
    // The header's checksum field is zero here, so both sums give the value that belongs there.
    EXPECT_EQ(Stored(IP_Checksum(h.data(), 20)), 0xb861);
    EXPECT_EQ(Stored(IP_HeaderChecksum(h.data())), 0xb861);
    IP_SetChecksum(reinterpret_cast<iphdr*>(h.data()));
    EXPECT_EQ(h[10], 0xb8);
    EXPECT_EQ(h[11], 0x61);
    // Once stored, the header sums to zero.
    EXPECT_EQ(IP_Checksum(h.data(), 20), 0);

    struct Case {
        const char* hex;
        uint16_t sum;
    };
    const Case kCases[] = {
        {"01", 0xFEFF},              // an odd last byte is a high byte
        {"0102 03", 0xFBFD},
        {"", 0xFFFF},
        {"ffff ffff", 0x0000},
        {"ffff ffff ffff 0100", 0xFEFF},   // the sum carries twice
    };
    // Worked numbers: "01" is 0x0100, complemented 0xFEFF; "0102 03" is 0x0102 + 0x0300 = 0x0402,
    // giving 0xFBFD; empty sums to 0, giving 0xFFFF; "ffff ffff" is 0x1FFFE, which folds to 0xFFFF
    // and gives 0.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.hex);
        Bytes b = FromHex(c.hex);
        EXPECT_EQ(Stored(IP_Checksum(b.data(), (uint32_t)b.size())), c.sum);
    }

    // Header sums whose first fold carries again, and random ones: the
    // twenty-byte sum agrees with the general one.
    Bytes carry = FromHex("ffff ffff ffff 0100 0000 0000 0000 0000 0000 0000");
    EXPECT_EQ(IP_HeaderChecksum(carry.data()), IP_Checksum(carry.data(), 20));
    uint32_t x = 12345;
    // A linear congruential sequence fills the headers; every third one is all 0xFF bytes to force
    // carries. ASSERT stops at the first mismatch and reports its index.
    for (int i = 0; i < 2000; i++) {
        Bytes r(20);
        for (auto& byte : r) {
            x = x * 1103515245 + 12345;
            byte = (uint8_t)(i % 3 == 0 ? 0xFF : x >> 16);
        }
        ASSERT_EQ(IP_HeaderChecksum(r.data()), IP_Checksum(r.data(), 20)) << i;
    }

    // Flags 0x18 are P and A in the letter order checked by FlagsAndStates.
    Packet p = BuildTcp(Addr("10.1.2.3"), Addr("10.3.2.1"), 1234, 80, 0x18, 7, 9, "abc");
    ExpectTcpChecksumsVerify(p);
    // Byte 41 is the second payload byte; 23 is the 20-byte TCP header plus three payload bytes,
    // and one flipped bit must make the sum nonzero.
    p[41] ^= 1;
    EXPECT_NE(TCP_Checksum(p.data() + 20, 23, Addr("10.1.2.3"), Addr("10.3.2.1")), 0);
}

// ---- locating headers

TEST(TcpipPkt, HeaderLocation)
{
    Packet v4 = BuildTcp(Addr("10.0.0.1"), Addr("10.0.0.2"), 1, 2, 0x02, 0, 0);
    // Twelve bytes of MAC addresses, then EtherType 0x0800 for IPv4: a 14-byte frame header.
    Bytes eth = FromHex("0011 2233 4455 6677 8899 aabb 0800");
    Bytes eth4 = eth;
    eth4.insert(eth4.end(), v4.begin(), v4.end());
    // Minimal IPv6 packet: version 6 in byte 0, next header 6 (TCP) in byte 6, and a TCP data
    // offset of 5 in byte 12 of the TCP header at 40.
    Bytes v6(60);
    v6[0] = 0x60;
    v6[6] = 6;
    v6[40 + 12] = 0x50;
    Bytes eth6 = FromHex("0011 2233 4455 6677 8899 aabb 86dd");
    eth6.insert(eth6.end(), v6.begin(), v6.end());

    auto edit = [](Bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    auto cut = [](Bytes b, size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    Bytes v4_options = v4;   // IHL 6: four option bytes before TCP
    v4_options.insert(v4_options.begin() + 20, {1, 1, 1, 0});
    // Four option bytes inserted at 20 and IHL 6 (0x46) put TCP at 24.
    v4_options[0] = 0x46;

    struct Case {
        const char* name;
        Bytes data;
        int mode;
        int ip_at;    // -1: no IPv4 header
        int tcp_at;   // -1: no TCP header
    };
    // Worked cuts: v4_options is 44 bytes, so cutting 20 leaves 24, room for the IP header but not
    // TCP, and cutting 37 leaves 7. Byte 32 is the TCP data offset (20 + 12): 0x40 is 16 bytes,
    // 0x60 is 24 bytes past the 20 there. 0xA0 asks for 40 bytes and 0xF0 for 60. IPv6 never
    // yields an IPv4 header.
    const Case kCases[] = {
        {"bare IPv4", v4, 1, 0, 20},
        {"IPv4 with options", v4_options, 1, 0, 24},
        {"Ethernet IPv4", eth4, 0, 14, 34},
        {"bare IPv6", v6, 2, -1, 40},
        {"Ethernet IPv6", eth6, 0, -1, 54},
        {"TCP alone", Bytes(v4.begin() + 20, v4.end()), 4, -1, 0},
        {"unknown mode", v4, 3, -1, -1},
        {"IPv6 read as IPv4", v6, 1, -1, -1},
        {"UDP", edit(v4, 9, 17), 1, 0, -1},
        {"IPv6 next header UDP", edit(v6, 6, 17), 2, -1, -1},
        {"IHL below 5", edit(v4, 0, 0x44), 1, -1, -1},
        {"IHL 0 in a frame", edit(eth4, 14, 0x40), 0, -1, -1},
        {"options cut short", cut(v4_options, 20), 1, 0, -1},
        {"IP header cut short", cut(v4_options, 37), 1, -1, -1},
        {"data offset below 5", edit(v4, 32, 0x40), 1, 0, -1},
        {"data offset past the data", edit(v4, 32, 0x60), 1, 0, -1},
        {"TCP header cut short", cut(v4, 1), 1, 0, -1},
        {"39 bytes of a 40-byte header", cut(edit(Bytes(40), 12, 0xA0), 1), 4, -1, -1},
        {"40 bytes of a 40-byte header", edit(Bytes(40), 12, 0xA0), 4, -1, 0},
        {"data offset 15", edit(Bytes(60), 12, 0xF0), 4, -1, 0},
        {"empty", Bytes(), 1, -1, -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // An exact-size copy, so that ASan sees any read past the end.
        std::unique_ptr<uint8_t[]> d(new uint8_t[c.data.size() + 1]);
        // The copy is skipped for empty input, whose data() may be null.
        if (!c.data.empty()) {
            memcpy(d.get(), c.data.data(), c.data.size());
        }
        uint32_t len = (uint32_t)c.data.size();
        iphdr* ip = IP_GetHeader(d.get(), len, c.mode);
        // Positions are compared as byte offsets from the start, with -1 for null, so the table
        // reads as header positions.
        EXPECT_EQ(ip ? (int)((uint8_t*)ip - d.get()) : -1, c.ip_at);
        tcphdr* tcp = TCP_GetHeader(d.get(), len, c.mode);
        EXPECT_EQ(tcp ? (int)((uint8_t*)tcp - d.get()) : -1, c.tcp_at);
    }
    // Null data gives null even with a nonzero length.
    EXPECT_EQ(IP_GetHeader(nullptr, 100, 1), nullptr);
    EXPECT_EQ(TCP_GetHeader(nullptr, 100, 4), nullptr);
}

// ---- building

TEST(TcpipPkt, Builders)
{
    // Filled with 0xEE so any byte the builder leaves unwritten shows in the comparison.
    Bytes h(20, 0xEE);
    auto* ip = reinterpret_cast<iphdr*>(h.data());
    IP_InitHeader(ip, 17, Addr("1.2.3.4"), Addr("5.6.7.8"), 300);
    // InitHeader leaves the checksum bytes as they were (eeee); 300 is 0x012c, TTL 0x80 and
    // protocol 17 follow, and BuildHeader then fills the checksum.
    EXPECT_EQ(h, FromHex("4500 012c 0000 0000 8011 eeee 0102 0304 0506 0708"));
    IP_BuildHeader(ip, 17, Addr("1.2.3.4"), Addr("5.6.7.8"), 300);
    EXPECT_EQ(IP_Checksum(ip, 20), 0);

    Bytes t(20, 0xEE);
    auto* tcp = reinterpret_cast<tcphdr*>(t.data());
    TCP_BuildHeader(tcp, Addr("1.2.3.4"), Addr("5.6.7.8"), htons(1234), htons(80), 0x12, htonl(0x01020304),
                    htonl(0x0a0b0c0d));
    // 1234 is 0x04d2, data offset 5 with flags 0x12, window 0xfaf0 (64240), urgent 0; the checksum
    // bytes 16 and 17 are copied from the result and checked below by summing to zero with the
    // pseudo header.
    Bytes want = FromHex("04d2 0050 0102 0304 0a0b 0c0d 5012 faf0 0000 0000");
    want[16] = t[16];
    want[17] = t[17];
    EXPECT_EQ(t, want);
    EXPECT_EQ(TCP_Checksum(tcp, 20, Addr("1.2.3.4"), Addr("5.6.7.8")), 0);
}

// ---- the IPv6 extension walk

TEST(TcpipPkt, Ipv6ExtensionWalk)
{
    // An IPv6 header with next header nh and payload bytes after it.
    auto v6 = [](uint8_t nh, const Bytes& payload) {
        Bytes b(40);
        b[0] = 0x60;
        b[6] = nh;
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    // An extension header of 8 x (units + 1) bytes.
    auto ext = [](uint8_t next, uint8_t units) {
        // ext(60, 2) is 24 bytes, so hop-by-hop, routing and destination headers before TCP give
        // 40 + 8 + 24 + 8 = 80.
        Bytes b(8 * (units + 1u));
        b[0] = next;
        b[1] = units;
        return b;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    auto cut = [](Bytes b, size_t n) {
        b.resize(b.size() - n);
        return b;
    };
    Bytes tcp(20);
    // Offset field 0x0001 is fragment offset 0 with the more-fragments bit; 0x0009 is offset 1, a
    // later fragment that carries no TCP header, so its walk gives -1.
    Bytes frag0 = FromHex("0600 0000 0000 0001");   // first fragment, more to come
    Bytes frag1 = FromHex("0600 0009 0000 0001");   // a later one

    struct Case {
        const char* name;
        Bytes packet;
        uint32_t offset;   // in
        uint8_t proto;     // in
        int rc;
        uint32_t offset_out;
        uint8_t proto_out;
    };
    // offset and proto name a header already reached: "IPv6 in IPv6" starts at 40 with 41, reads
    // the inner header, its hop-by-hop header at 80 and TCP at 88. ext(60, 255) is 2048 bytes.
    const Case kCases[] = {
        {"plain TCP", v6(6, tcp), 0, 0, 0, 40, 6},
        {"hop-by-hop", v6(0, cat({ext(6, 0), tcp})), 0, 0, 0, 48, 6},
        {"hop-by-hop, routing, destination", v6(0, cat({ext(43, 0), ext(60, 2), ext(6, 0), tcp})), 0, 0, 0, 80, 6},
        {"first fragment", v6(44, cat({frag0, tcp})), 0, 0, 0, 48, 6},
        {"later fragment", v6(44, cat({frag1, tcp})), 0, 0, -1, 0, 0},
        {"IPv6 in IPv6", v6(41, v6(0, cat({ext(6, 0), tcp}))), 40, 41, 0, 88, 6},
        {"no next header", v6(59, Bytes()), 0, 0, 0, 40, 59},
        {"extension reaching the end", v6(0, ext(6, 0)), 0, 0, 0, 48, 6},
        {"extension longer than the data", cut(v6(0, ext(6, 1)), 1), 0, 0, -8, 0, 0},
        {"extension missing", v6(0, Bytes()), 0, 0, -1, 0, 0},
        {"short fixed header", Bytes(39), 0, 0, -1, 0, 0},
        {"headers beyond one cluster", v6(60, cat({ext(60, 255), ext(6, 0), tcp})), 0, 0, -7, 0, 0},
        {"inner header missing", v6(41, Bytes(10)), 40, 41, -1, 0, 0},
    };
    // Blocks of 7 split even the fixed header across clusters; 2048 keeps most cases in one block.
    for (uint32_t piece : {7u, 64u, 2048u}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + " in blocks of " + std::to_string(piece));
            Mbuf m = InBlocks(c.packet, piece);
            uint32_t offset = c.offset;
            uint8_t proto = c.proto;
            ASSERT_EQ(IP6_GetUpperLayer(m.get(), &offset, &proto), c.rc);
            if (c.rc == 0) {
                EXPECT_EQ(offset, c.offset_out);
                EXPECT_EQ(proto, c.proto_out);
            }
            // The walk leaves the buffer's length as it was.
            EXPECT_EQ(m->length, c.packet.size());
        }
    }

    Mbuf m = InBlocks(v6(6, tcp), 2048);
    uint32_t offset = 0;
    uint8_t proto = 0;
    // A null buffer, offset or protocol pointer gives -13.
    EXPECT_EQ(IP6_GetUpperLayer(nullptr, &offset, &proto), -13);
    EXPECT_EQ(IP6_GetUpperLayer(m.get(), nullptr, &proto), -13);
    EXPECT_EQ(IP6_GetUpperLayer(m.get(), &offset, nullptr), -13);
    // Offsets near the top of the range never wrap into the data.
    offset = 0xFFFFFFFF;
    proto = 0;
    EXPECT_EQ(IP6_NextHeader(m.get(), &offset, &proto), -1);
    // 0xFFFFFFF0 plus a 40-byte IPv6 header wraps to 24, inside the data; the walk must give -1
    // instead.
    offset = 0xFFFFFFF0;
    proto = 41;
    EXPECT_EQ(IP6_GetUpperLayer(m.get(), &offset, &proto), -1);
}

// ---- flags, options and text

TEST(TcpipPkt, FlagsAndStates)
{
    struct Flags {
        uint8_t bits;
        const char* text;
    };
    // Letters follow bit order from 0x01: F S R P A U E C, so 0x12 is SA, 0x19 is FPA and 0xC0 is
    // EC; out holds eight letters and the terminator.
    for (const Flags f : {Flags{0x12, "SA"}, Flags{0, ""}, Flags{0xFF, "FSRPAUEC"}, Flags{0x19, "FPA"},
                          Flags{0xC0, "EC"}}) {
        char out[9];
        EXPECT_STREQ(TCP_FlagsToString(f.bits, out), f.text);
        EXPECT_EQ(TCP_FlagsFromString(f.text), f.bits);
    }
    // As expected here, '1' adds 0x80 and '2' adds 0x40, while other characters, lowercase
    // included, add nothing.
    EXPECT_EQ(TCP_FlagsFromString("SA1"), 0x92);
    EXPECT_EQ(TCP_FlagsFromString("2"), 0x40);
    EXPECT_EQ(TCP_FlagsFromString("x-y s"), 0);

    const char* kStates[] = {"closed",     "listen",  "syn_send", "syn_recved", "established", "close_wait",
                             "fin_wait_1", "closing", "last_ack", "fin_wait_2", "time_wait"};
    // Indexes 0 to 10 name states in order; anything outside gives "unknown".
    for (int i = 0; i < 11; i++) {
        EXPECT_STREQ(TCP_StateName(i), kStates[i]);
    }
    EXPECT_STREQ(TCP_StateName(11), "unknown");
    EXPECT_STREQ(TCP_StateName(-1), "unknown");

    struct Private {
        const char* addr;
        int is;
    };
    // Each private range is checked at or near its edges, with neighbours just outside it expected
    // to give 0.
    for (const Private p : {Private{"10.255.0.1", 1}, Private{"127.0.0.1", 1}, Private{"169.254.9.9", 1},
                            Private{"169.253.1.1", 0}, Private{"172.16.0.0", 1}, Private{"172.31.255.255", 1},
                            Private{"172.32.0.1", 0}, Private{"192.168.1.1", 1}, Private{"192.169.0.1", 0},
                            Private{"8.8.8.8", 0}, Private{"11.0.0.1", 0}}) {
        EXPECT_EQ(IP_IsPrivate(Addr(p.addr)), p.is) << p.addr;
    }
    const IP_ADDR_PAIR pairs[] = {{1, 2}, {3, 4}};
    // Pairs match only in their stored order, and the search covers only the given count.
    EXPECT_EQ(IP_FindAddrPair(pairs, 2, 3, 4), 1);
    EXPECT_EQ(IP_FindAddrPair(pairs, 2, 4, 3), 0);
    EXPECT_EQ(IP_FindAddrPair(pairs, 1, 3, 4), 0);
    EXPECT_EQ(IP_FindAddrPair(nullptr, 0, 1, 2), 0);
}

TEST(TcpipPkt, OptionsAndJson)
{
    // A SYN header followed by option bytes; the data offset covers them.
    auto syn = [](const Bytes& options) {
        Bytes b(20);
        TCP_BuildHeader(reinterpret_cast<tcphdr*>(b.data()), Addr("1.1.1.1"), Addr("2.2.2.2"), htons(1234),
                        htons(80), 0x02, htonl(1000), 0);
        b.insert(b.end(), options.begin(), options.end());
        // Byte 12 gets the data offset in 32-bit words in its high nibble: 20 + 4 option bytes is
        // 24, giving 0x60.
        b[12] = (uint8_t)((b.size() / 4) << 4);
        return b;
    };
    struct Case {
        const char* name;
        const char* options;
        TCP_OPT_INFO info;
        const char* json;
    };
    // Info fields run mss, wscale, sack_perm, nop_count, eol_count, tsval, tsecr. In "wrong
    // lengths are skipped", kind 2 with length 5 is passed over by its length, then kind 3 with
    // length 4, leaving three EOL bytes. The kernel's SYN carries timestamp value 0x0102, which is
    // 258.
    const Case kCases[] = {
        {"MSS", "0204 05b4", {1460, 0, 0, 0, 0, 0, 0}, ",\"tcp_opt_mss\":1460"},
        {"a kernel's SYN", "0204 05b4 0402 080a 0000 0102 0000 0000 0103 0307",
         {1460, 7, 1, 1, 0, 258, 0}, ",\"tcp_opt_mss\":1460,\"tcp_opt_wscale\":7,\"tcp_opt_sack\":1,"
                                     "\"tcp_opt_timestamp\":258,\"tcp_opt_timestamp_echo\":0,\"tcp_opt_nop\":1"},
        {"the walk goes on after EOL", "0000 0204 0218 0101", {536, 0, 0, 2, 2, 0, 0},
         ",\"tcp_opt_mss\":536,\"tcp_opt_nop\":2,\"tcp_opt_eol\":2"},
        {"wrong lengths are skipped", "0205 aabb cc03 0407 0000 0000", {0, 0, 0, 0, 3, 0, 0},
         ",\"tcp_opt_eol\":3"},
        {"a length below 2 stops", "0101 0201 0204 0101", {0, 0, 0, 2, 0, 0, 0}, ",\"tcp_opt_nop\":2"},
        {"a length past the end stops", "0101 0102 0a04 0506", {0, 0, 0, 3, 0, 0, 0}, ",\"tcp_opt_nop\":3"},
        {"one byte left stops", "0101 0103", {0, 0, 0, 3, 0, 0, 0}, ",\"tcp_opt_nop\":3"},
        {"none", "", {0, 0, 0, 0, 0, 0, 0}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes b = syn(FromHex(c.options));
        auto* h = reinterpret_cast<tcphdr*>(b.data());
        TCP_OPT_INFO info;
        // Filling with 0xAA makes any field the parser leaves unset fail rather than pass as zero.
        memset(&info, 0xAA, sizeof(info));
        TCP_GetOptions(h, &info);
        EXPECT_EQ(info.mss, c.info.mss);
        EXPECT_EQ(info.wscale, c.info.wscale);
        EXPECT_EQ(info.sack_perm, c.info.sack_perm);
        EXPECT_EQ(info.nop_count, c.info.nop_count);
        EXPECT_EQ(info.eol_count, c.info.eol_count);
        EXPECT_EQ(info.tsval, c.info.tsval);
        EXPECT_EQ(info.tsecr, c.info.tsecr);
        char out[512];
        // The return value is the length of the JSON written.
        EXPECT_EQ(TCP_Options2Json(h, out, sizeof(out)), (int)strlen(c.json));
        EXPECT_STREQ(out, c.json);
    }

    Bytes b = syn(FromHex("0204 05b4"));
    auto* h = reinterpret_cast<tcphdr*>(b.data());
    char small[10];
    // Ten bytes hold nine characters and the terminator; the result is the nine written.
    EXPECT_EQ(TCP_Options2Json(h, small, sizeof(small)), 9);
    EXPECT_STREQ(small, ",\"tcp_opt");

    char json[512];
    char check[8];
    // The checksum appears in the JSON as lowercase hex of its host-order value.
    snprintf(check, sizeof(check), "%02x", ntohs(h->check));
    EXPECT_EQ(std::string(TCP_Head2Json(h, json, sizeof(json))),
              std::string("\"sport\":1234,\"dport\":80,\"sequence\":1000, \"ack\":0,\"tcp_head_len\":24,"
                          "\"tcp_flags\":\"S\",\"tcp_wsize\":64240,\"tcp_chksum\":\"") +
                  check + "\",\"tcp_urg\":0,\"tcp_opt_mss\":1460");
    // Twelve bytes hold the first eleven characters.
    EXPECT_STREQ(TCP_Head2Json(h, json, 12), "\"sport\":123");

    // Room for a 60-byte header, the largest a data offset of 15 allows; the output covers the
    // header's 24 bytes here.
    char hex[2 * 60 + 1];
    EXPECT_EQ(std::string(TCP_Head2Hex(h, hex)), tarn_test::Hex(b.data(), b.size()));
}

// ---- against the kernel through a TUN device in a namespace of our own

namespace {

constexpr char kHere[] = "10.0.0.1";    // the kernel's address in the namespace
constexpr char kPeer[] = "10.0.0.2";    // the far side: this test

// A namespace with the TUN device up.
struct KernelLink {
    // ns is declared first so it exists before tun is built inside it with kHere/24.
    tarn_test::Netns ns{"tcpip"};
    tarn_test::TunDevice tun{ns, std::string(kHere) + "/24"};
};

// A listening TCP socket of the namespace on kHere:port; the descriptor.
int ListenIn(const tarn_test::Netns& ns, uint16_t port)
{
    // Non-blocking, so the test waits on the socket with poll instead of blocking in accept.
    int fd = ns.Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = Addr(kHere);
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 8) != 0) {
        return -1;
    }
    return fd;
}

bool Readable(int fd, int timeout_ms)
{
    // True only when poll reports the socket readable within the timeout; a timeout or error gives
    // false.
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

// What the kernel sends out verifies: a ping (with an odd ICMP length) and
// the SYN of a connect. A reply built here to the ping is taken by it.
TEST(TcpipPktKernel, KernelPacketsVerify)
{
    TARN_REQUIRE_NETNS();
    KernelLink link;
    ASSERT_TRUE(link.tun.ok()) << link.tun.error();

    tarn_test::ServiceProcess ping;
    // A 33-byte payload makes the ICMP message 8 + 33 = 41 bytes, an odd length for the checksum.
    ASSERT_TRUE(ping.Start("/usr/bin/env", link.ns.Command({"ping", "-n", "-c", "1", "-W", "3", "-s", "33", kPeer})));
    // Only IPv4 without options (0x45) carrying protocol 1, ICMP.
    Packet req = link.tun.Read(3000, [](const Packet& p) { return p.size() > 20 && p[0] == 0x45 && p[9] == 1; });
    ASSERT_EQ(req.size(), 20u + 8 + 33);
    EXPECT_EQ(IP_Checksum(req.data(), 20), 0);
    EXPECT_EQ(IP_HeaderChecksum(req.data()), 0);
    // The ICMP checksum covers the ICMP header and data with no pseudo header.
    EXPECT_EQ(IP_Checksum(req.data() + 20, 41), 0);
    ASSERT_EQ(req[20], ICMP_ECHO);

    // The echo reply: addresses swapped, type 0, both checksums from here.
    Packet reply = req;
    IP_BuildHeader(reinterpret_cast<iphdr*>(reply.data()), IPPROTO_ICMP, Addr(kPeer), Addr(kHere),
                   (uint16_t)reply.size());
    reply[20] = ICMP_ECHOREPLY;
    // The checksum field is zeroed because it lies inside the summed bytes.
    reply[22] = reply[23] = 0;
    uint16_t icmp_sum = IP_Checksum(reply.data() + 20, 41);
    // The sum is already in stored byte order, so it is copied as it is.
    memcpy(reply.data() + 22, &icmp_sum, 2);
    ASSERT_EQ(link.tun.Write(reply), 0);
    // ping exits with 0 only after it gets the reply.
    EXPECT_EQ(ping.Wait(3000), 0) << ping.Out() << ping.Err();

    int fd = link.ns.Socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    tarn_test::ScopedFd owner(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8080);
    to.sin_addr.s_addr = Addr(kPeer);
    // With nothing able to answer at once, the non-blocking connect gives EINPROGRESS and the
    // kernel sends its SYN through the TUN device.
    ASSERT_NE(connect(fd, (sockaddr*)&to, sizeof(to)), 0);
    ASSERT_EQ(errno, EINPROGRESS);
    Packet syn = link.tun.Read(3000, [](const Packet& p) {
        tcphdr* t = TCP_GetHeader(p.data(), (uint32_t)p.size(), TCPIP_MODE_IPV4);
        return t && ntohs(t->dest) == 8080;
    });
    ASSERT_FALSE(syn.empty());
    ExpectTcpChecksumsVerify(syn);
    tcphdr* t = TCP_GetHeader(syn.data(), (uint32_t)syn.size(), TCPIP_MODE_IPV4);
    char flags[9];
    // Byte 13 of the TCP header is the flags byte.
    EXPECT_STREQ(TCP_FlagsToString(reinterpret_cast<uint8_t*>(t)[13], flags), "S");
    TCP_OPT_INFO o;
    TCP_GetOptions(t, &o);
    EXPECT_EQ(o.mss, 1460);   // the device's MTU of 1500 less 40
    EXPECT_EQ(o.sack_perm, 1);
    EXPECT_NE(o.tsval, 0u);
}

// Segments built here are taken by the kernel: a SYN to a listening socket
// gets a SYN-ACK, the handshake completes and odd-length data arrives at the
// accepted socket; data the kernel sends back verifies. Damaged checksums
// are dropped.
TEST(TcpipPktKernel, BuiltSegmentsAreAccepted)
{
    TARN_REQUIRE_NETNS();
    KernelLink link;
    ASSERT_TRUE(link.tun.ok()) << link.tun.error();
    const uint16_t kPort = 7001;
    int lfd = ListenIn(link.ns, kPort);
    ASSERT_GE(lfd, 0);
    tarn_test::ScopedFd listener(lfd);

    struct Damage {
        const char* name;
        size_t at;   // byte flipped; 0 for none
    };
    // Byte 10 is in the IP header checksum, 36 is 20 + 16 in the TCP checksum, and 41 is the
    // second payload byte.
    const Damage kDamaged[] = {{"IP header checksum", 10}, {"TCP checksum", 36}, {"TCP payload byte", 41}};
    uint16_t sport = 40000;
    // Each damaged SYN uses a new source port, so a reply could only belong to that segment; none
    // must come within 300 ms.
    for (const auto& d : kDamaged) {
        SCOPED_TRACE(d.name);
        Packet p = BuildTcp(Addr(kPeer), Addr(kHere), sport, kPort, 0x02, 5000, 0, "xy");
        p[d.at] ^= 0x40;
        ASSERT_EQ(link.tun.Write(p), 0);
        EXPECT_TRUE(link.tun.Read(300, IsTcp(kPort, sport)).empty());
        sport++;
    }

    const uint32_t kIsn = 0x12345678;
    ASSERT_EQ(link.tun.Write(BuildTcp(Addr(kPeer), Addr(kHere), sport, kPort, 0x02, kIsn, 0)), 0);
    Packet synack = link.tun.Read(3000, IsTcp(kPort, sport));
    ASSERT_FALSE(synack.empty());
    ExpectTcpChecksumsVerify(synack);
    tcphdr* sa = TCP_GetHeader(synack.data(), (uint32_t)synack.size(), TCPIP_MODE_IPV4);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(sa)[13], 0x12);
    // The SYN-ACK acknowledges the sequence number after kIsn, and server_seq is the next byte
    // expected from the kernel.
    EXPECT_EQ(ntohl(sa->ack_seq), kIsn + 1);
    uint32_t server_seq = ntohl(sa->seq) + 1;

    // Flags 0x18 (PSH and ACK) complete the handshake and carry five bytes of data in the same
    // segment.
    ASSERT_EQ(link.tun.Write(BuildTcp(Addr(kPeer), Addr(kHere), sport, kPort, 0x18, kIsn + 1, server_seq, "hello")),
              0);
    // The listener turns readable once the connection waits in its accept queue.
    ASSERT_TRUE(Readable(lfd, 3000));
    tarn_test::ScopedFd conn(accept(lfd, nullptr, nullptr));
    ASSERT_GE(conn.get(), 0);
    ASSERT_TRUE(Readable(conn.get(), 3000));
    char buf[16] = {};
    EXPECT_EQ(recv(conn.get(), buf, sizeof(buf), 0), 5);
    EXPECT_STREQ(buf, "hello");

    ASSERT_EQ(send(conn.get(), "world!!", 7, 0), 7);
    Packet data = link.tun.Read(3000, [&](const Packet& p) {
        tcphdr* t = TCP_GetHeader(p.data(), (uint32_t)p.size(), TCPIP_MODE_IPV4);
        // Only segments longer than the IP and TCP headers count, so pure ACKs are passed over.
        return t && ntohs(t->dest) == sport && p.size() > 20u + t->doff * 4u;
    });
    ASSERT_FALSE(data.empty());
    ExpectTcpChecksumsVerify(data);
    EXPECT_EQ(std::string(data.end() - 7, data.end()), "world!!");
}
