// The check behind the tables of AbsolutePath's cases, which differ by
// system (path_posix_test.cc, path_win32_test.cc): each input gives its
// expected path, and empty text is refused. Header-only; call from the
// test's own thread (AbsolutePath reads the working directory).
#ifndef VORTANEXA_TESTS_TESTLIB_PATH_CASES_H_
#define VORTANEXA_TESTS_TESTLIB_PATH_CASES_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/path.h"

namespace vx::testing {

struct AbsolutePathCase {
  std::string in;
  std::string out;
};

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
