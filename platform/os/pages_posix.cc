// The POSIX half of anonymous memory: mmap, madvise.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/pages.h"

namespace vx {

size_t PageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

Result<char*> MapPages(size_t bytes, unsigned hints) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Fail(Error::FromErrno(errno));
  // Hints: failures are harmless.
  if (hints & kPagesHuge) ::madvise(p, bytes, MADV_HUGEPAGE);
  if (hints & kPagesPrefault) ::madvise(p, bytes, MADV_POPULATE_WRITE);
  return static_cast<char*>(p);
}

void UnmapPages(char* p, size_t bytes) {
  if (p != nullptr) ::munmap(p, bytes);
}

}  // namespace vx
