/*
 * Exercises App against an in-process development server and a scratch folder under /tmp: resume
 * checks on good and unreadable state files, discarding a session, a failed sign-in keeping the
 * earlier uploader, the folder dialog, and runs that are started, resumed or stopped by a failing
 * random source. FakeShell stands in for the user interface, storing each emitted event as parsed
 * JSON under one lock and waking WaitDone when a record with done true arrives. SetUp builds a
 * fresh server and App and calls startup before any test uses it; TearDown stops the server and
 * removes the folder.
 */
#include "cmd/uploader/app.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "pipeline/uploader.h"
#include "platform/os/random.h"
#include "state/upload_state.h"
#include "tests/testlib/wait.h"
#include "tools/devserver/devserver.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vx::testing::WaitFor;

// Records what App sends to the shell; the folder dialog answers from a script.
class FakeShell : public ShellContext {
 public:
  // What SelectFolder hands back; the dialog test treats an empty string as a cancelled dialog.
  Result<std::string> folderAnswer = std::string();

  // The payload is parsed at once on the emitting thread, so text that is not JSON throws there;
  // notify_all wakes WaitDone.
  void Emit(const std::string& event, const std::string& payload) override {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back({event, nlohmann::json::parse(payload)});
    cv_.notify_all();
  }
  Result<std::string> SelectFolder(const std::string& title) override {
    std::lock_guard<std::mutex> l(mu_);
    titles_.push_back(title);
    return folderAnswer;
  }
  // Waits for a record with done true; returns every event so far.
  std::vector<std::pair<std::string, nlohmann::json>> WaitDone() {
    std::unique_lock<std::mutex> l(mu_);
    // Waits up to 60 seconds for the latest event to carry done true; on a timeout the test fails
    // but still gets the events that arrived.
    EXPECT_TRUE(cv_.wait_for(l, 60s, [&] {
      return !events_.empty() && events_.back().second.value("done", false);
    }));
    return events_;
  }
  std::vector<std::string> titles() {
    // Returns a copy taken under the lock, so the test can read while a run keeps emitting.
    std::lock_guard<std::mutex> l(mu_);
    return titles_;
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::string> titles_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's to make a unique folder per test; the state file sits in a
    // subfolder that does not exist yet, so saving must create it.
    char tmpl[] = "/tmp/vx-app-XXXXXX";
    root_ = mkdtemp(tmpl);
    statePath_ = root_ + "/Vortanexa/upload-state.json";
    devserver::Options opt;
    // One account; any other password for it fails, as the failed sign-in test expects.
    opt.accounts = {{"ana@exemplo.com.br", "segredo"}};
    server_ = std::make_unique<devserver::DevServer>(opt);
    ASSERT_TRUE(server_->Start().has_value());
    app_ = std::make_unique<App>(server_->URL(), statePath_);
    app_->startup(&shell_);
  }
  void TearDown() override {
    // The server is stopped before the folder is removed.
    server_->Stop();
    fs::remove_all(root_);
  }
  void WriteFile(const std::string& path, const std::string& text) {
    // Parent folders are created first; the unnamed ofstream writes and closes within this
    // statement.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  void MakeDocs(const std::string& dir, int n) {
    // n files, nfe-0.xml to nfe-(n-1).xml, all with the same small body.
    for (int i = 0; i < n; ++i) {
      WriteFile(dir + "/nfe-" + std::to_string(i) + ".xml", "<nfeProc><NFe/></nfeProc>");
    }
  }

  std::string root_, statePath_;
  FakeShell shell_;
  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, CheckResumeReportsOnlyDecodableStateFiles) {
  // The JSON for "nothing to continue"; every unreadable file below must give exactly this too.
  const std::string none = R"({"has_pending":false,"folder":"","batches_sent":0,"batches_total":0,"total_xml":0})";
  EXPECT_EQ(app_->CheckResume().ToJSON(), none) << "missing file";
  EXPECT_EQ(app_->CheckResume().LoadError, "") << "a missing file is no problem to tell";

  // A file that is there but cannot be taken: no session, and why.
  const std::string ignored = "o envio pendente em " + statePath_ + " foi ignorado: ";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;  // after `ignored`
  };
  const Case cases[] = {
      {"garbage file", [&] { WriteFile(statePath_, "{ isto nao e json"); },
       ParseState("{ isto nao e json").error().message()},
      // A blocking open would wait here for a writer that never comes.
      {"FIFO", [&] { ASSERT_EQ(mkfifo(statePath_.c_str(), 0600), 0); }, "nao e um arquivo comum"},
      {"folder", [&] { fs::create_directories(statePath_); }, "e uma pasta, nao um arquivo"},
  };
  for (const Case& c : cases) {
    // Each case starts with nothing at the path; remove_all also clears the previous case's
    // folder.
    fs::remove_all(statePath_);
    c.make();
    // On a thread of its own: should the load wait at a FIFO, the test
    // fails and lets it go by opening the FIFO's other end.
    ResumeInfo info;
    std::atomic<bool> returned{false};
    std::thread check([&] {
      info = app_->CheckResume();
      returned = true;
    });
    // WaitFor's own limit bounds the wait; opening the FIFO's write end without blocking lets a
    // reader stuck in open return, so join can finish.
    if (!WaitFor([&] { return returned.load(); })) {
      ADD_FAILURE() << c.name << ": CheckResume never returned";
      close(open(statePath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    check.join();
    EXPECT_EQ(info.ToJSON(), none) << c.name;
    EXPECT_EQ(info.LoadError, ignored + c.why) << c.name;
  }
  fs::remove_all(statePath_);

  UploadState st;
  st.SessionID = "5f1c2b3a-0000-4000-8000-000000000000";
  st.Folder = "/dados/xml & cia";
  st.BatchesSent = 3;
  st.TotalXML = 5123;
  st.SentFiles = {{"a.xml", true}};
  ASSERT_TRUE(SaveState(st, statePath_).has_value());
  EXPECT_EQ(app_->CheckResume().ToJSON(),
            R"({"has_pending":true,"folder":"/dados/xml & cia","batches_sent":3,"batches_total":0,"total_xml":5123})");
  EXPECT_EQ(app_->CheckResume().LoadError, "");
}

TEST_F(AppTest, ClearResumeWithAndWithoutFile) {
  EXPECT_TRUE(app_->ClearResume()) << "nothing there: no failure";
  EXPECT_FALSE(fs::exists(statePath_)) << "nothing created";
  // "null" parses as an empty record, yet ClearResume still removes the file.
  WriteFile(statePath_, "null");
  EXPECT_TRUE(app_->ClearResume());
  EXPECT_FALSE(fs::exists(statePath_));
  // A removal that fails is told, with the system's reason.
  fs::create_directories(statePath_ + "/inner");
  Status st = app_->ClearResume();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "erro ao descartar o envio pendente " + statePath_ + ": " +
                                      Error::FromErrno(EISDIR).message());
  EXPECT_TRUE(fs::is_directory(statePath_ + "/inner"));
}

TEST_F(AppTest, FailedLoginKeepsTheEarlierUploader) {
  EXPECT_EQ(app_->currentUploader(), nullptr);
  ASSERT_TRUE(app_->Login("ana@exemplo.com.br", "segredo").has_value());
  auto first = app_->currentUploader();
  ASSERT_NE(first, nullptr);

  // The server's refusal text comes back, and the uploader from the first sign-in stays current.
  Status bad = app_->Login("ana@exemplo.com.br", "errada");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "email ou senha incorretos");
  EXPECT_EQ(app_->currentUploader(), first);

  // A new successful sign-in replaces the uploader but reuses its AuthClient.
  ASSERT_TRUE(app_->Login("ana@exemplo.com.br", "segredo").has_value());
  EXPECT_NE(app_->currentUploader(), first);
  EXPECT_EQ(app_->currentUploader()->auth, first->auth) << "one AuthClient for the process";
}

TEST_F(AppTest, SelectFolderUsesTheDialogTitleAndPassesCancelAndFailure) {
  shell_.folderAnswer = std::string();
  ASSERT_TRUE(app_->SelectFolder().has_value());
  // Every call asks the shell again; front() is the title of the first call.
  EXPECT_EQ(*app_->SelectFolder(), "");
  shell_.folderAnswer = Fail(Error::New("dialogo falhou"));
  ASSERT_FALSE(app_->SelectFolder().has_value());
  EXPECT_EQ(app_->SelectFolder().error().message(), "dialogo falhou");
  EXPECT_EQ(shell_.titles().front(), "Selecione a pasta com XMLs");
}

TEST_F(AppTest, StartProcessReturnsWhileTheUploadIsHeldAndEventsArriveInOrder) {
  ASSERT_TRUE(app_->Login("ana@exemplo.com.br", "segredo").has_value());
  std::string docs = root_ + "/docs";
  MakeDocs(docs, 30);
  // Uploads stay unanswered until ReleaseUploads below, so the run stays in the middle of its
  // upload.
  server_->HoldUploads();

  // Called on a thread of its own, so that a StartProcess that waited for
  // the run fails here (the hold only ends below) instead of hanging.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread starter([&, returned] {
    app_->StartProcess(docs, false);
    *returned = true;
  });
  const bool returnedFirst = WaitFor([&] { return returned->load(); });
  EXPECT_TRUE(returnedFirst) << "StartProcess waited for the held upload";
  // Exactly one upload request, since the 30 files form a single batch.
  EXPECT_TRUE(WaitFor([&] { return server_->counters().uploadRequests == 1; }))
      << "the upload never reached the server";
  // The ticker reports while the upload is held: the scan is over (the one
  // batch of 30 forms only then) and nothing is sent yet.
  EXPECT_TRUE(WaitFor([&] {
    auto ev = shell_.events();
    return !ev.empty() && ev.back().second.value("scan_done", false) &&
           ev.back().second.value("scanned_xmls", 0) == 30;
  })) << "no tick while held shows the scan over";
  // Before the release, no record is final and files_sent is 0; the default of -1 makes a missing
  // field fail.
  for (const auto& [name, rec] : shell_.events()) {
    EXPECT_FALSE(rec.value("done", false)) << rec.dump();
    EXPECT_EQ(rec.value("files_sent", -1), 0) << rec.dump();
  }
  server_->ReleaseUploads();
  starter.join();

  auto events = shell_.WaitDone();
  ASSERT_GE(events.size(), 2u) << "ticks while the upload is held, then the final record";
  int64_t lastScanned = 0, lastSent = 0;
  // Every event is process:progress, only the last one is final, and both counters never go down
  // from one event to the next.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "process:progress");
    const auto& rec = events[i].second;
    EXPECT_EQ(rec.value("done", false), i + 1 == events.size()) << "final record last and unique";
    EXPECT_FALSE(rec.contains("error_msg"));
    EXPECT_GE(rec.value("scanned_xmls", 0), lastScanned);
    EXPECT_GE(rec.value("files_sent", 0), lastSent);
    lastScanned = rec.value("scanned_xmls", 0);
    lastSent = rec.value("files_sent", 0);
  }
  EXPECT_EQ(lastSent, 30);
  ASSERT_EQ(server_->Archives().size(), 1u);
  EXPECT_EQ(server_->Archives()[0].entryNames.size(), 30u);
  // A finished run removes the state file.
  EXPECT_FALSE(fs::exists(statePath_));
}

TEST_F(AppTest, ResumedRunKeepsTheLoadedSession) {
  ASSERT_TRUE(app_->Login("ana@exemplo.com.br", "segredo").has_value());
  std::string docs = root_ + "/docs";
  MakeDocs(docs, 2001);  // two batches: the state is saved after the first
  UploadState st;
  st.SessionID = "abcdef01-2345-4678-9abc-def012345678";
  st.Folder = "/pasta/antiga";
  // This server, written as another program may have written it: the
  // session keeps its own text.
  st.Server = server_->URL() + "/";
  // Seven fraction digits and a -03:00 offset, which must survive the run's own save, as checked
  // below.
  st.StartedAt = *Timestamp::ParseRFC3339("2024-05-06T07:08:09.1234567-03:00");
  ASSERT_TRUE(SaveState(st, statePath_).has_value());
  // The hold keeps the second batch unanswered, so the file read below is the save made after the
  // first batch.
  server_->HoldUploads(2);

  app_->StartProcess(docs, true);
  // The second batch goes out after the first one's save; while it is held,
  // the file holds that save.
  const bool secondSent = WaitFor([&] { return server_->counters().uploadRequests == 2; });
  // The read happens before the release, so it sees the mid-run save; the release comes before the
  // asserts, so a failing assert does not leave uploads held.
  auto loaded = LoadState(statePath_);
  server_->ReleaseUploads();
  ASSERT_TRUE(secondSent) << "the second batch never reached the server";
  ASSERT_TRUE(loaded && loaded->has_value()) << "no state file while the second batch was held";
  const UploadState mid = **loaded;
  // The run keeps the loaded session as it is, even its Folder, although this run scans docs.
  EXPECT_EQ(mid.SessionID, st.SessionID);
  EXPECT_EQ(mid.Server, st.Server);
  EXPECT_EQ(mid.Folder, st.Folder);
  EXPECT_EQ(mid.StartedAt.ToRFC3339(), "2024-05-06T07:08:09.1234567-03:00");
  EXPECT_EQ(mid.BatchesSent, 1);
  shell_.WaitDone();
  auto archives = server_->Archives();
  ASSERT_EQ(archives.size(), 2u);
  // Archive names use the first 8 characters of the session id and a batch number that starts at
  // 1.
  EXPECT_EQ(archives[0].name, "batch-abcdef01-1.zip");
  EXPECT_EQ(archives[1].name, "batch-abcdef01-2.zip");
}

TEST_F(AppTest, NewRunWhenResumeFindsNoStateUsesAFreshUuid) {
  ASSERT_TRUE(app_->Login("ana@exemplo.com.br", "segredo").has_value());
  std::string docs = root_ + "/docs";
  MakeDocs(docs, 1);
  // Resume is asked for, but no state file exists, so a new session begins.
  app_->StartProcess(docs, true);
  shell_.WaitDone();
  auto archives = server_->Archives();
  ASSERT_EQ(archives.size(), 1u);
  // batch-<first 8 hex digits of a v4 UUID>-1.zip
  const std::string& name = archives[0].name;
  // "batch-" is 6 characters, the id prefix 8 and "-1.zip" 6: 20 in all, so the tail starts at
  // index 14.
  ASSERT_EQ(name.size(), std::string("batch-01234567-1.zip").size()) << name;
  EXPECT_EQ(name.substr(0, 6), "batch-");
  EXPECT_EQ(name.substr(14), "-1.zip");
  EXPECT_EQ(name.substr(6, 8).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
}

TEST_F(AppTest, FailingRandomSourceEndsTheNewRunWithItsMessage) {
  ASSERT_TRUE(app_->Login("ana@exemplo.com.br", "segredo").has_value());
  std::string docs = root_ + "/docs";
  MakeDocs(docs, 1);
  // The fault lives only inside the lambda and is gone before the checks; runProcess runs the
  // whole run on this thread.
  Result<RunEnd> end = [&] {
    ScopedRandomFault fault(Error::New("erro ao obter bytes aleatorios: sem fonte"));
    return app_->runProcess(docs, false);
  }();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "erro ao obter bytes aleatorios: sem fonte");
  auto events = shell_.events();
  // Only the final record with the error is emitted; no upload is made and no state file is
  // written.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, kProgressEvent);
  EXPECT_EQ(events[0].second.value("done", false), true);
  EXPECT_EQ(events[0].second.value("error_msg", ""), "erro ao obter bytes aleatorios: sem fonte");
  EXPECT_EQ(server_->counters().uploadRequests, 0);
  EXPECT_FALSE(fs::exists(statePath_));
}

}  // namespace
}  // namespace vx
