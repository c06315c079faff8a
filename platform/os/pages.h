// Anonymous memory in whole pages, straight from the system: room for large
// buffers (an archive in the making, a state file's text) that grows by
// mapping more instead of copying, and is given back as soon as it is freed.
// Stateless; every function is safe from any thread. A region belongs to
// whoever mapped it and is unmapped once, with its mapped size.
#ifndef VORTANEXA_PLATFORM_OS_PAGES_H_
#define VORTANEXA_PLATFORM_OS_PAGES_H_

#include <cstddef>

#include "base/error.h"

namespace vx {

// How a region is going to be used; hints only, which a system may ignore.
enum PageHints : unsigned {
  kPagesPlain = 0,
  kPagesHuge = 1,      // back it with huge pages where the system offers them
  kPagesPrefault = 2,  // fault every page in now, with one call
};

// The system's page size.
size_t PageSize();

// `bytes` (a multiple of PageSize()) of zeroed, writable memory.
Result<char*> MapPages(size_t bytes, unsigned hints);

// Gives back a region of `bytes` mapped by MapPages. Null is ignored.
void UnmapPages(char* p, size_t bytes);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_PAGES_H_
