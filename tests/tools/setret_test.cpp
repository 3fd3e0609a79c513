// tarn_setret on real kernel maps: SETRET_CFG {u32 action}.
#include <gtest/gtest.h>

#include <stdint.h>

#include "bpf_fixture.h"
#include "tool_steps.h"

using tarn_test::BpfInstance;
using tarn_test::Hex;
using tarn_test::RunToolSteps;
using tarn_test::ToolStep;

namespace {

constexpr char kTool[] = "tarn_setret";
constexpr char kMap[] = "g_tarn_setret_cfg";
// The one-entry array has only index 0.
const uint32_t kKey = 0;

// Both options are marked required with *, so a set without -a prints this text with status 255.
const std::string kSetUsage =
    "Command: [Options]\r\n"
    "Options:\r\n"
    " * -n --instance String             instance instance\r\n"
    " * -a --action U32                  0:do nothing; 1:pass; 2:drop; 3:overturn\r\n"
    "\r\n";

}  // namespace

// Rows run in order on one map. The 4-byte value is compared as hex, low byte first, e.g. action 2
// is "02000000". "-a -1" stores ffffffff and show prints it as -1. The refused rows ("pass", no
// -a, and 4294967296, one past u32) all leave ffffffff in place.
TEST(Setret, SetStoresTheActionAsGivenAndShowPrintsIt)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_ARRAY, 4, 4, 1), 0);
    struct Case {
        ToolStep step;
        std::string bytes;
    };
    // Each show row follows the set that stored its value, so the printed action and the stored
    // bytes are checked together.
    const std::vector<Case> kCases = {
        {{{"set", "-n", "{I}", "-a", "2"}, "", "", 0}, "02000000"},
        {{{"show", "-n", "{I}"}, "action:2 \n", "", 0}, "02000000"},
        {{{"set", "-n", "{I}", "--action=7"}, "", "", 0}, "07000000"},
        {{{"show", "-n", "{I}"}, "action:7 \n", "", 0}, "07000000"},
        {{{"set", "-n", "{I}", "-a", "-1"}, "", "", 0}, "ffffffff"},
        {{{"show", "-n", "{I}"}, "action:-1 \n", "", 0}, "ffffffff"},
        {{{"set", "-n", "{I}"}, kSetUsage, "", 255}, "ffffffff"},
        {{{"set", "-n", "{I}", "-a", "pass"}, kSetUsage, "", 255}, "ffffffff"},
        {{{"set", "-n", "{I}", "-a", "4294967296"}, kSetUsage, "", 255}, "ffffffff"},
    };
    for (const auto& c : kCases) {
        RunToolSteps(kTool, inst.name(), {c.step});
        EXPECT_EQ(Hex(inst.Value(kMap, &kKey)), c.bytes);
    }
}

// A read the kernel refuses is a failure, said as such, not an empty show.
TEST(Setret, ShowFailsWhenTheReadFails)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_ARRAY, 4, 4, 1), 0);
    // This set runs with normal reads so the map holds 3. Only the show step that follows gets
    // denied reads.
    RunToolSteps(kTool, inst.name(), {{{"set", "-n", "{I}", "-a", "3"}, "", "", 0}});
    RunToolSteps(kTool, inst.name(), {{{"show", "-n", "{I}"}, "", "Can't get config\n", 255}},
                 tarn_test::MapReads::kDenied);
    // The failed show leaves the 3 from the earlier set in place.
    EXPECT_EQ(Hex(inst.Value(kMap, &kKey)), "03000000");
}

