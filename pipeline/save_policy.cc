#include "pipeline/save_policy.h"

namespace vx {

SavePolicy::Clock::duration SavePolicy::Expected(int64_t names) const {
  if (lastNames_ <= 0 || names <= lastNames_) return last_;
  // A save writes every name: its time grows with them.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, Clock::period>(last_) * (static_cast<double>(names) /
                                                             static_cast<double>(lastNames_)));
}

bool SavePolicy::AfterAccepted(Clock::time_point now, int64_t names) {
  ++unsaved_;
  const Clock::duration next = Expected(names);
  // Cheap so far: the saves, with the coming one, within their share.
  const Clock::duration share = (now - runStart_) / (kWindowFactor + 1);
  if (saving_ + next <= share + kAllowance) return true;
  // Expensive: wait k times the coming save's duration after the last.
  return now - lastEnd_ >= kWindowFactor * next;
}

void SavePolicy::Saved(Clock::time_point start, Clock::time_point end, bool written,
                       int64_t names) {
  last_ = end - start;
  lastNames_ = names;
  saving_ += last_;
  lastEnd_ = end;
  if (written) unsaved_ = 0;
}

}  // namespace vx
