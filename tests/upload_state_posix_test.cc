// The state file's POSIX cases: modes, the system's own error texts, a link
// in place of the temporary file, a file read from a pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "state/upload_state.h"
#include "tests/state_fixture.h"

namespace vx {
namespace {

using namespace statetest;

TEST(UploadStateTest, SaveCreatesFoldersAndAPrivateFile) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "Vortanexa" / "upload-state.json";
  UploadState st{.SessionID = "s", .SentFiles = {{"x.xml", true}}};
  ASSERT_TRUE(SaveState(st, S(path)));
  EXPECT_EQ(ReadFile(path), SerializeState(st));
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(path.parent_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST(UploadStateTest, SaveReusesAStaleTemporaryFile) {
  TempDir dir;
  const fs::path path = dir.path() / "upload-state.json";
  const fs::path tmp = path.string() + ".tmp";
  WriteFile(tmp, std::string(100000, 'j'));  // longer than the new text
  ASSERT_EQ(chmod(tmp.c_str(), 0644), 0);

  UploadState st{.Folder = "/notas", .SentFiles = {{"a.xml", true}}};
  ASSERT_TRUE(SaveState(st, S(path)));
  EXPECT_EQ(ReadFile(path), SerializeState(st));
  EXPECT_FALSE(fs::exists(tmp));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(UploadStateTest, FailedSaveKeepsThePreviousFile) {
  struct Case {
    const char* name;
    // Prepares the folder; `path` is the state file's path.
    std::function<void(const fs::path& dir, const fs::path& path)> setup;
    int errnum;
  };
  const Case cases[] = {
      {"temporary path is a folder",
       [](const fs::path&, const fs::path& path) {
         fs::create_directories(path.string() + ".tmp/inner");
       },
       EISDIR},
      {"temporary path is a link",
       [](const fs::path& dir, const fs::path& path) {
         WriteFile(dir / "victim", "victim");
         fs::create_symlink(dir / "victim", path.string() + ".tmp");
       },
       ELOOP},
      {"state path is a non-empty folder, so the rename fails",
       [](const fs::path&, const fs::path& path) {
         fs::remove(path);
         fs::create_directories(path / "inner");
       },
       EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "upload-state.json";
    const UploadState previous{.SessionID = "old", .SentFiles = {{"old.xml", true}}};
    ASSERT_TRUE(SaveState(previous, S(path)));
    c.setup(dir.path(), path);
    const bool wasFile = fs::is_regular_file(path);

    Status s = SaveState(UploadState{.SessionID = "new"}, S(path));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().value(), c.errnum) << s.error().message();
    EXPECT_EQ(s.error().message(), Error::FromErrno(c.errnum).message());
    if (wasFile) {
      EXPECT_EQ(ReadFile(path), SerializeState(previous));
    } else {
      EXPECT_TRUE(fs::is_directory(path / "inner"));
    }
    if (fs::exists(dir.path() / "victim")) {
      EXPECT_EQ(ReadFile(dir.path() / "victim"), "victim");
    }
  }
}

TEST(UploadStateTest, LoadsAFileWhoseSizeIsNotKnownBeforehand) {
  // A pipe reports size 0, so the reader must keep growing its buffer.
  UploadState st{.Folder = "/pipe"};
  for (int i = 0; i < 5000; ++i) st.SentFiles.emplace("nota-" + std::to_string(i) + ".xml", true);
  const std::string text = SerializeState(st);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
  });
  Result<std::optional<UploadState>> back = LoadState("/dev/fd/" + std::to_string(fds[0]));
  close(fds[0]);  // a writer still blocked (a failed load) gets EPIPE, not a hang
  writer.join();
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->has_value());
  EXPECT_TRUE(**back == st);
}

}  // namespace
}  // namespace vx
