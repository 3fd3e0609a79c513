// tarn_flowmatch: the flow-match module of a gateway instance. Its
// configuration says which header fields a rule key holds (a mask per
// field) and which encapsulation the module expects; each rule maps a key,
// masked by that configuration, to a list of up to 32 actions.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <iterator>

#include "err_utl.h"
#include "flow_match_action.h"
#include "getopt2_utl.h"
#include "sprintf_utl.h"
#include "tarntool_func.h"
#include "tool_frame.h"

static constexpr char kModule[] = "flow_match_user";

namespace {

// The key of g_tarn_flowmatch_tbl; the same layout holds the masks of the
// configuration.
struct FLOWMATCH_KEY {
    uint8_t dmac[6];
    uint8_t smac[6];
    uint8_t zero0[4];
    uint8_t protocol;
    uint8_t zero1[3];
    uint32_t sip;          // network order
    uint32_t dip;          // network order
    uint16_t sport;        // network order
    uint16_t dport;        // network order
    uint8_t inner_protocol;
    uint8_t zero2[3];
    uint32_t inner_sip;    // network order
    uint32_t inner_dip;    // network order
    uint16_t inner_sport;  // network order
    uint16_t inner_dport;  // network order
    uint8_t vni[3];        // low 24 bits, most significant byte first
    uint8_t zero3;
};
static_assert(sizeof(FLOWMATCH_KEY) == 52);
static_assert(offsetof(FLOWMATCH_KEY, dmac) == 0);
static_assert(offsetof(FLOWMATCH_KEY, smac) == 6);
static_assert(offsetof(FLOWMATCH_KEY, zero0) == 12);
static_assert(offsetof(FLOWMATCH_KEY, protocol) == 16);
static_assert(offsetof(FLOWMATCH_KEY, zero1) == 17);
static_assert(offsetof(FLOWMATCH_KEY, sip) == 20);
static_assert(offsetof(FLOWMATCH_KEY, dip) == 24);
static_assert(offsetof(FLOWMATCH_KEY, sport) == 28);
static_assert(offsetof(FLOWMATCH_KEY, dport) == 30);
static_assert(offsetof(FLOWMATCH_KEY, inner_protocol) == 32);
static_assert(offsetof(FLOWMATCH_KEY, zero2) == 33);
static_assert(offsetof(FLOWMATCH_KEY, inner_sip) == 36);
static_assert(offsetof(FLOWMATCH_KEY, inner_dip) == 40);
static_assert(offsetof(FLOWMATCH_KEY, inner_sport) == 44);
static_assert(offsetof(FLOWMATCH_KEY, inner_dport) == 46);
static_assert(offsetof(FLOWMATCH_KEY, vni) == 48);
static_assert(offsetof(FLOWMATCH_KEY, zero3) == 51);

// The value of g_tarn_flowmatch_cfg under key 0.
struct FLOWMATCH_CFG {
    uint64_t flags;      // field-present bits, FLOWMATCH_CFG_*
    uint32_t enc_type;   // 0 none, 1 VXLAN, 2 Geneve
    FLOWMATCH_KEY mask;
};
static_assert(sizeof(FLOWMATCH_CFG) == 64);
static_assert(offsetof(FLOWMATCH_CFG, flags) == 0);
static_assert(offsetof(FLOWMATCH_CFG, enc_type) == 8);
static_assert(offsetof(FLOWMATCH_CFG, mask) == 12);

// Field-present bits, each set when an option of its group is not 0.
enum : uint8_t {
    FLOWMATCH_CFG_MAC = 0,
    FLOWMATCH_CFG_IP = 1,
    FLOWMATCH_CFG_PORT = 2,
    FLOWMATCH_CFG_VNI = 3,
    FLOWMATCH_CFG_INNER_IP = 4,
    FLOWMATCH_CFG_INNER_PORT = 5,
};

constexpr TOOL_MAP kCfgMap = {"g_tarn_flowmatch_cfg", sizeof(uint32_t), sizeof(FLOWMATCH_CFG), TOOL_KINDS_RECORD};
constexpr TOOL_MAP kRuleMap = {"g_tarn_flowmatch_tbl", sizeof(FLOWMATCH_KEY), sizeof(FLOWMATCH_RULE),
                               TOOL_KINDS_ENTRIES};
constexpr uint32_t kCfgKey = 0;
constexpr uint32_t kMaxEncType = 2;

// One key field with its options: a mask in "config", a value in "add rule"
// and "del rule".
struct KEY_FIELD {
    FLOWMATCH_FIELD field;   // offset inside FLOWMATCH_KEY
    uint8_t flag;            // field-present bit
    const char* mask_help;
    const char* rule_help;
};

#define FLOWMATCH_KEY_AT(member) ((uint8_t)offsetof(FLOWMATCH_KEY, member))
// In the order of the options.
constexpr KEY_FIELD kKeyFields[] = {
    {{"smac", FLOWMATCH_KEY_AT(smac), FLOWMATCH_F_MAC}, FLOWMATCH_CFG_MAC, "smac mask", "smac"},
    {{"dmac", FLOWMATCH_KEY_AT(dmac), FLOWMATCH_F_MAC}, FLOWMATCH_CFG_MAC, "dmac mask", "dmac"},
    {{"sip", FLOWMATCH_KEY_AT(sip), FLOWMATCH_F_IPV4}, FLOWMATCH_CFG_IP, "sip mask", "sip"},
    {{"dip", FLOWMATCH_KEY_AT(dip), FLOWMATCH_F_IPV4}, FLOWMATCH_CFG_IP, "dip mask", "dip"},
    {{"sport", FLOWMATCH_KEY_AT(sport), FLOWMATCH_F_PORT}, FLOWMATCH_CFG_PORT,
     "sport mask, hex format, eg:ffff", "sport"},
    {{"dport", FLOWMATCH_KEY_AT(dport), FLOWMATCH_F_PORT}, FLOWMATCH_CFG_PORT,
     "dport mask, hex format, eg:ffff", "dport"},
    {{"protocol", FLOWMATCH_KEY_AT(protocol), FLOWMATCH_F_PROTO}, FLOWMATCH_CFG_IP,
     "protocol mask, hex format, eg:ff", "ip protocol"},
    {{"inner-sip", FLOWMATCH_KEY_AT(inner_sip), FLOWMATCH_F_IPV4}, FLOWMATCH_CFG_INNER_IP,
     "inner sip mask", "inner sip"},
    {{"inner-dip", FLOWMATCH_KEY_AT(inner_dip), FLOWMATCH_F_IPV4}, FLOWMATCH_CFG_INNER_IP,
     "inner dip mask", "inner dip"},
    {{"inner-sport", FLOWMATCH_KEY_AT(inner_sport), FLOWMATCH_F_PORT}, FLOWMATCH_CFG_INNER_PORT,
     "inner sport mask, hex format, eg:ffff", "inner sport"},
    {{"inner-dport", FLOWMATCH_KEY_AT(inner_dport), FLOWMATCH_F_PORT}, FLOWMATCH_CFG_INNER_PORT,
     "inner dport mask, hex format, eg:ffff", "inner dport"},
    {{"inner-protocol", FLOWMATCH_KEY_AT(inner_protocol), FLOWMATCH_F_PROTO}, FLOWMATCH_CFG_INNER_IP,
     "inner protocol mask, hex format, eg:ff", "inner ip protocol"},
    {{"vni", FLOWMATCH_KEY_AT(vni), FLOWMATCH_F_VNI}, FLOWMATCH_CFG_VNI, "vni, hex format, eg:ffffff", "vni"},
};
#undef FLOWMATCH_KEY_AT
constexpr size_t kKeyFieldCount = std::size(kKeyFields);
// The listings' order of the fields but the VNI, which "show config" puts
// first and "show rule" last.
constexpr uint8_t kKeyListOrder[] = {0, 1, 2, 3, 6, 4, 5, 7, 8, 11, 9, 10};
constexpr uint8_t kVniField = 12;
static_assert(std::size(kKeyListOrder) == kKeyFieldCount - 1);

using KEY_VALUES = std::array<FLOWMATCH_VALUE, kKeyFieldCount>;
// The instance option, the key fields, one more option and the end record.
using KEY_OPTS = std::array<GETOPT2_OPT, 1 + kKeyFieldCount + 2>;
constexpr size_t kKeyOptsExtra = 1 + kKeyFieldCount;

// Fills the instance option and one option per key field: masks ("config",
// numbers in hexadecimal) or rule values (numbers in decimal).
void _flowmatch_key_opts(const char** instance, bool masks, KEY_VALUES* values, KEY_OPTS* opts)
{
    *opts = {};
    (*opts)[0] = TOOL_InstanceOpt(instance);
    for (size_t i = 0; i < kKeyFieldCount; i++) {
        const KEY_FIELD& f = kKeyFields[i];
        uint32_t type = masks ? GETOPT2_V_HEX : GETOPT2_V_U32;
        if (f.field.kind == FLOWMATCH_F_MAC) {
            type = GETOPT2_V_MAC;
        } else if (f.field.kind == FLOWMATCH_F_IPV4) {
            type = GETOPT2_V_IPV4;
        }
        (*opts)[1 + i] = FLOWMATCH_FieldOpt('o', f.field, type, masks ? f.mask_help : f.rule_help,
                                            &(*values)[i]);
    }
}

// Reads the configuration; one not written yet is all zero (no field is
// masked in). On failure prints "Can't get config\r\n" and an error record
// that tells why the read failed, and returns -1.
int _flowmatch_read_cfg(const char* instance, FLOWMATCH_CFG* cfg)
{
    TOOL_FD map(TOOL_OpenMap(instance, kCfgMap));
    if (map.fd < 0) {
        return -1;
    }
    int rc = TOOL_ReadRecord(map.fd, kCfgMap, &kCfgKey, cfg);
    if (rc != 0) {
        char info[ERR_INFO_SIZE];
        VORN_Snprintf(info, sizeof(info), "Can't read %s:%s key 0: %s", instance, kCfgMap.name,
                      strerror(-rc));
        ERR_Set(rc, info, kModule, "_flowmatch_read_cfg", __LINE__);
        fputs("Can't get config\r\n", stderr);
        ERR_Print();
        return -1;
    }
    return 0;
}

// Parses the options of "add rule" (action != NULL) or "del rule", reads
// the configuration and builds the key from the given fields ANDed with
// their masks. Returns the open rule map, or the command's negative result.
int _flowmatch_rule_key(int argc, char** argv, const char** action, FLOWMATCH_KEY* key)
{
    const char* instance = nullptr;
    KEY_VALUES values = {};
    KEY_OPTS opts;
    _flowmatch_key_opts(&instance, false, &values, &opts);
    if (action) {
        opts[kKeyOptsExtra] = {'o', 0, "action", GETOPT2_V_STRING, action,
                               "actions. @:ignore err. eg:'@save-meta enc-type vxlan;pass'", 0};
    }
    if (TOOL_ParseOptions(argc, argv, opts.data()) != 0) {
        return -1;
    }
    FLOWMATCH_CFG cfg;
    if (_flowmatch_read_cfg(instance, &cfg) != 0) {
        return -1;
    }
    int fd = TOOL_OpenMap(instance, kRuleMap);
    if (fd < 0) {
        return fd;
    }
    *key = {};
    uint8_t* k = reinterpret_cast<uint8_t*>(key);
    for (size_t i = 0; i < kKeyFieldCount; i++) {
        FLOWMATCH_PutField(k, kKeyFields[i].field, values[i]);
    }
    const uint8_t* mask = reinterpret_cast<const uint8_t*>(&cfg.mask);
    for (size_t i = 0; i < sizeof(*key); i++) {
        k[i] &= mask[i];
    }
    return fd;
}

int _flowmatch_cmd_config(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    KEY_VALUES values = {};
    uint32_t enc_type = 0;
    KEY_OPTS opts;
    _flowmatch_key_opts(&instance, true, &values, &opts);
    opts[kKeyOptsExtra] = {'o', 0, "enc-type", GETOPT2_V_U32, &enc_type, "enc type", 0};
    if (TOOL_ParseOptions(argc, argv, opts.data()) != 0) {
        return -1;
    }
    if (enc_type > kMaxEncType) {
        fputs("enc-type error\r\n", stderr);
        return -1;
    }
    TOOL_FD map(TOOL_OpenMap(instance, kCfgMap));
    if (map.fd < 0) {
        return map.fd;
    }
    FLOWMATCH_CFG cfg = {};
    cfg.enc_type = enc_type;
    for (size_t i = 0; i < kKeyFieldCount; i++) {
        const KEY_FIELD& f = kKeyFields[i];
        if (!FLOWMATCH_ValueIsZero(values[i])) {
            cfg.flags |= 1ull << f.flag;
        }
        FLOWMATCH_PutField(reinterpret_cast<uint8_t*>(&cfg.mask), f.field, values[i]);
    }
    return BPF_MapUpdate(map.fd, &kCfgKey, &cfg, 0);
}

// Appends " --<name> <value>" for each key field that is not 0, in the
// listing's order; the VNI first or last.
void _flowmatch_add_key(VORN_TEXT* text, const FLOWMATCH_KEY& key, bool hex, bool vni_first)
{
    const uint8_t* k = reinterpret_cast<const uint8_t*>(&key);
    auto add = [&](uint8_t i) {
        if (!FLOWMATCH_FieldIsZero(k, kKeyFields[i].field)) {
            FLOWMATCH_AddField(text, k, kKeyFields[i].field, hex);
        }
    };
    if (vni_first) {
        add(kVniField);
    }
    for (uint8_t i : kKeyListOrder) {
        add(i);
    }
    if (!vni_first) {
        add(kVniField);
    }
}

int _flowmatch_cmd_show_config(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance),
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return -1;
    }
    FLOWMATCH_CFG cfg;
    if (_flowmatch_read_cfg(instance, &cfg) != 0) {
        return -1;
    }
    std::array<char, 2048> buf;
    VORN_TEXT text;
    VORN_TextInit(&text, buf.data(), (int)buf.size());
    if (cfg.enc_type != 0) {
        VORN_TextAdd(&text, " --enc-type %u", cfg.enc_type);
    }
    _flowmatch_add_key(&text, cfg.mask, true, true);
    if (text.len > 0) {
        printf("config %s\r\n", buf.data());
    }
    return 0;
}

int _flowmatch_cmd_add_rule(int argc, char** argv, void*)
{
    const char* action = nullptr;
    FLOWMATCH_KEY key;
    TOOL_FD map(_flowmatch_rule_key(argc, argv, &action, &key));
    if (map.fd < 0) {
        return map.fd;
    }
    FLOWMATCH_RULE rule = {};
    // The text is one of the program's own argument words, split in place.
    if (FLOWMATCH_ParseActions(const_cast<char*>(action), &rule) != 0) {
        return -1;
    }
    return BPF_MapUpdate(map.fd, &key, &rule, 0);
}

int _flowmatch_cmd_del_rule(int argc, char** argv, void*)
{
    FLOWMATCH_KEY key;
    TOOL_FD map(_flowmatch_rule_key(argc, argv, nullptr, &key));
    if (map.fd < 0) {
        return map.fd;
    }
    return BPF_MapDelete(map.fd, &key);
}

int _flowmatch_cmd_del_all_rule(int argc, char** argv, void*)
{
    TOOL_FD map(TOOL_ParseAndOpen(argc, argv, kRuleMap));
    if (map.fd < 0) {
        return map.fd;
    }
    FLOWMATCH_KEY key;
    BPF_MapDeleteAll(map.fd, &key);
    return 0;
}

// Prints one rule as the "add rule" line that stores it again; a line
// longer than 4095 characters is cut there.
int _flowmatch_print_rule(const void* key, const void* value, void*)
{
    std::array<char, 4096> buf;
    VORN_TEXT text;
    VORN_TextInit(&text, buf.data(), (int)buf.size());
    _flowmatch_add_key(&text, *static_cast<const FLOWMATCH_KEY*>(key), false, false);
    FLOWMATCH_AddActions(&text, static_cast<const FLOWMATCH_RULE*>(value));
    printf("add rule %s\r\n", buf.data());
    return 0;
}

int _flowmatch_cmd_show_rule(int argc, char** argv, void*)
{
    TOOL_FD map(TOOL_ParseAndOpen(argc, argv, kRuleMap));
    if (map.fd < 0) {
        return map.fd;
    }
    FLOWMATCH_KEY key;
    FLOWMATCH_RULE rule;
    return TOOL_Walk(map.fd, kRuleMap, &key, &rule, _flowmatch_print_rule, nullptr);
}

constexpr GETOPT2_CMD flowmatch_cmd_table[] = {
    {"config", _flowmatch_cmd_config, "flow table config"},
    {"show config", _flowmatch_cmd_show_config, "show flow table config"},
    {"add rule", _flowmatch_cmd_add_rule, "add flow rule"},
    {"del rule", _flowmatch_cmd_del_rule, "delete flow rule"},
    {"del all-rule", _flowmatch_cmd_del_all_rule, "delete all flow rule"},
    {"show rule", _flowmatch_cmd_show_rule, "show flow rule"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv)
{
    return getopt2_RunCmd(flowmatch_cmd_table, argc, argv, nullptr);
}
