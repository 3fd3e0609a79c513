// tarn_traffic_port on a real hash map: the port's low 16 bits in network
// order (2 bytes) -> u32 slot.
#include "traffic_fixture.h"

using namespace traffic_test;

namespace {

constexpr char kTool[] = "tarn_traffic_port";
constexpr char kMap[] = "g_tarn_traffic_port_rule";

// Both options are required. A missing port, a missing slot or a non-numeric port prints this
// text.
const std::string kAddUsage = AddUsage(
    " * -p --port U32                    port\r\n"
    " * -s --slot U32                    slot\r\n");

std::string Slot(const BpfInstance& inst, const std::string& key) { return SlotAt(inst, kMap, key); }

}  // namespace

TEST(TrafficPort, AddRuleWritesThePortInNetworkOrderAndShowRuleListsIt)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    // A 2-byte port key and a 4-byte slot.
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_HASH, 2, 4, 64), 0);
    struct Case {
        const char* port;
        const char* slot;
        const char* key;
        const char* value;
    };
    // The port is stored most significant byte first: 443 is 0x01bb, giving "01bb", and 53 gives
    // "0035". The slot is a little-endian u32. Port 443 appears twice, and its second add replaces
    // slot 2 with 9.
    const Case kCases[] = {
        {"443", "2", "01bb", "02000000"},
        {"0", "1", "0000", "01000000"},
        {"65535", "3", "ffff", "03000000"},
        {"53", "4", "0035", "04000000"},
        {"443", "9", "01bb", "09000000"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.port);
        RunToolSteps(kTool, inst.name(), {{{"add", "rule", "-n", "{I}", "-p", c.port, "-s", c.slot}, "", "", 0}});
        EXPECT_EQ(Slot(inst, c.key), c.value);
    }
    // Five adds over four distinct ports leave four keys.
    EXPECT_EQ(inst.Keys(kMap).size(), 4u);
    RunResult r = RunProgram(kTool, {"show", "rule", "-n", inst.name()});
    // The listing shows 443 only with its latest slot, 9.
    EXPECT_EQ(SortedLines(r.out), Sorted({"443 slot 9 \n", "0 slot 1 \n", "65535 slot 3 \n", "53 slot 4 \n"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(TrafficPort, OneRuleIsListedExactly)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_HASH, 2, 4, 64), 0);
    // After one add, show prints exactly that line. Each refused add that follows exits with 255
    // and leaves the rule as it was.
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"show", "rule", "-n", "{I}"}, "", "", 0},
                     {{"add", "rule", "-n", "{I}", "-p", "443", "-s", "2"}, "", "", 0},
                     {{"show", "rule", "-n", "{I}"}, "443 slot 2 \n", "", 0},
                     {{"add", "rule", "-n", "{I}", "-p", "443"}, kAddUsage, "", 255},
                     {{"add", "rule", "-n", "{I}", "-s", "2"}, kAddUsage, "", 255},
                     {{"add", "rule", "-n", "{I}", "-p", "http", "-s", "2"}, kAddUsage, "", 255},
                     {{"show", "rule", "-n", "{I}"}, "443 slot 2 \n", "", 0},
                 });
}

TEST(TrafficPort, CommandListing)
{
    // An unknown word such as "x" also gets the command list, with status 255.
    RunToolSteps(kTool, "",
                 {{{"x"},
                   "Commands:\r\n"
                   " add rule                            - add port traffic rule\r\n"
                   " show rule                           - show port traffic rule\r\n",
                   "", 255}});
}
