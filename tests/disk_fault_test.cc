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
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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
      std::string out;
      for (const ziptest::ReadEntry& e : *entries) out += e.name + "=" + e.content;
      return out;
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

}  // namespace
}  // namespace vx
