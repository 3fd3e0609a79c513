/*
 * Builds KCP datagrams field by field, with big-endian header fields, and parses them back into
 * host-order headers. KcpRecordingCtx wraps a KCPCTX whose output callback, Record, appends each
 * outgoing datagram to sent. In publishes the recorder in a thread-local pointer while
 * KCPCTX_Input runs, so an RST answer, which has no block, can still be recorded. Syn and
 * Handshake drive a handshake through In and read the cookie from the recorded SYNACK.
 */
#include "kcp_wire.h"

#include <endian.h>
#include <string.h>

namespace tarn_test {

std::string KcpUnit(const KcpUnitFields& u)
{
    KCP_SEG_HDR h;
    // Bytes not assigned below, such as any padding, go out as zero.
    memset(&h, 0, sizeof(h));
    h.dst_conv = htobe64(u.dst);
    h.src_conv = htobe64(u.src);
    // cmd and frg are single bytes, so they need no byte-order conversion.
    h.cmd = u.cmd;
    h.frg = u.frg;
    h.wnd = htobe16(u.wnd);
    h.ts = htobe32(u.ts);
    h.sn = htobe32(u.sn);
    h.una = htobe32(u.una);
    // With len ~0u the data's size is used: data "abc" gives 3. Any other value is written as
    // given, so a header can claim a length its data does not have.
    h.len = htobe32(u.len == ~0u ? (uint32_t)u.data.size() : u.len);
    return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + u.data;
}

std::string KcpHdr(uint64_t dst, uint64_t src, uint8_t cmd, const std::string& data, uint32_t len)
{
    return KcpUnit({.dst = dst, .src = src, .cmd = cmd, .data = data, .len = len});
}

std::string KcpPush(uint64_t dst, uint64_t src, uint32_t sn, const std::string& data, uint8_t frg)
{
    return KcpUnit({.dst = dst, .src = src, .cmd = KCP_CMD_PUSH, .sn = sn, .wnd = 128, .frg = frg, .data = data});
}

std::vector<KCP_SEG_HDR> KcpUnits(const std::string& d)
{
    std::vector<KCP_SEG_HDR> out;
    size_t at = 0;
    // Each pass takes one header and skips its declared data. It stops when less than a whole
    // header remains.
    while (d.size() - at >= KCP_OVERHEAD) {
        KCP_SEG_HDR h;
        memcpy(&h, d.data() + at, sizeof(h));
        h.dst_conv = be64toh(h.dst_conv);
        h.src_conv = be64toh(h.src_conv);
        h.wnd = be16toh(h.wnd);
        h.ts = be32toh(h.ts);
        h.sn = be32toh(h.sn);
        h.una = be32toh(h.una);
        h.len = be32toh(h.len);
        out.push_back(h);
        at += KCP_OVERHEAD + h.len;
    }
    return out;
}

// The first unit's header is used. at(0) throws std::out_of_range when bytes hold no whole header.
uint64_t KcpSent::dst() const { return KcpUnits(bytes).at(0).dst_conv; }
uint64_t KcpSent::src() const { return KcpUnits(bytes).at(0).src_conv; }

namespace {
// The recorder reading the datagram an RST answers (an RST has no block).
thread_local KcpRecordingCtx* t_reading = nullptr;
}  // namespace

KcpRecordingCtx::KcpRecordingCtx()
{
    memset(&holder_.ctx, 0, sizeof(holder_.ctx));
    // Record finds the recorder through this pointer when the engine names a block.
    holder_.self = this;
    KCPCTX_Init(&holder_.ctx);
    KCPCTX_SetOutput(&holder_.ctx, Record);
}

KcpRecordingCtx::~KcpRecordingCtx() { KCPCTX_Fini(&holder_.ctx); }

int KcpRecordingCtx::In(const std::string& d, uint32_t addr, uint16_t port)
{
    // The previous value is restored rather than cleared, so an In nested on this thread leaves
    // the outer recorder in place.
    KcpRecordingCtx* outer = t_reading;
    t_reading = this;
    int rc = KCPCTX_Input(&holder_.ctx, addr, port, 0, 0, d.data(), (uint32_t)d.size());
    t_reading = outer;
    return rc;
}

uint64_t KcpRecordingCtx::Syn(uint64_t listener, uint64_t peer, uint32_t addr, uint16_t port,
                              const std::string& payload)
{
    const size_t before = sent.size();
    In(KcpHdr(listener, peer, KCP_CMD_SYN, payload), addr, port);
    // The cookie is the SYNACK's source conversation. An RST or a second datagram gives 0.
    return sent.size() == before + 1 && sent.back().cmd() == KCP_CMD_SYNACK ? sent.back().src() : 0;
}

KCPCB* KcpRecordingCtx::Handshake(uint64_t listener, uint64_t peer, uint32_t addr, uint16_t port,
                                  const std::string& payload)
{
    const uint64_t cookie = Syn(listener, peer, addr, port, payload);
    // The HS_ACK is addressed to the cookie. A zero cookie or a nonzero input result ends with
    // NULL.
    if (!cookie || In(KcpHdr(cookie, peer, KCP_CMD_HS_ACK, payload), addr, port) != 0) {
        return nullptr;
    }
    return KCPCTX_FindKcp(ctx(), cookie);
}

int KcpRecordingCtx::Record(const char* buf, int len, KCPCB* kcp, void* user)
{
    KcpSent s{kcp, 0, 0, std::string(buf, (size_t)len)};
    KcpRecordingCtx* r = t_reading;
    if (kcp) {
        // This works whether or not an In is running, because kcp->ctx points at holder_.ctx, the
        // start of a Holder.
        r = reinterpret_cast<Holder*>(kcp->ctx)->self;
    } else {
        // For an RST the engine passes the destination in user.
        const KCP_RST_ADDR* to = static_cast<const KCP_RST_ADDR*>(user);
        s.addr = to->addr;
        s.port = to->port;
    }
    // An RST sent outside any In has no recorder and is dropped.
    if (r) {
        r->sent.push_back(std::move(s));
    }
    return 0;
}

}  // namespace tarn_test
