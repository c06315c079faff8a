/*
 * Checks that ReadFileEnds returns the file's size, up to head bytes from its start and up to tail
 * bytes from its end. The tail is clipped so that it never starts before the head ends. A missing
 * file fails with kNotFound.
 */
#include "platform/os/file_range.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

// Byte i is 'a' + i % 26, so Bytes(28) is "abc…zab". Slices taken from different offsets therefore
// usually differ.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(FileRange, HeadAndTailNeverOverlap) {
  testing::TempDir dir;
  const std::string path = dir.Join("f.xml");
  const struct {
    const char* what;
    size_t size, head, tail;
    size_t wantHead, wantTailFrom;  // the tail runs from wantTailFrom to the end
  } cases[] = {
      {"both ends of a large file", 100000, 2048, 4096, 2048, 100000 - 4096},
      {"ends that meet", 6144, 2048, 4096, 2048, 2048},
      {"a tail that would overlap the head", 5000, 2048, 4096, 2048, 2048},
      {"a file shorter than the head", 1000, 2048, 4096, 1000, 1000},
      {"no tail asked for", 100000, 2048, 0, 2048, 100000},
      {"no head asked for", 100000, 0, 10, 0, 100000 - 10},
      {"an empty file", 0, 2048, 4096, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = Bytes(c.size);
    testing::WriteFile(path, content);
    Result<FileEnds> ends = ReadFileEnds(path, c.head, c.tail);
    ASSERT_TRUE(ends.has_value()) << ends.error().message();
    EXPECT_EQ(ends->size, static_cast<int64_t>(c.size));
    EXPECT_EQ(ends->head, content.substr(0, c.wantHead));
    // With size 5000 the requested tail would start at 5000 - 4096 = 904. It is pushed to 2048,
    // where the head ends, leaving 2952 bytes.
    EXPECT_EQ(ends->tail, content.substr(c.wantTailFrom));
  }
}

TEST(FileRange, AMissingFileIsNotFound) {
  testing::TempDir dir;
  Result<FileEnds> ends = ReadFileEnds(dir.Join("none.xml"), 10, 10);
  ASSERT_FALSE(ends.has_value());
  EXPECT_TRUE(ends.error().Is(ErrorKind::kNotFound)) << ends.error().message();
}

}  // namespace
}  // namespace vx
