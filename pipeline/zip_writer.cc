/*
 * Writes the ZIP records around Deflate streams. ZipWriter::BeginEntry appends an entry's local
 * header, the caller then appends the compressed bytes, and EndEntry appends a data descriptor
 * with the CRC and sizes and keeps the entry. Close appends one central record per kept entry,
 * then the end records, switching to ZIP64 fields where a count, size or offset reaches its 16- or
 * 32-bit limit. All bytes pass through ZipMemorySink. ZipWholeDeflater (libdeflate, one call per
 * buffer) and ZipEntryDeflater (zlib, streamed) each keep their compressor between entries.
 */
#include "pipeline/zip_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace vx {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;

constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
constexpr uint16_t kFlagDescriptor = 1 << 3;
constexpr uint16_t kFlagUTF8 = 1 << 11;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kZip64ExtraLen = 24;  // uncompressed size, compressed size, offset
constexpr uint64_t kMax16 = 0xFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFF;

constexpr size_t kLocalHeaderLen = 30;
constexpr size_t kCentralHeaderLen = 46;
constexpr size_t kEndLen = 22;
constexpr size_t kEnd64Len = 56;
constexpr size_t kEnd64LocatorLen = 20;

constexpr int kDeflateLevel = 5;

// Little-endian writers: each stores the low bytes of v and returns the position just past them,
// so fields chain without offsets.
char* Put16(char* p, uint64_t v) {
  for (int i = 0; i < 2; ++i) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}
char* Put32(char* p, uint64_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}
char* Put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}

// An entry whose sizes need 64 bits: version 45, 8-byte descriptor sizes.
bool HasZip64Sizes(uint64_t compressed, uint64_t uncompressed) {
  // A size equal to 0xFFFFFFFF also counts, because that value in a 32-bit field means "see the
  // ZIP64 extra field".
  return compressed >= kMax32 || uncompressed >= kMax32;
}

}  // namespace

Error ZipOutOfMemory() { return Error::Wrap("memoria insuficiente: %w", Error::FromErrno(ENOMEM)); }

bool ZipNeedsUTF8Flag(std::string_view name) {
  // Every byte of a multi-byte character is above U+007D.
  const bool require = std::any_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c > 0x7D || c == '\\';
  });
  return require && IsValidUTF8(name);
}

void AppendZipCentralRecord(std::string& out, const ZipCentralEntry& e) {
  bool bigSizes = HasZip64Sizes(e.compressedSize, e.uncompressedSize);
  // An offset at or past 4 GiB alone also makes the record ZIP64, but the needed version stays at
  // 20 unless the sizes are large.
  bool zip64 = bigSizes || e.localHeaderOffset >= kMax32;
  char h[kCentralHeaderLen];
  char* p = Put32(h, kCentralSig);
  p = Put16(p, kVersion20);  // made by: version 2.0, MS-DOS attributes
  p = Put16(p, bigSizes ? kVersion45 : kVersion20);
  p = Put16(p, e.flags);
  p = Put16(p, kMethodDeflate);
  p = Put16(p, 0);  // time
  p = Put16(p, 0);  // date
  p = Put32(p, e.crc);
  p = Put32(p, zip64 ? kMax32 : e.compressedSize);
  p = Put32(p, zip64 ? kMax32 : e.uncompressedSize);
  p = Put16(p, e.name.size());
  // The extra field, when present, always holds all three 64-bit values (4 header bytes plus 24),
  // matching the 0xFFFFFFFF in every 32-bit slot.
  p = Put16(p, zip64 ? 4 + kZip64ExtraLen : 0);
  p = Put16(p, 0);  // comment length
  p = Put16(p, 0);  // disk number start
  p = Put16(p, 0);  // internal attributes
  p = Put32(p, 0);  // external attributes
  Put32(p, zip64 ? kMax32 : e.localHeaderOffset);
  out.append(h, sizeof h);
  out.append(e.name);
  if (zip64) {
    char x[4 + kZip64ExtraLen];
    p = Put16(x, kZip64ExtraId);
    p = Put16(p, kZip64ExtraLen);
    p = Put64(p, e.uncompressedSize);
    p = Put64(p, e.compressedSize);
    Put64(p, e.localHeaderOffset);
    out.append(x, sizeof x);
  }
}

void AppendZipEndRecords(std::string& out, uint64_t entries, uint64_t cdOffset, uint64_t cdSize) {
  // Example: 70000 entries reach kMax16, so the classic record below stores 0xFFFF and the real
  // count sits in the ZIP64 record.
  bool zip64 = entries >= kMax16 || cdSize >= kMax32 || cdOffset >= kMax32;
  if (zip64) {
    char r[kEnd64Len + kEnd64LocatorLen];
    char* p = Put32(r, kEnd64Sig);
    p = Put64(p, kEnd64Len - 12);  // size of the rest of the record
    p = Put16(p, kVersion45);      // made by
    p = Put16(p, kVersion45);      // needed to extract
    p = Put32(p, 0);               // this disk
    p = Put32(p, 0);               // disk of the central directory
    p = Put64(p, entries);         // entries on this disk
    p = Put64(p, entries);         // entries in all
    p = Put64(p, cdSize);
    p = Put64(p, cdOffset);
    p = Put32(p, kEnd64LocatorSig);
    p = Put32(p, 0);                  // disk of the ZIP64 end record
    // The ZIP64 end record is written right after the central directory, so its offset is the
    // directory's end.
    p = Put64(p, cdOffset + cdSize);  // offset of the ZIP64 end record
    Put32(p, 1);                      // disks in all
    out.append(r, sizeof r);
  }
  char r[kEndLen];
  char* p = Put32(r, kEndSig);
  p = Put16(p, 0);  // this disk
  p = Put16(p, 0);  // disk of the central directory
  p = Put16(p, zip64 ? kMax16 : entries);
  p = Put16(p, zip64 ? kMax16 : entries);
  p = Put32(p, zip64 ? kMax32 : cdSize);
  p = Put32(p, zip64 ? kMax32 : cdOffset);
  Put16(p, 0);  // comment length
  out.append(r, sizeof r);
}

Status ZipMemorySink::Append(const char* data, size_t n) {
  try {
    buf_.append(data, n);
  } catch (const std::bad_alloc&) {
    return Fail(ZipOutOfMemory());
  } catch (const std::length_error&) {
    return Fail(ZipOutOfMemory());
  }
  return {};
}

Result<ZipCentralEntry> ZipWriter::BeginEntry(std::string_view name) {
  ZipCentralEntry e;
  e.name = name;
  e.flags = kFlagDescriptor | (ZipNeedsUTF8Flag(name) ? kFlagUTF8 : 0);
  // Taken before anything is appended, so it is the offset of this header's first byte, as the
  // central record needs.
  e.localHeaderOffset = sink_.size();

  char h[kLocalHeaderLen];
  char* p = Put32(h, kLocalHeaderSig);
  p = Put16(p, kVersion20);
  p = Put16(p, e.flags);
  p = Put16(p, kMethodDeflate);
  p = Put16(p, 0);  // time
  p = Put16(p, 0);  // date
  // Flag bit 3 lets these stay zero: the values are only known after compression and are written
  // in the descriptor by EndEntry.
  p = Put32(p, 0);  // CRC-32, in the descriptor
  p = Put32(p, 0);  // compressed size, in the descriptor
  p = Put32(p, 0);  // uncompressed size, in the descriptor
  p = Put16(p, name.size());
  Put16(p, 0);  // extra field length
  if (auto s = sink_.Append(h, sizeof h); !s) return Fail(s.error());
  if (auto s = sink_.Append(name.data(), name.size()); !s) return Fail(s.error());
  return e;
}

Status ZipWriter::EndEntry(ZipCentralEntry e) {
  // Room for the largest descriptor: signature, CRC and two 8-byte sizes; the 32-bit form uses 16
  // bytes, hence p - d below.
  char d[24];
  char* p = Put32(d, kDescriptorSig);
  p = Put32(p, e.crc);
  if (HasZip64Sizes(e.compressedSize, e.uncompressedSize)) {
    p = Put64(p, e.compressedSize);
    p = Put64(p, e.uncompressedSize);
  } else {
    p = Put32(p, e.compressedSize);
    p = Put32(p, e.uncompressedSize);
  }
  if (auto s = sink_.Append(d, p - d); !s) return s;
  // Kept only once its descriptor is in the sink, so Close lists no entry whose bytes failed to be
  // written.
  entries_.push_back(std::move(e));
  return {};
}

Status ZipWriter::Close() {
  uint64_t cdOffset = sink_.size();
  std::string tail;
  size_t cdBound = 0;
  // Upper bound that counts the ZIP64 extra for every record, so the reserve below covers the tail
  // without regrowing.
  for (const auto& e : entries_) cdBound += kCentralHeaderLen + e.name.size() + 4 + kZip64ExtraLen;
  tail.reserve(cdBound + kEnd64Len + kEnd64LocatorLen + kEndLen);
  for (const auto& e : entries_) AppendZipCentralRecord(tail, e);
  uint64_t cdSize = tail.size();
  AppendZipEndRecords(tail, entries_.size(), cdOffset, cdSize);
  return sink_.Append(tail.data(), tail.size());
}

ZipWholeDeflater::~ZipWholeDeflater() {
  if (c_ != nullptr) libdeflate_free_compressor(c_);
}

Status ZipWholeDeflater::Ready() {
  // Allocated on first use and kept until destruction, so later entries reuse the same compressor.
  if (c_ == nullptr) c_ = libdeflate_alloc_compressor(kDeflateLevel);
  if (c_ == nullptr) return Fail(ZipOutOfMemory());
  return {};
}

Result<size_t> ZipWholeDeflater::Bound(size_t n) {
  if (auto s = Ready(); !s) return Fail(s.error());
  return libdeflate_deflate_compress_bound(c_, n);
}

Status ZipWholeDeflater::Deflate(const char* data, size_t n, char* out, size_t room,
                                 ZipCentralEntry& e) {
  if (auto s = Ready(); !s) return s;
  // libdeflate returns 0 when the output does not fit in room; room taken from Bound(n) is always
  // enough.
  const size_t written = libdeflate_deflate_compress(c_, data, n, out, room);
  if (written == 0) return Fail(Error::New("erro do compressor deflate (sem espaco)"));
  // CRC of the uncompressed input, starting from 0 as ZIP entries require.
  e.crc = libdeflate_crc32(0, data, n);
  e.uncompressedSize = n;
  e.compressedSize = written;
  return {};
}

ZipEntryDeflater::~ZipEntryDeflater() {
  if (init_) deflateEnd(&z_);
}

Status ZipEntryDeflater::Reset() {
  // The output buffer is allocated once and kept across Resets.
  if (!out_) out_ = std::make_unique_for_overwrite<char[]>(kOutSize);
  // Negative window bits select raw Deflate with no zlib header or trailer, the form ZIP method 8
  // stores; later entries reuse the state through deflateReset.
  int rc = init_ ? deflateReset(&z_)
                 : deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Fail(ZlibError(rc));
  init_ = true;
  // Per-entry counters start over, so CRC and sizes cover only the entry that follows.
  crc_ = 0;
  in_ = 0;
  outTotal_ = 0;
  return {};
}

Error ZipEntryDeflater::ZlibError(int rc) {
  return Error::New(StrFormat("erro do compressor deflate (%d)", rc));
}

}  // namespace vx
