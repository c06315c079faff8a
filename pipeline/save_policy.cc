#include "pipeline/save_policy.h"

namespace vx {

bool SavePolicy::AfterAccepted(Clock::time_point now) {
  ++unsaved_;
  // Cheap so far: the saves, with one more like the last, within their share.
  const Clock::duration share = (now - runStart_) / (kWindowFactor + 1);
  if (saving_ + last_ <= share + kAllowance) return true;
  // Expensive: wait k times the last save's duration after it.
  return now - lastEnd_ >= kWindowFactor * last_;
}

void SavePolicy::Saved(Clock::time_point start, Clock::time_point end, bool written) {
  last_ = end - start;
  saving_ += last_;
  lastEnd_ = end;
  if (written) unsaved_ = 0;
}

}  // namespace vx
