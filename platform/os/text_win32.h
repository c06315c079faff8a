// What the Windows halves of platform/ share: UTF-8 text and paths turned
// into the system's UTF-16 (paths in their extended-length form, so any
// length works), system text turned back, and Win32 error codes as Error
// values. Included only by *_win32.cc files. Pure functions over text and
// the current folder; safe from any thread.
#ifndef VORTANEXA_PLATFORM_OS_TEXT_WIN32_H_
#define VORTANEXA_PLATFORM_OS_TEXT_WIN32_H_

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vx {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The extended-length UTF-16 form of `path`, relative paths taken from the
// current folder (platform/os/wide_text.h).
std::wstring WidePath(std::string_view path);

// The error for a Win32 error code: the system's message (in the user's
// language), kind kNotFound for a missing file or folder, else kSystem, and
// value() the nearest errno (EIO when none is near).
Error SystemError(DWORD code);
// SystemError(GetLastError()).
Error LastSystemError();

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_TEXT_WIN32_H_
