// PROXY protocol v2 headers: builder, detection and the receive step.
#include "proxy_v2.h"

#include <string.h>

#include "err_utl.h"
#include "netend_utl.h"

static constexpr char kModule[] = "proxy_v2";

static constexpr uint8_t kProxy2Version = 0x20;
static constexpr uint8_t kProxy2Ipv4Stream = 0x11;

void PROXY2_BuildHeader(void* header, uint8_t command, uint8_t family, uint8_t protocol, uint16_t length)
{
    auto* p = static_cast<uint8_t*>(header);
    memcpy(p, kProxy2Signature, PROXY2_SIG_LEN);
    p[12] = (uint8_t)(command | kProxy2Version);
    p[13] = (uint8_t)((family << 4) | protocol);
    p[14] = (uint8_t)(length >> 8);
    p[15] = (uint8_t)length;
}

bool PROXY2_IsHeader(const void* data, size_t length)
{
    return data && length >= PROXY2_SIG_LEN && memcmp(data, kProxy2Signature, PROXY2_SIG_LEN) == 0;
}

// Fewer than 12 bytes that could still grow into the signature.
static bool _proxy2_is_sig_prefix(const uint8_t* p, uint64_t n)
{
    return n < PROXY2_SIG_LEN && (n == 0 || memcmp(p, kProxy2Signature, n) == 0);
}

static int _proxy2_wait(NETEND* endpoint)
{
    endpoint->flags |= NETEND_F_RECV_PENDING;
    return 1;
}

static int _proxy2_fail(NETEND* endpoint, int code, int line)
{
    endpoint->flags &= (uint8_t)~NETEND_F_RECV_PENDING;
    ERR_Set(code, nullptr, kModule, "PROXY2_OnRecv", line);
    return code;
}

// Takes an expected header off the front of the read buffer. 0 when the
// data may go on to the hook: the header was stripped, or the stream does
// not start with one, in which case nothing is ever stripped from it later.
static int _proxy2_take_header(NETEND* endpoint)
{
    VBUF* vb = &endpoint->rbuf;
    const uint8_t* p = vb->data ? vb->data + vb->offset : nullptr;
    const uint64_t have = vb->length;
    if (_proxy2_is_sig_prefix(p, have)) {
        return _proxy2_wait(endpoint);
    }
    if (!PROXY2_IsHeader(p, have)) {
        endpoint->flags &= (uint8_t)~NETEND_F_PROXY_EXPECT;
        return 0;
    }
    if (have < PROXY2_FIXED_LEN) {
        return _proxy2_wait(endpoint);
    }
    const uint32_t block = (uint32_t)p[14] << 8 | p[15];
    if (have < PROXY2_FIXED_LEN + block) {
        return _proxy2_wait(endpoint);
    }
    if (p[13] != kProxy2Ipv4Stream) {
        return _proxy2_fail(endpoint, ERR_NOT_SUPPORT, __LINE__);
    }
    if (block < PROXY2_IPV4_ADDR_LEN) {
        return _proxy2_fail(endpoint, ERR_NOT_COMPLETE, __LINE__);
    }
    memcpy(&endpoint->proxy_src_addr, p + offsetof(PROXY2_HEADER, src_addr), 4);
    memcpy(&endpoint->proxy_dst_addr, p + offsetof(PROXY2_HEADER, dst_addr), 4);
    memcpy(&endpoint->proxy_src_port, p + offsetof(PROXY2_HEADER, src_port), 2);
    memcpy(&endpoint->proxy_dst_port, p + offsetof(PROXY2_HEADER, dst_port), 2);
    VBUF_CutHead(vb, PROXY2_FIXED_LEN + block);
    endpoint->flags |= NETEND_F_PROXY_DONE;
    return 0;
}

int PROXY2_OnRecv(NETEND* endpoint)
{
    if ((endpoint->flags & NETEND_F_PROXY_EXPECT) && !(endpoint->flags & NETEND_F_PROXY_DONE)) {
        int rc = _proxy2_take_header(endpoint);
        if (rc != 0) {
            return rc;
        }
    }
    endpoint->flags &= (uint8_t)~NETEND_F_RECV_PENDING;
    if (!endpoint->recv_hook) {
        return 0;
    }
    int rc = endpoint->recv_hook(endpoint);
    if (rc > 0) {
        endpoint->flags |= NETEND_F_RECV_PENDING;
    }
    return rc;
}
