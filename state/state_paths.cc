#include "state/state_paths.h"

#include <cstdlib>
#include <vector>

namespace vx {
namespace {

std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string DefaultStatePath() {
  std::string base;
  if (std::string_view appdata = Env("APPDATA"); !appdata.empty()) {
    base = appdata;
  } else if (std::string_view xdg = Env("XDG_STATE_HOME"); !xdg.empty() && xdg[0] == '/') {
    base = xdg;
  } else if (std::string_view home = Env("HOME"); !home.empty()) {
    base = std::string(home) + "/.local/state";
  } else {
    std::string_view tmp = Env("TMPDIR");
    base = tmp.empty() ? "/tmp" : std::string(tmp);
  }
  return CleanPath(base + "/Vortanexa/upload-state.json");
}

}  // namespace vx
