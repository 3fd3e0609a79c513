/*
 * Reads the kernel's fdinfo text for an epoll descriptor into a map from descriptor to hex event
 * mask; EpollMask picks one entry from that map.
 */
#include "epoll_probe.h"

#include <stdio.h>

#include <fstream>
#include <string>

namespace tarn_test {

std::map<int, uint32_t> EpollRegistrations(int epfd)
{
    std::map<int, uint32_t> out;
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(epfd));
    std::string line;
    while (std::getline(in, line)) {
        int fd = -1;
        unsigned int mask = 0;
        // Lines that are not registrations fail this match and are skipped.
        if (sscanf(line.c_str(), "tfd: %d events: %x", &fd, &mask) == 2) {
            out[fd] = mask;
        }
    }
    return out;
}

uint32_t EpollMask(int epfd, int fd)
{
    auto regs = EpollRegistrations(epfd);
    auto it = regs.find(fd);
    return it == regs.end() ? kNotRegistered : it->second;
}

}  // namespace tarn_test
