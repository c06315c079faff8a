// The pipeline's cases that need POSIX permissions, and those that watch
// the run's file opens through inotify (Linux).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "tests/pipeline_fixture.h"

namespace vx {
namespace {

using namespace pipetest;

// Counts, by file name, the inotify events of `mask` on one folder's files.
class OpenWatch {
 public:
  OpenWatch(const std::string& dir, uint32_t mask) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), mask), 0);
  }
  ~OpenWatch() { close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Reads events until `name` has been seen `times` times or `limit` passes.
  bool WaitFor(const std::string& name, int times, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (counts_[name] < times) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
        for (char* q = buf; q < buf + n;) {
          auto* e = reinterpret_cast<inotify_event*>(q);
          if (e->len > 0) ++counts_[e->name];
          q += sizeof(inotify_event) + e->len;
        }
      }
    }
    return true;
  }
  int count(const std::string& name) {
    WaitFor(name, 1 << 30, std::chrono::milliseconds(0));
    return counts_[name];
  }

 private:
  int fd_;
  std::map<std::string, int> counts_;
};

// A folder that exists but cannot be listed ends the run like a missing one,
// with the system's reason, and keeps the pending state.
TEST_F(PipelineTest, UnlistableFolderEndsTheRunAndKeepsTheState) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "running as root: a folder without permissions can still be listed";
  }
  const std::string unlistable = tmp_.Join("fechada");
  std::filesystem::create_directories(unlistable);
  chmod(unlistable.c_str(), 0);
  ExpectFolderFailure(unlistable, true, "");
}

// While batch 1 is held at the server, batch 2's archive is built: each of
// its files is closed twice, once by the scan and once by the archive.
TEST_F(PipelineTest, NextArchiveIsBuiltWhileTheUploadBeforeItWaits) {
  MakeDocs(4);  // batches of 2
  OpenWatch closes(folder_, IN_CLOSE_NOWRITE);
  FakeServer srv;
  std::atomic<bool> builtAhead{false};
  srv.onUpload = [&](int n) {
    if (n == 1) builtAhead = closes.WaitFor("nota-00003.xml", 2, std::chrono::seconds(10));
    return 200;
  };
  auto res = RunPipeline(SignedInUploader(srv), NewState(), 2);
  EXPECT_TRUE(builtAhead.load()) << "batch 2 was not archived during upload 1";
  EXPECT_EQ(res.records.back().FilesSent, 4);
  EXPECT_EQ(srv.received().size(), 2u);
}

// An archive whose files pass the bound is not built ahead: its first file
// is opened, and the next only once the upload before it has ended.
TEST_F(PipelineTest, ArchiveAheadWaitsForTheUploadPastItsBound) {
  MakeDocs(4);  // batches of 2
  aheadBound_ = 1;
  OpenWatch opens(folder_, IN_OPEN);
  FakeServer srv;
  std::atomic<bool> reachedGate{false};
  std::atomic<int> secondOpens{-1};
  srv.onUpload = [&](int n) {
    if (n != 1) return 200;
    // The scan opened each file once; the archive then opens nota-00002.
    reachedGate = opens.WaitFor("nota-00002.xml", 2, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    secondOpens = opens.count("nota-00003.xml");
    return 200;
  };
  auto res = RunPipeline(SignedInUploader(srv), NewState(), 2);
  EXPECT_TRUE(reachedGate.load());
  EXPECT_EQ(secondOpens.load(), 1) << "batch 2 was read past the bound during upload 1";
  EXPECT_EQ(res.records.back().FilesSent, 4);
  EXPECT_EQ(srv.received().size(), 2u);
}

}  // namespace
}  // namespace vx
