// tarn_pps_limit: the packets-per-second limit of a gateway instance.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "getopt2_utl.h"
#include "tool_frame.h"

namespace {

struct PPS_LIMIT_CFG {
    uint64_t flags;   // bit 0: drop every packet; other bits kept as read
    uint64_t limit;   // packets per second, 0 = unlimited
};
static_assert(sizeof(PPS_LIMIT_CFG) == 16);
static_assert(offsetof(PPS_LIMIT_CFG, flags) == 0);
static_assert(offsetof(PPS_LIMIT_CFG, limit) == 8);

constexpr uint64_t kDropAll = 1;
constexpr TOOL_MAP kPpsMap = {"g_tarn_pps_limit_cfg", sizeof(uint32_t), sizeof(PPS_LIMIT_CFG), TOOL_KINDS_RECORD};

// Reads the current record first so that flag bits other than bit 0 are written back unchanged,
// then replaces bit 0 and the limit.
int _pps_limit_cmd_set(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    // Stays 0 when -l is absent, so a set without -l writes unlimited even over an earlier limit.
    uint32_t limit = 0;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance),
        {'o', 'l', "limit", GETOPT2_V_U32, &limit, "pps limit, 0:unlimit", 0},
        {'o', 'd', "dropall", 0, nullptr, "drop all, ignore pps limit set", 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    TOOL_FD map(TOOL_OpenMap(instance, kPpsMap));
    if (map.fd < 0) {
        return map.fd;
    }
    PPS_LIMIT_CFG cfg;
    int rc = TOOL_ReadSingle(map.fd, kPpsMap, &cfg);
    if (rc != 0) {
        return rc;
    }
    // Cleared before the test so that a set without -d turns off an earlier dropall.
    cfg.flags &= ~kDropAll;
    if (getopt2_IsOptSet(opts, 'd', nullptr)) {
        cfg.flags |= kDropAll;
    }
    // Stored even with -d: "-l 1000 -d" keeps 1000, but show then prints dropall because that flag
    // is tested first.
    cfg.limit = limit;
    const uint32_t key = 0;
    rc = TOOL_Write(map.fd, &key, &cfg);
    return rc < 0 ? rc : 0;
}

// Dropall wins over any limit, and a limit of 0 prints as unlimit.
int _pps_limit_cmd_show(int argc, char** argv, void*)
{
    TOOL_FD map(TOOL_ParseAndOpen(argc, argv, kPpsMap));
    if (map.fd < 0) {
        return map.fd;
    }
    PPS_LIMIT_CFG cfg;
    int rc = TOOL_ReadSingle(map.fd, kPpsMap, &cfg);
    if (rc != 0) {
        return rc;
    }
    if (cfg.flags & kDropAll) {
        printf(" pps-limit: dropall\n");
    } else if (cfg.limit != 0) {
        printf(" pps-limit: %llu\n", (unsigned long long)cfg.limit);
    } else {
        printf(" pps-limit: unlimit\n");
    }
    return 0;
}

constexpr GETOPT2_CMD pps_limit_cmd_table[] = {
    {"set", _pps_limit_cmd_set, "set speed limit"},
    {"show", _pps_limit_cmd_show, "show speed limit"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv)
{
    return getopt2_RunCmd(pps_limit_cmd_table, argc, argv, nullptr);
}
