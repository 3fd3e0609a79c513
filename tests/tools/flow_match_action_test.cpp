// The action list of a flow rule, through tarn_flowmatch on real kernel
// maps: each "action" text, the raw FLOWMATCH_RULE bytes it stores
// {u32 count, 32 slots of {u32 word, 128 parameter bytes}}, the text "show
// rule" lists for it, and that the listed text stores the same bytes again;
// and the texts refused whole, with what the action parser prints.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "bpf_fixture.h"
#include "flow_match_fixture.h"
#include "run_program.h"
#include "tool_steps.h"

using namespace flow_test;
using tarn_test::BpfInstance;
using tarn_test::Hex;
using tarn_test::RunProgram;
using tarn_test::RunResult;
using tarn_test::RunToolSteps;

namespace {

// The runner's listing of the action rows.
const std::pair<std::string, std::string> kPass = {"pass", "pass pkt"}, kDrop = {"drop", "drop pkt"},
                                          kTx = {"tx", "send pkt back"}, kRedirect = {"redirect", "redirect pkt"},
                                          kSwapMac = {"swap-mac", "swap mac"}, kSwapIp = {"swap-ip", "swap ip"},
                                          kSwapPort = {"swap-port", "swap port"}, kGoto = {"goto", "goto next"},
                                          kSaveMeta = {"save-meta", "save meta"}, kSetTun = {"set-tun", "set tunnel"},
                                          kSetTunByMeta = {"set-tun-by-meta", "set tunnel by meta info"},
                                          kUnsetTun = {"unset-tun", "unset tunnel"},
                                          kSetDscp = {"set-dscp", "set dscp"};
// Listed when a word matches no row; the refused texts show that matching is case-sensitive
// ("SET-TUN", "nonE") and that a prefix shared by several rows lists just those rows.
const std::string kAllActions = Commands({kPass, kDrop, kTx, kRedirect, kSwapMac, kSwapIp, kSwapPort, kGoto,
                                          kSaveMeta, kSetTun, kSetTunByMeta, kUnsetTun, kSetDscp});

// An action's usage is printed on the output, not the error stream, when its own words fail to
// parse, and the rule is refused with status 255.
const std::string kRedirectUsage = "Command:  ifindex\r\n ifindex: ifindex\r\n\r\n";
const std::string kGotoUsage = "Command:  slot\r\n slot: goto slot\r\n\r\n";
// The first argument of Opt follows whether the option is required: unset-tun without --enc-type
// is refused, while save-meta without it still stores its slot.
const std::string kUnsetTunUsage =
    "Command: [Options]\r\nOptions:\r\n" + Opt(true, "   --enc-type U32 ", "enc type, vxlan:1, geneve:2") + "\r\n";
const std::string kSaveMetaUsage = "Command: [Options]\r\nOptions:\r\n" +
                                   Opt(false, "   --enc-type U32 ", "enc type, none: 0, vxlan:1, geneve:2") + "\r\n";
const std::string kSetTunUsage = "Command: [Options]\r\nOptions:\r\n" +
                                 Opt(true, "   --enc-type U32 ", "enc type, vxlan:1, geneve:2") +
                                 Opt(true, "   --sip IPv4 ", "tun sip") + Opt(true, "   --dip IPv4 ", "tun dip") +
                                 Opt(true, "   --vni U32 ", "vni") + Opt(false, "   --sport U32 ", "tun src port") +
                                 Opt(true, "   --dport U32 ", "tun dst port") +
                                 Opt(true, "   --smac MAC ", "tun src mac") + Opt(true, "   --dmac MAC ", "tun src mac") +
                                 Opt(false, "   --inner-smac MAC ", "inner src mac") +
                                 Opt(false, "   --inner-dmac MAC ", "inner src mac") + "\r\n";
const std::string kSetDscpUsage = "Command: [Options]\r\nOptions:\r\n" +
                                  Opt(true, "-d --dscp HEX ", "dscp, hex format, eg: fe") +
                                  Opt(false, "-m --mask HEX ", "dscp mask, dft: ff") + "\r\n";
// Printed on the error stream instead of a usage when the enc-type parses but is not an allowed
// type, e.g. 3 for save-meta and set-tun or 0 for unset-tun.
const std::string kEncTypeError = "enc-type error\r\n";

// Carries only the required set-tun options; index 19 is the "1" after "--enc-type ", which one
// refused case replaces with "3".
const std::string kSetTunExample =
    "set-tun --enc-type 1 --sip 1.1.1.1 --dip 2.2.2.2 --vni 100 --dport 4789 --smac 00:11:22:33:44:55 "
    "--dmac 66:77:88:99:aa:bb";

// Returns n copies of s back to back, used for the 32-, 33- and 1000-segment texts.
std::string Repeat(const std::string& s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++) {
        r += s;
    }
    return r;
}

std::vector<std::string> Slots(const std::string& slot, int n) { return std::vector<std::string>(n, slot); }

// A configuration with no masks lists no key options, which leaves two spaces between "rule" and
// "--action".
std::string Shown(const std::string& listed) { return "add rule  --action '" + listed + "'\r\n"; }

}  // namespace

// Each text is added, shown and compared with its raw value; then the entry is deleted and the
// listed line is run again and must store the same bytes, so every listing recreates its rule.
TEST(FlowMatchActions, EachTextStoresItsSlotsAndListsBack)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    CreateMaps(&inst);   // no masks: every rule has the all-zero key
    const std::vector<uint8_t> key(kKeySize, 0);

    // The slot word is two per action plus one for a leading '@': none 0, pass 2, drop 4, tx 6,
    // redirect 8, save-meta 10, goto 12, unset-tun 14, set-tun 16, set-tun-by-meta 18, the swaps
    // 20 to 24, set-dscp 26, so "@save-meta" is 11. set-dscp stores the dscp byte and then the
    // mask, which defaults to ff, and is always listed with both in hex without leading zeros.
    struct Case {
        std::string text;
        std::string out, err;   // printed by "add rule"
        std::string rule;       // raw value
        std::string listed;     // the actions that "show rule" lists
    };
    // set-tun stores enc-type as a little-endian u32, vni in network order in its first three
    // bytes (100 gives 00 00 64 00), sip, dip, sport and dport in network order (4789 is 12b5),
    // then smac, dmac and the inner MACs. The listing uses its own order, enc-type, vni, MACs,
    // sip, dip, ports, and leaves out optional fields that are 0 but keeps required ones.
    const std::vector<Case> kCases = {
        {"pass", "", "", Rule(1, {Slot(2)}), "pass"},
        {"drop", "", "", Rule(1, {Slot(4)}), "drop"},
        {"tx", "", "", Rule(1, {Slot(6)}), "tx"},
        {"redirect 3", "", "", Rule(1, {Slot(8, "03000000")}), "redirect 3"},
        {"@save-meta --enc-type 1;pass", "", "", Rule(2, {Slot(11, "01000000"), Slot(2)}),
         "@save-meta --enc-type 1;pass"},
        {"save-meta", "", "", Rule(1, {Slot(10)}), "save-meta"},
        {"save-meta --enc-type 2", "", "", Rule(1, {Slot(10, "02000000")}), "save-meta --enc-type 2"},
        {"goto 5", "", "", Rule(1, {Slot(12, "05000000")}), "goto 5"},
        {"unset-tun --enc-type 2", "", "", Rule(1, {Slot(14, "02000000")}), "unset-tun --enc-type 2"},
        {kSetTunExample, "", "",
         Rule(1, {Slot(16, "01000000"
                           "00006400"
                           "01010101"
                           "02020202"
                           "0000"
                           "12b5"
                           "001122334455"
                           "66778899aabb")}),
         "set-tun --enc-type 1 --vni 100 --smac 00:11:22:33:44:55 --dmac 66:77:88:99:aa:bb --sip 1.1.1.1 "
         "--dip 2.2.2.2 --dport 4789"},
        {"@set-tun --inner-dmac 10:11:12:13:14:15 --enc-type 2 --sip 10.0.0.1 --dip 10.0.0.2 --vni 16777215 "
         "--sport 1234 --dport 6081 --smac 02:00:00:00:00:01 --dmac 02:00:00:00:00:02 "
         "--inner-smac 0a:0b:0c:0d:0e:0f",
         "", "",
         Rule(1, {Slot(17, "02000000"
                           "ffffff00"
                           "0a000001"
                           "0a000002"
                           "04d2"
                           "17c1"
                           "020000000001"
                           "020000000002"
                           "0a0b0c0d0e0f"
                           "101112131415")}),
         "@set-tun --enc-type 2 --vni 16777215 --smac 02:00:00:00:00:01 --dmac 02:00:00:00:00:02 --sip 10.0.0.1 "
         "--dip 10.0.0.2 --sport 1234 --dport 6081 --inner-smac 0a:0b:0c:0d:0e:0f --inner-dmac 10:11:12:13:14:15"},
        // required options that are 0 are listed too, so the line stores the action again
        {"set-tun --enc-type 1 --sip 0.0.0.0 --dip 2.2.2.2 --vni 0 --dport 0 --smac 00:00:00:00:00:00 "
         "--dmac 66:77:88:99:aa:bb",
         "", "",
         Rule(1, {Slot(16, "01000000"
                           "00000000"
                           "00000000"
                           "02020202"
                           "0000"
                           "0000"
                           "000000000000"
                           "66778899aabb")}),
         "set-tun --enc-type 1 --vni 0 --smac 00:00:00:00:00:00 --dmac 66:77:88:99:aa:bb --sip 0.0.0.0 "
         "--dip 2.2.2.2 --dport 0"},
        {"set-tun-by-meta", "", "", Rule(1, {Slot(18)}), "set-tun-by-meta"},
        {"swap-mac;swap-ip;swap-port", "", "", Rule(3, {Slot(20), Slot(22), Slot(24)}), "swap-mac;swap-ip;swap-port"},
        {"set-dscp --dscp 2e", "", "", Rule(1, {Slot(26, "2eff")}), "set-dscp --dscp 2e --mask ff"},
        {"set-dscp -d fe -m 0x3", "", "", Rule(1, {Slot(26, "fe03")}), "set-dscp --dscp fe --mask 3"},
        // words after an action without options are not looked at
        {"pass extra words", "", "", Rule(1, {Slot(2)}), "pass"},
        // a unique prefix selects its action; an exact word wins over longer ones
        {"p;d;t;set-tun-b;@u --enc-type 1", "", "", Rule(5, {Slot(2), Slot(4), Slot(6), Slot(18), Slot(15, "01000000")}),
         "pass;drop;tx;set-tun-by-meta;@unset-tun --enc-type 1"},
        // the word an empty slot is listed with stores one again
        {"none", "", "", Rule(1, {}), "none"},
        {"@none;drop", "", "", Rule(2, {Slot(1), Slot(4)}), "@none;drop"},
        // empty segments
        {"pass;;drop", "", "", Rule(2, {Slot(2), Slot(4)}), "pass;drop"},
        {" ; pass", "", "", Rule(2, {Slot(0), Slot(2)}), "none;pass"},
        {";pass;", "", "", Rule(1, {Slot(2)}), "pass"},
        {"", "", "", Rule(0, {}), ""},
        {";;;", "", "", Rule(0, {}), ""},
        // 32 segments, then 33: the 32nd keeps the rest of the text, ';' included
        {Repeat("pass;", 31) + "drop", "", "", Rule(32, [] {
             // 31 passes and a drop fill all 32 slots. Empty segments take no slot, while one
             // holding only a space, as in " ; pass", stores an empty slot with word 0.
             auto s = Slots(Slot(2), 31);
             s.push_back(Slot(4));
             return s;
         }()),
         Repeat("pass;", 31) + "drop"},
        {Repeat("drop;", 31) + "pass ;goto 7", "", "", Rule(32, [] {
             // With 33 segments the last slot is parsed from "pass ;goto 7": only its first word
             // names the action and pass ignores the rest, so goto 7 is never stored or listed.
             auto s = Slots(Slot(4), 31);
             s.push_back(Slot(2));
             return s;
         }()),
         Repeat("drop;", 31) + "pass"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        RunToolSteps(kTool, inst.name(),
                     {
                         {{"add", "rule", "-n", "{I}", "--action", c.text}, c.out, c.err, 0},
                         {{"show", "rule", "-n", "{I}"}, Shown(c.listed), "", 0},
                     });
        EXPECT_EQ(Short(inst.Value(kRuleMap, key.data())), Short(c.rule));
        // the listed line stores the same value again
        ASSERT_EQ(inst.Delete(kRuleMap, key.data()), 0);
        RunResult again = RunLine(Shown(c.listed), inst.name());
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(Short(inst.Value(kRuleMap, key.data())), Short(c.rule));
    }

    // Without the option the rule has no actions.
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"add", "rule", "-n", "{I}"}, "", "", 0},
                     {{"show", "rule", "-n", "{I}"}, Shown(""), "", 0},
                 });
    EXPECT_EQ(Short(inst.Value(kRuleMap, key.data())), Short(Rule(0, {})));
}

// A rule with an action that names no row or does not parse would do
// something else than was asked: nothing is written, the rule that was
// there stays.
TEST(FlowMatchActions, ARuleWithAFailedActionIsRefusedWhole)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    CreateMaps(&inst);
    const std::vector<uint8_t> key(kKeySize, 0);
    // A known rule goes in first, so each refused text can be checked to leave it byte for byte.
    RunToolSteps(kTool, inst.name(), {{{"add", "rule", "-n", "{I}", "--action", "tx;pass"}, "", "", 0}});
    const std::string stored = Short(Rule(2, {Slot(6), Slot(2)}));
    ASSERT_EQ(Short(inst.Value(kRuleMap, key.data())), stored);

    struct Case {
        std::string text;
        std::string out, err;
    };
    // goto takes exactly one number, so "goto 5 extra" fails while pass ignores extra words; vni
    // must fit 24 bits and ports 16, so 16777216, 65536 and 70000 get the usage. In the
    // 1000-segment text the 32nd slot's first word is "pass;pass;..." with no space, which names
    // no row.
    const std::vector<Case> kCases = {
        {"txx", kAllActions, ""},
        {"redirect;pass", kRedirectUsage, ""},
        {"goto 5 extra", kGotoUsage, ""},
        {"goto x", kGotoUsage, ""},
        {"save-meta --enc-type 3", "", kEncTypeError},
        {"save-meta --enc-type", kSaveMetaUsage, ""},
        {"unset-tun --enc-type 0", "", kEncTypeError},
        {"unset-tun", kUnsetTunUsage, ""},
        {"@" + kSetTunExample.substr(0, 19) + "3" + kSetTunExample.substr(20), "", kEncTypeError},
        {"set-tun --enc-type 1 --sip 1.1.1.1 --dip 2.2.2.2 --vni 1 --dport 1 --smac 00:11:22:33:44:55", kSetTunUsage,
         ""},
        // numbers wider than their field
        {kSetTunExample + " --sport 65536", kSetTunUsage, ""},
        {"set-tun --enc-type 1 --sip 1.1.1.1 --dip 2.2.2.2 --vni 16777216 --dport 4789 --smac 00:11:22:33:44:55 "
         "--dmac 66:77:88:99:aa:bb",
         kSetTunUsage, ""},
        {"set-tun --enc-type 1 --sip 1.1.1.1 --dip 2.2.2.2 --vni 100 --dport 70000 --smac 00:11:22:33:44:55 "
         "--dmac 66:77:88:99:aa:bb",
         kSetTunUsage, ""},
        {"set-dscp --mask 3", kSetDscpUsage, ""},
        {"set-dscp -d 1fe", kSetDscpUsage, ""},
        {"set-dscp -d 2e -m zz", kSetDscpUsage, ""},
        {"set", Commands({kSetTun, kSetTunByMeta, kSetDscp}), ""},
        {"swap", Commands({kSwapMac, kSwapIp, kSwapPort}), ""},
        {"s", Commands({kSwapMac, kSwapIp, kSwapPort, kSaveMeta, kSetTun, kSetTunByMeta, kSetDscp}), ""},
        {"SET-TUN", kAllActions, ""},
        {"@bogus;drop", kAllActions, ""},
        {"@", kAllActions, ""},
        {"pass;nonE", kAllActions, ""},
        // a later action fails: the ones before it are not written either
        {Repeat("drop;", 31) + "goto 7;pass", kGotoUsage, ""},
        // 1000 segments: the 32nd holds the rest, which names no action
        {Repeat("pass;", 1000), kAllActions, ""},
    };
    for (const auto& c : kCases) {
        // Some texts run to thousands of characters, so only the first 80 go into the trace.
        SCOPED_TRACE(c.text.substr(0, 80));
        // After 31 drops, "goto 7;pass" gives goto the argument "7;pass", which is not a number,
        // so the drops parsed before it are not written either.
        RunToolSteps(kTool, inst.name(), {{{"add", "rule", "-n", "{I}", "--action", c.text}, c.out, c.err, 255}});
        EXPECT_EQ(Short(inst.Value(kRuleMap, key.data())), stored);
    }
}

// Rule values are written by hand, with slot words and counts that no add command produces, to see
// how the listing treats them.
TEST(FlowMatchActions, ListingOfValuesWrittenByOthers)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    CreateMaps(&inst);
    std::vector<uint8_t> key(kKeySize, 0);
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> slots;   // word, u32 at offset 4
        uint32_t count;
        std::string listed;
    };
    // Parameters are listed as stored and unchecked: enc-type 7 is shown although add refuses it,
    // and goto's u32 prints unsigned while redirect's prints signed, so 0xffffffff reads
    // 4294967295 and -1. Word 1 lists as "@none" and word 29 as a bare '@'.
    const std::vector<Case> kCases = {
        // at most 32 actions are listed
        {std::vector<std::pair<uint32_t, uint32_t>>(32, {2, 0}), 40, Repeat("pass;", 31) + "pass"},
        // unknown types: no text, their ';' and '@' still printed
        {{{2, 0}, {28, 0}, {29, 0}, {0xfffffffe, 0}, {4, 0}}, 5, "pass;;@;;drop"},
        {{{10, 7}, {1, 0}, {12, 0xffffffff}, {8, 0xffffffff}}, 4,
         "save-meta --enc-type 7;@none;goto 4294967295;redirect -1"},
        // slots beyond the count are not listed
        {{{2, 0}, {4, 0}}, 1, "pass"},
        {{{2, 0}}, 0, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.listed);
        std::vector<uint8_t> rule(kRuleSize, 0);
        // The count is the first u32; slot i's word sits at 4 + kSlotSize * i, with its first
        // parameter u32 right after it.
        memcpy(rule.data(), &c.count, 4);
        for (size_t i = 0; i < c.slots.size(); i++) {
            memcpy(&rule[4 + kSlotSize * i], &c.slots[i].first, 4);
            memcpy(&rule[8 + kSlotSize * i], &c.slots[i].second, 4);
        }
        // Written straight into the map, so the tool's own parser never sees these values.
        ASSERT_EQ(inst.Update(kRuleMap, key.data(), rule.data()), 0);
        RunToolSteps(kTool, inst.name(), {{{"show", "rule", "-n", "{I}"}, Shown(c.listed), "", 0}});
    }
}

// With every key mask set and 32 set-tun actions of maximum-width text, the listed line passes
// 4096 characters and is cut to its first 4095 after "add rule ", then ended with "\r\n".
TEST(FlowMatchActions, LongListingIsCutAtTheEndOfItsText)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    CreateMaps(&inst);
    // All-ones masks make every key field part of the key, so each one appears in the listing.
    RunToolSteps(kTool, inst.name(),
                 {{{"config", "-n", "{I}", "--smac", "ff:ff:ff:ff:ff:ff", "--dmac", "ff:ff:ff:ff:ff:ff", "--sip",
                    "255.255.255.255", "--dip", "255.255.255.255", "--protocol", "ff", "--sport", "ffff", "--dport",
                    "ffff", "--inner-sip", "255.255.255.255", "--inner-dip", "255.255.255.255", "--inner-protocol",
                    "ff", "--inner-sport", "ffff", "--inner-dport", "ffff", "--vni", "ffffff"},
                   "", "", 0}});
    const std::string mac = "ff:ee:dd:cc:bb:aa";
    const std::string ip = "255.255.255.254";
    // The listing orders the key fields its own way and prints protocol, ports and vni in decimal.
    const std::string key_text = " --smac " + mac + " --dmac " + mac + " --sip " + ip + " --dip " + ip +
                                 " --protocol 255 --sport 65535 --dport 65535 --inner-sip " + ip + " --inner-dip " +
                                 ip + " --inner-protocol 255 --inner-sport 65535 --inner-dport 65535 --vni 16777215";
    // Every set-tun field at its longest text, in listing order; 32 copies alone come to several
    // thousand characters.
    const std::string tun = "@set-tun --enc-type 2 --vni 16777215 --smac " + mac + " --dmac " + mac + " --sip " + ip +
                            " --dip " + ip + " --sport 65535 --dport 65535 --inner-smac " + mac + " --inner-dmac " + mac;
    std::string actions = tun;
    for (int i = 1; i < 32; i++) {
        actions += ";" + tun;
    }
    std::vector<std::string> add = {"add", "rule", "-n", "{I}", "--action", actions};
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"--smac", mac},        {"--dmac", mac},         {"--sip", ip},           {"--dip", ip},
        {"--inner-sip", ip},    {"--inner-dip", ip},     {"--protocol", "255"},   {"--inner-protocol", "255"},
        {"--sport", "65535"},   {"--dport", "65535"},    {"--inner-sport", "65535"}, {"--inner-dport", "65535"},
    };
    for (const auto& [option, value] : fields) {
        add.push_back(option);
        add.push_back(value);
    }
    add.push_back("--vni");
    add.push_back("16777215");
    RunToolSteps(kTool, inst.name(), {{add, "", "", 0}});

    const std::string full = key_text + " --action '" + actions + "'";
    // Makes sure the cut actually happens, since a shorter line would be printed whole and would
    // not test it.
    ASSERT_GT(full.size(), 4096u);
    RunToolSteps(kTool, inst.name(), {{{"show", "rule", "-n", "{I}"}, "add rule " + full.substr(0, 4095) + "\r\n", "", 0}});
}
