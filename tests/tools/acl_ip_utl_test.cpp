// The access-list tools' IPv4 text helpers: prefix and address/mask
// parsing, lists, and addresses, prefixes and headers as text. The shared
// rule options, checks and rule line are exercised through the tools.
#include "acl_ip_utl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Builds a host-order address with a as the top byte, e.g. Ip(10, 1, 2, 3) is 0x0A010203, which is
// the order the expected IP_ADDR_MASK values are compared in.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

}  // namespace

TEST(AclIp, Prefix2StrCountsLeadingOnesAndRefusesWhatDoesNotFit)
{
    struct Case {
        uint32_t addr;
        uint32_t mask;
        int size;
        int rc;
        const char* text;   // nullptr: not compared
    };
    const Case kCases[] = {
        {Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 19, 2, "10.0.0.0/8"},
        {Ip(10, 0, 0, 0), Ip(255, 0, 255, 0), 19, 2, "10.0.0.0/8"},   // ones after the first zero don't count
        {Ip(255, 255, 255, 255), 0xFFFFFFFF, 19, 3, "255.255.255.255/32"},
        {Ip(1, 2, 3, 4), 0, 19, 2, "1.2.3.4/0"},
        {Ip(192, 168, 100, 200), Ip(255, 255, 255, 0), 12, -1, nullptr},   // the address alone overflows
        {Ip(192, 168, 100, 200), Ip(255, 255, 255, 0), 18, -1, nullptr},   // "/24" does not fit
        {Ip(192, 168, 100, 200), Ip(255, 255, 255, 0), 19, 3, "192.168.100.200/24"},
        {Ip(192, 168, 100, 200), Ip(255, 255, 255, 0), 16, -1, nullptr},   // exactly the address + NUL
        {Ip(1, 1, 1, 1), 0xFFFFFFFF, 0, -1, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << "/" << c.mask << " in " << std::dec << c.size);
        char buf[32];
        // Filling with 'x' lets the last check see a write at the given size; for size 0 that is
        // buf[0], so a refusal with no room writes nothing.
        memset(buf, 'x', sizeof(buf));
        IP_ADDR_MASK p = {c.addr, c.mask};
        EXPECT_EQ(IP_Prefix2Str(&p, c.size, buf), c.rc);
        if (c.text) {
            EXPECT_STREQ(buf, c.text);
        }
        EXPECT_EQ(buf[c.size], 'x');   // nothing beyond the given size
    }
}

TEST(AclIp, Ip2StrTakesTheBytesAsTheyLieInAPacket)
{
    const uint8_t packet[4] = {10, 1, 2, 3};
    uint32_t ip;
    memcpy(&ip, packet, 4);
    char buf[16];
    EXPECT_STREQ(IP_Ip2Str(ip, buf), "10.1.2.3");
    EXPECT_STREQ(IP_Ip2Str(0xFFFFFFFF, buf), "255.255.255.255");
}

TEST(AclIp, ParsePrefixMaskAndAddrMask)
{
    struct Case {
        const char* text;
        int rc;
        uint32_t addr;
        uint32_t mask;
    };
    const Case kPrefix[] = {
        {"10.1.2.3/8", 0, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0)},
        {"10.1.2.3", 0, Ip(10, 1, 2, 3), 0xFFFFFFFF},
        {"10.1.2.3/0", 0, 0, 0},
        {"192.168.7.9/20", 0, Ip(192, 168, 0, 0), Ip(255, 255, 240, 0)},
        {"10.1.2.3/33", -13, 7, 7},
        {"nonsense", -13, 7, 7},
    };
    for (const auto& c : kPrefix) {
        SCOPED_TRACE(c.text);
        IP_ADDR_MASK out = {7, 7};
        EXPECT_EQ(IP_ParsePrefixMask(c.text, &out), c.rc);
        EXPECT_EQ(out.addr, c.addr);
        EXPECT_EQ(out.mask, c.mask);
    }
    // The address/mask form leaves the address unmasked, skips whitespace around both parts, and
    // takes all ones for a missing mask or one that is not an address.
    const Case kAddrMask[] = {
        {"10.1.2.3/255.0.255.0", 0, Ip(10, 1, 2, 3), Ip(255, 0, 255, 0)},   // not masked, any mask
        {" 10.1.2.3\t/\r255.255.0.0 \n", 0, Ip(10, 1, 2, 3), Ip(255, 255, 0, 0)},
        {"10.1.2.3/x", 0, Ip(10, 1, 2, 3), 0xFFFFFFFF},   // not an address: all ones
        {"10.1.2.3", 0, Ip(10, 1, 2, 3), 0xFFFFFFFF},
        {"10.1.2.3/255.255.255.2555", -13, 7, 7},         // 16 characters
        {"1010.1010.1010.1/255.0.0.0", -13, 7, 7},
    };
    for (const auto& c : kAddrMask) {
        SCOPED_TRACE(c.text);
        IP_ADDR_MASK out = {7, 7};
        EXPECT_EQ(IP_ParseAddrMask(c.text, &out), c.rc);
        EXPECT_EQ(out.addr, c.addr);
        EXPECT_EQ(out.mask, c.mask);
    }
}

TEST(AclIp, ListsSkipEmptyItemsStopAtTheMaximumAndLeaveTheText)
{
    struct Case {
        const char* text;
        char sep;
        int max;
        std::vector<uint32_t> addrs;
    };
    const Case kCases[] = {
        {"1.1.1.1,,2.2.2.0/24", ',', 4, {Ip(1, 1, 1, 1), Ip(2, 2, 2, 0)}},
        {"1.1.1.1,bad,3.3.3.3,", ',', 4, {Ip(1, 1, 1, 1), 0, Ip(3, 3, 3, 3)}},
        {"1.1.1.1;2.2.2.2;3.3.3.3", ';', 2, {Ip(1, 1, 1, 1), Ip(2, 2, 2, 2)}},
        {"9.9.9.9/8", ',', 4, {Ip(9, 0, 0, 0)}},
        {"", ',', 4, {}},
        {"1.1.1.1,2.2.2.2", ',', 0, {}},
        {"1.1.1.1", '\0', 4, {Ip(1, 1, 1, 1)}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        uint32_t out[4] = {0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD};
        int n = IP_ParseAddrList(text.data(), c.sep, c.max, out);
        ASSERT_EQ(n, (int)c.addrs.size());
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(out[i], c.addrs[i]) << i;
        }
        EXPECT_EQ(out[3], 0xDEADu);
        EXPECT_EQ(text, c.text);
    }

    std::string text = "10.0.0.1/255.0.0.0,, 10.0.0.2/255.255.0.0 ,1.2.3.4/255.255.255.2555,5.5.5.5";
    const std::string before = text;
    IP_ADDR_MASK pairs[3] = {};
    ASSERT_EQ(IP_ParseAddrMaskList(text.data(), ',', 3, pairs), 3);
    EXPECT_EQ(pairs[0].addr, Ip(10, 0, 0, 1));
    EXPECT_EQ(pairs[0].mask, Ip(255, 0, 0, 0));
    EXPECT_EQ(pairs[1].addr, Ip(10, 0, 0, 2));
    EXPECT_EQ(pairs[1].mask, Ip(255, 255, 0, 0));
    EXPECT_EQ(pairs[2].addr, 0u);   // refused item: zero
    EXPECT_EQ(pairs[2].mask, 0u);
    EXPECT_EQ(text, before);
}

// Head length is IHL 5 times 4; the flags are the top three bits of bytes 41 23, giving 2, and the
// offset their low 13 bits, 0x123 = 291. The checksum shows as "3412", the reverse of its bytes,
// while the other multi-byte fields are read in network order.
TEST(AclIp, HeaderAsJsonAndHex)
{
    // 20-byte header: version 4, IHL 5, TOS 0x10, total 84, id 0xbeef,
    // flags DF + offset 0x123, TTL 64, ICMP, checksum bytes 12 34.
    const uint8_t head[24] = {0x45, 0x10, 0x00, 0x54, 0xBE, 0xEF, 0x41, 0x23, 0x40, 0x01, 0x12, 0x34,
                              10,   1,    2,    3,    192,  168,  0,    1,    0xAA, 0xAA, 0xAA, 0xAA};
    iphdr h;
    memcpy(&h, head, sizeof(h));
    char json[512];
    EXPECT_STREQ(IP_Head2Json(&h, json, sizeof(json)),
                 "\"ip_head_len\":20,\"ip_tos\":16,\"ip_total_length\":84,\"ip_pkt_id\":48879,"
                 "\"ip_flag\":2,\"ip_frag_offset\":291,\"ip_ttl\":64,\"ip_protocol\":1,"
                 "\"ip_head_chksum\":\"3412\",\"sip\":\"10.1.2.3\",\"dip\":\"192.168.0.1\"");
    // A 16-byte buffer holds the first 15 characters and a NUL, which cuts the 20 after its first
    // digit.
    char small[16];
    IP_Head2Json(&h, small, sizeof(small));
    EXPECT_STREQ(small, "\"ip_head_len\":2");

    char hex[121];
    EXPECT_STREQ(IP_Head2Hex(&h, hex), "45100054beef4123400112340a010203c0a80001");
}
