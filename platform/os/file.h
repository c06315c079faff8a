// Files and folders: the one place where the system opens, reads, writes,
// replaces and removes files and makes folders (the walk, the run lock and
// anonymous memory have modules of their own: file_walk.h, file_lock.h,
// pages.h). Everything above this layer holds paths as UTF-8 text; the
// Windows half turns them into UTF-16 in their extended-length form
// ("\\?\"), so a path of any length works, and `/` and `\` both separate.
//
// Errors are the platform's, unchanged: Error::FromErrno on POSIX; on
// Windows the system's message, kind kNotFound for a missing file or folder
// and sysError() the nearest errno (ENOENT, EACCES, EEXIST, ...), so callers
// recognise a failure the same way on both. Code above this layer asks the
// named conditions (kind kNotFound, IsAlreadyExists) rather than an errno.
//
// Thread contract: the free functions are safe from any thread. A File is
// used by one thread at a time and may be moved between threads; it is
// closed when destroyed (a failure to close is ignored).
#ifndef VORTANEXA_PLATFORM_OS_FILE_H_
#define VORTANEXA_PLATFORM_OS_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vx {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr std::string_view kPathSeparators = "\\/";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr std::string_view kPathSeparators = "/";
#endif

// The folder reference that means "no open folder: the name is a whole
// path" (AT_FDCWD on POSIX). The Windows walk always hands it out.
inline constexpr int kNoFolder = -100;

// What an open file is.
enum class FileKind { kRegular, kFolder, kOther };

// What tells that a file's content changed: its size and its last
// modification time (nanoseconds since the system's epoch; on Windows the
// FILETIME's 100 ns units, times 100). Two stamps of one file differ when
// it was written in between, at the time stamp's grain.
struct FileStamp {
  int64_t size = -1;  // -1: unknown
  int64_t mtimeNs = 0;
  bool known() const { return size >= 0; }
  bool operator==(const FileStamp&) const = default;
};

class File {
 public:
  File() = default;
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  enum OpenFlags : unsigned {
    kWait = 0,
    // The open does not wait for a FIFO's writer, and reads from a FIFO or
    // a device do not wait either (O_NONBLOCK, which regular files ignore).
    kNoWait = 1,
  };
  // Opens an existing file, or folder, for reading. On Windows every kind
  // of sharing is granted (read, write, delete), so a program that has the
  // file open for writing keeps writing, renaming or deleting it.
  static Result<File> OpenForRead(const std::string& path, unsigned flags = kWait);
  // OpenForRead with kNoWait for the entry `name` of the open folder
  // `dirfd` (kNoFolder: `name` is a path).
  static Result<File> OpenForReadAt(int dirfd, const char* name);

  enum CreateFlags : unsigned {
    kTruncate = 0,   // an existing file is truncated and reused
    kExclusive = 1,  // an existing file is an error (EEXIST)
    kPrivate = 2,    // owner only: mode 0600, a link in its place is refused;
                     // on Windows a protected access list naming the user alone
  };
  // Creates `path` for writing (mode 0644, or as the flags say).
  static Result<File> Create(const std::string& path, unsigned flags);

  bool IsOpen() const { return handle_ != kClosed; }
  Result<FileKind> Kind() const;
  Result<uint64_t> Size() const;
  Result<FileStamp> Stamp() const;
  // One read of up to `n` bytes; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);
  // Reads until `n` bytes or the end of the file; the count read.
  Result<size_t> ReadFull(char* buf, size_t n);
  Status WriteAll(std::string_view data);
  // Flushes the file's content to stable storage (fsync, FlushFileBuffers).
  Status Sync();
  void Close();

 private:
  static constexpr intptr_t kClosed = -1;
  explicit File(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kClosed;  // a descriptor, or a HANDLE
};

// The folder part of `path`: the text before its last separator, repeated
// separators before it removed; "." when there is none, the root ("/",
// "C:\") kept. Separators are those of `separators`.
std::string DirName(std::string_view path, std::string_view separators = kPathSeparators);

// Creates `dir` and every missing folder above it (mode 0755); an existing
// folder is no error, an existing file in its place is ENOTDIR.
Status MakeDirs(const std::string& dir);

// Puts `from` in the place of `to` in one step, replacing a file there:
// rename(2) and then a flush of the folder; MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH.
Status RenameReplacing(const std::string& from, const std::string& to);

// What is at a path, links followed.
struct PathInfo {
  FileKind kind;
  // Whether this process may write it: access(W_OK) on POSIX (so always for
  // root), not marked read-only on Windows.
  bool writable;
};
// A missing path, or a folder on its way, is a kNotFound error.
Result<PathInfo> StatPath(const std::string& path);

// Removes the file `path` (a missing one is a kNotFound error).
Status RemoveFile(const std::string& path);

// True when `err`, or a cause in its chain, says the name is taken: what
// File::Create with kExclusive fails with when the file exists (EEXIST).
bool IsAlreadyExists(const Error& err);

// The whole content of `path`.
Result<std::string> ReadWholeFile(const std::string& path);
// Writes `data` as the whole content of `path` (File::Create with `flags`).
// A write that fails removes the file, so no partial content stays under
// the name (with kTruncate, an earlier file's content is gone either way).
Status WriteWholeFile(const std::string& path, std::string_view data, unsigned flags);

// Opens the entry `name` of folder `dirfd` (as File::OpenForReadAt), issues
// exactly one read of up to `n` bytes into `buf` and closes the file. A
// read that delivers nothing fails with ErrorKind::kEndOfFile and the
// message "EOF". Returns the bytes delivered (1..n). With `stamp`, the
// opened file's stamp goes there as well (unknown when it cannot be had),
// from the same open.
Result<size_t> ReadHeadAt(int dirfd, const char* name, char* buf, size_t n,
                          FileStamp* stamp = nullptr);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_FILE_H_
