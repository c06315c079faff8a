// FileLock: an exclusive, non-blocking lock on a lock file, held until the
// object is destroyed. Two holders exclude each other whether they live in
// one process or in two: flock(2) on separate open files on POSIX,
// LockFileEx on separate handles on Windows.
// Not shared between threads: one owner at a time; moving it is fine.
#ifndef VORTANEXA_PLATFORM_OS_FILE_LOCK_H_
#define VORTANEXA_PLATFORM_OS_FILE_LOCK_H_

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"

namespace vx {

class FileLock {
 public:
  // Creates the lock file's folder (0755) and the file (private to the
  // user, as File::kPrivate) if missing, then takes the lock without
  // waiting. A lock held elsewhere fails with ErrorKind::kSystem and
  // sysError() EWOULDBLOCK on every platform: IsLockHeld tells it.
  static Result<FileLock> TryAcquire(const std::string& path);

  FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  static constexpr intptr_t kNone = -1;
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  void Release();
  intptr_t handle_;  // a descriptor, or a HANDLE
};

// True when `err`, or a cause in its chain, is TryAcquire's failure for a
// lock held elsewhere (flock's EWOULDBLOCK; LockFileEx's
// ERROR_LOCK_VIOLATION, whose nearest errno that is).
bool IsLockHeld(const Error& err);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_FILE_LOCK_H_
