// tarn_traffic_ip_proto on a real hash map: a 1-byte protocol key -> u32
// slot, where the slot stored is the protocol number itself.
#include "traffic_fixture.h"

using namespace traffic_test;

namespace {

constexpr char kTool[] = "tarn_traffic_ip_proto";
constexpr char kMap[] = "g_tarn_traffic_ip_proto_rule";

// The usage "add rule" prints when its options are missing or cannot be read. Below, both "-p udp"
// and a missing -p get it with status 255.
const std::string kAddUsage = AddUsage(
    " * -p --protocol U32                ip protocol\r\n");

// The key is given as hex and is one byte here, such as "11" for protocol 17.
std::string Slot(const BpfInstance& inst, const std::string& key) { return SlotAt(inst, kMap, key); }

}  // namespace

TEST(TrafficIpProto, AddRuleStoresTheProtocolAsItsOwnSlot)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    // A 1-byte key, a 4-byte slot and room for 256 entries, one for each protocol from 0 to 255.
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_HASH, 1, 4, 256), 0);
    struct Case {
        const char* protocol;
        const char* key;
        const char* value;
    };
    // Each row holds the protocol as typed, then its key, then the slot read back as a
    // little-endian u32: 17 is 0x11, so the key is "11" and the slot "11000000".
    const Case kCases[] = {
        {"17", "11", "11000000"},
        {"6", "06", "06000000"},
        {"0", "00", "00000000"},
        {"255", "ff", "ff000000"},
        {"17", "11", "11000000"},   // again: still one rule
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.protocol);
        RunToolSteps(kTool, inst.name(), {{{"add", "rule", "-n", "{I}", "-p", c.protocol}, "", "", 0}});
        EXPECT_EQ(Slot(inst, c.key), c.value);
    }
    // Five adds but only four distinct protocols. The second add of 17 replaced its rule instead
    // of adding one.
    EXPECT_EQ(inst.Keys(kMap).size(), 4u);
    RunResult r = RunProgram(kTool, {"show", "rule", "-n", inst.name()});
    // Lines are compared sorted, so the order show lists them in is not tested.
    EXPECT_EQ(SortedLines(r.out), Sorted({"protocol 17 slot 17 \n", "protocol 6 slot 6 \n",
                                          "protocol 0 slot 0 \n", "protocol 255 slot 255 \n"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(TrafficIpProto, ProtocolsAbove255AreRefusedAfterTheMapIsOpened)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_HASH, 1, 4, 256), 0);
    // A protocol that is a number but above 255 gets an error line and status 255. A non-number or
    // a missing -p gets the usage instead. 4294967295, the largest u32, is refused the same way.
    // None of them writes, so show prints nothing.
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"add", "rule", "-n", "{I}", "-p", "300"}, "", "Error protocol 300 \r\n", 255},
                     {{"add", "rule", "-n", "{I}", "-p", "256"}, "", "Error protocol 256 \r\n", 255},
                     {{"add", "rule", "-n", "{I}", "-p", "4294967295"}, "", "Error protocol 4294967295 \r\n", 255},
                     {{"add", "rule", "-n", "{I}", "-p", "udp"}, kAddUsage, "", 255},
                     {{"add", "rule", "-n", "{I}"}, kAddUsage, "", 255},
                     {{"show", "rule", "-n", "{I}"}, "", "", 0},
                 });
    EXPECT_TRUE(inst.Keys(kMap).empty());
}

TEST(TrafficIpProto, CommandListing)
{
    // No map is needed: with no words the tool lists its commands and exits with 255.
    RunToolSteps(kTool, "",
                 {{{},
                   "Commands:\r\n"
                   " add rule                            - add ip protocol traffic rule\r\n"
                   " show rule                           - show ip protocol traffic rule\r\n",
                   "", 255}});
}
