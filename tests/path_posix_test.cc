#include "platform/os/path.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(AbsolutePath, ByTextAgainstTheWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"notas", cwd + "/notas"},
      {"-notas/", cwd + "/-notas"},
      {"./a/./b/../c//", cwd + "/a/c"},
      {"/dados//XML/", "/dados/XML"},
      {"/dados/XML/..", "/dados"},
      {"/../..", "/"},
      {"/", "/"},
      {"/pasta com espa\xC3\xA7o/2024", "/pasta com espa\xC3\xA7o/2024"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = AbsolutePath(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  EXPECT_FALSE(AbsolutePath("").has_value());
}

}  // namespace
}  // namespace vx
