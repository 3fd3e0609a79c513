// The tool frame: checked map open, read for update, write and walk.
#include "tool_frame.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "err_utl.h"
#include "sprintf_utl.h"
#include "tarntool_func.h"

static constexpr char kModule[] = "tool_frame";

namespace {

// Kinds whose lookups fill one value per possible CPU.
constexpr uint32_t kPerCpuTypes[] = {
    5,    // BPF_MAP_TYPE_PERCPU_HASH
    6,    // BPF_MAP_TYPE_PERCPU_ARRAY
    10,   // BPF_MAP_TYPE_LRU_PERCPU_HASH
    21,   // BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE
};

bool _tool_is_per_cpu(uint32_t type)
{
    for (uint32_t t : kPerCpuTypes) {
        if (t == type) {
            return true;
        }
    }
    return false;
}

// The kinds of a set as text: "2", "1 or 2".
void _tool_kind_names(uint64_t kinds, char* text, size_t size)
{
    size_t used = 0;
    text[0] = '\0';
    for (uint32_t kind = 0; kind < 64 && used < size; kind++) {
        if (kinds & TOOL_Kind(kind)) {
            int n = VORN_Snprintf(text + used, (int)(size - used), "%s%u", used ? " or " : "", kind);
            used += n > 0 ? (size_t)n : 0;
        }
    }
}

// Records why the open map does not fit the tool; 0 when it does.
int _tool_check_layout(int fd, const char* instance, const TOOL_MAP& map)
{
    BPF_MAP_INFO info;
    int rc = BPF_MapGetInfo(fd, &info);
    char msg[ERR_INFO_SIZE];
    if (rc != 0) {
        VORN_Snprintf(msg, sizeof(msg), "Can't get map info %s:%s", instance, map.name);
        ERR_Set(rc, msg, kModule, "TOOL_OpenMap", __LINE__);
        return rc;
    }
    if (_tool_is_per_cpu(info.type)) {
        VORN_Snprintf(msg, sizeof(msg), "Map %s:%s is per-CPU (type %u), expected one value per key",
                      instance, map.name, info.type);
        ERR_Set(ERR_NOT_MATCHED, msg, kModule, "TOOL_OpenMap", __LINE__);
        return ERR_NOT_MATCHED;
    }
    if (info.type >= 64 || !(map.kinds & TOOL_Kind(info.type))) {
        char kinds[32];
        _tool_kind_names(map.kinds, kinds, sizeof(kinds));
        VORN_Snprintf(msg, sizeof(msg), "Map %s:%s has type %u, expected type %s", instance, map.name,
                      info.type, kinds);
        ERR_Set(ERR_NOT_MATCHED, msg, kModule, "TOOL_OpenMap", __LINE__);
        return ERR_NOT_MATCHED;
    }
    if (info.key_size != map.key_size || info.value_size != map.value_size) {
        VORN_Snprintf(msg, sizeof(msg),
                      "Map %s:%s has key size %u value size %u, expected key size %u value size %u",
                      instance, map.name, info.key_size, info.value_size, map.key_size,
                      map.value_size);
        ERR_Set(ERR_NOT_MATCHED, msg, kModule, "TOOL_OpenMap", __LINE__);
        return ERR_NOT_MATCHED;
    }
    return 0;
}

}  // namespace

TOOL_FD::~TOOL_FD() { BPF_SafeClose(fd); }

int TOOL_ParseOptions(int argc, char** argv, GETOPT2_OPT* opts)
{
    if (getopt2_ParseCmdParam(argc, argv, opts) != 0) {
        getopt2_PrintHelp(opts);
        return -1;
    }
    return 0;
}

int TOOL_ParseAndOpen(int argc, char** argv, const TOOL_MAP& map)
{
    const char* instance = nullptr;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance),
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    return TOOL_OpenMap(instance, map);
}

int TOOL_OpenMap(const char* instance, const TOOL_MAP& map)
{
    int fd = TARNTOOL_OpenMap(instance, map.name);
    if (fd < 0) {
        ERR_Print();
        return fd;
    }
    int rc = _tool_check_layout(fd, instance, map);
    if (rc != 0) {
        BPF_CloseFd(fd);
        ERR_Print();
        return rc;
    }
    return fd;
}

int TOOL_ReadRecord(int fd, const TOOL_MAP& map, const void* key, void* value)
{
    int rc = BPF_MapLookup(fd, key, value);
    if (rc != 0) {
        memset(value, 0, map.value_size);
    }
    return rc == -ENOENT ? 0 : rc;
}

int TOOL_ReadSingle(int fd, const TOOL_MAP& map, void* value, const char* failure)
{
    const uint32_t key = 0;
    int rc = TOOL_ReadRecord(fd, map, &key, value);
    if (rc != 0) {
        fputs(failure, stderr);
    }
    return rc;
}

int TOOL_Write(int fd, const void* key, const void* value)
{
    int rc = BPF_MapUpdate(fd, key, value, 0);
    if (rc < 0) {
        fputs("Can't update map\n", stderr);
    }
    return rc;
}

using TOOL_KEY = std::array<uint8_t, TOOL_KEY_MAX>;

// Whether a key is still an entry of the map, from the kernel's answer to
// the request for the key after it (rc, and after when rc is 0): it
// answers with a later key or the end for one that is there, and with the
// map's first key (or the end, for an empty map) for one that is not.
static bool _tool_still_there(int fd, const TOOL_MAP& map, int rc, const uint8_t* after)
{
    TOOL_KEY first;
    if (BPF_MapGetNextKey(fd, nullptr, first.data()) != 0) {
        return false;
    }
    return rc == -ENOENT || (rc == 0 && memcmp(after, first.data(), map.key_size) != 0);
}

int TOOL_Walk(int fd, const TOOL_MAP& map, void* key, void* value, TOOL_WALK_FUNC fn, void* user)
{
    if (map.key_size > TOOL_KEY_MAX) {
        return -EINVAL;
    }
    // A prefix trie's lookup finds the longest prefix that covers the key:
    // when the key itself went, another entry's value. Its key is asked
    // after at once, which shows whether it is still there, and the answer
    // is the walk's next key.
    const bool prefix = (map.kinds & TOOL_Kind(TOOL_MAP_LPM_TRIE)) != 0;
    TOOL_KEY last;    // the last key found
    TOOL_KEY ahead;   // the key after it, when asked already
    const void* from = nullptr;
    int got = BPF_MapGetNextKey(fd, nullptr, key);
    while (got == 0) {
        int rc = BPF_MapLookup(fd, key, value);
        int next = 0;
        const bool asked = rc == 0 && prefix;
        if (asked) {
            next = BPF_MapGetNextKey(fd, key, ahead.data());
            rc = _tool_still_there(fd, map, next, ahead.data()) ? 0 : -ENOENT;
        }
        if (rc == -ENOENT) {
            got = BPF_MapGetNextKey(fd, from, key);   // deleted since its key came: ask again after the last key found
            continue;
        }
        if (rc == 0) {
            rc = fn(key, value, user);
        }
        if (rc != 0) {
            return rc;
        }
        memcpy(last.data(), key, map.key_size);
        from = last.data();
        if (asked) {
            got = next;
            if (got == 0) {
                memcpy(key, ahead.data(), map.key_size);
            }
        } else {
            got = BPF_MapGetNextKey(fd, from, key);
        }
    }
    return 0;
}
