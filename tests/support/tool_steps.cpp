/*
 * Runs a tool program as a child and checks its output, with "{I}" in arguments and expected text
 * replaced by the instance name. RunToolSteps builds each step's arguments, runs them through
 * RunTool, and compares standard output, standard error and exit status, and requires that no
 * signal ended the program. With MapReads::kDenied, RunTool runs the child from a short-lived
 * thread that first installs a seccomp filter, so only that thread and its children carry it.
 */
#include "tool_steps.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/bpf.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "deny_syscall.h"
#include "run_program.h"

namespace tarn_test {

namespace {

// Installs, on the calling thread only, a filter under which bpf() map
// lookups fail with EPERM; children spawned from the thread inherit it.
bool _deny_map_lookups() { return DenySyscallOnThread(__NR_bpf, 0, BPF_MAP_LOOKUP_ELEM, EPERM); }

}  // namespace

std::string WithInstance(std::string s, const std::string& instance)
{
    // The next search starts after the inserted name, so a name that itself holds "{I}" is not
    // expanded again: "{I}:{I}" with "gw" gives "gw:gw".
    for (size_t at = s.find("{I}"); at != std::string::npos; at = s.find("{I}", at + instance.size())) {
        s.replace(at, 3, instance);
    }
    return s;
}

RunResult RunTool(const std::string& program, const std::vector<std::string>& args, MapReads reads)
{
    if (reads == MapReads::kAllowed) {
        return RunProgram(program, args);
    }
    RunResult r;
    // A seccomp filter stays on its thread for good, so it goes on this throwaway thread and never
    // on the test's own.
    std::thread t([&] {
        if (_deny_map_lookups()) {
            r = RunProgram(program, args);
        } else {
            // The program is not run then, so the step is checked against this error text.
            r.err = std::string("seccomp: ") + strerror(errno);
        }
    });
    t.join();
    return r;
}

int FreezeMap(int fd)
{
    union bpf_attr a;
    // Every attribute field that BPF_MAP_FREEZE does not use must be zero.
    memset(&a, 0, sizeof(a));
    a.map_fd = (uint32_t)fd;
    return syscall(__NR_bpf, BPF_MAP_FREEZE, &a, sizeof(a)) == 0 ? 0 : -errno;
}

void RunToolSteps(const std::string& program, const std::string& instance,
                  const std::vector<ToolStep>& steps, MapReads reads)
{
    for (const ToolStep& step : steps) {
        std::vector<std::string> args;
        std::string trace = program;
        for (const auto& a : step.args) {
            args.push_back(WithInstance(a, instance));
            trace += " " + a;
        }
        SCOPED_TRACE(trace);
        RunResult r = RunTool(program, args, reads);
        EXPECT_EQ(r.out, WithInstance(step.out, instance));
        EXPECT_EQ(r.err, WithInstance(step.err, instance));
        EXPECT_EQ(r.status, step.status);
        EXPECT_FALSE(r.signaled);
    }
}

std::string OpenMapFailure(const std::string& instance, const std::string& map)
{
    return "ErrCode: tarntool_func(173):-1 \r\nErrInfo: Can't get map " + instance + ":" + map + " \r\n";
}

}  // namespace tarn_test
