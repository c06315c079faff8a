/*
 * Builds benchmark trees on demand: each parameter set gets its own folder under the base, and a
 * marker file written only after generation succeeds lets later runs reuse a finished tree, while
 * a half-made one is wiped and rebuilt.
 */
#include "support/bench_tree.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tools/gentree/gentree.h"

namespace vxbench {
namespace {

// Errors are ignored and 0 keeps nftw walking, so the cleanup removes what it can.
int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

std::string BenchBase() {
  const char* env = getenv("VX_BENCH_DIR");
  return env != nullptr && *env != '\0' ? env : "/tmp/vx-bench-tree";
}

std::string NFeTree(int files, int folders, size_t bytes, uint64_t seed) {
  std::string dir = BenchBase() + "/nfe-" + std::to_string(files) + "x" + std::to_string(folders) +
                    "-" + std::to_string(bytes) + "-s" + std::to_string(seed);
  std::string marker = dir + "/.complete";
  if (access(marker.c_str(), F_OK) == 0) return dir;
  fprintf(stderr, "generating %s ...\n", dir.c_str());
  // FTW_DEPTH removes a folder's contents before the folder, and FTW_PHYS does not follow symlinks
  // out of the tree.
  nftw(dir.c_str(), RemoveOne, 16, FTW_PHYS | FTW_DEPTH);
  vx::Status s = vx::gentree::GenerateNFeTree(dir, files, folders, bytes, seed);
  if (!s) {
    fprintf(stderr, "gentree: %s\n", s.error().message().c_str());
    abort();
  }
  // If the marker cannot be made, the tree is still returned, but the next run generates it again.
  FILE* f = fopen(marker.c_str(), "w");
  if (f != nullptr) fclose(f);
  return dir;
}

}  // namespace vxbench
