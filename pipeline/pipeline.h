// Pipeline: one upload run over a folder, and its progress record.
//
// The state file is saved after accepted batches as SavePolicy decides
// (after every one while saves are cheap, else spaced so that saving stays
// a bounded share of the run), after a failed batch when accepted batches
// wait unsaved, and always at the end.
//
// The archive of the next batch is built while the current one uploads:
// at most one archive waits ahead, and one whose files pass `aheadBound`
// bytes is built only once the upload before it has ended. Uploads go one
// at a time, in batch order; a batch counts (batches_sent, errors, report
// row) when its turn to upload comes, whatever its archive met.
//
// Thread contract: the settings are given at construction and only read
// afterwards. The record's counters are atomics, written by the run's tasks
// (scanner, upload worker) and read without a lock by the progress ticker
// and Snapshot(). `mu` guards `state`, the save policy and every save of the
// state file; nothing is called out (network, callbacks) while it is held. A
// Pipeline serves one run and is not reused.
#ifndef VORTANEXA_PIPELINE_PIPELINE_H_
#define VORTANEXA_PIPELINE_PIPELINE_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "pipeline/doc_kind.h"
#include "pipeline/save_policy.h"
#include "pipeline/zip_batch.h"
#include "platform/os/file.h"
#include "state/upload_state.h"

namespace vx {

class RunReport;
class Uploader;
class WaitGroup;
template <typename T>
class BoundedQueue;

struct PipelineProgress {
  int64_t ScannedXMLs = 0;
  int64_t ValidFound = 0;
  int64_t IgnoredFound = 0;
  bool ScanDone = false;
  int64_t BatchesSent = 0;
  int64_t FilesSent = 0;
  int64_t Errors = 0;
  bool Done = false;
  std::string ErrorMsg;  // left out of the JSON object when empty
  // Files that failed on their own, outside a failed batch: unreadable,
  // changing to the end, in a folder that could not be listed (which counts
  // once), or standing in for one of those. Not in the JSON object, whose
  // keys the page and scripts rely on.
  int64_t FilesFailed = 0;

  // Compact JSON object with the keys in record order (FilesFailed aside).
  std::string ToJSON() const;
};

// The ignored files of a run by reason, and the fiscal document kinds found
// among the "other" ones (the files that no marker of ClassifyXML keeps).
struct IgnoredBreakdown {
  int64_t Messages = 0;    // CategoryProtocol
  int64_t Other = 0;       // CategoryOther
  int64_t Empty = 0;       // no byte to read
  int64_t Unreadable = 0;  // not a regular file (a FIFO, a device, a link to a folder)
  // Kind name (DocKindName) and count, the most frequent first, ties in the
  // order of DocKind.
  std::vector<std::pair<std::string, int64_t>> OtherFiscal;
};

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

// A document on its way to the server.
struct QueuedFile {
  std::string path;
  // The name the state records it under once sent: empty for its base
  // name. A document whose base name an earlier one of other content holds
  // in this run is recorded under its path relative to the run's folder,
  // with '/' between the names and "./" before a name in the folder itself,
  // so the key is never a base name.
  std::string key;
  FileStamp stamp;  // taken when the scan read its head

  std::string_view Key() const;
};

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

// The counters of a run, which its progress records and ignored breakdown
// are read from.
struct PipelineCounters {
  std::atomic<int64_t> scannedXMLs{0};
  std::atomic<int64_t> validFound{0};
  std::atomic<int64_t> ignoredFound{0};
  std::atomic<bool> scanDone{false};
  std::atomic<int64_t> filesSent{0};
  std::atomic<int64_t> batchesSent{0};
  std::atomic<int64_t> errCount{0};
  std::atomic<int64_t> filesFailed{0};

  // The ignored files by reason; together they make ignoredFound. The
  // scanner counts them, by single atomic additions, as it counts
  // ignoredFound.
  std::atomic<int64_t> ignoredMessages{0};
  std::atomic<int64_t> ignoredOther{0};
  std::atomic<int64_t> ignoredEmpty{0};
  std::atomic<int64_t> ignoredUnreadable{0};
  // The "other" files by document kind, at 2 * kind + prefixed.
  std::array<std::atomic<int64_t>, 2 * kDocKindCount> otherKinds{};
};

class Pipeline {
 public:
  explicit Pipeline(PipelineSettings settings) : settings_(std::move(settings)) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  const PipelineSettings& settings() const { return settings_; }

  // Set before Run. Guarded whole, pointer and record: clang 14 cannot
  // check PT_GUARDED_BY on a std::shared_ptr.
  std::shared_ptr<UploadState> state GUARDED_BY(mu);

  Mutex mu;
  // Set by the scanner when the walk cannot examine or list the root.
  std::optional<Error> rootError GUARDED_BY(mu);
  // When the worker saves; started by Run.
  SavePolicy savePolicy GUARDED_BY(mu);

  // Runs the whole upload and hands the final record to onProgress.
  //
  // The folder is checked first: when it is missing, is not a folder or
  // cannot be listed, nothing is scanned, sent or saved, the state file is
  // left exactly as it was, and the one final record carries the reason.
  // The check comes before the run lock, so a run that cannot start creates
  // nothing in the state's folder. When the root fails later, during the
  // walk, the run ends the same way after its batches: the state keeps what
  // the accepted batches saved and is not removed.
  RunEnd Run();
  // A batch, its files' parts side by side (the paths are what the archive
  // is built from), and what building its archive gave.
  struct BuiltBatch {
    std::vector<std::string> paths;
    std::vector<std::string> keys;  // QueuedFile::key of each
    std::vector<FileStamp> stamps;
    Result<std::string> archive;
    std::vector<ZipLeftOut> leftOut;  // by index, in order

    // Takes the files apart.
    static BuiltBatch Of(std::vector<QueuedFile> files);
    std::string_view Key(size_t i) const;
  };
  // The upload worker's step for one batch, given its archive or the error
  // that building it met. The archive's buffer is left to the caller, whose
  // memory the next build may reuse; the upload has framed it as its request
  // body.
  void processBatch(BuiltBatch& batch);
  // Builds a record from the counters (no lock) and calls onProgress.
  void emitProgress(bool done, std::string errorMsg = {});
  // The counters as a record (not done, no message), read without a lock.
  PipelineProgress Snapshot() const;
  // The ignored counters as a breakdown; exact once Run has returned.
  IgnoredBreakdown Ignored() const;
  // The scanner's: `twin` has the same bytes as the queued or sent
  // document `variant` (recorded under `variantKey`). True when that one is
  // already sent (the twin counts as sent); else the twin follows its fate.
  bool addTwin(const std::string& variant, std::string_view variantKey, std::string twin)
      EXCLUDES(mu);

 private:
  // The scanner counts what it walks.
  friend void RunScanner(Pipeline& p, BoundedQueue<QueuedFile>& pathQueue,
                         WaitGroup& producerGroup);

  // The twins of `paths` are sent (or failed, with `error`) with them.
  void settleTwins(const std::vector<std::string>& paths, int64_t batch, std::string_view archive,
                   const Error* error) EXCLUDES(mu);
  // A file fails on its own, with its twins.
  void failFile(const std::string& path, const Error& error);
  // Sends again, once they are still, the files that changed while they
  // were archived; runs after the worker has ended.
  void retryChanged(ZipBatchScratch& scratch);

  // Saves the state file and tells the save policy how long it took.
  void saveLocked() REQUIRES(mu);
  // After a failed batch: saves when accepted batches wait unsaved.
  void saveAfterFailure() EXCLUDES(mu);

  const PipelineSettings settings_;
  PipelineCounters counters_;

  // Files with the same bytes as a document on its way, by that document's
  // path; settled with it.
  std::unordered_map<std::string, std::vector<std::string>> twins_ GUARDED_BY(mu);
  // Files left out of their archive because they changed meanwhile.
  std::vector<QueuedFile> changed_ GUARDED_BY(mu);
};

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_PIPELINE_H_
