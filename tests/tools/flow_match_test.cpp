// tarn_flowmatch on real kernel maps: the configuration record
// FLOWMATCH_CFG {u64 flags, u32 encapsulation, 52-byte masks}, rule keys
// masked by it, "show config" and "show rule" lines that store the same
// bytes again, deletes, failures and every command's exact output.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "bpf_fixture.h"
#include "flow_match_fixture.h"
#include "run_program.h"
#include "tarntool_func.h"
#include "tool_steps.h"

using namespace flow_test;
using tarn_test::BpfInstance;
using tarn_test::Hex;
using tarn_test::RunProgram;
using tarn_test::RunResult;
using tarn_test::RunToolSteps;
using tarn_test::ToolStep;

namespace {

// Key offsets inside the configuration's masks start at 12.
constexpr size_t M = 12;

// One row per field option: the option column, whose '#' FieldUsage replaces with a type word, the
// help text used under "config" and the help text used under the rule commands.
struct FieldOpt {
    const char* column;
    const char* mask_help;
    const char* rule_help;
};

// The row order is the order in which both usages list the field options, after the instance line.
const FieldOpt kFieldOpts[] = {
    {"   --smac MAC", "smac mask", "smac"},
    {"   --dmac MAC", "dmac mask", "dmac"},
    {"   --sip IPv4", "sip mask", "sip"},
    {"   --dip IPv4", "dip mask", "dip"},
    {"   --sport #", "sport mask, hex format, eg:ffff", "sport"},
    {"   --dport #", "dport mask, hex format, eg:ffff", "dport"},
    {"   --protocol #", "protocol mask, hex format, eg:ff", "ip protocol"},
    {"   --inner-sip IPv4", "inner sip mask", "inner sip"},
    {"   --inner-dip IPv4", "inner dip mask", "inner dip"},
    {"   --inner-sport #", "inner sport mask, hex format, eg:ffff", "inner sport"},
    {"   --inner-dport #", "inner dport mask, hex format, eg:ffff", "inner dport"},
    {"   --inner-protocol #", "inner protocol mask, hex format, eg:ff", "inner ip protocol"},
    {"   --vni #", "vni, hex format, eg:ffffff", "vni"},
};

// Opt marks the instance option "* " as required and pads its column to 32 characters, so every
// usage begins with the same line.
const std::string kInstanceOpt = Opt(true, "-n --instance String ", "instance name");

// The usage of "config" (masks, numbers in HEX) or of the rule commands.
std::string FieldUsage(bool masks, const std::string& last)
{
    // Every usage below shares this header and the instance line; only the field help and the
    // final option differ.
    std::string s = "Command: [Options]\r\nOptions:\r\n" + kInstanceOpt;
    for (const FieldOpt& f : kFieldOpts) {
        std::string column = f.column;
        // Only numeric options carry '#'; the MAC and IPv4 columns keep their type words under
        // both usages.
        size_t hash = column.find('#');
        if (hash != std::string::npos) {
            // "config" takes masks in hex and the rule commands take numbers, so "   --sport #"
            // becomes "   --sport HEX" in one usage and "   --sport U32" in the other.
            column.replace(hash, 1, masks ? "HEX" : "U32");
        }
        // The trailing space matches the instance column, so Opt pads both kinds of column the
        // same way.
        s += Opt(false, column + " ", masks ? f.mask_help : f.rule_help);
    }
    // last is the command's final option line, which is empty for "del rule", and the bare CR LF
    // ends the usage.
    return s + last + "\r\n";
}

// Only "config" ends with --enc-type, after the thirteen mask lines.
const std::string kConfigUsage = FieldUsage(true, Opt(false, "   --enc-type U32 ", "enc type"));
// Only "add rule" ends with --action, so "del rule ... --action pass" in CommandListingAndUsage
// gets the delete usage.
const std::string kAddUsage =
    FieldUsage(false, Opt(false, "   --action String ",
                          "actions. @:ignore err. eg:'@save-meta enc-type vxlan;pass'"));
const std::string kDelUsage = FieldUsage(false, "");
// The usage of the commands whose only option is the instance: "show config", "show rule" and "del
// all-rule".
const std::string kInstanceUsage = "Command: [Options]\r\nOptions:\r\n" + kInstanceOpt + "\r\n";

// The expected stderr when the configuration cannot be read; the test compares it after
// WithoutLine has reduced the reporting line to "(N)".
const std::string kConfigDenied =
    "Can't get config\r\n"
    "ErrCode: flow_match_user(N):-1 \r\n"
    "ErrInfo: Can't read {I}:g_tarn_flowmatch_cfg key 0: Operation not permitted \r\n";

// The value of a rule added without --action: a count of 0 and every slot zero.
const std::string kZeroRule = Rule(0, {});

// head is taken by value and returned with tail appended, so a case's options follow the fixed
// command words.
std::vector<std::string> Args(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

// Each case resets the record to 0xee bytes, runs "config", and compares the whole record.
// Successful cases also compare "show config". Round-trip cases then reset the record again and
// run the printed line, which must store the same bytes.
TEST(FlowMatch, ConfigFlagBitsMasksAndTheLineThatWritesThemAgain)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    CreateMaps(&inst);
    // 128 hex 'e' characters, that is 64 bytes of 0xee: the bytes every refused case must leave
    // untouched.
    const std::string seeded(2 * kCfgSize, 'e');
    const std::string seeded_bytes = Record(kCfgSize, {{0, seeded}});

    struct Case {
        std::vector<std::string> options;
        std::string out, err;
        int status;
        std::string bytes;
        // For the case with no options, "show config" prints nothing, so there is no line to run
        // again and round_trip is false.
        const char* show;   // "show config" output; NULL where the command failed
        bool round_trip;    // the shown line writes the same bytes
    };
    // Bytes at offset 0 are the flags, the byte at 8 is the encapsulation, and masks start at M.
    // For example, "--sport ffff --dport ffff" stores flag byte 04 and ffffffff at M + 28 = 40.
    // "--enc-type 2" stores only 02 at offset 8, with no flag bit.
    const std::vector<Case> kCases = {
        // a new record from zero: nothing of the stored one is kept
        {{}, "", "", 0, Record(kCfgSize, {}), "", false},
        {{"--sport", "ffff", "--dport", "ffff"}, "", "", 0,
         Record(kCfgSize, {{0, "04"}, {M + 28, "ffffffff"}}), "config  --sport ffff --dport ffff\r\n", true},
        {{"--vni", "ffffff"}, "", "", 0, Record(kCfgSize, {{0, "08"}, {M + 48, "ffffff00"}}),
         "config  --vni ffffff\r\n", true},
        {{"--enc-type", "2"}, "", "", 0, Record(kCfgSize, {{8, "02"}}), "config  --enc-type 2\r\n", true},
        {{"--smac", "ff:ff:ff:ff:ff:ff", "--inner-dip", "255.255.0.0"}, "", "", 0,
         Record(kCfgSize, {{0, "11"}, {M + 6, "ffffffffffff"}, {M + 40, "ffff0000"}}),
         "config  --smac ff:ff:ff:ff:ff:ff --inner-dip 255.255.0.0\r\n", true},
        {{"--dmac", "00-00-00-00-00-01"}, "", "", 0, Record(kCfgSize, {{0, "01"}, {M + 5, "01"}}),
         "config  --dmac 00:00:00:00:00:01\r\n", true},
        {{"--inner-sport", "1"}, "", "", 0, Record(kCfgSize, {{0, "20"}, {M + 44, "0001"}}),
         "config  --inner-sport 1\r\n", true},
        {{"--inner-protocol", "0x1"}, "", "", 0, Record(kCfgSize, {{0, "10"}, {M + 32, "01"}}),
         "config  --inner-protocol 1\r\n", true},
        {{"--enc-type", "1", "--dmac", "ff:ff:ff:00:00:00", "--smac", "00:00:00:FF:FF:FF", "--sip",
          "255.255.255.0", "--dip", "255.0.0.0", "--sport", "ff00", "--dport", "ffff", "--protocol", "ff",
          "--inner-sip", "255.255.255.255", "--inner-dip", "255.255.0.0", "--inner-sport", "f",
          "--inner-dport", "0xffff", "--inner-protocol", "7f", "--vni", "abcdef"},
         "", "", 0,
         Record(kCfgSize, {{0, "3f"},
                           {8, "01"},
                           {M + 0, "ffffff000000"},
                           {M + 6, "000000ffffff"},
                           {M + 16, "ff"},
                           {M + 20, "ffffff00"},
                           {M + 24, "ff000000"},
                           {M + 28, "ff00ffff"},
                           {M + 32, "7f"},
                           {M + 36, "ffffffffffff0000"},
                           {M + 44, "000fffff"},
                           {M + 48, "abcdef"}}),
         "config  --enc-type 1 --vni abcdef --smac 00:00:00:ff:ff:ff --dmac ff:ff:ff:00:00:00"
         " --sip 255.255.255.0 --dip 255.0.0.0 --protocol ff --sport ff00 --dport ffff"
         " --inner-sip 255.255.255.255 --inner-dip 255.255.0.0 --inner-protocol 7f"
         " --inner-sport f --inner-dport ffff\r\n",
         true},
        // refused: nothing opened or written
        {{"--enc-type", "3"}, "", "enc-type error\r\n", 255, seeded_bytes, nullptr, false},
        {{"--enc-type", "-1"}, "", "enc-type error\r\n", 255, seeded_bytes, nullptr, false},
        {{"--smac", "00:11:22:33:44"}, kConfigUsage, "", 255, seeded_bytes, nullptr, false},
        {{"--sip", "10.1.2"}, kConfigUsage, "", 255, seeded_bytes, nullptr, false},
        {{"--rule"}, kConfigUsage, "", 255, seeded_bytes, nullptr, false},
        // a mask wider than its field is refused, not cut to its low bits
        {{"--protocol", "100"}, kConfigUsage, "", 255, seeded_bytes, nullptr, false},
        {{"--sport", "10000"}, kConfigUsage, "", 255, seeded_bytes, nullptr, false},
        {{"--vni", "1ffffff"}, kConfigUsage, "", 255, seeded_bytes, nullptr, false},
    };
    for (const auto& c : kCases) {
        // The trace names the failing case by its expected bytes.
        SCOPED_TRACE(c.bytes);
        std::vector<uint8_t> seed(kCfgSize, 0xee);
        // Resetting the seed before each case separates a rewrite from zero, which leaves no 0xee
        // byte, from a command that wrote nothing.
        ASSERT_EQ(inst.Update(kCfgMap, &kCfgKey, seed.data()), 0);
        // stdout, stderr and exit status must all match exactly; the refused cases exit 255.
        RunToolSteps(kTool, inst.name(), {{Args({"config", "-n", "{I}"}, c.options), c.out, c.err, c.status}});
        EXPECT_EQ(Hex(inst.Value(kCfgMap, &kCfgKey)), c.bytes);
        // After a failed command there is nothing new to show.
        if (!c.show) {
            continue;
        }
        RunToolSteps(kTool, inst.name(), {{{"show", "config", "-n", "{I}"}, c.show, "", 0}});
        if (c.round_trip) {
            // The seed is put back first, so bytes equal to c.bytes can only come from running the
            // shown line.
            ASSERT_EQ(inst.Update(kCfgMap, &kCfgKey, seed.data()), 0);
            // RunLine drops the CR LF and runs the line through /bin/sh, as an operator would
            // paste it.
            RunResult r = RunLine(c.show, inst.name());
            // A successful "config" prints nothing on either stream.
            EXPECT_EQ(r.out + r.err, "");
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(Hex(inst.Value(kCfgMap, &kCfgKey)), c.bytes);
        }
    }
}

// For each case, the masks are set, one rule is added, and the map must then hold exactly that
// rule. Its key is the rule's fields ANDed with the masks, at the mask offsets minus M. Deleting
// with the same options must then empty the map for the next case.
TEST(FlowMatch, KeysAreMaskedByTheConfiguration)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    CreateMaps(&inst);
    struct Case {
        std::vector<std::string> config;
        std::vector<std::string> rule;
        std::string key;
    };
    const std::vector<Case> kCases = {
        // no masks: every rule has the all-zero key
        {{}, {"--sip", "10.1.2.3", "--dport", "80", "--smac", "00:11:22:33:44:55", "--vni", "5"}, Record(kKeySize, {})},
        {{"--sip", "255.255.255.0"}, {"--sip", "10.1.2.3", "--dip", "10.9.9.9"}, Record(kKeySize, {{20, "0a010200"}})},
        {{"--sport", "ffff", "--dport", "ffff"}, {"--sport", "80"}, Record(kKeySize, {{28, "0050"}})},
        {{"--dip", "255.255.255.255", "--dport", "ffff"}, {"--dip", "10.0.0.1", "--dport", "4464"},
         Record(kKeySize, {{24, "0a000001"}, {30, "1170"}})},
        {{"--dmac", "ff:ff:ff:00:00:00", "--smac", "ff:ff:ff:ff:ff:ff"},
         {"--dmac", "11:22:33:44:55:66", "--smac", "aa:bb:cc:dd:ee:ff"},
         Record(kKeySize, {{0, "112233000000"}, {6, "aabbccddeeff"}})},
        {{"--protocol", "ff", "--inner-protocol", "f"}, {"--protocol", "44", "--inner-protocol", "17"},
         Record(kKeySize, {{16, "2c"}, {32, "01"}})},
        {{"--vni", "ffffff"}, {"--vni", "100"}, Record(kKeySize, {{48, "000064"}})},
        {{"--inner-sip", "255.255.255.255", "--inner-dip", "255.255.0.0", "--inner-sport", "ff00",
          "--inner-dport", "ffff"},
         {"--inner-sip", "192.168.1.2", "--inner-dip", "172.16.5.6", "--inner-sport", "4660", "--inner-dport",
          "65535", "--sip", "1.2.3.4"},
         Record(kKeySize, {{36, "c0a80102"}, {40, "ac100000"}, {44, "1200ffff"}})},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.key);
        // "config" builds the record from zero (see the first test), so each case's masks are
        // exactly its own.
        RunToolSteps(kTool, inst.name(),
                     {
                         {Args({"config", "-n", "{I}"}, c.config), "", "", 0},
                         {Args({"add", "rule", "-n", "{I}"}, c.rule), "", "", 0},
                     });
        // Rules returns a set, so a rule left over from an earlier case would also fail this
        // comparison.
        EXPECT_EQ(Rules(inst), std::set<std::string>{c.key + " " + Short(kZeroRule)});
        // the same options find the same key
        RunToolSteps(kTool, inst.name(), {{Args({"del", "rule", "-n", "{I}"}, c.rule), "", "", 0}});
        // The delete finds the key by masking the same options again; an empty set keeps the next
        // case starting from an empty map.
        EXPECT_EQ(Rules(inst), std::set<std::string>{});
    }
}

TEST(FlowMatch, RulesThatDifferOnlyInUnmaskedFieldsShareOneKey)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    CreateMaps(&inst);
    const std::string key = Record(kKeySize, {{20, "0a010200"}});
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"config", "-n", "{I}", "--sip", "255.255.255.0"}, "", "", 0},
                     {{"add", "rule", "-n", "{I}", "--sip", "10.1.2.3", "--action", "pass"}, "", "", 0},
                     {{"add", "rule", "-n", "{I}", "--sip", "10.1.2.99", "--dport", "80", "--action", "drop"}, "", "", 0},
                     {{"show", "rule", "-n", "{I}"}, "add rule  --sip 10.1.2.0 --action 'drop'\r\n", "", 0},
                 });
    // One action: the count is 1, and the single slot holds the word that "drop" stored.
    EXPECT_EQ(Rules(inst), std::set<std::string>{key + " " + Short(Rule(1, {Slot(4)}))});
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"del", "rule", "-n", "{I}", "--sip", "10.1.2.200"}, "", "", 0},
                     // a key that is not there: nothing printed, -ENOENT
                     {{"del", "rule", "-n", "{I}", "--sip", "10.1.2.200"}, "", "", 254},
                     {{"show", "rule", "-n", "{I}"}, "", "", 0},
                 });
    EXPECT_TRUE(Rules(inst).empty());
}

// Every rule is added, "show rule" is read back, all rules are deleted, and each printed line is
// run through the shell. The stored keys and values must come back identical, even where the
// printed action text differs from the typed one.
TEST(FlowMatch, ShownRulesStoreTheSameKeysAndValuesAgain)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    CreateMaps(&inst);
    RunToolSteps(kTool, inst.name(),
                 {{{"config", "-n", "{I}", "--enc-type", "1", "--smac", "ff:ff:ff:ff:ff:ff", "--dmac",
                    "ff:ff:ff:ff:ff:ff", "--sip", "255.255.255.255", "--dip", "255.255.255.0", "--sport", "ffff",
                    "--dport", "ffff", "--protocol", "ff", "--inner-sip", "255.255.255.255", "--inner-dip",
                    "255.255.255.255", "--inner-sport", "ffff", "--inner-dport", "ffff", "--inner-protocol", "ff",
                    "--vni", "ffffff"},
                   "", "", 0}});
    struct Case {
        std::vector<std::string> options;
        std::string line;
    };
    // The printed actions are rewritten: "-d 2e -m fc" becomes "--dscp 2e --mask fc", set-tun
    // options come back in a fixed order, and blank slots print as "none". The re-run must still
    // store the same bytes.
    const std::vector<Case> kRules = {
        {{"--sip", "10.1.2.3", "--action", "pass"}, "add rule  --sip 10.1.2.3 --action 'pass'\r\n"},
        {{"--dip", "10.1.2.3", "--dport", "4789", "--protocol", "17", "--vni", "100", "--action",
          "@save-meta --enc-type 1;pass"},
         "add rule  --dip 10.1.2.0 --protocol 17 --dport 4789 --vni 100 --action '@save-meta --enc-type 1;pass'\r\n"},
        {{"--smac", "00:11:22:33:44:55", "--dmac", "66:77:88:99:aa:bb", "--sport", "1234", "--action",
          "set-tun --enc-type 2 --sip 1.1.1.1 --dip 2.2.2.2 --vni 7 --dport 6081 --smac 00:11:22:33:44:55 "
          "--dmac 66:77:88:99:aa:bb;redirect 3"},
         "add rule  --smac 00:11:22:33:44:55 --dmac 66:77:88:99:aa:bb --sport 1234 --action 'set-tun --enc-type 2"
         " --vni 7 --smac 00:11:22:33:44:55 --dmac 66:77:88:99:aa:bb --sip 1.1.1.1 --dip 2.2.2.2 --dport 6081;"
         "redirect 3'\r\n"},
        {{"--inner-sip", "192.168.0.1", "--inner-dip", "192.168.0.2", "--inner-protocol", "6", "--inner-sport",
          "40000", "--inner-dport", "443", "--action", "swap-mac;swap-ip;swap-port;tx;@goto 4;set-dscp -d 2e -m fc"},
         "add rule  --inner-sip 192.168.0.1 --inner-dip 192.168.0.2 --inner-protocol 6 --inner-sport 40000"
         " --inner-dport 443 --action 'swap-mac;swap-ip;swap-port;tx;@goto 4;set-dscp --dscp 2e --mask fc'\r\n"},
        // empty slots come back as "none" and stay empty
        {{"--vni", "1", "--action", "unset-tun --enc-type 1;@drop; ;; @set-tun-by-meta;@none"},
         "add rule  --vni 1 --action 'unset-tun --enc-type 1;@drop;none;@set-tun-by-meta;@none'\r\n"},
        {{"--sport", "1"}, "add rule  --sport 1 --action ''\r\n"},
    };
    std::vector<std::string> expected;
    for (const auto& r : kRules) {
        // Only the status is checked here; the output is printed only when a command fails.
        RunResult add = RunProgram(kTool, Args({"add", "rule", "-n", inst.name()}, r.options));
        EXPECT_EQ(add.status, 0) << add.out << add.err;
        expected.push_back(r.line);
    }
    std::set<std::string> stored = Rules(inst);
    // Every rule has a distinct masked key, so none replaced another.
    ASSERT_EQ(stored.size(), kRules.size());

    RunResult show = RunProgram(kTool, {"show", "rule", "-n", inst.name()});
    EXPECT_EQ(show.status, 0);
    EXPECT_EQ(show.err, "");
    std::vector<std::string> lines = Lines(show.out);
    // Listing order follows the hash map's order, so both sides are sorted before comparing.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);

    // Clearing first means every rule found afterwards was written by the re-run lines.
    RunToolSteps(kTool, inst.name(), {{{"del", "all-rule", "-n", "{I}"}, "", "", 0}});
    ASSERT_TRUE(Rules(inst).empty());
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // Through the shell, the single-quoted action reaches the tool as one argument.
        EXPECT_EQ(RunLine(line, inst.name()).status, 0);
    }
    // Keys and full values, minus trailing zeros, must equal those of the first adds.
    EXPECT_EQ(Rules(inst), stored);
}

// Twenty rules with distinct dports under a ffff dport mask are removed by "del all-rule". A
// second "del all-rule" on the empty map still exits 0.
TEST(FlowMatch, DeleteAllRules)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    CreateMaps(&inst);
    RunToolSteps(kTool, inst.name(), {{{"config", "-n", "{I}", "--dport", "ffff"}, "", "", 0}});
    // Distinct dports give distinct keys, which fit in the 64 entries the rule map is created
    // with.
    for (int port = 1; port <= 20; port++) {
        RunToolSteps(kTool, inst.name(),
                     {{{"add", "rule", "-n", "{I}", "--dport", std::to_string(port), "--action", "pass"}, "", "", 0}});
    }
    EXPECT_EQ(Rules(inst).size(), 20u);
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"del", "all-rule", "-n", "{I}"}, "", "", 0},
                     {{"del", "all-rule", "-n", "{I}"}, "", "", 0},
                     {{"show", "rule", "-n", "{I}"}, "", "", 0},
                 });
    EXPECT_TRUE(Rules(inst).empty());
    // the configuration is another map and stays
    EXPECT_EQ(Hex(inst.Value(kCfgMap, &kCfgKey)), Record(kCfgSize, {{0, "04"}, {M + 30, "ffff"}}));
}

TEST(FlowMatch, UnreadableConfigurationRecordsWhyAndWritesNothing)
{
    TARN_REQUIRE_BPF();
    // Reads refused by the kernel (EPERM): the record tells why (not a stale
    // or "OK" record), from the same line for every command, and the action
    // text is not looked at.
    BpfInstance denied;
    CreateMaps(&denied);
    std::string first_err;
    // Each of these commands reads the configuration before doing anything else; the add's action
    // "set" would not pass if it were parsed.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"show", "config", "-n", denied.name()},
             {"add", "rule", "-n", denied.name(), "--sip", "1.2.3.4", "--action", "set"},
             {"del", "rule", "-n", denied.name(), "--sip", "1.2.3.4"},
         }) {
        SCOPED_TRACE(args[0]);
        // MapReads::kDenied makes map reads fail with EPERM for this run.
        RunResult r = tarn_test::RunTool(kTool, args, tarn_test::MapReads::kDenied);
        EXPECT_EQ(r.out, "");
        // The reporting line differs between builds, so only its position is compared here; the
        // next check pins it across commands.
        EXPECT_EQ(WithoutLine(r.err), tarn_test::WithInstance(kConfigDenied, denied.name()));
        EXPECT_EQ(r.status, 255);
        // first_err keeps the first command's stderr; every later command must print the same
        // bytes, reporting line included.
        first_err = first_err.empty() ? r.err : first_err;
        EXPECT_EQ(r.err, first_err);
    }
    // The add was refused before writing, so the rule map stays empty.
    EXPECT_TRUE(Rules(denied).empty());
}

// No map is opened: every step fails before one is reached, so no BPF is required and the instance
// name is empty.
TEST(FlowMatch, CommandListingAndUsage)
{
    const std::string all = Commands({{"config", "flow table config"},
                                      {"show config", "show flow table config"},
                                      {"add rule", "add flow rule"},
                                      {"del rule", "delete flow rule"},
                                      {"del all-rule", "delete all flow rule"},
                                      {"show rule", "show flow rule"}});
    // No words, or "SHOW", print the whole listing. A partial command lists its completions. "sh
    // r" resolves as an abbreviation, and a bad or valueless option prints the resolved command's
    // usage.
    RunToolSteps(kTool, "",
                 {
                     {{}, all, "", 255},
                     {{"SHOW"}, all, "", 255},
                     {{"show"}, Commands({{"show config", "show flow table config"}, {"show rule", "show flow rule"}}),
                      "", 255},
                     {{"del"}, Commands({{"del rule", "delete flow rule"}, {"del all-rule", "delete all flow rule"}}),
                      "", 255},
                     {{"add"}, Commands({{"add rule", "add flow rule"}}), "", 255},
                     {{"show", "config"}, kInstanceUsage, "", 255},
                     {{"sh", "r", "-x"}, kInstanceUsage, "", 255},
                     {{"del", "a", "--instance"}, kInstanceUsage, "", 255},
                     {{"config", "--vni"}, kConfigUsage, "", 255},
                     {{"add", "rule", "-n", "x", "--sport", "80a"}, kAddUsage, "", 255},
                     {{"del", "rule", "-n", "x", "--action", "pass"}, kDelUsage, "", 255},
                 });
}
