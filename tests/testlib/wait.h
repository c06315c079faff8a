// Bounded waits for the tests of threaded code. A test waits for an event
// (a request arrived, a count reached, a call returned), never for a span of
// time; the limit here only bounds a regression, so that a broken product
// fails with the test's own message instead of hanging until CTest's
// time-out. The limit is generous on purpose (2 loaded cores, sanitizers):
// it is never a figure a test asserts. Durations belong to bench/.
//
// Thread contract: WaitFor polls `cond` on the calling thread only; `cond`
// reads whatever it reads with its own synchronisation (atomics, locks).
#ifndef VORTANEXA_TESTS_TESTLIB_WAIT_H_
#define VORTANEXA_TESTS_TESTLIB_WAIT_H_

#include <chrono>
#include <functional>

namespace vx::testing {

inline constexpr std::chrono::seconds kWaitLimit{60};

// Polls `cond` until it holds (true) or `limit` passes (false). The caller
// asserts the result with a message naming what never happened.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = kWaitLimit);

}  // namespace vx::testing

#endif  // VORTANEXA_TESTS_TESTLIB_WAIT_H_
