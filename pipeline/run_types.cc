/*
 * Reads a run's atomic counters into plain records: Snapshot loads each counter once, and Ignored
 * builds the ignored breakdown, naming each nonzero per-kind "other" counter and ordering them by
 * count.
 */
#include "pipeline/run_types.h"

#include <algorithm>

#include "base/strings.h"

namespace vx {

std::string_view QueuedFile::Key() const {
  // An empty key stands for the base name of the path.
  return key.empty() ? BaseName(path) : std::string_view(key);
}

PipelineProgress PipelineCounters::Snapshot() const {
  PipelineProgress p;
  p.ScannedXMLs = scannedXMLs.load();
  p.ValidFound = validFound.load();
  p.IgnoredFound = ignoredFound.load();
  p.ScanDone = scanDone.load();
  p.BatchesSent = batchesSent.load();
  p.FilesSent = filesSent.load();
  p.Errors = errCount.load();
  p.FilesFailed = filesFailed.load();
  return p;
}

IgnoredBreakdown PipelineCounters::Ignored() const {
  IgnoredBreakdown b;
  b.Messages = ignoredMessages.load();
  b.Other = ignoredOther.load();
  b.Empty = ignoredEmpty.load();
  b.Unreadable = ignoredUnreadable.load();
  for (size_t i = 0; i < otherKinds.size(); ++i) {
    const int64_t count = otherKinds[i].load();
    if (count > 0) {
      // Index i holds kind i/2, prefixed when i is odd: i = 5 is kind 2, prefixed.
      b.OtherFiscal.emplace_back(DocKindName(static_cast<DocKind>(i / 2), i % 2 != 0), count);
    }
  }
  // A stable sort keeps equal counts in DocKind order, the order they were added.
  std::stable_sort(b.OtherFiscal.begin(), b.OtherFiscal.end(),
                   [](const auto& a, const auto& c) { return a.second > c.second; });
  return b;
}

}  // namespace vx
