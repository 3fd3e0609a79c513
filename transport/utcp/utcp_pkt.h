// What the user-space TCP stack knows about the bytes of a segment: TCP
// options into an option record, IPv4+TCP segments built for a connection
// (control segments and data segments), the hand-over of built packets to
// the instance's output callback, SYN cookies, initial sequence numbers and
// default MSS values; and the retransmission-list helpers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utcp_tcb.h"

// TCP flag bits.
enum : uint8_t {
    UTCP_FIN = 0x01,
    UTCP_SYN = 0x02,
    UTCP_RST = 0x04,
    UTCP_PSH = 0x08,
    UTCP_ACK = 0x10,
};

// Presence bits of UTCP_OPTIONS.
enum : uint32_t {
    UTCP_OPTP_MSS = 1u << 0,
    UTCP_OPTP_WS = 1u << 1,
    UTCP_OPTP_SACK_OK = 1u << 2,
    UTCP_OPTP_TS = 1u << 4,
    UTCP_OPTP_SACK = 1u << 7,
};

// Filled by _utcp_parse_options; the caller zeroes it.
struct UTCP_OPTIONS {
    uint32_t present;
    uint32_t tsval;             // host order
    uint32_t tsecr;             // host order
    uint16_t mss;               // host order; an option carrying 0 reads as 576
    uint8_t wscale;             // at most 14
    uint8_t sack_count;
    const uint8_t* sack;        // first {left, right} pair, network order, in the segment
};

#define UTCP_IP4_HDR 20
#define UTCP_TCP_HDR 20
#define UTCP_HEADROOM 200
#define UTCP_TS_OPT_LEN 12

// The stack's per-packet data in a packet buffer's control area.
struct UTCP_PKT_CB {
    uint8_t family;     // 2 IPv4, 10 IPv6
};

void _utcp_pkt_set_family(MBUF* m, uint8_t family);
uint8_t _utcp_pkt_family(const MBUF* m);
// The first block's bytes and their count; NULL for an empty buffer.
uint8_t* _utcp_mbuf_first(MBUF* m, uint32_t* len);
uint32_t _utcp_mbuf_length(const MBUF* m);
// One's-complement sum, not inverted, of len bytes from pos over the
// buffer's whole chain of blocks, added to sum (host order, unfolded).
uint32_t _utcp_mbuf_sum(MBUF* m, uint32_t pos, uint32_t len, uint32_t sum);
// TCP checksum of the IPv4 segment in m: tcp_len TCP bytes from tcp_off
// with the pseudo header, to be stored big-endian; 0 over a segment whose
// checksum field is right.
uint16_t _utcp_tcp_checksum4(MBUF* m, uint32_t tcp_off, uint32_t tcp_len, const uint8_t src[4], const uint8_t dst[4]);

// ---- Options ----

void _utcp_parse_options(const uint8_t* options, uint32_t length, int syn, UTCP_OPTIONS* out);
// The options of a segment with these flags from this record; returns
// their byte count (at most 40).
uint32_t _utcp_build_options(UTCP_TCB* tcb, uint8_t flags, uint8_t out[40]);
// What a SYN answered from a cookie can keep: without timestamps there is
// nowhere to carry window scaling and SACK permission, so only the MSS
// (which the cookie encodes) stays.
void _utcp_cookie_syn_options(UTCP_OPTIONS* o);

// ---- Segments ----

MBUF* _utcp_build_segment(UTCP_TCB* tcb, MBUF* packet, uint8_t flags, int probe);
MBUF* _utcp_build_data_seg(MBUF* packet, UTCP_TCB* tcb);
MBUF* _utcp_build_data_hdr(UTCP_SEG* seg, UTCP_TCB* tcb);
// Rewrites the IP total length and both checksums of a built segment after
// bytes were added behind its TCP header.
void _utcp_seal(MBUF* m);
int _utcp_output(UTCP_TCB* tcb, MBUF* packet);
int _utcp_ctx_output(UTCPCTX* ctx, MBUF* packet, UTCP_TCB* tcb, void* arg);

// ---- Cookies, sequence numbers, MSS ----

// Draws the stack's 16 secret bytes once per process; -1 when the
// operating system's random source fails (no ISN or cookie is made then).
int _utcp_secret_init();
// Puts a secret of the caller's in place of the drawn one, for a test that
// must reproduce the cookies and ISNs of a run. Nothing else calls it.
void UTCP_SetSecret(const uint8_t key[16]);
// The initial value of lookup3 for the connection table and the IPv4
// half-open tables: keyed with the secret, so that a third party cannot
// compute where a four-tuple lands and aim its own connections at a
// bucket that another connection's segments walk. _utcp_table_key_init
// (UTCPCTX_Init, after the secret) derives it from the secret once for the
// process; _utcp_table_key_of is that derivation.
void _utcp_table_key_init();
uint32_t _utcp_table_key();
uint32_t _utcp_table_key_of(const uint8_t secret[16]);
// The answering record's MSS goes into the cookie as the largest of eight
// values at or below it (64 .. 8960); the check gives that value back.
uint32_t _utcp_cookie_make(UTCP_TCB* tcb, MBUF* syn);
int _utcp_cookie_check(MBUF* ack, uint16_t* mss);
uint32_t _utcp_cookie_make6();
int _utcp_cookie_check6();
// What a cookie covers: the SYN's four-tuple as it stands in the packet and
// the client's ISN (host order).
struct UTCP_COOKIE_IN {
    uint8_t src[4];
    uint8_t dst[4];
    uint16_t sport;
    uint16_t dport;
    uint32_t isn;
};
// The cookie for a period and an index into the MSS values.
uint32_t _utcp_cookie_value(const UTCP_COOKIE_IN* in, uint64_t period, uint32_t index);
// The current 64-second period of the counter.
uint64_t _utcp_cookie_period();
uint32_t _utcp_isn4(const void* laddr, const void* raddr, uint16_t lport, uint16_t rport);
uint32_t _utcp_isn6(const void* laddr, const void* raddr, uint16_t lport, uint16_t rport);

// The connection's timestamp offset, a keyed hash of the secret and its
// four-tuple (set once the four-tuple is whole, so the same for a cookie's
// SYN-ACK and the connection its answer makes), and the clock as its
// TSvals and echoes read it: no peer learns the stack's clock or the
// TSvals another peer gets.
void _utcp_ts_offset_set(UTCP_TCB* tcb);
uint32_t _utcp_ts_now(const UTCP_TCB* tcb);
uint16_t _utcp_default_mss(UTCPCTX* ctx, uint8_t family);
int _utcp_bind_hook(UTCP_TCB* tcb, uint16_t port);

// ---- Retransmission list ----

uint32_t _utcp_rtx_trim(uint32_t acked, UTCP_TCB* tcb);
int _utcp_seg_mark_lost(UTCP_SEG* seg, UTCP_CC* cc);
void _utcp_rtx_mark_first_lost(UTCP_TCB* tcb);
int _utcp_rtx_split(UTCP_TCB* tcb, uint32_t offset, UTCP_SEG* seg);
