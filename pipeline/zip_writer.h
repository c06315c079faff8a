// The ZIP format of the batch archive, written into memory: the records
// (local header, data descriptor, central directory and end records, with
// the rules for their ZIP64 forms), the raw Deflate of an entry's content
// with its CRC-32 and sizes (whole, with libdeflate, or streamed, with
// zlib), and the memory the archive grows in. Knows nothing of source files
// or threads.
//
// Thread contract: the free functions are pure and safe from any thread.
// ZipMemorySink, ZipWriter, ZipWholeDeflater and ZipEntryDeflater are not
// thread-safe; their user keeps one thread at a time on each.
//
// Layout of every archive: per entry a local header (flag bit 3, CRC and
// sizes 0, time and date 0), the Deflate data (level 5) and a data
// descriptor with its signature; then the central directory in entry order
// and the end record. ZIP64 structures appear only where a value reaches
// 0xFFFFFFFF (or the entry count 0xFFFF).
#ifndef VORTANEXA_PIPELINE_ZIP_WRITER_H_
#define VORTANEXA_PIPELINE_ZIP_WRITER_H_

#include <zlib.h>

#include <utility>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct libdeflate_compressor;

namespace vx {

// The longest entry name the records hold, in bytes.
inline constexpr size_t kZipNameMax = 0xFFFF;

// The error of memory the archive could not get.
Error ZipOutOfMemory();

// True when an entry named `name` gets general-purpose bit 11 (UTF-8 name):
// the name holds a character below U+0020, above U+007D or a backslash, and
// the whole name is valid UTF-8.
bool ZipNeedsUTF8Flag(std::string_view name);

// What the central directory records of one entry.
struct ZipCentralEntry {
  std::string name;
  uint16_t flags = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
};

// Appends the central-directory record of `e`. REQUIRES: name fits 16 bits.
void AppendZipCentralRecord(std::string& out, const ZipCentralEntry& e);

// Appends the end records for a central directory of `entries` records,
// `cdSize` bytes long, starting at `cdOffset`. The ZIP64 end record and its
// locator (placed at `cdOffset + cdSize`) come first when needed.
void AppendZipEndRecords(std::string& out, uint64_t entries, uint64_t cdOffset, uint64_t cdSize);

// The archive under construction: one contiguous buffer that grows
// geometrically. It can start from the memory of an earlier archive (a
// string whose bytes are dropped and whose room is kept), so that a run
// which builds one archive after another stops asking the system for fresh
// pages once its buffers have grown; Take() hands the buffer over as the
// archive.
class ZipMemorySink {
 public:
  explicit ZipMemorySink(std::string reuse = {}) : buf_(std::move(reuse)) { buf_.clear(); }
  ZipMemorySink(const ZipMemorySink&) = delete;
  ZipMemorySink& operator=(const ZipMemorySink&) = delete;

  uint64_t size() const { return buf_.size(); }

  Status Append(const char* data, size_t n);
  // Drops every byte from `n` on. REQUIRES: n <= size().
  void Truncate(uint64_t n) { buf_.resize(static_cast<size_t>(n)); }

  // The whole content as one string; the sink is empty afterwards.
  std::string Take() { return std::exchange(buf_, std::string()); }

 private:
  std::string buf_;
};

// The archive's records in order: local headers, entry data, descriptors,
// then the central directory and the end records. Whoever writes an entry
// owns the writer until that entry is complete.
class ZipWriter {
 public:
  // `reuse`: memory of an earlier archive to build in (see ZipMemorySink).
  explicit ZipWriter(std::string reuse = {}) : sink_(std::move(reuse)) {}

  // Writes the local header of a new entry and returns its record for the
  // central directory. REQUIRES: name.size() <= kZipNameMax.
  Result<ZipCentralEntry> BeginEntry(std::string_view name);

  // Appends entry data.
  Status Append(const char* data, size_t n) { return sink_.Append(data, n); }

  // Writes the data descriptor of `e`, whose data has been appended, and
  // keeps `e` for the central directory.
  Status EndEntry(ZipCentralEntry e);

  // Drops the entry begun as `e` and not ended, with everything written
  // after its local header, as if it had never been begun. REQUIRES: `e` is
  // the entry begun last.
  void Abandon(const ZipCentralEntry& e) { sink_.Truncate(e.localHeaderOffset); }
  // The entries ended so far.
  size_t entries() const { return entries_.size(); }

  // Writes the central directory and the end records.
  Status Close();

  // The archive's bytes; the writer is empty afterwards.
  std::string Take() { return sink_.Take(); }

 private:
  ZipMemorySink sink_;
  std::vector<ZipCentralEntry> entries_;
};

// Raw Deflate (level 5) of an entry's whole content in one call, with
// libdeflate, and its CRC-32 and sizes: the fast path for content that is
// in memory. The compressor's state is allocated at first use and kept for
// every later entry.
class ZipWholeDeflater {
 public:
  ZipWholeDeflater() = default;
  ZipWholeDeflater(const ZipWholeDeflater&) = delete;
  ZipWholeDeflater& operator=(const ZipWholeDeflater&) = delete;
  ~ZipWholeDeflater();

  // The most bytes that Deflate writes for `n` bytes of content.
  Result<size_t> Bound(size_t n);

  // Deflates `n` bytes at `data` into `out`, which has room for Bound(n)
  // bytes, and fills the CRC-32 and sizes of `e`.
  Status Deflate(const char* data, size_t n, char* out, size_t room, ZipCentralEntry& e);

 private:
  Status Ready();

  libdeflate_compressor* c_ = nullptr;
};

// One raw-Deflate stream, reset for each entry, with the entry's CRC-32 and
// sizes. Output goes through `emit(const char*, size_t) -> Status` in pieces
// of up to 64 KiB.
class ZipEntryDeflater {
 public:
  ZipEntryDeflater() = default;
  ZipEntryDeflater(const ZipEntryDeflater&) = delete;
  ZipEntryDeflater& operator=(const ZipEntryDeflater&) = delete;
  ~ZipEntryDeflater();

  // Starts a new entry's stream.
  Status Reset();

  // Adds `n` bytes of content. REQUIRES: n fits in 32 bits.
  template <typename Emit>
  Status Write(const char* data, size_t n, Emit&& emit) {
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    in_ += n;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    return Run(Z_NO_FLUSH, emit);
  }

  // Ends the stream and fills the sizes and CRC-32 of `e`.
  template <typename Emit>
  Status Finish(ZipCentralEntry& e, Emit&& emit) {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    if (auto s = Run(Z_FINISH, emit); !s) return s;
    e.crc = crc_;
    e.uncompressedSize = in_;
    e.compressedSize = outTotal_;
    return {};
  }

 private:
  static constexpr size_t kOutSize = 64 << 10;

  static Error ZlibError(int rc);

  template <typename Emit>
  Status Run(int flush, Emit& emit) {
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.get());
      z_.avail_out = static_cast<uInt>(kOutSize);
      int rc = deflate(&z_, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Fail(ZlibError(rc));
      size_t produced = kOutSize - z_.avail_out;
      outTotal_ += produced;
      if (produced > 0) {
        if (auto s = emit(out_.get(), produced); !s) return s;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0))
        return {};
      if (rc == Z_BUF_ERROR && produced == 0) return Fail(ZlibError(rc));
    }
  }

  z_stream z_{};
  bool init_ = false;
  std::unique_ptr<char[]> out_;
  uLong crc_ = 0;
  uint64_t in_ = 0;
  uint64_t outTotal_ = 0;
};

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_ZIP_WRITER_H_
