// CreateZipBatch: builds one ZIP archive in memory from a list of files.
// This module owns the files' side of a batch: opening and reading the
// sources, the read gate, the compressor threads and the wording of a
// batch's failures; the records, the Deflate streams and the archive's
// memory are pipeline/zip_writer.h's.
//
// Stateless; may be called from any thread. The calling thread opens one
// source file at a time, reads it in pieces and closes it before the next;
// the pieces go through raw Deflate (level 5) on compressor threads that the
// call starts and joins (one per processor, up to four), each taking whole
// files, and every entry lands in the archive in list order. Memory beyond
// the archive itself stays small: a few read pieces in flight, and the
// output of entries that wait for an earlier one to be written. Entries are
// named by the files' base names. The archive's bytes do not depend on the
// number of threads; pipeline/zip_writer.h describes their layout.
// A path that names no regular file by the time it is archived (a FIFO, a
// device or a socket put in its place since the scan) fails to open, without
// waiting for a writer or reading an endless device.
#ifndef VORTANEXA_PIPELINE_ZIP_BATCH_H_
#define VORTANEXA_PIPELINE_ZIP_BATCH_H_

#include <cstdint>
#include <functional>
#include <string>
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

// The compressor threads CreateZipBatch uses for a batch of `files` files:
// one per processor, up to four, and never more than the files.
int ZipCompressorThreads(size_t files);

// CreateZipBatch with `threads` compressor threads; 0 builds on the calling
// thread alone. For tests and benchmarks.
Result<std::string> CreateZipBatchWith(const std::vector<std::string>& paths, int threads,
                                       const ZipReadGate& gate = {});

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_ZIP_BATCH_H_
