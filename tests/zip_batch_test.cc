// The archive's promises that hold on every system: the fixed layout, the
// content read back, failures, thread count and the entry count that brings
// in the ZIP64 end records. Runs on Linux and, cross-built, under wine;
// zip_batch_posix_test.cc adds the independent readers and the checks of
// open descriptors, zip_writer_test.cc the UTF-8 flag rule and the ZIP64
// thresholds of the records.
#include "pipeline/zip_batch.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/os/file.h"
#include "tests/testlib/temp_tree.h"
#include "tests/testlib/wine.h"
#include "tests/testlib/zip_reader.h"
#include "tests/zip_batch_fixture.h"

namespace vx {
namespace {

using testing::TempDir;
using ziptest::Crc32;
using ziptest::NFeText;
using ziptest::ParseLayout;
using ziptest::Put;
using ziptest::RandomBytes;
using ziptest::Source;

class ZipBatchLayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    sources_ = new std::vector<Source>(ziptest::LayoutSources());
    std::vector<std::string> paths;
    for (const Source& s : *sources_) paths.push_back(Put(*dir_, s.rel, s.content));
    auto zip = CreateZipBatch(paths);
    ASSERT_TRUE(zip.has_value()) << zip.error().message();
    zip_ = new std::string(std::move(*zip));
  }
  static void TearDownTestSuite() {
    delete zip_;
    delete sources_;
    delete dir_;
  }

  static TempDir* dir_;
  static std::vector<Source>* sources_;
  static std::string* zip_;
};
TempDir* ZipBatchLayoutTest::dir_;
std::vector<Source>* ZipBatchLayoutTest::sources_;
std::string* ZipBatchLayoutTest::zip_;

TEST_F(ZipBatchLayoutTest, ReadingBackGivesEveryEntry) {
  ASSERT_NO_FATAL_FAILURE(ziptest::ExpectEntries(ziptest::ReadZip(*zip_), *sources_));
  // Entries carry base names only: no folder of the batch appears anywhere.
  EXPECT_EQ(zip_->find(dir_->path()), std::string::npos);
  EXPECT_EQ(zip_->find("sub/"), std::string::npos);
  EXPECT_EQ(zip_->find("sub\\"), std::string::npos);
}

TEST_F(ZipBatchLayoutTest, HeadersFollowTheFixedLayout) {
  const std::vector<Source>& src = *sources_;
  auto layout = ParseLayout(*zip_);
  ASSERT_TRUE(layout.has_value()) << layout.error();
  ASSERT_EQ(layout->entries.size(), src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    SCOPED_TRACE(src[i].rel);
    const ziptest::Entry& e = layout->entries[i];
    uint16_t flags = 0x0008 | (src[i].utf8 ? 0x0800 : 0);

    EXPECT_EQ(e.local.version, 20);
    EXPECT_EQ(e.local.flags, flags);
    EXPECT_EQ(e.local.method, 8);
    EXPECT_EQ(e.local.time, 0);
    EXPECT_EQ(e.local.date, 0);
    EXPECT_EQ(e.local.crc, 0u);
    EXPECT_EQ(e.local.compressedSize, 0u);
    EXPECT_EQ(e.local.uncompressedSize, 0u);
    EXPECT_EQ(e.local.extraLen, 0);
    EXPECT_EQ(e.local.name, src[i].entry);

    EXPECT_EQ(e.descriptor.sig, 0x08074b50u);
    EXPECT_EQ(e.descriptor.length, 16u);
    EXPECT_EQ(e.descriptor.crc, Crc32(src[i].content));
    EXPECT_EQ(e.descriptor.uncompressedSize, src[i].content.size());
    EXPECT_EQ(e.descriptor.compressedSize, e.central.compressedSize);

    EXPECT_EQ(e.central.madeBy, 20);
    EXPECT_EQ(e.central.version, 20);
    EXPECT_EQ(e.central.flags, flags);
    EXPECT_EQ(e.central.method, 8);
    EXPECT_EQ(e.central.time, 0);
    EXPECT_EQ(e.central.date, 0);
    EXPECT_EQ(e.central.crc, e.descriptor.crc);
    EXPECT_EQ(e.central.uncompressedSize, src[i].content.size());
    EXPECT_EQ(e.central.name, src[i].entry);
    EXPECT_EQ(e.central.extra, "");
    EXPECT_EQ(e.central.commentLen, 0);
    EXPECT_EQ(e.central.diskStart, 0);
    EXPECT_EQ(e.central.internalAttrs, 0);
    EXPECT_EQ(e.central.externalAttrs, 0u);
  }
  const ziptest::EndRecord& end = layout->end;
  EXPECT_FALSE(layout->end64.has_value());
  EXPECT_EQ(end.disk, 0);
  EXPECT_EQ(end.cdDisk, 0);
  EXPECT_EQ(end.entriesOnDisk, src.size());
  EXPECT_EQ(end.entries, src.size());
  EXPECT_EQ(end.commentLen, 0);
}

// The reader that reads every archive back in these tests refuses the
// damage a faulty archive would carry: a changed bit in the Deflate data,
// the descriptor's CRC-32 or size, or the local header's name.
TEST(ZipReaderTest, RefusesDamagedArchives) {
  TempDir dir;
  auto zip = CreateZipBatch({Put(dir, "a.xml", NFeText(20)), Put(dir, "b.xml", "b")});
  ASSERT_TRUE(zip.has_value()) << zip.error().message();
  ASSERT_TRUE(ziptest::ReadZip(*zip).has_value());
  auto layout = ParseLayout(*zip);
  ASSERT_TRUE(layout.has_value()) << layout.error();
  const ziptest::Entry& e = layout->entries[0];
  const uint64_t descriptor = e.dataOffset + e.central.compressedSize;
  struct Case {
    const char* what;
    uint64_t at;
  } cases[] = {
      {"Deflate data", e.dataOffset + e.central.compressedSize / 2},
      {"descriptor CRC-32", descriptor + 4},
      {"descriptor compressed size", descriptor + 8},
      {"descriptor size", descriptor + 12},
      {"local name", e.localOffset + 30},
  };
  for (const Case& c : cases) {
    std::string bad = *zip;
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x01);
    auto read = ziptest::ReadZip(bad);
    EXPECT_FALSE(read.has_value()) << c.what;
  }
}

TEST(ZipBatchTest, EmptyListIsAnError) {
  auto zip = CreateZipBatch({});
  ASSERT_FALSE(zip.has_value());
  EXPECT_EQ(zip.error().message(), "lista de arquivos vazia");
  EXPECT_FALSE(zip.error().cause().has_value());
}

// The first failure drops the whole batch, whichever thread meets it. The
// platform's reason texts (and that no descriptor stays open) are checked by
// zip_batch_posix_test.cc.
TEST(ZipBatchTest, FailureDropsTheBatch) {
  TempDir dir;
  const ziptest::FailingBatch batch = ziptest::MakeFailingBatch(dir);
  struct Case {
    std::string bad;
    std::string prefix;  // the message up to the platform's reason
    ErrorKind kind;
  } cases[] = {
      {batch.missing, "erro ao abrir sumiu.xml: open " + batch.missing + ": ",
       ErrorKind::kNotFound},
#ifdef _WIN32
      // A folder does not open as a file on Windows.
      {batch.folder, "erro ao abrir subpasta.xml: open " + batch.folder + ": ", ErrorKind::kSystem},
#else
      {batch.folder, "erro ao copiar subpasta.xml: read " + batch.folder + ": ",
       ErrorKind::kSystem},
#endif
  };
  // The calling thread alone, and with compressor threads that may still be
  // deflating earlier files when a later one fails.
  for (int threads : {0, 1, 4}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(::testing::Message() << tc.bad << ", threads " << threads);
      auto zip = CreateZipBatchWith(batch.With(tc.bad), threads);
      ASSERT_FALSE(zip.has_value());
      const std::string& m = zip.error().message();
      EXPECT_EQ(m.substr(0, tc.prefix.size()), tc.prefix) << m;
      EXPECT_GT(m.size(), tc.prefix.size()) << "no reason after the path";
      EXPECT_TRUE(zip.error().Is(tc.kind)) << m;
    }
  }
}

// Raw Deflate at level 5 of `s`, whole, by zlib's stream and by libdeflate:
// the two encodings the archive may hold.
std::string ZlibDeflate(const std::string& s) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 5, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, s.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string LibdeflateDeflate(const std::string& s) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(5);
  std::string out(libdeflate_deflate_compress_bound(c, s.size()), '\0');
  out.resize(libdeflate_deflate_compress(c, s.data(), s.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// A file up to the whole-file bound is deflated in one call, a larger one
// streamed through zlib; both land in the same layout, in list order,
// whichever comes first and on any number of threads.
TEST(ZipBatchTest, WholeFileBoundChoosesTheDeflate) {
  TempDir dir;
  const std::string atBound = NFeText(400);
  const uint64_t bound = atBound.size();
  const std::string overBound = atBound + "x";
  // zlib and libdeflate must tell the two paths apart on these contents.
  ASSERT_NE(ZlibDeflate(atBound), LibdeflateDeflate(atBound));
  ASSERT_NE(ZlibDeflate(overBound), LibdeflateDeflate(overBound));
  const std::vector<std::string> contents = {overBound, atBound, "curto", overBound, atBound};
  std::vector<std::string> paths;
  for (size_t i = 0; i < contents.size(); ++i)
    paths.push_back(Put(dir, StrFormat("f%zu.xml", i), contents[i]));

  for (int threads : {0, 2}) {
    SCOPED_TRACE(threads);
    ZipBatchOptions options;
    options.threads = threads;
    options.wholeFileMax = bound;
    auto zip = CreateZipBatch(paths, options);
    ASSERT_TRUE(zip.has_value()) << zip.error().message();
    auto layout = ParseLayout(*zip);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    ASSERT_EQ(layout->entries.size(), contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
      const ziptest::Entry& e = layout->entries[i];
      const std::string data = zip->substr(e.dataOffset, e.central.compressedSize);
      const bool streamed = contents[i].size() > bound;
      EXPECT_EQ(data, streamed ? ZlibDeflate(contents[i]) : LibdeflateDeflate(contents[i])) << i;
      EXPECT_EQ(e.central.crc, Crc32(contents[i])) << i;
      EXPECT_EQ(e.central.uncompressedSize, contents[i].size()) << i;
    }
    auto entries = ziptest::ReadZip(*zip);
    ASSERT_TRUE(entries.has_value()) << entries.error();
    for (size_t i = 0; i < contents.size(); ++i) EXPECT_EQ((*entries)[i].content, contents[i]);
  }
}

// A scratch lent to one build after another, across a failed build and
// archives given back, never lets one batch's bytes into another's.
TEST(ZipBatchTest, ScratchCarriesNothingFromOneBatchToTheNext) {
  TempDir dir;
  std::vector<std::string> first, second;
  for (int i = 0; i < 30; ++i) {
    first.push_back(Put(dir, StrFormat("a%d.xml", i), NFeText(i * 40 + 1)));
    second.push_back(Put(dir, StrFormat("b%d.xml", i), NFeText(i % 3)));
  }
  std::vector<std::string> failing = first;
  failing.insert(failing.begin() + 17, dir.Join("sumiu.xml"));
  for (int threads : {0, 2}) {
    SCOPED_TRACE(threads);
    auto fresh1 = CreateZipBatchWith(first, threads);
    auto fresh2 = CreateZipBatchWith(second, threads);
    ASSERT_TRUE(fresh1.has_value() && fresh2.has_value());

    ZipBatchScratch scratch;
    ZipBatchOptions options;
    options.threads = threads;
    options.scratch = &scratch;
    for (int round = 0; round < 2; ++round) {
      auto a = CreateZipBatch(first, options);
      ASSERT_TRUE(a.has_value()) << a.error().message();
      EXPECT_TRUE(*a == *fresh1) << "round " << round;
      scratch.Recycle(std::move(*a));
      EXPECT_FALSE(CreateZipBatch(failing, options).has_value());
      auto b = CreateZipBatch(second, options);
      ASSERT_TRUE(b.has_value()) << b.error().message();
      EXPECT_TRUE(*b == *fresh2) << "round " << round;
      scratch.Recycle(std::move(*b));
    }
  }
}

// The archive's bytes are the same whatever the number of compressor
// threads: entries stay in list order, large files cross several read
// pieces, and empty files and repeated names sit between them.
TEST(ZipBatchTest, ThreadCountDoesNotChangeTheArchive) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    std::string name = StrFormat("n%d.xml", i);
    std::string content = i % 7 == 3   ? RandomBytes((300 << 10) + i, i)
                          : i % 5 == 0 ? std::string()
                                       : NFeText(i * 3);
    paths.push_back(Put(dir, name, content));
    if (i % 9 == 0) paths.push_back(paths.front());
  }
  auto serial = CreateZipBatchWith(paths, 0);
  ASSERT_TRUE(serial.has_value()) << serial.error().message();
  auto entries = ziptest::ReadZip(*serial);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), paths.size());
  for (int threads : {1, 2, 4}) {
    for (int round = 0; round < 3; ++round) {
      auto zip = CreateZipBatchWith(paths, threads);
      ASSERT_TRUE(zip.has_value()) << zip.error().message();
      ASSERT_TRUE(*zip == *serial) << "threads " << threads << ", round " << round;
    }
  }
  // The same when the larger files are streamed between groups of whole
  // ones.
  ZipBatchOptions options;
  options.wholeFileMax = 200 << 10;
  options.threads = 0;
  auto mixed = CreateZipBatch(paths, options);
  ASSERT_TRUE(mixed.has_value()) << mixed.error().message();
  for (int threads : {1, 2, 4}) {
    options.threads = threads;
    auto zip = CreateZipBatch(paths, options);
    ASSERT_TRUE(zip.has_value()) << zip.error().message();
    ASSERT_TRUE(*zip == *mixed) << "threads " << threads;
  }
}

// The gate runs after each file is opened and before it is read, with the
// sizes opened so far, on the calling thread alone and with compressor
// threads.
TEST(ZipBatchTest, ReadGateRunsBetweenOpenAndRead) {
  for (int threads : {0, 3}) {
    SCOPED_TRACE(threads);
    TempDir dir;
    const std::vector<std::string> paths = {Put(dir, "a.xml", "aaa"), Put(dir, "b.xml", "bbbbb"),
                                            Put(dir, "c.xml", "ccccccc")};
    std::vector<uint64_t> seen;
    ZipReadGate gate = [&](uint64_t opened) { seen.push_back(opened); };
    auto zip = CreateZipBatchWith(paths, threads, gate);
    ASSERT_TRUE(zip.has_value()) << zip.error().message();
    EXPECT_EQ(seen, (std::vector<uint64_t>{3, 8, 15}));
  }
}

// A file written to after it was opened (the gate appends to it, as an ERP
// still exporting would) is never archived cut short: without leftOut the
// build fails, with it that file alone is left out as changed, on every
// path (whole files with and without compressor threads, streamed files).
// So is a file whose stamp differs from the one the scan took, and one
// that cannot be opened; the other entries are whole.
TEST(ZipBatchTest, ChangedAndUnreadableFilesAreLeftOut) {
  struct Case {
    const char* name;
    int threads;
    uint64_t wholeFileMax;
  };
  const Case cases[] = {{"serial", 0, kZipWholeFileMax},
                        {"threads", 3, kZipWholeFileMax},
                        {"streamed", 0, 0},
                        {"streamed-threads", 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<std::string> paths = {
        Put(dir, "a.xml", std::string(300000, 'a')), Put(dir, "b.xml", "bbbbb"),
        Put(dir, "c.xml", "ccc"),                    dir.Join("gone.xml"),
        Put(dir, "d.xml", "ddd"),                    Put(dir, "e.xml", "eee")};
    std::vector<FileStamp> stamps(paths.size());
    // d.xml's stamp from the scan says 2 bytes: it changed since.
    stamps[4] = FileStamp{2, 0};
    size_t opened = 0;
    ZipBatchOptions options;
    options.threads = c.threads;
    options.wholeFileMax = c.wholeFileMax;
    options.stamps = &stamps;
    options.gate = [&](uint64_t) {
      // Opens in list order, the missing file aside: b.xml is the second.
      if (++opened == 2) testing::WriteFile(paths[1], "bbbbb-and-more");
    };
    std::vector<ZipLeftOut> left;
    options.leftOut = &left;
    auto zip = CreateZipBatch(paths, options);
    ASSERT_TRUE(zip.has_value()) << zip.error().message();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].index, 1u);
    EXPECT_EQ(left[0].reason, ZipLeftOut::Reason::kChanged);
    EXPECT_EQ(left[0].cause.message(), "arquivo alterado durante o envio: b.xml");
    EXPECT_EQ(left[1].index, 3u);
    EXPECT_EQ(left[1].reason, ZipLeftOut::Reason::kUnreadable);
    EXPECT_TRUE(left[1].cause.message().starts_with("erro ao abrir gone.xml: "))
        << left[1].cause.message();
    EXPECT_EQ(left[2].index, 4u);
    EXPECT_EQ(left[2].reason, ZipLeftOut::Reason::kChanged);
    auto entries = ziptest::ReadZip(*zip);
    ASSERT_TRUE(entries.has_value()) << entries.error();
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, "a.xml");
    EXPECT_EQ((*entries)[0].content, std::string(300000, 'a'));
    EXPECT_EQ((*entries)[1].name, "c.xml");
    EXPECT_EQ((*entries)[1].content, "ccc");
    EXPECT_EQ((*entries)[2].name, "e.xml");
    EXPECT_EQ((*entries)[2].content, "eee");

    // Without leftOut the first file at fault fails the batch.
    testing::WriteFile(paths[1], "bbbbb");
    opened = 0;
    options.leftOut = nullptr;
    options.stamps = nullptr;
    auto failed = CreateZipBatch(paths, options);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "arquivo alterado durante o envio: b.xml");
  }
}

// 65,535 entries or more bring in the ZIP64 end records; one fewer does not.
TEST(ZipBatchTest, EntryCountBringsInZip64EndRecords) {
  if (testlib::UnderWine()) {
    GTEST_SKIP() << "under wine the 131,069 opens of this case take minutes; the count rule "
                    "is portable code, checked on Linux and by zip_writer_test";
  }
  TempDir dir;
  std::string empty = Put(dir, "vazio.xml", "");
  for (size_t n : {size_t{65534}, size_t{65535}}) {
    SCOPED_TRACE(n);
    auto zip = CreateZipBatch(std::vector<std::string>(n, empty));
    ASSERT_TRUE(zip.has_value()) << zip.error().message();
    auto layout = ParseLayout(*zip);
    ASSERT_TRUE(layout.has_value()) << layout.error();
    ASSERT_EQ(layout->entries.size(), n);
    const ziptest::EndRecord& end = layout->end;
    if (n < 65535) {
      EXPECT_FALSE(layout->end64.has_value());
      EXPECT_EQ(end.entries, n);
      EXPECT_EQ(end.cdOffset, layout->cdOffset);
    } else {
      ASSERT_TRUE(layout->end64.has_value());
      const ziptest::End64Records& z = *layout->end64;
      EXPECT_EQ(z.recordSize, 44u);
      EXPECT_EQ(z.version, 45);
      EXPECT_EQ(z.disk, 0u);
      EXPECT_EQ(z.cdDisk, 0u);
      EXPECT_EQ(z.entriesOnDisk, n);
      EXPECT_EQ(z.entries, n);
      EXPECT_EQ(z.locatorDisk, 0u);
      EXPECT_EQ(z.locatorDisks, 1u);
      EXPECT_EQ(end.entriesOnDisk, 0xFFFF);
      EXPECT_EQ(end.entries, 0xFFFF);
      EXPECT_EQ(end.cdSize, 0xFFFFFFFFu);
      EXPECT_EQ(end.cdOffset, 0xFFFFFFFFu);
    }
    // Small entries keep 4-byte descriptors and no ZIP64 field.
    EXPECT_EQ(layout->entries.back().descriptor.length, 16u);
    EXPECT_EQ(layout->entries.back().central.extra, "");
    if (!layout->end64) continue;

    auto entries = ziptest::ReadZip(*zip);
    ASSERT_TRUE(entries.has_value()) << entries.error();
    EXPECT_EQ(entries->size(), n);
  }
}

}  // namespace
}  // namespace vx
