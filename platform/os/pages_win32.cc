// The Windows half of anonymous memory: VirtualAlloc. Large pages need a
// privilege that users lack, so the hints are not used.
#include "platform/os/pages.h"
#include "platform/os/text_win32.h"

namespace vx {

size_t PageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

Result<char*> MapPages(size_t bytes, unsigned /*hints*/) {
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) return Fail(LastSystemError());
  return static_cast<char*>(p);
}

void UnmapPages(char* p, size_t /*bytes*/) {
  if (p != nullptr) VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace vx
