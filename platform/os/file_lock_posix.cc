// The POSIX half of FileLock: flock(2) on a descriptor of its own.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/file.h"
#include "platform/os/file_lock.h"

namespace vx {

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
  if (Status st = MakeDirs(DirName(path)); !st) return Fail(st.error());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    return Fail(Error::FromErrno(err));
  }
  return FileLock(fd);
}

void FileLock::Release() {
  // Closing the last descriptor releases the lock.
  if (handle_ != kNone) close(static_cast<int>(handle_));
  handle_ = kNone;
}

}  // namespace vx
