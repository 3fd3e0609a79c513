// Host patterns, Ethernet and IP header location, MAC text and
// one's-complement sums. Frames come from the network: every read is
// checked against the frame's length first.
#include "ip46_utl.h"

#include <ctype.h>
#include <string.h>

#include "err_utl.h"
#include "mem_utl.h"

static constexpr char kModule[] = "ip46_utl";

static constexpr uint16_t kTypeVlan = 0x8100;
static constexpr uint16_t kTypeJumbo = 0x8870;
static constexpr uint16_t kTypeIpv4 = 0x0800;
static constexpr uint16_t kTypeIpv6 = 0x86DD;
static constexpr uint16_t kTypeNone = 0xFFFF;
static constexpr uint16_t kTypeLlcFe = 0x8000;
static constexpr int kEthHdr = 14;
static constexpr int kVlanHdr = 18;
static constexpr int kLlcHdr = 17;
static constexpr int kSnapHdr = 22;
static constexpr int kIpv4MinHdr = 20;
static constexpr int kIpv6Hdr = 40;

// ---- Host patterns

static bool _ip46_case_eq(const char* a, const char* b, int n)
{
    // Compares exactly n bytes of each string through MEM_CaseCmp, so both strings must hold at
    // least n bytes.
    return MEM_CaseCmp(a, (uint32_t)n, b, (uint32_t)n) == 0;
}

// Returns how many pattern bytes matched, or -1: 0 for the lone "*", the suffix length for a "*."
// pattern, and the full length for an exact match.
int HOST_MatchPattern(const char* pattern, int pattern_len, const char* name, int name_len)
{
    if (!pattern || !name || pattern_len < 0 || name_len < 0) {
        return -1;
    }
    if (pattern_len == 1 && pattern[0] == '*') {
        return 0;
    }
    // For "*.ab" against "x.ab", suffix_len is 2 and name[1] must be '.'. name_len 4 >=
    // pattern_len 4 keeps at least one byte before that dot, so ".ab" alone is refused, and the
    // result is 2.
    if (pattern_len > 2 && pattern[0] == '*' && pattern[1] == '.') {
        int suffix_len = pattern_len - 2;
        if (name_len < pattern_len || name[name_len - suffix_len - 1] != '.') {
            return -1;
        }
        return _ip46_case_eq(name + name_len - suffix_len, pattern + 2, suffix_len) ? suffix_len : -1;
    }
    return name_len == pattern_len && _ip46_case_eq(name, pattern, pattern_len) ? pattern_len : -1;
}

// ---- Ethernet headers

// The LLC header of an 802.3 frame (len >= 15 known): kind, ethertype and
// header length, each LLC byte read only once the frame is known to hold it.
static int _ip46_parse_llc(const uint8_t* f, int len, ETH_HDR_INFO* r)
{
    // The 17 bytes cover the MACs, the length field and the three LLC bytes DSAP, SSAP and control
    // that are read below.
    if (len < kLlcHdr) {
        return -1;
    }
    uint8_t dsap = f[14];
    uint8_t ssap = f[15];
    // SNAP carries its own ethertype in bytes 20-21, after a 3-byte OUI, which gives a 22-byte
    // header.
    if (dsap == 0xAA && ssap == 0xAA) {
        if (len < kSnapHdr) {
            return -1;
        }
        *r = {kSnapHdr, ETH_KIND_LLC_SNAP, MEM_GetBe16(f + 20), r->type_len, 0};
        return 0;
    }
    if (dsap == 0xFF && ssap == 0xFF) {
        *r = {kEthHdr, ETH_KIND_RAW_8023, kTypeNone, r->type_len, 0};
        return 0;
    }
    // Only an FE/FE LLC with control byte 0x03 gets a usable type; every other LLC header gets
    // kTypeNone.
    uint16_t type = dsap == 0xFE && ssap == 0xFE && f[16] == 0x03 ? kTypeLlcFe : kTypeNone;
    *r = {kLlcHdr, ETH_KIND_LLC, type, r->type_len, 0};
    return 0;
}

// Fills r from the type/length field; -1 when the frame is too short
// for the bytes that field says follow it.
static int _ip46_parse_type(const uint8_t* f, int len, ETH_HDR_INFO* r)
{
    // r arrives holding only type_len. Each branch rewrites all of r and carries type_len over.
    uint16_t t = r->type_len;
    if (t == kTypeVlan) {
        // A tag adds 4 bytes: the tag control word at 14-15, whose low 12 bits are kept as the
        // VLAN id, and the inner type at 16-17.
        if (len < kVlanHdr) {
            return -1;
        }
        *r = {kVlanHdr, ETH_KIND_ETHERNET2, MEM_GetBe16(f + 16), t, (uint16_t)(MEM_GetBe16(f + 14) & 0x0FFF)};
        return 0;
    }
    if (t == kTypeJumbo) {
        *r = {kLlcHdr, ETH_KIND_LLC, kTypeJumbo, t, 0};
        return 0;
    }
    // Values from 1536 up are ethertypes, and 1501 to 1535 are neither a type nor a valid 802.3
    // length. 1500 or less is a length, so the frame carries an LLC header.
    if (t >= 1536) {
        *r = {kEthHdr, ETH_KIND_ETHERNET2, t, t, 0};
        return 0;
    }
    if (t > 1500) {
        *r = {kEthHdr, ETH_KIND_BAD_LEN, kTypeNone, t, 0};
        return 0;
    }
    return _ip46_parse_llc(f, len, r);
}

int IP46_ParseEthHeader(const void* frame, int len, ETH_HDR_INFO* out)
{
    // 15 bytes are the 14-byte Ethernet header plus the first LLC byte, so each later branch only
    // checks what lies past them.
    if (!frame || len < 15) {
        return -1;
    }
    const uint8_t* f = (const uint8_t*)frame;
    ETH_HDR_INFO r = {};
    r.type_len = MEM_GetBe16(f + 12);
    if (_ip46_parse_type(f, len, &r) != 0) {
        return -1;
    }
    // A header with nothing after it is a cut frame, except where the
    // header is the plain 14 bytes.
    bool plain = r.kind == ETH_KIND_RAW_8023 || r.kind == ETH_KIND_BAD_LEN ||
                 (r.kind == ETH_KIND_ETHERNET2 && r.hdr_len == kEthHdr);
    // A VLAN frame of exactly 18 bytes or a jumbo frame of 17 is refused, while a plain Ethernet
    // II frame needs only the 15 bytes checked above.
    if (!plain && r.hdr_len >= len) {
        return -1;
    }
    *out = r;
    return 0;
}

// Rewrites the frame in place into an Ethernet II layout: the MACs slide forward over the extra
// header bytes and the ethertype lands right before the payload. out_frame points into the
// caller's buffer.
int IP46_NormEthHeader(void* frame, int len, uint8_t** out_frame, int* out_len)
{
    ETH_HDR_INFO info;
    if (IP46_ParseEthHeader(frame, len, &info) != 0) {
        return -1;
    }
    uint8_t* f = (uint8_t*)frame;
    if (info.kind == ETH_KIND_ETHERNET2) {
        *out_frame = f;
        *out_len = len;
        return 0;
    }
    if (info.hdr_len < kEthHdr) {
        return -1;
    }
    // For SNAP, extra is 8: the MACs move to bytes 8-19 and the ethertype to 20-21, and the frame
    // starts at f + 8 with len - 8 bytes. memmove is needed because for small shifts, such as 3
    // for LLC, the ranges overlap. Raw 802.3 and bad-length frames have extra 0, so only their
    // type/length field is overwritten with kTypeNone.
    int extra = info.hdr_len - kEthHdr;
    memmove(f + extra, f, 12);
    f[extra + 12] = (uint8_t)(info.ethertype >> 8);
    f[extra + 13] = (uint8_t)info.ethertype;
    *out_frame = f + extra;
    *out_len = len - extra;
    return 0;
}

// ---- IP headers

static int _ip46_fail(int line)
{
    ERR_Set(-1, nullptr, kModule, "IP46_GetIPHeader", line);
    return -1;
}

// The IPv4 header at offset h: the fixed part must be there, then the
// whole header its length nibble announces (at least the fixed 20 bytes).
static int _ip46_ipv4_at(IP_HDR_REF* out, const uint8_t* d, int len, int h)
{
    if (len < h + kIpv4MinHdr) {
        return _ip46_fail(37);
    }
    *out = {kTypeIpv4, d + h};
    // The IHL nibble counts 32-bit words: 5 gives the minimum 20 bytes and 15 gives 60. out is
    // already set when this check fails.
    int ihl = 4 * (d[h] & 0x0F);
    if (ihl < kIpv4MinHdr || len < h + ihl) {
        return _ip46_fail(43);
    }
    return 0;
}

static int _ip46_ipv6_at(IP_HDR_REF* out, const uint8_t* d, int len, int h)
{
    if (len < h + kIpv6Hdr) {
        return _ip46_fail(47);
    }
    *out = {kTypeIpv6, d + h};
    return 0;
}

// mode picks where the header starts: at byte 0 for IPv4 or IPv6 data, or after the parsed
// Ethernet header in Ethernet mode. Each failure is recorded through ERR_Set and returns -1.
int IP46_GetIPHeader(IP_HDR_REF* out, const void* data, int len, int mode)
{
    const uint8_t* d = (const uint8_t*)data;
    if (!out || !d || len < 0) {
        return _ip46_fail(__LINE__);
    }
    if (mode == IP46_MODE_IPV6) {
        return _ip46_ipv6_at(out, d, len, 0);
    }
    if (mode == IP46_MODE_IPV4) {
        return _ip46_ipv4_at(out, d, len, 0);
    }
    if (mode != IP46_MODE_ETH) {
        return _ip46_fail(__LINE__);
    }
    ETH_HDR_INFO eth;
    if (IP46_ParseEthHeader(d, len, &eth) != 0) {
        return _ip46_fail(19);
    }
    if (eth.ethertype == kTypeIpv6) {
        return _ip46_ipv6_at(out, d, len, eth.hdr_len);
    }
    if (eth.ethertype != kTypeIpv4) {
        return _ip46_fail(23);
    }
    return _ip46_ipv4_at(out, d, len, eth.hdr_len);
}

// ---- MAC text

char* IP46_MacToStr(const uint8_t mac[6], char separator, char* out)
{
    static constexpr char kHex[] = "0123456789abcdef";
    // Writes 17 bytes, two lowercase hex digits per byte with the separator between pairs, e.g.
    // 00:1a:2b:3c:4d:5e; the caller's buffer must hold them.
    for (int i = 0; i < 6; i++) {
        char* p = out + 3 * i;
        p[0] = kHex[mac[i] >> 4];
        p[1] = kHex[mac[i] & 0x0F];
        if (i < 5) {
            p[2] = separator;
        }
    }
    return out;
}

static int _ip46_hex_digit(char c)
{
    if (!isxdigit((unsigned char)c)) {
        return -1;
    }
    return isdigit((unsigned char)c) ? c - '0' : tolower((unsigned char)c) - 'a' + 10;
}

int IP46_StrToMac(const char* text, uint8_t mac[6])
{
    // Needs at least 17 bytes. The digit pairs sit at offsets 0, 3, ..., 15, and the byte between
    // pairs is never looked at.
    if (!text || strnlen(text, 17) < 17) {
        return ERR_BAD_PARAMS;
    }
    for (int i = 0; i < 6; i++) {
        int hi = _ip46_hex_digit(text[3 * i]);
        // A bad high digit short-circuits, so the low digit is not read.
        int lo = hi < 0 ? -1 : _ip46_hex_digit(text[3 * i + 1]);
        if (lo < 0) {
            return -1;
        }
        mac[i] = (uint8_t)(hi << 4 | lo);
    }
    return 0;
}

// ---- One's-complement sums

uint16_t IP46_CksumAdd(uint16_t sum, const void* data, int len)
{
    // Adds big-endian 16-bit words to sum; an odd last byte counts as the high byte of a word
    // padded with zero.
    const uint8_t* p = (const uint8_t*)data;
    // 64 bits wide: no carry is lost however long the range.
    uint64_t acc = sum;
    int i = 0;
    for (; i + 1 < len; i += 2) {
        acc += MEM_GetBe16(p + i);
    }
    if (i < len) {
        acc += (uint32_t)p[i] << 8;
    }
    // Folding brings carries back to the low end: 0xFFFF + 0x0001 = 0x10000 folds to 0x0001.
    while (acc >> 16) {
        acc = (acc & 0xFFFF) + (acc >> 16);
    }
    return (uint16_t)acc;
}

// Subtraction with end-around borrow: 0x0001 - 0x0002 borrows and gives 0x0001 + 0xFFFF - 0x0002 =
// 0xFFFE. The result stays within 16 bits because s <= 0xFFFF.
static uint32_t _ip46_sub_word(uint32_t s, uint32_t w) { return (s < w ? s + 0xFFFF : s) - w; }

// Takes data back out of a sum built by IP46_CksumAdd, word by word, with the same odd-byte rule.
uint16_t IP46_CksumSub(uint16_t sum, const void* data, int len)
{
    const uint8_t* p = (const uint8_t*)data;
    uint32_t s = sum;
    int i = 0;
    for (; i + 1 < len; i += 2) {
        s = _ip46_sub_word(s, MEM_GetBe16(p + i));
    }
    if (i < len) {
        s = _ip46_sub_word(s, (uint32_t)p[i] << 8);
    }
    return (uint16_t)s;
}
