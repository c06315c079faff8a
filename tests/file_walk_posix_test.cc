// The walk's POSIX cases: links, FIFOs and sockets, denied folders, odd
// byte names, and the folder descriptors a visit gets.
#include "platform/os/file_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/testlib/temp_tree.h"
#include "tests/testlib/walk_fixture.h"

namespace vx {
namespace {

using testing::KindName;
using testing::MakeDirs;
using testing::TempDir;
using testing::WriteFile;

// One line per visit: "<path relative to root> <kind>", plus " error" when
// the walk reported one. The root itself is ".". Every visit without error
// is also checked: the entry's folder descriptor and name reach the same
// file as its path.
std::vector<std::string> Walk(const std::string& root, const std::string& walkFrom) {
  std::vector<std::string> log;
  WalkTree(walkFrom, [&](const std::string& path, const WalkEntry& entry, const Error* error) {
    std::string rel = path == walkFrom ? "." : path;
    if (rel.rfind(root + "/", 0) == 0) rel = rel.substr(root.size() + 1);
    std::string line = rel + " " + KindName(entry.kind);
    if (error != nullptr) line += " error";
    log.push_back(line);
    if (error != nullptr) return;
    struct stat byPath, byEntry;
    ASSERT_EQ(lstat(path.c_str(), &byPath), 0) << path;
    ASSERT_EQ(fstatat(entry.dirfd, entry.name, &byEntry, AT_SYMLINK_NOFOLLOW), 0) << path;
    EXPECT_EQ(byPath.st_ino, byEntry.st_ino) << path;
    EXPECT_EQ(byPath.st_dev, byEntry.st_dev) << path;
  });
  return log;
}

std::vector<std::string> Walk(const std::string& root) { return Walk(root, root); }

TEST(WalkTree, OddNamesAreWalkedAsBytes) {
  TempDir dir;
  const std::string longName = std::string(251, 'n') + ".xml";  // 255 bytes
  for (const std::string& f :
       {std::string("q\"x.xml"), std::string("\xff.xml"), std::string("back\\slash.xml"), longName,
        std::string("a\nb.xml"), std::string("B.xml")}) {
    WriteFile(dir.Join(f), "<NFe/>");
  }
  EXPECT_EQ(Walk(dir.path()), (std::vector<std::string>{
                                  ". dir",
                                  "B.xml file",
                                  "a\nb.xml file",
                                  "back\\slash.xml file",
                                  longName + " file",
                                  "q\"x.xml file",
                                  "\xff.xml file",
                              }));
}

// What a visit got from a folder (its descriptor and the entry's name in
// it) still reaches the same entry when the walk says it leaves the
// folder, and every such visit is followed by a leave.
TEST(WalkTree, FolderDescriptorsLastUntilTheWalkLeaves) {
  TempDir dir;
  for (const char* f : {"a.xml", "b/c.xml", "b/d/e.xml", "b/f.xml", "g/h.xml", "i.xml"}) {
    WriteFile(dir.Join(f), "<NFe/>");
  }
  const int leaves = testing::WalkCheckingAtLeave(
      dir.path(), [](const WalkEntry& entry) { return entry.dirfd != AT_FDCWD; },
      [](const testing::KeptVisit& k) {
        struct stat byPath, byEntry;
        ASSERT_EQ(lstat(k.path.c_str(), &byPath), 0) << k.path;
        ASSERT_EQ(fstatat(k.dirfd, k.name, &byEntry, AT_SYMLINK_NOFOLLOW), 0) << k.path;
        EXPECT_EQ(byPath.st_ino, byEntry.st_ino) << k.path;
      });
  // Each of the four folders is left at its end, and its parent once more
  // before it.
  EXPECT_EQ(leaves, 4 + 3);
}

TEST(WalkTree, LinksAndSpecialFilesAreNotFollowedIntoFolders) {
  TempDir dir;
  WriteFile(dir.Join("real/a.xml"), "<NFe/>");
  ASSERT_EQ(symlink("real", dir.Join("to-folder.xml").c_str()), 0);
  ASSERT_EQ(symlink("real/a.xml", dir.Join("to-file.xml").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.Join("dangling.xml").c_str()), 0);
  ASSERT_EQ(symlink("..", dir.Join("real/loop").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Join("fifo.xml").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir.Join("sock.xml");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  EXPECT_EQ(Walk(dir.path()), (std::vector<std::string>{
                                  ". dir",
                                  "dangling.xml other",
                                  "fifo.xml other",
                                  "real dir",
                                  "real/a.xml file",
                                  "real/loop other",
                                  "sock.xml other",
                                  "to-file.xml link-file",
                                  "to-folder.xml other",
                              }));
  close(sock);
}

TEST(WalkTree, Roots) {
  TempDir dir;
  WriteFile(dir.Join("tree/a.xml"), "<NFe/>");
  WriteFile(dir.Join("single.xml"), "<NFe/>");
  ASSERT_EQ(symlink("tree", dir.Join("tree-link").c_str()), 0);
  ASSERT_EQ(symlink("single.xml", dir.Join("single-link.xml").c_str()), 0);

  struct Case {
    const char* name;
    std::string root;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a file", dir.Join("single.xml"), {". file"}},
      {"a link to a file", dir.Join("single-link.xml"), {". link-file"}},
      {"a missing path", dir.Join("missing"), {". other error"}},
      {"a link to a folder is followed", dir.Join("tree-link"), {". dir", "a.xml file"}},
      {"a trailing slash is not doubled", dir.Join("tree/"), {". dir", "a.xml file"}},
  };
  for (const Case& c : cases) {
    std::string base = c.root.back() == '/' ? c.root.substr(0, c.root.size() - 1) : c.root;
    EXPECT_EQ(Walk(base, c.root), c.want) << c.name;
  }
}

TEST(WalkTree, DeniedFolderIsReportedAndTheWalkGoesOn) {
  TempDir dir;
  WriteFile(dir.Join("a/x.xml"), "<NFe/>");
  WriteFile(dir.Join("b/hidden.xml"), "<NFe/>");
  WriteFile(dir.Join("c/y.xml"), "<NFe/>");
  ASSERT_EQ(chmod(dir.Join("b").c_str(), 0), 0);

  std::string why;
  std::optional<std::string> out = testing::RunUnprivileged(
      [&] {
        std::string text;
        for (const std::string& line : Walk(dir.path())) text += line + "\n";
        return text;
      },
      &why);
  ASSERT_TRUE(out.has_value()) << why;
  EXPECT_EQ(*out,
            ". dir\n"
            "a dir\n"
            "a/x.xml file\n"
            "b dir\n"
            "b dir error\n"
            "c dir\n"
            "c/y.xml file\n");
}

// When a folder cannot be opened again after one of its sub-folders, its
// remaining entries are still visited, and reachable through the visit's
// descriptor and name.
TEST(WalkTree, FolderThatCannotBeReopenedIsFinishedByPath) {
  TempDir dir;
  const std::string tree = dir.Join("tree");
  MakeDirs(tree);
  ASSERT_EQ(chown(tree.c_str(), 65534, 65534), 0);

  std::string why;
  std::optional<std::string> out = testing::RunUnprivileged(
      [&] {
        WriteFile(tree + "/A/B/c.xml", "<NFe/>");
        WriteFile(tree + "/A/d.xml", "<NFe/>");
        WriteFile(tree + "/b.xml", "<NFe/>");
        std::string text;
        WalkTree(tree, [&](const std::string& path, const WalkEntry& entry, const Error* error) {
          text += path.substr(tree.size()) + (error != nullptr ? " error" : "");
          struct stat st;
          if (error == nullptr && fstatat(entry.dirfd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            text += " unreachable";
          }
          text += "\n";
          // Take read permission away from A while its sub-folder is walked.
          if (path == tree + "/A/B/c.xml") chmod((tree + "/A").c_str(), 0300);
        });
        return text;
      },
      &why);
  ASSERT_TRUE(out.has_value()) << why;
  EXPECT_EQ(*out,
            "\n"
            "/A\n"
            "/A/B\n"
            "/A/B/c.xml\n"
            "/A/d.xml\n"
            "/b.xml\n");
}

}  // namespace
}  // namespace vx
