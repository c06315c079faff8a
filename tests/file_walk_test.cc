// The walk's promises that hold on every system: order, folders before
// their content, the leave calls, roots, long paths. Runs on Linux and,
// against the Windows walk, under wine.
#include "platform/os/file_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/file.h"
#include "tests/testlib/temp_tree.h"
#include "tests/testlib/walk_fixture.h"

namespace vx {
namespace {

using testing::KindName;
using testing::MakeDirs;
using testing::TempDir;

// `rel` with '/' between its elements, joined to `root` by the system's
// separators.
std::string Native(const std::string& root, std::string rel) {
  for (char& c : rel) {
    if (c == '/') c = kPathSeparator;
  }
  return root + kPathSeparator + rel;
}

// Writes each file with its own relative path as its content.
void WriteFiles(const TempDir& dir, std::initializer_list<std::string> rels) {
  for (const std::string& rel : rels) testing::WriteFile(Native(dir.path(), rel), rel);
}

// One line per visit: "<path relative to root, '/' between elements>
// <kind>", plus " error" when the walk reported one. The root itself is
// ".". Every regular file visited without error is also opened through the
// visit's folder and name, and must hold the end of its path (WriteFiles).
std::vector<std::string> Walk(const std::string& root, const std::string& walkFrom) {
  std::vector<std::string> log;
  WalkTree(walkFrom, [&](const std::string& path, const WalkEntry& entry, const Error* error) {
    std::string rel = path == walkFrom ? "." : path;
    if (rel.size() > root.size() && rel.compare(0, root.size(), root) == 0 &&
        rel[root.size()] == kPathSeparator) {
      rel = rel.substr(root.size() + 1);
      for (char& c : rel) {
        if (c == kPathSeparator) c = '/';
      }
    }
    std::string line = rel + " " + KindName(entry.kind);
    if (error != nullptr) line += " error";
    log.push_back(line);
    if (error != nullptr || entry.kind != EntryKind::kRegular) return;
    Result<File> f = File::OpenForReadAt(entry.dirfd, entry.name);
    ASSERT_TRUE(f.has_value()) << path << ": " << f.error().message();
    std::string content(path.size() + 1, '\0');
    Result<size_t> n = f->ReadFull(content.data(), content.size());
    ASSERT_TRUE(n.has_value()) << path;
    content.resize(*n);
    const std::string tail = std::string(1, kPathSeparator).append(Native("", content).substr(1));
    EXPECT_TRUE(path.ends_with(tail)) << path << " holds " << content;
  });
  return log;
}

std::vector<std::string> Walk(const std::string& root) { return Walk(root, root); }

// Sorted by the bytes of the UTF-8 names: upper case before lower case,
// "10" before "9", and U+FF21 (EF BC A1) before U+1F600 (F0 9F 98 80),
// which UTF-16 would order the other way round.
TEST(WalkTree, SortedByBytesEachFolderBeforeItsContent) {
  TempDir dir;
  WriteFiles(dir, {"b.xml", "a.xml", "C.xml", "10.xml", "9.xml", ".hidden.xml", "A/z.xml",
                   "A/B/c.xml", "A/d.xml", "lote.xml/e.xml", "\xc3\xa9.xml", "Z.xml",
                   "\xf0\x9f\x98\x80.xml", "\xef\xbc\xa1.xml"});
  MakeDirs(Native(dir.path(), "empty"));
  EXPECT_EQ(Walk(dir.path()), (std::vector<std::string>{
                                  ". dir",
                                  ".hidden.xml file",
                                  "10.xml file",
                                  "9.xml file",
                                  "A dir",
                                  "A/B dir",
                                  "A/B/c.xml file",
                                  "A/d.xml file",
                                  "A/z.xml file",
                                  "C.xml file",
                                  "Z.xml file",
                                  "a.xml file",
                                  "b.xml file",
                                  "empty dir",
                                  "lote.xml dir",
                                  "lote.xml/e.xml file",
                                  "\xc3\xa9.xml file",
                                  "\xef\xbc\xa1.xml file",
                                  "\xf0\x9f\x98\x80.xml file",
                              }));
}

// A visit's folder and name still reach the same entry when the walk says
// it leaves the folder, and every such visit is followed by a leave.
TEST(WalkTree, VisitsLastUntilTheWalkLeaves) {
  TempDir dir;
  WriteFiles(dir, {"a.xml", "b/c.xml", "b/d/e.xml", "b/f.xml", "g/h.xml", "i.xml"});
  const int leaves = testing::WalkCheckingAtLeave(
      dir.path(),
      [](const WalkEntry& entry) {
        // A kNoFolder visit's name lasts for the visit only.
        return entry.dirfd != kNoFolder && entry.kind == EntryKind::kRegular;
      },
      [](const testing::KeptVisit& k) {
        EXPECT_TRUE(File::OpenForReadAt(k.dirfd, k.name).has_value()) << k.path;
      });
  // Each of the four folders is left at its end, and its parent once more
  // before it.
  EXPECT_EQ(leaves, 4 + 3);
}

TEST(WalkTree, Roots) {
  TempDir dir;
  WriteFiles(dir, {"tree/a.xml", "single.xml"});
  const std::string tree = Native(dir.path(), "tree");
  struct Case {
    const char* name;
    std::string root;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a file", Native(dir.path(), "single.xml"), {". file"}},
      {"a missing path", Native(dir.path(), "missing"), {". other error"}},
      {"a missing folder on the path", Native(dir.path(), "missing/x"), {". other error"}},
      {"a trailing separator is not doubled", tree + kPathSeparator, {". dir", "a.xml file"}},
  };
  for (const Case& c : cases) {
    std::string base = c.root.back() == kPathSeparator ? tree : c.root;
    EXPECT_EQ(Walk(base, c.root), c.want) << c.name;
  }
}

// Paths far beyond Windows' classic 260-character limit are walked and
// their files read.
TEST(WalkTree, PathsLongerThan260Characters) {
  TempDir dir;
  std::string rel;
  for (int i = 0; i < 6; ++i) rel += std::string(60, static_cast<char>('a' + i)) + "/";
  const std::string file = rel + "nota-com-acentua\xc3\xa7\xc3\xa3o.xml";
  WriteFiles(dir, {file});
  ASSERT_GT(Native(dir.path(), file).size(), 360u);
  std::vector<std::string> log = Walk(dir.path());
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log.back(), file + " file");
}

}  // namespace
}  // namespace vx
