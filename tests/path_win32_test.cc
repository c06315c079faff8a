/*
 * Checks AbsolutePath on Windows against the current directory, using the shared cases with a "C:"
 * prefix and backslashes, plus Windows' own forms.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/path.h"
#include "platform/os/text_win32.h"
#include "tests/testlib/path_cases.h"

namespace vx {
namespace {

TEST(AbsolutePath, ByTextAgainstTheWorkingDirectory) {
  wchar_t buf[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, buf), 0u);
  std::string cwd = Narrow(buf);
  // GetCurrentDirectoryW keeps a trailing backslash only at a drive root such as "C:\"; dropping
  // it gives the form the expected paths are joined to.
  if (cwd.back() == '\\') cwd.pop_back();
  // The drive letter and colon, such as "D:" for "D:\work", which "\dados" resolves under.
  const std::string drive = cwd.substr(0, 2);
  std::vector<testing::AbsolutePathCase> cases = testing::SharedAbsolutePathCases(cwd, "C:", '\\');
  // Windows' own: '/' as a separator, a path from the current drive's root,
  // a share.
  cases.insert(cases.end(), {
                                {"a/b", cwd + "\\a\\b"},
                                {"C:/dados/XML/..", "C:\\dados"},
                                {"\\dados", drive + "\\dados"},
                                {"\\\\srv\\notas\\2024\\..", "\\\\srv\\notas"},
                            });
  testing::ExpectAbsolutePaths(cases);
}

}  // namespace
}  // namespace vx
