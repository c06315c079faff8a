// The synthetic NF-e trees of the benchmarks: generated on first use under
// $VX_BENCH_DIR (default /tmp/vx-bench-tree), marked complete, and reused by
// later runs. Not thread-safe; call from the benchmark's main thread.
#ifndef VORTANEXA_BENCH_SUPPORT_BENCH_TREE_H_
#define VORTANEXA_BENCH_SUPPORT_BENCH_TREE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vxbench {

// The folder that holds the benchmark trees.
std::string BenchBase();

// The tree of `files` documents of about `bytes` bytes in `folders`
// sub-folders, generated from `seed` unless a complete one is there. Aborts
// when it cannot be generated.
std::string NFeTree(int files, int folders, size_t bytes, uint64_t seed);

}  // namespace vxbench

#endif  // VORTANEXA_BENCH_SUPPORT_BENCH_TREE_H_
