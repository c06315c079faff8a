// The archive's checks that need Linux: independent readers of the archive
// (libzip, Python's zipfile, Info-ZIP's unzip), the platform's exact reason
// texts, and the open descriptors (/proc/self/fd, RLIMIT_NOFILE).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pipeline/zip_batch.h"
#include "tests/testlib/temp_tree.h"
#include "tests/zip_batch_fixture.h"
#include "tests/zip_layout.h"

namespace vx {
namespace {

using testing::TempDir;
using ziptest::Crc32;
using ziptest::NFeText;
using ziptest::Put;
using ziptest::Source;

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Whole files deflated in one call and files streamed through zlib (a
// bound of 0 streams every file with content) read back the same.
void ReadBackEveryEntry(uint64_t wholeFileMax);

TEST(ZipBatchPosixTest, IndependentReadersGetEveryEntryBack) {
  for (uint64_t bound : {kZipWholeFileMax, uint64_t{0}}) {
    SCOPED_TRACE(bound);
    ReadBackEveryEntry(bound);
  }
}

void ReadBackEveryEntry(uint64_t wholeFileMax) {
  TempDir dir;
  const std::vector<Source> src = ziptest::LayoutSources();
  std::vector<std::string> paths;
  for (const Source& s : src) paths.push_back(Put(dir, s.rel, s.content));
  ZipBatchOptions options;
  options.wholeFileMax = wholeFileMax;
  auto zip = CreateZipBatch(paths, options);
  ASSERT_TRUE(zip.has_value()) << zip.error().message();

  ASSERT_NO_FATAL_FAILURE(
      ziptest::ExpectEntries(ziptest::ReadWithLibzip(*zip, /*uniqueNames=*/false), src));
  std::string pythonWant;
  for (const Source& s : src) {
    pythonWant += ziptest::PythonLine(s.entry, s.content.size(), Crc32(s.content));
  }

  std::string file = dir.Join("batch.zip");
  ASSERT_TRUE(ziptest::WriteFile(file, *zip));
  auto listing = ziptest::RunPython(ziptest::kPythonLister, file);
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(*listing, pythonWant);
  auto unzip = ziptest::RunCommand("unzip -tq '" + file + "' 2>&1");
  EXPECT_TRUE(unzip.has_value()) << unzip.error();
}

TEST(ZipBatchPosixTest, FailureDropsTheBatchAndClosesEveryFile) {
  TempDir dir;
  const ziptest::FailingBatch batch = ziptest::MakeFailingBatch(dir);
  struct Case {
    std::string bad;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      {batch.missing,
       "erro ao abrir sumiu.xml: open " + batch.missing + ": No such file or directory",
       ErrorKind::kNotFound},
      {batch.folder, "erro ao copiar subpasta.xml: read " + batch.folder + ": Is a directory",
       ErrorKind::kSystem},
  };
  // The calling thread alone, and with compressor threads that may still be
  // deflating earlier files when a later one fails.
  for (int threads : {0, 1, 4}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(::testing::Message() << tc.bad << ", threads " << threads);
      int before = OpenDescriptors();
      auto zip = CreateZipBatchWith(batch.With(tc.bad), threads);
      EXPECT_EQ(OpenDescriptors(), before);
      ASSERT_FALSE(zip.has_value());
      EXPECT_EQ(zip.error().message(), tc.message);
      EXPECT_TRUE(zip.error().Is(tc.kind)) << tc.message;
    }
  }
}

// The lowest free descriptor is the only one the process may open: two files
// open at once, or one left open, make the next open fail.
TEST(ZipBatchPosixTest, OpensOneSourceFileAtATime) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i)
    paths.push_back(Put(dir, "n" + std::to_string(i) + ".xml", NFeText(i)));

  int lowestFree = 0;
  while (fcntl(lowestFree, F_GETFD) != -1) ++lowestFree;
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = lowestFree + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

  int first = open(paths[0].c_str(), O_RDONLY);
  int second = open(paths[1].c_str(), O_RDONLY);
  close(first);
  auto serial = CreateZipBatchWith(paths, 0);
  auto threaded = CreateZipBatchWith(paths, 4);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_NE(first, -1);
  ASSERT_EQ(second, -1) << "the limit should leave room for one file only";

  for (auto* zip : {&serial, &threaded}) {
    ASSERT_TRUE(zip->has_value()) << zip->error().message();
    auto entries = ziptest::ReadWithLibzip(**zip, /*uniqueNames=*/true);
    ASSERT_TRUE(entries.has_value()) << entries.error();
    ASSERT_EQ(entries->size(), paths.size());
    EXPECT_EQ((*entries)[3].content, NFeText(3));
  }
}

// The ZIP64 end records that 65,535 entries bring in, as independent
// readers see them.
TEST(ZipBatchPosixTest, IndependentReadersCountZip64Entries) {
  TempDir dir;
  std::string empty = Put(dir, "vazio.xml", "");
  const size_t n = 65535;
  auto zip = CreateZipBatch(std::vector<std::string>(n, empty));
  ASSERT_TRUE(zip.has_value()) << zip.error().message();
  auto entries = ziptest::ReadWithLibzip(*zip, /*uniqueNames=*/false);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  EXPECT_EQ(entries->size(), n);
  std::string file = dir.Join("many.zip");
  ASSERT_TRUE(ziptest::WriteFile(file, *zip));
  auto count = ziptest::RunPython(ziptest::kPythonCounter, file);
  ASSERT_TRUE(count.has_value()) << count.error();
  EXPECT_EQ(*count, std::to_string(n) + "\n");
}

}  // namespace
}  // namespace vx
