// Waiting for something real to happen (a peer's answer, a process's end,
// a count that settles): the condition is checked again and again, with a
// short nap between checks, until it holds or the deadline passes. A wait
// that gives up fails the test with what it waited for, at the caller's
// line, and never hangs until CTest's timeout.
//
//   ASSERT_TRUE(tarn_test::WaitFor(kWaitMs, [&] { return Conns() == 0; }, "every connection to close"));
//
// The condition is checked once more after the deadline, so a machine too
// busy to run the test for a while does not make it fail.
#pragma once

#include <chrono>
#include <functional>
#include <source_location>
#include <string>

namespace tarn_test {

// How long a test waits for something real before it gives up. It bounds a
// failure only: a passing run never waits for it, so it is generous (a
// loaded machine, an ASan build) and far from every timer of the code
// under test.
inline constexpr int kDeadlineMs = 30000;

using WaitClock = std::chrono::steady_clock;

// When a wait gives up: so many milliseconds from now, or a point of the
// monotonic clock (shared by several waits).
struct Deadline {
    WaitClock::time_point at;
    Deadline(int ms_from_now) : at(WaitClock::now() + std::chrono::milliseconds(ms_from_now)) {}
    Deadline(WaitClock::time_point when) : at(when) {}
};

// True once condition holds. When the deadline passes first: adds a test
// failure "gave up waiting for <what>" at the caller's line and returns
// false. An empty what makes a wait whose caller takes the timeout as an
// answer (a grace period before a harder step, an attempt that is retried):
// it fails nothing.
bool WaitFor(Deadline deadline, const std::function<bool()>& condition, const std::string& what,
             std::source_location where = std::source_location::current());

}  // namespace tarn_test
