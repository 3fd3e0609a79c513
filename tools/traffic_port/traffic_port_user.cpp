// tarn_traffic_port: rules that put packets to or from a port into a slot.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "getopt2_utl.h"
#include "tool_frame.h"
#include "traffic_rule.h"

namespace {

struct TRAFFIC_PORT_KEY {
    uint16_t port;   // network order
};
static_assert(sizeof(TRAFFIC_PORT_KEY) == 2);
static_assert(offsetof(TRAFFIC_PORT_KEY, port) == 0);

constexpr TOOL_MAP kPortRuleMap = TRAFFIC_RuleMap<TRAFFIC_PORT_KEY>("g_tarn_traffic_port_rule");

void _traffic_port_print(const void* key, uint32_t slot)
{
    TRAFFIC_PORT_KEY k;
    memcpy(&k, key, sizeof(k));
    // Swapped back so the port prints as it was given.
    printf("%u slot %d \n", (unsigned)ntohs(k.port), (int)slot);
}

int _traffic_port_cmd_add_rule(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    uint32_t port = 0;
    uint32_t slot = 0;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance),
        {'O', 'p', "port", GETOPT2_V_U32, &port, "port", GETOPT2_OPT_BITS(16)},
        {'O', 's', "slot", GETOPT2_V_U32, &slot, "slot", 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    // The cast keeps the low 16 bits and htons stores them in network order: port 80 becomes the
    // bytes 0x00 0x50.
    TRAFFIC_PORT_KEY key = {htons((uint16_t)port)};
    // The slot goes to TRAFFIC_AddRule as parsed; no range check is made here.
    return TRAFFIC_AddRule(instance, kPortRuleMap, &key, slot);
}

int _traffic_port_cmd_show_rule(int argc, char** argv, void*)
{
    // Each key found is printed through _traffic_port_print.
    return TRAFFIC_ShowRules(argc, argv, kPortRuleMap, _traffic_port_print);
}

constexpr GETOPT2_CMD traffic_port_cmd_table[] = {
    {"add rule", _traffic_port_cmd_add_rule, "add port traffic rule"},
    {"show rule", _traffic_port_cmd_show_rule, "show port traffic rule"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv)
{
    return getopt2_RunCmd(traffic_port_cmd_table, argc, argv, nullptr);
}
