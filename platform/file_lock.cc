/*
 * Takes an exclusive, non-blocking flock on a lock file, creating its parent folders first through
 * MakeDirs. The open descriptor is the lock: FileLock owns it, and closing it on destruction or
 * move-assignment releases the lock.
 */
#include "platform/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vx {

Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  // The check slash > 0 stops "/x" from recursing on an empty parent. Example: "a/b/c" creates
  // "a", then "a/b", then "a/b/c".
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MakeDirs(dir.substr(0, slash)); !st2) return st2;
  }
  // EEXIST is accepted because the folder may appear between the stat and the mkdir.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(Error::FromErrno(errno));
  return {};
}

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MakeDirs(path.substr(0, slash)); !st) return Fail(st.error());
  }
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close, which may overwrite it.
    int err = errno;
    close(fd);
    return Fail(Error::FromErrno(err));
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held before is released before the other's descriptor is taken over.
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace vx
