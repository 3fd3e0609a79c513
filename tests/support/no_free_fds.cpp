/*
 * Lowers the soft descriptor limit just above the highest open number and fills each free number
 * below it with /dev/null, until Release() closes them and restores the saved limit.
 */
#include "no_free_fds.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

namespace tarn_test {

namespace {
constexpr rlim_t kSpare = 8;
}

NoFreeDescriptors::NoFreeDescriptors()
{
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    // Without a descriptor to list them with, none is free already.
    DIR* d = opendir("/proc/self/fd");
    // "." and ".." read as 0 through atoi; the listing's own descriptor is counted, and once
    // closed it is a hole that the open loop takes back.
    while (dirent* e = d ? readdir(d) : nullptr) {
        highest = std::max(highest, atoi(e->d_name));
    }
    if (d) {
        closedir(d);
    }
    rlimit low = saved_;
    // With descriptors 0 to 5 open, the soft limit becomes 5 + 1 + 8 = 14, so the loop fills every
    // free number up to 13 and the next open fails.
    low.rlim_cur = (rlim_t)highest + 1 + kSpare;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        taken_.push_back(fd);
    }
}

void NoFreeDescriptors::Leave(size_t n)
{
    EXPECT_LE(n, taken_.size());
    for (; n > 0 && !taken_.empty(); n--) {
        close(taken_.back());
        taken_.pop_back();
    }
}

void NoFreeDescriptors::Release()
{
    for (int fd : taken_) {
        close(fd);
    }
    taken_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace tarn_test
