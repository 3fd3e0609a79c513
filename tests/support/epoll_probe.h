// What the kernel holds for an epoll instance, read from
// /proc/self/fdinfo: which descriptors are registered and with which mask.
// Lets tests check registrations without going through the code under test.
#pragma once

#include <stdint.h>

#include <map>

namespace tarn_test {

// Registered descriptor -> event mask (the kernel adds EPOLLERR and
// EPOLLHUP to every registration). Empty when epfd cannot be read.
std::map<int, uint32_t> EpollRegistrations(int epfd);

// The mask of fd in epfd, or kNotRegistered.
inline constexpr uint32_t kNotRegistered = 0xFFFFFFFFu;
uint32_t EpollMask(int epfd, int fd);

}  // namespace tarn_test
