// The Windows half of FileLock: LockFileEx on a handle of its own. Closing
// the handle releases the lock, also when the process ends.
#include "platform/os/file.h"
#include "platform/os/file_lock.h"
#include "platform/os/text_win32.h"

namespace vx {

Result<FileLock> FileLock::TryAcquire(const std::string& path) {
  if (Status st = MakeDirs(DirName(path)); !st) return Fail(st.error());
  // The lock file is made private the way File::Create makes one.
  {
    Result<File> probe = File::Create(path, File::kExclusive | File::kPrivate);
    IgnoreError(probe, "an existing file is fine; any other failure shows below");
  }
  const std::wstring wide = WidePath(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSystemError());
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    // ERROR_LOCK_VIOLATION, whose nearest errno is EWOULDBLOCK.
    return Fail(SystemError(err == ERROR_IO_PENDING ? ERROR_LOCK_VIOLATION : err));
  }
  return FileLock(reinterpret_cast<intptr_t>(h));
}

void FileLock::Release() {
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

}  // namespace vx
