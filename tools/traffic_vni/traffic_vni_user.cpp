// tarn_traffic_vni: rules that put packets of a VXLAN network into a slot.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "getopt2_utl.h"
#include "tool_frame.h"
#include "traffic_rule.h"

namespace {

struct TRAFFIC_VNI_KEY {
    uint8_t vni[3];   // low 24 bits of the VNI, most significant byte first
    uint8_t zero;
};
static_assert(sizeof(TRAFFIC_VNI_KEY) == 4);
static_assert(offsetof(TRAFFIC_VNI_KEY, vni) == 0);
static_assert(offsetof(TRAFFIC_VNI_KEY, zero) == 3);

constexpr TOOL_MAP kVniRuleMap = TRAFFIC_RuleMap<TRAFFIC_VNI_KEY>("g_tarn_traffic_vni_rule");

void _traffic_vni_print(const void* key, uint32_t slot)
{
    TRAFFIC_VNI_KEY k;
    // Copying into a local struct reads the key without assuming anything about how the key
    // pointer is aligned.
    memcpy(&k, key, sizeof(k));
    // Rebuilds the VNI from its three bytes, most significant first; bytes 0x00 0x13 0x88 give
    // 5000.
    uint32_t vni = (uint32_t)k.vni[0] << 16 | (uint32_t)k.vni[1] << 8 | k.vni[2];
    printf("vni %u slot %d \n", vni, (int)slot);
}

int _traffic_vni_cmd_add_rule(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    uint32_t vni = 0;
    uint32_t slot = 0;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance),
        {'O', 'v', "vni", GETOPT2_V_U32, &vni, "VNI", GETOPT2_OPT_BITS(24)},
        {'O', 's', "slot", GETOPT2_V_U32, &slot, "slot", 0},
        {},
    };
    // Any parse failure ends the command with -1 before a key is built or a rule is written.
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    // Splits the VNI into three bytes, most significant first, to match the print path. For
    // example, 5000 (0x001388) becomes {0x00, 0x13, 0x88}, and the fourth byte is set to 0 so
    // every byte of the key is defined.
    TRAFFIC_VNI_KEY key = {{(uint8_t)(vni >> 16), (uint8_t)(vni >> 8), (uint8_t)vni}, 0};
    return TRAFFIC_AddRule(instance, kVniRuleMap, &key, slot);
}

int _traffic_vni_cmd_show_rule(int argc, char** argv, void*)
{
    return TRAFFIC_ShowRules(argc, argv, kVniRuleMap, _traffic_vni_print);
}

constexpr GETOPT2_CMD traffic_vni_cmd_table[] = {
    {"add rule", _traffic_vni_cmd_add_rule, "add vni traffic rule"},
    {"show rule", _traffic_vni_cmd_show_rule, "show vni traffic rule"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv)
{
    return getopt2_RunCmd(traffic_vni_cmd_table, argc, argv, nullptr);
}
