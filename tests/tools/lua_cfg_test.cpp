// tarn_lua on real kernel maps: LUA_CFG {u32 1, 4096 script bytes}.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "bpf_fixture.h"
#include "run_program.h"
#include "temp_dir.h"
#include "tool_steps.h"

using tarn_test::BpfInstance;
using tarn_test::Bytes;
using tarn_test::RunProgram;
using tarn_test::RunResult;
using tarn_test::RunToolSteps;
using tarn_test::TempDir;

namespace {

constexpr char kTool[] = "tarn_lua";
constexpr char kMap[] = "g_tarn_lua_cfg";
// The map is a single-entry array read and written at key 0.
const uint32_t kKey = 0;

// A directory of script files, removed afterwards.
struct Scripts {
    TempDir tmp{"lua"};
    std::string Write(const std::string& name, const std::string& content) const
    {
        std::string path = tmp / name;
        tarn_test::WriteText(path, content);
        return path;
    }
};

// The expected map value: a little-endian u32 of 1, then the script in the 4096 bytes after it,
// zero padded. The script must be at most 4096 bytes.
Bytes Record(const std::string& script)
{
    Bytes b(4100, 0);
    b[0] = 1;
    std::copy(script.begin(), script.end(), b.begin() + 4);
    return b;
}

// The record with its source line replaced by N.
std::string WithoutLine(std::string record)
{
    // Replaces the digits in the first pair of parentheses with N, so "lua_cfg_user(42):-1"
    // becomes "lua_cfg_user(N):-1"; with no such pair, or an empty or non-digit inside, the text
    // comes back unchanged.
    size_t open = record.find('(');
    size_t close = record.find(')');
    if (open == std::string::npos || close == std::string::npos || close <= open + 1 ||
        record.find_first_not_of("0123456789", open + 1) != close) {
        return record;
    }
    std::string out = record.substr(0, open + 1);
    out.append("N").append(record, close, std::string::npos);
    return out;
}

std::string Pattern(int n)
{
    std::string s;
    // Letters cycling a to z, so the length is exact and any shift in the stored bytes shows.
    for (int i = 0; i < n; i++) s += (char)('a' + i % 26);
    return s;
}

}  // namespace

TEST(Lua, LoadsFilesOfUpTo4096Bytes)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_ARRAY, 4, 4100, 1), 0);
    Scripts s;
    struct Case {
        std::string content;
        int status;
        std::string err;
        Bytes stored;
    };
    const std::string full = Pattern(4096);
    // The explicit length keeps the leading NUL byte, making a 14-byte string.
    const std::string bin("\x00\xff\x01print('x')\n", 14);
    // Cases run in order on one map, so each refused file expects the record of the last accepted
    // one, bin, to remain.
    const std::vector<Case> kCases = {
        {full, 0, "", Record(full)},
        {"", 0, "", Record("")},          // all 4096 bytes zeroed again
        {bin, 0, "", Record(bin)},        // bytes as they are
        {Pattern(4097), 255, "file size exceed\n", Record(bin)},
        {Pattern(100000), 255, "file size exceed\n", Record(bin)},
    };
    for (size_t i = 0; i < std::size(kCases); i++) {
        const Case& c = kCases[i];
        SCOPED_TRACE(std::to_string(c.content.size()) + " bytes");
        std::string name = std::string("s").append(std::to_string(i)).append(".lua");
        std::string path = s.Write(name, c.content);
        RunResult r = RunProgram(kTool, {"load", "file", "-n", inst.name(), "-f", path});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(inst.Value(kMap, &kKey), c.stored);
    }
}

TEST(Lua, UnreadableFilePrintsARealErrorRecord)
{
    TARN_REQUIRE_BPF();
    BpfInstance inst;
    ASSERT_GE(inst.CreateMap(kMap, BPF_MAP_TYPE_ARRAY, 4, 4100, 1), 0);
    Scripts s;
    const std::string missing = s.tmp.path() + "/none.lua";
    // A missing file and a directory are both refused with the same error record, and the map
    // stays all zero.
    for (const std::string& path : {missing, s.tmp.path()}) {
        SCOPED_TRACE(path);
        RunResult r = RunProgram(kTool, {"load", "file", "--instance", inst.name(), "--file", path});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(WithoutLine(r.err), "ErrCode: lua_cfg_user(N):-1 \r\nErrInfo: Can't read file " + path + " \r\n");
    }
    EXPECT_EQ(inst.Value(kMap, &kKey), Bytes(4100, 0));
}

TEST(Lua, UsageAndListing)
{
    // Usage text goes to stdout with status 255; no map or BPF support is needed.
    RunToolSteps(kTool, "",
                 {
                     {{"load", "file", "-n", "x"},
                      "Command: [Options]\r\n"
                      "Options:\r\n"
                      " * -n --instance String             instance name\r\n"
                      " * -f --file String                 lua file name\r\n"
                      "\r\n",
                      "", 255},
                     {{"load"}, "Commands:\r\n load file                           - load lua file\r\n", "", 255},
                 });
}

