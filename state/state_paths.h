// Where the state file lives, and the lexical path clean-up used to build
// that location. Pure functions over text and the environment; safe from
// any thread as long as nothing changes the environment meanwhile.
#ifndef VORTANEXA_STATE_STATE_PATHS_H_
#define VORTANEXA_STATE_STATE_PATHS_H_

#include <string>
#include <string_view>

namespace vx {

// The state file's path, never failing:
//   $APPDATA/Vortanexa/upload-state.json when APPDATA is set and non-empty;
//   else $XDG_STATE_HOME/Vortanexa/upload-state.json when that is absolute;
//   else $HOME/.local/state/Vortanexa/upload-state.json when HOME is set;
//   else the same two names under the temporary folder ($TMPDIR or /tmp).
// The result is cleaned by CleanPath. A world-writable temporary folder is
// the last resort only, since another user could plant files there.
std::string DefaultStatePath();

// Lexical clean-up with '/' as the separator: repeated separators become
// one, "." elements are dropped, ".." removes the element before it (and is
// dropped at the root), no separator trails. "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace vx

#endif  // VORTANEXA_STATE_STATE_PATHS_H_
