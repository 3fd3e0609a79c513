// Feeds fuzzed datagrams to a KCP context that holds a listener (id 9000),
// a conversation it accepted (peer 0x71; its id is the SYN cookie of its
// handshake, which a datagram names as 0x100010001) and a client
// conversation (peer 0x72; its id is drawn at random, and a datagram names
// it as 0x100010002), both established with the peer at 127.0.0.1:4660.
// Between datagrams the context may tick. Whatever arrives, the context
// must neither crash nor leak, every conversation must stay bound to the
// peer's address, no conversation is made but from a cookie, nothing is
// kept for a SYN, a conversation holds no more received than its budget
// and one segment, and what the context counts against its budget is what
// its conversations hold.
//
// Input: records of [control byte][length, 2 bytes little-endian][bytes];
// control bit 0: the datagram comes from the peer (else from
// 127.0.0.2:4660), bit 1: tick after it, bits 2-7: ticks to run first.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <endian.h>

#include <algorithm>
#include <vector>

#include "dorp_utl.h"
#include "kcp_ctx_dorp.h"
#include "kcp_ext.h"
#include "smap_hash.h"

namespace {

constexpr uint32_t kPeerAddr = 0x0100007f;
constexpr uint32_t kStrangerAddr = 0x0200007f;
constexpr uint16_t kPeerPort = 0x3412;
constexpr uint64_t kListener = 9000;
constexpr uint64_t kAccepted = 0x100010001ull;  // stands for the accepted conversation's cookie
constexpr uint64_t kClient = 0x100010002ull;    // stands for the client conversation's id
uint64_t g_cookie;                              // the last SYNACK's

void Check(bool ok)
{
    if (!ok) {
        abort();
    }
}

int Discard(const char* buf, int len, KCPCB*, void*)
{
    Check(len >= KCP_OVERHEAD);
    if ((uint8_t)buf[offsetof(KCP_SEG_HDR, cmd)] == KCP_CMD_SYNACK) {
        g_cookie = KCP_GetDgramSrcConv(buf);
    }
    return 0;
}

int Accept(KCPCB* k, int what, KCP_HANDSHAKE_INFO*)
{
    if (what == 0) {
        KCP_SetWndSize(k, 1024, 1024);
        KCP_SetStreamMode(k);
        KCP_SetNodelay(k, 1, 10, 2, 1);
    }
    return 0;
}

void Drain(uint64_t, KCPCB* k, uint32_t events)
{
    if (events & KCP_EV_READ) {
        char buf[4096];
        while (KCP_Recv(k, buf, sizeof(buf)) > 0) {
        }
    }
}

void Feed(KCPCTX* ctx, uint32_t addr, uint64_t dst, uint64_t src, uint8_t cmd)
{
    KCP_SEG_HDR h;
    memset(&h, 0, sizeof(h));
    h.dst_conv = htobe64(dst);
    h.src_conv = htobe64(src);
    h.cmd = cmd;
    KCPCTX_Input(ctx, addr, kPeerPort, 0, 0, reinterpret_cast<const char*>(&h), sizeof(h));
}

// What the context counts is what its accepted conversations hold.
void CheckHeld(KCPCTX* ctx)
{
    uint64_t held[2] = {0, 0};
    for (int i = KCPCTX_NextIndex(ctx, -1); i >= 0; i = KCPCTX_NextIndex(ctx, i)) {
        KCPCB* k = KCPCTX_KcpAtIndex(ctx, i);
        if (!k) {
            continue;
        }
        Check(ikcp_held(k, KCP_HOLD_RCV) <= ikcp_rcv_budget(k) + sizeof(KCP_SEG) + 65536);
        for (int kind : {KCP_HOLD_RCV, KCP_HOLD_SND}) {
            held[kind] += k->budget ? ikcp_held(k, kind) : 0;
        }
    }
    Check(ctx->all.held[KCP_HOLD_RCV] == held[KCP_HOLD_RCV]);
    Check(ctx->all.held[KCP_HOLD_SND] == held[KCP_HOLD_SND]);
    Check(ctx->all.held[KCP_HOLD_CONVS] <= 1 && ctx->all.held[KCP_HOLD_COOKIES] <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KCPCTX ctx;
    memset(&ctx, 0, sizeof(ctx));
    Check(KCPCTX_Init(&ctx) == 0);
    KCPCTX_SetOutput(&ctx, Discard);
    KCPCB* l = KCP_OpenListen(&ctx, kListener, nullptr);
    KCP_SetStateCallback(l, Accept);
    KCP_SetEventCallback(l, Drain);
    Feed(&ctx, kPeerAddr, kListener, 0x71, KCP_CMD_SYN);
    const uint64_t accepted = g_cookie;
    Feed(&ctx, kPeerAddr, accepted, 0x71, KCP_CMD_HS_ACK);
    KCPCB* c = KCP_OpenClient(&ctx, nullptr);
    KCP_SetEventCallback(c, Drain);
    KCP_Connect(c, kListener);
    const uint64_t client = KCP_GetConv(c);
    Feed(&ctx, kPeerAddr, client, 0x72, KCP_CMD_SYNACK);
    Check(KCP_GetState(KCPCTX_FindKcp(&ctx, accepted)) == KCP_STATE_ESTABLISHED);
    Check(KCP_GetState(c) == KCP_STATE_ESTABLISHED);
    std::vector<char> d;

    size_t at = 0;
    while (size - at >= 3) {
        uint8_t control = data[at];
        size_t len = std::min<size_t>((size_t)data[at + 1] | (size_t)data[at + 2] << 8, size - at - 3);
        d.assign(data + at + 3, data + at + 3 + len);
        at += 3 + len;
        uint64_t dst = 0;
        if (len >= sizeof(dst)) {
            memcpy(&dst, d.data(), sizeof(dst));
            dst = be64toh(dst);
            dst = htobe64(dst == kAccepted ? accepted : dst == kClient ? client : dst);
            memcpy(d.data(), &dst, sizeof(dst));
        }
        for (int i = 0; i < (control >> 2); i++) {
            KCPCTX_UpdateAll(&ctx);
        }
        uint32_t addr = (control & 1) ? kPeerAddr : kStrangerAddr;
        KCPCTX_Input(&ctx, addr, kPeerPort, 0, 0, d.data(), (uint32_t)len);
        if (control & 2) {
            KCPCTX_UpdateAll(&ctx);
        }
        Check(DORP_Count(ctx.pool) <= 3);
        Check(smap_hash_count(ctx.cookie_tbl) <= 1);
        CheckHeld(&ctx);
    }
    // The two conversations stay bound to where their peer spoke from.
    for (uint64_t id : {accepted, client}) {
        KCPCB* k = KCPCTX_FindKcp(&ctx, id);
        Check(!k || k->src_addr == kPeerAddr);
    }
    KCPCTX_Fini(&ctx);
    return 0;
}
