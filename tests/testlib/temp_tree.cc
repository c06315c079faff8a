// The portable part of the test fixtures, over platform/os/file.h.
#include <cstdio>
#include <cstdlib>

#include "platform/os/file.h"
#include "tests/testlib/temp_tree.h"

namespace vx::testing {

namespace {

[[noreturn]] void Die(const char* what, const std::string& path, const Error& e) {
  fprintf(stderr, "temp_tree: %s %s: %s\n", what, path.c_str(), e.message().c_str());
  abort();
}

}  // namespace

std::string TempDir::Join(std::string_view rel) const {
  std::string out = path_;
  out.push_back(kPathSeparator);
  for (char c : rel) out.push_back(c == '/' ? kPathSeparator : c);
  return out;
}

void MakeDirs(const std::string& path) {
  if (Status s = vx::MakeDirs(path); !s) Die("mkdir", path, s.error());
}

void WriteFile(const std::string& path, std::string_view content) {
  MakeDirs(DirName(path));
  if (Status s = WriteWholeFile(path, content, File::kTruncate); !s) Die("write", path, s.error());
}

}  // namespace vx::testing
