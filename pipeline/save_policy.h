// SavePolicy: when a run writes its state file.
//
// Every save rewrites the whole file, so it costs time in proportion to the
// names the session has sent, and saving after every batch would cost a run
// time in proportion to the square of its length. The policy keeps saving
// to a bounded share of the run. It expects the coming save to take as long
// as the last one, scaled by the names the record holds now against the
// names that save wrote, and with k = kWindowFactor:
//
//  - After a batch the server accepted, the state is saved at once while
//    the saves so far, plus the coming one, fit in 1/(k+1) of the run's
//    time so far plus an allowance of one second. Runs whose saves are
//    cheap (every run of a few hundred thousand files or fewer on a local
//    disk) therefore save after every accepted batch.
//  - Otherwise the save waits until the time since the last save ended is
//    at least k times the coming save's expected duration; the first
//    accepted batch after that is saved.
//  - After a failed batch the state is saved when accepted batches wait
//    unsaved, so that what the server holds reaches the file before the run
//    goes on.
//  - At the end of the run the state is always saved (Pipeline::Run does so
//    without asking).
//
// With k = 12, saving takes at most about 1/13 (7.7%) of a run, plus the
// allowance and the run's last save, which is about 0.2-1.5% of a long run
// (its share of the run is that of one save of every name): under 10% in
// all. The crash window: a kill re-sends the
// batch in flight and the batches accepted since the last completed save;
// all of these but the one whose save was under way were accepted less than
// k times the expected duration of the coming save after the last save
// ended, that is about k times the last save's duration.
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

  // A batch the server accepted has been recorded in the state, which now
  // holds `names` names, at `now`: true when the state is to be saved now.
  bool AfterAccepted(Clock::time_point now, int64_t names);
  // A batch failed: true when accepted batches wait unsaved.
  bool AfterFailed() const { return unsaved_ > 0; }
  // A save of a record of `names` names ran from `start` to `end`;
  // `written` tells whether it reached the file. A save that failed counts
  // in the time spent, and its batches still wait.
  void Saved(Clock::time_point start, Clock::time_point end, bool written, int64_t names);

  // How long a save of `names` names is expected to take.
  Clock::duration Expected(int64_t names) const;

  // Accepted batches that no completed save holds yet.
  int64_t unsaved() const { return unsaved_; }
  // Time spent saving so far.
  Clock::duration saving() const { return saving_; }

 private:
  Clock::time_point runStart_;
  Clock::time_point lastEnd_;   // when the last save ended (the run's start before any)
  Clock::duration last_{};      // the last save's duration
  int64_t lastNames_ = 0;       // and the names it wrote
  Clock::duration saving_{};    // every save's duration, added up
  int64_t unsaved_ = 0;
};

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_SAVE_POLICY_H_
