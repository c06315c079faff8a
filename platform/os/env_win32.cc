// The Windows half of the environment: GetEnvironmentVariableW,
// GetTempPathW.
#include <stdlib.h>

#include <vector>

#include "platform/os/env.h"
#include "platform/os/text_win32.h"

namespace vx {

std::optional<std::string> GetEnv(const char* name) {
  const std::wstring wname = Widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

void SetEnv(const char* name, const std::string& value) {
  // Both the process block and the C runtime's copy, for getenv users.
  const std::wstring wname = Widen(name);
  const std::wstring wvalue = Widen(value);
  SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
  _wputenv((wname + L"=" + wvalue).c_str());
}

void UnsetEnv(const char* name) {
  const std::wstring wname = Widen(name);
  SetEnvironmentVariableW(wname.c_str(), nullptr);
  _wputenv((wname + L"=").c_str());  // "NAME=" removes it
}

std::string TempFolder() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::string out = Narrow(std::wstring_view(buf, n));
  // "C:\Temp\" -> "C:\Temp"; a root keeps its separator.
  while (out.size() > 3 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  return out;
}

}  // namespace vx
