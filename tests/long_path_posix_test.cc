// OpenAtAnyLength: a path opened in pieces reaches what a plain open of the
// whole path reaches, through links, "..", repeated and trailing
// separators, and fails with the same error where that fails. Small pieces
// make short paths cross many piece boundaries; paths deeper than PATH_MAX
// are in disk_fault_test.cc.
#include "platform/os/long_path_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

// What an open gave: the file's first bytes, "folder", or the error's name.
std::string Outcome(int fd) {
  if (fd < 0) return std::string("error ") + strerrorname_np(errno);
  struct stat st;
  std::string out = "?";
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    out = "folder";
  } else {
    char buf[32];
    const ssize_t n = read(fd, buf, sizeof buf);
    out = n >= 0 ? "file " + std::string(buf, static_cast<size_t>(n)) : "unreadable";
  }
  close(fd);
  return out;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(OpenAtAnyLength, PiecesReachWhatTheWholePathReaches) {
  testing::TempDir dir;
  const std::string root = dir.path();
  testing::WriteFile(root + "/a/b/c.txt", "c");
  testing::WriteFile(root + "/f.txt", "f");
  ASSERT_EQ(symlink("b", (root + "/a/link-b").c_str()), 0);
  ASSERT_EQ(symlink((root + "/a/b").c_str(), (root + "/a/abs-b").c_str()), 0);
  ASSERT_EQ(symlink("c.txt", (root + "/a/b/file-link").c_str()), 0);
  ASSERT_EQ(symlink("..", (root + "/a/b/up").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (root + "/a/dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", (root + "/a/loop").c_str()), 0);

  const char* const paths[] = {
      "a/b/c.txt",       "a//b///c.txt",  "./a/./b/../b/c.txt", "a/link-b/c.txt",
      "a/abs-b/c.txt",   "a/b/file-link", "a/b/up/b/c.txt",     "a/link-b/../b/c.txt",
      "a/b/up/../f.txt", "a/dangling",    "a/loop",             "a/loop/x",
      "f.txt/x",         "a/b/c.txt/",    "a/b/",               "a/b",
      "a/nada/c.txt",    "",              ".",                  "a/b/c.txt/..",
  };
  const int flagSets[] = {O_RDONLY, O_RDONLY | O_NOFOLLOW, O_RDONLY | O_DIRECTORY};
  const size_t pieces[] = {1, 2, 3, 5, 8, PATH_MAX - 1};
  const int rootfd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootfd, 0);
  const size_t before = OpenDescriptors();
  for (const char* rel : paths) {
    // Relative to an open folder, and as an absolute path from anywhere.
    const std::string abs = root + "/" + rel;
    const std::pair<int, std::string> forms[] = {{rootfd, rel}, {AT_FDCWD, abs}};
    for (const auto& [dirfd, path] : forms) {
      for (int flags : flagSets) {
        const std::string want = Outcome(openat(dirfd, path.c_str(), flags | O_CLOEXEC));
        for (size_t piece : pieces) {
          EXPECT_EQ(Outcome(OpenAtAnyLength(dirfd, path.c_str(), flags | O_CLOEXEC, 0, piece)),
                    want)
              << "path \"" << path << "\" flags " << flags << " piece " << piece;
        }
      }
    }
  }
  EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
  close(rootfd);
}

// The pieces are opened with O_PATH, so a folder that may be passed
// through but not read (--x), which a plain open passes, is passed too.
// Run as user 65534 (root passes anything).
TEST(OpenAtAnyLength, FoldersThatMayOnlyBePassedThrough) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("passagem/dentro/x.txt"), "x");
  ASSERT_EQ(chmod(dir.Join("passagem").c_str(), 0111), 0);
  const std::string path = dir.Join("passagem/dentro/x.txt");
  std::string why;
  std::optional<std::string> got = testing::RunUnprivileged(
      [&] {
        return Outcome(open(path.c_str(), O_RDONLY | O_CLOEXEC)) + " / " +
               Outcome(OpenAtAnyLength(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0, 1));
      },
      &why);
  EXPECT_EQ(got.value_or("no answer: " + why), "file x / file x");
}

}  // namespace
}  // namespace vx
