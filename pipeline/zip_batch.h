// CreateZipBatch: builds one ZIP archive in memory from a list of files.
//
// Stateless; may be called from any thread. The calling thread opens one
// source file at a time, reads it in pieces and closes it before the next;
// the pieces go through raw Deflate (level 5) on compressor threads that the
// call starts and joins (one per processor, up to four), each taking whole
// files, and every entry lands in the archive in list order. Memory beyond
// the archive itself stays small: a few read pieces in flight, and the
// output of entries that wait for an earlier one to be written. Entries are
// named by the files' base names. The archive's bytes do not depend on the
// number of threads.
// A path that names no regular file by the time it is archived (a FIFO, a
// device or a socket put in its place since the scan) fails to open, without
// waiting for a writer or reading an endless device.
//
// Layout of every archive: per entry a local header (flag bit 3, CRC and
// sizes 0, time and date 0), the Deflate data and a data descriptor with its
// signature; then the central directory in entry order and the end record.
// ZIP64 structures appear only where a value reaches 0xFFFFFFFF (or the
// entry count 0xFFFF).
#ifndef VORTANEXA_PIPELINE_ZIP_BATCH_H_
#define VORTANEXA_PIPELINE_ZIP_BATCH_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vx {

// Called on the reading thread after each source file is opened and before
// it is read, with the sizes of the files opened so far, this one included.
// It may block: the build waits, with that one file open.
using ZipReadGate = std::function<void(uint64_t bytesOpened)>;

// The archive's bytes, or the first error (no archive then). `gate`, when
// set, lets the caller hold the build back by the bytes it will take in.
Result<std::string> CreateZipBatch(const std::vector<std::string>& paths,
                                   const ZipReadGate& gate = {});

// Record encoders of the archive format, exposed for tests.
namespace zip_internal {

// CreateZipBatch with `threads` compressor threads; 0 builds on the calling
// thread alone.
Result<std::string> CreateZipBatchWith(const std::vector<std::string>& paths, int threads,
                                       const ZipReadGate& gate = {});

// True when an entry named `name` gets general-purpose bit 11 (UTF-8 name):
// the name holds a character below U+0020, above U+007D or a backslash, and
// the whole name is valid UTF-8.
bool NeedsUTF8Flag(std::string_view name);

struct CentralEntry {
  std::string name;
  uint16_t flags = 0;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;
};

// Appends the central-directory record of `e`. REQUIRES: name fits 16 bits.
void AppendCentralRecord(std::string& out, const CentralEntry& e);

// Appends the end records for a central directory of `entries` records,
// `cdSize` bytes long, starting at `cdOffset`. The ZIP64 end record and its
// locator (placed at `cdOffset + cdSize`) come first when needed.
void AppendEndRecords(std::string& out, uint64_t entries, uint64_t cdOffset, uint64_t cdSize);

}  // namespace zip_internal
}  // namespace vx

#endif  // VORTANEXA_PIPELINE_ZIP_BATCH_H_
