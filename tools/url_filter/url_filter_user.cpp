// tarn_urlfilter: the white and black host lists of the URL filter. Each
// list is a longest-prefix-match map keyed by the host's bytes reversed,
// so that a reversed request host finds every listed suffix it ends with.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "err_utl.h"
#include "getopt2_utl.h"
#include "tarntool_func.h"
#include "tool_frame.h"

static constexpr char kModule[] = "url_filter_user";

namespace {

constexpr uint32_t kHostMax = 256;

struct URLFILTER_KEY {
    uint32_t prefix_len;       // 8 x the host's length without its leading '*'
    uint8_t host[kHostMax];    // the host without '*', last character first, zero-padded
};
static_assert(sizeof(URLFILTER_KEY) == 260);
static_assert(offsetof(URLFILTER_KEY, prefix_len) == 0);
static_assert(offsetof(URLFILTER_KEY, host) == 4);

struct URLFILTER_VALUE {
    uint16_t len;     // host length without the leading '*'
    uint16_t flags;   // kSuffix
};
static_assert(sizeof(URLFILTER_VALUE) == 4);
static_assert(offsetof(URLFILTER_VALUE, len) == 0);
static_assert(offsetof(URLFILTER_VALUE, flags) == 2);

constexpr uint16_t kSuffix = 1;   // given with a leading '*'

struct URLFILTER_LIST {
    char letter;
    TOOL_MAP map;
};

constexpr URLFILTER_LIST kLists[] = {
    {'w', {"g_tarn_urlfilter_white_tbl", sizeof(URLFILTER_KEY), sizeof(URLFILTER_VALUE), TOOL_KINDS_PREFIX}},
    {'b', {"g_tarn_urlfilter_black_tbl", sizeof(URLFILTER_KEY), sizeof(URLFILTER_VALUE), TOOL_KINDS_PREFIX}},
};

// A host entry as "add" and "delete" build it.
struct URLFILTER_RULE {
    const TOOL_MAP* list;
    URLFILTER_KEY key;
    URLFILTER_VALUE value;
};

// The list that the first character of name chooses; NULL after
// "list name error.\n".
const TOOL_MAP* _urlfilter_list(const char* name)
{
    for (const URLFILTER_LIST& l : kLists) {
        if (name[0] == l.letter) {
            return &l.map;
        }
    }
    fputs("list name error.\n", stderr);
    return nullptr;
}

// Chooses the list and builds the key and value of host; -1 after the
// list's or the host's error line.
int _urlfilter_rule(const char* list, const char* host, URLFILTER_RULE* rule)
{
    rule->list = _urlfilter_list(list);
    if (!rule->list) {
        return -1;
    }
    size_t len = strlen(host);
    if (len == 0 || len > kHostMax) {
        fputs("host length error.\n", stderr);
        return -1;
    }
    bool suffix = host[0] == '*';
    if (suffix) {
        host++;
        len--;
    }
    memset(&rule->key, 0, sizeof(rule->key));
    rule->key.prefix_len = (uint32_t)(8 * len);
    for (size_t i = 0; i < len; i++) {
        rule->key.host[i] = (uint8_t)host[len - 1 - i];
    }
    rule->value = {(uint16_t)len, suffix ? kSuffix : (uint16_t)0};
    return 0;
}

void _urlfilter_print(const URLFILTER_KEY* key, const URLFILTER_VALUE* value)
{
    std::array<char, kHostMax + 1> host = {};
    uint32_t len = key->prefix_len / 8;
    if (len > kHostMax) {
        len = kHostMax;
    }
    for (uint32_t i = 0; i < len; i++) {
        host[i] = (char)key->host[len - 1 - i];
    }
    printf((value->flags & kSuffix) ? "*%s \n" : "%s \n", host.data());
}

// Prints one entry of the walk (which shows only entries it could read).
int _urlfilter_show_entry(const void* key, const void* value, void*)
{
    _urlfilter_print(static_cast<const URLFILTER_KEY*>(key), static_cast<const URLFILTER_VALUE*>(value));
    return 0;
}

constexpr char kListHelp[] = "w:white-list; b:black-list";

// The start of "show" and "clear": options, the list, its map open. The
// descriptor, or the command's negative result.
int _urlfilter_open_list(int argc, char** argv, const TOOL_MAP** list)
{
    const char* instance = nullptr;
    const char* name = nullptr;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance),
        {'O', 'l', "list", GETOPT2_V_STRING, &name, kListHelp, 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    *list = _urlfilter_list(name);
    if (!*list) {
        return -1;
    }
    return TOOL_OpenMap(instance, **list);
}

// The start of "add" and "delete" (which differ in two help texts):
// options, the list, the host's key and value, the list's map open. The
// descriptor, or the command's negative result.
int _urlfilter_open_rule(int argc, char** argv, const char* instance_help, const char* list_help,
                         URLFILTER_RULE* rule)
{
    const char* instance = nullptr;
    const char* list = nullptr;
    const char* host = nullptr;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance, instance_help),
        {'O', 'l', "list", GETOPT2_V_STRING, &list, list_help, 0},
        {'O', 'H', "host", GETOPT2_V_STRING, &host, "host, max length: 256", 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    if (_urlfilter_rule(list, host, rule) != 0) {
        return -1;
    }
    return TOOL_OpenMap(instance, *rule->list);
}

int _urlfilter_cmd_add(int argc, char** argv, void*)
{
    URLFILTER_RULE rule;
    TOOL_FD map(_urlfilter_open_rule(argc, argv, "instance instance", "w:white-list; b: black-list", &rule));
    if (map.fd < 0) {
        return map.fd;
    }
    if (TOOL_Write(map.fd, &rule.key, &rule.value) < 0) {
        ERR_Set(-1, nullptr, kModule, "_tarn_update_map", 34);
        return -1;
    }
    return 0;
}

int _urlfilter_cmd_show(int argc, char** argv, void*)
{
    const TOOL_MAP* list = nullptr;
    TOOL_FD map(_urlfilter_open_list(argc, argv, &list));
    if (map.fd < 0) {
        return map.fd;
    }
    URLFILTER_KEY key = {};
    URLFILTER_VALUE value = {};
    return TOOL_Walk(map.fd, *list, &key, &value, _urlfilter_show_entry, nullptr);
}

int _urlfilter_cmd_delete(int argc, char** argv, void*)
{
    URLFILTER_RULE rule;
    TOOL_FD map(_urlfilter_open_rule(argc, argv, "instance name", kListHelp, &rule));
    if (map.fd < 0) {
        return map.fd;
    }
    return BPF_MapDelete(map.fd, &rule.key);
}

int _urlfilter_cmd_clear(int argc, char** argv, void*)
{
    const TOOL_MAP* list = nullptr;
    TOOL_FD map(_urlfilter_open_list(argc, argv, &list));
    if (map.fd < 0) {
        return map.fd;
    }
    URLFILTER_KEY key = {};
    BPF_MapDeleteAll(map.fd, &key);
    // The walk ends the same way whether or not its deletes took effect:
    // a list that still holds an entry was not cleared.
    if (BPF_MapGetNextKey(map.fd, nullptr, &key) == 0) {
        fputs("Can't update map\n", stderr);
        return -1;
    }
    return 0;
}

constexpr GETOPT2_CMD urlfilter_cmd_table[] = {
    {"add", _urlfilter_cmd_add, "add rule"},
    {"show", _urlfilter_cmd_show, "show rules"},
    {"delete", _urlfilter_cmd_delete, "delete rule"},
    {"clear", _urlfilter_cmd_clear, "clear rules"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv)
{
    return getopt2_RunCmd(urlfilter_cmd_table, argc, argv, nullptr);
}
