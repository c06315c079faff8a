// Shared by the folder scan's tests (scanner_test.cc on every system,
// scanner_posix_test.cc on Linux): heads of each verdict, the scan run to
// its end on the test's thread, its counters and queue as one comparable
// value, and the check of what one entry adds to the counters.
// Header-only; use from the test's own thread.
#ifndef VORTANEXA_TESTS_SCANNER_FIXTURE_H_
#define VORTANEXA_TESTS_SCANNER_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/scanner.h"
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

inline ScanResult Counters(const Pipeline& p) {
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

inline std::unique_ptr<Pipeline> NewPipeline(const std::string& folder,
                                             RunReport* report = nullptr) {
  PipelineSettings settings;
  settings.folder = folder;
  settings.report = report;
  auto p = std::make_unique<Pipeline>(std::move(settings));
  p->state = std::make_shared<UploadState>();
  return p;
}

// Runs the scanner to its end on this thread with a queue that never
// fills, and returns its counters and queued paths.
inline ScanResult Scan(Pipeline& p) {
  BoundedQueue<QueuedFile> queue(100000);
  WaitGroup producers;
  producers.Add(1);
  RunScanner(p, queue, producers);
  ScanResult r = Counters(p);
  while (std::optional<QueuedFile> path = queue.Take()) r.queued.push_back(path->path);
  // A file that fails was scanned; a folder that fails was not.
  EXPECT_GE(r.scanned, r.valid + r.ignored);
  EXPECT_LE(r.scanned, r.valid + r.ignored + r.failed);
  return r;
}

inline ScanResult Scan(const std::string& folder) { return Scan(*NewPipeline(folder)); }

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
