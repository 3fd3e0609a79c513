#include "tool_steps.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/audit.h>
#include <linux/bpf.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "run_program.h"

namespace tarn_test {

namespace {

// Installs, on the calling thread only, a filter under which bpf() map
// lookups fail with EPERM; children spawned from the thread inherit it.
bool _deny_map_lookups()
{
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_bpf, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, BPF_MAP_LOOKUP_ELEM, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof(f) / sizeof(f[0])), f};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

}  // namespace

std::string WithInstance(std::string s, const std::string& instance)
{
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
    std::thread t([&] {
        if (_deny_map_lookups()) {
            r = RunProgram(program, args);
        } else {
            r.err = std::string("seccomp: ") + strerror(errno);
        }
    });
    t.join();
    return r;
}

int FreezeMap(int fd)
{
    union bpf_attr a;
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
