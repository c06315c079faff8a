// The ZIP writer's rules that need no files: the UTF-8 flag of entry names
// and the thresholds of the ZIP64 forms of the central record and the end
// records. The layout of whole archives is checked by zip_batch_test.cc.
#include "pipeline/zip_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/testlib/zip_reader.h"

namespace vx {
namespace {

TEST(ZipWriterTest, Utf8FlagRule) {
  struct Case {
    const char* name;
    bool flag;
  } cases[] = {
      {"NFe-3519_0001.xml", false},
      {"chave{}|.xml", false},           // U+007D is the last plain character
      {"nota~1.xml", true},              // U+007E
      {"nota\x7F.xml", true},            // DEL
      {"pasta\\nota.xml", true},         // backslash
      {"tab\there.xml", true},           // below U+0020
      {"a\xC3\xA7\xC3\xA3o.xml", true},  // "acao" with cedilla and tilde
      {"\xE2\x82\xAC.xml", true},        // euro sign, 3 bytes
      {"\xF0\x9F\x93\x84.xml", true},    // 4 bytes
      {"latin-\xE7.xml", false},         // Latin-1, not UTF-8
      {"\xC3.xml", false},               // truncated sequence
      {"\xC0\xAF.xml", false},           // overlong '/'
      {"\xED\xA0\x80.xml", false},       // surrogate
      {"\xF4\x90\x80\x80.xml", false},   // above U+10FFFF
      {"nota~\xE7.xml", false},          // needs the flag, but invalid
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZipNeedsUTF8Flag(c.name), c.flag) << c.name;
  }
}

// Values of 0xFFFFFFFF or more move into the ZIP64 extra field (all three,
// the 32-bit fields all ones); sizes of that order also need version 45.
// Offsets and central directories that large need archives of over 4 GiB of
// compressed data, so these cases are checked at the encoders.
TEST(ZipWriterTest, CentralRecordZip64Thresholds) {
  constexpr uint64_t kMax = 0xFFFFFFFF;
  struct Case {
    uint64_t compressed, uncompressed, offset;
    bool zip64;
    uint16_t version;
  } cases[] = {
      {kMax - 1, kMax - 1, kMax - 1, false, 20},
      {100, kMax, 0, true, 45},
      {kMax, 5 * kMax, 0, true, 45},
      {100, 200, kMax, true, 20},
      {100, 200, uint64_t{6} << 32, true, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.compressed << " " << c.uncompressed << " " << c.offset);
    ZipCentralEntry e{"n.xml", 0x0008, 0xCAFEF00D, c.compressed, c.uncompressed, c.offset};
    std::string rec;
    AppendZipCentralRecord(rec, e);
    ziptest::ByteReader r(rec, 0);
    EXPECT_EQ(r.U32(), 0x02014b50u);
    EXPECT_EQ(r.U16(), 20);  // made by
    EXPECT_EQ(r.U16(), c.version);
    EXPECT_EQ(r.U16(), 0x0008);
    EXPECT_EQ(r.U16(), 8);
    EXPECT_EQ(r.U32(), 0u);  // time and date
    EXPECT_EQ(r.U32(), 0xCAFEF00Du);
    EXPECT_EQ(r.U32(), c.zip64 ? kMax : c.compressed);
    EXPECT_EQ(r.U32(), c.zip64 ? kMax : c.uncompressed);
    EXPECT_EQ(r.U16(), 5);
    EXPECT_EQ(r.U16(), c.zip64 ? 28 : 0);
    EXPECT_EQ(r.U16(), 0);   // comment
    EXPECT_EQ(r.U16(), 0);   // disk
    EXPECT_EQ(r.U16(), 0);   // internal attributes
    EXPECT_EQ(r.U32(), 0u);  // external attributes
    EXPECT_EQ(r.U32(), c.zip64 ? kMax : c.offset);
    EXPECT_EQ(r.Bytes(5), "n.xml");
    if (c.zip64) {
      EXPECT_EQ(r.U16(), 0x0001);
      EXPECT_EQ(r.U16(), 24);
      EXPECT_EQ(r.U64(), c.uncompressed);
      EXPECT_EQ(r.U64(), c.compressed);
      EXPECT_EQ(r.U64(), c.offset);
    }
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.at(), rec.size());
  }
}

TEST(ZipWriterTest, EndRecordZip64Thresholds) {
  constexpr uint64_t kMax = 0xFFFFFFFF;
  struct Case {
    uint64_t entries, cdOffset, cdSize;
    bool zip64;
  } cases[] = {
      {2000, kMax - 100, 99, false},
      {65535, 1000, 500, true},
      {1, kMax, 46, true},
      {1, 7, kMax, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.entries << " " << c.cdOffset << " " << c.cdSize);
    std::string rec;
    AppendZipEndRecords(rec, c.entries, c.cdOffset, c.cdSize);
    ziptest::ByteReader r(rec, 0);
    if (c.zip64) {
      EXPECT_EQ(r.U32(), 0x06064b50u);
      EXPECT_EQ(r.U64(), 44u);
      EXPECT_EQ(r.U16(), 45);
      EXPECT_EQ(r.U16(), 45);
      EXPECT_EQ(r.U64(), 0u);  // disks
      EXPECT_EQ(r.U64(), c.entries);
      EXPECT_EQ(r.U64(), c.entries);
      EXPECT_EQ(r.U64(), c.cdSize);
      EXPECT_EQ(r.U64(), c.cdOffset);
      EXPECT_EQ(r.U32(), 0x07064b50u);
      EXPECT_EQ(r.U32(), 0u);
      EXPECT_EQ(r.U64(), c.cdOffset + c.cdSize);
      EXPECT_EQ(r.U32(), 1u);
    }
    EXPECT_EQ(r.U32(), 0x06054b50u);
    EXPECT_EQ(r.U32(), 0u);  // disks
    EXPECT_EQ(r.U16(), c.zip64 ? 0xFFFF : c.entries);
    EXPECT_EQ(r.U16(), c.zip64 ? 0xFFFF : c.entries);
    EXPECT_EQ(r.U32(), c.zip64 ? kMax : c.cdSize);
    EXPECT_EQ(r.U32(), c.zip64 ? kMax : c.cdOffset);
    EXPECT_EQ(r.U16(), 0);  // comment
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.at(), rec.size());
  }
}

}  // namespace
}  // namespace vx
