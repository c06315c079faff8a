// FileLock: an exclusive, non-blocking advisory lock on a lock file, held
// until the object is destroyed. Two holders exclude each other whether
// they live in one process or in two (flock on separate open files).
// Not shared between threads: one owner at a time; moving it is fine.
#ifndef VORTANEXA_PLATFORM_FILE_LOCK_H_
#define VORTANEXA_PLATFORM_FILE_LOCK_H_

#include <string>

#include "base/error.h"

namespace vx {

class FileLock {
 public:
  // Creates the lock file's folder (0755) and the file (0600) if missing,
  // then takes the lock without waiting. A lock held elsewhere fails with
  // ErrorKind::kSystem and value EWOULDBLOCK.
  static Result<FileLock> TryAcquire(const std::string& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Creates `dir` and every missing folder above it with mode 0755; an
// existing folder is no error.
Status MakeDirs(const std::string& dir);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_FILE_LOCK_H_
