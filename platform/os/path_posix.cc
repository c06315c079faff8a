#include "platform/os/path.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace vx {

Result<std::string> AbsolutePath(const std::string& path) {
  if (path.empty()) return Fail(Error::FromErrno(ENOENT));
  std::string whole;
  if (path[0] != '/') {
    std::vector<char> cwd(4096);
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return Fail(Error::FromErrno(errno));
      cwd.resize(cwd.size() * 2);
    }
    whole = cwd.data();
    whole.push_back('/');
  }
  whole += path;

  // Rebuilt element by element; ".." at the top stays at the top.
  std::vector<std::string_view> parts;
  std::string_view rest = whole;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) out.append("/").append(part);
  // push_back, not `out = "/"`: g++ 12 at -O3 takes that one-character
  // assignment for an overlapping copy (a false -Wrestrict).
  if (out.empty()) out.push_back('/');
  return out;
}

}  // namespace vx
