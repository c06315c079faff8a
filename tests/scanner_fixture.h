// Shared by the folder scan's tests (scanner_test.cc on every system,
// scanner_posix_test.cc on Linux; corpus, generated-tree and disk-fault
// tests on Linux): heads of each verdict, the scan's surroundings in a run
// (ScanRig), the scan run to its end on the test's thread, its counters and
// queue as one comparable value, and the check of what one entry adds to
// the counters. Header-only; use from the test's own thread, but for the
// ScanRig's SentIndex, which the scan calls on its own.
#ifndef VORTANEXA_TESTS_SCANNER_FIXTURE_H_
#define VORTANEXA_TESTS_SCANNER_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "pipeline/scanner.h"
#include "state/upload_state.h"
#include "tests/testlib/temp_tree.h"

namespace vx::scantest {

inline constexpr char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><nfeProc versao=\"4.00\"><NFe><infNFe>";
inline constexpr char kProtocol[] = "<soap:Envelope><soap:Body><retConsSitNFe>";
inline constexpr char kUnrelated[] = "<?xml version=\"1.0\"?><project><modelVersion>";

struct ScanResult {
  int64_t scanned = 0, valid = 0, ignored = 0, sent = 0;
  bool scanDone = false;
  std::vector<std::string> queued;
  int64_t failed = 0;

  std::string ToString() const {
    std::ostringstream out;
    out << scanned << " " << valid << " " << ignored << " " << sent << " " << scanDone
        << " failed " << failed;
    for (const std::string& q : queued) out << "\n" << q;
    return out.str();
  }
};

// What a scan runs in: the session record it asks, under a lock, as a run
// keeps it (the run's own SentIndex is the Pipeline's, private to it), the
// run's counters, its report, and the root error the scan returned.
class ScanRig : public SentIndex {
 public:
  explicit ScanRig(std::string folder, RunReport* report = nullptr)
      : folder(std::move(folder)), report(report) {}

  bool IsSent(std::string_view key) override {
    MutexLock l(&mu);
    return state->IsSent(key);
  }
  bool AddTwin(const std::string& variant, std::string_view variantKey,
               std::string twin) override {
    MutexLock l(&mu);
    if (state->IsSent(variantKey)) return true;
    twins[variant].push_back(std::move(twin));
    return false;
  }

  // Runs the scan to its end on this thread, into `queue`.
  void ScanInto(BoundedQueue<QueuedFile>& queue) {
    std::optional<Error> root = ScanFolder(folder, *this, counters, report, queue);
    MutexLock l(&mu);
    rootError = std::move(root);
  }

  PipelineProgress Snapshot() const { return counters.Snapshot(); }
  IgnoredBreakdown Ignored() const { return counters.Ignored(); }

  const std::string folder;
  RunReport* const report;
  PipelineCounters counters;
  Mutex mu;
  std::shared_ptr<UploadState> state GUARDED_BY(mu) = std::make_shared<UploadState>();
  std::optional<Error> rootError GUARDED_BY(mu);
  // The twins the scan handed over, by their document's path.
  std::map<std::string, std::vector<std::string>> twins GUARDED_BY(mu);
};

inline ScanResult Counters(const ScanRig& p) {
  const PipelineProgress s = p.Snapshot();
  ScanResult r;
  r.scanned = s.ScannedXMLs;
  r.valid = s.ValidFound;
  r.ignored = s.IgnoredFound;
  r.sent = s.FilesSent;
  r.scanDone = s.ScanDone;
  r.failed = s.FilesFailed;
  return r;
}

inline std::unique_ptr<ScanRig> NewScanRig(const std::string& folder,
                                           RunReport* report = nullptr) {
  return std::make_unique<ScanRig>(folder, report);
}

// Runs the scanner to its end on this thread with a queue that never
// fills, and returns its counters and queued paths.
inline ScanResult Scan(ScanRig& p) {
  BoundedQueue<QueuedFile> queue(100000);
  p.ScanInto(queue);
  ScanResult r = Counters(p);
  while (std::optional<QueuedFile> path = queue.Take()) r.queued.push_back(path->path);
  // A file that fails was scanned; a folder that fails was not.
  EXPECT_GE(r.scanned, r.valid + r.ignored);
  EXPECT_LE(r.scanned, r.valid + r.ignored + r.failed);
  return r;
}

inline ScanResult Scan(const std::string& folder) { return Scan(*NewScanRig(folder)); }

// One entry named `name` in a folder of its own, and what scanning that
// folder must count. `make` creates the entry at the path it is given; the
// folder's parent holds "doc.txt" (a document) for links to point at.
struct EntryCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  int64_t scanned, valid, ignored;
  bool queued;
};

inline void ExpectEntryCounts(const EntryCase& c) {
  SCOPED_TRACE(c.name);
  vx::testing::TempDir dir;
  const std::string root = dir.Join("root");
  const std::string path = dir.Join(std::string("root/") + c.name);
  vx::testing::MakeDirs(root);
  vx::testing::WriteFile(dir.Join("doc.txt"), kDocument);
  c.make(path);
  ScanResult r = Scan(root);
  EXPECT_EQ(r.scanned, c.scanned);
  EXPECT_EQ(r.valid, c.valid);
  EXPECT_EQ(r.ignored, c.ignored);
  EXPECT_EQ(r.queued, c.queued ? std::vector<std::string>{path} : std::vector<std::string>{});
  EXPECT_TRUE(r.scanDone);
}

}  // namespace vx::scantest

#endif  // VORTANEXA_TESTS_SCANNER_FIXTURE_H_
