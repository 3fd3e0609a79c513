// Segment options, builders, output hand-over, SYN cookies and initial
// sequence numbers of the user-space TCP stack, and its retransmission-list
// helpers.
#include "utcp_pkt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "md5_utl.h"
#include "mem_utl.h"
#include "tcpip_pkt.h"
#include "utcp_budget.h"
#include "utcp_ev.h"
#include "utcp_output.h"
#include "utcp_timer.h"

// ---- Packet buffers ----

static UTCP_PKT_CB* _utcp_cb(MBUF* m) { return reinterpret_cast<UTCP_PKT_CB*>(m->ctrl); }
static_assert(sizeof(UTCP_PKT_CB) <= sizeof(MBUF::ctrl));

void _utcp_pkt_set_family(MBUF* m, uint8_t family) { _utcp_cb(m)->family = family; }

uint8_t _utcp_pkt_family(const MBUF* m) { return _utcp_cb(const_cast<MBUF*>(m))->family; }

uint32_t _utcp_mbuf_length(const MBUF* m) { return m->length; }

uint8_t* _utcp_mbuf_first(MBUF* m, uint32_t* len)
{
    MBUF_BLOCK* b = _mbuf_first(m);
    if (!b) {
        *len = 0;
        return nullptr;
    }
    *len = b->len;
    return b->data;
}

// Adds bytes to a one's-complement sum; odd tells whether an odd number of
// bytes came before them, so that a run that starts in the middle of a
// 16-bit word adds its first byte as that word's low byte.
static uint64_t _utcp_sum_run(const uint8_t* p, uint32_t n, bool* odd, uint64_t sum)
{
    if (n && *odd) {
        sum += *p++;
        n--;
        *odd = false;
    }
    for (; n >= 2; n -= 2, p += 2) {
        sum += (uint32_t)p[0] << 8 | p[1];
    }
    if (n) {
        sum += (uint32_t)p[0] << 8;
        *odd = true;
    }
    return sum;
}

static uint32_t _utcp_fold(uint64_t sum)
{
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return (uint32_t)sum;
}

uint32_t _utcp_mbuf_sum(MBUF* m, uint32_t pos, uint32_t len, uint32_t sum)
{
    uint64_t s = sum;
    bool odd = false;
    uint32_t at = 0;
    for (MBUF_BLOCK* b = _mbuf_first(m); b && len; b = _mbuf_next(m, b)) {
        uint32_t end = at + b->len;
        if (end > pos) {
            uint32_t skip = pos > at ? pos - at : 0;
            uint32_t take = std::min(b->len - skip, len);
            s = _utcp_sum_run(b->data + skip, take, &odd, s);
            len -= take;
        }
        at = end;
    }
    return _utcp_fold(s);
}

uint16_t _utcp_tcp_checksum4(MBUF* m, uint32_t tcp_off, uint32_t tcp_len, const uint8_t src[4], const uint8_t dst[4])
{
    uint8_t pseudo[12];
    memcpy(pseudo, src, 4);
    memcpy(pseudo + 4, dst, 4);
    pseudo[8] = 0;
    pseudo[9] = 6;
    MEM_PutBe16(pseudo + 10, (uint16_t)tcp_len);
    bool odd = false;
    uint32_t sum = _utcp_fold(_utcp_sum_run(pseudo, sizeof(pseudo), &odd, 0));
    sum = _utcp_mbuf_sum(m, tcp_off, tcp_len, sum);
    return (uint16_t)~sum;
}

// ---- Options ----

enum : uint8_t {
    kOptEol = 0,
    kOptNop = 1,
    kOptMss = 2,
    kOptWs = 3,
    kOptSackOk = 4,
    kOptSack = 5,
    kOptTs = 8,
};

void _utcp_parse_options(const uint8_t* p, uint32_t length, int syn, UTCP_OPTIONS* out)
{
    if (!p || !out) {
        return;
    }
    uint32_t i = 0;
    while (i < length) {
        uint8_t kind = p[i];
        if (kind == kOptEol) {
            break;
        }
        if (kind == kOptNop) {
            i++;
            continue;
        }
        if (length - i < 2) {
            break;
        }
        uint8_t len = p[i + 1];
        if (len < 2 || len > length - i) {
            break;
        }
        const uint8_t* v = p + i + 2;
        if (kind == kOptMss && len == 4 && syn) {
            out->present |= UTCP_OPTP_MSS;
            out->mss = MEM_GetBe16(v) ? MEM_GetBe16(v) : 576;
        } else if (kind == kOptWs && len == 3 && syn) {
            out->present |= UTCP_OPTP_WS;
            out->wscale = std::min<uint8_t>(v[0], 14);
        } else if (kind == kOptSackOk && len == 2 && syn) {
            out->present |= UTCP_OPTP_SACK_OK;
        } else if (kind == kOptSack && len >= 3 && (len - 2) % 8 == 0) {
            out->present |= UTCP_OPTP_SACK;
            out->sack_count = (uint8_t)((len - 2) / 8);
            out->sack = v;
        } else if (kind == kOptTs && len == 10) {
            out->present |= UTCP_OPTP_TS;
            out->tsval = MEM_GetBe32(v);
            out->tsecr = MEM_GetBe32(v + 4);
        }
        i += len;
    }
}

void _utcp_cookie_syn_options(UTCP_OPTIONS* o)
{
    if (!(o->present & UTCP_OPTP_TS)) {
        o->present &= UTCP_OPTP_MSS;
    }
}

// Whether a SYN-ACK from this record offers window scaling: only when the
// peer's SYN offered it, which made scaling in use.
static bool _utcp_offers_ws(const UTCP_TCB* tcb, uint8_t flags)
{
    return (flags & UTCP_ACK) ? (tcb->opt & UTCP_OPT_WS) != 0 : (tcb->opt & UTCP_OPT_WS_OFFER) != 0;
}

static bool _utcp_syn_has_ts(const UTCP_TCB* tcb, uint8_t flags)
{
    return (tcb->opt & UTCP_OPT_TS_OFFER) && (flags == UTCP_SYN || (tcb->opt & UTCP_OPT_TS));
}

// TSval: the 10-ms clock with the connection's offset; a SYN-ACK answered
// from a cookie with timestamps carries in its low 9 bits what the cookie
// cannot (SACK permitted in bit 8, the peer's window scale in bits 0..7),
// never later than that clock.
static uint32_t _utcp_tsval(const UTCP_TCB* tcb, uint8_t flags)
{
    uint32_t now = _utcp_ts_now(tcb);
    if (!(tcb->status & UTCP_ST_COOKIE_TS) || flags != (UTCP_SYN | UTCP_ACK)) {
        return now;
    }
    uint32_t low = (tcb->opt & UTCP_OPT_SACK) ? 0x100 : 0;
    if (_utcp_offers_ws(tcb, flags)) {
        low |= tcb->snd_wscale;
    }
    uint32_t v = (now & ~0x1FFu) | low;
    return v > now ? v - 512 : v;
}

static uint8_t* _utcp_put_ts(uint8_t* p, uint8_t lead0, uint8_t lead1, uint32_t tsval, uint32_t tsecr)
{
    *p++ = lead0;
    *p++ = lead1;
    *p++ = kOptTs;
    *p++ = 10;
    p = MEM_PutBe32(p, tsval);
    return MEM_PutBe32(p, tsecr);
}

static uint32_t _utcp_syn_options(UTCP_TCB* tcb, uint8_t flags, uint8_t* out)
{
    uint8_t* p = out;
    *p++ = kOptMss;
    *p++ = 4;
    p = MEM_PutBe16(p, tcb->mss);
    bool sack = (tcb->opt & UTCP_OPT_SACK) != 0;
    bool ts = _utcp_syn_has_ts(tcb, flags);
    if (ts) {
        p = sack ? _utcp_put_ts(p, kOptSackOk, 2, _utcp_tsval(tcb, flags), tcb->ts_recent)
                 : _utcp_put_ts(p, kOptNop, kOptNop, _utcp_tsval(tcb, flags), tcb->ts_recent);
    } else if (sack) {
        const uint8_t sack_ok[4] = {kOptNop, kOptNop, kOptSackOk, 2};
        p = std::copy(sack_ok, sack_ok + 4, p);
    }
    if (_utcp_offers_ws(tcb, flags)) {
        const uint8_t ws[4] = {kOptNop, kOptWs, 3, tcb->want_wscale};
        p = std::copy(ws, ws + 4, p);
    }
    return (uint32_t)(p - out);
}

static uint32_t _utcp_ack_options(UTCP_TCB* tcb, uint8_t flags, uint8_t* out)
{
    uint8_t* p = out;
    bool ts = (tcb->opt & UTCP_OPT_TS) != 0;
    if (ts) {
        p = _utcp_put_ts(p, kOptNop, kOptNop, _utcp_tsval(tcb, flags), tcb->ts_recent);
    }
    // Never a block at or below the cumulative acknowledgement, which the
    // peer would read as a duplicate report (RFC 2883).
    uint32_t blocks[UTCP_SACK_BLOCKS];
    uint32_t n = 0;
    for (uint32_t i = 0; i < tcb->sack.count && n < (ts ? 3u : 4u); i++) {
        if ((int32_t)(tcb->sack.block[i][0] - tcb->rcv_nxt) > 0) {
            blocks[n++] = i;
        }
    }
    if (n) {
        *p++ = kOptNop;
        *p++ = kOptNop;
        *p++ = kOptSack;
        *p++ = (uint8_t)(8 * n + 2);
        for (uint32_t i = 0; i < n; i++) {
            p = MEM_PutBe32(p, tcb->sack.block[blocks[i]][0]);
            p = MEM_PutBe32(p, tcb->sack.block[blocks[i]][1]);
        }
    }
    return (uint32_t)(p - out);
}

uint32_t _utcp_build_options(UTCP_TCB* tcb, uint8_t flags, uint8_t out[40])
{
    return (flags & UTCP_SYN) ? _utcp_syn_options(tcb, flags, out) : _utcp_ack_options(tcb, flags, out);
}

// ---- Headers ----

static uint16_t _utcp_window_field(const UTCP_TCB* tcb, uint8_t flags)
{
    if (flags & UTCP_SYN) {
        return (uint16_t)std::min<uint32_t>(tcb->rcv_wnd, 0xFFFF);
    }
    uint32_t cap = 0xFFFFu << tcb->rcv_wscale;
    return (uint16_t)(std::min(tcb->rcv_wnd, cap) >> tcb->rcv_wscale);
}

// Writes the IPv4 and TCP headers and the options at p (the packet's first
// bytes, contiguous); lengths and checksums are left to _utcp_seal.
static void _utcp_write_headers(uint8_t* p, const UTCP_TCB* tcb, uint32_t seq, uint8_t flags, uint16_t window,
                                const uint8_t* opts, uint32_t optlen)
{
    uint8_t* ip = p;
    ip[0] = 0x45;
    ip[1] = (uint8_t)tcb->tos;
    MEM_PutBe16(ip + 2, 0);
    MEM_PutBe16(ip + 4, 0);
    MEM_PutBe16(ip + 6, 0);
    ip[8] = 255;
    ip[9] = 6;
    MEM_PutBe16(ip + 10, 0);
    memcpy(ip + 12, tcb->key.laddr, 4);
    memcpy(ip + 16, tcb->key.raddr, 4);
    uint8_t* tcp = p + UTCP_IP4_HDR;
    memcpy(tcp, &tcb->key.lport, 2);
    memcpy(tcp + 2, &tcb->key.rport, 2);
    MEM_PutBe32(tcp + 4, seq);
    MEM_PutBe32(tcp + 8, tcb->rcv_nxt);
    tcp[12] = (uint8_t)(((UTCP_TCP_HDR + optlen) / 4) << 4);
    tcp[13] = flags;
    MEM_PutBe16(tcp + 14, window);
    MEM_PutBe16(tcp + 16, 0);
    MEM_PutBe16(tcp + 18, 0);
    memcpy(tcp + UTCP_TCP_HDR, opts, optlen);
}

void _utcp_seal(MBUF* m)
{
    uint32_t len = 0;
    uint8_t* ip = _utcp_mbuf_first(m, &len);
    MEM_PutBe16(ip + 2, (uint16_t)m->length);
    MEM_PutBe16(ip + 10, 0);
    uint16_t ip_sum = IP_Checksum(ip, UTCP_IP4_HDR);
    memcpy(ip + 10, &ip_sum, 2);
    uint8_t* tcp = ip + UTCP_IP4_HDR;
    MEM_PutBe16(tcp + 16, 0);
    MEM_PutBe16(tcp + 16, _utcp_tcp_checksum4(m, UTCP_IP4_HDR, m->length - UTCP_IP4_HDR, ip + 12, ip + 16));
}

// Shapes a given packet to exactly hdr bytes with them contiguous; NULL
// (the packet destroyed) when that fails.
static MBUF* _utcp_reuse(MBUF* m, uint32_t hdr)
{
    int rc = 0;
    if (m->length > hdr) {
        rc = MBUF_CutHead(m, m->length - hdr);
    } else if (m->length < hdr) {
        rc = MBUF_ReserveTail(m, hdr - m->length);
    }
    if (rc == 0 && m->length == hdr) {
        rc = _MBUF_MakeContinue(m, hdr);
    }
    if (rc != 0 || m->length != hdr) {
        MBUF_Destroy(m);
        return nullptr;
    }
    return m;
}

MBUF* _utcp_build_segment(UTCP_TCB* tcb, MBUF* packet, uint8_t flags, int probe)
{
    if (tcb->family != 2) {
        if (packet) {
            MBUF_Destroy(packet);
        }
        return nullptr;
    }
    uint8_t opts[40];
    uint32_t optlen = _utcp_build_options(tcb, flags, opts);
    uint32_t hdr = UTCP_IP4_HDR + UTCP_TCP_HDR + optlen;
    MBUF* m = packet ? _utcp_reuse(packet, hdr) : nullptr;
    if (!m) {
        m = MBUF_CreateReserved(2, UTCP_HEADROOM, hdr);
        if (!m) {
            return nullptr;
        }
    }
    _utcp_pkt_set_family(m, 2);
    uint32_t first = 0;
    uint8_t* p = _utcp_mbuf_first(m, &first);
    uint32_t seq = probe ? tcb->snd_nxt - 1 : tcb->snd_nxt;
    _utcp_write_headers(p, tcb, seq, flags, _utcp_window_field(tcb, flags), opts, optlen);
    _utcp_seal(m);
    if (flags & (UTCP_SYN | UTCP_FIN)) {
        tcb->snd_nxt++;
    }
    return m;
}

// The outgoing copy of a data packet with its headers in front.
static MBUF* _utcp_data_copy(MBUF* data, UTCP_TCB* tcb, uint32_t seq)
{
    if (tcb->family != 2) {
        return nullptr;
    }
    MBUF* m = data->length ? MBUF_CopyPart(data, 0, data->length, UTCP_HEADROOM) : MBUF_Create(2, UTCP_HEADROOM);
    if (!m) {
        return nullptr;
    }
    uint8_t opts[UTCP_TS_OPT_LEN];
    uint32_t optlen = 0;
    if (tcb->opt & UTCP_OPT_TS) {
        _utcp_put_ts(opts, kOptNop, kOptNop, _utcp_tsval(tcb, UTCP_PSH | UTCP_ACK), tcb->ts_recent);
        optlen = UTCP_TS_OPT_LEN;
    }
    uint32_t hdr = UTCP_IP4_HDR + UTCP_TCP_HDR + optlen;
    if (MBUF_ReserveHead(m, hdr) != 0 || _MBUF_MakeContinue(m, hdr) != 0) {
        MBUF_Destroy(m);
        return nullptr;
    }
    _utcp_pkt_set_family(m, 2);
    uint32_t first = 0;
    uint8_t* p = _utcp_mbuf_first(m, &first);
    _utcp_write_headers(p, tcb, seq, UTCP_PSH | UTCP_ACK, _utcp_window_field(tcb, UTCP_ACK), opts, optlen);
    _utcp_seal(m);
    return m;
}

MBUF* _utcp_build_data_seg(MBUF* packet, UTCP_TCB* tcb)
{
    MBUF* m = _utcp_data_copy(packet, tcb, tcb->snd_nxt);
    if (!m && tcb->family == 2) {
        _utcp_log(tcb->ctx, UTCP_LOG_ERROR, "Pull up failed.\r\n");
    }
    return m;
}

MBUF* _utcp_build_data_hdr(UTCP_SEG* seg, UTCP_TCB* tcb)
{
    MBUF* m = _utcp_data_copy(seg->mbuf, tcb, seg->seq);
    if (m) {
        tcb->last_ack_sent = tcb->rcv_nxt;
    }
    return m;
}

// ---- Output ----

int _utcp_output(UTCP_TCB* tcb, MBUF* packet) { return _utcp_ctx_output(tcb->ctx, packet, tcb, tcb->out_arg); }

static uint32_t _utcp_segment_seq(MBUF* m)
{
    uint32_t len = 0;
    const uint8_t* ip = _utcp_mbuf_first(m, &len);
    if (!ip || len < UTCP_IP4_HDR + 8) {
        return 0;
    }
    return MEM_GetBe32(ip + (ip[0] & 15) * 4 + 4);
}

int _utcp_ctx_output(UTCPCTX* ctx, MBUF* packet, UTCP_TCB* tcb, void* arg)
{
    if (_utcp_log_on(ctx, UTCP_LOG_DUMP)) {
        char text[256];
        _utcp_log(ctx, UTCP_LOG_DUMP, "Output packet: Time: %lu, total length=%u\r\n%s",
                  (unsigned long)_utcp_now(), packet->length, _utcp_format_segment(packet, text, sizeof(text)));
    }
    if (!ctx->output) {
        MBUF_Destroy(packet);
        _utcp_log(ctx, UTCP_LOG_ERROR, "output func not set.\r\n");
        return -34;
    }
    if (tcb && tcb->cc.state == 0 && tcb->rtt_start == 0) {
        tcb->rtt_start = (uint32_t)_utcp_now();
        tcb->rtt_seq = _utcp_segment_seq(packet);
    }
    return ctx->output(ctx, packet, tcb, arg);
}

// ---- The stack's secret ----

static std::mutex s_secret_lock;
static std::atomic<bool> s_secret_ready{false};
static uint8_t s_secret[16];

int _utcp_secret_init()
{
    if (s_secret_ready.load(std::memory_order_acquire)) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(s_secret_lock);
    if (s_secret_ready.load()) {
        return 0;
    }
    uint8_t key[sizeof(s_secret)];
    size_t got = 0;
    while (got < sizeof(key)) {
        ssize_t n = getrandom(key + got, sizeof(key) - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        got += (size_t)n;
    }
    memcpy(s_secret, key, sizeof(key));
    s_secret_ready.store(true, std::memory_order_release);
    return 0;
}

void UTCP_SetSecret(const uint8_t key[16])
{
    std::lock_guard<std::mutex> hold(s_secret_lock);
    memcpy(s_secret, key, sizeof(s_secret));
    s_secret_ready.store(true, std::memory_order_release);
}

// The secret, drawn by UTCPCTX_Init before any record exists. Without it no
// sequence number or cookie may be made at all, never with a fixed key.
static const uint8_t* _utcp_secret()
{
    if (_utcp_secret_init() != 0) {
        abort();
    }
    return s_secret;
}

static uint32_t _utcp_md5_head(MD5_CTX* ctx)
{
    uint8_t digest[16];
    md5_final(digest, ctx);
    return MEM_GetBe32(digest);
}

// ---- The connection table's key ----

// Set once, from the secret of the first instance, and kept for the
// process: UTCP_SetSecret, which a test calls to reproduce its cookies,
// must not move records that tables hold to other buckets.
static std::atomic<uint32_t> s_table_key{0};
static bool s_table_key_set = false;

uint32_t _utcp_table_key_of(const uint8_t secret[16])
{
    static constexpr char kLabel[] = "connection table";
    MD5_CTX md;
    md5_init(&md);
    md5_update(&md, secret, 16);
    md5_update(&md, kLabel, sizeof(kLabel) - 1);
    return _utcp_md5_head(&md);
}

void _utcp_table_key_init()
{
    std::lock_guard<std::mutex> hold(s_secret_lock);
    if (!s_table_key_set) {
        s_table_key.store(_utcp_table_key_of(s_secret), std::memory_order_relaxed);
        s_table_key_set = true;
    }
}

uint32_t _utcp_table_key() { return s_table_key.load(std::memory_order_relaxed); }

// ---- SYN cookies ----
//
// A cookie is the initial sequence number of a SYN-ACK that no record
// keeps. Its top byte holds the 64-second period t (its low 5 bits) and the
// index of the MSS in kCookieMss (3 bits); its low 24 bits are a MAC keyed
// with the stack's secret over the four-tuple, the client's ISN, the whole
// period number and the MSS index; and the whole is offset by a second keyed
// hash of the four-tuple and the ISN, so that neither field can be read or
// chosen without the secret. Every field is under a keyed hash: a blind
// answer checks with a chance of about 2^-24 for each guess of the top byte.

// The MSS a cookie can carry, the largest at or below the answering
// record's being chosen.
static constexpr uint16_t kCookieMss[8] = {64, 536, 1200, 1360, 1400, 1440, 1460, 8960};
static constexpr uint32_t kCookieWindow = 10;       // periods a cookie stays good
static constexpr uint32_t kCookiePeriodBits = 5;
static constexpr uint32_t kCookiePeriodMask = (1u << kCookiePeriodBits) - 1;
static_assert(kCookieWindow < kCookiePeriodMask);
static_assert(sizeof(kCookieMss) / sizeof(kCookieMss[0]) == 1u << (8 - kCookiePeriodBits));

// The period of the last cookie made; an answer is taken only within the
// window after it (no cookie made lately: no cookie accepted).
static std::atomic<int64_t> s_last_cookie_period{-1};

uint64_t _utcp_cookie_period() { return _utcp_tsc() / _utcp_tsc_per_sec() / 64; }

// MD5 over the secret, the four-tuple as it stands in the packet and the
// client's ISN (big-endian), then extra bytes; the digest's first 4 bytes.
static uint32_t _utcp_cookie_md5(const UTCP_COOKIE_IN* in, const uint8_t* extra, uint32_t extra_len)
{
    MD5_CTX md;
    md5_init(&md);
    md5_update(&md, _utcp_secret(), 16);
    md5_update(&md, in->src, 4);
    md5_update(&md, in->dst, 4);
    md5_update(&md, &in->sport, 2);
    md5_update(&md, &in->dport, 2);
    uint8_t isn_be[4];
    MEM_PutBe32(isn_be, in->isn);
    md5_update(&md, isn_be, 4);
    if (extra_len) {
        md5_update(&md, extra, extra_len);
    }
    return _utcp_md5_head(&md);
}

// The 24-bit MAC over the connection, the period and the MSS index.
static uint32_t _utcp_cookie_mac(const UTCP_COOKIE_IN* in, uint32_t period, uint32_t index)
{
    uint8_t extra[5];
    MEM_PutBe32(extra, period);
    extra[4] = (uint8_t)index;
    return _utcp_cookie_md5(in, extra, sizeof(extra)) & 0xFFFFFF;
}

uint32_t _utcp_cookie_value(const UTCP_COOKIE_IN* in, uint64_t period, uint32_t index)
{
    uint32_t top = ((uint32_t)period & kCookiePeriodMask) << 3 | (index & 7);
    return _utcp_cookie_md5(in, nullptr, 0) + (top << 24 | _utcp_cookie_mac(in, (uint32_t)period, index & 7));
}

// The IPv4 and TCP headers at the front of a received segment.
static bool _utcp_segment_headers(MBUF* m, const uint8_t** ip, const uint8_t** tcp)
{
    uint32_t len = 0;
    const uint8_t* p = _utcp_mbuf_first(m, &len);
    if (!p || len < UTCP_IP4_HDR || (p[0] >> 4) != 4) {
        return false;
    }
    uint32_t ihl = (p[0] & 15) * 4u;
    if (ihl < UTCP_IP4_HDR || len < ihl + UTCP_TCP_HDR) {
        return false;
    }
    *ip = p;
    *tcp = p + ihl;
    return true;
}

// The four-tuple of a segment as it stands in the packet, with an ISN.
static UTCP_COOKIE_IN _utcp_cookie_in(const uint8_t* ip, const uint8_t* tcp, uint32_t isn)
{
    UTCP_COOKIE_IN in;
    memcpy(in.src, ip + 12, 4);
    memcpy(in.dst, ip + 16, 4);
    memcpy(&in.sport, tcp, 2);
    memcpy(&in.dport, tcp + 2, 2);
    in.isn = isn;
    return in;
}

uint32_t _utcp_cookie_make(UTCP_TCB* tcb, MBUF* syn)
{
    const uint8_t *ip, *tcp;
    if (!_utcp_segment_headers(syn, &ip, &tcp)) {
        return 0;
    }
    uint32_t index = 0;
    while (index + 1 < 8 && kCookieMss[index + 1] <= tcb->mss) {
        index++;
    }
    uint64_t period = _utcp_cookie_period();
    UTCP_COOKIE_IN in = _utcp_cookie_in(ip, tcp, MEM_GetBe32(tcp + 4));
    s_last_cookie_period.store((int64_t)period);
    return _utcp_cookie_value(&in, period, index);
}

int _utcp_cookie_check(MBUF* ack, uint16_t* mss)
{
    *mss = 0;
    const uint8_t *ip, *tcp;
    if (!_utcp_segment_headers(ack, &ip, &tcp)) {
        return -1;
    }
    uint64_t now = _utcp_cookie_period();
    int64_t last = s_last_cookie_period.load();
    if (last < 0 || now - (uint64_t)last > kCookieWindow) {
        return -1;
    }
    UTCP_COOKIE_IN in = _utcp_cookie_in(ip, tcp, MEM_GetBe32(tcp + 4) - 1);
    uint32_t x = MEM_GetBe32(tcp + 8) - 1 - _utcp_cookie_md5(&in, nullptr, 0);
    uint32_t top = x >> 24;
    uint32_t age = ((uint32_t)now - (top >> 3)) & kCookiePeriodMask;
    if (age > kCookieWindow || age > now) {
        return -1;
    }
    uint32_t index = top & 7;
    if ((x & 0xFFFFFF) != _utcp_cookie_mac(&in, (uint32_t)(now - age), index)) {
        return -1;
    }
    *mss = kCookieMss[index];
    return 0;
}

uint32_t _utcp_cookie_make6() { return 0; }

int _utcp_cookie_check6() { return -1; }

// ---- Initial sequence numbers (RFC 6528) ----

static uint32_t _utcp_isn(const void* laddr, const void* raddr, uint32_t alen, uint16_t lport, uint16_t rport)
{
    MD5_CTX md;
    md5_init(&md);
    md5_update(&md, laddr, alen);
    md5_update(&md, &lport, 2);
    md5_update(&md, raddr, alen);
    md5_update(&md, &rport, 2);
    md5_update(&md, _utcp_secret(), 16);
    uint32_t f = _utcp_md5_head(&md);
    uint32_t m = (uint32_t)(_utcp_tsc() / _utcp_tsc_per_4us());
    return m + f;
}

uint32_t _utcp_isn4(const void* laddr, const void* raddr, uint16_t lport, uint16_t rport)
{
    return _utcp_isn(laddr, raddr, 4, lport, rport);
}

uint32_t _utcp_isn6(const void* laddr, const void* raddr, uint16_t lport, uint16_t rport)
{
    return _utcp_isn(laddr, raddr, 16, lport, rport);
}

// ---- Timestamp offsets (RFC 7323 7.1) ----

void _utcp_ts_offset_set(UTCP_TCB* tcb)
{
    static constexpr char kLabel[] = "timestamps";
    const uint32_t alen = tcb->family == 2 ? 4 : 16;
    const UTCP_KEY* k = &tcb->key;
    MD5_CTX md;
    md5_init(&md);
    md5_update(&md, _utcp_secret(), 16);
    md5_update(&md, kLabel, sizeof(kLabel) - 1);
    md5_update(&md, k->laddr, alen);
    md5_update(&md, &k->lport, 2);
    md5_update(&md, k->raddr, alen);
    md5_update(&md, &k->rport, 2);
    tcb->ts_off = _utcp_md5_head(&md);
}

uint32_t _utcp_ts_now(const UTCP_TCB* tcb) { return (uint32_t)_utcp_now() + tcb->ts_off; }

uint16_t _utcp_default_mss(UTCPCTX*, uint8_t family) { return family == 2 ? 536 : 516; }

int _utcp_bind_hook(UTCP_TCB*, uint16_t) { return 0; }

// ---- Retransmission list ----

static void _utcp_dec(uint16_t* counter)
{
    if (*counter) {
        (*counter)--;
    }
}

static void _utcp_count_flags(UTCP_CC* cc, uint16_t flags, int delta)
{
    uint16_t* counters[] = {&cc->sacked, &cc->lost, &cc->retrans};
    const uint16_t bits[] = {UTCP_SEG_SACKED, UTCP_SEG_LOST, UTCP_SEG_RETRANS};
    for (int i = 0; i < 3; i++) {
        if (flags & bits[i]) {
            if (delta > 0) {
                (*counters[i])++;
            } else {
                _utcp_dec(counters[i]);
            }
        }
    }
}

uint32_t _utcp_rtx_trim(uint32_t acked, UTCP_TCB* tcb)
{
    uint32_t freed = 0;
    uint32_t rest = acked;
    while (rest && !_utcp_list_empty(&tcb->rtx_list)) {
        UTCP_SEG* seg = UTCP_CONTAINER(tcb->rtx_list.next, UTCP_SEG, link);
        uint32_t len = seg->mbuf ? seg->mbuf->length : 0;
        const uint32_t pinned = _utcp_seg_pinned(seg);
        if (len > rest) {
            MBUF_CutHead(seg->mbuf, rest);
            seg->seq += rest;
            _utcp_rtx_pin(tcb, (int64_t)_utcp_seg_pinned(seg) - pinned);
            break;
        }
        _utcp_list_unlink(&seg->link);
        _utcp_count_flags(&tcb->cc, seg->flags, -1);
        _utcp_rtx_pin(tcb, -(int64_t)pinned);
        _utcp_seg_free(seg);
        rest -= len;
        freed++;
    }
    tcb->cc.packets_out = (uint16_t)(tcb->cc.packets_out - std::min<uint32_t>(freed, tcb->cc.packets_out));
    return freed;
}

int _utcp_seg_mark_lost(UTCP_SEG* seg, UTCP_CC* cc)
{
    if (seg->flags & UTCP_SEG_SACKED) {
        _utcp_dec(&cc->sacked);
    }
    if (seg->flags & UTCP_SEG_RETRANS) {
        _utcp_dec(&cc->retrans);
    }
    if (!(seg->flags & UTCP_SEG_LOST)) {
        cc->lost++;
    }
    seg->flags = UTCP_SEG_LOST;
    return 2;
}

void _utcp_rtx_mark_first_lost(UTCP_TCB* tcb)
{
    if (!_utcp_list_empty(&tcb->rtx_list)) {
        _utcp_seg_mark_lost(UTCP_CONTAINER(tcb->rtx_list.next, UTCP_SEG, link), &tcb->cc);
    }
}

// The bytes from offset to the end are copied by their position in the
// chain, whichever blocks hold them.
int _utcp_rtx_split(UTCP_TCB* tcb, uint32_t offset, UTCP_SEG* seg)
{
    uint32_t len = seg->mbuf ? seg->mbuf->length : 0;
    if (offset == 0 || offset >= len) {
        return -1;
    }
    MBUF* tail = MBUF_CopyPart(seg->mbuf, offset, len - offset, 0);
    UTCP_SEG* ns = tail ? _utcp_seg_new(seg->seq + offset) : nullptr;
    if (!ns) {
        if (tail) {
            MBUF_Destroy(tail);
        }
        return -1;
    }
    const uint32_t pinned = _utcp_seg_pinned(seg);
    MBUF_CutTail(seg->mbuf, len - offset);
    ns->flags = seg->flags;
    ns->mbuf = tail;
    _utcp_rtx_pin(tcb, (int64_t)_utcp_seg_pinned(seg) + _utcp_seg_pinned(ns) - pinned);
    UTCP_LIST* after = seg->link.next;
    ns->link.prev = &seg->link;
    ns->link.next = after;
    after->prev = &ns->link;
    seg->link.next = &ns->link;
    tcb->cc.packets_out++;
    _utcp_count_flags(&tcb->cc, ns->flags, +1);
    return 0;
}
