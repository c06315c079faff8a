// zip_identity: the same batch archived by this build, for comparing the
// Linux and Windows builds' archives byte for byte (tests/zip_identity.sh).
//
//   zip_identity OUT.zip          makes a fixed set of files in a temporary
//                                 folder, archives them with CreateZipBatch
//                                 and writes the archive to OUT.zip
//   zip_identity --compare A B    exit 0 when files A and B are identical;
//                                 otherwise names the first differing offset
//
// The files: names with accents and other non-ASCII letters (bit 11), one
// name in two folders, nested folders, a path longer than 260 characters,
// an empty file, a one-byte file, and files larger than the archive's read
// piece (128 KiB) and its memory chunk (2 MiB). The archive records no
// dates, so the files' times do not matter. The paths are given with the
// system's separators, as the folder scan hands them over.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pipeline/zip_batch.h"
#include "platform/os/file.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);  // the same sequence on every system
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string Document(int items) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><nfeProc versao=\"4.00\">";
  for (int i = 0; i < items; ++i) {
    s += "<det nItem=\"" + std::to_string(i) + "\"><xProd>PRODUTO " +
         std::to_string(i * 7919 % 1000) + "</xProd><vProd>" + std::to_string(i * 13 % 997) +
         ".50</vProd></det>";
  }
  return s + "</nfeProc>";
}

struct Source {
  std::string rel;  // '/' between elements
  std::string content;
};

std::vector<Source> Sources() {
  const std::string longFolder(60, 'p');
  return {
      {"NFe35190812345678000190550010000012341000012345-nfe.xml", Document(40)},
      {"sub/nota-a\xC3\xA7\xC3\xA3o.xml", Document(3)},  // "acao" with cedilla and tilde
      {"sub/funda/\xC3\xBCnic\xC3\xB8" "de \xE2\x82\xAC.xml", "<NFe>euro</NFe>"},
      {"pasta/til~1.xml", "til"},
      {"vazio.xml", ""},
      {"um-byte.xml", "<"},
      {"a/dup.xml", "primeira"},
      {"b/dup.xml", "segunda"},
      {"medio.bin", Noise(100 << 10, 1) + Document(200)},
      {"grande.bin", Document(3000) + Noise(2 << 20, 2) + Document(5000)},
      {longFolder + "/" + longFolder + "/" + longFolder + "/" + longFolder + "/" + longFolder +
           "/no-fundo.xml",
       Document(10)},
  };
}

int Make(const std::string& out) {
  testing::TempDir dir;
  std::vector<std::string> paths;
  for (const Source& s : Sources()) {
    paths.push_back(dir.Join(s.rel));
    testing::WriteFile(paths.back(), s.content);
  }
  Result<std::string> zip = CreateZipBatch(paths);
  if (!zip) {
    fprintf(stderr, "zip_identity: %s\n", zip.error().message().c_str());
    return 1;
  }
  if (Status s = WriteWholeFile(out, *zip, File::kTruncate); !s) {
    fprintf(stderr, "zip_identity: %s: %s\n", out.c_str(), s.error().message().c_str());
    return 1;
  }
  printf("%s: %zu entries, %zu bytes\n", out.c_str(), paths.size(), zip->size());
  return 0;
}

int Compare(const std::string& a, const std::string& b) {
  Result<std::string> x = ReadWholeFile(a);
  Result<std::string> y = ReadWholeFile(b);
  for (const auto* r : {&x, &y}) {
    if (!*r) {
      fprintf(stderr, "zip_identity: %s\n", r->error().message().c_str());
      return 1;
    }
  }
  size_t at = 0;
  while (at < x->size() && at < y->size() && (*x)[at] == (*y)[at]) ++at;
  if (at == x->size() && at == y->size()) {
    printf("identical: %zu bytes\n", at);
    return 0;
  }
  fprintf(stderr, "archives differ at offset %zu (0x%zx): %s has %zu bytes, %s has %zu\n", at, at,
          a.c_str(), x->size(), b.c_str(), y->size());
  for (const auto& [name, bytes] : {std::pair{&a, &*x}, std::pair{&b, &*y}}) {
    fprintf(stderr, "  %s from there:", name->c_str());
    for (size_t i = at; i < at + 16 && i < bytes->size(); ++i)
      fprintf(stderr, " %02x", static_cast<unsigned char>((*bytes)[i]));
    fprintf(stderr, "\n");
  }
  return 1;
}

}  // namespace
}  // namespace vx

int main(int argc, char** argv) {
  if (argc == 2) return vx::Make(argv[1]);
  if (argc == 4 && std::string(argv[1]) == "--compare") return vx::Compare(argv[2], argv[3]);
  fprintf(stderr, "usage: zip_identity OUT.zip | zip_identity --compare A B\n");
  return 2;
}
