// vortanexa-gentree: writes a synthetic tree of NF-e documents.
//
//   vortanexa-gentree [--files N] [--folders N] [--bytes N] [--seed N] [--mixed] DIR
//
// --files    documents to write (default 1000)
// --folders  sub-folders to spread them over, 0 for DIR itself (default 10)
// --bytes    approximate size of each document (default 10240)
// --seed     picks issuers, items and values (default 1)
// --mixed    also add files the scan must not send: one for every ten
//            documents (at least 4), in the rotation of AddIgnoredFiles
// The same arguments always write the same tree.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/gentree/gentree.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: vortanexa-gentree [--files N] [--folders N] [--bytes N] [--seed N] [--mixed] "
          "DIR\n");
  return 2;
}

bool ParseNumber(const char* text, unsigned long long max, unsigned long long* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long files = 1000, folders = 10, bytes = 10240, seed = 1;
  bool mixed = false;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    unsigned long long* target = nullptr;
    unsigned long long max = 999'999'999;
    if (arg == "--files") {
      target = &files;
    } else if (arg == "--folders") {
      target = &folders;
    } else if (arg == "--bytes") {
      target = &bytes;
      max = 64ull << 20;
    } else if (arg == "--seed") {
      target = &seed;
      max = ~0ull;
    } else if (arg == "--mixed") {
      mixed = true;
      continue;
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
      dir = arg;
      continue;
    } else {
      return Usage();
    }
    if (!ParseNumber(i + 1 < argc ? argv[++i] : nullptr, max, target)) {
      fprintf(stderr, "vortanexa-gentree: %s needs a number up to %llu\n", arg.c_str(), max);
      return 2;
    }
  }
  if (dir.empty()) return Usage();

  vx::Status s = vx::gentree::GenerateNFeTree(dir, static_cast<int>(files),
                                              static_cast<int>(folders), bytes, seed);
  if (!s) {
    fprintf(stderr, "vortanexa-gentree: %s\n", s.error().message().c_str());
    return 1;
  }
  vx::gentree::IgnoredMix mix;
  if (mixed) {
    int count = static_cast<int>(files / 10 < 4 ? 4 : files / 10);
    vx::Result<vx::gentree::IgnoredMix> m =
        vx::gentree::AddIgnoredFiles(dir, count, static_cast<int>(folders), seed);
    if (!m) {
      fprintf(stderr, "vortanexa-gentree: %s\n", m.error().message().c_str());
      return 1;
    }
    mix = *m;
  }
  printf("%llu documents in %llu folders under %s", files, folders, dir.c_str());
  if (mixed) {
    printf("; ignored: %d protocol, %d other xml, %d non-xml", mix.protocol, mix.other, mix.nonXML);
  }
  printf("\n");
  return 0;
}
