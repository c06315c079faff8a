// Disk and file-system faults met by a run, and inputs at the edges of the
// file system: a state folder that cannot be written and a disk that fills
// up during saves (the previous file stays whole, the run goes on), entries
// that are not files, folders that can be listed but not entered, files
// changed between the scan and their archive, and names that stretch the
// archive and the state file.
//
// Cases that need a missing permission run as user 65534 in a child process
// (root ignores permissions). Cases that could block or never end also run
// in a child, under an alarm, so such a fault fails the test instead of
// hanging it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth_client.h"
#include "base/strings.h"
#include "pipeline/pipeline.h"
#include "pipeline/queue.h"
#include "pipeline/run_report.h"
#include "pipeline/scanner.h"
#include "pipeline/uploader.h"
#include "pipeline/zip_batch.h"
#include "state/upload_state.h"
#include "tools/devserver/devserver.h"
// Ahead of temp_tree.h, whose vx::testing would hide ::testing from this one.
#include "tests/zip_layout.h"
//
#include "tests/scanner_fixture.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using testing::MakeDirs;
using testing::TempDir;
using testing::WriteFile;

const char kDocument[] = "<?xml version=\"1.0\"?><nfeProc><NFe><infNFe Id=\"1\"/></NFe></nfeProc>";
const char kEmail[] = "ana@exemplo.com.br";
const char kPassword[] = "segredo";

// Runs `fn` in a child process, as user 65534 when this process is root,
// ended by an alarm after `seconds`. Returns fn's text, or why it has none.
std::string InChild(unsigned seconds, const std::function<std::string()>& fn) {
  std::string why;
  std::optional<std::string> out = testing::RunUnprivileged(
      [&] {
        alarm(seconds);
        return fn();
      },
      &why);
  return out ? *out : "no answer from the child: " + why;
}

// Lets the child of InChild write into `path`.
void GiveToChild(const std::string& path) {
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << path;
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<none>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Scanned {
  int64_t scanned = 0, valid = 0, ignored = 0, sent = 0;
  std::vector<std::string> queued;
  int64_t failed = 0;

  std::string ToString() const {
    std::string out = StrFormat("scanned %lld valid %lld ignored %lld sent %lld failed %lld",
                                static_cast<long long>(scanned), static_cast<long long>(valid),
                                static_cast<long long>(ignored), static_cast<long long>(sent),
                                static_cast<long long>(failed));
    for (const std::string& q : queued) out += "\n" + q;
    return out;
  }
};

// One whole scan of `folder` on this thread, against `state`.
Scanned Scan(const std::string& folder,
             std::shared_ptr<UploadState> state = std::make_shared<UploadState>()) {
  scantest::ScanRig rig(folder);
  {
    MutexLock l(&rig.mu);
    rig.state = std::move(state);
  }
  BoundedQueue<QueuedFile> queue(100000);
  rig.ScanInto(queue);
  const PipelineProgress s = rig.Snapshot();
  Scanned r{s.ScannedXMLs, s.ValidFound, s.IgnoredFound, s.FilesSent, {}, s.FilesFailed};
  while (std::optional<QueuedFile> path = queue.Take()) r.queued.push_back(path->path);
  return r;
}

// ---- The state file under a failing disk -----------------------------------

// SaveState relays the platform's error unchanged and never touches the file
// it would replace. "Disk full" is a file size limit here (EFBIG, with
// SIGXFSZ ignored): the write of the temporary file fails part-way, as on a
// full disk (ENOSPC), through the same path.
TEST(DiskFault, FailedSaveRelaysTheErrorAndKeepsThePreviousFile) {
  const UploadState previous{.SessionID = "anterior", .SentFiles = {{"antiga.xml", true}}};
  // Several megabytes of text: it reaches the file in more than one write.
  UploadState next{.SessionID = "nova"};
  for (int i = 0; i < 100000; ++i) {
    next.SentFiles.emplace("NFe3524" + std::to_string(1000000000 + i) + "-procNFe.xml", true);
  }
  struct Case {
    const char* name;
    bool writable;
    rlim_t sizeLimit;
    int errnum;
  };
  const Case cases[] = {
      {"state folder not writable", false, RLIM_INFINITY, EACCES},
      {"disk full at the first write", true, 100, EFBIG},
      {"disk full after the first megabytes", true, 1536 << 10, EFBIG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.Join("Vortanexa");
    const std::string path = folder + "/upload-state.json";
    MakeDirs(folder);
    ASSERT_TRUE(SaveState(previous, path));
    GiveToChild(folder);
    ASSERT_EQ(chmod(folder.c_str(), c.writable ? 0755 : 0555), 0);

    std::string got = InChild(60, [&] {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{c.sizeLimit, c.sizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
      Status s = SaveState(next, path);
      return s ? std::string("saved") : s.error().message();
    });
    EXPECT_EQ(got, Error::FromErrno(c.errnum).message());
    EXPECT_EQ(ReadAll(path), SerializeState(previous));
    EXPECT_EQ(ReadAll(path + ".tmp"), "<none>") << "a partial temporary file stayed behind";
  }
}

// Every writer that fails part-way leaves no partial file behind: not the
// state file's temporary file, not a file written whole, not the run
// report's rows (whose file goes at the first failed write, so the room
// comes back for the state file at once). The disk fills as above.
TEST(DiskFault, AFailedWriteLeavesNoPartialFile) {
  const std::string big(3 << 20, 'x');
  struct Case {
    const char* name;
    // Writes into `dir` under the size limit; returns the error's message
    // and, after a '|', the names left in `dir`.
    std::function<std::string(const std::string& dir)> write;
  };
  auto left = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += " " + n;
    return out;
  };
  const Case cases[] = {
      {"state file",
       [&](const std::string& dir) {
         UploadState st;
         for (int i = 0; i < 100000; ++i) st.SentFiles.emplace(std::to_string(i) + ".xml", true);
         Status s = SaveState(st, dir + "/upload-state.json");
         return (s ? std::string("saved") : s.error().message()) + "|" + left(dir);
       }},
      {"whole file, truncating",
       [&](const std::string& dir) {
         Status s = WriteWholeFile(dir + "/inteiro", big, File::kTruncate);
         return (s ? std::string("written") : s.error().message()) + "|" + left(dir);
       }},
      {"whole file, new",
       [&](const std::string& dir) {
         Status s = WriteWholeFile(dir + "/novo", big, File::kExclusive);
         return (s ? std::string("written") : s.error().message()) + "|" + left(dir);
       }},
      {"run report",
       [&](const std::string& dir) {
         Result<std::unique_ptr<RunReport>> r = RunReport::Create(dir + "/r.jsonl", dir);
         if (!r) return "create: " + r.error().message();
         const std::string name = dir + "/" + std::string(200, 'n') + ".xml";
         for (int i = 0; i < 20000; ++i) (*r)->Settled(name, 1, ReportOutcome::kOther, DocInfo{});
         const std::string during = left(dir);
         Status s = (*r)->Commit();
         if (s) return std::string("committed");
         const std::string prefix = "erro ao gravar o relatorio " + dir + "/r.jsonl: ";
         if (!s.error().message().starts_with(prefix)) return "commit: " + s.error().message();
         return s.error().message().substr(prefix.size()) + "|" + during + left(dir);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GiveToChild(dir.path());
    std::string got = InChild(60, [&] {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{1 << 20, 1 << 20};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
      return c.write(dir.path());
    });
    EXPECT_EQ(got, Error::FromErrno(EFBIG).message() + "|");
  }
}

// A run over `docs` in batches of 2 against an in-process development server
// whose 5th upload request is answered 503 (and not retried), so that the run
// ends with one failed batch and keeps its state file. Then, when
// `thenResume`, the limit on file sizes is lifted and the session continued
// from the file, against the same server without faults. Reports, per run,
// its final counters, the entries of each archive the server accepted (one
// line per archive) and which of `known` the state file then holds.
std::string RunWithFailingSaves(const std::string& docs, const std::string& statePath,
                                const UploadState& start, rlim_t sizeLimit, bool thenResume,
                                const std::vector<std::pair<std::string, std::string>>& known) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit{sizeLimit, saved.rlim_max};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";

  devserver::Options opt;
  opt.accounts = {{kEmail, kPassword}};
  opt.faults.failEvery = 5;
  devserver::DevServer server(opt);
  if (Result<int> port = server.Start(); !port) return "server: " + port.error().message();
  auto auth = std::make_shared<AuthClient>(server.URL(), 10s);
  if (Status s = auth->Login(kEmail, kPassword); !s) return "login: " + s.error().message();
  auto uploader = std::make_shared<Uploader>(server.URL(), auth, 30s, 0, 1ms);

  std::string report;
  size_t archivesSeen = 0;
  auto run = [&](std::shared_ptr<UploadState> state) {
    PipelineProgress last;  // written on Run's own thread only: the final record
    PipelineSettings settings;
    settings.folder = docs;
    settings.uploader = uploader;
    settings.batchSize = 2;
    settings.statePath = statePath;
    settings.onProgress = [&](PipelineProgress pr) {
      if (pr.Done) last = pr;
    };
    Pipeline p(std::move(settings), std::move(state));
    p.Run();
    report +=
        StrFormat("run: done %d batches %lld files %lld errors %lld\n", last.Done,
                  static_cast<long long>(last.BatchesSent), static_cast<long long>(last.FilesSent),
                  static_cast<long long>(last.Errors));
    std::vector<devserver::StoredArchive> archives = server.Archives();
    for (; archivesSeen < archives.size(); ++archivesSeen) {
      std::string line = "archive:";
      Result<std::vector<devserver::ZipEntry>> entries = server.ReadEntries(archives[archivesSeen]);
      if (!entries) {
        line += " unreadable";
      } else {
        for (const devserver::ZipEntry& e : *entries) line += " " + e.name;
      }
      report += line + "\n";
    }
    std::string file = ReadAll(statePath);
    std::string label = "file: other";
    for (const auto& [name, text] : known) {
      if (file == text) label = "file: " + name;
    }
    report += label + "\n";
    if (ReadAll(statePath + ".tmp") != "<none>") report += "temporary file left behind\n";
  };

  run(std::make_shared<UploadState>(start));
  if (thenResume) {
    setrlimit(RLIMIT_FSIZE, &saved);
    server.SetFaults({});
    Result<std::optional<UploadState>> loaded = LoadState(statePath);
    if (!loaded || !loaded->has_value()) return report + "no state to continue";
    run(std::make_shared<UploadState>(**loaded));
  }
  return report;
}

TEST(DiskFault, RunGoesOnWhenSavesFail) {
  TempDir dir;
  const std::string docs = dir.Join("docs");
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back(StrFormat("nota-%05d.xml", i));
    WriteFile(docs + "/" + names.back(), kDocument);
  }
  Result<Timestamp> started = Timestamp::ParseRFC3339("2025-03-04T05:06:07-03:00");
  ASSERT_TRUE(started);
  const UploadState fresh{.SessionID = "0123abcd-0000-4000-8000-000000000000",
                          .Folder = docs,
                          .Server = "http://127.0.0.1",
                          .StartedAt = *started};
  UploadState previous = fresh;
  previous.BatchesSent = 7;
  previous.SentFiles = {{"antiga.xml", true}};
  UploadState afterTwo = fresh;  // what the save after the run's second batch writes
  afterTwo.BatchesSent = 2;
  for (int i = 0; i < 4; ++i) afterTwo.SentFiles[names[i]] = true;
  const std::string previousText = SerializeState(previous);
  const std::string afterTwoText = SerializeState(afterTwo);

  const std::string firstRun =
      "run: done 1 batches 5 files 8 errors 1\n"
      "archive: nota-00000.xml nota-00001.xml\n"
      "archive: nota-00002.xml nota-00003.xml\n"
      "archive: nota-00004.xml nota-00005.xml\n"
      "archive: nota-00006.xml nota-00007.xml\n";
  struct Case {
    const char* name;
    bool writable;
    UploadState start;
    rlim_t sizeLimit;
    bool thenResume;
    std::string want;
  };
  const Case cases[] = {
      // Every save fails (EACCES), and so does the lock and the final
      // removal: the pending session's file is left exactly as it was.
      {"state folder not writable", false, previous, RLIM_INFINITY, false,
       firstRun + "file: previous\n"},
      // Saves fit until the record outgrows the room: the file is the last
      // record that fitted. Continuing sends again what the failed saves did
      // not record (batches 3 and 4) and the failed batch; nothing is lost.
      {"disk fills up after the second batch", true, fresh, afterTwoText.size(), true,
       firstRun + "file: after batch 2\n"
                  "run: done 1 batches 3 files 10 errors 0\n"
                  "archive: nota-00004.xml nota-00005.xml\n"
                  "archive: nota-00006.xml nota-00007.xml\n"
                  "archive: nota-00008.xml nota-00009.xml\n"
                  "file: none\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.Join(std::string("state-") + (c.writable ? "rw" : "ro"));
    const std::string statePath = folder + "/upload-state.json";
    MakeDirs(folder);
    if (!c.writable) {
      ASSERT_TRUE(SaveState(previous, statePath));
      GiveToChild(statePath);  // the user's own file, in a folder they cannot write
    }
    GiveToChild(folder);
    ASSERT_EQ(chmod(folder.c_str(), c.writable ? 0755 : 0555), 0);

    const std::vector<std::pair<std::string, std::string>> known = {
        {"previous", previousText}, {"after batch 2", afterTwoText}, {"none", "<none>"}};
    std::string got = InChild(120, [&] {
      return RunWithFailingSaves(docs, statePath, c.start, c.sizeLimit, c.thenResume, known);
    });
    EXPECT_EQ(got, c.want);
  }
}

// ---- Entries that are not files --------------------------------------------

// A scan of `tree` that watches every open it makes there (inotify IN_OPEN):
// the names opened, relative to `tree`, in `tree` and in the sub-folders
// named in `subs`.
struct WatchedScan {
  Scanned scanned;
  std::set<std::string> opened;
};

WatchedScan ScanWatchingOpens(const std::string& tree, const std::vector<std::string>& subs = {}) {
  WatchedScan out;
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  std::map<int, std::string> prefixes;
  prefixes[inotify_add_watch(watch, tree.c_str(), IN_OPEN)] = "";
  for (const std::string& sub : subs) {
    prefixes[inotify_add_watch(watch, (tree + "/" + sub).c_str(), IN_OPEN)] = sub + "/";
  }
  EXPECT_EQ(prefixes.count(-1), 0u) << "a watch could not be added";

  out.scanned = Scan(tree);

  alignas(inotify_event) char buf[1 << 16];
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      if (!(ev->mask & IN_ISDIR) && ev->len > 0) {
        out.opened.insert(prefixes[ev->wd] + std::string(ev->name));
      }
      p += sizeof(inotify_event) + ev->len;
    }
  }
  close(watch);
  return out;
}

// Only regular files are opened. A link to a FIFO that holds a document, a
// link that loops on itself and a link back to an ancestor folder are
// counted as scanned and ignored (or, for a link whose name is not ".xml",
// not at all) and never opened.
TEST(DiskFault, EntriesThatAreNotFilesAreNeverOpened) {
  TempDir dir;
  const std::string tree = dir.Join("tree");
  WriteFile(tree + "/doc.xml", kDocument);
  WriteFile(tree + "/a/inner.xml", kDocument);
  ASSERT_EQ(symlink("..", (tree + "/a/back").c_str()), 0);
  ASSERT_EQ(symlink("loop.xml", (tree + "/loop.xml").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("pipe", (tree + "/to-fifo.xml").c_str()), 0);
  // The FIFO holds a document: read through the link, it would count as valid.
  int feeder = open((tree + "/pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(feeder, 0);
  const std::string doc = kDocument;
  ASSERT_EQ(write(feeder, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));

  WatchedScan r = ScanWatchingOpens(tree, {"a"});

  // Scanned: doc.xml, a/inner.xml, loop.xml, to-fifo.xml.
  Scanned want{4, 2, 2, 0, {tree + "/a/inner.xml", tree + "/doc.xml"}};
  EXPECT_EQ(r.scanned.ToString(), want.ToString());
  EXPECT_EQ(r.opened, (std::set<std::string>{"a/inner.xml", "doc.xml"}));
  char back[256];
  EXPECT_EQ(read(feeder, back, sizeof back), static_cast<ssize_t>(doc.size()))
      << "the scan read from the FIFO";
  close(feeder);
}

// A device named ".xml" and a link to a device are counted as scanned and
// ignored, and never opened. The devices are made in the watched tree (a
// link to /dev/zero would be opened where no watch sees it), which needs
// CAP_MKNOD and a file system that allows devices.
TEST(DiskFault, DevicesAreNeverOpened) {
  TempDir dir;
  const std::string tree = dir.Join("tree");
  WriteFile(tree + "/doc.xml", kDocument);
  for (const char* name : {"/dev.xml", "/zero"}) {
    if (mknod((tree + name).c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0) {
      GTEST_SKIP() << "cannot make a device (mknod: " << strerror(errno)
                   << "; needs CAP_MKNOD): devices in the tree are not checked";
    }
  }
  if (int fd = open((tree + "/zero").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    close(fd);
  } else {
    GTEST_SKIP() << "a device made in " << tree << " cannot be opened (" << strerror(errno)
                 << "; a nodev file system?): devices in the tree are not checked";
  }
  ASSERT_EQ(symlink("zero", (tree + "/to-dev.xml").c_str()), 0);

  WatchedScan r = ScanWatchingOpens(tree);

  // Scanned: doc.xml, dev.xml, to-dev.xml.
  Scanned want{3, 1, 2, 0, {tree + "/doc.xml"}};
  EXPECT_EQ(r.scanned.ToString(), want.ToString());
  EXPECT_EQ(r.opened, std::set<std::string>{"doc.xml"});
}

// A folder that can be listed but not entered (r--): its ".xml" entries are
// seen by name, cannot be opened, and count as scanned and failed; each of
// its sub-folders cannot be opened and counts as failed. A folder that can
// be entered but not listed (--x) counts as failed. The scan goes on past
// both, and the run cannot end as a clean one.
TEST(DiskFault, FoldersWithoutSearchOrListPermission) {
  TempDir dir;
  WriteFile(dir.Join("a.xml"), kDocument);
  WriteFile(dir.Join("listavel/n.xml"), kDocument);
  WriteFile(dir.Join("listavel/sub/m.xml"), kDocument);
  WriteFile(dir.Join("sem-lista/f.xml"), kDocument);
  WriteFile(dir.Join("z.xml"), kDocument);
  ASSERT_EQ(chmod(dir.Join("listavel").c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.Join("sem-lista").c_str(), 0111), 0);

  std::string got = InChild(60, [&] { return Scan(dir.path()).ToString(); });
  Scanned want{3, 2, 0, 0, {dir.Join("a.xml"), dir.Join("z.xml")}, 3};
  EXPECT_EQ(got, want.ToString());
}

// ---- Files changed between the scan and their archive ----------------------

// The archive reads each path when its batch is built, so it carries what is
// there then: a replacement's content, or nothing of a file emptied since.
// A path that now names a FIFO or a device fails the batch at its open
// ("erro ao abrir"), at once: waiting for a FIFO's writer would stop the
// upload worker for good, and a device may never end.
TEST(DiskFault, FilesChangedBetweenScanAndArchive) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    std::string want;  // "x.xml=<content>" or the error's message
  };
  const std::string replacement = std::string(kDocument) + "<!-- corrigida -->";
  const Case cases[] = {
      {"replaced by another file",
       [&](const std::string& path) {
         WriteFile(path + ".new", replacement);
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
       },
       "x.xml=" + replacement},
      {"emptied", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 0), 0); },
       "x.xml="},
      {"replaced by a FIFO",
       [](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
       },
       "erro ao abrir x.xml: open %s: not a regular file"},
      {"replaced by a link to an endless device",
       [](const std::string& path) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
       },
       "erro ao abrir x.xml: open %s: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("x.xml");
    WriteFile(path, kDocument);
    Scanned scanned = Scan(dir.path());
    ASSERT_EQ(scanned.queued, std::vector<std::string>{path});
    c.change(path);

    std::string got = InChild(10, [&] {
      Result<std::string> zip = CreateZipBatch(scanned.queued);
      if (!zip) return zip.error().message();
      auto entries = ziptest::ReadWithLibzip(*zip, true);
      if (!entries) return "unreadable archive: " + entries.error();
      return ziptest::EntriesText(*entries);
    });
    std::string want = c.want;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(got, want);
  }
}

// ---- Names at the edges -----------------------------------------------------

// Each name is scanned and queued, archived under its base name with bit 11
// set exactly when the name needs it and is valid UTF-8, and recorded in the
// state file. After a save and a load, a scan of the same folder passes over
// every file again, except one whose name is not valid UTF-8: the file holds
// U+FFFD in its place, which never matches the name on disk, so such a file
// is sent again by every continued run of its session.
TEST(DiskFault, OddNamesAreScannedArchivedAndRemembered) {
  const std::string ascii255 = std::string(251, 'n') + ".xml";
  std::string utf8255 = "a";
  for (int i = 0; i < 125; ++i) utf8255 += "\xC3\xA7";  // c with cedilla
  utf8255 += ".xml";
  ASSERT_EQ(ascii255.size(), 255u);
  ASSERT_EQ(utf8255.size(), 255u);
  struct Case {
    std::string name;   // on disk
    std::string entry;  // in the archive and in memory
    bool utf8Flag;
    std::string recorded;  // in the state file, as read back
    bool sentAgain;        // by a continued run
  };
  const Case cases[] = {
      // The base name is the text after the last slash or backslash, so a
      // backslash in a name on this system splits it.
      {"pasta\\nota.xml", "nota.xml", false, "nota.xml", false},
      {"aspas\"duplas.xml", "aspas\"duplas.xml", false, "aspas\"duplas.xml", false},
      {"linha\nnova.xml", "linha\nnova.xml", true, "linha\nnova.xml", false},
      {"latin1-\xE7\xE3o.xml", "latin1-\xE7\xE3o.xml", false,
       "latin1-\xEF\xBF\xBD\xEF\xBF\xBDo.xml", true},
      {ascii255, ascii255, false, ascii255, false},
      {utf8255, utf8255, true, utf8255, false},
  };
  TempDir dir;
  const std::string docs = dir.Join("docs");
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    paths.push_back(docs + "/" + c.name);
    WriteFile(paths.back(), std::string(kDocument) + "<!--" + c.entry + "-->");
  }
  std::sort(paths.begin(), paths.end());

  Scanned first = Scan(docs);
  EXPECT_EQ(first.queued, paths);
  Result<std::string> zip = CreateZipBatch(first.queued);
  ASSERT_TRUE(zip) << zip.error().message();
  auto layout = ziptest::ParseLayout(*zip);
  ASSERT_TRUE(layout.has_value()) << layout.error();
  auto entries = ziptest::ReadWithLibzip(*zip, true);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  auto state = std::make_shared<UploadState>();
  for (const std::string& p : first.queued) state->SentFiles[std::string(BaseName(p))] = true;
  const std::string statePath = dir.Join("Vortanexa/upload-state.json");
  ASSERT_TRUE(SaveState(*state, statePath));
  Result<std::optional<UploadState>> loaded = LoadState(statePath);
  ASSERT_TRUE(loaded && loaded->has_value());
  Scanned resumed = Scan(docs, std::make_shared<UploadState>(**loaded));

  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    const std::string path = docs + "/" + c.name;
    const size_t i = std::find(paths.begin(), paths.end(), path) - paths.begin();
    ASSERT_LT(i, layout->entries.size());
    const ziptest::Entry& e = layout->entries[i];
    EXPECT_EQ(e.central.name, c.entry);
    EXPECT_EQ(e.local.name, c.entry);
    EXPECT_EQ((e.local.flags & 0x0800) != 0, c.utf8Flag);
    EXPECT_EQ(e.central.flags, e.local.flags);
    EXPECT_EQ((*entries)[i].content, std::string(kDocument) + "<!--" + c.entry + "-->");
    EXPECT_TRUE((**loaded).IsSent(c.recorded));
    const bool queuedAgain =
        std::find(resumed.queued.begin(), resumed.queued.end(), path) != resumed.queued.end();
    EXPECT_EQ(queuedAgain, c.sentAgain);
  }
  EXPECT_EQ((**loaded).SentFiles.size(), std::size(cases));
}

// ---- Paths deeper than PATH_MAX --------------------------------------------

// Writes `content` to the entry `name` of the open folder `dirfd`.
void WriteAt(int dirfd, const char* name, const std::string& content) {
  const int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

// Removes everything in the working folder, folder by folder through
// chdir, so that no path grows long (nftw, and so TempDir, gives up beyond
// PATH_MAX).
void RemoveHere() {
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  if (DIR* d = opendir(".")) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") entries.emplace_back(name, e->d_type == DT_DIR);
    }
    closedir(d);
  }
  for (const auto& [name, folder] : entries) {
    if (folder && chdir(name.c_str()) == 0) {
      RemoveHere();
      if (chdir("..") != 0) return;
      rmdir(name.c_str());
    } else {
      unlink(name.c_str());
    }
  }
}

// A file 5,000 folders deep is scanned, read and archived as any other,
// by its whole path (about 10,000 bytes, far past PATH_MAX): the scan, the
// head read and the archive open it in pieces. Halfway down, past PATH_MAX
// as well, a folder holds a sub-folder and a file after the deep branch:
// the walk opens that folder again by its path once the branch is done.
TEST(DiskFault, FilesDeeperThanPathMax) {
  constexpr int kLevels = 5000;
  constexpr int kMiddle = 3000;  // 6,000 bytes of path below the tree
  TempDir dir;
  const std::string tree = dir.Join("tree");
  MakeDirs(tree);
  std::string path = tree;
  std::string middle;
  int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 1; i <= kLevels; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << "level " << i << ": " << strerror(errno);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    path += "/d";
    if (i == kMiddle) {
      middle = path;
      ASSERT_EQ(mkdirat(fd, "e", 0755), 0);
      const int e = openat(fd, "e", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(e, 0);
      WriteAt(e, "meio.xml", std::string(kDocument) + "<!--meio-->");
      close(e);
      WriteAt(fd, "z.xml", std::string(kDocument) + "<!--z-->");
    }
  }
  WriteAt(fd, "fundo.xml", std::string(kDocument) + "<!--fundo-->");
  close(fd);
  const std::string deepest = path + "/fundo.xml";
  ASSERT_GT(middle.size(), static_cast<size_t>(PATH_MAX));
  ASSERT_GT(deepest.size(), static_cast<size_t>(2 * PATH_MAX));

  // The scan finds all three and queues them in walk order.
  Scanned scanned = Scan(tree);
  Scanned want{3, 3, 0, 0, {deepest, middle + "/e/meio.xml", middle + "/z.xml"}};
  EXPECT_EQ(scanned.ToString(), want.ToString());

  // The archive opens each by its whole path.
  Result<std::string> zip = CreateZipBatch(scanned.queued);
  ASSERT_TRUE(zip) << zip.error().message();
  auto entries = ziptest::ReadWithLibzip(*zip, true);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  const std::string got = ziptest::EntriesText(*entries, "\n");
  const std::string doc = kDocument;
  EXPECT_EQ(got, "fundo.xml=" + doc + "<!--fundo-->\nmeio.xml=" + doc + "<!--meio-->\nz.xml=" +
                     doc + "<!--z-->\n");

  // With room for two more descriptors and no more, the deepest file still
  // opens and reads: the pieces never hold more than two at a time.
  fflush(nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (dup2(fds[1], 3) != 3) _exit(2);
    close_range(4, ~0U, 0);
    const rlimit two{6, 6};  // 0-3 open; 4 and 5 free
    if (setrlimit(RLIMIT_NOFILE, &two) != 0) _exit(3);
    std::string out;
    Result<File> f = File::OpenForRead(deepest, File::kNoWait);
    if (!f) {
      out = "open: " + f.error().message();
    } else {
      char buf[256];
      Result<size_t> n = f->ReadFull(buf, sizeof buf);
      out = n ? std::string(buf, *n) : "read: " + n.error().message();
    }
    _exit(write(3, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  close(fds[1]);
  std::string child;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) child.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(child, doc + "<!--fundo-->");

  const int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(chdir(tree.c_str()), 0);
  RemoveHere();
  ASSERT_EQ(fchdir(saved), 0);
  close(saved);
}

}  // namespace
}  // namespace vx
