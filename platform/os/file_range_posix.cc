// The POSIX half of file_range.h: open, fstat, pread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os/file_range.h"

namespace vx {
namespace {

// Reads up to `n` bytes at `offset` into `out`, stopping at the end of the
// file.
Status ReadAt(int fd, int64_t offset, size_t n, std::string* out) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out->data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out->resize(got);
  return {};
}

}  // namespace

Result<FileEnds> ReadFileEnds(const std::string& path, size_t headBytes, size_t tailBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // failures to close are ignored
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno(errno));
  FileEnds ends;
  ends.size = st.st_size > 0 ? static_cast<int64_t>(st.st_size) : 0;
  const size_t head = static_cast<size_t>(std::min<int64_t>(ends.size, headBytes));
  if (Status s = ReadAt(fd, 0, head, &ends.head); !s) return Fail(s.error());
  const int64_t from =
      std::max<int64_t>(ends.size - static_cast<int64_t>(tailBytes), ends.head.size());
  if (from < ends.size) {
    if (Status s = ReadAt(fd, from, static_cast<size_t>(ends.size - from), &ends.tail); !s) {
      return Fail(s.error());
    }
  }
  return ends;
}

}  // namespace vx
