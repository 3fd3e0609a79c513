// tarn_setret: what a gateway instance does with a packet when it returns.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "getopt2_utl.h"
#include "tool_frame.h"

namespace {

struct SETRET_CFG {
    uint32_t action;   // 0 do nothing, 1 pass, 2 drop, 3 overturn; stored as given
};
static_assert(sizeof(SETRET_CFG) == 4);
static_assert(offsetof(SETRET_CFG, action) == 0);

constexpr TOOL_MAP kSetretMap = {"g_tarn_setret_cfg", sizeof(uint32_t), sizeof(SETRET_CFG), TOOL_KINDS_RECORD};

// Writes the action without reading the map first and without checking its range, so a value such
// as 7 is stored as given and replaces the record.
int _setret_cmd_set(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    uint32_t action = 0;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance, "instance instance"),
        {'O', 'a', "action", GETOPT2_V_U32, &action, "0:do nothing; 1:pass; 2:drop; 3:overturn", 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    TOOL_FD map(TOOL_OpenMap(instance, kSetretMap));
    if (map.fd < 0) {
        return map.fd;
    }
    uint32_t key = 0;
    // The record is built from the parsed value alone; with no -a given, action 0 is written.
    SETRET_CFG cfg = {action};
    int rc = TOOL_Write(map.fd, &key, &cfg);
    return rc < 0 ? rc : 0;
}

// Prints the stored number as is, with no name for it.
int _setret_cmd_show(int argc, char** argv, void*)
{
    TOOL_FD map(TOOL_ParseAndOpen(argc, argv, kSetretMap));
    if (map.fd < 0) {
        return map.fd;
    }
    SETRET_CFG cfg;
    int rc = TOOL_ReadSingle(map.fd, kSetretMap, &cfg);
    if (rc != 0) {
        return rc;
    }
    // The cast to int prints a stored value above 2147483647 as negative.
    printf("action:%d \n", (int)cfg.action);
    return 0;
}

constexpr GETOPT2_CMD setret_cmd_table[] = {
    {"set", _setret_cmd_set, "set return policy"},
    {"show", _setret_cmd_show, "show return policy"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv)
{
    return getopt2_RunCmd(setret_cmd_table, argc, argv, nullptr);
}
