// The kinds of map each program works on, through the programs on real
// kernel maps. The data plane chooses how it creates a module's maps; where
// a hash and an array both hold a tool's records (one record under key 0,
// read and replaced, never deleted), every command runs on either with the
// same output, and the record it leaves is the same bytes. That holds from
// the first command on: an array's key 0 always exists (zero until
// written), a hash's only once written, and the tools read a record not
// written yet as the all-zero record. A kind that cannot hold the records
// is refused before anything is read or written (tool_input_test).
#include <gtest/gtest.h>

#include <linux/bpf.h>
#include <stdint.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "bpf_fixture.h"
#include "run_program.h"
#include "temp_dir.h"
#include "tool_steps.h"

using tarn_test::BpfInstance;
using tarn_test::RunProgram;
using tarn_test::RunResult;
using tarn_test::WithInstance;

namespace {

struct Expect {
    std::string out;
    std::string err;   // "{I}": the instance; an error record's line is "(N)"
    int status;
};

// One command; its outcome on an array, and on a hash where that differs.
struct Step {
    std::vector<std::string> args;
    Expect array;
    std::vector<Expect> hash = {};   // empty: as on an array
};

// A map of the program: its kind follows the row's choice when `record`,
// else it is a hash (entries that are deleted).
struct ProgramMap {
    const char* name;
    uint32_t key_size;
    uint32_t value_size;
    bool record;
};

struct Program {
    const char* tool;
    std::vector<ProgramMap> maps;
    std::vector<Step> steps;
};

// Names a row in test names and messages.
void PrintTo(const Program& p, std::ostream* os) { *os << p.tool; }

Expect Ok(const std::string& out = "") { return {out, "", 0}; }

// What an error record prints, with its line number replaced by N.
std::string MaskLines(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"(ErrCode: (\w+)\(\d+\))"), "ErrCode: $1(N)");
}

std::string FlowRule(const std::string& key_opts, const std::string& action)
{
    return "add rule " + key_opts + " --action '" + action + "'\r\n";
}

// "{S}" stands for a small script file.
const std::vector<Program> kPrograms = [] {
    const std::vector<std::string> kShowConfig = {"show", "config", "-n", "{I}"};
    const std::vector<std::string> kShowRule = {"show", "rule", "-n", "{I}"};
    return std::vector<Program>{
        {"tarn_pps_limit",
         {{"g_tarn_pps_limit_cfg", 4, 16, true}},
         {
             {{"show", "-n", "{I}"}, Ok(" pps-limit: unlimit\n")},
             {{"set", "-n", "{I}", "-d", "-l", "1000"}, Ok()},
             {{"show", "-n", "{I}"}, Ok(" pps-limit: dropall\n")},
             {{"set", "-n", "{I}", "-l", "7"}, Ok()},
             {{"show", "-n", "{I}"}, Ok(" pps-limit: 7\n")},
         }},
        {"tarn_dscp",
         {{"g_tarn_dscp_cfg", 4, 2, true}},
         {
             {{"show", "-n", "{I}"}, Ok(" dscp:0 mask:0 \n")},
             {{"set", "-n", "{I}", "-d", "2e", "-m", "fc"}, Ok()},
             {{"show", "-n", "{I}"}, Ok(" dscp:2e mask:fc \n")},
         }},
        {"tarn_setret",
         {{"g_tarn_setret_cfg", 4, 4, true}},
         {
             {{"show", "-n", "{I}"}, Ok("action:0 \n")},
             {{"set", "-n", "{I}", "-a", "3"}, Ok()},
             {{"show", "-n", "{I}"}, Ok("action:3 \n")},
         }},
        {"tarn_lua",
         {{"g_tarn_lua_cfg", 4, 4100, true}},
         {
             {{"load", "file", "-n", "{I}", "-f", "{S}"}, Ok()},
         }},
        {"tarn_halvo",
         {{"g_tarn_halvo_cfg", 4, 4, true}},
         {
             {{"show", "-n", "{I}"}, Ok(" checksum-offolad: 0 \n")},
             {{"config", "-n", "{I}", "-c", "yes"}, Ok()},
             {{"show", "-n", "{I}"}, Ok(" checksum-offolad: 1 \n")},
             {{"config", "-n", "{I}"}, Ok()},
             {{"show", "-n", "{I}"}, Ok(" checksum-offolad: 0 \n")},
         }},
        {"tarn_flowmatch",
         {{"g_tarn_flowmatch_cfg", 4, 64, true}, {"g_tarn_flowmatch_tbl", 52, 4228, false}},
         {
             // an all-zero configuration prints nothing and masks every field out
             {kShowConfig, Ok()},
             {{"add", "rule", "-n", "{I}", "--sport", "80", "--action", "pass"}, Ok()},
             {kShowRule, Ok(FlowRule("", "pass"))},
             {{"del", "rule", "-n", "{I}", "--sport", "80"}, Ok()},
             {kShowRule, Ok()},
             {{"config", "-n", "{I}", "--sport", "ffff", "--enc-type", "1"}, Ok()},
             {kShowConfig, Ok("config  --enc-type 1 --sport ffff\r\n")},
             {{"add", "rule", "-n", "{I}", "--sport", "80", "--action", "pass;drop"}, Ok()},
             {{"add", "rule", "-n", "{I}", "--sport", "81", "--action", "tx"}, Ok()},
             {{"del", "rule", "-n", "{I}", "--sport", "81"}, Ok()},
             {kShowRule, Ok(FlowRule(" --sport 80", "pass;drop"))},
             {{"del", "all-rule", "-n", "{I}"}, Ok()},
             {kShowRule, Ok()},
         }},
        {"tarn_ipacl",
         {{"g_tarn_ipacl_tbl", 4, 7176, true}, {"g_tarn_ipacl_statistics", 4, 2056, true}},
         {
             {{"show", "rule", "-n", "{I}"}, Ok("total num: 0\ndefault pass\n")},
             {{"show", "rule", "-n", "{I}", "-i", "0"}, {"rule id 0 not exist \n", "", 255}},
             {{"show", "statistics", "-n", "{I}"}, Ok("rule default: 0\n")},
             {{"delete", "-n", "{I}", "-i", "0"}, {"Rule id 0 not exist \n", "", 255}},
             {{"set", "-n", "{I}", "-i", "0", "-a", "1"}, {"", "Rule id 0 not exist \n", 248}},
             {{"add", "-n", "{I}", "-a", "1", "-p", "80"}, Ok()},
             {{"add", "-n", "{I}", "-a", "0", "-s", "10.1.0.0/16", "-t", "udp"}, Ok()},
             {{"set", "-n", "{I}", "-i", "0", "-a", "0", "-o", "443"}, Ok()},
             {{"default", "drop", "-n", "{I}"}, Ok()},
             {{"show", "rule", "-n", "{I}"},
              Ok("total num: 2\nrule_id:0, action:pass, dport:443\n"
                 "rule_id:1, action:pass, proto:17(UDP), sip:10.1.0.0/16\ndefault drop\n")},
             {{"show", "rule", "-n", "{I}", "-i", "1"}, Ok("rule_id:1, action:pass, proto:17(UDP), sip:10.1.0.0/16\n")},
             {{"delete", "-n", "{I}", "-i", "0"}, Ok()},
             {{"default", "pass", "-n", "{I}"}, Ok()},
             {{"show", "rule", "-n", "{I}"}, Ok("total num: 1\nrule_id:0, action:pass, proto:17(UDP), sip:10.1.0.0/16\ndefault pass\n")},
             {{"clear", "-n", "{I}"}, Ok()},
             {{"show", "rule", "-n", "{I}"}, Ok("total num: 0\ndefault pass\n")},
         }},
        {"tarn_ipacl_bitmatch4",
         {{"g_tarn_ipacl_bitmatch4_tbl", 4, 53384, true}},
         {
             {{"show", "-n", "{I}"}, Ok("default pass\n")},
             {{"show", "-n", "{I}", "-i", "0"}, {"", "", 255}},
             {{"delete", "-n", "{I}", "-i", "0"}, Ok()},
             {{"add", "-n", "{I}", "-a", "1", "-p", "100-200"}, Ok("sport range expand to 96-207\n")},
             {{"set", "-n", "{I}", "-i", "5", "-a", "0", "-t", "tcp"}, Ok()},
             {{"default", "drop", "-n", "{I}"}, Ok()},
             {{"show", "-n", "{I}"}, Ok("rule_id:0, action:drop, sport:96-207\nrule_id:5, action:pass, proto:6(TCP)\n"
                                        "default drop\n")},
             {{"show", "-n", "{I}", "-i", "5"}, Ok("rule_id:5, action:pass, proto:6(TCP)\n")},
             {{"delete", "-n", "{I}", "-i", "0"}, Ok()},
             {{"default", "pass", "-n", "{I}"}, Ok()},
             {{"show", "-n", "{I}"}, Ok("rule_id:5, action:pass, proto:6(TCP)\ndefault pass\n")},
             {{"clear", "-n", "{I}"}, Ok()},
             {{"show", "-n", "{I}"}, Ok("default pass\n")},
         }},
    };
}();

// Every entry of the instance's maps, as hex, each value without its
// trailing zero bytes. An entry whose value is all zero is left out: an
// array's record reads so before it is written, where a hash has none.
std::string Dump(const BpfInstance& inst, const std::vector<ProgramMap>& maps)
{
    std::string s;
    for (const ProgramMap& m : maps) {
        s += m.name;
        for (auto [key, value] : inst.Entries(m.name)) {
            value.erase(value.find_last_not_of('0') + 1);
            value.resize((value.size() + 1) / 2 * 2, '0');   // whole bytes
            if (!value.empty()) {
                s += " " + key + "=" + value;
            }
        }
        s += "\n";
    }
    return s;
}

}  // namespace

class ToolMapKinds : public ::testing::TestWithParam<Program> {};

TEST_P(ToolMapKinds, RecordMapsWorkAsHashAndAsArray)
{
    TARN_REQUIRE_BPF();
    tarn_test::TempDir dir("kinds");
    ASSERT_TRUE(dir.ok());
    const std::string script = dir / "a.lua";
    tarn_test::WriteText(script, "return 1\n");

    const Program& p = GetParam();
    std::vector<std::string> on_arrays;   // the maps after each step
    for (int hash = 0; hash < 2; hash++) {
        SCOPED_TRACE(hash ? "on hashes" : "on arrays");
        BpfInstance inst;
        for (const ProgramMap& m : p.maps) {
            uint32_t type = m.record && !hash ? BPF_MAP_TYPE_ARRAY : BPF_MAP_TYPE_HASH;
            ASSERT_GE(inst.CreateMap(m.name, type, m.key_size, m.value_size, m.record ? 1 : 64), 0) << m.name;
        }
        for (size_t i = 0; i < p.steps.size(); i++) {
            const Step& step = p.steps[i];
            std::string trace;
            std::vector<std::string> args;
            for (const auto& a : step.args) {
                trace += " " + a;
                args.push_back(a == "{S}" ? script : WithInstance(a, inst.name()));
            }
            SCOPED_TRACE(trace);
            const Expect& want = hash && !step.hash.empty() ? step.hash[0] : step.array;
            RunResult r = RunProgram(p.tool, args);
            EXPECT_EQ(r.out, want.out);
            EXPECT_EQ(MaskLines(r.err), WithInstance(want.err, inst.name()));
            EXPECT_EQ(r.status, want.status);
            std::string maps = Dump(inst, p.maps);
            if (!hash) {
                on_arrays.push_back(maps);
            } else if (step.hash.empty()) {
                EXPECT_EQ(maps, on_arrays[i]) << "the maps differ from the arrays' after the same step";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ToolMapKinds, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) { return std::string(info.param.tool); });
