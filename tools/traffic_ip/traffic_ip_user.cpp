// tarn_traffic_ip: rules that put packets of an IPv4 prefix into a slot.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "getopt2_utl.h"
#include "lstr_utl.h"
#include "tool_frame.h"
#include "traffic_rule.h"

namespace {

struct TRAFFIC_IP_KEY {
    uint32_t addr;         // address ANDed with the netmask, network order
    uint32_t prefix_len;   // 0 to 32, host order
};
static_assert(sizeof(TRAFFIC_IP_KEY) == 8);
static_assert(offsetof(TRAFFIC_IP_KEY, addr) == 0);
static_assert(offsetof(TRAFFIC_IP_KEY, prefix_len) == 4);

constexpr TOOL_MAP kIpRuleMap = TRAFFIC_RuleMap<TRAFFIC_IP_KEY>("g_tarn_traffic_ip_rule");

// For len 24, 0xFFFFFFFF >> 24 is 0xFF and its complement is 0xFFFFFF00; len 0 gives 0. Lengths of
// 32 and above are handled apart because a 32-bit shift by 32 is undefined.
uint32_t _traffic_ip_netmask(uint32_t len)
{
    return len >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> len);
}

void _traffic_ip_print(const void* key, uint32_t slot)
{
    TRAFFIC_IP_KEY k;
    memcpy(&k, key, sizeof(k));
    // The address is in network order, so reading its bytes in memory order prints the first octet
    // first.
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&k.addr);
    printf("%u.%u.%u.%u/%u slot %d \n", a[0], a[1], a[2], a[3], k.prefix_len, (int)slot);
}

int _traffic_ip_cmd_add_rule(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    IP_PREFIX prefix = {};
    uint32_t slot = 0;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance),
        {'O', 'a', "addr", GETOPT2_V_IP_PREFIX, &prefix, "ip/prefix", 0},
        {'O', 's', "slot", GETOPT2_V_U32, &slot, "slot", 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    TRAFFIC_IP_KEY key = {htonl(prefix.addr & _traffic_ip_netmask(prefix.len)), prefix.len};
    // The slot is passed on as parsed, with no range check here.
    return TRAFFIC_AddRule(instance, kIpRuleMap, &key, slot);
}

int _traffic_ip_cmd_show_rule(int argc, char** argv, void*)
{
    return TRAFFIC_ShowRules(argc, argv, kIpRuleMap, _traffic_ip_print);
}

constexpr GETOPT2_CMD traffic_ip_cmd_table[] = {
    {"add rule", _traffic_ip_cmd_add_rule, "add ip traffic rule"},
    {"show rule", _traffic_ip_cmd_show_rule, "show ip traffic rule"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv)
{
    return getopt2_RunCmd(traffic_ip_cmd_table, argc, argv, nullptr);
}
