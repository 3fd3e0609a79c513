// tarn_ipacl_bitmatch (8-bit digits), tarn_ipacl_bitmatch4 and
// tarn_ipacl_bitmatch2: the bit-vector IPv4 access list of a gateway
// instance. Up to 1024 rules, each a source and destination prefix, port
// ranges and a protocol with a pass or drop action, plus a default action;
// the whole list is one map value laid out for the bit-vector classifier,
// rebuilt and rewritten by every change. The build sets BITMATCH_ACL_BITS,
// which picks the digit width and with it the map and the value's size.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "acl_ip_utl.h"
#include "bitmatch_utl.h"
#include "bits_utl.h"
#include "err_utl.h"
#include "getopt2_utl.h"
#include "mem_alloc.h"
#include "tool_frame.h"

static constexpr char kModule[] = "ip_acl_bitmatch_user";

#ifndef BITMATCH_ACL_BITS
#error "the build sets BITMATCH_ACL_BITS to 2, 4 or 8"
#endif

namespace {

// The three builds.
struct BITMATCH_ACL_BUILD {
    uint8_t bits;
    const char* map;
    uint32_t value_size;
};

constexpr BITMATCH_ACL_BUILD kBuilds[] = {
    {4, "g_tarn_ipacl_bitmatch4_tbl", 53384},
    {2, "g_tarn_ipacl_bitmatch2_tbl", 26760},
    {8, "g_tarn_ipacl_bitmatch_tbl", 426120},
};

constexpr BITMATCH_ACL_BUILD _bitmatch_acl_build(uint32_t bits)
{
    for (const BITMATCH_ACL_BUILD& b : kBuilds) {
        if (b.bits == bits) {
            return b;
        }
    }
    return {0, nullptr, 0};
}

constexpr BITMATCH_ACL_BUILD kBuild = _bitmatch_acl_build(BITMATCH_ACL_BITS);
static_assert(kBuild.bits != 0, "BITMATCH_ACL_BITS must be 2, 4 or 8");

// The match key whose digits the classifier indexes; a rule is stored as
// its low and its high key. Host byte order throughout.
struct __attribute__((packed)) BITMATCH_ACL_KEY {
    uint32_t sip;
    uint32_t dip;
    uint16_t sport;
    uint16_t dport;
    uint8_t protocol;
};
static_assert(sizeof(BITMATCH_ACL_KEY) == 13);
static_assert(offsetof(BITMATCH_ACL_KEY, sip) == 0);
static_assert(offsetof(BITMATCH_ACL_KEY, dip) == 4);
static_assert(offsetof(BITMATCH_ACL_KEY, sport) == 8);
static_assert(offsetof(BITMATCH_ACL_KEY, dport) == 10);
static_assert(offsetof(BITMATCH_ACL_KEY, protocol) == 12);

constexpr uint32_t kBits = kBuild.bits;
constexpr uint32_t kDigitMask = (1u << kBits) - 1;
constexpr uint32_t kPositions = sizeof(BITMATCH_ACL_KEY) * 8 / kBits;
constexpr uint32_t kRules = 1024;
constexpr size_t kAreaBytes = ((size_t)kPositions << kBits) * (kRules / 8);

// The value of the build's map under key 0.
struct BITMATCH_ACL_TBL {
    uint32_t flags;                 // bit 0: default action drop; other bits kept
    uint32_t zero;
    uint32_t action[kRules / 32];   // bit r set: rule r drops
    uint8_t area[kAreaBytes];       // the classifier's bitmaps, 128 bytes each
};
static_assert(sizeof(BITMATCH_ACL_TBL) == kBuild.value_size);
static_assert(offsetof(BITMATCH_ACL_TBL, flags) == 0);
static_assert(offsetof(BITMATCH_ACL_TBL, zero) == 4);
static_assert(offsetof(BITMATCH_ACL_TBL, action) == 8);
static_assert(offsetof(BITMATCH_ACL_TBL, area) == 136);

constexpr uint32_t kDefaultDrop = 1;
constexpr TOOL_MAP kMap = {kBuild.map, sizeof(uint32_t), sizeof(BITMATCH_ACL_TBL), TOOL_KINDS_RECORD};

// The command's value buffer: on the heap (426120 bytes in the 8-bit
// build), zeroed, freed on every return.
struct TableBuf {
    BITMATCH_ACL_TBL* t;
    TableBuf() : t((BITMATCH_ACL_TBL*)MEM_Malloc(sizeof(BITMATCH_ACL_TBL), kModule, __LINE__))
    {
        if (t) {
            memset(t, 0, sizeof(*t));
        }
    }
    ~TableBuf() { MEM_Free(t, kModule, __LINE__); }
    TableBuf(const TableBuf&) = delete;
    TableBuf& operator=(const TableBuf&) = delete;
};

int _bitmatch_acl_no_memory()
{
    ERR_Set(ERR_NO_MEMORY, nullptr, kModule, "_bitmatch_acl_no_memory", __LINE__);
    ERR_Print();
    return ERR_NO_MEMORY;
}

// What every command works on: the build's map, opened and checked, and a
// zeroed value buffer. rc is the command's result when either failed.
struct BitmatchCmd {
    TOOL_FD map;
    TableBuf buf;
    BITMATCH_ACL_TBL* t;
    int rc;
    // fd: the map's descriptor, or the negative result of opening it.
    explicit BitmatchCmd(int fd) : map(fd), t(buf.t), rc(map.fd < 0 ? map.fd : t ? 0 : _bitmatch_acl_no_memory()) {}
    explicit BitmatchCmd(const char* instance) : BitmatchCmd(TOOL_OpenMap(instance, kMap)) {}
};

BITMATCH _bitmatch_acl_classifier(const BITMATCH_ACL_TBL* t)
{
    return {(uint16_t)kPositions, (uint8_t)kBits, kRules, const_cast<uint8_t*>(t->area)};
}

bool _bitmatch_acl_drops(const BITMATCH_ACL_TBL* t, uint32_t id) { return (t->action[id / 32] >> (id % 32)) & 1; }

// A rule's low and high bounds.
struct BITMATCH_ACL_BOUNDS {
    BITMATCH_ACL_KEY low;
    BITMATCH_ACL_KEY high;
};

// Widens r to whole digits below the highest digit in which its ends
// differ, so that the classifier can hold it as per-position ranges; true
// when that digit is not the lowest.
bool _bitmatch_acl_widen(GETOPT2_RANGE* r)
{
    for (uint32_t d = 16 / kBits - 1; d > 0; d--) {
        uint32_t shift = d * kBits;
        if (((r->low ^ r->high) >> shift) & kDigitMask) {
            uint32_t below = (1u << shift) - 1;
            r->low &= ~below;
            r->high |= below;
            return true;
        }
    }
    return false;
}

void _bitmatch_acl_port_bounds(const char* name, GETOPT2_RANGE r, uint16_t* low, uint16_t* high)
{
    if (_bitmatch_acl_widen(&r)) {
        printf("%s range expand to %u-%u\n", name, r.low, r.high);
    }
    *low = (uint16_t)r.low;
    *high = r.high == 0 ? 0xFFFF : (uint16_t)r.high;
}

void _bitmatch_acl_addr_bounds(const IP_PREFIX& p, uint32_t* low, uint32_t* high)
{
    uint32_t mask = ACL_PrefixMask(p.len);
    *low = p.addr & mask;
    *high = p.addr | ~mask;
}

// The bounds of a checked rule; prints the widened port ranges.
BITMATCH_ACL_BOUNDS _bitmatch_acl_bounds(const ACL_MATCH& m)
{
    BITMATCH_ACL_BOUNDS b;
    uint32_t sip_low, sip_high, dip_low, dip_high;
    uint16_t sport_low, sport_high, dport_low, dport_high;
    _bitmatch_acl_port_bounds("sport", m.sport, &sport_low, &sport_high);
    _bitmatch_acl_port_bounds("dport", m.dport, &dport_low, &dport_high);
    _bitmatch_acl_addr_bounds(m.sip, &sip_low, &sip_high);
    _bitmatch_acl_addr_bounds(m.dip, &dip_low, &dip_high);
    uint8_t protocol = (uint8_t)m.protocol;
    b.low = {sip_low, dip_low, sport_low, dport_low, protocol};
    b.high = {sip_high, dip_high, sport_high, dport_high, protocol == 0 ? (uint8_t)255 : protocol};
    return b;
}

uint8_t _bitmatch_acl_digit(const BITMATCH_ACL_KEY& key, uint32_t i)
{
    const uint8_t* bytes = (const uint8_t*)&key;
    uint32_t bit = i * kBits;
    return (uint8_t)((bytes[bit / 8] >> (bit % 8)) & kDigitMask);
}

void _bitmatch_acl_store(BITMATCH_ACL_TBL* t, uint32_t id, const BITMATCH_ACL_BOUNDS& b, uint32_t action)
{
    BITMATCH bm = _bitmatch_acl_classifier(t);
    for (uint32_t i = 0; i < kPositions; i++) {
        BITMATCH_SetRange(&bm, i, _bitmatch_acl_digit(b.low, i), _bitmatch_acl_digit(b.high, i), id);
    }
    if ((action & 0xFF) != 0) {
        t->action[id / 32] |= 1u << (id % 32);
    } else {
        t->action[id / 32] &= ~(1u << (id % 32));
    }
}

int _bitmatch_acl_update_map(int fd, const BITMATCH_ACL_TBL* t)
{
    uint32_t key = 0;
    if (TOOL_Write(fd, &key, t) < 0) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "_bitmatch_acl_update_map", 105);
        return ERR_ERROR;
    }
    return 0;
}

// Prints rule id; -1 with nothing printed when the rule is set nowhere.
int _bitmatch_acl_print_rule(const BITMATCH_ACL_TBL* t, uint32_t id)
{
    BITMATCH bm = _bitmatch_acl_classifier(t);
    BITMATCH_ACL_KEY low, high;
    if (BITMATCH_GetRule(&bm, id, &low, &high) != 0) {
        return ERR_ERROR;
    }
    ACL_RULE_TEXT r;
    r.id = id;
    r.drop = _bitmatch_acl_drops(t, id);
    r.protocol = low.protocol;
    r.sip = {low.sip, ~(low.sip ^ high.sip)};
    r.dip = {low.dip, ~(low.dip ^ high.dip)};
    r.sport = {!(low.sport == 0 && high.sport == 0xFFFF), low.sport, high.sport};
    r.dport = {!(low.dport == 0 && high.dport == 0xFFFF), low.dport, high.dport};
    ACL_PrintRule(&r);
    return 0;
}

int _bitmatch_acl_cmd_add(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    uint32_t action = 0;
    ACL_MATCH match = {};
    if (ACL_ParseRule(argc, argv, &instance, nullptr, &action, "0:pass,1:drop", &match) != 0) {
        return ERR_ERROR;
    }
    BitmatchCmd cmd(instance);
    if (cmd.rc != 0) {
        return cmd.rc;
    }
    BITMATCH_ACL_BOUNDS bounds = _bitmatch_acl_bounds(match);
    int rc = ACL_ReadTable(cmd.map.fd, kMap, cmd.t);
    if (rc != 0) {
        return rc;
    }
    uint32_t used[kRules / 32];
    BITMATCH bm = _bitmatch_acl_classifier(cmd.t);
    BITMATCH_GetUsedRules(&bm, used);
    int64_t id = BITS_FirstZero(used, kRules);
    if (id < 0) {
        fputs("Rule full \n", stderr);
        return ERR_OUT_OF_RANGE;
    }
    _bitmatch_acl_store(cmd.t, (uint32_t)id, bounds, action);
    return _bitmatch_acl_update_map(cmd.map.fd, cmd.t);
}

int _bitmatch_acl_cmd_set(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    uint32_t id = 0;
    uint32_t action = 0;
    ACL_MATCH match = {};
    if (ACL_ParseRule(argc, argv, &instance, &id, &action, "0:abondon,1:drop,2:pass", &match) != 0) {
        return ERR_ERROR;
    }
    BitmatchCmd cmd(instance);
    if (cmd.rc != 0) {
        return cmd.rc;
    }
    if (id >= kRules) {
        fprintf(stderr, "Rule id %u not exist \n", id);
        ERR_Set(ERR_OUT_OF_RANGE, nullptr, kModule, "_bitmatch_acl_set_rule", 227);
        return ERR_OUT_OF_RANGE;
    }
    BITMATCH_ACL_BOUNDS bounds = _bitmatch_acl_bounds(match);
    int rc = ACL_ReadTable(cmd.map.fd, kMap, cmd.t);
    if (rc != 0) {
        return rc;
    }
    BITMATCH bm = _bitmatch_acl_classifier(cmd.t);
    BITMATCH_DelRule(&bm, id);
    _bitmatch_acl_store(cmd.t, id, bounds, action);
    return _bitmatch_acl_update_map(cmd.map.fd, cmd.t);
}

int _bitmatch_acl_set_default(int argc, char** argv, bool drop)
{
    BitmatchCmd cmd(TOOL_ParseAndOpen(argc, argv, kMap));
    if (cmd.rc != 0) {
        return cmd.rc;
    }
    int rc = ACL_ReadTable(cmd.map.fd, kMap, cmd.t);
    if (rc != 0) {
        return rc;
    }
    cmd.t->flags = drop ? cmd.t->flags | kDefaultDrop : cmd.t->flags & ~kDefaultDrop;
    return _bitmatch_acl_update_map(cmd.map.fd, cmd.t);
}

int _bitmatch_acl_cmd_default_pass(int argc, char** argv, void*)
{
    return _bitmatch_acl_set_default(argc, argv, false);
}

int _bitmatch_acl_cmd_default_drop(int argc, char** argv, void*)
{
    return _bitmatch_acl_set_default(argc, argv, true);
}

int _bitmatch_acl_show_all(const BITMATCH_ACL_TBL* t)
{
    uint32_t used[kRules / 32];
    BITMATCH bm = _bitmatch_acl_classifier(t);
    BITMATCH_GetUsedRules(&bm, used);
    for (int64_t id = BITS_NextSetFrom(used, kRules, 0); id >= 0; id = BITS_NextSet(used, kRules, id)) {
        _bitmatch_acl_print_rule(t, (uint32_t)id);
    }
    printf("%s\n", (t->flags & kDefaultDrop) ? "default drop" : "default pass");
    return 0;
}

int _bitmatch_acl_cmd_show(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    uint32_t id = 0xFFFFFFFF;   // read as signed: -1, every rule
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance),
        {'o', 'i', "id", GETOPT2_V_U32, &id, "rule id", 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return ERR_ERROR;
    }
    BitmatchCmd cmd(instance);
    if (cmd.rc != 0) {
        return cmd.rc;
    }
    int32_t sid = (int32_t)id;
    if (sid > (int32_t)kRules - 1) {
        printf("rule id %d not exist \n", sid);
        return ERR_ERROR;
    }
    int rc = ACL_ReadTable(cmd.map.fd, kMap, cmd.t);
    if (rc != 0) {
        return rc;
    }
    return sid < 0 ? _bitmatch_acl_show_all(cmd.t) : _bitmatch_acl_print_rule(cmd.t, (uint32_t)sid);
}

int _bitmatch_acl_cmd_delete(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    uint32_t id = 0;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance),
        {'O', 'i', "id", GETOPT2_V_U32, &id, "rule id", 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return ERR_ERROR;
    }
    BitmatchCmd cmd(instance);
    if (cmd.rc != 0) {
        return cmd.rc;
    }
    if (id >= kRules) {
        fprintf(stderr, "Rule id %u not exist", id);
        return ERR_ERROR;
    }
    int rc = ACL_ReadTable(cmd.map.fd, kMap, cmd.t);
    if (rc != 0) {
        return rc;
    }
    BITMATCH bm = _bitmatch_acl_classifier(cmd.t);
    BITMATCH_DelRule(&bm, id);
    return _bitmatch_acl_update_map(cmd.map.fd, cmd.t);
}

int _bitmatch_acl_cmd_clear(int argc, char** argv, void*)
{
    BitmatchCmd cmd(TOOL_ParseAndOpen(argc, argv, kMap));
    if (cmd.rc != 0) {
        return cmd.rc;
    }
    return _bitmatch_acl_update_map(cmd.map.fd, cmd.t);
}

constexpr GETOPT2_CMD bitmatch_acl_cmd_table[] = {
    {"add", _bitmatch_acl_cmd_add, "add ip acl rule"},
    {"set", _bitmatch_acl_cmd_set, "set ip acl rule"},
    {"default pass", _bitmatch_acl_cmd_default_pass, "set default pass"},
    {"default drop", _bitmatch_acl_cmd_default_drop, "set default drop"},
    {"show", _bitmatch_acl_cmd_show, "show ip acl rule"},
    {"delete", _bitmatch_acl_cmd_delete, "delete ip acl rule"},
    {"clear", _bitmatch_acl_cmd_clear, "delete all ip acl rule"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv)
{
    return getopt2_RunCmd(bitmatch_acl_cmd_table, argc, argv, nullptr);
}
