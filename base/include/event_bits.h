// The event bits that every event source of the service speaks: the poller
// and its back ends, the endpoints and the user-space transports (whose
// event masks use the same values). They are epoll's own values, so that
// the epoll back end hands what the kernel reports straight to its callers.
// EV_TIMEOUT comes only from idle-timeout scans. Callers treat any of
// EV_CLOSE_MASK as the end of the descriptor or transport.
#pragma once

#include <stdint.h>

enum : uint32_t {
    EV_READ = 1,
    EV_WRITE = 4,
    EV_ERROR = 8,
    EV_HANGUP = 16,
    EV_TIMEOUT = 0x80000000u,
    EV_CLOSE_MASK = EV_TIMEOUT | EV_ERROR | EV_HANGUP,
};
