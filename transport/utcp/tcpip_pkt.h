// Small stateless helpers over raw IPv4, IPv6 and TCP headers: Internet
// checksums (plain and with the TCP pseudo header), finding the IP or TCP
// header in a frame, the IPv6 extension-header walk inside a packet buffer,
// TCP flag letters, an option summary, a header as JSON members, state
// names, plain IPv4 and TCP header builders and two address tests.
//
// Header fields are read and written in network byte order; addresses and
// ports passed here are in network byte order unless a comment says not.
#pragma once

#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdint.h>

#include "mbuf_utl.h"

static_assert(sizeof(iphdr) == 20);
static_assert(offsetof(iphdr, check) == 10);
static_assert(offsetof(iphdr, saddr) == 12);
static_assert(sizeof(tcphdr) == 20);
static_assert(offsetof(tcphdr, window) == 14);
static_assert(offsetof(tcphdr, check) == 16);

// What TCP_GetOptions found; zeroed first.
struct TCP_OPT_INFO {
    uint16_t mss;         // host order; 0 when absent
    uint8_t wscale;
    uint8_t sack_perm;    // 0 or 1
    uint8_t nop_count;
    uint8_t eol_count;
    uint32_t tsval;       // host order; 0 when absent
    uint32_t tsecr;       // host order
};
static_assert(sizeof(TCP_OPT_INFO) == 16);
static_assert(offsetof(TCP_OPT_INFO, tsval) == 8);

// One entry of the table that IP_FindAddrPair searches.
struct IP_ADDR_PAIR {
    uint32_t first;
    uint32_t second;
};

enum {
    TCPIP_MODE_ETH = 0,    // an Ethernet frame
    TCPIP_MODE_IPV4 = 1,   // a bare IPv4 packet
    TCPIP_MODE_IPV6 = 2,   // a bare IPv6 packet
    TCPIP_MODE_TCP = 4,    // data that starts with the TCP header
};

// ---- checksums, each in network byte order and ready to store

// RFC 1071 over the bytes, an odd last byte as a high byte.
uint16_t IP_Checksum(const void* data, uint32_t length);
// The same over exactly the 20 bytes of an IPv4 header.
uint16_t IP_HeaderChecksum(const void* header);
// Stores the checksum over the header's IHL x 4 bytes.
void IP_SetChecksum(iphdr* header);
// Over the segment and the IPv4 pseudo header (protocol 6); 0 over a
// segment whose checksum field is right.
uint16_t TCP_Checksum(const void* segment, uint32_t length, uint32_t saddr, uint32_t daddr);

// ---- locating headers; NULL unless all of the header lies in the data

// Mode 0 or 1; an IHL below 5 is refused.
iphdr* IP_GetHeader(const void* data, uint32_t length, int mode);
// Modes 0, 1, 2 (after an IPv4 header or the fixed IPv6 header, protocol
// 6 only) and 4; a data offset below 5 is refused.
tcphdr* TCP_GetHeader(const void* data, uint32_t length, int mode);

// ---- building

// 0x45, TOS 0, total length (host order in), id and fragment 0, TTL 128;
// the checksum field is left as it is.
void IP_InitHeader(iphdr* header, uint8_t protocol, uint32_t saddr, uint32_t daddr, uint16_t total_length);
void IP_BuildHeader(iphdr* header, uint8_t protocol, uint32_t saddr, uint32_t daddr, uint16_t total_length);
// A 20-byte header with window 64240 and its checksum over those 20 bytes.
void TCP_BuildHeader(tcphdr* header, uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                     uint8_t flags, uint32_t seq, uint32_t ack);

// ---- IPv6 extension headers in a packet buffer that starts with IPv6

// One step: offset 0 moves past the fixed header; hop-by-hop, routing,
// destination options and a first fragment are stepped over; any other
// next header leaves both unchanged. 0 or negative.
int IP6_NextHeader(MBUF* mbuf, uint32_t* offset, uint8_t* next_header);
// Steps until the upper-layer header (after an IPv6-in-IPv6 header when
// protocol is 41 on entry); -13 for a NULL argument.
int IP6_GetUpperLayer(MBUF* mbuf, uint32_t* offset, uint8_t* protocol);

// ---- flags, options and text

// Letters of the set bits in the order F S R P A U E C; out holds 9 bytes.
char* TCP_FlagsToString(uint8_t flags, char* out);
// The letters F S R P A U E C, 2 for E and 1 for C; others are ignored.
uint8_t TCP_FlagsFromString(const char* text);
void TCP_GetOptions(const tcphdr* header, TCP_OPT_INFO* info);
// ,"tcp_opt_..." members of the options that are set; bytes written.
int TCP_Options2Json(const tcphdr* header, char* out, int size);
// The header's fields as JSON members without braces; returns out.
char* TCP_Head2Json(const tcphdr* header, char* out, int size);
// The header's data offset x 4 bytes as hex text; returns out.
char* TCP_Head2Hex(const tcphdr* header, char* out);
const char* TCP_StateName(int state);

// ---- addresses

// 1 for 10/8, 127/8, 169.254/16, 172.16/12 and 192.168/16.
int IP_IsPrivate(uint32_t addr);
int IP_FindAddrPair(const IP_ADDR_PAIR* pairs, uint32_t count, uint32_t first, uint32_t second);
