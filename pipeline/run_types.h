// Run types: the values that a run's stages hand each other and that its
// callers read: the progress record, the ignored breakdown, a queued
// document, and the counters both records are read from.
//
// Thread contract: QueuedFile, PipelineProgress and IgnoredBreakdown are
// plain values that belong to one thread at a time (a queue hands a
// QueuedFile over). PipelineCounters may be changed and read from any number
// of threads at once: every change is one atomic addition or store, every
// read one atomic load, so a record read while the run goes on is not a
// consistent snapshot; once the run has ended it is exact.
#ifndef VORTANEXA_PIPELINE_RUN_TYPES_H_
#define VORTANEXA_PIPELINE_RUN_TYPES_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/doc_kind.h"
#include "platform/os/file.h"  // FileStamp

namespace vx {

// A run's progress as the window and the command line show it.
struct PipelineProgress {
  int64_t ScannedXMLs = 0;
  int64_t ValidFound = 0;
  int64_t IgnoredFound = 0;
  bool ScanDone = false;
  int64_t BatchesSent = 0;
  int64_t FilesSent = 0;
  int64_t Errors = 0;
  bool Done = false;
  std::string ErrorMsg;  // empty: none
  // Files that failed on their own, outside a failed batch: unreadable,
  // changing to the end, in a folder that could not be listed (which counts
  // once), or standing in for one of those.
  int64_t FilesFailed = 0;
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

// The counters of a run. The scanner counts what it walks (scannedXMLs,
// validFound, ignoredFound and its four reasons, otherKinds, scanDone, and
// filesSent and filesFailed for what it settles itself); the upload worker
// counts batches and what they settle.
struct PipelineCounters {
  std::atomic<int64_t> scannedXMLs{0};
  std::atomic<int64_t> validFound{0};
  std::atomic<int64_t> ignoredFound{0};
  std::atomic<bool> scanDone{false};
  std::atomic<int64_t> filesSent{0};
  std::atomic<int64_t> batchesSent{0};
  std::atomic<int64_t> errCount{0};
  std::atomic<int64_t> filesFailed{0};

  // The ignored files by reason; together they make ignoredFound, and each
  // is counted as ignoredFound is.
  std::atomic<int64_t> ignoredMessages{0};
  std::atomic<int64_t> ignoredOther{0};
  std::atomic<int64_t> ignoredEmpty{0};
  std::atomic<int64_t> ignoredUnreadable{0};
  // The "other" files by document kind, at 2 * kind + prefixed.
  std::array<std::atomic<int64_t>, 2 * kDocKindCount> otherKinds{};

  // The counters as a record (not done, no message).
  PipelineProgress Snapshot() const;
  // The ignored counters as a breakdown.
  IgnoredBreakdown Ignored() const;
};

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_RUN_TYPES_H_
