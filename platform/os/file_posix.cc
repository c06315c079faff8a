// The POSIX half of the file module: descriptors, open/openat, fsync,
// rename. Files are opened for reading by paths of any length
// (platform/os/long_path_posix.h), so a file deeper than PATH_MAX bytes of path
// is read as any other.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/file.h"
#include "platform/os/long_path_posix.h"

namespace vx {
namespace {

static_assert(kNoFolder == AT_FDCWD);

Error LastError() { return Error::FromErrno(errno); }

int Fd(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

Result<File> File::OpenForRead(const std::string& path, unsigned flags) {
  const int fd = OpenAtAnyLength(AT_FDCWD, path.c_str(),
                                 O_RDONLY | O_CLOEXEC | O_NOCTTY | ((flags & kNoWait) ? O_NONBLOCK : 0));
  if (fd < 0) return Fail(LastError());
  return File(fd);
}

Result<File> File::OpenForReadAt(int dirfd, const char* name) {
  const int fd = OpenAtAnyLength(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(LastError());
  return File(fd);
}

Result<File> File::Create(const std::string& path, unsigned flags) {
  int oflags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
  oflags |= (flags & kExclusive) ? O_EXCL : O_TRUNC;
  const bool owner = (flags & kPrivate) != 0;
  // O_NOFOLLOW: a link planted in place of a private file is refused rather
  // than followed to some other file.
  if (owner) oflags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), oflags, owner ? 0600 : 0644);
  if (fd < 0) return Fail(LastError());
  File f(fd);
  // A reused file keeps its old mode through O_TRUNC.
  if (owner && ::fchmod(fd, 0600) != 0) return Fail(LastError());
  return f;
}

void File::Close() {
  if (handle_ != kClosed) ::close(Fd(handle_));  // failures to close are ignored
  handle_ = kClosed;
}

Result<FileKind> File::Kind() const {
  struct stat st;
  if (::fstat(Fd(handle_), &st) != 0) return Fail(LastError());
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kFolder;
  return FileKind::kOther;
}

Result<uint64_t> File::Size() const {
  struct stat st;
  if (::fstat(Fd(handle_), &st) != 0) return Fail(LastError());
  return static_cast<uint64_t>(st.st_size > 0 ? st.st_size : 0);
}

Result<FileStamp> File::Stamp() const {
  struct stat st;
  if (::fstat(Fd(handle_), &st) != 0) return Fail(LastError());
  return FileStamp{static_cast<int64_t>(st.st_size > 0 ? st.st_size : 0),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Result<size_t> File::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(Fd(handle_), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(LastError());
  }
}

Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(Fd(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastError());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status File::Sync() {
  if (::fsync(Fd(handle_)) != 0) return Fail(LastError());
  return {};
}

Status MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno(ENOTDIR));
  }
  const std::string parent = DirName(dir);
  if (parent != dir) {
    if (Status s = MakeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
    return Fail(Error::FromErrno(err));
  }
  return {};
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(LastError());
  const int fd = ::open(DirName(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(LastError());
  // Some file systems cannot flush a folder; the file itself was flushed.
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return Fail(Error::FromErrno(err));
  return {};
}

Result<PathInfo> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(LastError());
  const FileKind kind = S_ISREG(st.st_mode)   ? FileKind::kRegular
                        : S_ISDIR(st.st_mode) ? FileKind::kFolder
                                              : FileKind::kOther;
  return PathInfo{kind, ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(LastError());
  return {};
}

}  // namespace vx
