// KCP datagrams for tests, built and read byte by byte (not through the
// engine), and a context whose output records what it sends.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "kcp_ctx_dorp.h"
#include "kcp_ext.h"

namespace tarn_test {

// One 40-byte header and its data. len ~0u: the data's length.
struct KcpUnitFields {
    uint64_t dst = 0;
    uint64_t src = 0;
    uint8_t cmd = 0;
    uint32_t sn = 0;
    uint32_t ts = 0;
    uint32_t una = 0;
    uint16_t wnd = 0;
    uint8_t frg = 0;
    std::string data{};
    uint32_t len = ~0u;
};
std::string KcpUnit(const KcpUnitFields& u);
// A handshake-style header: ids, command and len set, the rest zero.
std::string KcpHdr(uint64_t dst, uint64_t src, uint8_t cmd, const std::string& data = "", uint32_t len = ~0u);
// A data segment (window 128) in message mode.
std::string KcpPush(uint64_t dst, uint64_t src, uint32_t sn, const std::string& data, uint8_t frg = 0);

// The headers of a datagram, host order.
std::vector<KCP_SEG_HDR> KcpUnits(const std::string& datagram);

// One datagram the context's output was given.
struct KcpSent {
    KCPCB* kcp;         // NULL for an RST answer
    uint32_t addr;      // an RST answer's destination
    uint16_t port;
    std::string bytes;
    uint8_t cmd() const { return (uint8_t)bytes[16]; }
    uint64_t dst() const;
    uint64_t src() const;
};

// A context whose output records every datagram instead of sending it.
class KcpRecordingCtx {
public:
    KcpRecordingCtx();
    ~KcpRecordingCtx();
    KcpRecordingCtx(const KcpRecordingCtx&) = delete;
    KcpRecordingCtx& operator=(const KcpRecordingCtx&) = delete;

    KCPCTX* ctx() { return &holder_.ctx; }
    // KCPCTX_Input of d from addr:port (network order), no original address.
    int In(const std::string& d, uint32_t addr, uint16_t port);
    // A SYN of peer from addr:port to listener, with payload: the cookie
    // that the SYNACK names, 0 when no SYNACK came.
    uint64_t Syn(uint64_t listener, uint64_t peer, uint32_t addr, uint16_t port, const std::string& payload = "");
    // That SYN, then the HS_ACK that brings its payload again: the
    // conversation made, or NULL.
    KCPCB* Handshake(uint64_t listener, uint64_t peer, uint32_t addr, uint16_t port, const std::string& payload = "");

    std::vector<KcpSent> sent;

private:
    struct Holder {
        KCPCTX ctx;  // first: the output finds the recorder from a block's context
        KcpRecordingCtx* self;
    };
    static int Record(const char* buf, int len, KCPCB* kcp, void* user);
    Holder holder_;
};

}  // namespace tarn_test
