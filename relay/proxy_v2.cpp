// PROXY protocol v2 headers: builder, detection and parser.
#include "proxy_v2.h"

#include <string.h>

#include "err_utl.h"

static constexpr uint8_t kProxy2Version = 0x20;
static constexpr uint8_t kProxy2Ipv4Stream = 0x11;

void PROXY2_BuildHeader(void* header, uint8_t command, uint8_t family, uint8_t protocol, uint16_t length)
{
    auto* p = static_cast<uint8_t*>(header);
    memcpy(p, kProxy2Signature, PROXY2_SIG_LEN);
    // The version sits in the high nibble and the command in the low one, so command 1 (PROXY)
    // gives 0x21.
    p[12] = (uint8_t)(command | kProxy2Version);
    p[13] = (uint8_t)((family << 4) | protocol);
    // The length goes out big-endian: an IPv4 address block of 12 bytes becomes 0x00, 0x0C.
    p[14] = (uint8_t)(length >> 8);
    p[15] = (uint8_t)length;
}

bool PROXY2_IsHeader(const void* data, size_t length)
{
    return data && length >= PROXY2_SIG_LEN && memcmp(data, kProxy2Signature, PROXY2_SIG_LEN) == 0;
}

int PROXY2_ParseHeader(const void* data, size_t length, PROXY2_ADDR* addr)
{
    const auto* p = static_cast<const uint8_t*>(data);
    // Only the signature bytes present so far are compared, so a 5-byte prefix of the signature
    // gives 0 (wait for more) rather than -32.
    const size_t sig = length < PROXY2_SIG_LEN ? length : PROXY2_SIG_LEN;
    if (sig > 0 && memcmp(p, kProxy2Signature, sig) != 0) {
        return ERR_NOT_MATCHED;
    }
    if (length < PROXY2_FIXED_LEN) {
        return 0;
    }
    const size_t block = (size_t)p[14] << 8 | p[15];
    // The whole header, with its address block, must be present before its family is judged: a
    // block of 12 needs 28 bytes.
    if (length < PROXY2_FIXED_LEN + block) {
        return 0;
    }
    if (p[13] != kProxy2Ipv4Stream) {
        return ERR_NOT_SUPPORT;
    }
    if (block < PROXY2_IPV4_ADDR_LEN) {
        return ERR_NOT_COMPLETE;
    }
    memcpy(&addr->src_addr, p + offsetof(PROXY2_HEADER, src_addr), 4);
    memcpy(&addr->dst_addr, p + offsetof(PROXY2_HEADER, dst_addr), 4);
    memcpy(&addr->src_port, p + offsetof(PROXY2_HEADER, src_port), 2);
    memcpy(&addr->dst_port, p + offsetof(PROXY2_HEADER, dst_port), 2);
    // Bytes of the block beyond the first 12 are skipped, because the count returned covers them
    // too.
    return (int)(PROXY2_FIXED_LEN + block);
}
