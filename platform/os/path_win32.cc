// The Windows half of AbsolutePath: the extended-length form that the
// file module uses (platform/os/wide_text.h), shown in the usual form.
#include "platform/os/path.h"
#include "platform/os/text_win32.h"

namespace vx {

Result<std::string> AbsolutePath(const std::string& path) {
  if (path.empty()) return Fail(SystemError(ERROR_PATH_NOT_FOUND));
  std::wstring whole = WidePath(path);
  if (whole.starts_with(L"\\\\?\\UNC\\")) {
    whole = L"\\\\" + whole.substr(8);
    if (whole.back() == L'\\') whole.pop_back();  // a share's root: "\\srv\share"
  } else if (whole.starts_with(L"\\\\?\\")) {
    whole = whole.substr(4);
  }
  return Narrow(whole);
}

}  // namespace vx
