// TCP header and IP packet helpers.
#include "tcpip_pkt.h"

#include <arpa/inet.h>
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <array>

#include "data2hex_utl.h"
#include "err_utl.h"
#include "ip46_utl.h"
#include "mem_utl.h"
#include "sprintf_utl.h"

namespace {

// Ethertypes are compared against the ethertype that the parser returns. Header sizes are in
// bytes, and the last constant is the IP protocol number that marks TCP.
constexpr uint16_t kTypeIpv4 = 0x0800;
constexpr uint16_t kTypeIpv6 = 0x86DD;
constexpr uint32_t kIpv4MinHdr = 20;
constexpr uint32_t kIpv6Hdr = 40;
constexpr uint32_t kTcpMinHdr = 20;
constexpr uint8_t kProtoTcp = 6;

// The RFC 1071 sum continued over any length, in pieces of an even size.
uint16_t _tcpip_sum(uint16_t sum, const void* data, uint32_t length)
{
    // IP46_CksumAdd takes an int length, so longer data is summed in pieces of 2^30 bytes. The
    // piece size is even, so the pairing of bytes into 16-bit words carries on unbroken from one
    // piece to the next. For example, 3·2^30+5 bytes are summed as three full pieces and then 5
    // bytes.
    constexpr uint32_t kPiece = 1u << 30;
    auto* p = static_cast<const uint8_t*>(data);
    for (; length > kPiece; p += kPiece, length -= kPiece) {
        sum = IP46_CksumAdd(sum, p, (int)kPiece);
    }
    return IP46_CksumAdd(sum, p, (int)length);
}

// The IP46 parsers take an int, so a length above INT_MAX is handed to them as INT_MAX. This can
// only shorten what they may read.
int _tcpip_int_len(uint32_t length) { return (int)std::min<uint32_t>(length, INT_MAX); }

// Whether n bytes at off lie inside length, written so that nothing wraps.
bool _tcpip_inside(uint32_t length, uint32_t off, uint32_t n) { return off <= length && n <= length - off; }

// The TCP header at off when its fixed part and its options are all there.
tcphdr* _tcpip_tcp_at(const uint8_t* d, uint32_t length, uint32_t off)
{
    if (!_tcpip_inside(length, off, kTcpMinHdr)) {
        return nullptr;
    }
    // The data offset is the high nibble of byte 12, counted in 32-bit words. For example, 0x80
    // gives 8·4 = 32 bytes, which is 12 bytes of options. Offsets below 5 words are rejected, and
    // the offset must fit inside length.
    uint32_t doff = (uint32_t)(d[off + 12] >> 4) * 4;
    if (doff < kTcpMinHdr || !_tcpip_inside(length, off, doff)) {
        return nullptr;
    }
    return (tcphdr*)(d + off);
}

}  // namespace

// ---- checksums

uint16_t IP_Checksum(const void* data, uint32_t length) { return htons((uint16_t)~_tcpip_sum(0, data, length)); }

uint16_t IP_HeaderChecksum(const void* header)
{
    // Only the fixed 20 bytes are summed, whatever ihl says. The words are taken as stored, so a
    // header whose check field is already correct sums to 0xFFFF and gives 0 in either byte order.
    std::array<uint16_t, 10> words;
    memcpy(words.data(), header, sizeof(words));
    uint32_t sum = 0;
    for (uint16_t w : words) {
        sum += w;
    }
    // For example, 0x2FFFE folds to 0xFFFE+2 = 0x10000, and then again to 0x0001.
    while (sum >> 16) {   // a fold can carry again
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return (uint16_t)~sum;
}

void IP_SetChecksum(iphdr* header)
{
    // The check field is cleared first so that its old value is not part of the sum. The length
    // comes from ihl, so any options are covered.
    header->check = 0;
    header->check = IP_Checksum(header, header->ihl * 4u);
}

uint16_t TCP_Checksum(const void* segment, uint32_t length, uint32_t saddr, uint32_t daddr)
{
    // The pseudo-header holds both addresses as given, a zero byte, protocol 6 and the big-endian
    // segment length cut to 16 bits. It is summed first, and the segment continues that sum.
    uint8_t pseudo[12];
    memcpy(pseudo, &saddr, 4);
    memcpy(pseudo + 4, &daddr, 4);
    pseudo[8] = 0;
    pseudo[9] = kProtoTcp;
    uint16_t tcp_len = htons((uint16_t)length);
    memcpy(pseudo + 10, &tcp_len, 2);
    return htons((uint16_t)~_tcpip_sum(_tcpip_sum(0, pseudo, sizeof(pseudo)), segment, length));
}

// ---- locating headers

iphdr* IP_GetHeader(const void* data, uint32_t length, int mode)
{
    auto* d = static_cast<const uint8_t*>(data);
    uint32_t off = 0;
    if (!d) {
        return nullptr;
    }
    if (mode == TCPIP_MODE_ETH) {
        ETH_HDR_INFO eth;
        // In Ethernet mode only an IPv4 ethertype is accepted. Modes other than ETH and IPV4 give
        // NULL, so IPv6 headers are never returned here.
        if (IP46_ParseEthHeader(d, _tcpip_int_len(length), &eth) != 0 || eth.ethertype != kTypeIpv4) {
            return nullptr;
        }
        off = eth.hdr_len;
    } else if (mode != TCPIP_MODE_IPV4) {
        return nullptr;
    }
    if (!_tcpip_inside(length, off, kIpv4MinHdr)) {
        return nullptr;
    }
    // ihl is the low nibble, counted in 32-bit words. For example, 0x45 gives 20 bytes and 0x46
    // gives 24 bytes with options. Values below 5 words are rejected, and the whole header must
    // lie inside length.
    uint32_t ihl = (uint32_t)(d[off] & 0x0F) * 4;
    if (ihl < kIpv4MinHdr || !_tcpip_inside(length, off, ihl)) {
        return nullptr;
    }
    return (iphdr*)(d + off);
}

tcphdr* TCP_GetHeader(const void* data, uint32_t length, int mode)
{
    auto* d = static_cast<const uint8_t*>(data);
    if (!d) {
        return nullptr;
    }
    // In TCP mode the data begins with the TCP header itself.
    if (mode == TCPIP_MODE_TCP) {
        return _tcpip_tcp_at(d, length, 0);
    }
    if (mode != TCPIP_MODE_ETH && mode != TCPIP_MODE_IPV4 && mode != TCPIP_MODE_IPV6) {
        return nullptr;
    }
    IP_HDR_REF ref;
    if (IP46_GetIPHeader(&ref, d, _tcpip_int_len(length), mode) != 0) {
        return nullptr;
    }
    uint32_t at = (uint32_t)(ref.hdr - d);
    if (ref.ethertype == kTypeIpv4) {
        // For IPv4 the protocol byte is at offset 9, and TCP starts after ihl·4 bytes. For IPv6
        // only the next header at byte 6 is checked, so TCP is found only directly behind the
        // fixed 40 bytes; extension headers are walked only by IP6_GetUpperLayer.
        return ref.hdr[9] == kProtoTcp ? _tcpip_tcp_at(d, length, at + (ref.hdr[0] & 0x0Fu) * 4) : nullptr;
    }
    if (ref.ethertype == kTypeIpv6) {
        return ref.hdr[6] == kProtoTcp ? _tcpip_tcp_at(d, length, at + kIpv6Hdr) : nullptr;
    }
    return _tcpip_tcp_at(d, length, 0);
}

// ---- building

void IP_InitHeader(iphdr* header, uint8_t protocol, uint32_t saddr, uint32_t daddr, uint16_t total_length)
{
    // Writes a 20-byte header with no options, id 0, no fragment flags and ttl 128. Only
    // total_length is converted to network order; the addresses are stored as given. The checksum
    // is left to IP_SetChecksum.
    header->version = 4;
    header->ihl = 5;
    header->tos = 0;
    header->tot_len = htons(total_length);
    header->id = 0;
    header->frag_off = 0;
    header->ttl = 128;
    header->protocol = protocol;
    header->saddr = saddr;
    header->daddr = daddr;
}

void IP_BuildHeader(iphdr* header, uint8_t protocol, uint32_t saddr, uint32_t daddr, uint16_t total_length)
{
    IP_InitHeader(header, protocol, saddr, daddr, total_length);
    IP_SetChecksum(header);
}

void TCP_BuildHeader(tcphdr* header, uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
                     uint8_t flags, uint32_t seq, uint32_t ack)
{
    // Ports, sequence and ack numbers are stored without conversion, so the caller passes them in
    // network order. The checksum covers only the 20-byte header (pseudo-header length 20), so it
    // matches a segment with no payload.
    memset(header, 0, sizeof(*header));
    header->source = sport;
    header->dest = dport;
    header->seq = seq;
    header->ack_seq = ack;
    header->doff = 5;
    // Byte 13 takes the flag bits raw, FIN in bit 0 up to CWR in bit 7, in the order of
    // kFlagLetters.
    reinterpret_cast<uint8_t*>(header)[13] = flags;
    header->window = htons(64240);
    header->check = TCP_Checksum(header, sizeof(*header), saddr, daddr);
}

// ---- IPv6 extension headers

// n bytes at offset made contiguous in the first block; NULL when they
// cannot be.
static const uint8_t* _tcpip_pull(MBUF* mbuf, uint32_t offset, uint32_t n)
{
    // The offset+n test keeps the sum from wrapping before the first offset+n bytes are made
    // contiguous.
    if (offset > UINT32_MAX - n || _MBUF_MakeContinue(mbuf, offset + n) != 0) {
        return nullptr;
    }
    return _mbuf_first(mbuf)->data + offset;
}

int IP6_NextHeader(MBUF* mbuf, uint32_t* offset, uint8_t* next_header)
{
    const uint8_t* h;
    // An offset of 0 means start at the outer header: its next header is at byte 6, and the walk
    // resumes behind the fixed 40 bytes.
    if (*offset == 0) {
        if (!(h = _tcpip_pull(mbuf, 0, kIpv6Hdr))) {
            return -1;
        }
        *next_header = h[6];
        *offset = kIpv6Hdr;
        return 0;
    }
    switch (*next_header) {
    case 0:    // hop-by-hop options
    case 43:   // routing
    case 60: {  // destination options
        if (!(h = _tcpip_pull(mbuf, *offset, 2))) {
            return -1;
        }
        uint8_t next = h[0];
        // The length byte counts 8-byte units beyond the first 8. For example, h[1] = 0 spans 8
        // bytes and h[1] = 2 spans 24. The whole extension header is made contiguous before the
        // offset advances.
        uint32_t end = *offset + (h[1] + 1u) * 8;
        int rc = _MBUF_MakeContinue(mbuf, end);
        if (rc != 0) {
            return rc;
        }
        *next_header = next;
        *offset = end;
        return 0;
    }
    case 44:   // fragment: only the first one holds the upper layer
        // The 16-bit field holds the fragment offset in its upper 13 bits and flags in the low 3.
        // Any value above 7 means a nonzero offset, a later fragment without the upper-layer
        // header, and gives -1.
        if (!(h = _tcpip_pull(mbuf, *offset, 8)) || MEM_GetBe16(h + 2) > 7) {
            return -1;
        }
        *next_header = h[0];
        *offset += 8;
        return 0;
    // Any other next header leaves the offset where it is, which ends the walk in
    // IP6_GetUpperLayer.
    default:
        return 0;
    }
}

int IP6_GetUpperLayer(MBUF* mbuf, uint32_t* offset, uint8_t* protocol)
{
    if (!mbuf || !offset || !protocol) {
        return ERR_BAD_PARAMS;
    }
    // Protocol 41 is IPv6 carried in IPv6, and *offset must point at the inner header. One level
    // is unwrapped: the walk goes on from the inner header's next header, behind its fixed 40
    // bytes.
    if (*protocol == 41) {
        const uint8_t* inner = _tcpip_pull(mbuf, *offset, kIpv6Hdr);
        if (!inner) {
            return -1;
        }
        *protocol = inner[6];
        *offset += kIpv6Hdr;
    }
    // Steps through extension headers until one leaves the offset unmoved or fails. On success,
    // *offset and *protocol then name the upper layer.
    for (;;) {
        uint32_t before = *offset;
        int rc = IP6_NextHeader(mbuf, offset, protocol);
        if (rc != 0 || *offset == before) {
            return rc;
        }
    }
}

// ---- flags, options and text

static constexpr char kFlagLetters[] = "FSRPAUEC";

// out needs 9 bytes. Bit i gives letter i, so 0x12 gives "SA".
char* TCP_FlagsToString(uint8_t flags, char* out)
{
    char* p = out;
    for (int i = 0; i < 8; i++) {
        if (flags & (1u << i)) {
            *p++ = kFlagLetters[i];
        }
    }
    *p = '\0';
    return out;
}

uint8_t TCP_FlagsFromString(const char* text)
{
    uint8_t flags = 0;
    for (const char* c = text; *c; c++) {
        // '2' and '1' stand for bits 6 and 7, and characters outside the letters are ignored. For
        // example, "SA" gives 0x12.
        const char* at = *c == '2' ? &kFlagLetters[6] : *c == '1' ? &kFlagLetters[7] : strchr(kFlagLetters, *c);
        if (at && *at) {
            flags |= (uint8_t)(1u << (at - kFlagLetters));
        }
    }
    return flags;
}

void TCP_GetOptions(const tcphdr* header, TCP_OPT_INFO* info)
{
    memset(info, 0, sizeof(*info));
    auto* opt = reinterpret_cast<const uint8_t*>(header) + kTcpMinHdr;
    // The option area comes from doff, so the header's options must all be present, as
    // TCP_GetHeader checks.
    int n = (int)header->doff * 4 - (int)kTcpMinHdr;
    for (int i = 0; i < n;) {
        uint8_t kind = opt[i];
        if (kind <= 1) {   // EOL and NOP: one byte each, the walk goes on
            (kind == 0 ? info->eol_count : info->nop_count)++;
            i++;
            continue;
        }
        // A length below 2, or one that runs past the option area, stops the walk; what was
        // already read stays in info.
        if (n - i < 2 || opt[i + 1] < 2 || opt[i + 1] > n - i) {
            break;
        }
        const uint8_t* v = opt + i + 2;
        uint8_t len = opt[i + 1];
        // MSS, window scale and timestamps are taken only at their standard lengths;
        // SACK-permitted is taken at any length.
        if (kind == 2 && len == 4) {
            info->mss = MEM_GetBe16(v);
        } else if (kind == 3 && len == 3) {
            info->wscale = v[0];
        } else if (kind == 4) {
            info->sack_perm = 1;
        } else if (kind == 8 && len == 10) {
            info->tsval = MEM_GetBe32(v);
            info->tsecr = MEM_GetBe32(v + 4);
        }
        i += len;
    }
}

int TCP_Options2Json(const tcphdr* header, char* out, int size)
{
    TCP_OPT_INFO o;
    TCP_GetOptions(header, &o);
    VORN_TEXT t;
    VORN_TextInit(&t, out, size);
    // Each field is written only when nonzero and starts with a comma, so the text can follow
    // TCP_Head2Json's list. A timestamp echo is dropped when tsval is 0.
    if (o.mss) {
        VORN_TextAdd(&t, ",\"tcp_opt_mss\":%u", (unsigned)o.mss);
    }
    if (o.wscale) {
        VORN_TextAdd(&t, ",\"tcp_opt_wscale\":%u", (unsigned)o.wscale);
    }
    if (o.sack_perm) {
        VORN_TextAdd(&t, ",\"tcp_opt_sack\":1");
    }
    if (o.tsval) {
        VORN_TextAdd(&t, ",\"tcp_opt_timestamp\":%u,\"tcp_opt_timestamp_echo\":%u", o.tsval, o.tsecr);
    }
    if (o.nop_count) {
        VORN_TextAdd(&t, ",\"tcp_opt_nop\":%u", (unsigned)o.nop_count);
    }
    if (o.eol_count) {
        VORN_TextAdd(&t, ",\"tcp_opt_eol\":%u", (unsigned)o.eol_count);
    }
    return t.len;
}

char* TCP_Head2Json(const tcphdr* header, char* out, int size)
{
    char options[1024];
    TCP_Options2Json(header, options, sizeof(options));
    char flags[9];
    TCP_FlagsToString(reinterpret_cast<const uint8_t*>(header)[13], flags);
    // Ports, sequence, ack, window, checksum and urgent pointer are converted from network order.
    // The option text is appended last.
    VORN_Snprintf(out, size,
                  "\"sport\":%u,\"dport\":%u,\"sequence\":%u, \"ack\":%u,\"tcp_head_len\":%u,\"tcp_flags\":\"%s\","
                  "\"tcp_wsize\":%u,\"tcp_chksum\":\"%02x\",\"tcp_urg\":%u%s",
                  (unsigned)ntohs(header->source), (unsigned)ntohs(header->dest), ntohl(header->seq),
                  ntohl(header->ack_seq), header->doff * 4u, flags, (unsigned)ntohs(header->window),
                  (unsigned)ntohs(header->check), (unsigned)ntohs(header->urg_ptr), options);
    return out;
}

char* TCP_Head2Hex(const tcphdr* header, char* out) { return DH_Data2HexStr(header, header->doff * 4u, out); }

const char* TCP_StateName(int state)
{
    static constexpr const char* kNames[] = {
        "closed",      "listen",  "syn_send", "syn_recved", "established", "close_wait",
        "fin_wait_1", "closing", "last_ack", "fin_wait_2", "time_wait",
    };
    // Names follow the state numbers 0 to 10; any number outside them gives "unknown".
    return state >= 0 && state < (int)std::size(kNames) ? kNames[state] : "unknown";
}

// ---- addresses

int IP_IsPrivate(uint32_t addr)
{
    struct Net {
        uint32_t prefix, mask;
    };
    // Prefixes and masks are in host order, compared after ntohl. An address matches when its
    // masked bits equal a prefix.
    static constexpr Net kPrivate[] = {
        {0x0A000000, 0xFF000000}, {0x7F000000, 0xFF000000}, {0xA9FE0000, 0xFFFF0000},
        {0xAC100000, 0xFFF00000}, {0xC0A80000, 0xFFFF0000},
    };
    uint32_t a = ntohl(addr);
    return std::any_of(std::begin(kPrivate), std::end(kPrivate), [a](Net n) { return (a & n.mask) == n.prefix; });
}

int IP_FindAddrPair(const IP_ADDR_PAIR* pairs, uint32_t count, uint32_t first, uint32_t second)
{
    for (uint32_t i = 0; i < count; i++) {
        // Both members must match in the order given. A count of 0 gives 0.
        if (pairs[i].first == first && pairs[i].second == second) {
            return 1;
        }
    }
    return 0;
}
