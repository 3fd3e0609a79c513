// Failures the kernel would rarely give on demand: a seccomp filter on the
// calling thread alone makes one system call, picked by its number and one
// argument, fail with a chosen errno. Threads and children started from
// the thread afterwards inherit it; other threads never see it.
#pragma once

#include <stdint.h>

namespace tarn_test {

// Installs the filter; false (errno set) when the kernel refuses it.
// arg is the index (0-5) of the argument compared with value.
bool DenySyscallOnThread(long nr, int arg, uint32_t value, int err);

}  // namespace tarn_test
