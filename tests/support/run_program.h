// Runs a built program with arguments and captures what it printed and
// how it ended, so that tests can compare output byte for byte.
#pragma once

#include <string>
#include <vector>

namespace tarn_test {

struct RunResult {
    std::string out;   // everything written to standard output
    std::string err;   // everything written to standard error
    int status = -1;   // exit status (0-255), or 128 + signal when killed
    bool signaled = false;
    bool timed_out = false;   // killed at its deadline
};

// Path of a deliverable in the build tree.
std::string ProgramPath(const std::string& name);

// Path of an installed program (a real peer such as socat) found through
// PATH; empty when there is none.
std::string InstalledProgram(const std::string& name);
// Empty when the program is installed; otherwise the reason it cannot run.
std::string ProgramUnavailableReason(const std::string& name);

// Runs `program` (a deliverable name, or a path containing '/') with the
// given arguments, feeding `input` on standard input. With a timeout, a
// program still running after timeout_ms is killed: timed_out, and err
// says so.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input = "", int timeout_ms = 0);

}  // namespace tarn_test
