// tarn_dscp: the DSCP value and mask a gateway instance marks packets with.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "getopt2_utl.h"
#include "tool_frame.h"

namespace {

// The map's value, two bytes with dscp at offset 0 and mask at offset 1; the asserts fix this
// layout.
struct DSCP_CFG {
    uint8_t dscp;
    uint8_t mask;
};
static_assert(sizeof(DSCP_CFG) == 2);
static_assert(offsetof(DSCP_CFG, dscp) == 0);
static_assert(offsetof(DSCP_CFG, mask) == 1);

// One record under a u32 key.
constexpr TOOL_MAP kDscpMap = {"g_tarn_dscp_cfg", sizeof(uint32_t), sizeof(DSCP_CFG), TOOL_KINDS_RECORD};

int _dscp_cmd_set(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    // Hex options are written as u64; the 8-bit limit on each option keeps the values inside a
    // byte before the casts below. With no --mask option the mask stays 0xff.
    uint64_t dscp = 0;
    uint64_t mask = 0xff;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance, "instance instance"),
        {'O', 'd', "dscp", GETOPT2_V_HEX, &dscp, "dscp, hex format, eg: fe", GETOPT2_OPT_BITS(8)},
        {'o', 'm', "mask", GETOPT2_V_HEX, &mask, "dscp mask, dft: ff", GETOPT2_OPT_BITS(8)},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    TOOL_FD map(TOOL_OpenMap(instance, kDscpMap));
    if (map.fd < 0) {
        return map.fd;
    }
    // The one record lives at key 0.
    uint32_t key = 0;
    DSCP_CFG cfg = {(uint8_t)dscp, (uint8_t)mask};
    int rc = TOOL_Write(map.fd, &key, &cfg);
    return rc < 0 ? rc : 0;
}

int _dscp_cmd_show(int argc, char** argv, void*)
{
    TOOL_FD map(TOOL_ParseAndOpen(argc, argv, kDscpMap));
    if (map.fd < 0) {
        return map.fd;
    }
    DSCP_CFG cfg;
    // As with ACL_ReadTable, a record not yet written reads back as zeros and returns 0, so "show"
    // prints dscp 0 and mask 0.
    int rc = TOOL_ReadSingle(map.fd, kDscpMap, &cfg);
    if (rc != 0) {
        return rc;
    }
    printf(" dscp:%x mask:%x \n", cfg.dscp, cfg.mask);
    return 0;
}

// Ends with a null entry.
constexpr GETOPT2_CMD dscp_cmd_table[] = {
    {"set", _dscp_cmd_set, "set dscp policy"},
    {"show", _dscp_cmd_show, "show dscp setting"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv)
{
    return getopt2_RunCmd(dscp_cmd_table, argc, argv, nullptr);
}
