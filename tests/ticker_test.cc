// The progress ticker: it ticks until stopped, never after, and a stop
// ends it whether it comes before the run, during a tick or while waiting.
#include "pipeline/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/testlib/wait.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, StoppedBeforeRunTicksNever) {
  Ticker ticker(1ms);
  ticker.Stop();
  int ticks = 0;
  ticker.Run([&] { ++ticks; });
  EXPECT_EQ(ticks, 0);
}

TEST(Ticker, AStopDuringATickEndsTheRunAfterIt) {
  Ticker ticker(1ms);
  int ticks = 0;
  ticker.Run([&] {
    if (++ticks == 3) ticker.Stop();
  });
  EXPECT_EQ(ticks, 3);
}

TEST(Ticker, AStopFromAnotherThreadEndsTheWait) {
  // A period far longer than any test: only the stop can end the wait. The
  // run's thread shares what it uses, so a ticker that never wakes is left
  // behind instead of hanging the test.
  auto ticker = std::make_shared<Ticker>(1h);
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread run([ticker, ticks, returned] {
    ticker->Run([ticks] { ++*ticks; });
    *returned = true;
  });
  ticker->Stop();
  const bool ended = vx::testing::WaitFor([&] { return returned->load(); });
  if (ended) {
    run.join();
  } else {
    run.detach();
  }
  EXPECT_TRUE(ended) << "the stop did not end the wait";
  EXPECT_EQ(ticks->load(), 0);
}

}  // namespace
}  // namespace vx
