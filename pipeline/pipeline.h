// Pipeline: one upload run over a folder, and its progress record.
//
// Thread contract: the record's counters are atomics, written by the run's
// tasks (scanner, upload worker) and read without a lock by the progress
// ticker. `mu` guards `state` and every save of the state file; nothing is
// called out (network, callbacks) while it is held. A Pipeline serves one
// run and is not reused.
#ifndef VORTANEXA_PIPELINE_PIPELINE_H_
#define VORTANEXA_PIPELINE_PIPELINE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "state/upload_state.h"

namespace vx {

class Uploader;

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

  // Compact JSON object with the keys in record order.
  std::string ToJSON() const;
};

class Pipeline {
 public:
  std::string folder;
  std::shared_ptr<Uploader> uploader;
  int64_t batchSize = 2000;
  // Set before Run. Guarded whole, pointer and record: clang 14 cannot
  // check PT_GUARDED_BY on a std::shared_ptr.
  std::shared_ptr<UploadState> state GUARDED_BY(mu);
  std::string statePath;
  std::function<void(PipelineProgress)> onProgress;

  std::atomic<int64_t> scannedXMLs{0};
  std::atomic<int64_t> validFound{0};
  std::atomic<int64_t> ignoredFound{0};
  std::atomic<bool> scanDone{false};
  std::atomic<int64_t> filesSent{0};
  std::atomic<int64_t> batchesSent{0};
  std::atomic<int64_t> errCount{0};

  Mutex mu;

  // Runs the whole upload and hands the final record to onProgress.
  void Run();
  // The upload worker's step for one batch.
  void processBatch(const std::vector<std::string>& paths);
  // Builds a record from the counters (no lock) and calls onProgress.
  void emitProgress(bool done);
};

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_PIPELINE_H_
