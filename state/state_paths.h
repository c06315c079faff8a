// Where the state file lives, and the lexical path clean-up used to build
// that location. Pure functions over text and the environment; safe from
// any thread as long as nothing changes the environment meanwhile.
#ifndef VORTANEXA_STATE_STATE_PATHS_H_
#define VORTANEXA_STATE_STATE_PATHS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// The state file's path on the system the program runs on, never failing:
// WindowsStatePath on Windows, PosixStatePath elsewhere, over the process
// environment (platform/os/env.h).
std::string DefaultStatePath();

// A variable's value, nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Windows:
//   APPDATA\Vortanexa\upload-state.json when APPDATA is set and non-empty;
//   else the same two names under `tempFolder` (the system's temporary
//   folder); cleaned by CleanWindowsPath.
std::string WindowsStatePath(const EnvLookup& env, std::string_view tempFolder);

// Linux and other POSIX systems:
//   $APPDATA/Vortanexa/upload-state.json when APPDATA is set and non-empty;
//   else $XDG_STATE_HOME/Vortanexa/upload-state.json when that is absolute;
//   else $HOME/.local/state/Vortanexa/upload-state.json when HOME is set;
//   else the same two names under the temporary folder ($TMPDIR or /tmp).
// The result is cleaned by CleanPath. A world-writable temporary folder is
// the last resort only, since another user could plant files there.
std::string PosixStatePath(const EnvLookup& env);

// Lexical clean-up with '/' as the separator: repeated separators become
// one, "." elements are dropped, ".." removes the element before it (and is
// dropped at the root), no separator trails. "" becomes ".".
std::string CleanPath(std::string_view path);

// The same for a Windows path: '/' becomes '\', and the volume ("C:" or
// "\\server\share") stays as it is while the rest is cleaned as CleanPath
// does, so "C:\a\..\.." is "C:\" and a network path keeps its leading "\\".
std::string CleanWindowsPath(std::string_view path);

}  // namespace vx

#endif  // VORTANEXA_STATE_STATE_PATHS_H_
