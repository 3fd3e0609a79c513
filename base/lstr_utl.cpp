// Text slices and the IP text parsers of the command line.
#include "lstr_utl.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <array>

#include "err_utl.h"
#include "socket_utl.h"
#include "sprintf_utl.h"
#include "txt_utl.h"

static constexpr char kBlanks[] = " \t\r\n";
// A slice with null data means absent, unlike an empty slice that points into text; the split
// functions rely on this difference.
static constexpr LSTR kAbsent = {nullptr, 0};

// ---- Trimming, searching and splitting

// A NUL byte inside a slice belongs to every set.
static bool _lstr_in_set(char ch, const char* set) { return ch == '\0' || strchr(set, ch) != nullptr; }

// dst may be src itself, because p and n are read out before dst is written.
void LSTR_Trim(const LSTR* src, const char* set, LSTR* dst)
{
    if (!src->data) {
        *dst = kAbsent;
        return;
    }
    const char* p = src->data;
    uint32_t n = src->len;
    while (n > 0 && _lstr_in_set(*p, set)) {
        p++;
        n--;
    }
    while (n > 0 && _lstr_in_set(p[n - 1], set)) {
        n--;
    }
    *dst = {p, n};
}

const char* LSTR_Chr(const LSTR* s, char ch)
{
    for (uint32_t i = 0; i < s->len; i++) {
        if (s->data[i] == ch) {
            return s->data + i;
        }
        // The search stops at an embedded NUL, so a byte after it is never found; LSTR_Strrchr has
        // no such stop.
        if (s->data[i] == '\0') {
            break;
        }
    }
    return nullptr;
}

const char* LSTR_Strrchr(const LSTR* s, char ch)
{
    for (uint32_t i = s->len; i > 0; i--) {
        if (s->data[i - 1] == ch) {
            return s->data + i - 1;
        }
    }
    return nullptr;
}

const char* LSTR_FindStr(const LSTR* s, const char* str)
{
    if (!s->data) {
        return nullptr;
    }
    // An empty str matches at the start of the slice.
    return *str ? TXT_MemFindStr(s->data, str, (int)s->len) : s->data;
}

// Left and right of the byte at hit (NULL: left is all of src, right absent).
static void _lstr_split_at(const LSTR* src, const char* hit, LSTR* left, LSTR* right)
{
    if (!hit) {
        // left and right may alias src, so src is copied, and the right part computed, before
        // either output is written.
        LSTR whole = *src;
        *left = whole;
        *right = kAbsent;
        return;
    }
    uint32_t before = (uint32_t)(hit - src->data);
    // "a:b" split at ':' gives "a" and "b". "a:" gives "a" and an empty right part with non-null
    // data, unlike a missing separator, which leaves right absent.
    LSTR r = {hit + 1, src->len - before - 1};
    *left = {src->data, before};
    *right = r;
}

void LSTR_Split(const LSTR* src, char ch, LSTR* left, LSTR* right)
{
    _lstr_split_at(src, LSTR_Chr(src, ch), left, right);
}

void LSTR_SplitByChars(const LSTR* src, const char* set, LSTR* left, LSTR* right)
{
    const char* hit = src->data ? TXT_FindCharOfN(src->data, (int)src->len, set) : nullptr;
    _lstr_split_at(src, hit, left, right);
}

int LSTR_SplitAll(const LSTR* src, char ch, LSTR* parts, int max)
{
    int n = 0;
    LSTR rest = *src;
    // "a,,b" gives "a", "" and "b". A trailing separator adds no empty part because the loop stops
    // on an empty rest. Once max parts are filled, the rest is dropped.
    while (n < max && rest.len > 0) {
        LSTR next;
        LSTR_Split(&rest, ch, &parts[n++], &next);
        rest = next;
    }
    return n;
}

static bool _lstr_is_quote(char ch) { return ch == '"' || ch == '\''; }

// One quote is taken from each end independently, so the two need not match: 'x" becomes x, and a
// lone quote becomes empty.
uint32_t LSTR_Unquote(LSTR* s)
{
    if (s->len > 0 && _lstr_is_quote(s->data[0])) {
        s->data++;
        s->len--;
    }
    if (s->len > 0 && _lstr_is_quote(s->data[s->len - 1])) {
        s->len--;
    }
    return s->len;
}

// Removes every CR and LF in place by writing through data, so the slice must point into writable
// memory.
void LSTR_DelCRLF(LSTR* s)
{
    char* p = const_cast<char*>(s->data);
    uint32_t w = 0;
    for (uint32_t i = 0; i < s->len; i++) {
        if (p[i] != '\r' && p[i] != '\n') {
            p[w++] = p[i];
        }
    }
    s->len = w;
}

// ---- Comparing

static int _lstr_same(int ch) { return ch; }

static int _lstr_lower(int ch) { return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch; }

// Bytes compare as signed chars, after `map`; then the shorter slice first.
static int _lstr_cmp(const LSTR* a, const LSTR* b, int (*map)(int))
{
    uint32_t n = a->len < b->len ? a->len : b->len;
    for (uint32_t i = 0; i < n; i++) {
        // Signed chars make bytes from 0x80 up compare below ASCII. When one slice is a prefix of
        // the other, the shorter comes first: "ab" against "abc" gives -1.
        int x = map((signed char)a->data[i]);
        int y = map((signed char)b->data[i]);
        if (x != y) {
            return x - y;
        }
    }
    if (a->len == b->len) {
        return 0;
    }
    return a->len > b->len ? 1 : -1;
}

int LSTR_Cmp(const LSTR* a, const LSTR* b) { return _lstr_cmp(a, b, _lstr_same); }

int LSTR_StrCmp(const LSTR* s, const char* str)
{
    LSTR t = {str, (uint32_t)strlen(str)};
    return _lstr_cmp(s, &t, _lstr_same);
}

int LSTR_CaseCmp(const LSTR* a, const LSTR* b) { return _lstr_cmp(a, b, _lstr_lower); }

int LSTR_StrCaseCmp(const LSTR* s, const char* str)
{
    LSTR t = {str, (uint32_t)strlen(str)};
    return _lstr_cmp(s, &t, _lstr_lower);
}

// ---- Converting

char* LSTR_ToStr(char* buffer, const LSTR* s, int size)
{
    // A size below 1 leaves buffer untouched. Otherwise the copy is cut to size - 1 bytes and
    // always terminated, and a null s or null data gives "".
    if (size < 1) {
        return buffer;
    }
    uint32_t n = s && s->data ? s->len : 0;
    if (n > (uint32_t)size - 1) {
        n = (uint32_t)size - 1;
    }
    if (n) {
        memcpy(buffer, s->data, n);
    }
    buffer[n] = '\0';
    return buffer;
}

char* LSTR_CopyToStr(const LSTR* s, char* buffer, int size) { return LSTR_ToStr(buffer, s, size); }

// The bytes are copied to just past dst's end, so dst's buffer must have room for them; memmove
// allows src to overlap that buffer.
uint32_t LSTR_Append(LSTR* dst, const LSTR* src)
{
    if (src->len) {
        memmove(const_cast<char*>(dst->data) + dst->len, src->data, src->len);
        dst->len += src->len;
    }
    return src->len;
}

uint64_t LSTR_ToNum(const LSTR* s, int base)
{
    if (!s || !s->data || s->len == 0) {
        return 0;
    }
    char buf[32];
    // At most 31 bytes are converted. strtoull stops at the first byte that is not a digit of the
    // base, and empty or absent text gives 0.
    LSTR_ToStr(buf, s, sizeof(buf));
    return strtoull(buf, nullptr, base);
}

int LSTR_ToU32(const LSTR* s, uint32_t* out)
{
    char buf[128];
    // Text beyond 127 bytes is cut before TXT_Atoui sees it.
    return TXT_Atoui(LSTR_ToStr(buf, s, sizeof(buf)), out);
}

uint32_t LSTR_ToU32OrZero(const LSTR* s)
{
    uint32_t v = 0;
    return LSTR_ToU32(s, &v) == 0 ? v : 0;
}

int LSTR_XToU32(const LSTR* s, uint32_t* out)
{
    char buf[128];
    return TXT_XAtoui(LSTR_ToStr(buf, s, sizeof(buf)), out);
}

int LSTR_GetExt(const LSTR* s, LSTR* ext)
{
    const char* dot = LSTR_Strrchr(s, '.');
    // "a.tar.gz" gives "gz". No dot, or a dot as the last byte, gives an absent ext and -1.
    if (!dot || dot == s->data + s->len - 1) {
        *ext = kAbsent;
        return -1;
    }
    *ext = {dot + 1, (uint32_t)(s->data + s->len - dot - 1)};
    return 0;
}

// ---- Lists and key/value text

void LSTR_ListRemove(LSTR* list, char sep, const LSTR* item)
{
    if (!list->data) {
        list->len = 0;
        return;
    }
    // One forward pass; the write position never passes the read position.
    char* base = const_cast<char*>(list->data);
    char* w = base;
    // Every item equal to item is dropped and the rest are rejoined with single separators:
    // "a,b,a,c" less "a" is "b,c".
    bool first = true;
    LSTR rest = *list;
    for (;;) {
        LSTR it, next;
        LSTR_Split(&rest, sep, &it, &next);
        if (LSTR_Cmp(&it, item) != 0) {
            if (!first) {
                *w++ = sep;
            }
            memmove(w, it.data, it.len);
            w += it.len;
            first = false;
        }
        // Only a missing separator ends the list; an empty part after a trailing separator is
        // still compared.
        if (!next.data) {
            break;
        }
        rest = next;
    }
    list->len = (uint32_t)(w - base);
}

const char* LSTR_ListFind(const LSTR* list, char sep, const LSTR* item)
{
    if (!list->data) {
        return nullptr;
    }
    LSTR rest = *list;
    for (;;) {
        LSTR it, next;
        LSTR_Split(&rest, sep, &it, &next);
        if (LSTR_Cmp(&it, item) == 0) {
            // Returns where the first equal item starts inside list.
            return it.data;
        }
        if (!next.data) {
            return nullptr;
        }
        rest = next;
    }
}

int LSTR_GetKeyValue(const LSTR* s, char sep, const char* key, LSTR* value)
{
    LSTR left, right;
    LSTR_Split(s, sep, &left, &right);
    // The key must equal all of the text before the first sep; an empty value counts as not found.
    if (LSTR_StrCmp(&left, key) == 0 && right.len > 0) {
        *value = right;
        return 0;
    }
    *value = kAbsent;
    return -1;
}

void LSTR_IterInit(const LSTR* s, LSTR_ITER* it)
{
    it->key = it->value = kAbsent;
    it->rest = *s;
}

LSTR_ITER* LSTR_IterNext(LSTR_ITER* it, char sep1, char sep2)
{
    // An empty rest ends the walk, so text ending in sep1 yields no last empty item.
    if (it->rest.len == 0) {
        return nullptr;
    }
    LSTR item, rest;
    LSTR_Split(&it->rest, sep1, &item, &rest);
    it->rest = rest;
    // An item without sep2 gives the whole item as key and an absent value.
    LSTR_Split(&item, sep2, &it->key, &it->value);
    return it;
}

int LSTR_ForEachPair(const LSTR* s, char sep1, char sep2, LSTR_PAIR_FUNC fn, void* user)
{
    if (!s->data) {
        return 0;
    }
    LSTR_ITER it;
    LSTR_IterInit(s, &it);
    while (LSTR_IterNext(&it, sep1, sep2)) {
        // Empty keys, as in "a=1;;b=2", are skipped. The callback's return value is not used, and
        // the result is always 0.
        if (it.key.len > 0) {
            fn(&it.key, &it.value, user);
        }
    }
    return 0;
}

// ---- IP text

namespace {

using ProtoName = std::array<char, 5>;

// Builds decimal text for 0..255: digits come out lowest first and are reversed into t, whose zero
// fill ends the string.
constexpr ProtoName _lstr_decimal_text(int v)
{
    ProtoName t{};
    char digits[3] = {};
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; i++) {
        t[i] = digits[n - 1 - i];
    }
    return t;
}

constexpr ProtoName _lstr_name(const char* s)
{
    ProtoName t{};
    for (int i = 0; s[i]; i++) {
        t[i] = s[i];
    }
    return t;
}

// Names by IP protocol number: the five named ones, decimal text for the rest.
constexpr std::array<ProtoName, 256> kProtoNames = [] {
    // The table is built at compile time. Five bytes per entry hold "ICMP" or "IGMP" with a NUL,
    // or at most three digits.
    std::array<ProtoName, 256> t{};
    for (int i = 0; i < 256; i++) {
        t[i] = _lstr_decimal_text(i);
    }
    t[0] = _lstr_name("IP");
    t[1] = _lstr_name("ICMP");
    t[2] = _lstr_name("IGMP");
    t[6] = _lstr_name("TCP");
    t[17] = _lstr_name("UDP");
    return t;
}();

}  // namespace

// Only the low 8 bits count: 262 gives "TCP" because 262 & 0xFF is 6.
const char* IP_ProtocolName(int protocol) { return kProtoNames[protocol & 0xFF].data(); }

int IP_ParseProtocol(const char* text)
{
    if (!text) {
        return -1;
    }
    // Numeric text is converted as it stands; names match case-insensitively, so "udp" gives 17.
    if (VORN_IsNumStr(text, (int)strlen(text))) {
        return (int)TXT_AtouiOrZero(text);
    }
    for (int i = 0; i < 256; i++) {
        if (strcasecmp(kProtoNames[i].data(), text) == 0) {
            return i;
        }
    }
    return -1;
}

int IP_ReplaceProtocolNames(char* text)
{
    if (!text) {
        return 0;
    }
    // The text is upper-cased first so names match in any case: "tcp,udp" becomes "6,17".
    TXT_Upper(text);
    int size = (int)strlen(text) + 1;
    for (int i = 0; i < 256; i++) {
        const char* name = kProtoNames[i].data();
        if (name[0] >= '0' && name[0] <= '9') {
            continue;
        }
        // Every number is shorter than its name, so the text shrinks in place.
        TXT_ReplaceAll(text, name, _lstr_decimal_text(i).data(), text, size);
    }
    return 0;
}

// Dotted IPv4 text to a host-order address by the library's strict rule.
// The converters answer a failure with INADDR_NONE (Socket_InetAddr) and
// with 0 (Socket_Ipv4StrToIp); no accepted address gives both.
static bool _lstr_dotted_to_iph(const char* text, uint32_t* iph)
{
    static constexpr uint32_t kInaddrNone = 0xFFFFFFFFu;
    if (!Socket_IsIPv4Str(text)) {
        return false;
    }
    if (Socket_InetAddr(text) == kInaddrNone && Socket_Ipv4StrToIp(text) == 0) {
        return false;
    }
    *iph = Socket_Ipv4StrToIph(text);
    return true;
}

// A trimmed address part: at most 15 bytes of dotted IPv4.
static bool _lstr_address_part(const LSTR* part, uint32_t* iph)
{
    char buf[16];
    // buf holds 15 bytes and a NUL, so longer parts are refused before copying.
    return part->len <= 15 && _lstr_dotted_to_iph(LSTR_ToStr(buf, part, sizeof(buf)), iph);
}

// A non-empty run of decimal digits whose value is at most max.
static bool _lstr_decimal_part(const LSTR* part, uint32_t max, uint32_t* out)
{
    // Ten digits or fewer keep v far inside uint64_t, so nothing overflows before the max check.
    if (part->len == 0 || part->len > 10) {
        return false;
    }
    uint64_t v = 0;
    for (uint32_t i = 0; i < part->len; i++) {
        char ch = part->data[i];
        if (ch < '0' || ch > '9') {
            return false;
        }
        v = v * 10 + (uint64_t)(ch - '0');
    }
    if (v > max) {
        return false;
    }
    *out = (uint32_t)v;
    return true;
}

// Splits text at the first sep into two trimmed parts.
static void _lstr_split_trim(const char* text, char sep, LSTR* left, LSTR* right)
{
    LSTR all = {text, (uint32_t)strlen(text)};
    LSTR_Split(&all, sep, left, right);
    LSTR_Trim(left, kBlanks, left);
    LSTR_Trim(right, kBlanks, right);
}

int IP_ParseIpPrefix(const char* text, IP_PREFIX* out)
{
    if (!text) {
        return ERR_BAD_PARAMS;
    }
    LSTR addr_part, len_part;
    _lstr_split_trim(text, '/', &addr_part, &len_part);
    uint32_t addr;
    // More than two bytes of length can never be 0..32, so such text is refused before parsing.
    if (len_part.len > 2 || !_lstr_address_part(&addr_part, &addr)) {
        return ERR_BAD_PARAMS;
    }
    // A length, when given, is decimal and at most 32: anything else is a
    // typing error, never a shorter prefix.
    uint32_t len = 32;
    if (len_part.len > 0 && !_lstr_decimal_part(&len_part, 32, &len)) {
        return ERR_BAD_PARAMS;
    }
    out->addr = len == 0 ? 0 : addr & (0xFFFFFFFFu << (32 - len));
    out->len = (uint8_t)len;
    return 0;
}

// A port part: empty (port 0) or decimal digits of at most 65535.
static bool _lstr_port_part(const LSTR* part, uint32_t* port)
{
    *port = 0;
    // "" gives port 0, "65536" fails the max check and "123456" fails the length check.
    return part->len == 0 || (part->len <= 5 && _lstr_decimal_part(part, 65535, port));
}

int IP_ParseIpPort(const char* text, IP_PORT* out)
{
    if (!text) {
        return ERR_BAD_PARAMS;
    }
    LSTR addr_part, port_part;
    _lstr_split_trim(text, ':', &addr_part, &port_part);
    uint32_t addr = 0, port;
    if (addr_part.len > 15 || port_part.len > 5) {
        return ERR_BAD_PARAMS;
    }
    if (addr_part.len > 0 && !_lstr_address_part(&addr_part, &addr)) {
        return ERR_BAD_PARAMS;
    }
    if (!_lstr_port_part(&port_part, &port)) {
        return ERR_BAD_PARAMS;
    }
    out->addr = addr;
    out->port = (uint16_t)port;
    return 0;
}

int IP_SplitHostPort(char* text, char** host, uint16_t* port)
{
    if (!text) {
        return ERR_BAD_PARAMS;
    }
    LSTR host_part, port_part;
    _lstr_split_trim(text, ':', &host_part, &port_part);
    uint32_t value;
    if (!_lstr_port_part(&port_part, &value)) {
        return ERR_BAD_PARAMS;
    }
    // Writes a NUL into the caller's text right after the trimmed host, so text must be writable
    // and host points into it.
    char* h = text + (host_part.data - text);
    h[host_part.len] = '\0';
    *host = h;
    // Without a port part, *port keeps the caller's value.
    if (port_part.len > 0) {
        *port = (uint16_t)value;
    }
    return 0;
}

int IP_ResolveHostPort(char* text, IP_PORT* out)
{
    char* host;
    uint16_t port = 0;
    int rc = IP_SplitHostPort(text, &host, &port);
    if (rc != 0) {
        return rc;
    }
    uint32_t addr = 0;
    // An empty host keeps address 0 without asking the resolver.
    if (*host) {
        // The resolver answers 0 for a name it cannot resolve; only the
        // written address 0.0.0.0 really means 0.
        addr = Socket_NameToIph(host);
        uint32_t zero;
        if (addr == 0 && !(_lstr_dotted_to_iph(host, &zero) && zero == 0)) {
            return ERR_BAD_PARAMS;
        }
    }
    out->addr = addr;
    out->port = port;
    return 0;
}
