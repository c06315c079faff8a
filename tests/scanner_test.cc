#include "pipeline/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/classify.h"
#include "pipeline/doc_kind.h"
#include "pipeline/run_report.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

using testing::MakeDirs;
using testing::TempDir;
using testing::WriteFile;

const char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><nfeProc versao=\"4.00\"><NFe><infNFe>";
const char kProtocol[] = "<soap:Envelope><soap:Body><retConsSitNFe>";
const char kUnrelated[] = "<?xml version=\"1.0\"?><project><modelVersion>";

struct ScanResult {
  int64_t scanned = 0, valid = 0, ignored = 0, sent = 0;
  bool scanDone = false;
  std::vector<std::string> queued;

  std::string ToString() const {
    std::ostringstream out;
    out << scanned << " " << valid << " " << ignored << " " << sent << " " << scanDone;
    for (const std::string& q : queued) out << "\n" << q;
    return out.str();
  }
};

ScanResult Counters(const Pipeline& p) {
  ScanResult r;
  r.scanned = p.scannedXMLs.load();
  r.valid = p.validFound.load();
  r.ignored = p.ignoredFound.load();
  r.sent = p.filesSent.load();
  r.scanDone = p.scanDone.load();
  return r;
}

std::unique_ptr<Pipeline> NewPipeline(const std::string& folder) {
  auto p = std::make_unique<Pipeline>();
  p->folder = folder;
  p->state = std::make_shared<UploadState>();
  return p;
}

// Runs the scanner to its end on this thread with a queue that never
// fills, and returns its counters and queued paths.
ScanResult Scan(Pipeline& p) {
  BoundedQueue<std::string> queue(100000);
  WaitGroup producers;
  producers.Add(1);
  RunScanner(p, queue, producers);
  ScanResult r = Counters(p);
  while (std::optional<std::string> path = queue.Take()) r.queued.push_back(*path);
  EXPECT_EQ(r.scanned, r.valid + r.ignored);
  return r;
}

ScanResult Scan(const std::string& folder) { return Scan(*NewPipeline(folder)); }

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

// One entry per tree: what each kind of entry adds to the counters.
TEST(Scanner, CountsEachEntry) {
  enum Make { kFile, kEmpty, kFolder, kLinkToDocument, kLinkToFolder, kDangling, kSocket };
  struct Case {
    const char* name;
    Make make;
    const char* content;
    int64_t scanned, valid, ignored;
    bool queued;
  };
  const Case cases[] = {
      {"NOTA.XML", kFile, kDocument, 1, 1, 0, true},
      {"nota.Xml", kFile, kDocument, 1, 1, 0, true},
      {".xml", kFile, kDocument, 1, 1, 0, true},
      {"nota.xml.bak", kFile, kDocument, 0, 0, 0, false},
      {"nota.xmlx", kFile, kDocument, 0, 0, 0, false},
      {"nota", kFile, kDocument, 0, 0, 0, false},
      {"a.xml", kEmpty, "", 1, 0, 1, false},
      {"ret.xml", kFile, kProtocol, 1, 0, 1, false},
      {"pom.xml", kFile, kUnrelated, 1, 0, 1, false},
      {"lote.xml", kFolder, nullptr, 0, 0, 0, false},
      {"link.xml", kLinkToDocument, nullptr, 1, 1, 0, true},
      {"folder-link.xml", kLinkToFolder, nullptr, 1, 0, 1, false},
      {"dangling.xml", kDangling, nullptr, 1, 0, 1, false},
      {"socket.xml", kSocket, nullptr, 1, 0, 1, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string root = dir.Join("root");
    const std::string path = root + "/" + c.name;
    MakeDirs(root);
    WriteFile(dir.Join("doc.txt"), kDocument);
    int sock = -1;
    switch (c.make) {
      case kFile:
      case kEmpty:
        WriteFile(path, c.content);
        break;
      case kFolder:
        MakeDirs(path);
        break;
      case kLinkToDocument:
        ASSERT_EQ(symlink("../doc.txt", path.c_str()), 0);
        break;
      case kLinkToFolder:
        ASSERT_EQ(symlink("..", path.c_str()), 0);
        break;
      case kDangling:
        ASSERT_EQ(symlink("nowhere", path.c_str()), 0);
        break;
      case kSocket: {
        sock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        break;
      }
    }
    ScanResult r = Scan(root);
    EXPECT_EQ(r.scanned, c.scanned) << c.name;
    EXPECT_EQ(r.valid, c.valid) << c.name;
    EXPECT_EQ(r.ignored, c.ignored) << c.name;
    EXPECT_EQ(r.queued, c.queued ? std::vector<std::string>{path} : std::vector<std::string>{})
        << c.name;
    EXPECT_TRUE(r.scanDone) << c.name;
    if (sock >= 0) close(sock);
  }
}

// Every ignored file is counted by its reason, and the "other" ones by their
// fiscal kind; the counts add up to the ignored counter.
TEST(Scanner, IgnoredFilesByReasonAndKind) {
  TempDir dir;
  WriteFile(dir.Join("doc.xml"), kDocument);
  WriteFile(dir.Join("ret.xml"), kProtocol);
  WriteFile(dir.Join("pom.xml"), kUnrelated);
  WriteFile(dir.Join("vazio.xml"), "");
  ASSERT_EQ(symlink("nowhere", dir.Join("dangling.xml").c_str()), 0);
  WriteFile(dir.Join("nacional-1.xml"), "<NFSe xmlns=\"http://www.sped.fazenda.gov.br/nfse\">");
  WriteFile(dir.Join("nacional-2.xml"), "<?xml version=\"1.0\"?><NFSe><infNFSe>");
  WriteFile(dir.Join("mdfe.xml"), "<mdfeProc><MDFe>");
  WriteFile(dir.Join("prefixed.xml"), "<nfe:NFe><nfe:infNFe>");
  WriteFile(dir.Join("dps.xml"), "<DPS><infDPS>");  // a message, not a document
  auto p = NewPipeline(dir.path());
  ScanResult r = Scan(*p);
  EXPECT_EQ(r.valid, 1);
  EXPECT_EQ(r.ignored, 9);
  IgnoredBreakdown b = p->Ignored();
  EXPECT_EQ(b.Messages, 1);
  EXPECT_EQ(b.Other, 6);
  EXPECT_EQ(b.Empty, 1);
  EXPECT_EQ(b.Unreadable, 1);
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
  auto with = NewPipeline(dir.path());
  TempDir out;
  Result<std::unique_ptr<RunReport>> report = RunReport::Create(out.Join("r.jsonl"), dir.path());
  ASSERT_TRUE(report.has_value());
  with->report = report->get();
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
  std::unique_ptr<Pipeline> p = NewPipeline(dir.path());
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
    std::unique_ptr<Pipeline> p = NewPipeline(c.root);
    ScanResult r = Scan(*p);
    EXPECT_EQ(r.scanned, c.scanned) << c.root;
    EXPECT_EQ(r.queued, c.queued) << c.root;
    EXPECT_TRUE(r.scanDone) << c.root;
    MutexLock l(&p->mu);
    EXPECT_EQ(p->rootError.has_value(), c.rootError) << c.root;
  }
}

TEST(Scanner, UnreadableEntriesAsUnprivilegedUser) {
  TempDir dir;
  WriteFile(dir.Join("a.xml"), kDocument);
  WriteFile(dir.Join("b/c.xml"), kDocument);
  WriteFile(dir.Join("c.xml"), kDocument);
  WriteFile(dir.Join("d.xml"), kDocument);
  ASSERT_EQ(chmod(dir.Join("b").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.Join("d.xml").c_str(), 0), 0);

  std::string why;
  std::optional<std::string> out =
      testing::RunUnprivileged([&] { return Scan(dir.path()).ToString(); }, &why);
  ASSERT_TRUE(out.has_value()) << why;
  // b/ is passed over without a count; d.xml is scanned and ignored.
  ScanResult want{3, 2, 1, 0, true, {dir.Join("a.xml"), dir.Join("c.xml")}};
  EXPECT_EQ(*out, want.ToString());
}

// A FIFO without a writer would block an open; one with a writer would
// hand over whatever sits in it. Neither is opened.
TEST(Scanner, FifosNamedXmlAreNotOpened) {
  TempDir dir;
  const std::string idle = dir.Join("x.xml");
  const std::string fed = dir.Join("w.xml");
  ASSERT_EQ(mkfifo(idle.c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(fed.c_str(), 0644), 0);
  int feeder = open(fed.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(feeder, 0);
  const std::string doc = kDocument;
  ASSERT_EQ(write(feeder, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  WriteFile(dir.Join("y.xml"), kDocument);

  auto done = std::async(std::launch::async, [&] { return Scan(dir.path()); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Free the blocked open so the test can end, then fail.
    int fd = open(idle.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    close(feeder);
    FAIL() << "the scan blocked on a FIFO";
  }
  ScanResult r = done.get();
  EXPECT_EQ(r.scanned, 3);
  EXPECT_EQ(r.ignored, 2);
  EXPECT_EQ(r.queued, std::vector<std::string>{dir.Join("y.xml")});
  char buf[256];
  EXPECT_EQ(read(feeder, buf, sizeof buf), static_cast<ssize_t>(doc.size()))
      << "the scan read from a FIFO";
  close(feeder);
}

// A second producer keeps putting and taking a probe until the queue
// refuses it, and looks at scanDone at that very moment. Closing before
// storing scanDone leaves a window that this catches in some of the rounds.
TEST(Scanner, ScanDoneIsStoredBeforeTheQueueCloses) {
  TempDir dir;
  int early = 0;
  for (int round = 0; round < 100; ++round) {
    std::unique_ptr<Pipeline> p = NewPipeline(dir.path());
    BoundedQueue<std::string> queue(4);
    WaitGroup producers;
    producers.Add(1);
    std::atomic<bool> started{false};
    std::thread probe([&] {
      started = true;
      while (queue.Put("probe")) queue.Take();
      if (!p->scanDone.load()) ++early;
    });
    while (!started) std::this_thread::yield();
    RunScanner(*p, queue, producers);
    probe.join();
    producers.Wait();  // returns at once: the scanner has counted itself done
  }
  EXPECT_EQ(early, 0);
}

// Folders of more files than the scanner reads ahead, with sub-folders
// among them and every kind of file mixed in: the queue and the counters are
// those of visiting the files one by one in walk order.
TEST(Scanner, ReadAheadKeepsWalkOrderAcrossFolders) {
  TempDir dir;
  std::unique_ptr<Pipeline> p = NewPipeline(dir.path());
  ScanResult want;
  want.scanDone = true;
  // Creates `count` files named <prefix>NN.xml in `folder`, in name order,
  // and what visiting them adds to `want`.
  auto files = [&](const std::string& folder, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = prefix + (i < 10 ? "0" : "") + std::to_string(i) + ".xml";
      const std::string path = folder + "/" + name;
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
  std::unique_ptr<Pipeline> p = NewPipeline(dir.path());
  p->state->SentFiles = {{"c.xml", true}};
  BoundedQueue<std::string> queue(2);
  WaitGroup producers;
  producers.Add(1);
  std::thread scanner([&] { RunScanner(*p, queue, producers); });

  ASSERT_TRUE(WaitFor([&] { return p->scannedXMLs.load() >= 5; }));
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
  while (std::optional<std::string> path = queue.Take()) taken.push_back(*path);
  scanner.join();
  ASSERT_TRUE(recorded) << "the scanner held mu while waiting on the queue";
  EXPECT_EQ(taken,
            (std::vector<std::string>{dir.Join("a.xml"), dir.Join("b.xml"), dir.Join("e.xml")}));
  EXPECT_EQ(Counters(*p).ToString(), (ScanResult{6, 5, 1, 2, true, {}}).ToString());
}

}  // namespace
}  // namespace vx
