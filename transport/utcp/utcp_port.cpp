// The instance's bitmap of local ports in use, shared by both families.
#include <arpa/inet.h>

#include "bits_utl.h"
#include "utcp_tcb.h"

static constexpr char kModule[] = "utcp_port";
static constexpr int64_t kPortBits = 65536;
static constexpr int64_t kFirstFree = 1024;   // ports handed out start here

// Bit n of the bitmap is bit n & 31 of word n >> 5; port 1025 is bit 1 of word 32.
static bool _utcp_bit_test(const uint32_t* words, uint16_t n) { return (words[n >> 5] >> (n & 31)) & 1; }
static void _utcp_bit_set(uint32_t* words, uint16_t n) { words[n >> 5] |= 1u << (n & 31); }
static void _utcp_bit_clear(uint32_t* words, uint16_t n) { words[n >> 5] &= ~(1u << (n & 31)); }

void _utcp_port_free(UTCP_TCB* tcb, uint16_t port)
{
    UTCPCTX* ctx = tcb->ctx;
    MUTEX_GUARD hold(&ctx->bitmap_lock, kModule, __LINE__);
    // Ports arrive in network order and are indexed in host order, as in _utcp_port_alloc and
    // _utcp_port_reserve.
    _utcp_bit_clear(ctx->port_bitmap, ntohs(port));
}

uint16_t _utcp_port_alloc(UTCPCTX* ctx, uint8_t family)
{
    (void)family;
    MUTEX_GUARD hold(&ctx->bitmap_lock, kModule, __LINE__);
    // Ports below 1024 are never handed out; a result outside 1024..65535 leaves the port 0, which
    // tells the caller that none was free.
    int64_t n = BITS_NextZeroFrom(ctx->port_bitmap, kPortBits, kFirstFree);
    uint16_t port = 0;
    if (n >= kFirstFree && n < kPortBits) {
        _utcp_bit_set(ctx->port_bitmap, (uint16_t)n);
        port = htons((uint16_t)n);
    }
    return port;
}

// Reserving takes any port, including those below 1024, and answers -3 when its bit is already
// set.
int _utcp_port_reserve(UTCPCTX* ctx, uint8_t family, uint16_t port)
{
    (void)family;
    uint16_t n = ntohs(port);
    MUTEX_GUARD hold(&ctx->bitmap_lock, kModule, __LINE__);
    if (_utcp_bit_test(ctx->port_bitmap, n)) {
        return -3;
    }
    _utcp_bit_set(ctx->port_bitmap, n);
    return 0;
}
