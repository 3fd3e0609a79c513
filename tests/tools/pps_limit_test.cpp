// tarn_pps_limit on real kernel maps: exact output, exit status and the
// raw bytes of PPS_LIMIT_CFG {u64 flags, u64 limit}.
#include <gtest/gtest.h>

#include <stdint.h>

#include "bpf_fixture.h"
#include "err_utl.h"
#include "run_program.h"
#include "tool_steps.h"

using tarn_test::BpfInstance;
using tarn_test::Hex;
using tarn_test::RunToolSteps;
using tarn_test::ToolStep;

namespace {

// The program that RunToolSteps runs for each step; every step passes the instance through "{I}"
// in its arguments.
constexpr char kTool[] = "tarn_pps_limit";
constexpr char kMap[] = "g_tarn_pps_limit_cfg";
// The arrays here are created with one entry, so key 0 is the only index there is.
const uint32_t kKey = 0;

// Matches the 16-byte value the map is created with: two u64 fields with no padding, so
// sizeof(Cfg) is 16 and its bytes can be compared with the map value.
struct Cfg {
    uint64_t flags;
    uint64_t limit;
};

// What set prints on stdout when its options fail to parse. The rows expect it with status 255,
// and the map bytes stay as the row before left them.
const std::string kSetUsage =
    "Command: [Options]\r\n"
    "Options:\r\n"
    " * -n --instance String             instance name\r\n"
    "   -l --limit U32                   pps limit, 0:unlimit\r\n"
    "   -d --dropall                     drop all, ignore pps limit set\r\n"
    "\r\n";

// Hex is applied both to this struct and to the value read back from the map, so the field order
// and byte order match on both sides, e.g. Bytes(0xf1, 1000) against the stored value.
std::string Bytes(uint64_t flags, uint64_t limit)
{
    Cfg c = {flags, limit};
    return Hex(&c, sizeof(c));
}

}  // namespace

// The map is seeded with flags 0xf0, so the high bits are non-zero. Every expected value keeps
// 0xf0, and set only sets or clears bit 0: -d gives 0xf1 and a set without -d gives 0xf0.
TEST(PpsLimit, SetAndShowKeepTheOtherFlagBits)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    // An array with 4-byte keys, 16-byte values and one entry, the same layout as Cfg.
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_ARRAY, 4, 16, 1), 0);
    Cfg seeded = {0xf0, 5};
    ASSERT_EQ(inst.Update(kMap, &kKey, &seeded), 0);

    struct Case {
        ToolStep step;
        std::string bytes;
    };
    // Each row runs one step and then checks the whole value, so each row starts from what the
    // rows above it stored. A set without -l stores limit 0, which show prints as "unlimit". The
    // "--dropall=no" row still expects bit 0 set. "-l -1" stores 0xffffffff, the same as
    // 4294967295. In the parse failures, 4294967296 is one past the u32 range, a second -d is
    // refused, and show without -n prints its own shorter usage.
    const std::vector<Case> kCases = {
        {{{"set", "-n", "{I}", "-d", "-l", "1000"}, "", "", 0}, Bytes(0xf1, 1000)},
        {{{"show", "-n", "{I}"}, " pps-limit: dropall\n", "", 0}, Bytes(0xf1, 1000)},
        {{{"set", "-n", "{I}", "-l", "1000"}, "", "", 0}, Bytes(0xf0, 1000)},
        {{{"show", "--instance", "{I}"}, " pps-limit: 1000\n", "", 0}, Bytes(0xf0, 1000)},
        {{{"set", "--instance={I}", "--dropall=no"}, "", "", 0}, Bytes(0xf1, 0)},
        {{{"sh", "-n", "{I}"}, " pps-limit: dropall\n", "", 0}, Bytes(0xf1, 0)},
        {{{"set", "-n", "{I}"}, "", "", 0}, Bytes(0xf0, 0)},
        {{{"show", "-n", "{I}"}, " pps-limit: unlimit\n", "", 0}, Bytes(0xf0, 0)},
        {{{"set", "-dn", "{I}", "--limit", "4294967295"}, "", "", 0}, Bytes(0xf1, 0xffffffff)},
        {{{"set", "-n", "{I}", "-l", "-1"}, "", "", 0}, Bytes(0xf0, 0xffffffff)},
        {{{"show", "-n", "{I}"}, " pps-limit: 4294967295\n", "", 0}, Bytes(0xf0, 0xffffffff)},
        // parse failures: usage, nothing written
        {{{"set", "-n", "{I}", "-l", "12a"}, kSetUsage, "", 255}, Bytes(0xf0, 0xffffffff)},
        {{{"set", "-n", "{I}", "-l", "4294967296"}, kSetUsage, "", 255}, Bytes(0xf0, 0xffffffff)},
        {{{"set", "-l", "5"}, kSetUsage, "", 255}, Bytes(0xf0, 0xffffffff)},
        {{{"set", "-n", "{I}", "-d", "-d"}, kSetUsage, "", 255}, Bytes(0xf0, 0xffffffff)},
        {{{"show"}, "Command: [Options]\r\nOptions:\r\n * -n --instance String             instance name\r\n\r\n",
          "", 255},
         Bytes(0xf0, 0xffffffff)},
    };
    // Each step runs on its own, so a failed row shows up as a byte mismatch on that row.
    for (const auto& c : kCases) {
        RunToolSteps(kTool, inst.name(), {c.step});
        EXPECT_EQ(Hex(inst.Value(kMap, &kKey)), c.bytes);
    }
}

TEST(PpsLimit, UnreadableConfigurationIsNotOverwritten)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_ARRAY, 4, 16, 1), 0);
    Cfg seeded = {0xf0, 5};
    ASSERT_EQ(inst.Update(kMap, &kKey, &seeded), 0);
    // The read fails with -EPERM: the flag bits a write would keep are
    // unknown, so nothing is written.
    RunToolSteps(kTool, inst.name(),
                 {
                     {{"set", "-n", "{I}", "-l", "9"}, "", "Can't get config\n", 255},
                     {{"show", "-n", "{I}"}, "", "Can't get config\n", 255},
                 },
                 tarn_test::MapReads::kDenied);
    // The seeded limit of 5 is still stored after both denied reads, so the set with -l 9 wrote
    // nothing.
    EXPECT_EQ(Hex(inst.Value(kMap, &kKey)), Bytes(0xf0, 5));
}

// No map and no instance are needed, so there is no TARN_REQUIRE_BPF. An empty command and "s",
// which is a prefix of both set and show, print the command list with status 255, while "sh" above
// picks show.
TEST(PpsLimit, CommandListing)
{
    RunToolSteps(kTool, "",
                 {
                     {{}, "Commands:\r\n"
                          " set                                 - set speed limit\r\n"
                          " show                                - show speed limit\r\n",
                      "", 255},
                     {{"s"}, "Commands:\r\n"
                             " set                                 - set speed limit\r\n"
                             " show                                - show speed limit\r\n",
                      "", 255},
                 });
}
