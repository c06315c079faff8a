// The folder scan: the first stage of a pipeline run.
//
// ScanFolder walks a run's folder in sorted order, counts every file whose
// extension is ".xml" (letters compared without regard to case), judges it
// by its head, passes over the documents that the session already records
// as sent, and puts the full path of every other document on the run's path
// queue, in walk order. Every ignored file is counted by its reason as well,
// and the "other" ones by their fiscal document kind; with a run report,
// each file gets its row. Only regular files and links to regular files are
// opened, so the scan never blocks on a FIFO or a device.
//
// Thread contract: ScanFolder is the body of one task per run. It changes
// the run's counters with single atomic additions and stores scanDone once;
// it calls the run report (which has a lock of its own) and the SentIndex
// (which takes the run's lock) holding no lock, and holds none while it
// reads a file or waits on the queue.
//
// Errors: failures of the walk and of single files are counted (as failed
// or ignored) and reported in the run report, never returned; the one
// exception is a failure of the root folder itself, which is returned so
// that the run does not end as a clean one.
#ifndef VORTANEXA_PIPELINE_SCANNER_H_
#define VORTANEXA_PIPELINE_SCANNER_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pipeline/queue.h"
#include "pipeline/run_types.h"

namespace vx {

class RunReport;

// What the scan asks of the run's session about its documents. Called on
// the scanner's thread, in walk order; an implementation takes whatever
// lock guards the session and releases it before returning.
class SentIndex {
 public:
  virtual ~SentIndex() = default;
  // Whether the session records `key` as sent.
  virtual bool IsSent(std::string_view key) = 0;
  // `twin` has the same bytes as the queued or sent document `variant`
  // (recorded under `variantKey`). True when that one is already sent: the
  // twin then counts as sent. Otherwise the index keeps the twin, which
  // follows its document's fate.
  virtual bool AddTwin(const std::string& variant, std::string_view variantKey,
                       std::string twin) = 0;
};

// Walks `folder` and feeds `pathQueue`, waiting while the queue is full.
// Asks `sent` about each document, counts in `counters`, writes rows to
// `report` (may be null). When the walk has ended it stores true in
// counters.scanDone, then closes `pathQueue`, in that order. Returns the
// first failure of the root folder itself (it cannot be examined, or its
// listing broke off), or nullopt.
// REQUIRES: `sent`, `counters`, `report` and `pathQueue` outlive the call.
[[nodiscard]] std::optional<Error> ScanFolder(const std::string& folder, SentIndex& sent,
                                              PipelineCounters& counters, RunReport* report,
                                              BoundedQueue<QueuedFile>& pathQueue);

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_SCANNER_H_
