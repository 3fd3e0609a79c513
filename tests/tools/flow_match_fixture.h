// What the tarn_flowmatch tests share: an instance with the module's two
// maps pinned as the data plane pins them, golden records built from hex
// runs of hex bytes at their offsets, and running a printed listing line again
// through the shell, as an operator pastes it.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bpf_fixture.h"
#include "run_program.h"

namespace flow_test {

constexpr char kTool[] = "tarn_flowmatch";
constexpr char kCfgMap[] = "g_tarn_flowmatch_cfg";
constexpr char kRuleMap[] = "g_tarn_flowmatch_tbl";
constexpr size_t kCfgSize = 64;
constexpr size_t kKeySize = 52;
constexpr size_t kRuleSize = 4228;
constexpr size_t kSlotSize = 132;
const uint32_t kCfgKey = 0;

// The configuration as an array (key 0 always there) and the rules as a hash.
inline void CreateMaps(tarn_test::BpfInstance* inst)
{
    ASSERT_GE(inst->CreateMap(kCfgMap, BPF_MAP_TYPE_ARRAY, 4, kCfgSize, 1), 0);
    ASSERT_GE(inst->CreateMap(kRuleMap, BPF_MAP_TYPE_HASH, kKeySize, kRuleSize, 64, BPF_F_NO_PREALLOC), 0);
}

// size bytes of zeros with each run of hex bytes laid over at its offset.
inline std::string Record(size_t size, std::initializer_list<std::pair<size_t, std::string>> runs)
{
    std::string hex(2 * size, '0');
    for (const auto& [offset, bytes] : runs) {
        hex.replace(2 * offset, bytes.size(), bytes);
    }
    hex.resize(2 * size);
    return hex;
}

// One action slot: its word (little-endian) and the parameter bytes after it.
inline std::string Slot(uint32_t word, const std::string& params = "")
{
    std::string w = tarn_test::Hex(&word, sizeof(word));
    return Record(kSlotSize, {{0, w}, {4, params}});
}

// A rule value: the number of actions, then the slots given, then zero slots.
inline std::string Rule(uint32_t count, const std::vector<std::string>& slots)
{
    std::string hex = tarn_test::Hex(&count, sizeof(count));
    for (const std::string& s : slots) {
        hex += s;
    }
    hex.resize(2 * kRuleSize, '0');
    return hex;
}

// A record's hex without its trailing zero bytes, with its size in front,
// so that a mismatch shows the bytes that matter.
inline std::string Short(std::string hex)
{
    size_t size = hex.size() / 2;
    while (hex.size() >= 2 && hex.compare(hex.size() - 2, 2, "00") == 0) {
        hex.resize(hex.size() - 2);
    }
    return std::to_string(size) + ":" + hex;
}
inline std::string Short(const tarn_test::Bytes& bytes) { return Short(tarn_test::Hex(bytes)); }

// One option line of a usage text; columns are shorter than 32 characters.
inline std::string Opt(bool required, std::string column, const std::string& help)
{
    column.resize(32, ' ');
    return std::string(" ") + (required ? "* " : "  ") + column + " " + help + "\r\n";
}

// The candidate listing of the command runner.
inline std::string Commands(std::initializer_list<std::pair<std::string, std::string>> rows)
{
    std::string s = "Commands:\r\n";
    for (const auto& [words, help] : rows) {
        std::string w = words;
        w.resize(std::max<size_t>(w.size(), 32), ' ');
        s += " " + w + "    - " + help + "\r\n";
    }
    return s;
}

// Runs a printed line ("add rule ..." or "config ...", its CR LF dropped)
// through /bin/sh with the instance option added.
inline tarn_test::RunResult RunLine(const std::string& line, const std::string& instance)
{
    std::string cmd = line.substr(0, line.find("\r\n"));
    return tarn_test::RunProgram("/bin/sh", {"-c", tarn_test::ProgramPath(kTool) + " " + cmd + " -n " + instance});
}

inline std::vector<std::string> Lines(const std::string& out)
{
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2) {
        lines.push_back(out.substr(at, end + 2 - at));
    }
    return lines;
}

// Every rule as key hex ' ' Short(value), in no particular order.
inline std::set<std::string> Rules(const tarn_test::BpfInstance& inst)
{
    std::set<std::string> rules;
    for (const auto& key : inst.Keys(kRuleMap)) {
        rules.insert(tarn_test::Hex(key) + " " + Short(inst.Value(kRuleMap, key.data())));
    }
    return rules;
}

// The reporting line of the first error record in text ("<file>(<line>):"),
// or the empty text.
inline std::string RecordLine(const std::string& text)
{
    size_t open = text.find("ErrCode: ");
    open = open == std::string::npos ? open : text.find('(', open);
    size_t close = open == std::string::npos ? open : text.find("):", open);
    return close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

// Text with the reporting line of its first error record written as "N".
inline std::string WithoutLine(std::string text)
{
    std::string line = RecordLine(text);
    if (!line.empty()) {
        text.replace(text.find("(" + line + "):"), line.size() + 2, "(N)");
    }
    return text;
}

}  // namespace flow_test
