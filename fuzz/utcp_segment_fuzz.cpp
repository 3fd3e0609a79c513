// Reads fuzzed bytes the way the user-space TCP stack reads a received
// segment: its TCP options (as a SYN's and as any other segment's), and the
// whole of it as an IPv4 packet in a block chain for the cookie check, the
// checksum test and the segment dump. Nothing may read outside the bytes,
// and what the option parser reports must lie inside them.
//
// Input: byte 0 = where the packet starts in its first cluster (times 8),
// then the bytes, which are also the option list.
#include <stdint.h>
#include <stdlib.h>

#include "utcp_ev.h"
#include "utcp_output.h"
#include "utcp_pkt.h"

namespace {

void Check(bool ok)
{
    if (!ok) {
        abort();
    }
}

void ParseOptions(const uint8_t* p, uint32_t n, int syn)
{
    UTCP_OPTIONS o = {};
    _utcp_parse_options(p, n, syn, &o);
    Check(o.wscale <= 14);
    Check(!(o.present & UTCP_OPTP_MSS) || o.mss != 0);
    Check(syn || !(o.present & (UTCP_OPTP_MSS | UTCP_OPTP_WS | UTCP_OPTP_SACK_OK)));
    if (o.present & UTCP_OPTP_SACK) {
        Check(o.sack >= p && o.sack + 8u * o.sack_count <= p + n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192) {
        return 0;
    }
    uint32_t pos = (uint32_t)data[0] * 8;
    const uint8_t* p = data + 1;
    uint32_t n = (uint32_t)size - 1;
    ParseOptions(p, n, 1);
    ParseOptions(p, n, 0);

    MBUF* m = MBUF_CreateFromBuf(pos, p, n, 2);
    if (!m) {
        return 0;
    }
    _utcp_pkt_set_family(m, 2);
    uint16_t mss = 0;
    _utcp_cookie_check(m, &mss);
    Check(mss % 8 == 0);
    char text[256];
    _utcp_format_segment(m, text, sizeof(text));
    uint32_t first = 0;
    const uint8_t* ip = _utcp_mbuf_first(m, &first);
    if (ip && first >= 40 && (ip[0] >> 4) == 4 && (ip[0] & 15) * 4u + 20 <= first) {
        UTCPCTX ctx = {};
        _utcp_verify_checksum(&ctx, m, ip, ip + (ip[0] & 15) * 4);
    }
    MBUF_Destroy(m);
    return 0;
}
