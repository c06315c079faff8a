#include "pipeline/ticker.h"

namespace vx {

void Ticker::Run(const std::function<void()>& tick) {
  auto next = Clock::now() + period_;
  while (!WaitStopUntil(next)) {
    tick();
    // Ticks that fell due while ticking are dropped; at most one waits.
    auto now = Clock::now();
    next += period_;
    if (next < now) next += (now - next) / period_ * period_;
  }
}

void Ticker::Stop() {
  {
    MutexLock l(&mu_);
    stopped_ = true;
  }
  cv_.SignalAll();
}

bool Ticker::WaitStopUntil(Clock::time_point deadline) {
  MutexLock l(&mu_);
  while (!stopped_) {
    if (!cv_.WaitUntil(deadline)) return stopped_;
  }
  return true;
}

}  // namespace vx
