// The folder scan's promises that hold on every system: walk order, the
// counters of each kind of file, the report's neutrality, the sent names,
// roots, read-ahead, and the queue's hand-over. Runs on Linux and,
// cross-built, under wine; scanner_posix_test.cc adds links, sockets,
// FIFOs and permissions.
#include "pipeline/scanner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/classify.h"
#include "pipeline/doc_kind.h"
#include "pipeline/run_report.h"
#include "tests/scanner_fixture.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

using namespace scantest;
using testing::MakeDirs;
using testing::TempDir;
using testing::WriteFile;

TEST(Scanner, QueuesPathsInWalkOrder) {
  TempDir dir;
  WriteFile(dir.Join("b.xml"), kDocument);
  WriteFile(dir.Join("A/z.xml"), kDocument);
  WriteFile(dir.Join("a.xml"), kDocument);
  ScanResult r = Scan(dir.path());
  EXPECT_EQ(r.queued,
            (std::vector<std::string>{dir.Join("A/z.xml"), dir.Join("a.xml"), dir.Join("b.xml")}));
  EXPECT_EQ(r.scanned, 3);
  EXPECT_EQ(r.valid, 3);
  EXPECT_TRUE(r.scanDone);
}

// One entry per tree: what each kind of file or folder adds to the
// counters. (Links and sockets: scanner_posix_test.cc.)
TEST(Scanner, CountsEachEntry) {
  auto file = [](const char* content) {
    return [content](const std::string& path) { WriteFile(path, content); };
  };
  auto folder = [](const std::string& path) { MakeDirs(path); };
  const EntryCase cases[] = {
      {"NOTA.XML", file(kDocument), 1, 1, 0, true},
      {"nota.Xml", file(kDocument), 1, 1, 0, true},
      {".xml", file(kDocument), 1, 1, 0, true},
      {"nota.xml.bak", file(kDocument), 0, 0, 0, false},
      {"nota.xmlx", file(kDocument), 0, 0, 0, false},
      {"nota", file(kDocument), 0, 0, 0, false},
      {"a.xml", file(""), 1, 0, 1, false},
      {"ret.xml", file(kProtocol), 1, 0, 1, false},
      {"pom.xml", file(kUnrelated), 1, 0, 1, false},
      {"lote.xml", folder, 0, 0, 0, false},
  };
  for (const EntryCase& c : cases) ExpectEntryCounts(c);
}

// Every ignored file is counted by its reason, and the "other" ones by their
// fiscal kind; the counts add up to the ignored counter. (An unreadable
// file: scanner_posix_test.cc.)
TEST(Scanner, IgnoredFilesByReasonAndKind) {
  TempDir dir;
  WriteFile(dir.Join("doc.xml"), kDocument);
  WriteFile(dir.Join("ret.xml"), kProtocol);
  WriteFile(dir.Join("pom.xml"), kUnrelated);
  WriteFile(dir.Join("vazio.xml"), "");
  WriteFile(dir.Join("nacional-1.xml"), "<NFSe xmlns=\"http://www.sped.fazenda.gov.br/nfse\">");
  WriteFile(dir.Join("nacional-2.xml"), "<?xml version=\"1.0\"?><NFSe><infNFSe>");
  WriteFile(dir.Join("mdfe.xml"), "<mdfeProc><MDFe>");
  WriteFile(dir.Join("prefixed.xml"), "<nfe:NFe><nfe:infNFe>");
  WriteFile(dir.Join("dps.xml"), "<DPS><infDPS>");  // a message, not a document
  auto p = NewScanRig(dir.path());
  ScanResult r = Scan(*p);
  EXPECT_EQ(r.valid, 1);
  EXPECT_EQ(r.ignored, 8);
  IgnoredBreakdown b = p->Ignored();
  EXPECT_EQ(b.Messages, 1);
  EXPECT_EQ(b.Other, 6);
  EXPECT_EQ(b.Empty, 1);
  EXPECT_EQ(b.Unreadable, 0);
  EXPECT_EQ(b.OtherFiscal, (std::vector<std::pair<std::string, int64_t>>{
                               {"NFS-e nacional", 2}, {"NF-e com prefixo", 1}, {"MDF-e", 1}}));
}

// The kind decides nothing: heads made of every name that the kind table
// knows, alone, prefixed and beside ClassifyXML's markers, are queued and
// counted the same with a report (which reads every file's kind) and
// without, and exactly those that ClassifyXML keeps are queued.
TEST(Scanner, TheReportChangesNoVerdict) {
  TempDir dir;
  const char* const shapes[] = {
      "<%s>",           "<p:%s>",
      "<%s><NFe>",      "<%s><retConsSitNFe>",
      "<NFe><%s>",      "<soap:Envelope><soap:Body><%s>",
      "<%s><CompNfse>", "<x><%s><CTe>",
  };
  std::vector<std::string> kept;
  int files = 0;
  for (size_t i = 0; i < doc_kind_internal::TableSize(); ++i) {
    const std::string name(doc_kind_internal::TableEntry(i).name);
    for (const char* shape : shapes) {
      char head[256];
      snprintf(head, sizeof head, shape, name.c_str());
      char file[64];
      snprintf(file, sizeof file, "f%05d.xml", files++);
      WriteFile(dir.Join(file), head);
      if (ClassifyXML(head).category == CategoryDocument) kept.push_back(dir.Join(file));
    }
  }
  TempDir out;
  Result<std::unique_ptr<RunReport>> report = RunReport::Create(out.Join("r.jsonl"), dir.path());
  ASSERT_TRUE(report.has_value());
  auto with = NewScanRig(dir.path(), report->get());
  ScanResult a = Scan(*with);
  ScanResult b = Scan(dir.path());
  EXPECT_EQ(a.ToString(), b.ToString());
  EXPECT_EQ(a.queued, kept);
  EXPECT_EQ(a.scanned, files);
}

TEST(Scanner, AlreadySentNamesAreMatchedExactly) {
  TempDir dir;
  for (const char* f : {"NFe1.xml", "NFe2.xml", "NFe3.xml", "sub/NFe1.xml", "ret.xml"}) {
    WriteFile(dir.Join(f), std::string(f) == "ret.xml" ? kProtocol : kDocument);
  }
  std::unique_ptr<ScanRig> p = NewScanRig(dir.path());
  p->state->SentFiles = {{"NFe1.xml", true},   // exact: passed over, in any folder
                         {"NFe2.xml", false},  // recorded but not sent: queued
                         {"nfe3.xml", true},   // differs in case: queued
                         {"ret.xml", true}};   // not a document: ignored first
  ScanResult r = Scan(*p);
  EXPECT_EQ(r.scanned, 5);
  EXPECT_EQ(r.valid, 4);
  EXPECT_EQ(r.ignored, 1);
  EXPECT_EQ(r.sent, 2);
  EXPECT_EQ(r.queued, (std::vector<std::string>{dir.Join("NFe2.xml"), dir.Join("NFe3.xml")}));
}

TEST(Scanner, Roots) {
  TempDir dir;
  WriteFile(dir.Join("single.xml"), kDocument);
  WriteFile(dir.Join("single.txt"), kDocument);
  WriteFile(dir.Join("notes/readme.txt"), "no xml here");
  struct Case {
    std::string root;
    int64_t scanned;
    std::vector<std::string> queued;
    bool rootError;  // the root itself failed: the run must not end clean
  };
  const Case cases[] = {
      {dir.Join("single.xml"), 1, {dir.Join("single.xml")}, false},
      {dir.Join("single.txt"), 0, {}, false},
      {dir.Join("missing"), 0, {}, true},
      {dir.Join("single.txt/below"), 0, {}, true},
      {dir.Join("notes"), 0, {}, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ScanRig> p = NewScanRig(c.root);
    ScanResult r = Scan(*p);
    EXPECT_EQ(r.scanned, c.scanned) << c.root;
    EXPECT_EQ(r.queued, c.queued) << c.root;
    EXPECT_TRUE(r.scanDone) << c.root;
    MutexLock l(&p->mu);
    EXPECT_EQ(p->rootError.has_value(), c.rootError) << c.root;
  }
}

// A second producer keeps putting and taking a probe until the queue
// refuses it, and looks at scanDone at that very moment. Closing before
// storing scanDone leaves a window that this catches in some of the rounds.
TEST(Scanner, ScanDoneIsStoredBeforeTheQueueCloses) {
  TempDir dir;
  int early = 0;
  for (int round = 0; round < 100; ++round) {
    std::unique_ptr<ScanRig> p = NewScanRig(dir.path());
    BoundedQueue<QueuedFile> queue(4);
    std::atomic<bool> started{false};
    std::thread probe([&] {
      started = true;
      while (queue.Put(QueuedFile{"probe", {}, {}})) queue.Take();
      if (!p->Snapshot().ScanDone) ++early;
    });
    while (!started) std::this_thread::yield();
    p->ScanInto(queue);
    probe.join();
  }
  EXPECT_EQ(early, 0);
}

// Folders of more files than the scanner reads ahead, with sub-folders
// among them and every kind of file mixed in: the queue and the counters are
// those of visiting the files one by one in walk order.
TEST(Scanner, ReadAheadKeepsWalkOrderAcrossFolders) {
  TempDir dir;
  std::unique_ptr<ScanRig> p = NewScanRig(dir.path());
  ScanResult want;
  want.scanDone = true;
  // Creates `count` files named <prefix>NN.xml in `folder`, in name order,
  // and what visiting them adds to `want`.
  auto files = [&](const std::string& folder, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = prefix + (i < 10 ? "0" : "") + std::to_string(i) + ".xml";
      const std::string path = folder + kPathSeparator + name;
      ++want.scanned;
      switch (i % 5) {
        case 0:
        case 1:
          WriteFile(path, kDocument);
          ++want.valid;
          want.queued.push_back(path);
          break;
        case 2:
          WriteFile(path, kProtocol);
          ++want.ignored;
          break;
        case 3:
          WriteFile(path, "");
          ++want.ignored;
          break;
        case 4:
          WriteFile(path, kDocument);
          p->state->SentFiles[name] = true;
          ++want.valid;
          ++want.sent;
          break;
      }
    }
  };
  files(dir.path(), "a", 23);
  files(dir.Join("b.d"), "b", 40);
  files(dir.Join("b.d/c.d"), "c", 17);
  files(dir.Join("b.d"), "d", 3);  // after c.d in b.d
  files(dir.path(), "e", 16);
  EXPECT_EQ(Scan(*p).ToString(), want.ToString());
}

bool WaitFor(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(Scanner, WaitsOnAFullQueueWithoutHoldingTheLock) {
  TempDir dir;
  WriteFile(dir.Join("a.xml"), kDocument);
  WriteFile(dir.Join("b.xml"), kDocument);
  WriteFile(dir.Join("c.xml"), kDocument);  // recorded as sent
  WriteFile(dir.Join("d.xml"), kProtocol);
  WriteFile(dir.Join("e.xml"), kDocument);  // the scanner stops here
  WriteFile(dir.Join("f.xml"), kDocument);  // becomes sent while it waits
  std::unique_ptr<ScanRig> p = NewScanRig(dir.path());
  p->state->SentFiles = {{"c.xml", true}};
  BoundedQueue<QueuedFile> queue(2);
  std::thread scanner([&] { p->ScanInto(queue); });

  ASSERT_TRUE(WaitFor([&] { return p->Snapshot().ScannedXMLs >= 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ScanResult stopped = Counters(*p);
  EXPECT_EQ(stopped.ToString(), (ScanResult{5, 4, 1, 1, false, {}}).ToString());
  EXPECT_EQ(queue.Size(), 2u);

  // The upload worker's move while the scanner waits: record f.xml as sent.
  auto record = std::async(std::launch::async, [&] {
    MutexLock lock(&p->mu);
    p->state->SentFiles["f.xml"] = true;
  });
  bool recorded = record.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::vector<std::string> taken;
  while (std::optional<QueuedFile> path = queue.Take()) taken.push_back(path->path);
  scanner.join();
  ASSERT_TRUE(recorded) << "the scanner held mu while waiting on the queue";
  EXPECT_EQ(taken,
            (std::vector<std::string>{dir.Join("a.xml"), dir.Join("b.xml"), dir.Join("e.xml")}));
  EXPECT_EQ(Counters(*p).ToString(), (ScanResult{6, 5, 1, 2, true, {}}).ToString());
}

}  // namespace
}  // namespace vx
