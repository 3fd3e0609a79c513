// The binary PROXY protocol header, version 2, for TCP over IPv4, as wire
// code only: the header's bytes, its builder, its detection and its
// parser. Whether a stream must start with one, and what happens to the
// bytes around it, is the endpoint's receive step (netend_utl).
#pragma once

#include <stddef.h>
#include <stdint.h>

#define PROXY2_SIG_LEN 12
#define PROXY2_FIXED_LEN 16
#define PROXY2_IPV4_ADDR_LEN 12
#define PROXY2_IPV4_LEN 28

inline constexpr uint8_t kProxy2Signature[PROXY2_SIG_LEN] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                             0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// The header on the wire; multi-byte fields in network order.
struct PROXY2_HEADER {
    uint8_t sig[PROXY2_SIG_LEN];
    uint8_t ver_cmd;        // 0x2 << 4 | command (1 = PROXY)
    uint8_t fam_proto;      // family << 4 | protocol; 0x11 = IPv4 stream
    uint16_t length;        // bytes of the address block that follows
    uint32_t src_addr;
    uint32_t dst_addr;
    uint16_t src_port;
    uint16_t dst_port;
};
static_assert(sizeof(PROXY2_HEADER) == PROXY2_IPV4_LEN);
static_assert(offsetof(PROXY2_HEADER, ver_cmd) == 12);
static_assert(offsetof(PROXY2_HEADER, fam_proto) == 13);
static_assert(offsetof(PROXY2_HEADER, length) == 14);
static_assert(offsetof(PROXY2_HEADER, src_addr) == 16);
static_assert(offsetof(PROXY2_HEADER, dst_addr) == 20);
static_assert(offsetof(PROXY2_HEADER, src_port) == 24);
static_assert(offsetof(PROXY2_HEADER, dst_port) == 26);

// The addresses of a received header, exactly as they stood in it.
struct PROXY2_ADDR {
    uint32_t src_addr;
    uint32_t dst_addr;
    uint16_t src_port;
    uint16_t dst_port;
};

// Writes the 16 fixed bytes at header (any alignment).
void PROXY2_BuildHeader(void* header, uint8_t command, uint8_t family, uint8_t protocol, uint16_t length);
// At least 12 bytes that start with the signature.
bool PROXY2_IsHeader(const void* data, size_t length);
// Reads the header at the front of data (any alignment):
//   > 0  a whole header of that many bytes (16 and its address block,
//        whose bytes after the first 12 are skipped); *addr holds its
//        addresses
//   0    the bytes so far may still become a header: more are needed
//   -32  the data does not begin with the signature: no header
//   -7   a header, but not TCP over IPv4; -21 its address block is short
// Nothing is recorded; addr is written only for a whole header.
int PROXY2_ParseHeader(const void* data, size_t length, PROXY2_ADDR* addr);
