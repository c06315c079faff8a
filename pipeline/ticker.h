// Ticker: the task of a run that emits its progress record at a fixed
// period until the run stops it.
//
// Thread contract: Run is called on one thread (the ticker's) and calls
// `tick` there, holding no lock; Stop may be called from any thread, once
// or more, before or during Run. A tick that falls due while `tick` is
// still running is dropped: at most one waits.
//
// Errors: none.
#ifndef VORTANEXA_PIPELINE_TICKER_H_
#define VORTANEXA_PIPELINE_TICKER_H_

#include <chrono>
#include <functional>

#include "base/mutex.h"

namespace vx {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // REQUIRES: period > 0.
  explicit Ticker(Clock::duration period) : period_(period), cv_(&mu_) {}
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Calls `tick` one period after the start and every period after, until
  // Stop; returns once stopped, never in the middle of a tick. A Ticker
  // stopped before Run calls nothing.
  void Run(const std::function<void()>& tick) EXCLUDES(mu_);
  // Ends Run: at once while it waits, after the tick under way otherwise.
  void Stop() EXCLUDES(mu_);

 private:
  // True when stopped before `deadline`.
  bool WaitStopUntil(Clock::time_point deadline) EXCLUDES(mu_);

  const Clock::duration period_;
  Mutex mu_;
  CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_TICKER_H_
