// AbsolutePath's cases for both systems (path_posix_test.cc,
// path_win32_test.cc): the ones that hold on each, written once with the
// system's separator, and the check of a table: each input gives its
// expected path, and empty text is refused. Header-only; call from the
// test's own thread (AbsolutePath reads the working directory).
#ifndef VORTANEXA_TESTS_TESTLIB_PATH_CASES_H_
#define VORTANEXA_TESTS_TESTLIB_PATH_CASES_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/path.h"

namespace vx::testing {

struct AbsolutePathCase {
  std::string in;
  std::string out;
};

// `text` with '/' replaced by `separator`.
inline std::string WithSeparator(std::string text, char separator) {
  for (char& c : text) {
    if (c == '/') c = separator;
  }
  return text;
}

// The cases every system shares: relative paths against `cwd` (the working
// directory, without a trailing separator), and absolute ones under `root`
// ("" on POSIX, a drive such as "C:" on Windows), written with `separator`.
inline std::vector<AbsolutePathCase> SharedAbsolutePathCases(const std::string& cwd,
                                                             const std::string& root,
                                                             char separator) {
  auto n = [separator](const char* text) { return WithSeparator(text, separator); };
  return {
      {n("notas"), cwd + n("/notas")},
      {n("-notas/"), cwd + n("/-notas")},
      {n("./a/./b/../c//"), cwd + n("/a/c")},
      {root + n("/dados//XML/"), root + n("/dados/XML")},
      {root + n("/dados/XML/.."), root + n("/dados")},
      {root + n("/../.."), root + n("/")},
      {root + n("/pasta com espa\xC3\xA7o/2024"), root + n("/pasta com espa\xC3\xA7o/2024")},
  };
}

inline void ExpectAbsolutePaths(const std::vector<AbsolutePathCase>& cases) {
  for (const AbsolutePathCase& c : cases) {
    Result<std::string> got = AbsolutePath(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  EXPECT_FALSE(AbsolutePath("").has_value());
}

}  // namespace vx::testing

#endif  // VORTANEXA_TESTS_TESTLIB_PATH_CASES_H_
