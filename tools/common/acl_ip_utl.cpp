// IPv4 text helpers of the access-list tools, and what the two tools share.
#include "acl_ip_utl.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "data2hex_utl.h"
#include "err_utl.h"
#include "socket_utl.h"
#include "sprintf_utl.h"

namespace {

constexpr char kTrimSet[] = " \t\r\n";
constexpr uint32_t kMaxAddrText = 15;   // "255.255.255.255"

// One address part of address/mask: trimmed, at most 15 characters.
bool _acl_ip_addr_part(const LSTR* part, uint32_t* addr)
{
    LSTR t;
    LSTR_Trim(part, kTrimSet, &t);
    if (t.len > kMaxAddrText) {
        return false;
    }
    // Room for the at most 15 kept characters and their NUL; the length check above keeps the copy
    // from being cut.
    char text[32];
    LSTR_ToStr(text, &t, sizeof(text));
    *addr = Socket_Ipv4StrToIph(text);
    return true;
}

// The per-item callback: the item as a NUL-ended string, the index it is stored at, and the
// caller's output array.
typedef void (*ACL_IP_ITEM_FUNC)(const char* item, int index, void* out);

// Hands every non-empty item of a sep-separated list to fn, at most max of
// them. Each item is cut off at its separator while fn reads it, and the
// separator is put back at once.
int _acl_ip_parse_list(char* text, char sep, int max, ACL_IP_ITEM_FUNC fn, void* out)
{
    // A NULL text stores nothing and counts 0.
    if (!text) {
        return 0;
    }
    int n = 0;
    char* item = text;
    while (n < max) {
        // With sep '\0' the whole text is one item. Example: "a,,b" with ',' gives "a" at index 0
        // and "b" at index 1, because an empty item takes no index.
        char* end = sep != '\0' ? strchr(item, sep) : nullptr;
        if (end) {
            *end = '\0';
        }
        if (*item != '\0') {
            fn(item, n++, out);
        }
        // The last item has no separator after it, so there is nothing to put back.
        if (!end) {
            break;
        }
        *end = sep;
        item = end + 1;
    }
    return n;
}

void _acl_ip_addr_item(const char* item, int index, void* out)
{
    // Zeroed first, so an item that does not parse stores address 0.
    IP_PREFIX p = {0, 0};
    IP_ParseIpPrefix(item, &p);
    ((uint32_t*)out)[index] = p.addr;
}

void _acl_ip_addr_mask_item(const char* item, int index, void* out)
{
    IP_ADDR_MASK pair = {0, 0};
    IP_ParseAddrMask(item, &pair);
    ((IP_ADDR_MASK*)out)[index] = pair;
}

// Prints why a value (or a range) does not fit 0..max; 0 when it fits.
int _acl_ip_check_range(const char* name, uint32_t low, uint32_t high, uint32_t max)
{
    // Both ends are tested, so a single value is passed as low and high alike.
    if (low <= max && high <= max) {
        return 0;
    }
    if (low == high) {
        fprintf(stderr, "%s %u out of range 0-%u\n", name, low, max);
    } else {
        fprintf(stderr, "%s %u-%u out of range 0-%u\n", name, low, high, max);
    }
    return ERR_ERROR;
}

// Appends a port range of a rule's line.
void _acl_ip_add_ports(VORN_TEXT* t, const char* name, const ACL_PORTS& p)
{
    // A range not marked shown adds nothing, even when it is 0-0.
    if (!p.shown) {
        return;
    }
    if (p.low == p.high) {
        VORN_TextAdd(t, ", %s:%u", name, (unsigned)p.low);
    } else {
        VORN_TextAdd(t, ", %s:%u-%u", name, (unsigned)p.low, (unsigned)p.high);
    }
}

void _acl_ip_add_prefix(VORN_TEXT* t, const char* name, const IP_ADDR_MASK& prefix)
{
    // A zero mask matches every address, so the line leaves the prefix out.
    if (prefix.mask == 0) {
        return;
    }
    // 18 characters and a NUL hold the longest prefix text.
    char text[19];   // "255.255.255.255/32"
    IP_Prefix2Str(&prefix, sizeof(text), text);
    VORN_TextAdd(t, ", %s:%s", name, text);
}

}  // namespace

int IP_ParsePrefixMask(const char* text, IP_ADDR_MASK* out)
{
    IP_PREFIX p;
    // On failure the parser's result is returned and out is not touched, as both of its fields are
    // only written below.
    int rc = IP_ParseIpPrefix(text, &p);
    if (rc != 0) {
        return rc;
    }
    out->mask = ACL_PrefixMask(p.len);
    out->addr = p.addr & out->mask;
    return 0;
}

int IP_ParseAddrMask(const char* text, IP_ADDR_MASK* out)
{
    if (!text) {
        return ERR_BAD_PARAMS;
    }
    LSTR all = {text, (uint32_t)strlen(text)};
    LSTR addr_part, mask_part;
    LSTR_Split(&all, '/', &addr_part, &mask_part);
    uint32_t addr, mask;
    // Either part over 15 characters fails the whole pair, and out is left as it was.
    if (!_acl_ip_addr_part(&addr_part, &addr) || !_acl_ip_addr_part(&mask_part, &mask)) {
        return ERR_BAD_PARAMS;
    }
    out->addr = addr;
    out->mask = mask;
    return 0;
}

int IP_ParseAddrList(char* text, char sep, int max, uint32_t* out)
{
    return _acl_ip_parse_list(text, sep, max, _acl_ip_addr_item, out);
}

int IP_ParseAddrMaskList(char* text, char sep, int max, IP_ADDR_MASK* out)
{
    return _acl_ip_parse_list(text, sep, max, _acl_ip_addr_mask_item, out);
}

char* IP_Ip2Str(uint32_t ip, char* buffer)
{
    VORN_Snprintf(buffer, 16, "%u.%u.%u.%u", ip & 255, (ip >> 8) & 255, (ip >> 16) & 255, ip >> 24);
    return buffer;
}

int IP_Prefix2Str(const IP_ADDR_MASK* prefix, int size, char* buffer)
{
    if (size <= 0) {
        return -1;
    }
    uint32_t a = prefix->addr;
    // The prefix length is the count of leading ones, taken as the leading zeros of the inverted
    // mask. Example: 0xFFFFFF00 inverts to 0xFF, whose 24 leading zeros give "/24". An all-ones
    // mask is handled apart because __builtin_clz of 0 is undefined.
    uint8_t len = prefix->mask == 0xFFFFFFFFu ? 32 : (uint8_t)__builtin_clz(~prefix->mask);
    // This mask is in host order, so the most significant byte is printed first, unlike IP_Ip2Str.
    int n = VORN_Snprintf(buffer, size, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    if (n < 0) {
        return n;
    }
    // A return of size or more means the address was cut, so there is no room left for the suffix.
    if (n >= size) {
        return -1;
    }
    int room = size - n;
    int m = VORN_Snprintf(buffer + n, room, "/%hhu", len);
    // On success the count returned is that of the "/len" suffix alone.
    return m >= room ? -1 : m;
}

char* IP_Head2Json(const iphdr* head, char* buffer, int size)
{
    const uint8_t* bytes = (const uint8_t*)head;
    uint16_t frag = ntohs(head->frag_off);
    uint16_t check;
    // The checksum is copied out and printed as its 16 bits lie in memory, without ntohs.
    memcpy(&check, &head->check, sizeof(check));
    char sip[16], dip[16];
    VORN_SafeSnprintf(buffer, size,
                      "\"ip_head_len\":%u,\"ip_tos\":%u,\"ip_total_length\":%u,\"ip_pkt_id\":%d,"
                      "\"ip_flag\":%u,\"ip_frag_offset\":%u,\"ip_ttl\":%u,\"ip_protocol\":%u,"
                      "\"ip_head_chksum\":\"%04x\",\"sip\":\"%s\",\"dip\":\"%s\"",
                      (unsigned)(bytes[0] & 15) * 4, (unsigned)head->tos, (unsigned)ntohs(head->tot_len),
                      (int)ntohs(head->id), (unsigned)(frag >> 13), (unsigned)(frag & 0x1FFF),
                      (unsigned)head->ttl, (unsigned)head->protocol, (unsigned)check,
                      IP_Ip2Str(head->saddr, sip), IP_Ip2Str(head->daddr, dip));
    return buffer;
}

char* IP_Head2Hex(const iphdr* head, char* buffer)
{
    // The same header length as in IP_Head2Json: at most 15 * 4 = 60 bytes, which is 120 hex
    // digits and a NUL.
    uint32_t len = (uint32_t)(*(const uint8_t*)head & 15) * 4;
    return DH_Data2HexStr(head, len, buffer);
}

// ---- Shared by the access-list tools ----

uint32_t ACL_PrefixMask(uint32_t len) { return len >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> len); }

int ACL_ParseRule(int argc, char** argv, const char** instance, uint32_t* rule_id, uint32_t* action,
                  const char* action_help, ACL_MATCH* m)
{
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(instance, "instance instance"),
        {'O', 'i', "rule_id", GETOPT2_V_U32, rule_id, "rule id", 0},
        {'O', 'a', "action", GETOPT2_V_U32, action, action_help, 0},
        {'o', 't', "protocol", GETOPT2_V_IP_PROTOCOL, &m->protocol, "protocol, eg: tcp/ucp/17/6...", 0},
        {'o', 's', "sip", GETOPT2_V_IP_PREFIX, &m->sip, "source ip/prefix, eg 10.10.10.10 or 10.0.0.0/8", 0},
        {'o', 'd', "dip", GETOPT2_V_IP_PREFIX, &m->dip,
         "destination ip/prefix, eg 10.10.10.10 or 10.0.0.0/8", 0},
        {'o', 'p', "sport", GETOPT2_V_RANGE, &m->sport, "source port range, eg 80 or 100-200", 0},
        {'o', 'o', "dport", GETOPT2_V_RANGE, &m->dport, "destination port range,  eg 80 or 100-200", 0},
        {},
    };
    GETOPT2_OPT* parsed = opts;
    // Without a rule id the instance option is copied over the rule id's entry and parsing starts
    // there, so the table holds no rule id option.
    if (!rule_id) {
        // "add": the instance moves into the rule id's place.
        opts[1] = opts[0];
        parsed = opts + 1;
    }
    if (TOOL_ParseOptions(argc, argv, parsed) != 0) {
        return ERR_ERROR;
    }
    // The values come in as u32 but are range-checked against what a rule holds: 8 bits for the
    // action and the protocol, 16 bits for each port end.
    if (_acl_ip_check_range("action", *action, *action, 255) != 0 ||
        _acl_ip_check_range("protocol", m->protocol, m->protocol, 255) != 0 ||
        _acl_ip_check_range("sport", m->sport.low, m->sport.high, 65535) != 0 ||
        _acl_ip_check_range("dport", m->dport.low, m->dport.high, 65535) != 0) {
        return ERR_ERROR;
    }
    return 0;
}

int ACL_ReadTable(int fd, const TOOL_MAP& map, void* value)
{
    return TOOL_ReadSingle(fd, map, value, "Can't get acl table\n");
}

void ACL_PrintRule(const ACL_RULE_TEXT* rule)
{
    char line[256];
    VORN_TEXT t;
    // The rule's text is built in line and printed once it is complete.
    VORN_TextInit(&t, line, sizeof(line));
    VORN_TextAdd(&t, "rule_id:%u, action:%s", rule->id, rule->drop ? "drop" : "pass");
    // Protocol 0 stands for every protocol, so nothing is shown for it.
    if (rule->protocol != 0) {
        VORN_TextAdd(&t, ", proto:%u(%s)", (unsigned)rule->protocol, IP_ProtocolName(rule->protocol));
    }
    _acl_ip_add_prefix(&t, "sip", rule->sip);
    _acl_ip_add_prefix(&t, "dip", rule->dip);
    _acl_ip_add_ports(&t, "sport", rule->sport);
    _acl_ip_add_ports(&t, "dport", rule->dport);
    printf("%s\n", line);
}
