// CreateZipBatch: builds one ZIP archive in memory from a list of files.
// This module owns the files' side of a batch: opening and reading the
// sources, the read gate, the compressor threads and the wording of a
// batch's failures; the records, the Deflate and the archive's memory are
// pipeline/zip_writer.h's.
//
// Stateless but for the scratch a caller may lend it; may be called from any
// thread. The calling thread opens one source file at a time, reads it and
// closes it before the next. A file of up to `wholeFileMax` bytes is read
// whole and deflated in one call (libdeflate); such files travel to the
// compressor threads (one per processor, up to four, started and joined by
// the call) in groups of about 128 KiB, so that a hand-off serves many
// files. A larger file is streamed through zlib on the calling thread once
// every entry before it is in the archive. Every entry lands in the archive
// in list order, and the archive's bytes depend neither on the number of
// threads nor on how files fall into groups; pipeline/zip_writer.h describes
// their layout. Content read but not yet in the archive stays under about
// 16 MiB plus one file. Entries are named by the files' base names.
// A path that names no regular file by the time it is archived (a FIFO, a
// device or a socket put in its place since the scan) fails to open, without
// waiting for a writer or reading an endless device.
//
// Errors: by default the first failure ends the build and no archive is
// returned. With ZipBatchOptions::leftOut, a file that is at fault itself
// (it cannot be opened or read, is no longer a regular file, or changed
// since its stamp was taken or while it was read) is left out of the
// archive instead, as if it were not in the list, and named there; only a
// failure of the archive itself (memory, an entry that cannot be written)
// still ends the build.
#ifndef VORTANEXA_PIPELINE_ZIP_BATCH_H_
#define VORTANEXA_PIPELINE_ZIP_BATCH_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/os/file.h"  // FileStamp

namespace vx {

// Called on the reading thread after each source file is opened and before
// it is read, with the sizes of the files opened so far, this one included.
// It may block: the build waits, with that one file open.
using ZipReadGate = std::function<void(uint64_t bytesOpened)>;

// Files up to this size are read whole and deflated in one call; larger
// ones are streamed.
inline constexpr uint64_t kZipWholeFileMax = 8 << 20;

// What one build after another can keep: the read and Deflate buffers and
// the compressors' state, and the memory of archives given back. A run that
// lends the same scratch to every build stops mapping fresh memory once its
// buffers have grown.
//
// Thread contract: one build at a time uses a scratch; Recycle may be called
// from any thread, during a build too.
class ZipBatchScratch {
 public:
  ZipBatchScratch();
  ZipBatchScratch(const ZipBatchScratch&) = delete;
  ZipBatchScratch& operator=(const ZipBatchScratch&) = delete;
  ~ZipBatchScratch();

  // Gives an archive's memory back for a later build to write in. Its bytes
  // are dropped; a very large one is freed instead.
  void Recycle(std::string archive);

  // The parts, for the builds of this module.
  struct Impl;
  Impl* impl() { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// A file left out of an archive, and why.
struct ZipLeftOut {
  enum class Reason {
    kUnreadable,  // cannot be opened or read, or not a regular file
    kChanged,     // its size or modification time moved: it is being written
  };
  size_t index;  // in the list of paths
  Reason reason;
  Error cause;  // "erro ao abrir NAME: ...", "erro ao copiar NAME: ...", or
                // "arquivo alterado durante o envio: NAME"
};

struct ZipBatchOptions {
  // Compressor threads; -1: ZipCompressorThreads(files); 0: the calling
  // thread alone.
  int threads = -1;
  // Larger files are streamed through zlib instead of deflated whole.
  uint64_t wholeFileMax = kZipWholeFileMax;
  // When set, lets the caller hold the build back by the bytes it takes in.
  ZipReadGate gate;
  // When set, the build takes its buffers from here and leaves them there.
  ZipBatchScratch* scratch = nullptr;
  // When set, one stamp per path: a file whose stamp at its opening differs
  // from its entry here (an unknown entry is never compared) counts as
  // changed. The stamp is also taken again after the file is read, and a
  // file that moved meanwhile, or gave other than its size in bytes, counts
  // as changed whether or not this is set.
  const std::vector<FileStamp>* stamps = nullptr;
  // When set, files at fault are left out and listed here, in list order;
  // see the errors above. An archive may then hold no entry at all.
  std::vector<ZipLeftOut>* leftOut = nullptr;
};

// The archive's bytes, or the first error (no archive then).
Result<std::string> CreateZipBatch(const std::vector<std::string>& paths);
Result<std::string> CreateZipBatch(const std::vector<std::string>& paths,
                                   const ZipBatchOptions& options);

// The compressor threads CreateZipBatch uses for a batch of `files` files:
// one per processor the process may run on (platform/os/processors.h), up to
// four, and never more than the files.
int ZipCompressorThreads(size_t files);

// CreateZipBatch with `threads` compressor threads; 0 builds on the calling
// thread alone. For tests and benchmarks.
Result<std::string> CreateZipBatchWith(const std::vector<std::string>& paths, int threads,
                                       const ZipReadGate& gate = {});

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_ZIP_BATCH_H_
