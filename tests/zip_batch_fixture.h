// Shared by the archive tests (zip_batch_test.cc on every system,
// zip_batch_posix_test.cc on Linux): document-like and random contents, a
// writer of files under a temporary folder, the batch that holds every kind
// of entry the archive's layout distinguishes and the check of its entries
// read back, and the batch that fails part-way. Header-only; use from the
// test's own thread.
#ifndef VORTANEXA_TESTS_ZIP_BATCH_FIXTURE_H_
#define VORTANEXA_TESTS_ZIP_BATCH_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <random>
#include <string>
#include <vector>

#include "tests/testlib/temp_tree.h"
#include "tests/testlib/zip_reader.h"

namespace vx::ziptest {

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string NFeText(int copies) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><nfeProc versao=\"4.00\">";
  for (int i = 0; i < copies; ++i) {
    s += "<det nItem=\"" + std::to_string(i) + "\"><prod><cProd>" + std::to_string(1000 + i * 7) +
         "</cProd><xProd>PRODUTO DE TESTE</xProd><NCM>22030000</NCM><vProd>" +
         std::to_string(i * 13 % 997) + ".50</vProd></prod></det>";
  }
  return s + "</nfeProc>";
}

// Writes `content` to `rel` ('/' between its elements) under `dir`, folders
// created, and returns the full path with the system's separators.
inline std::string Put(const vx::testing::TempDir& dir, const std::string& rel,
                       const std::string& content) {
  std::string path = dir.Join(rel);
  vx::testing::WriteFile(path, content);
  return path;
}

struct Source {
  std::string rel;  // path under the batch's folder, '/' between elements
  std::string content;
  std::string entry;  // expected entry name
  bool utf8;          // expected bit 11
};

// One batch that holds every kind of entry the layout distinguishes. A name
// that is not UTF-8 (Latin-1) exists only where names are bytes: Windows
// names are UTF-16, and such a name cannot be made there.
inline std::vector<Source> LayoutSources() {
  std::vector<Source> s = {
      {"NFe35190812345678000190550010000012341000012345-nfe.xml", NFeText(300),
       "NFe35190812345678000190550010000012341000012345-nfe.xml", false},
      {"sub/nota-a\xC3\xA7\xC3\xA3o.xml", NFeText(3), "nota-a\xC3\xA7\xC3\xA3o.xml", true},
      {"nota~1.xml", "til", "nota~1.xml", true},
      {"chave{v}.xml", "chaves", "chave{v}.xml", false},
#ifndef _WIN32
      {"latin-\xE7.xml", "latin-1", "latin-\xE7.xml", false},
#endif
      {"vazio.xml", "", "vazio.xml", false},
      {"a/dup.xml", "primeira", "dup.xml", false},
      {"b/dup.xml", "segunda", "dup.xml", false},
      // Larger than the read buffer and the output's memory chunks.
      {"grande.bin", RandomBytes(1536 << 10, 7) + NFeText(2000), "grande.bin", false},
  };
  return s;
}

// `entries`, read back by any reader, are `src`'s in order: each with its
// expected name and exact content. Fatal failures stop at the first; call
// under ASSERT_NO_FATAL_FAILURE.
inline void ExpectEntries(const std::expected<std::vector<ReadEntry>, std::string>& entries,
                          const std::vector<Source>& src) {
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    EXPECT_EQ((*entries)[i].name, src[i].entry) << i;
    EXPECT_TRUE((*entries)[i].content == src[i].content) << src[i].rel;
  }
}

// A batch that fails at its third file: `bad` is either `missing` or
// `folder` (a folder named as a file), between files that read.
struct FailingBatch {
  std::string a, b, missing, folder, c;

  std::vector<std::string> With(const std::string& bad) const { return {a, b, bad, c}; }
};

inline FailingBatch MakeFailingBatch(const vx::testing::TempDir& dir) {
  FailingBatch f;
  f.a = Put(dir, "um.xml", NFeText(50));
  f.b = Put(dir, "pasta/dois.xml", "dois");
  f.missing = dir.Join("pasta/sumiu.xml");
  f.folder = dir.Join("pasta/subpasta.xml");
  vx::testing::MakeDirs(f.folder);
  f.c = Put(dir, "tres.xml", "tres");
  return f;
}

}  // namespace vx::ziptest

#endif  // VORTANEXA_TESTS_ZIP_BATCH_FIXTURE_H_
