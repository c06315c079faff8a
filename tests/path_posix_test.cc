#include "platform/path.h"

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
  const std::vector<testing::AbsolutePathCase> cases = {
      {"notas", cwd + "/notas"},
      {"-notas/", cwd + "/-notas"},
      {"./a/./b/../c//", cwd + "/a/c"},
      {"/dados//XML/", "/dados/XML"},
      {"/dados/XML/..", "/dados"},
      {"/../..", "/"},
      {"/", "/"},
      {"/pasta com espa\xC3\xA7o/2024", "/pasta com espa\xC3\xA7o/2024"},
  };
  testing::ExpectAbsolutePaths(cases);
}

}  // namespace
}  // namespace vx
