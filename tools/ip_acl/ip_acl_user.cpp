// tarn_ipacl: the linear IPv4 access list of a gateway instance. An
// ordered table of up to 256 rules, each a source and destination prefix,
// port ranges and a protocol with a pass or drop action, plus a default
// action; a rule's id is its place in the table, so deleting one moves the
// later ones down. The data plane counts hits per rule in a second map,
// which this tool only reads.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "acl_ip_utl.h"
#include "err_utl.h"
#include "getopt2_utl.h"
#include "tool_frame.h"

static constexpr char kModule[] = "ip_acl_user";

namespace {

constexpr uint32_t kMaxRules = 256;

struct ACL_RULE {
    uint8_t action;        // 0 pass, any other value drop
    uint8_t protocol;      // 0: every protocol
    uint16_t sport_low;    // host order; 0-0 when not given
    uint16_t sport_high;
    uint16_t dport_low;
    uint16_t dport_high;
    uint16_t zero;
    uint32_t smask;        // network order; 0: every source
    uint32_t dmask;
    uint32_t sip;          // network order, masked to its prefix
    uint32_t dip;
};
static_assert(sizeof(ACL_RULE) == 28);
static_assert(offsetof(ACL_RULE, action) == 0);
static_assert(offsetof(ACL_RULE, protocol) == 1);
static_assert(offsetof(ACL_RULE, sport_low) == 2);
static_assert(offsetof(ACL_RULE, sport_high) == 4);
static_assert(offsetof(ACL_RULE, dport_low) == 6);
static_assert(offsetof(ACL_RULE, dport_high) == 8);
static_assert(offsetof(ACL_RULE, zero) == 10);
static_assert(offsetof(ACL_RULE, smask) == 12);
static_assert(offsetof(ACL_RULE, dmask) == 16);
static_assert(offsetof(ACL_RULE, sip) == 20);
static_assert(offsetof(ACL_RULE, dip) == 24);

// The value of g_tarn_ipacl_tbl under key 0.
struct ACL_TBL {
    uint32_t count;             // rules in use; another writer may store any number
    uint32_t flags;             // bit 0: default action drop; other bits kept
    ACL_RULE rules[kMaxRules];  // entries at and beyond count are not meaningful
};
static_assert(sizeof(ACL_TBL) == 7176);
static_assert(offsetof(ACL_TBL, count) == 0);
static_assert(offsetof(ACL_TBL, flags) == 4);
static_assert(offsetof(ACL_TBL, rules) == 8);

// The value of g_tarn_ipacl_statistics under key 0, written by the data plane.
struct ACL_STATISTICS {
    uint64_t default_hits;
    uint64_t rule_hits[kMaxRules];
};
static_assert(sizeof(ACL_STATISTICS) == 2056);
static_assert(offsetof(ACL_STATISTICS, default_hits) == 0);
static_assert(offsetof(ACL_STATISTICS, rule_hits) == 8);

constexpr uint32_t kDefaultDrop = 1;
constexpr TOOL_MAP kTableMap = {"g_tarn_ipacl_tbl", sizeof(uint32_t), sizeof(ACL_TBL), TOOL_KINDS_RECORD};
constexpr TOOL_MAP kStatsMap = {"g_tarn_ipacl_statistics", sizeof(uint32_t), sizeof(ACL_STATISTICS), TOOL_KINDS_RECORD};

// The number of rules as every use takes it: a stored count beyond the
// table (written by another party) is held at 256, so that nothing is read
// or written past the last entry.
uint32_t _acl_count(const ACL_TBL* t) { return t->count > kMaxRules ? kMaxRules : t->count; }

ACL_RULE _acl_build_rule(uint32_t action, const ACL_MATCH& m)
{
    ACL_RULE r;
    memset(&r, 0, sizeof(r));
    r.action = (uint8_t)action;
    r.protocol = (uint8_t)m.protocol;
    r.sport_low = (uint16_t)m.sport.low;
    r.sport_high = (uint16_t)m.sport.high;
    r.dport_low = (uint16_t)m.dport.low;
    r.dport_high = (uint16_t)m.dport.high;
    r.smask = htonl(ACL_PrefixMask(m.sip.len));
    r.dmask = htonl(ACL_PrefixMask(m.dip.len));
    r.sip = htonl(m.sip.addr);
    r.dip = htonl(m.dip.addr);
    return r;
}

int _acl_update_map(int fd, ACL_TBL* t)
{
    uint32_t key = 0;
    t->count = _acl_count(t);
    if (TOOL_Write(fd, &key, t) < 0) {
        ERR_Set(ERR_ERROR, nullptr, kModule, "_acl_update_map", 39);
        return ERR_ERROR;
    }
    return 0;
}

void _acl_print_rule(const ACL_TBL* t, uint32_t i)
{
    const ACL_RULE& r = t->rules[i];
    ACL_RULE_TEXT text;
    text.id = i;
    text.drop = r.action != 0;
    text.protocol = r.protocol;
    text.sip = {ntohl(r.sip), ntohl(r.smask)};
    text.dip = {ntohl(r.dip), ntohl(r.dmask)};
    text.sport = {r.sport_high != 0, r.sport_low, r.sport_high};
    text.dport = {r.dport_high != 0, r.dport_low, r.dport_high};
    ACL_PrintRule(&text);
}

// The rule-id message of "set", with its error record at line.
int _acl_set_no_rule(int32_t id, int line)
{
    fprintf(stderr, "Rule id %d not exist \n", id);
    ERR_Set(ERR_OUT_OF_RANGE, nullptr, kModule, "_acl_set_rule", line);
    return ERR_OUT_OF_RANGE;
}

int _acl_cmd_add(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    uint32_t action = 0;
    ACL_MATCH match = {};
    if (ACL_ParseRule(argc, argv, &instance, nullptr, &action, "0:pass,1:drop", &match) != 0) {
        return ERR_ERROR;
    }
    TOOL_FD map(TOOL_OpenMap(instance, kTableMap));
    if (map.fd < 0) {
        return map.fd;
    }
    ACL_TBL t;
    int rc = ACL_ReadTable(map.fd, kTableMap, &t);
    if (rc != 0) {
        return rc;
    }
    uint32_t n = _acl_count(&t);
    if (n >= kMaxRules) {
        fputs("Rule full \n", stderr);
        ERR_Set(ERR_OUT_OF_RANGE, nullptr, kModule, "_acl_add_rule", 54);
        return ERR_OUT_OF_RANGE;
    }
    t.rules[n] = _acl_build_rule(action, match);
    t.count = n + 1;
    return _acl_update_map(map.fd, &t);
}

int _acl_cmd_set(int argc, char** argv, void*)
{
    const char* instance = nullptr;
    uint32_t rule_id = 0;
    uint32_t action = 0;
    ACL_MATCH match = {};
    if (ACL_ParseRule(argc, argv, &instance, &rule_id, &action, "0:pass,1:drop", &match) != 0) {
        return ERR_ERROR;
    }
    TOOL_FD map(TOOL_OpenMap(instance, kTableMap));
    if (map.fd < 0) {
        return map.fd;
    }
    int32_t id = (int32_t)rule_id;
    if (id < 0) {
        return _acl_set_no_rule(id, 118);
    }
    ACL_TBL t;
    int rc = ACL_ReadTable(map.fd, kTableMap, &t);
    if (rc != 0) {
        return rc;
    }
    if ((uint32_t)id >= _acl_count(&t)) {
        return _acl_set_no_rule(id, 125);
    }
    t.rules[id] = _acl_build_rule(action, match);
    return _acl_update_map(map.fd, &t);
}

int _acl_set_default(int argc, char** argv, bool drop)
{
    TOOL_FD map(TOOL_ParseAndOpen(argc, argv, kTableMap));
    if (map.fd < 0) {
        return map.fd;
    }
    ACL_TBL t;
    int rc = ACL_ReadTable(map.fd, kTableMap, &t);
    if (rc != 0) {
        return rc;
    }
    t.flags = drop ? t.flags | kDefaultDrop : t.flags & ~kDefaultDrop;
    return _acl_update_map(map.fd, &t);
}

int _acl_cmd_default_pass(int argc, char** argv, void*) { return _acl_set_default(argc, argv, false); }

int _acl_cmd_default_drop(int argc, char** argv, void*) { return _acl_set_default(argc, argv, true); }

// Parses -n instance and -i id (presence 'O' required, 'o' optional) and
// opens the rule table. Returns the descriptor, or the failure.
int _acl_open_by_id(int argc, char** argv, uint8_t presence, uint32_t* rule_id)
{
    const char* instance = nullptr;
    GETOPT2_OPT opts[] = {
        TOOL_InstanceOpt(&instance),
        {presence, 'i', "id", GETOPT2_V_U32, rule_id, "rule id", 0},
        {},
    };
    if (TOOL_ParseOptions(argc, argv, opts) != 0) {
        return ERR_ERROR;
    }
    return TOOL_OpenMap(instance, kTableMap);
}

int _acl_cmd_show_rule(int argc, char** argv, void*)
{
    uint32_t rule_id = 0xFFFFFFFF;   // read as signed: -1, every rule
    TOOL_FD map(_acl_open_by_id(argc, argv, 'o', &rule_id));
    if (map.fd < 0) {
        return map.fd;
    }
    ACL_TBL t;
    int rc = ACL_ReadTable(map.fd, kTableMap, &t);
    if (rc != 0) {
        return rc;
    }
    int32_t id = (int32_t)rule_id;
    uint32_t n = _acl_count(&t);
    if (id >= 0) {
        if ((uint32_t)id >= n) {
            printf("rule id %d not exist \n", id);
            return ERR_ERROR;
        }
        _acl_print_rule(&t, (uint32_t)id);
        return 0;
    }
    printf("total num: %d\n", (int)n);
    for (uint32_t i = 0; i < n; i++) {
        _acl_print_rule(&t, i);
    }
    printf("%s\n", (t.flags & kDefaultDrop) ? "default drop" : "default pass");
    return 0;
}

int _acl_cmd_show_statistics(int argc, char** argv, void*)
{
    TOOL_FD map(TOOL_ParseAndOpen(argc, argv, kStatsMap));
    if (map.fd < 0) {
        return map.fd;
    }
    // Counters the data plane has not written yet are all zero.
    ACL_STATISTICS st;
    int rc = TOOL_ReadSingle(map.fd, kStatsMap, &st, "Can't get acl stattistics\n");
    if (rc != 0) {
        return rc;
    }
    for (uint32_t i = 0; i < kMaxRules; i++) {
        if (st.rule_hits[i] != 0) {
            printf("rule %u: %llu\n", i, (unsigned long long)st.rule_hits[i]);
        }
    }
    printf("rule default: %llu\n", (unsigned long long)st.default_hits);
    return 0;
}

int _acl_cmd_delete(int argc, char** argv, void*)
{
    uint32_t rule_id = 0;
    TOOL_FD map(_acl_open_by_id(argc, argv, 'O', &rule_id));
    if (map.fd < 0) {
        return map.fd;
    }
    int32_t id = (int32_t)rule_id;
    if (id < 0) {
        fprintf(stderr, "Rule id %d not exist", id);
        return ERR_ERROR;
    }
    ACL_TBL t;
    int rc = ACL_ReadTable(map.fd, kTableMap, &t);
    if (rc != 0) {
        return rc;
    }
    uint32_t n = _acl_count(&t);
    if ((uint32_t)id >= n) {
        printf("Rule id %d not exist \n", id);
        return ERR_ERROR;
    }
    // Later rules move down one place; the old last entry's bytes stay.
    memmove(&t.rules[id], &t.rules[id + 1], (n - (uint32_t)id - 1) * sizeof(ACL_RULE));
    t.count = n - 1;
    return _acl_update_map(map.fd, &t);
}

int _acl_cmd_clear(int argc, char** argv, void*)
{
    TOOL_FD map(TOOL_ParseAndOpen(argc, argv, kTableMap));
    if (map.fd < 0) {
        return map.fd;
    }
    ACL_TBL t;
    memset(&t, 0, sizeof(t));
    return _acl_update_map(map.fd, &t);
}

constexpr GETOPT2_CMD acl_cmd_table[] = {
    {"add", _acl_cmd_add, "add ip acl rule"},
    {"set", _acl_cmd_set, "set ip acl rule"},
    {"default pass", _acl_cmd_default_pass, "set default pass"},
    {"default drop", _acl_cmd_default_drop, "set default drop"},
    {"show rule", _acl_cmd_show_rule, "show ip acl rule"},
    {"show statistics", _acl_cmd_show_statistics, "show ip acl statistics"},
    {"delete", _acl_cmd_delete, "delete ip acl rule"},
    {"clear", _acl_cmd_clear, "delete all ip acl rule"},
    {nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv)
{
    return getopt2_RunCmd(acl_cmd_table, argc, argv, nullptr);
}
