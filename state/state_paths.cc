/*
 * Works out where the state file lives from environment variables and tidies paths as text only,
 * without touching the file system. CleanPath and CleanWindowsPath split off a root or volume and
 * pass the rest to CleanElements, which drops empty and "." elements and folds ".." into the
 * element before it. The two state-path functions pick a base folder from the environment, append
 * the fixed names, and clean the result.
 */
#include "state/state_paths.h"

#include <vector>

#include "platform/os/env.h"
#include "platform/os/file.h"

namespace vx {
namespace {

// Joins the cleaned elements of `path` (split at `sep`) behind `prefix`.
std::string CleanElements(std::string_view prefix, bool rooted, std::string_view path, char sep) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find(sep, i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    // A ".." removes the last kept element unless that is itself "..". At the root it is dropped,
    // and in a relative path it is kept, so "a/../../b" becomes "../b".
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
  std::string out(prefix);
  // One separator follows the prefix even when no elements remain, so "/.." gives "/" and
  // "C:\..\.." gives "C:\".
  if (rooted) out.push_back(sep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(parts[k]);
  }
  // With no prefix and no elements, as for "" or "a/..", the result is ".".
  return out.empty() ? "." : out;
}

// An unset variable and an empty one both give "", so callers test only for emptiness.
std::string NonEmpty(const EnvLookup& env, const char* name) {
  std::optional<std::string> v = env(name);
  return v ? *v : std::string();
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  return CleanElements("", rooted, path, '/');
}

std::string CleanWindowsPath(std::string_view in) {
  std::string p(in);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = p;
  std::string_view volume;
  if (p.size() >= 2 && p[1] == ':') {
    volume = rest.substr(0, 2);
  } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    // "\\server\share": the server and the share name belong to the volume.
    size_t server = p.find('\\', 2);
    size_t share = server == std::string::npos ? p.size() : p.find('\\', server + 1);
    volume = rest.substr(0, share == std::string::npos ? p.size() : share);
    rest.remove_prefix(volume.size());
    return CleanElements(volume, true, rest, '\\');
  }
  rest.remove_prefix(volume.size());
  // Rootedness is decided after the drive letter, so "C:a" stays relative.
  const bool rooted = !rest.empty() && rest[0] == '\\';
  return CleanElements(volume, rooted, rest, '\\');
}

std::string WindowsStatePath(const EnvLookup& env, std::string_view tempFolder) {
  std::string base = NonEmpty(env, "APPDATA");
  if (base.empty()) base = tempFolder;
  return CleanWindowsPath(base + "\\Vortanexa\\upload-state.json");
}

std::string PosixStatePath(const EnvLookup& env) {
  std::string base;
  if (std::string appdata = NonEmpty(env, "APPDATA"); !appdata.empty()) {
    base = appdata;
  } else if (std::string xdg = NonEmpty(env, "XDG_STATE_HOME"); !xdg.empty() && xdg[0] == '/') {
    base = xdg;
  } else if (std::string home = NonEmpty(env, "HOME"); !home.empty()) {
    base = home + "/.local/state";
  } else {
    std::string tmp = NonEmpty(env, "TMPDIR");
    base = tmp.empty() ? "/tmp" : tmp;
  }
  return CleanPath(base + "/Vortanexa/upload-state.json");
}

std::string DefaultStatePath() {
  if constexpr (kPathSeparator == '\\') {
    return WindowsStatePath(GetEnv, TempFolder());
  } else {
    return PosixStatePath(GetEnv);
  }
}

}  // namespace vx
