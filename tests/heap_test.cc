#include "base/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace vx {
namespace {

// After ConfigureHeap a block of an archive's size comes from the heap, not
// from a mapping of its own, and stays in the heap once freed.
TEST(ConfigureHeap, ArchiveSizedBlocksStayInTheHeap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#else
  ConfigureHeap();
  const size_t mappedBefore = mallinfo2().hblks;
  void* block = malloc(8 << 20);
  ASSERT_NE(block, nullptr);
  memset(block, 1, 8 << 20);
  EXPECT_EQ(mallinfo2().hblks, mappedBefore) << "an 8 MiB block got a mapping of its own";
  const size_t heapBefore = mallinfo2().arena;
  free(block);
  EXPECT_EQ(mallinfo2().arena, heapBefore) << "the freed top of the heap was given back";
#endif
}

}  // namespace
}  // namespace vx
