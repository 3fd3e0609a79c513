// What the tests of the four traffic tools share: each tool stores one key
// per rule in a hash map, with a u32 slot as its value, and lists "add rule"
// options after the instance option.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "bpf_fixture.h"
#include "golden.h"
#include "run_program.h"
#include "tool_steps.h"

namespace traffic_test {

using tarn_test::BpfInstance;
using tarn_test::RunProgram;
using tarn_test::RunResult;
using tarn_test::RunToolSteps;
using tarn_test::Sorted;
using tarn_test::SortedLines;


// The usage "add rule" prints: the instance option, then the tool's own
// option lines.
inline std::string AddUsage(const std::string& own_lines)
{
    return "Command: [Options]\r\n"
           "Options:\r\n"
           " * -n --instance String             instance name\r\n" +
           own_lines + "\r\n";
}

// The value stored under a key given in hex, as hex.
inline std::string SlotAt(const BpfInstance& inst, const char* map, const std::string& key_hex)
{
    return tarn_test::Hex(inst.Value(map, tarn_test::FromHex(key_hex).data()));
}

}  // namespace traffic_test
