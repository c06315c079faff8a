#include "tests/testlib/wine.h"

#include <algorithm>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vx::testlib {

bool UnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string SkipReasons(const std::vector<std::string>& reasons) {
  std::vector<std::string> seen;
  std::string out = "under wine: ";
  for (const std::string& r : reasons) {
    if (std::find(seen.begin(), seen.end(), r) != seen.end()) continue;
    if (!seen.empty()) out += "; ";
    out += r;
    seen.push_back(r);
  }
  return out;
}

}  // namespace vx::testlib
