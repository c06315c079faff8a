// Path: turning a folder that the user typed into the absolute form that a
// session records, so that a later run finds the same folder again from
// any working directory.
//
// Thread contract: AbsolutePath reads the process's working directory; it
// is safe from any thread as long as nothing changes that directory.
#ifndef VORTANEXA_PLATFORM_OS_PATH_H_
#define VORTANEXA_PLATFORM_OS_PATH_H_

#include <string>

#include "base/error.h"

namespace vx {

// `path` made absolute against the working directory, with "." and ".."
// elements, repeated separators and a trailing separator removed by their
// text alone (links are not resolved, so a folder reached through a link
// keeps the name the user gave). An empty path fails.
Result<std::string> AbsolutePath(const std::string& path);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_PATH_H_
