// Reading a file's two ends: its first and last bytes from one open, by
// position, so that a reader that needs what lies at the end of a large file
// (a processed document's protocol) reads a few kilobytes, not the file.
//
// Errors are the platform's, unchanged (as platform/os/file.h). Thread
// contract: safe from any thread.
#ifndef VORTANEXA_PLATFORM_OS_FILE_RANGE_H_
#define VORTANEXA_PLATFORM_OS_FILE_RANGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace vx {

struct FileEnds {
  std::string head;  // the first min(headBytes, size) bytes
  // The last bytes, from max(size - tailBytes, head.size()) to the end: never
  // a byte the head holds, so empty when the head reached the end.
  std::string tail;
  int64_t size = 0;  // the file's size when it was opened
};

// Opens `path` for reading (without waiting for a writer or a device; on
// Windows sharing it fully), reads both ends by position, and closes it.
// A file that shrinks meanwhile yields shorter parts, not an error.
Result<FileEnds> ReadFileEnds(const std::string& path, size_t headBytes, size_t tailBytes);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_FILE_RANGE_H_
