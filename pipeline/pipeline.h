// Pipeline: one upload run over a folder, and its progress record.
//
// A Pipeline owns one run's tasks (the scan, the batcher, the archiver, the
// upload worker and the progress ticker; docs/concurrency.md), the session
// record it is given, which the run updates and saves to the state file, and
// the run lock on that file. It serves one run and is not reused.
//
// Thread contract: the settings and the record are given at construction;
// the settings are only read afterwards. Run is called once and returns
// after every task it started has ended. Snapshot and Ignored may be called
// from any thread at any time; they read atomics, without a lock. The record,
// the save policy and every save of the state file are guarded by the run's
// lock; nothing else (network, callbacks, the report) is called while it is
// held. onProgress is called on the ticker's thread and on Run's, never two
// at once, and the final record (Done) comes last and once.
//
// Errors: Run returns how the run ended. The failures of batches, of single
// files and of saves are counted in the record and written to the report,
// never returned; a save that fails leaves its batches for the next one.
#ifndef VORTANEXA_PIPELINE_PIPELINE_H_
#define VORTANEXA_PIPELINE_PIPELINE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "pipeline/run_types.h"
#include "pipeline/save_policy.h"
#include "pipeline/scanner.h"
#include "state/upload_state.h"

namespace vx {

class AheadSlot;
class RunReport;
class Ticker;
class Uploader;
class ZipBatchScratch;
struct BuiltBatch;

// How a run ended, for callers that act on more than the final record.
enum class RunEnd {
  kFinished,      // every stage ran; the counters tell how it went
  kBusy,          // another run holds the state file; nothing was done
  kFolderFailed,  // the folder is missing, not a folder, or cannot be listed
};

// The message that names why `folder` cannot be walked, for the final
// record: "pasta nao encontrada: %s", "nao e uma pasta: %s", or
// "erro ao ler a pasta %s: %w".
std::string FolderErrorMessage(const std::string& folder, const Error& err);

// What a run is given before it starts.
struct PipelineSettings {
  std::string folder;
  std::shared_ptr<Uploader> uploader;
  int64_t batchSize = 2000;
  // The most bytes of source files that an archive built ahead of its turn
  // may take in; a larger batch waits for the upload before it to end.
  int64_t aheadBound = int64_t{64} << 20;
  std::string statePath;
  std::function<void(PipelineProgress)> onProgress;
  // The clock that times the run and its saves for the save policy.
  std::function<SavePolicy::Clock::time_point()> clock = SavePolicy::Clock::now;
  // Gets a row for every ".xml" entry of the run, or null. The creator owns
  // it and commits it after Run.
  RunReport* report = nullptr;
  // Files that changed while they were archived are sent again at the end
  // of the run, each once its stamp has stayed the same for `quietPeriod`;
  // those still changing after `changedWaitMax` fail.
  std::chrono::milliseconds quietPeriod{2000};
  std::chrono::milliseconds changedWaitMax{60000};
};

class Pipeline : private SentIndex {
 public:
  // The run records what it sends in `state` (a new session's record, or a
  // pending one loaded from the state file), and saves it at `statePath`.
  // REQUIRES: `state` is not null.
  Pipeline(PipelineSettings settings, std::shared_ptr<UploadState> state);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Runs the whole upload and hands the final record to onProgress.
  //
  // The folder is checked first: when it is missing, is not a folder or
  // cannot be listed, nothing is scanned, sent or saved, the state file is
  // left exactly as it was, and the one final record carries the reason.
  // The check comes before the run lock, so a run that cannot start creates
  // nothing in the state's folder. When the root fails later, during the
  // walk, the run ends the same way after its batches: the state keeps what
  // the accepted batches saved and is not removed.
  RunEnd Run() EXCLUDES(mu_);

  // The counters as a record (not done, no message), read without a lock.
  PipelineProgress Snapshot() const;
  // The ignored counters as a breakdown; exact once Run has returned.
  IgnoredBreakdown Ignored() const;

 private:
  // The tasks' bodies; Run starts each on a thread of its own.
  // Scans the folder into `pathQueue` and keeps the root's failure.
  void scanTask(BoundedQueue<QueuedFile>& pathQueue) EXCLUDES(mu_);
  // Sends the built batches of `ahead` one at a time, in batch order, and
  // gives each archive's buffer back to `scratch`.
  void uploadTask(AheadSlot& ahead, ZipBatchScratch& scratch) EXCLUDES(mu_);
  // Emits a progress record every period until `ticker` is stopped.
  void tickTask(Ticker& ticker);

  // Run's steps after the tasks: sends again, once they are still, the
  // files that changed while they were archived.
  void sendChanged(ZipBatchScratch& scratch) EXCLUDES(mu_);
  // Run's last step: the final save, the twins that no batch settled, the
  // removal of the state file after a clean run, the final record.
  RunEnd finish() EXCLUDES(mu_);

  // The upload worker's step for one batch, given its archive or the error
  // that building it met. The archive's buffer is left to the caller, whose
  // memory the next build may reuse; the upload has framed it as its request
  // body.
  void sendBatch(BuiltBatch& batch) EXCLUDES(mu_);
  // Batch number `n` of `paths` failed with `err`; `name` is its archive's
  // name, empty when it never got one.
  void failBatch(const std::vector<std::string>& paths, int64_t n, const std::string& name,
                 const Error& err) EXCLUDES(mu_);
  // The twins of `paths` are sent (or failed, with `error`) with them.
  void settleTwins(const std::vector<std::string>& paths, int64_t batch, std::string_view archive,
                   const Error* error) EXCLUDES(mu_);
  // A file fails on its own, with its twins.
  void failFile(const std::string& path, const Error& error) EXCLUDES(mu_);

  // Saves the state file and tells the save policy how long it took.
  void saveLocked() REQUIRES(mu_);
  // After a failed batch: saves when accepted batches wait unsaved.
  void saveAfterFailure() EXCLUDES(mu_);

  // Builds a record from the counters (no lock) and calls onProgress.
  void emitProgress(bool done, std::string errorMsg = {});

  // SentIndex, for the scan; each call takes mu_.
  bool IsSent(std::string_view key) override EXCLUDES(mu_);
  bool AddTwin(const std::string& variant, std::string_view variantKey, std::string twin) override
      EXCLUDES(mu_);

  // Constant after construction.
  const PipelineSettings settings_;

  // Atomics, changed by the tasks and read without a lock.
  PipelineCounters counters_;

  // State below is guarded by mu_.
  Mutex mu_;
  // The session record. Guarded whole, pointer and record: clang 14 cannot
  // check PT_GUARDED_BY on a std::shared_ptr.
  std::shared_ptr<UploadState> state_ GUARDED_BY(mu_);
  // When the upload worker saves; started by Run.
  SavePolicy savePolicy_ GUARDED_BY(mu_);
  // The first failure of the root folder that the scan met.
  std::optional<Error> rootError_ GUARDED_BY(mu_);
  // Files with the same bytes as a document on its way, by that document's
  // path; settled with it.
  std::unordered_map<std::string, std::vector<std::string>> twins_ GUARDED_BY(mu_);
  // Files left out of their archive because they changed meanwhile.
  std::vector<QueuedFile> changed_ GUARDED_BY(mu_);
};

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_PIPELINE_H_
