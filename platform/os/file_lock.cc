/*
 * Shared FileLock parts: spotting a held-lock failure, and releasing handles on move-assignment or
 * destruction.
 */
#include "platform/os/file_lock.h"

#include <cerrno>

namespace vx {

bool IsLockHeld(const Error& err) {
  std::optional<Error> sys = err.Find(ErrorKind::kSystem);
  return sys && sys->sysError() == EWOULDBLOCK;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    Release();
    // The moved-from lock is left kNone, so its destructor releases nothing.
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

FileLock::~FileLock() { Release(); }

}  // namespace vx
