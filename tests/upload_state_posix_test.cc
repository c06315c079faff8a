// The state file's POSIX cases: modes, the system's own error texts, a link
// in place of the temporary file, FIFOs and devices in place of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <optional>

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
    EXPECT_EQ(s.error().sysError(), c.errnum) << s.error().message();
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

// Only a regular file is read: anything else in the state file's place
// counts as no session, at once. A FIFO would hold a blocking open until a
// writer came, and a device such as /dev/zero never ends. Each load runs in
// a child under an alarm, so such a fault fails the case instead of hanging
// the test.
TEST(UploadStateTest, OnlyARegularFileIsRead) {
  TempDir dir;
  const UploadState st{.Folder = "/notas", .SentFiles = {{"a.xml", true}}};
  const std::string text = SerializeState(st);
  WriteFile(dir.path() / "real.json", text);
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((dir.path() / "fed-fifo").c_str(), 0644), 0);
  // This FIFO holds a whole state: read through, it would load.
  const int feeder = open((dir.path() / "fed-fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(feeder, 0);
  ASSERT_EQ(write(feeder, text.data(), text.size()), static_cast<ssize_t>(text.size()));

  struct Case {
    const char* name;
    fs::path target;  // what the state path is a link to
    std::string want;
  };
  const Case cases[] = {
      {"FIFO without a writer", dir.path() / "fifo", "nao e um arquivo comum"},
      {"FIFO holding a state", dir.path() / "fed-fifo", "nao e um arquivo comum"},
      {"endless device", "/dev/zero", "nao e um arquivo comum"},
      {"folder", dir.path() / "folder", "e uma pasta, nao um arquivo"},
      {"regular file", dir.path() / "real.json", "folder /notas, names "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / (std::string("state-") + std::to_string(&c - cases));
    fs::create_symlink(c.target, path);
    for (StateParts parts : {StateParts::kAll, StateParts::kWithoutNames}) {
      std::string why;
      std::optional<std::string> got = testing::RunUnprivileged(
          [&] {
            alarm(10);
            Result<std::optional<UploadState>> loaded = LoadState(S(path), parts);
            if (!loaded) return loaded.error().message();
            if (!loaded->has_value()) return std::string("none");
            return "folder " + (*loaded)->Folder + ", names " +
                   std::to_string((*loaded)->SentFiles.size());
          },
          &why);
      // A regular file loads with its one name, or none without the names.
      const std::string want =
          c.want.ends_with("names ") ? c.want + (parts == StateParts::kAll ? "1" : "0") : c.want;
      EXPECT_EQ(got.value_or("no answer: " + why), want);
    }
  }
  char back[4096];
  EXPECT_EQ(read(feeder, back, sizeof back), static_cast<ssize_t>(text.size()))
      << "the load read from the FIFO";
  close(feeder);
}

}  // namespace
}  // namespace vx
