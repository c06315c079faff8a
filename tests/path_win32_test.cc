#include <windows.h>

#include <gtest/gtest.h>

#include "platform/os/path.h"
#include "platform/os/text_win32.h"

namespace vx {
namespace {

TEST(AbsolutePath, ByTextAgainstTheWorkingDirectory) {
  wchar_t buf[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, buf), 0u);
  std::string cwd = Narrow(buf);
  if (cwd.back() == '\\') cwd.pop_back();
  const std::string drive = cwd.substr(0, 2);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"notas", cwd + "\\notas"},
      {"-notas\\", cwd + "\\-notas"},
      {".\\a\\.\\b\\..\\c\\\\", cwd + "\\a\\c"},
      {"a/b", cwd + "\\a\\b"},
      {"C:\\dados\\\\XML\\", "C:\\dados\\XML"},
      {"C:/dados/XML/..", "C:\\dados"},
      {"C:\\..\\..", "C:\\"},
      {"\\dados", drive + "\\dados"},
      {"\\\\srv\\notas\\2024\\..", "\\\\srv\\notas"},
      {"C:\\pasta com espa\xC3\xA7o\\2024", "C:\\pasta com espa\xC3\xA7o\\2024"},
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
