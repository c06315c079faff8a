/*
 * Checks that AbsolutePath resolves paths by their text against the working directory, using the
 * shared cases with '/' separators plus the bare root, which must stay "/".
 */
#include "platform/os/path.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testlib/path_cases.h"

namespace vx {
namespace {

TEST(AbsolutePath, ByTextAgainstTheWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  std::vector<testing::AbsolutePathCase> cases = testing::SharedAbsolutePathCases(cwd, "", '/');
  cases.push_back({"/", "/"});
  testing::ExpectAbsolutePaths(cases);
}

}  // namespace
}  // namespace vx
