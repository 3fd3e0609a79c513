// tarn_traffic_ip_proto: rules that put packets of an IP protocol into a
// slot; the slot stored is the protocol number itself.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "getopt2_utl.h"
#include "tool_frame.h"
#include "traffic_rule.h"

namespace {

struct TRAFFIC_IP_PROTO_KEY {
    uint8_t protocol;
};
static_assert(sizeof(TRAFFIC_IP_PROTO_KEY) == 1);
static_assert(offsetof(TRAFFIC_IP_PROTO_KEY, protocol) == 0);

constexpr TOOL_MAP kProtoRuleMap = TRAFFIC_RuleMap<TRAFFIC_IP_PROTO_KEY>("g_tarn_traffic_ip_proto_rule");
// The largest number the one-byte key can hold.
constexpr uint32_t kProtocolMax = 255;

void _traffic_ip_proto_print(const void* key, uint32_t slot)
{
    const TRAFFIC_IP_PROTO_KEY* k = static_cast<const TRAFFIC_IP_PROTO_KEY*>(key);
    printf("protocol %u slot %d \n", (unsigned)k->protocol, (int)slot);
}

// Writes one rule whose key and slot are both the protocol number: protocol 6 gives key 6 and slot
// 6.
int _traffic_ip_proto_cmd_add_rule(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    uint32_t protocol = 0;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance),
        {'O', 'p', "protocol", GETOPT2_V_U32, &protocol, "ip protocol", 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    // Opened before the range check, so a missing map is reported ahead of a bad protocol.
    TOOL_FD map(TOOL_OpenMap(instance, kProtoRuleMap));
    if (map.fd < 0) {
        return map.fd;
    }
    // Without this check, 256 would become key 0 through the uint8_t cast.
    if (protocol > kProtocolMax) {
        fprintf(stderr, "Error protocol %u \r\n", protocol);
        return -1;
    }
    TRAFFIC_IP_PROTO_KEY key = {(uint8_t)protocol};
    // Uses the map already open here rather than having TRAFFIC_AddRule open it again.
    return TRAFFIC_WriteRule(map.fd, &key, protocol);
}

int _traffic_ip_proto_cmd_show_rule(int argc, char** argv, void*)
{
    // Listing is shared; only the printing of each key is specific to this map.
    return TRAFFIC_ShowRules(argc, argv, kProtoRuleMap, _traffic_ip_proto_print);
}

constexpr GETOPT2_CMD traffic_ip_proto_cmd_table[] = {
    {"add rule", _traffic_ip_proto_cmd_add_rule, "add ip protocol traffic rule"},
    {"show rule", _traffic_ip_proto_cmd_show_rule, "show ip protocol traffic rule"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv)
{
    return getopt2_RunCmd(traffic_ip_proto_cmd_table, argc, argv, nullptr);
}
