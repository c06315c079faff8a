// SavePolicy: when a run writes its state file.
//
// Every save rewrites the whole file, so it costs time in proportion to the
// names the session has sent, and saving after every batch would cost a run
// time in proportion to the square of its length. The policy keeps saving
// to a bounded share of the run (k = kWindowFactor):
//
//  - After a batch the server accepted, the state is saved at once while
//    the saves so far, plus one more as long as the last, fit in 1/(k+1) of
//    the run's time so far plus an allowance of one second. Runs whose saves
//    are cheap (every run of a few hundred thousand files or fewer on a
//    local disk) therefore save after every accepted batch.
//  - Otherwise the save waits until the time since the last save ended is
//    at least k times that save's duration; the first accepted batch after
//    that is saved.
//  - After a failed batch the state is saved when accepted batches wait
//    unsaved, so that what the server holds reaches the file before the run
//    goes on.
//  - At the end of the run the state is always saved (Pipeline::Run does so
//    without asking).
//
// Share: each wait of k times a save's duration pays for the next save, so
// saving takes about 1/(k+1) of a run, a little more while the saves grow
// with the names, plus the allowance and the run's last save. With k = 12:
// 7.7%; 8.1% where saves grow fastest (1.5 s per million names against
// 8,000 names a second); with the last save (0.2-1.5% of a long run) under
// 10% in all.
//
// Crash window: a kill re-sends the batch in flight and the batches
// accepted since the last completed save. All of these but the one whose
// save was under way at the kill were accepted less than k times the last
// save's duration after that save ended.
//
// Thread contract: a plain value without a lock of its own; a run keeps it
// under Pipeline::mu. Times are passed in, so a test drives it with any
// clock and any save durations.
#ifndef VORTANEXA_PIPELINE_SAVE_POLICY_H_
#define VORTANEXA_PIPELINE_SAVE_POLICY_H_

#include <chrono>
#include <cstdint>

namespace vx {

class SavePolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // k: a deferred save waits k times the last save's duration.
  static constexpr int kWindowFactor = 12;
  // Saving the saves may take besides their share of the run.
  static constexpr Clock::duration kAllowance = std::chrono::seconds(1);

  explicit SavePolicy(Clock::time_point runStart = {}) : runStart_(runStart), lastEnd_(runStart) {}

  // A batch the server accepted has been recorded in the state at `now`:
  // true when the state is to be saved now.
  bool AfterAccepted(Clock::time_point now);
  // A batch failed: true when accepted batches wait unsaved.
  bool AfterFailed() const { return unsaved_ > 0; }
  // A save ran from `start` to `end`; `written` tells whether it reached
  // the file. A save that failed counts in the time spent, and its batches
  // still wait.
  void Saved(Clock::time_point start, Clock::time_point end, bool written);

  // Accepted batches that no completed save holds yet.
  int64_t unsaved() const { return unsaved_; }
  // Time spent saving so far.
  Clock::duration saving() const { return saving_; }
  // The last save's duration: after it, a deferred save waits k times this.
  Clock::duration last() const { return last_; }

 private:
  Clock::time_point runStart_;
  Clock::time_point lastEnd_;   // when the last save ended (the run's start before any)
  Clock::duration last_{};      // the last save's duration
  Clock::duration saving_{};    // every save's duration, added up
  int64_t unsaved_ = 0;
};

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_SAVE_POLICY_H_
