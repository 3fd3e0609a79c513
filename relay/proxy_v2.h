// The binary PROXY protocol header, version 2, for TCP over IPv4: built in
// front of what the relay sends to a real server that asks for it, and
// stripped from the front of a client's data when its virtual server
// requires one.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct NETEND;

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

// Writes the 16 fixed bytes at header (any alignment).
void PROXY2_BuildHeader(void* header, uint8_t command, uint8_t family, uint8_t protocol, uint16_t length);
// At least 12 bytes that start with the signature.
bool PROXY2_IsHeader(const void* data, size_t length);
// The receive step of an endpoint, after every read that stored bytes:
// strips an expected header, then runs the receive hook. > 0 waits for
// more data, 0 done, < 0 error (-7 not TCP over IPv4, -21 short block).
int PROXY2_OnRecv(NETEND* endpoint);
