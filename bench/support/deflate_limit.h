// The limit the archive benchmarks hold CreateZipBatch and the whole run
// against: the least work any upload of the same files must do on this
// machine. Every file is opened, read whole (from the page cache once the
// files are warm), and deflated with its CRC-32 by the archive's own Deflate
// (pipeline/zip_writer.h: libdeflate in one call up to kZipWholeFileMax,
// zlib's stream above it), on as many threads as CreateZipBatch compresses
// on (ZipCompressorThreads). No container, no network, no archive memory.
// Each thread keeps its compressor and buffers, and takes the next file by
// an atomic index, so the threads share the work whatever the files' sizes.
#ifndef VORTANEXA_BENCH_SUPPORT_DEFLATE_LIMIT_H_
#define VORTANEXA_BENCH_SUPPORT_DEFLATE_LIMIT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vxbench {

// User plus system CPU seconds of the whole process so far (getrusage), all
// its threads included.
double ProcessCPUSeconds();

struct DeflateLimitResult {
  size_t files = 0;
  uint64_t bytes = 0;     // read from the files
  uint64_t outBytes = 0;  // Deflate output
  double wall = 0;        // seconds, from the first thread's start to the last one's end
  double cpu = 0;         // the process's CPU seconds over that span
};

// Not thread-safe: one thread calls Run at a time. The streams and buffers
// are kept from one Run to the next.
class DeflateLimit {
 public:
  // `threads` >= 1: Run works on the calling thread and threads - 1 more.
  explicit DeflateLimit(int threads);
  DeflateLimit(const DeflateLimit&) = delete;
  DeflateLimit& operator=(const DeflateLimit&) = delete;
  ~DeflateLimit();

  int threads() const { return static_cast<int>(workers_.size()); }

  // Opens, reads, checksums and deflates every file of `paths`, timed. The
  // first failure (a file that cannot be read, a thread that cannot start)
  // ends the run.
  vx::Result<DeflateLimitResult> Run(const std::vector<std::string>& paths);

 private:
  class Worker;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace vxbench

#endif  // VORTANEXA_BENCH_SUPPORT_DEFLATE_LIMIT_H_
