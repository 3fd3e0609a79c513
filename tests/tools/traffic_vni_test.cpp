// tarn_traffic_vni on a real hash map: a 4-byte key of the VNI's low 24
// bits, most significant byte first, and a zero byte -> u32 slot.
#include "traffic_fixture.h"

using namespace traffic_test;

namespace {

constexpr char kTool[] = "tarn_traffic_vni";
constexpr char kMap[] = "g_tarn_traffic_vni_rule";

// Both options are required. The refused rows of EmptyListAndRefusedOptions print this text.
const std::string kAddUsage = AddUsage(
    " * -v --vni U32                     VNI\r\n"
    " * -s --slot U32                    slot\r\n");

std::string Slot(const BpfInstance& inst, const std::string& key) { return SlotAt(inst, kMap, key); }

}  // namespace

TEST(TrafficVni, AddRuleWritesTheVniBigEndianAndShowRuleListsIt)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    // A 4-byte VNI key and a 4-byte slot.
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_HASH, 4, 4, 64), 0);
    struct Case {
        const char* vni;
        const char* slot;
        const char* key;
        const char* value;
    };
    // The VNI's three low bytes come first, most significant first, then a zero byte. 4096 is
    // 0x001000, giving "00100000", and 1 gives "00000100". 16777215 is the largest 24-bit VNI and
    // gives "ffffff00". The slot is a little-endian u32.
    const Case kCases[] = {
        {"4096", "1", "00100000", "01000000"},
        {"0", "2", "00000000", "02000000"},
        {"16777215", "3", "ffffff00", "03000000"},
        {"1193046", "4", "12345600", "04000000"},   // 0x123456
        {"1", "5", "00000100", "05000000"},
        {"1", "6", "00000100", "06000000"},   // the same VNI again: its rule replaced
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.vni);
        RunToolSteps(kTool, inst.name(), {{{"add", "rule", "-n", "{I}", "-v", c.vni, "-s", c.slot}, "", "", 0}});
        EXPECT_EQ(Slot(inst, c.key), c.value);
    }
    // Six adds, but VNI 1 twice, leave five keys.
    EXPECT_EQ(inst.Keys(kMap).size(), 5u);
    RunResult r = RunProgram(kTool, {"show", "rule", "-n", inst.name()});
    // VNI 1 is listed only with its second slot, 6.
    EXPECT_EQ(SortedLines(r.out), Sorted({"vni 4096 slot 1 \n", "vni 0 slot 2 \n", "vni 16777215 slot 3 \n",
                                          "vni 1193046 slot 4 \n", "vni 1 slot 6 \n"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(TrafficVni, EmptyListAndRefusedOptions)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_HASH, 4, 4, 64), 0);
    // A missing slot, a missing VNI and 4294967296, one past the largest u32, each print the usage
    // with status 255. The show before them prints nothing for an empty map.
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"show", "rule", "-n", "{I}"}, "", "", 0},
                     {{"add", "rule", "-n", "{I}", "-v", "7"}, kAddUsage, "", 255},
                     {{"add", "rule", "-n", "{I}", "-s", "7"}, kAddUsage, "", 255},
                     {{"add", "rule", "-n", "{I}", "-v", "4294967296", "-s", "7"}, kAddUsage, "", 255},
                 });
    // No refused add wrote a key.
    EXPECT_TRUE(inst.Keys(kMap).empty());
}

TEST(TrafficVni, CommandListing)
{
    // With no words the tool lists its commands and exits with 255, and no map is needed.
    RunToolSteps(kTool, "",
                 {{{},
                   "Commands:\r\n"
                   " add rule                            - add vni traffic rule\r\n"
                   " show rule                           - show vni traffic rule\r\n",
                   "", 255}});
}
