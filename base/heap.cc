/*
 * Tunes malloc, where the C library allows it, so that large freed blocks stay in the heap.
 */
#include "base/heap.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace vx {

void ConfigureHeap() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace vx
