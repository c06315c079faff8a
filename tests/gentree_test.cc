/*
 * Checks the test-tree generator. Equal arguments must give byte-identical trees, a different last
 * argument a different one, and file sizes must stay near the requested size. The scan of a
 * generated tree plus an ignored mix must match the generator's own counts. ReadTree maps each
 * file to its content so that whole trees compare as maps, and ValidKey checks the 44-digit key
 * inside each queued name.
 */
#include "tools/gentree/gentree.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "pipeline/scanner.h"
#include "tests/scanner_fixture.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

using testing::TempDir;

// Relative path -> content of every file under `root`.
std::map<std::string, std::string> ReadTree(const std::string& root, const std::string& rel = "") {
  // Keys begin with '/', since `rel` starts empty: a file "x/y.xml" under root becomes "/x/y.xml".
  std::map<std::string, std::string> out;
  DIR* d = opendir((root + rel).c_str());
  if (d == nullptr) return out;
  while (const dirent* de = readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    if (de->d_type == DT_DIR) {
      out.merge(ReadTree(root, rel + "/" + name));
    } else {
      std::ifstream in(root + rel + "/" + name, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      out[rel + "/" + name] = text.str();
    }
  }
  closedir(d);
  return out;
}

// True only for 44 digits whose last one is the mod-11 check digit of the first 43.
bool ValidKey(std::string_view key) {
  if (key.size() != 44 || key.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  int sum = 0, weight = 2;
  // Weights run 2, 3, …, 9, 2, … from the rightmost of the first 43 digits leftward.
  for (int i = 42; i >= 0; --i) {
    sum += (key[i] - '0') * weight;
    weight = weight == 9 ? 2 : weight + 1;
  }
  // A remainder of 0 or 1 gives dv 11 or 10, which both count as check digit 0.
  int dv = 11 - sum % 11;
  return key[43] - '0' == (dv >= 10 ? 0 : dv);
}

TEST(GenTree, SameArgumentsWriteTheSameTree) {
  TempDir a, b, c;
  ASSERT_TRUE(gentree::GenerateNFeTree(a.path(), 30, 4, 8000, 7));
  ASSERT_TRUE(gentree::GenerateNFeTree(b.path(), 30, 4, 8000, 7));
  // Only the last argument differs from the two runs above.
  ASSERT_TRUE(gentree::GenerateNFeTree(c.path(), 30, 4, 8000, 8));
  std::map<std::string, std::string> ta = ReadTree(a.path());
  EXPECT_EQ(ta.size(), 30u);
  EXPECT_TRUE(ta == ReadTree(b.path()));
  EXPECT_FALSE(ta == ReadTree(c.path()));
  for (const auto& [path, text] : ta) {
    // Each file must land within 1000 bytes of the requested 8000.
    EXPECT_GT(text.size(), 7000u) << path;
    EXPECT_LT(text.size(), 9000u) << path;
  }
}

// What the scan makes of a generated tree is what the generator promises.
TEST(GenTree, ScanFindsEveryDocumentAndIgnoresTheMix) {
  TempDir dir;
  const int files = 60, folders = 5;
  ASSERT_TRUE(gentree::GenerateNFeTree(dir.path(), files, folders, 10240, 3));
  Result<gentree::IgnoredMix> mix = gentree::AddIgnoredFiles(dir.path(), 14, folders, 3);
  ASSERT_TRUE(mix.has_value());
  EXPECT_EQ(mix->protocol + mix->other + mix->nonXML, 14);

  scantest::ScanRig p(dir.path());
  BoundedQueue<QueuedFile> queue(1000);
  p.ScanInto(queue);
  const PipelineProgress s = p.Snapshot();
  // Non-XML files are not counted as scanned XMLs.
  EXPECT_EQ(s.ScannedXMLs, files + mix->protocol + mix->other);
  EXPECT_EQ(s.ValidFound, files);
  EXPECT_EQ(s.IgnoredFound, mix->protocol + mix->other);

  std::set<std::string> names;
  std::map<std::string, int> perFolder;
  while (std::optional<QueuedFile> queued = queue.Take()) {
    const std::string* path = &queued->path;
    std::string rel = path->substr(dir.path().size() + 1);
    size_t slash = rel.find('/');
    ASSERT_NE(slash, std::string::npos) << rel;
    ++perFolder[rel.substr(0, slash)];
    std::string name = rel.substr(slash + 1);
    // "NFe", then the 44-digit key, then ".xml", which is 51 characters.
    ASSERT_EQ(name.size(), 3 + 44 + 4) << name;
    EXPECT_EQ(name.substr(0, 3), "NFe");
    EXPECT_TRUE(ValidKey(name.substr(3, 44))) << name;
    EXPECT_TRUE(names.insert(name).second) << "duplicate " << name;
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(files));
  std::map<std::string, int> want;
  // 60 files over 5 folders must give exactly 12 per folder.
  for (int f = 0; f < folders; ++f) want[gentree::FolderName(f, folders)] = files / folders;
  EXPECT_EQ(perFolder, want);
}

}  // namespace
}  // namespace vx
