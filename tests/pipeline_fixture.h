// Shared by the pipeline's tests (pipeline_test.cc on every system,
// pipeline_posix_test.cc on Linux): a processing server on loopback whose
// answers each test scripts (it reads every archive back), a gate for its
// hooks, and a fixture with a folder of documents, a state path and a
// pipeline run to its end. Header-only; the server's hooks run on its
// threads, everything else on the test's thread.
#ifndef VORTANEXA_TESTS_PIPELINE_FIXTURE_H_
#define VORTANEXA_TESTS_PIPELINE_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_client.h"
#include "pipeline/pipeline.h"
#include "pipeline/run_report.h"
#include "pipeline/uploader.h"
#include "platform/os/file.h"
#include "state/upload_state.h"
#include "tests/testlib/loopback.h"
#include "tests/testlib/temp_tree.h"
#include "tests/testlib/zip_reader.h"

namespace vx::pipetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The archive's entries by name, read with the portable reader.
inline std::map<std::string, std::string> ReadZip(const std::string& bytes) {
  std::map<std::string, std::string> out;
  auto entries = ziptest::ReadZip(bytes);
  if (!entries) {
    ADD_FAILURE() << "archive does not read back: " << entries.error();
    return out;
  }
  for (ziptest::ReadEntry& e : *entries) out[e.name] = std::move(e.content);
  return out;
}

struct Received {
  std::string name;
  std::map<std::string, std::string> entries;
};

// A processing server on loopback whose answers each test scripts. The
// upload hook sees the 1-based number of the upload request and returns
// the status to answer with; it may block.
class FakeServer {
 public:
  std::function<int(int)> onUpload = [](int) { return 200; };

  FakeServer() {
    srv_.Route("POST", "/auth/login", [](const testlib::Request&, testlib::Response& res) {
      res.set_content(R"({"access_token":"tok","refresh_token":"ref","expires_in":3600})",
                      "application/json");
    });
    srv_.Route("POST", "/upload/zip-rar-processar",
               [this](const testlib::Request& req, testlib::Response& res) {
                 int n = ++requests_;
                 const int active = ++active_;
                 for (int seen = maxActive_.load(); active > seen;) {
                   if (maxActive_.compare_exchange_weak(seen, active)) break;
                 }
                 int status = onUpload(n);
                 --active_;
                 res.status = status;
                 auto file = req.files.find("file");
                 if (status == 200 && file != req.files.end()) {
                   Received r{file->second.filename, ReadZip(file->second.content)};
                   std::lock_guard<std::mutex> l(mu_);
                   received_.push_back(std::move(r));
                 }
               });
  }
  std::string URL() const { return srv_.URL(); }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  int requests() const { return requests_; }
  // The most upload requests that were ever in the server at once.
  int maxActive() const { return maxActive_; }

 private:
  std::mutex mu_;
  std::vector<Received> received_;
  std::atomic<int> requests_{0};
  std::atomic<int> active_{0};
  std::atomic<int> maxActive_{0};
  testlib::LoopbackServer srv_;  // last: stopped before the members its handlers use
};

// A gate that a server hook waits on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    folder_ = tmp_.Join("docs");
    fs::create_directories(folder_);
    statePath_ = tmp_.Join("state/upload-state.json");
  }

  // Writes `n` valid NF-e files named nota-<i>.xml (zero-padded so that the
  // walk order is the numeric order) under `sub`.
  std::vector<std::string> MakeDocs(int n, const std::string& sub = "", int from = 0) {
    std::vector<std::string> paths;
    std::string dir = sub.empty() ? folder_ : folder_ + kPathSeparator + sub;
    fs::create_directories(dir);
    for (int i = from; i < from + n; ++i) {
      char name[32];
      snprintf(name, sizeof name, "nota-%05d.xml", i);
      std::string p = dir + kPathSeparator + name;
      std::ofstream(p) << "<?xml version=\"1.0\"?><nfeProc><NFe><infNFe Id=\"" << i
                       << "\"/></NFe></nfeProc>";
      paths.push_back(p);
    }
    return paths;
  }

  std::shared_ptr<Uploader> SignedInUploader(FakeServer& srv) {
    auto auth = std::make_shared<AuthClient>(srv.URL(), 5s);
    EXPECT_TRUE(auth->Login("a@b.c", "pw").has_value());
    return std::make_shared<Uploader>(srv.URL(), auth, 10s, 1, 1ms);
  }

  std::shared_ptr<UploadState> NewState() {
    auto st = std::make_shared<UploadState>();
    st->SessionID = "0123abcd-0000-4000-8000-000000000000";
    st->Folder = folder_;
    st->Server = "http://test";
    return st;
  }

  struct RunResult {
    std::vector<PipelineProgress> records;
    RunEnd end = RunEnd::kFinished;
  };

  // Runs a pipeline to its end, collecting every record.
  RunResult RunPipeline(std::shared_ptr<Uploader> up, std::shared_ptr<UploadState> st,
                        int64_t batchSize = 2000, Pipeline** out = nullptr,
                        RunReport* report = nullptr) {
    auto result = std::make_shared<RunResult>();
    auto mu = std::make_shared<std::mutex>();
    PipelineSettings settings;
    settings.folder = folder_;
    settings.uploader = std::move(up);
    settings.batchSize = batchSize;
    settings.statePath = statePath_;
    settings.report = report;
    if (aheadBound_ >= 0) settings.aheadBound = aheadBound_;
    settings.quietPeriod = quietPeriod_;
    settings.changedWaitMax = changedWaitMax_;
    settings.onProgress = [result, mu](PipelineProgress pr) {
      std::lock_guard<std::mutex> l(*mu);
      result->records.push_back(std::move(pr));
    };
    Pipeline p(std::move(settings), std::move(st));
    if (out) *out = &p;
    RunEnd end = p.Run();
    if (out) *out = nullptr;
    result->end = end;
    return *result;
  }

  // Runs a pipeline on `folder`, which cannot be walked, with or without a
  // pending state file: the run ends at once with one final record whose
  // message is `message` (or, when `message` is empty, starts with "erro ao
  // ler a pasta <folder>: "), sends nothing, and leaves the state file as it
  // was and no run lock behind.
  void ExpectFolderFailure(const std::string& folder, bool pendingState,
                           const std::string& message) {
    const std::string saved =
        R"({"session_id":"0123abcd-0000-4000-8000-000000000000","sent_files":{"nota-00000.xml":true}})";
    fs::remove_all(fs::path(statePath_).parent_path());
    if (pendingState) {
      fs::create_directories(fs::path(statePath_).parent_path());
      std::ofstream(statePath_, std::ios::binary) << saved;
    }
    FakeServer srv;
    folder_ = folder;
    auto res = RunPipeline(SignedInUploader(srv), NewState(), 2);
    EXPECT_EQ(res.end, RunEnd::kFolderFailed);
    ASSERT_EQ(res.records.size(), 1u) << "one final record and nothing else";
    const PipelineProgress& f = res.records[0];
    EXPECT_TRUE(f.Done);
    EXPECT_EQ(f.ScannedXMLs + f.BatchesSent + f.FilesSent + f.Errors, 0);
    if (message.empty()) {
      EXPECT_EQ(f.ErrorMsg.rfind("erro ao ler a pasta " + folder + ": ", 0), 0u) << f.ErrorMsg;
    } else {
      EXPECT_EQ(f.ErrorMsg, message);
    }
    EXPECT_EQ(srv.requests(), 0);
    if (pendingState) {
      std::ifstream in(statePath_, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), saved)
          << "the pending state changed";
    } else {
      EXPECT_FALSE(fs::exists(statePath_)) << "a state file was written";
    }
    EXPECT_FALSE(fs::exists(statePath_ + ".lock")) << "checked before the run lock";
  }

  testing::TempDir tmp_;
  std::string root_, folder_, statePath_;
  int64_t aheadBound_ = -1;  // RunPipeline's Pipeline::aheadBound when set
  // RunPipeline's waits for files that changed: short, so that a test of a
  // file that keeps changing ends soon.
  std::chrono::milliseconds quietPeriod_{50};
  std::chrono::milliseconds changedWaitMax_{2000};
};

}  // namespace vx::pipetest

#endif  // VORTANEXA_TESTS_PIPELINE_FIXTURE_H_
