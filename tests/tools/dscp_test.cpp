// tarn_dscp on real kernel maps: DSCP_CFG {u8 dscp, u8 mask}.
#include <gtest/gtest.h>

#include <stdint.h>

#include "bpf_fixture.h"
#include "run_program.h"
#include "tool_steps.h"

using tarn_test::BpfInstance;
using tarn_test::Hex;
using tarn_test::RunToolSteps;
using tarn_test::ToolStep;

namespace {

constexpr char kTool[] = "tarn_dscp";
constexpr char kMap[] = "g_tarn_dscp_cfg";
const uint32_t kKey = 0;

const std::string kSetUsage =
    "Command: [Options]\r\n"
    "Options:\r\n"
    " * -n --instance String             instance instance\r\n"
    " * -d --dscp HEX                    dscp, hex format, eg: fe\r\n"
    "   -m --mask HEX                    dscp mask, dft: ff\r\n"
    "\r\n";

}  // namespace

TEST(Dscp, SetStoresBytesAndShowPrintsThem)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_ARRAY, 4, 2, 1), 0);
    struct Case {
        ToolStep step;
        std::string bytes;
    };
    const std::vector<Case> kCases = {
        {{{"set", "-n", "{I}", "-d", "fe"}, "", "", 0}, "feff"},
        {{{"show", "-n", "{I}"}, " dscp:fe mask:ff \n", "", 0}, "feff"},
        {{{"set", "-n", "{I}", "--dscp", "0x2E", "--mask", "3f"}, "", "", 0}, "2e3f"},
        {{{"show", "-n", "{I}"}, " dscp:2e mask:3f \n", "", 0}, "2e3f"},
        {{{"set", "-n", "{I}", "-d", "0", "-m", "00"}, "", "", 0}, "0000"},
        {{{"show", "-n", "{I}"}, " dscp:0 mask:0 \n", "", 0}, "0000"},
        // a byte each: a wider value is refused, not cut to its low byte
        {{{"set", "-n", "{I}", "--dscp", "1fe"}, kSetUsage, "", 255}, "0000"},
        {{{"set", "-n", "{I}", "-d", "zz"}, kSetUsage, "", 255}, "0000"},
        // the dscp option is required
        {{{"set", "-n", "{I}", "-m", "1"}, kSetUsage, "", 255}, "0000"},
        {{{"set", "-n", "{I}", "-d"}, kSetUsage, "", 255}, "0000"},
    };
    for (const auto& c : kCases) {
        RunToolSteps(kTool, inst.name(), {c.step});
        EXPECT_EQ(Hex(inst.Value(kMap, &kKey)), c.bytes);
    }
}

// A read the kernel refuses is a failure, said as such, not an empty show.
TEST(Dscp, ShowFailsWhenTheReadFails)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_ARRAY, 4, 2, 1), 0);
    RunToolSteps(kTool, inst.name(), {{{"set", "-n", "{I}", "-d", "a"}, "", "", 0}});
    RunToolSteps(kTool, inst.name(), {{{"show", "-n", "{I}"}, "", "Can't get config\n", 255}},
                 tarn_test::MapReads::kDenied);
    EXPECT_EQ(Hex(inst.Value(kMap, &kKey)), "0aff");
}

