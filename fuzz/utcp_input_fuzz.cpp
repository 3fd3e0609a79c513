// Feeds fuzzed IPv4 packets to the user-space TCP stack's segment input, on
// an instance that has a listener (10.0.0.2:80, backlog 2) and an
// established connection (10.0.0.2:1024 to 10.0.0.1:5000, with window
// scaling, SACK and timestamps). Nothing may read or write outside its
// buffers, leak or crash; every record is ended at the end of a run.
//
// Input: packets, each a control byte, a length byte pair (big-endian) and
// the packet's bytes. Control bits: 0 fix both checksums and the lengths;
// 1 aim at the listener, 2 at the connection (addresses and ports
// rewritten; for the connection the sequence and acknowledgement numbers
// are taken as offsets from RCV.NXT and SND.UNA); 3 run one tick first.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "mem_utl.h"
#include "tcpip_pkt.h"
#include "utcp_api.h"
#include "utcp_fsm.h"
#include "utcp_input.h"
#include "utcp_pkt.h"
#include "utcp_timer.h"

namespace {

std::vector<uint8_t> g_last;   // the latest segment the stack sent

int Output(UTCPCTX*, MBUF* packet, UTCP_TCB*, void*)
{
    g_last.resize(packet->length);
    MBUF_CopyFromMbufToBuf(packet, 0, packet->length, g_last.data());
    MBUF_Destroy(packet);
    return 0;
}

// Where the TCP header starts in p; 0 when p holds no whole IPv4 and TCP
// header.
uint32_t TcpAt(const std::vector<uint8_t>& p)
{
    if (p.size() < 20) {
        return 0;
    }
    uint32_t ihl = (p[0] & 15) * 4u;
    return ihl >= 20 && p.size() >= ihl + 20 ? ihl : 0;
}

void Seal(std::vector<uint8_t>& p)
{
    uint32_t ihl = TcpAt(p);
    if (ihl == 0) {
        return;
    }
    p[2] = (uint8_t)(p.size() >> 8);
    p[3] = (uint8_t)p.size();
    IP_SetChecksum(reinterpret_cast<iphdr*>(p.data()));
    uint8_t* tcp = p.data() + ihl;
    tcp[16] = tcp[17] = 0;
    uint32_t s, d;
    memcpy(&s, &p[12], 4);
    memcpy(&d, &p[16], 4);
    uint16_t sum = TCP_Checksum(tcp, (uint32_t)(p.size() - ihl), s, d);
    memcpy(tcp + 16, &sum, 2);
}

void Feed(UTCPCTX* ctx, const std::vector<uint8_t>& p)
{
    MBUF* m = MBUF_CreateFromBuf(0, p.data(), (uint32_t)p.size(), 2);
    if (m) {
        UTCPCTX_Input(ctx, m, nullptr);
    }
}

// The SYN-ACK of 10.0.0.1:5000 to the SYN the stack sent last.
std::vector<uint8_t> SynAck()
{
    const uint8_t opts[] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
    std::vector<uint8_t> p(40 + sizeof(opts), 0);
    p[0] = 0x45;
    p[8] = 64;
    p[9] = 6;
    memcpy(&p[12], &g_last[16], 4);
    memcpy(&p[16], &g_last[12], 4);
    uint8_t* t = p.data() + 20;
    memcpy(t, &g_last[22], 2);
    memcpy(t + 2, &g_last[20], 2);
    MEM_PutBe32(t + 4, 777000);
    MEM_PutBe32(t + 8, MEM_GetBe32(&g_last[24]) + 1);
    t[12] = (uint8_t)((20 + sizeof(opts)) / 4) << 4;
    t[13] = 0x12;
    t[14] = 0xff;
    t[15] = 0xff;
    memcpy(t + 20, opts, sizeof(opts));
    MEM_PutBe32(t + 20 + 12, MEM_GetBe32(&g_last[20 + 20 + 4 + 4]));   // echo our TSval
    Seal(p);
    return p;
}

void Aim(std::vector<uint8_t>& p, UTCP_TCB* conn, bool at_conn)
{
    uint32_t ihl = TcpAt(p);
    if (ihl == 0) {
        return;
    }
    uint8_t* t = p.data() + ihl;
    const uint8_t peer[4] = {10, 0, 0, 1}, self[4] = {10, 0, 0, 2};
    memcpy(&p[12], peer, 4);
    memcpy(&p[16], self, 4);
    p[9] = 6;
    if (!at_conn) {
        t[2] = 0;
        t[3] = 80;
        return;
    }
    memcpy(t, &conn->key.rport, 2);
    memcpy(t + 2, &conn->key.lport, 2);
    MEM_PutBe32(t + 4, conn->rcv_nxt + MEM_GetBe32(t + 4));
    MEM_PutBe32(t + 8, conn->snd_una + MEM_GetBe32(t + 8));
}

// Accepts and keeps nothing: an accepted connection is closed at once.
void OnListener(UTCP_TCB* h, uint32_t events, uint32_t, void*[4])
{
    if (events & EV_READ) {
        while (UTCP_TCB* c = UTCP_Accept(h)) {
            UTCP_Close(c);
        }
    }
}

void OnConn(UTCP_TCB* h, uint32_t events, uint32_t, void*[4])
{
    uint8_t buf[512];
    if (events & EV_READ) {
        while (UTCP_Recv(h, buf, sizeof(buf)) > 0) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16384) {
        return 0;
    }
    VCLOCK_InitTscRate();
    UTCPCTX ctx;
    memset(&ctx, 0, sizeof(ctx));
    VCLOCK clock;
    VCLOCK_Init(&clock, 0);
    if (UTCPCTX_Init(&ctx) != 0) {
        VCLOCK_Fini(&clock);
        return 0;
    }
    _utcp_fsm_init();
    ctx.clock = &clock;
    ctx.output = Output;
    inet_pton(AF_INET, "10.0.0.2", &ctx.src_addr);

    UTCP_ADDR self = {2, 0, {10, 0, 0, 2}};
    UTCP_ADDR peer = {2, 0, {10, 0, 0, 1}};
    UTCP_TCB* l = UTCP_Create(&ctx, 2);
    UTCP_Bind(l, &self, htons(80));
    UTCP_Listen(l, 2);
    UTCP_SetEventCallback(l, OnListener);
    UTCP_SetEvents(l, EV_READ);
    UTCP_TCB* c = UTCP_Create(&ctx, 2);
    uint32_t buffer = 1u << 20;
    UTCP_SetOpt(c, UTCP_OPTION_BUFFER, 4, &buffer);
    UTCP_Connect(c, &peer, htons(5000));
    Feed(&ctx, SynAck());
    UTCP_SetEventCallback(c, OnConn);
    UTCP_SetEvents(c, EV_READ | EV_WRITE);
    UTCP_Send(c, "hello there", 11);

    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t ctl = data[at];
        size_t len = (size_t)data[at + 1] << 8 | data[at + 2];
        at += 3;
        len = std::min(len, size - at);
        std::vector<uint8_t> p(data + at, data + at + len);
        at += len;
        if (ctl & 8) {
            UTCPCTX_Tick(&ctx);
        }
        if ((ctl & 6) && !(c->status & UTCP_ST_DETACHED)) {
            Aim(p, c, (ctl & 4) != 0);
        }
        if (ctl & 1) {
            Seal(p);
        }
        Feed(&ctx, p);
    }
    UTCP_Close(c);
    UTCP_Close(l);
    UTCPCTX_EndAll(&ctx);
    UTCPCTX_Fini(&ctx);
    VCLOCK_Fini(&clock);
    return 0;
}
