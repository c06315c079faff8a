#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/path.h"
#include "platform/text_win32.h"
#include "tests/testlib/path_cases.h"

namespace vx {
namespace {

TEST(AbsolutePath, ByTextAgainstTheWorkingDirectory) {
  wchar_t buf[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, buf), 0u);
  std::string cwd = Narrow(buf);
  if (cwd.back() == '\\') cwd.pop_back();
  const std::string drive = cwd.substr(0, 2);
  const std::vector<testing::AbsolutePathCase> cases = {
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
  testing::ExpectAbsolutePaths(cases);
}

}  // namespace
}  // namespace vx
