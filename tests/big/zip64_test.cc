// One entry of more than 4 GiB: the ZIP64 fields appear on that entry only,
// and an independent reader unpacks it with the right size and CRC-32.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>

#include "pipeline/zip_batch.h"
#include "tests/zip_layout.h"

namespace vx {
namespace {

using ziptest::TempDir;

// CRC-32 of `n` zero bytes followed by `tail`.
uint32_t CrcOfZerosThen(uint64_t n, const std::string& tail) {
  const std::string block(1 << 20, '\0');
  const uLong blockCrc = ziptest::Crc32(block);
  uLong crc = 0;
  for (; n >= block.size(); n -= block.size()) crc = crc32_combine(crc, blockCrc, block.size());
  crc = crc32_combine(crc, ziptest::Crc32(block.substr(0, n)), n);
  return crc32_combine(crc, ziptest::Crc32(tail), tail.size());
}

TEST(Zip64Test, EntryOverFourGiB) {
  TempDir dir;
  // A sparse file: 4 GiB + 1 MiB of zeros (no disk blocks), then a marker.
  const std::string marker = "fim da nota";
  const uint64_t size = (uint64_t{1} << 32) + (1 << 20) + marker.size();
  const std::string big = dir.Put("zeros.bin", "");
  {
    int fd = open(big.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size - marker.size()), 0);
    ASSERT_EQ(pwrite(fd, marker.data(), marker.size(), size - marker.size()),
              static_cast<ssize_t>(marker.size()));
    close(fd);
  }
  const std::string small = dir.Put("depois.xml", "<nfe/>");
  const uint32_t bigCrc = CrcOfZerosThen(size - marker.size(), marker);

  auto zip = CreateZipBatch({big, small});
  ASSERT_TRUE(zip.has_value()) << zip.error().message();

  auto layout = ziptest::ParseLayout(*zip);
  ASSERT_TRUE(layout.has_value()) << layout.error();
  ASSERT_EQ(layout->entries.size(), 2u);
  EXPECT_FALSE(layout->end64.has_value());

  const ziptest::Entry& e = layout->entries[0];
  EXPECT_EQ(e.local.version, 20);  // the local header cannot know the size yet
  EXPECT_EQ(e.local.extraLen, 0);
  EXPECT_EQ(e.local.uncompressedSize, 0u);
  EXPECT_EQ(e.descriptor.sig, 0x08074b50u);
  EXPECT_EQ(e.descriptor.length, 24u);
  EXPECT_EQ(e.descriptor.crc, bigCrc);
  EXPECT_EQ(e.descriptor.uncompressedSize, size);
  EXPECT_EQ(e.descriptor.compressedSize, e.central.compressedSize);
  EXPECT_EQ(e.central.madeBy, 20);
  EXPECT_EQ(e.central.version, 45);
  EXPECT_EQ(e.central.crc, bigCrc);
  EXPECT_EQ(e.central.uncompressedSize32, 0xFFFFFFFFu);
  EXPECT_EQ(e.central.compressedSize32, 0xFFFFFFFFu);
  EXPECT_EQ(e.central.offset32, 0xFFFFFFFFu);
  EXPECT_EQ(e.central.extra.size(), 28u);
  EXPECT_EQ(e.central.uncompressedSize, size);
  EXPECT_EQ(e.central.offset, 0u);

  const ziptest::Entry& after = layout->entries[1];
  EXPECT_EQ(after.descriptor.length, 16u);
  EXPECT_EQ(after.central.version, 20);
  EXPECT_EQ(after.central.extra, "");
  EXPECT_EQ(after.central.offset, e.dataOffset + e.central.compressedSize + 24);

  std::string file = dir.path() + "/big.zip";
  ASSERT_TRUE(ziptest::WriteFile(file, *zip));
  auto listing = ziptest::RunPython(ziptest::kPythonLister, file);
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(*listing, ziptest::PythonLine("zeros.bin", size, bigCrc) +
                          ziptest::PythonLine("depois.xml", 6, ziptest::Crc32("<nfe/>")));
}

}  // namespace
}  // namespace vx
