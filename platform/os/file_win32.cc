// The Windows half of the file module: CreateFileW with full sharing,
// ReadFile/WriteFile, FlushFileBuffers, MoveFileExW, and an access list for
// private files.
#include <aclapi.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/text_win32.h"

namespace vx {
namespace {

HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

constexpr DWORD kFullSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ReadFile and WriteFile take 32-bit counts.
constexpr size_t kMaxIO = 1u << 30;

// An access list that grants the current user full control and nobody
// else anything, protected from the folder's inherited entries: the
// Windows form of mode 0600. Built once.
class PrivateAccess {
 public:
  static const PrivateAccess& Get() {
    static const PrivateAccess access;
    return access;
  }
  bool ok() const { return acl_ != nullptr; }
  PACL acl() const { return acl_; }
  SECURITY_ATTRIBUTES* attributes() { return ok() ? &sa_ : nullptr; }
  SECURITY_ATTRIBUTES* attributes() const { return const_cast<PrivateAccess*>(this)->attributes(); }

 private:
  PrivateAccess() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    bool got = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!got) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    aclBytes_.resize(aclSize);
    PACL acl = reinterpret_cast<PACL>(aclBytes_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return;
    }
    sa_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &sd_, FALSE};
    acl_ = acl;
  }

  std::vector<unsigned char> user_;
  std::vector<unsigned char> aclBytes_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
  PACL acl_ = nullptr;
};

Result<DWORD> Attributes(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return Fail(LastSystemError());
  return info.dwFileAttributes;
}

}  // namespace

Result<File> File::OpenForRead(const std::string& path, unsigned /*flags*/) {
  const std::wstring wide = WidePath(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, kFullSharing, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSystemError());
  return File(reinterpret_cast<intptr_t>(h));
}

Result<File> File::OpenForReadAt(int /*dirfd: always kNoFolder here*/, const char* name) {
  return OpenForRead(name);
}

Result<File> File::Create(const std::string& path, unsigned flags) {
  const bool owner = (flags & kPrivate) != 0;
  const PrivateAccess& access = PrivateAccess::Get();
  if (owner && !access.ok()) return Fail(LastSystemError());
  const std::wstring wide = WidePath(path);
  // A private file is made anew, so that it gets the private access list
  // from its creation: an earlier file in its place (a stale temporary
  // file, a planted link) is removed first. Should that fail, the file is
  // reused and its access list replaced below. It is opened as itself even
  // when it is a link, and then refused: a link's target is never written.
  if (owner && !(flags & kExclusive)) DeleteFileW(wide.c_str());
  HANDLE h =
      CreateFileW(wide.c_str(), GENERIC_WRITE | (owner ? WRITE_DAC | READ_CONTROL : 0),
                  FILE_SHARE_READ | FILE_SHARE_DELETE, owner ? access.attributes() : nullptr,
                  (flags & kExclusive) ? CREATE_NEW : CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | (owner ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSystemError());
  File f(reinterpret_cast<intptr_t>(h));
  if (owner) {
    Result<DWORD> attrs = Attributes(h);
    if (!attrs) return Fail(attrs.error());
    if (*attrs & FILE_ATTRIBUTE_REPARSE_POINT)
      return Fail(SystemError(ERROR_CANT_RESOLVE_FILENAME));
    // A file that existed keeps its old access list through CREATE_ALWAYS.
    // (wine accepts this call without keeping the new list.)
    DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, access.acl(), nullptr);
    if (rc != ERROR_SUCCESS) return Fail(SystemError(rc));
  }
  return f;
}

void File::Close() {
  if (handle_ != kClosed) CloseHandle(H(handle_));  // failures to close are ignored
  handle_ = kClosed;
}

Result<FileKind> File::Kind() const {
  const DWORD type = GetFileType(H(handle_));
  if (type != FILE_TYPE_DISK) return FileKind::kOther;
  Result<DWORD> attrs = Attributes(H(handle_));
  if (!attrs) return Fail(attrs.error());
  return (*attrs & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::kFolder : FileKind::kRegular;
}

Result<uint64_t> File::Size() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(H(handle_), &size)) return Fail(LastSystemError());
  return static_cast<uint64_t>(size.QuadPart);
}

Result<FileStamp> File::Stamp() const {
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(H(handle_), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(H(handle_), FileStandardInfo, &standard, sizeof standard)) {
    return Fail(LastSystemError());
  }
  return FileStamp{static_cast<int64_t>(standard.EndOfFile.QuadPart),
                   static_cast<int64_t>(basic.LastWriteTime.QuadPart) * 100};
}

Result<size_t> File::Read(char* buf, size_t n) {
  DWORD got = 0;
  if (!ReadFile(H(handle_), buf, static_cast<DWORD>(std::min(n, kMaxIO)), &got, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(SystemError(err));
  }
  return static_cast<size_t>(got);
}

Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    if (!WriteFile(H(handle_), data.data(), static_cast<DWORD>(std::min(data.size(), kMaxIO)), &put,
                   nullptr)) {
      return Fail(LastSystemError());
    }
    data.remove_prefix(put);
  }
  return {};
}

Status File::Sync() {
  if (!FlushFileBuffers(H(handle_))) return Fail(LastSystemError());
  return {};
}

Status MakeDirs(const std::string& dir) {
  const std::wstring wide = WidePath(dir);
  DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(SystemError(ERROR_DIRECTORY));
  }
  const std::string parent = DirName(dir);
  if (parent != dir) {
    if (Status s = MakeDirs(parent); !s) return s;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD err = GetLastError();
    attrs = GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return Fail(SystemError(err));
  }
  return {};
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  const std::wstring wfrom = WidePath(from);
  const std::wstring wto = WidePath(to);
  if (!MoveFileExW(wfrom.c_str(), wto.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(LastSystemError());
  }
  return {};
}

Result<PathInfo> StatPath(const std::string& path) {
  const std::wstring wide = WidePath(path);
  const DWORD attrs = GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(LastSystemError());
  const FileKind kind = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::kFolder
                        : (attrs & FILE_ATTRIBUTE_DEVICE)  ? FileKind::kOther
                                                           : FileKind::kRegular;
  return PathInfo{kind, (attrs & FILE_ATTRIBUTE_READONLY) == 0};
}

Status RemoveFile(const std::string& path) {
  const std::wstring wide = WidePath(path);
  if (!DeleteFileW(wide.c_str())) return Fail(LastSystemError());
  return {};
}

}  // namespace vx
