// A portable reader of ZIP archives for tests, on both systems: a strict
// walker of an archive's raw records, and every entry inflated (zlib's raw
// inflate) with its sizes and CRC-32 checked against both the central
// directory and the data descriptor.
//
// The walker takes the central directory as its guide and checks that the
// records follow one another with nothing between them: local header, data,
// descriptor for every entry, then the central directory, the ZIP64 end
// records (if any) and the end record as the last bytes. Field values are
// left to the tests. On Linux, tests/zip_layout.h adds independent readers
// (libzip, Python's zipfile, Info-ZIP's unzip) beside this one.
//
// Every function is pure and safe to call from any thread.
#ifndef VORTANEXA_TESTS_TESTLIB_ZIP_READER_H_
#define VORTANEXA_TESTS_TESTLIB_ZIP_READER_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::ziptest {

struct LocalHeader {
  uint32_t sig = 0;
  uint16_t version = 0, flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc = 0, compressedSize = 0, uncompressedSize = 0;
  uint16_t extraLen = 0;
  std::string name;
};

struct Descriptor {
  uint32_t sig = 0, crc = 0;
  uint64_t compressedSize = 0, uncompressedSize = 0;
  size_t length = 0;  // 16, or 24 with 8-byte sizes
};

struct CentralRecord {
  uint16_t madeBy = 0, version = 0, flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc = 0, compressedSize32 = 0, uncompressedSize32 = 0;
  uint16_t commentLen = 0, diskStart = 0, internalAttrs = 0;
  uint32_t externalAttrs = 0, offset32 = 0;
  std::string name;
  std::string extra;
  // Resolved through the ZIP64 extra field where a 32-bit field is all ones.
  uint64_t compressedSize = 0, uncompressedSize = 0, offset = 0;
};

struct EndRecord {
  uint16_t disk = 0, cdDisk = 0, entriesOnDisk = 0, entries = 0;
  uint32_t cdSize = 0, cdOffset = 0;
  uint16_t commentLen = 0;
};

struct End64Records {
  uint64_t recordSize = 0;
  uint16_t madeBy = 0, version = 0;
  uint32_t disk = 0, cdDisk = 0;
  uint64_t entriesOnDisk = 0, entries = 0, cdSize = 0, cdOffset = 0;
  uint32_t locatorDisk = 0, locatorDisks = 0;
  uint64_t locatorOffset = 0;
};

struct Entry {
  uint64_t localOffset = 0;
  LocalHeader local;
  uint64_t dataOffset = 0;
  Descriptor descriptor;
  CentralRecord central;
};

struct Layout {
  std::vector<Entry> entries;
  uint64_t cdOffset = 0, cdSize = 0;
  EndRecord end;
  std::optional<End64Records> end64;
};

class ByteReader {
 public:
  ByteReader(const std::string& s, uint64_t at) : s_(s), at_(at) {}
  bool ok() const { return ok_; }
  uint64_t at() const { return at_; }
  uint64_t Get(int n) {
    if (!ok_ || at_ + n > s_.size()) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(uint8_t(s_[at_ + i])) << (8 * i);
    at_ += n;
    return v;
  }
  uint16_t U16() { return uint16_t(Get(2)); }
  uint32_t U32() { return uint32_t(Get(4)); }
  uint64_t U64() { return Get(8); }
  std::string Bytes(uint64_t n) {
    if (!ok_ || at_ + n > s_.size()) {
      ok_ = false;
      return {};
    }
    std::string out = s_.substr(at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::string& s_;
  uint64_t at_;
  bool ok_ = true;
};

// "0x" and `v` in hexadecimal.
std::string Hex(uint64_t v);

// Walks `zip` from its end record. An error names the first record that is
// malformed or out of place.
std::expected<Layout, std::string> ParseLayout(const std::string& zip);

struct ReadEntry {
  std::string name;  // raw bytes as stored
  std::string content;
};

// Every entry in central-directory order, inflated. Fails, naming the entry,
// when the layout is malformed (ParseLayout), the local header's name,
// flags or method differ from the central record's, the method is not
// Deflate, the Deflate stream is corrupt or does not end exactly at the
// compressed size, or the content's size or CRC-32 differs from the central
// record or the data descriptor. Repeated names are allowed.
std::expected<std::vector<ReadEntry>, std::string> ReadZip(const std::string& zip);

// Every entry as "name=content" followed by `separator`, in order: the
// archive as one text that a test compares whole.
std::string EntriesText(const std::vector<ReadEntry>& entries, std::string_view separator = {});

// The CRC-32 of `s` (zlib's).
uint32_t Crc32(std::string_view s);

}  // namespace vx::ziptest

#endif  // VORTANEXA_TESTS_TESTLIB_ZIP_READER_H_
