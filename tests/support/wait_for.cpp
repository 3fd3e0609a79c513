#include "wait_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace tarn_test {

namespace {
// Naps grow from 1 ms to 10 ms: a condition that holds soon is seen soon,
// and a long wait does not spin.
constexpr auto kFirstNap = std::chrono::milliseconds(1);
constexpr auto kLongestNap = std::chrono::milliseconds(10);
}  // namespace

bool WaitFor(Deadline deadline, const std::function<bool()>& condition, const std::string& what,
             std::source_location where)
{
    const WaitClock::time_point start = WaitClock::now();
    auto nap = std::chrono::duration_cast<WaitClock::duration>(kFirstNap);
    for (;;) {
        const bool last = WaitClock::now() >= deadline.at;
        if (condition()) {
            return true;
        }
        if (last) {
            break;
        }
        std::this_thread::sleep_for(std::min(nap, deadline.at - WaitClock::now()));
        nap = std::min<WaitClock::duration>(nap * 2, kLongestNap);
    }
    if (!what.empty()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(WaitClock::now() - start);
        ADD_FAILURE_AT(where.file_name(), (int)where.line())
            << "gave up waiting for " << what << " after " << ms.count() << " ms";
    }
    return false;
}

}  // namespace tarn_test
