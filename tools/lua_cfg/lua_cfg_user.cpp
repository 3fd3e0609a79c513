// tarn_lua: loads a Lua script file into a gateway instance.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "err_utl.h"
#include "file_utl.h"
#include "getopt2_utl.h"
#include "mem_alloc.h"
#include "sprintf_utl.h"
#include "tool_frame.h"

static constexpr char kModule[] = "lua_cfg_user";

namespace {

// Largest script accepted; a file of exactly 4096 bytes fills script completely and leaves no zero
// byte after it.
constexpr size_t kScriptSize = 4096;

struct LUA_CFG {
    uint32_t loaded;                // always 1 when written by the tool
    uint8_t script[kScriptSize];    // the file's bytes, zero-padded; no length
};
static_assert(sizeof(LUA_CFG) == 4100);
static_assert(offsetof(LUA_CFG, loaded) == 0);
static_assert(offsetof(LUA_CFG, script) == 4);

constexpr TOOL_MAP kLuaMap = {"g_tarn_lua_cfg", sizeof(uint32_t), sizeof(LUA_CFG), TOOL_KINDS_RECORD};

// The loaded file's bytes, released on every return.
struct Blob {
    // Starts empty, and is declared after the map is open, so every return after it (read failure,
    // size rejection, write) releases whatever FILE_LoadFileRaw put in data.
    FILE_BLOB b = {nullptr, 0};
    ~Blob() { MEM_Free(b.data, kModule, __LINE__); }
};

// Replaces the whole record under key 0 with the file, so nothing of an earlier script survives;
// it fails with -1 on bad options, an unreadable file or one over 4096 bytes, and with the
// negative result of opening the map.
int _lua_cmd_load_file(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    const char* file = nullptr;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance),
        {'O', 'f', "file", GETOPT2_V_STRING, &file, "lua file name", 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    // The map is opened before the file is read, so a missing map is reported even when the file
    // is also bad.
    TOOL_FD map(TOOL_OpenMap(instance, kLuaMap));
    if (map.fd < 0) {
        return map.fd;
    }
    Blob blob;
    if (FILE_LoadFileRaw(file, &blob.b) != 0) {
        char msg[ERR_INFO_SIZE];
        VORN_Snprintf(msg, sizeof(msg), "Can't read file %s", file);
        ERR_Set(ERR_ERROR, msg, kModule, "_lua_cmd_load_file", __LINE__);
        ERR_Print();
        return -1;
    }
    // A 4097-byte file is refused here; 4096 bytes passes.
    if (blob.b.size > (int64_t)kScriptSize) {
        fputs("file size exceed\n", stderr);
        return -1;
    }
    uint32_t key = 0;
    LUA_CFG cfg;
    // Zeroing first leaves every byte past a shorter script at zero.
    memset(&cfg, 0, sizeof(cfg));
    cfg.loaded = 1;
    // An empty file skips the copy and writes loaded = 1 with an all-zero script.
    if (blob.b.size > 0) {
        memcpy(cfg.script, blob.b.data, (size_t)blob.b.size);
    }
    int rc = TOOL_Write(map.fd, &key, &cfg);
    // Any non-negative write result is reported as 0.
    return rc < 0 ? rc : 0;
}

constexpr GETOPT2_CMD lua_cmd_table[] = {
    {"load file", _lua_cmd_load_file, "load lua file"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv)
{
    return getopt2_RunCmd(lua_cmd_table, argc, argv, nullptr);
}
