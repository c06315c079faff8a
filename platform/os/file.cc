// The portable part of the file module: path text and the operations built
// from File alone.
#include "platform/os/file.h"

#include <cerrno>
#include <utility>

namespace vx {

File& File::operator=(File&& other) noexcept {
  // A self-move would otherwise close its own handle; the source is left closed, so its destructor
  // does nothing.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

Result<size_t> File::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  // One Read may deliver fewer bytes than asked, so it is repeated; a count below `n` means the
  // file ended, and an error drops the bytes already read.
  while (got < n) {
    Result<size_t> r = Read(buf + got, n - got);
    if (!r) return Fail(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

std::string DirName(std::string_view path, std::string_view separators) {
  // A Windows volume ("C:") stays with its first separator.
  size_t root = 0;
  if (separators.size() > 1 && path.size() >= 2 && path[1] == ':') root = 2;
  size_t sep = path.find_last_of(separators);
  if (sep == std::string_view::npos || sep < root) {
    return root > 0 ? std::string(path.substr(0, root)) : std::string(".");
  }
  while (sep > root && separators.find(path[sep - 1]) != std::string_view::npos) --sep;
  if (sep == root) return std::string(path.substr(0, root + 1));
  return std::string(path.substr(0, sep));
}

bool IsAlreadyExists(const Error& err) {
  std::optional<Error> sys = err.Find(ErrorKind::kSystem);
  return sys && sys->sysError() == EEXIST;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  Result<File> f = File::OpenForRead(path);
  if (!f) return Fail(f.error());
  std::string out;
  Result<uint64_t> size = f->Size();
  // One byte beyond the reported size leaves room for the final read that returns 0, with no
  // resize: a 10-byte file uses a buffer of 11. An unknown or zero size starts at 64 KiB and
  // doubles whenever the buffer fills.
  out.resize(size && *size > 0 ? static_cast<size_t>(*size) + 1 : 64 << 10);
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(2 * out.size());
    Result<size_t> n = f->Read(out.data() + len, out.size() - len);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    len += *n;
  }
  out.resize(len);
  return out;
}

Status WriteWholeFile(const std::string& path, std::string_view data, unsigned flags) {
  Result<File> f = File::Create(path, flags);
  if (!f) return Fail(f.error());
  if (Status st = f->WriteAll(data); !st) {
    f->Close();
    // Never a partial file under the name.
    IgnoreError(RemoveFile(path), "the write's failure is the one reported");
    return st;
  }
  return {};
}

Result<size_t> ReadHeadAt(int dirfd, const char* name, char* buf, size_t n, FileStamp* stamp) {
  Result<File> f = File::OpenForReadAt(dirfd, name);
  if (!f) return Fail(f.error());
  // The stamp comes from the handle that is read, so it describes that same file.
  if (stamp != nullptr) *stamp = f->Stamp().value_or(FileStamp{});
  Result<size_t> got = f->Read(buf, n);
  if (!got) return Fail(got.error());
  if (*got == 0) return Fail(Error::New("EOF", ErrorKind::kEndOfFile));
  return *got;
}

}  // namespace vx
