// Input that a tool cannot store exactly, through the programs on real
// kernel maps: a number wider than its field, HEX or Bool text that is not
// one, a range or prefix cut short after its separator, a flow rule with an
// action that fails, and a map of a kind that cannot hold the records.
// Each is refused with the program's own message and a non-zero status, and
// every byte of the instance's maps stays as it was.
#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bpf_fixture.h"
#include "flow_match_fixture.h"
#include "golden.h"
#include "run_program.h"
#include "tool_steps.h"

using tarn_test::BpfInstance;
using tarn_test::Hex;
using tarn_test::RunProgram;
using tarn_test::RunResult;

namespace {

// The layout a map is pinned with; flags stay 0 unless a row sets BPF_F_NO_PREALLOC.
struct PinnedMap {
    std::string name;
    uint32_t type;
    uint32_t key;
    uint32_t value;
    uint32_t entries;
    uint32_t flags = 0;
};

// A program with the maps its commands use, and the commands that give
// those maps working contents first ("{I}": the instance).
struct Program {
    std::string tool;
    std::vector<PinnedMap> maps;
    // Seed commands run once, before any case. The refusal rows then check maps that have entries
    // to lose, not empty ones.
    std::vector<std::vector<std::string>> seed;
};

// One seeded instance per tool, shared by all of that tool's refusal rows. Every tool named in a
// row must be listed here, which the test asserts per row. The flowmatch config seed sets every
// match field to its widest hex value, so the later add and del rows may use all of those fields.
const std::vector<Program> kPrograms = {
    {"tarn_traffic_port", {{"g_tarn_traffic_port_rule", BPF_MAP_TYPE_HASH, 2, 4, 64}},
     {{"add", "rule", "-n", "{I}", "-p", "80", "-s", "1"}}},
    {"tarn_traffic_vni", {{"g_tarn_traffic_vni_rule", BPF_MAP_TYPE_HASH, 4, 4, 64}},
     {{"add", "rule", "-n", "{I}", "-v", "100", "-s", "1"}}},
    {"tarn_traffic_ip", {{"g_tarn_traffic_ip_rule", BPF_MAP_TYPE_HASH, 8, 4, 64}},
     {{"add", "rule", "-n", "{I}", "-a", "10.0.0.0/8", "-s", "1"}}},
    {"tarn_traffic_ip_proto", {{"g_tarn_traffic_ip_proto_rule", BPF_MAP_TYPE_HASH, 1, 4, 256}},
     {{"add", "rule", "-n", "{I}", "-p", "17"}}},
    {"tarn_flowmatch",
     {{flow_test::kCfgMap, BPF_MAP_TYPE_ARRAY, 4, (uint32_t)flow_test::kCfgSize, 1},
      {flow_test::kRuleMap, BPF_MAP_TYPE_HASH, (uint32_t)flow_test::kKeySize, (uint32_t)flow_test::kRuleSize, 64}},
     {{"config", "-n", "{I}", "--sport", "ffff", "--dport", "ffff", "--protocol", "ff", "--inner-sport", "ffff",
       "--inner-dport", "ffff", "--inner-protocol", "ff", "--vni", "ffffff"},
      {"add", "rule", "-n", "{I}", "--sport", "80", "--action", "pass"}}},
    {"tarn_dscp", {{"g_tarn_dscp_cfg", BPF_MAP_TYPE_ARRAY, 4, 2, 1}}, {{"set", "-n", "{I}", "-d", "2e", "-m", "fc"}}},
    {"tarn_halvo", {{"g_tarn_halvo_cfg", BPF_MAP_TYPE_ARRAY, 4, 4, 1}}, {{"config", "-n", "{I}", "-c", "yes"}}},
    {"tarn_ipacl",
     {{"g_tarn_ipacl_tbl", BPF_MAP_TYPE_ARRAY, 4, 7176, 1}, {"g_tarn_ipacl_statistics", BPF_MAP_TYPE_ARRAY, 4, 2056, 1}},
     {{"add", "-n", "{I}", "-a", "1", "-p", "80"}}},
    {"tarn_ipacl_bitmatch4", {{"g_tarn_ipacl_bitmatch4_tbl", BPF_MAP_TYPE_ARRAY, 4, 53384, 1}},
     {{"add", "-n", "{I}", "-a", "1", "-p", "80"}}},
};

// Creates and pins the maps in the instance.
void PinMaps(BpfInstance* inst, const std::vector<PinnedMap>& maps)
{
    // A failed ASSERT here records the failure and returns from PinMaps only; the caller goes on.
    for (const PinnedMap& m : maps) {
        ASSERT_GE(inst->CreateMap(m.name, m.type, m.key, m.value, m.entries, m.flags), 0) << m.name;
    }
}

// Only an argument that is exactly "{I}" is replaced, so a form like "--instance={I}" would pass
// through as is. Every argument list in this file gives the instance as a separate word after -n.
std::vector<std::string> With(std::vector<std::string> args, const std::string& instance)
{
    for (auto& a : args) {
        a = a == "{I}" ? instance : a;
    }
    return args;
}

// head is taken by value, so the caller's vector is not changed; the result is head followed by
// tail.
std::vector<std::string> Join(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Every entry of every map of the instance, as hex.
std::string Dump(const BpfInstance& inst, const std::vector<PinnedMap>& maps)
{
    // One line per map, as "name: key=value ...". A map with no entries still yields its "name:"
    // line, so a removed map would change the text as well.
    std::string s;
    for (const PinnedMap& m : maps) {
        s += m.name + ":";
        for (const auto& [key, value] : inst.Entries(m.name)) {
            s += " " + key + "=" + value;
        }
        s += "\n";
    }
    return s;
}

// E.g. Repeat("pass;", 1000) gives 5000 characters naming 1000 pass actions.
std::string Repeat(const std::string& s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++) {
        r += s;
    }
    return r;
}

// Stands for the usage of the command, which it prints for any option it
// cannot parse.
const std::string kUsage = "(usage)";

// The action listing that flowmatch prints when --action names no action it knows, as with "txx"
// or with 1000 actions in a row.
const std::string kAllActions = flow_test::Commands(
    {{"pass", "pass pkt"}, {"drop", "drop pkt"}, {"tx", "send pkt back"}, {"redirect", "redirect pkt"},
     {"swap-mac", "swap mac"}, {"swap-ip", "swap ip"}, {"swap-port", "swap port"}, {"goto", "goto next"},
     {"save-meta", "save meta"}, {"set-tun", "set tunnel"}, {"set-tun-by-meta", "set tunnel by meta info"},
     {"unset-tun", "unset tunnel"}, {"set-dscp", "set dscp"}});

// The usage texts of two actions with options, and a set-tun action
// without its VNI and destination port.
const std::string kDscpActionUsage =
    "Command: [Options]\r\nOptions:\r\n * -d --dscp HEX                    dscp, hex format, eg: fe\r\n"
    "   -m --mask HEX                    dscp mask, dft: ff\r\n\r\n";
// The set-tun usage, printed when one of its values does not fit, such as a VNI of 16777216 or a
// destination port of 65536.
const std::string kSetTunUsage =
    "Command: [Options]\r\nOptions:\r\n *    --enc-type U32                enc type, vxlan:1, geneve:2\r\n"
    " *    --sip IPv4                    tun sip\r\n *    --dip IPv4                    tun dip\r\n"
    " *    --vni U32                     vni\r\n      --sport U32                   tun src port\r\n"
    " *    --dport U32                   tun dst port\r\n *    --smac MAC                    tun src mac\r\n"
    " *    --dmac MAC                    tun src mac\r\n      --inner-smac MAC              inner src mac\r\n"
    "      --inner-dmac MAC              inner src mac\r\n\r\n";
// A set-tun action with every required option but --vni and --dport, which the rows append with
// one of them out of range.
const std::string kSetTun =
    "set-tun --enc-type 2 --sip 1.1.1.1 --dip 2.2.2.2 --smac 00:11:22:33:44:55 --dmac 00:11:22:33:44:55";

}  // namespace

// Each row runs one command on its tool's shared, seeded instance. It must exit with 255, print
// exactly the expected text, and leave every entry of that tool's maps as it was.
TEST(ToolInput, ValuesAToolCannotStoreExactlyAreRefused)
{
    TARN_REQUIRE_BPF();
    struct Case {
        const char* tool;
        std::vector<std::string> cmd;    // command words
        std::vector<std::string> opts;   // after the instance option
        std::string out;                 // kUsage: the command's usage
        std::string err;
    };
    const std::vector<std::string> kAdd = {"add", "rule"};
    // Decimal fields go one past their width: 65536 is one past 65535, and 16777216 is 2^24. The
    // flowmatch config values are hex, so "10000" is one past ffff and "100" is one past ff. Only
    // the protocol row of tarn_traffic_ip_proto has its own stderr message and no usage. An "-o"
    // value of "1- " has a trailing space after its separator.
    const std::vector<Case> kCases = {
        // numbers wider than their field
        {"tarn_traffic_port", kAdd, {"-p", "70000", "-s", "1"}, kUsage, ""},
        {"tarn_traffic_port", kAdd, {"-p", "65536", "-s", "1"}, kUsage, ""},
        {"tarn_traffic_port", kAdd, {"-p", "-1", "-s", "1"}, kUsage, ""},
        {"tarn_traffic_vni", kAdd, {"-v", "16777216", "-s", "1"}, kUsage, ""},
        {"tarn_traffic_vni", kAdd, {"--vni=-1", "-s", "1"}, kUsage, ""},
        {"tarn_traffic_ip_proto", kAdd, {"-p", "300"}, "", "Error protocol 300 \r\n"},
        {"tarn_flowmatch", kAdd, {"--sport", "70000"}, kUsage, ""},
        {"tarn_flowmatch", kAdd, {"--dport", "65536"}, kUsage, ""},
        {"tarn_flowmatch", kAdd, {"--protocol", "300"}, kUsage, ""},
        {"tarn_flowmatch", kAdd, {"--inner-sport", "70000"}, kUsage, ""},
        {"tarn_flowmatch", kAdd, {"--inner-dport", "-1"}, kUsage, ""},
        {"tarn_flowmatch", kAdd, {"--inner-protocol", "256"}, kUsage, ""},
        {"tarn_flowmatch", kAdd, {"--vni", "16777216"}, kUsage, ""},
        {"tarn_flowmatch", {"del", "rule"}, {"--sport", "65616"}, kUsage, ""},
        {"tarn_flowmatch", {"config"}, {"--sport", "10000"}, kUsage, ""},
        {"tarn_flowmatch", {"config"}, {"--protocol", "100"}, kUsage, ""},
        {"tarn_flowmatch", {"config"}, {"--inner-protocol", "1ff"}, kUsage, ""},
        {"tarn_flowmatch", {"config"}, {"--vni", "1ffffff"}, kUsage, ""},
        {"tarn_dscp", {"set"}, {"-d", "100"}, kUsage, ""},
        {"tarn_dscp", {"set"}, {"--dscp", "1fe"}, kUsage, ""},
        {"tarn_dscp", {"set"}, {"-d", "2e", "-m", "100"}, kUsage, ""},
        // HEX text without hex digits, or with more after them
        {"tarn_dscp", {"set"}, {"-d", "zz"}, kUsage, ""},
        {"tarn_dscp", {"set"}, {"-d", ""}, kUsage, ""},
        {"tarn_dscp", {"set"}, {"-d", "0x"}, kUsage, ""},
        {"tarn_dscp", {"set"}, {"-d", "2eh"}, kUsage, ""},
        {"tarn_dscp", {"set"}, {"-d", "-1"}, kUsage, ""},
        {"tarn_flowmatch", {"config"}, {"--dport", "ffffg"}, kUsage, ""},
        {"tarn_flowmatch", {"config"}, {"--inner-sport", ""}, kUsage, ""},
        // Bool words other than 1/0, true/false, yes/no
        {"tarn_halvo", {"config"}, {"-c", "abc"}, kUsage, ""},
        {"tarn_halvo", {"config"}, {"-c", "on"}, kUsage, ""},
        {"tarn_halvo", {"config"}, {"--checksum-offload=2"}, kUsage, ""},
        {"tarn_halvo", {"config"}, {"-c", ""}, kUsage, ""},
        // a range or a prefix cut short after its separator
        {"tarn_ipacl", {"add"}, {"-a", "0", "-p", "1-"}, kUsage, ""},
        {"tarn_ipacl", {"add"}, {"-a", "0", "--dport", "80/"}, kUsage, ""},
        {"tarn_ipacl", {"add"}, {"-a", "0", "-s", "1.2.3.4/"}, kUsage, ""},
        {"tarn_ipacl_bitmatch4", {"add"}, {"-a", "0", "-o", "1- "}, kUsage, ""},
        {"tarn_ipacl_bitmatch4", {"add"}, {"-a", "0", "-d", "10.0.0.0/"}, kUsage, ""},
        {"tarn_traffic_ip", kAdd, {"-a", "1.2.3.4/", "-s", "2"}, kUsage, ""},
        // flow actions that name no action or do not parse
        {"tarn_flowmatch", kAdd, {"--action", "txx"}, kAllActions, ""},
        {"tarn_flowmatch", kAdd, {"--action", "pass;redirect"}, "Command:  ifindex\r\n ifindex: ifindex\r\n\r\n", ""},
        {"tarn_flowmatch", kAdd, {"--action", Repeat("pass;", 1000)}, kAllActions, ""},
        // numbers wider than the fields of an action's parameters
        {"tarn_flowmatch", kAdd, {"--action", "set-dscp -d 1ff"}, kDscpActionUsage, ""},
        {"tarn_flowmatch", kAdd, {"--action", "set-dscp -d 2e -m 100"}, kDscpActionUsage, ""},
        {"tarn_flowmatch", kAdd, {"--action", kSetTun + " --vni 16777216 --dport 6081"}, kSetTunUsage, ""},
        {"tarn_flowmatch", kAdd, {"--action", kSetTun + " --vni 7 --dport 65536"}, kSetTunUsage, ""},
        {"tarn_flowmatch", kAdd, {"--action", "redirect 4294967296"}, "Command:  ifindex\r\n ifindex: ifindex\r\n\r\n", ""},
    };

    // Both maps are keyed by tool name. The pointers point into kPrograms, which lives as long as
    // the test, so they stay valid.
    std::map<std::string, const Program*> programs;
    std::map<std::string, std::unique_ptr<BpfInstance>> instances;
    for (const Program& p : kPrograms) {
        // Each instance is created once and kept until the test ends, so all rows of a tool see
        // the same seeded maps.
        auto inst = std::make_unique<BpfInstance>();
        PinMaps(inst.get(), p.maps);
        for (const auto& seed : p.seed) {
            RunResult r = RunProgram(p.tool, With(seed, inst->name()));
            // A seed that fails would leave the maps without the contents the rows depend on, so
            // the test stops there.
            ASSERT_EQ(r.status, 0) << p.tool << " " << r.out << r.err;
        }
        programs[p.tool] = &p;
        instances[p.tool] = std::move(inst);
    }
    for (const auto& c : kCases) {
        std::string trace = c.tool;
        for (const auto& w : Join(c.cmd, c.opts)) {
            // Each word is cut to 40 characters, so the 5000-character action does not flood the
            // trace.
            trace += " '" + w.substr(0, 40) + "'";
        }
        SCOPED_TRACE(trace);
        ASSERT_TRUE(programs.count(c.tool));
        const BpfInstance& inst = *instances[c.tool];
        const std::vector<PinnedMap>& maps = programs[c.tool]->maps;
        // Taken before the usage run below, so the final check also covers the run with the
        // unknown option.
        const std::string before = Dump(inst, maps);
        std::string out = c.out;
        if (out == kUsage) {
            // The placeholder is resolved by running the same command with an option no command
            // knows, which prints that command's usage. The "Command: " check makes sure that
            // output really is usage text before it is used as the expectation.
            out = RunProgram(c.tool, Join(c.cmd, {"-n", inst.name(), "--no-such-option"})).out;
            ASSERT_EQ(out.compare(0, 9, "Command: "), 0) << out;
        }
        // The instance option always comes right after the command words, and the row's options
        // follow it.
        RunResult r = RunProgram(c.tool, Join(Join(c.cmd, {"-n", inst.name()}), c.opts));
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(Dump(inst, maps), before);
    }
}

// Values that fit their field are stored even when no documented meaning
// names them: the data plane may know them.
TEST(ToolInput, ValuesThatFitAreStoredAsGiven)
{
    // Each case gets its own unseeded instance, so the stored value comes only from this one
    // command.
    TARN_REQUIRE_BPF();
    struct Case {
        const char* tool;
        PinnedMap map;
        std::vector<std::string> args;
        std::string key;     // hex
        std::string value;   // hex
    };
    // 99 is stored as 63000000 (0x63, low byte first). "0XfF" with mask 0 gives ff00, so an
    // upper-case 0X prefix is accepted and a zero mask is stored. The vni key 16777215, which is
    // 2^24 - 1, fills three bytes of its 4-byte key as ffffff00. "-s -1" and 4294967295 both store
    // ffffffff. "TRUE" is stored as 1.
    const std::vector<Case> kCases = {
        {"tarn_setret", {"g_tarn_setret_cfg", BPF_MAP_TYPE_ARRAY, 4, 4, 1}, {"set", "-n", "{I}", "-a", "99"},
         "00000000", "63000000"},
        {"tarn_dscp", {"g_tarn_dscp_cfg", BPF_MAP_TYPE_ARRAY, 4, 2, 1}, {"set", "-n", "{I}", "-d", "0XfF", "-m", "0"},
         "00000000", "ff00"},
        {"tarn_traffic_port", {"g_tarn_traffic_port_rule", BPF_MAP_TYPE_HASH, 2, 4, 64},
         {"add", "rule", "-n", "{I}", "-p", "65535", "-s", "4294967295"}, "ffff", "ffffffff"},
        {"tarn_traffic_vni", {"g_tarn_traffic_vni_rule", BPF_MAP_TYPE_HASH, 4, 4, 64},
         {"add", "rule", "-n", "{I}", "-v", "16777215", "-s", "-1"}, "ffffff00", "ffffffff"},
        {"tarn_halvo", {"g_tarn_halvo_cfg", BPF_MAP_TYPE_ARRAY, 4, 4, 1}, {"config", "-n", "{I}", "-c", "TRUE"},
         "00000000", "01000000"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.tool);
        BpfInstance inst;
        PinMaps(&inst, {c.map});
        RunResult r = RunProgram(c.tool, With(c.args, inst.name()));
        // Success must be silent on both stdout and stderr.
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(r.status, 0);
        // The key is given as hex in the row and turned back into bytes for the lookup.
        EXPECT_EQ(Hex(inst.Value(c.map.name, tarn_test::FromHex(c.key).data())), c.value);
    }
}

// A map of the module's name of a kind the tool cannot work with: values
// per CPU, prefix keys where the tool writes exact ones (or the reverse),
// an array where the tool deletes entries, or a kind without keyed values.
// Refused before any read or write, like a map of another size.
TEST(ToolInput, MapsOfAKindTheToolCannotUseAreRefused)
{
    TARN_REQUIRE_BPF();
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        std::vector<PinnedMap> maps;   // the first is of the wrong kind
        std::string info;              // the record's text after the map's name
    };
    // The correct config map is pinned next to the wrong rule map, so the flowmatch add row gets
    // past the config map and reaches the check on the rule map.
    const PinnedMap kFlowCfg = {flow_test::kCfgMap, BPF_MAP_TYPE_ARRAY, 4, (uint32_t)flow_test::kCfgSize, 1};
    // The numbers are the kernel's bpf_map_type values, 1 for hash and 2 for array. A single
    // record may sit in either, while maps of many entries must be a hash.
    const std::string kNotRecord = "expected type 1 or 2";
    const std::string kNotEntries = "expected type 1";
    // Queue, stack and ring buffer maps have no keys, so they are created with key size 0. The
    // halvo "run" row pins an array under the halvo rules map name. Each expected text is what
    // follows the map's name in the error record.
    const std::vector<Case> kCases = {
        {"tarn_pps_limit", {"set", "-n", "{I}", "-l", "5"}, {{"g_tarn_pps_limit_cfg", BPF_MAP_TYPE_QUEUE, 0, 16, 1}},
         " has type 22, " + kNotRecord},
        {"tarn_dscp", {"set", "-n", "{I}", "-d", "2e"}, {{"g_tarn_dscp_cfg", BPF_MAP_TYPE_PERCPU_ARRAY, 4, 2, 1}},
         " is per-CPU (type 6), expected one value per key"},
        {"tarn_setret", {"show", "-n", "{I}"}, {{"g_tarn_setret_cfg", BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 1}},
         " has type 3, " + kNotRecord},
        {"tarn_lua", {"load", "file", "-n", "{I}", "-f", "/dev/null"},
         {{"g_tarn_lua_cfg", BPF_MAP_TYPE_LRU_HASH, 4, 4100, 1}}, " has type 9, " + kNotRecord},
        {"tarn_traffic_ip", {"add", "rule", "-n", "{I}", "-a", "10.0.0.0/8", "-s", "1"},
         {{"g_tarn_traffic_ip_rule", BPF_MAP_TYPE_LRU_HASH, 8, 4, 64}}, " has type 9, " + kNotEntries},
        {"tarn_traffic_vni", {"add", "rule", "-n", "{I}", "-v", "7", "-s", "1"},
         {{"g_tarn_traffic_vni_rule", BPF_MAP_TYPE_ARRAY, 4, 4, 64}}, " has type 2, " + kNotEntries},
        {"tarn_traffic_port", {"show", "rule", "-n", "{I}"},
         {{"g_tarn_traffic_port_rule", BPF_MAP_TYPE_PERCPU_HASH, 2, 4, 64}},
         " is per-CPU (type 5), expected one value per key"},
        {"tarn_urlfilter", {"add", "-n", "{I}", "-l", "w", "-H", "*.example.com"},
         {{"g_tarn_urlfilter_white_tbl", BPF_MAP_TYPE_HASH, 260, 4, 64}}, " has type 1, expected type 11"},
        {"tarn_urlfilter", {"show", "-n", "{I}", "-l", "b"}, {{"g_tarn_urlfilter_black_tbl", BPF_MAP_TYPE_HASH, 260, 4, 64}},
         " has type 1, expected type 11"},
        {"tarn_ipacl", {"add", "-n", "{I}", "-a", "1"}, {{"g_tarn_ipacl_tbl", BPF_MAP_TYPE_STACK, 0, 7176, 1}},
         " has type 23, " + kNotRecord},
        {"tarn_ipacl", {"show", "statistics", "-n", "{I}"},
         {{"g_tarn_ipacl_statistics", BPF_MAP_TYPE_RINGBUF, 0, 0, 4096}}, " has type 27, " + kNotRecord},
        {"tarn_ipacl_bitmatch4", {"add", "-n", "{I}", "-a", "1"},
         {{"g_tarn_ipacl_bitmatch4_tbl", BPF_MAP_TYPE_DEVMAP, 4, 4, 1}}, " has type 14, " + kNotRecord},
        {"tarn_flowmatch", {"config", "-n", "{I}", "--sport", "ffff"},
         {{flow_test::kCfgMap, BPF_MAP_TYPE_PERCPU_HASH, 4, (uint32_t)flow_test::kCfgSize, 1}},
         " is per-CPU (type 5), expected one value per key"},
        {"tarn_flowmatch", {"add", "rule", "-n", "{I}", "--action", "pass"},
         {{flow_test::kRuleMap, BPF_MAP_TYPE_LPM_TRIE, (uint32_t)flow_test::kKeySize, (uint32_t)flow_test::kRuleSize, 64,
           BPF_F_NO_PREALLOC},
          kFlowCfg},
         " has type 11, " + kNotEntries},
        {"tarn_flowmatch", {"del", "all-rule", "-n", "{I}"},
         {{flow_test::kRuleMap, BPF_MAP_TYPE_LRU_HASH, (uint32_t)flow_test::kKeySize, (uint32_t)flow_test::kRuleSize, 64}},
         " has type 9, " + kNotEntries},
        {"tarn_halvo", {"config", "-n", "{I}", "-c", "1"}, {{"g_tarn_halvo_cfg", BPF_MAP_TYPE_QUEUE, 0, 4, 1}},
         " has type 22, " + kNotRecord},
        {"tarn_halvo", {"run", "-n", "{I}", "-l", "127.0.0.1:1", "-t", "127.0.0.1:2"},
         {{"g_tarn_halvo_rules", BPF_MAP_TYPE_ARRAY, 4, 256, 64}}, " has type 2, " + kNotEntries},
    };
    for (const auto& c : kCases) {
        // Tool, command and the wrong map together name the row, since some tools appear more than
        // once.
        SCOPED_TRACE(std::string(c.tool) + " " + c.args[0] + " " + c.maps[0].name);
        BpfInstance inst;
        PinMaps(&inst, c.maps);
        const std::string before = Dump(inst, c.maps);
        RunResult r = RunProgram(c.tool, With(c.args, inst.name()));
        // 256 - 32 is 224, the same status the layout rows of the tool frame table expect.
        EXPECT_EQ(r.status, 256 - 32);
        EXPECT_EQ(r.out, "");
        // The full error line, with the instance and the map name, must appear somewhere in
        // stderr.
        const std::string info = "ErrInfo: Map " + inst.name() + ":" + c.maps[0].name + c.info + " \r\n";
        EXPECT_NE(r.err.find(info), std::string::npos) << r.err;
        // The first 19 characters are exactly "ErrCode: tool_frame", so the refusal comes from the
        // frame shared by the tools.
        EXPECT_EQ(r.err.compare(0, 19, "ErrCode: tool_frame"), 0) << r.err;
        // Refused before any read or write, so the wrong map, and the correct one pinned next to
        // it, keep every byte.
        EXPECT_EQ(Dump(inst, c.maps), before);
    }
}
