// Small helpers for raw frames and host names: host-name patterns for the
// real-server groups, the link header of an Ethernet frame and the place of
// its IPv4 or IPv6 header, MAC addresses as text, and one's-complement sums.
#pragma once

#include <stdint.h>

// What IP46_ParseEthHeader found at the start of a frame.
struct ETH_HDR_INFO {
    uint16_t hdr_len;     // bytes before the network-layer data
    uint8_t kind;         // ETH_KIND_*
    uint16_t ethertype;   // of the payload, host order; 0xFFFF when none is known
    uint16_t type_len;    // the frame's bytes 12 and 13, host order
    uint16_t vlan_id;     // 802.1Q tag's id, 0 without a tag
};

enum {
    ETH_KIND_ETHERNET2 = 0,   // Ethernet II, also with an 802.1Q tag
    ETH_KIND_LLC_SNAP = 1,    // 802.3 with LLC and a SNAP header
    ETH_KIND_LLC = 2,         // 802.3 with LLC only (and the 0x8870 jumbo type)
    ETH_KIND_RAW_8023 = 3,    // raw 802.3, LLC bytes FF FF
    ETH_KIND_BAD_LEN = 255,   // type/length field 1501 to 1535
};

// Where IP46_GetIPHeader found the IP header.
struct IP_HDR_REF {
    uint16_t ethertype;   // 0x0800 IPv4 or 0x86DD IPv6
    const uint8_t* hdr;   // first byte of the IP header
};

enum {
    IP46_MODE_ETH = 0,    // the data is an Ethernet frame
    IP46_MODE_IPV4 = 1,   // a bare IPv4 packet
    IP46_MODE_IPV6 = 2,   // a bare IPv6 packet
};

// Case-blind host pattern match: "*" matches every name (0), "*.suffix"
// a name ending in ".suffix" with something before the dot (the suffix
// length), any other pattern only the same name (its length); -1 when the
// name does not match.
int HOST_MatchPattern(const char* pattern, int pattern_len, const char* name, int name_len);

// 0 with all of out written, or -1 when the frame is shorter than its
// header announces; nothing is read at or past frame + len.
int IP46_ParseEthHeader(const void* frame, int len, ETH_HDR_INFO* out);
// Rewrites an 802.3 header in place as a 14-byte Ethernet II header;
// out_frame and out_len receive the frame's new start and length.
int IP46_NormEthHeader(void* frame, int len, uint8_t** out_frame, int* out_len);
// 0 with out filled, or -1 (recorded) when no complete IP header is found.
int IP46_GetIPHeader(IP_HDR_REF* out, const void* data, int len, int mode);

// Writes 17 characters ("00:1a:..."), no NUL; returns out.
char* IP46_MacToStr(const uint8_t mac[6], char separator, char* out);
// 0; -13 for a text shorter than 17 characters; -1 at a bad hex digit.
int IP46_StrToMac(const char* text, uint8_t mac[6]);

// RFC 1071 sums: the data as big-endian 16-bit words (an odd last byte is
// the high byte of a final word) added to or removed from a 16-bit sum.
uint16_t IP46_CksumAdd(uint16_t sum, const void* data, int len);
uint16_t IP46_CksumSub(uint16_t sum, const void* data, int len);
