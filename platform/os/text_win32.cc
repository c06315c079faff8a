// The Windows text helpers shared by the *_win32.cc files.
#include "platform/os/text_win32.h"

#include <cerrno>
#include <vector>

#include "base/strings.h"
#include "platform/os/wide_text.h"

namespace vx {
namespace {

// The reinterpret_casts in AsU16 and AsWide below depend on wchar_t and char16_t having the same
// size, so a wide view can be read as UTF-16 units without copying.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

std::u16string_view AsU16(std::wstring_view w) {
  return {reinterpret_cast<const char16_t*>(w.data()), w.size()};
}

std::wstring AsWide(std::u16string_view u) {
  return std::wstring(reinterpret_cast<const wchar_t*>(u.data()), u.size());
}

// GetCurrentDirectoryW returns the length without the NUL when the buffer fits, else the size it
// needs; a too-small buffer is grown to n and the call retried, and a failure (0) falls back to
// the root of C:.
std::wstring CurrentFolder() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return L"C:\\";
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(n);
  }
}

// Maps the Win32 codes most often met to the closest errno, so callers can test value() as on
// POSIX; e.g. ERROR_SHARING_VIOLATION gives EACCES, and every code not listed gives EIO.
int NearestErrno(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_LOCK_VIOLATION:
      return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return EINVAL;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_BROKEN_PIPE:
      return EPIPE;
    default:
      return EIO;
  }
}

}  // namespace

std::wstring Widen(std::string_view utf8) { return AsWide(Utf8ToUtf16(utf8)); }

std::string Narrow(std::wstring_view wide) { return Utf16ToUtf8(AsU16(wide)); }

// The current folder is read again on every call, so a relative path resolves against whatever
// folder is current at that moment.
std::wstring WidePath(std::string_view path) {
  const std::wstring cwd = CurrentFolder();
  return AsWide(ExtendedLengthPath(Utf8ToUtf16(path), AsU16(cwd)));
}

Error SystemError(DWORD code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the message and stores its address
  // through the pointer passed, hence the cast of &text; n counts its characters without the NUL,
  // and the buffer must be freed with LocalFree.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) {
    message = Narrow(std::wstring_view(text, n));
    // System messages end as a sentence with a line break; trailing CR, LF, spaces and periods are
    // trimmed so the message reads well when wrapped into a longer one.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
      message.pop_back();
    }
  }
  if (text != nullptr) LocalFree(text);
  // When the system has no text for the code, the decimal code itself becomes the message.
  if (message.empty()) message = StrFormat("erro do sistema %lu", static_cast<unsigned long>(code));
  return Error::System(std::move(message), NearestErrno(code));
}

Error LastSystemError() { return SystemError(GetLastError()); }

}  // namespace vx
