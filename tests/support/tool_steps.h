// Runs a tool program through a sequence of commands against one gateway
// instance and checks each command's exact output and exit status.
#pragma once

#include <string>
#include <vector>

#include "run_program.h"

namespace tarn_test {

// One command of a sequence. "{I}" in any text stands for the instance name.
struct ToolStep {
    std::vector<std::string> args;
    std::string out;   // exact standard output
    std::string err;   // exact standard error
    int status;        // exit status, 0-255
};

// text with every "{I}" replaced by the instance name.
std::string WithInstance(std::string text, const std::string& instance);

// How the kernel treats the program's map reads.
enum class MapReads {
    kAllowed,
    // Every bpf(BPF_MAP_LOOKUP_ELEM) of the program fails with EPERM, as
    // it does on a descriptor without read access. (The kernel applies a
    // map's BPF_F_WRONLY only to the descriptor that created it, never to
    // one opened from the pin, so a seccomp filter stands in for it.)
    kDenied,
};

// Runs program once with args, its map reads treated as asked.
RunResult RunTool(const std::string& program, const std::vector<std::string>& args, MapReads reads);

// Runs the steps in order; every mismatch is a test failure naming the step.
void RunToolSteps(const std::string& program, const std::string& instance,
                  const std::vector<ToolStep>& steps, MapReads reads = MapReads::kAllowed);

// Makes a map read-only for every descriptor, for good (BPF_MAP_FREEZE):
// updates from user space then fail with EPERM. 0 or -errno.
int FreezeMap(int fd);

// What every program prints (its error record) when the pinned map of the
// instance cannot be opened: fixed text, line included.
std::string OpenMapFailure(const std::string& instance, const std::string& map);

}  // namespace tarn_test
