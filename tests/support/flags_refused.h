// A call made where no descriptor can be made non-blocking: on a thread of
// its own on which the kernel refuses every fcntl(F_SETFL), with the
// thread's error record taken afterwards.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>

#include <string>
#include <thread>

#include "deny_syscall.h"
#include "err_utl.h"

namespace tarn_test {

template <class T>
struct RefusedCall {
    bool filtered = false;   // false: the kernel refused the filter, nothing ran
    T result{};
    int code = 0;            // the error record's code and file after the call
    std::string file;
};

template <class FN>
auto CallWithFlagChangesRefused(FN fn)
{
    RefusedCall<decltype(fn())> r;
    std::thread t([&] {
        r.filtered = DenySyscallOnThread(__NR_fcntl, 1, F_SETFL, EPERM);
        if (!r.filtered) {
            return;
        }
        ERR_Clear();
        r.result = fn();
        r.code = ERR_GetCode();
        r.file = ERR_GetFile() ? ERR_GetFile() : "";
    });
    t.join();
    return r;
}

}  // namespace tarn_test
