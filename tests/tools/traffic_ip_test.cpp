// tarn_traffic_ip on a real hash map: TRAFFIC_IP_KEY {u32 address ANDed
// with the netmask, network order; u32 prefix length} -> u32 slot.
#include "traffic_fixture.h"

using namespace traffic_test;

namespace {

constexpr char kTool[] = "tarn_traffic_ip";
constexpr char kMap[] = "g_tarn_traffic_ip_rule";

// Both tool options are required. Each refused row in RefusedOptionsWriteNothing prints this text.
const std::string kAddUsage = AddUsage(
    " * -a --addr IP/Prefix              ip/prefix\r\n"
    " * -s --slot U32                    slot\r\n");

std::string Slot(const BpfInstance& inst, const std::string& key) { return SlotAt(inst, kMap, key); }

}  // namespace

TEST(TrafficIp, AddRuleWritesTheMaskedPrefixAndShowRuleListsIt)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    // An 8-byte key holds the masked address and the prefix length, and a 4-byte slot is the
    // value.
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_HASH, 8, 4, 64), 0);
    struct Case {
        const char* addr;
        const char* slot;
        const char* key;
        const char* value;
        const char* line;
    };
    const Case kCases[] = {
        {"10.1.2.3/8", "5", "0a000000 08000000", "05000000", "10.0.0.0/8 slot 5 \n"},
        {"192.168.1.77/24", "7", "c0a80100 18000000", "07000000", "192.168.1.0/24 slot 7 \n"},
        {"1.2.3.4", "9", "01020304 20000000", "09000000", "1.2.3.4/32 slot 9 \n"},
        {"200.1.2.3/0", "0", "00000000 00000000", "00000000", "0.0.0.0/0 slot 0 \n"},
        {"255.255.255.255/31", "4294967295", "fffffffe 1f000000", "ffffffff", "255.255.255.254/31 slot -1 \n"},
    };
    std::vector<std::string> lines;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.addr);
        RunToolSteps(kTool, inst.name(), {{{"add", "rule", "-n", "{I}", "-a", c.addr, "-s", c.slot}, "", "", 0}});
        EXPECT_EQ(Slot(inst, c.key), c.value);
        lines.push_back(c.line);
    }
    // Every row masks to a different prefix, so each add leaves its own key.
    EXPECT_EQ(inst.Keys(kMap).size(), std::size(kCases));
    RunResult r = RunProgram(kTool, {"show", "rule", "-n", inst.name()});
    EXPECT_EQ(SortedLines(r.out), Sorted(lines));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(TrafficIp, TheSameMaskedPrefixTwiceKeepsOneRuleWithTheSecondSlot)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_HASH, 8, 4, 64), 0);
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"show", "rule", "-n", "{I}"}, "", "", 0},
                     {{"add", "rule", "-n", "{I}", "-a", "10.1.2.3/8", "-s", "5"}, "", "", 0},
                     {{"add", "rule", "--instance", "{I}", "--addr", "10.200.0.1/8", "--slot", "6"}, "", "", 0},
                     {{"show", "rule", "-n", "{I}"}, "10.0.0.0/8 slot 6 \n", "", 0},
                 });
    EXPECT_EQ(inst.Keys(kMap).size(), 1u);
    EXPECT_EQ(Slot(inst, "0a000000 08000000"), "06000000");
}

TEST(TrafficIp, RefusedOptionsWriteNothing)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_HASH, 8, 4, 64), 0);
    // The refused rows are: a missing slot, a missing address, a missing instance, a prefix above
    // 32, an octet above 255 and a slot that is not a number.
    const std::vector<std::vector<std::string>> kRefused = {
        {"add", "rule", "-n", "{I}", "-a", "10.0.0.0/8"},
        {"add", "rule", "-n", "{I}", "-s", "1"},
        {"add", "rule", "-a", "10.0.0.0/8", "-s", "1"},
        {"add", "rule", "-n", "{I}", "-a", "10.0.0.0/33", "-s", "1"},
        {"add", "rule", "-n", "{I}", "-a", "10.0.0.256/8", "-s", "1"},
        {"add", "rule", "-n", "{I}", "-a", "10.0.0.0/8", "-s", "x"},
    };
    for (const auto& args : kRefused) {
        // Each refused row prints the usage and exits with 255.
        RunToolSteps(kTool, inst.name(), {{args, kAddUsage, "", 255}});
    }
    // No refused row wrote a key.
    EXPECT_TRUE(inst.Keys(kMap).empty());
    // "show rule" without -n prints a usage that lists only the instance option.
    RunToolSteps(kTool, inst.name(),
                 {{{"show", "rule"},
                   "Command: [Options]\r\nOptions:\r\n * -n --instance String             instance name\r\n\r\n",
                   "", 255}});
}

TEST(TrafficIp, CommandListing)
{
    const std::string kList =
        "Commands:\r\n"
        " add rule                            - add ip traffic rule\r\n"
        " show rule                           - show ip traffic rule\r\n";
    // Neither no words nor "rule" alone runs a command. Both print the full list with status 255.
    RunToolSteps(kTool, "",
                 {
                     {{}, kList, "", 255},
                     {{"rule"}, kList, "", 255},
                     // a row whose words are not all typed is listed, not run
                     {{"add"}, "Commands:\r\n add rule                            - add ip traffic rule\r\n", "", 255},
                 });
}
