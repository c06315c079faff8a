#include <windows.h>

#include "tests/testlib/wine.h"

namespace vx::testlib {

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace vx::testlib
