// The process environment and the system's folders, as UTF-8 text. On
// Windows the environment is read and written as UTF-16 (the ANSI code
// page would lose every name outside it) and converted here.
//
// Thread contract: reading is safe from any thread while nothing changes
// the environment; SetEnv and UnsetEnv are for the start of a program and
// for tests, on one thread.
#ifndef VORTANEXA_PLATFORM_OS_ENV_H_
#define VORTANEXA_PLATFORM_OS_ENV_H_

#include <optional>
#include <string>

namespace vx {

// The variable's value; nullopt when it is not set.
std::optional<std::string> GetEnv(const char* name);
// Sets (or, for UnsetEnv, removes) the variable for this process and the
// programs it starts. Failures are ignored.
void SetEnv(const char* name, const std::string& value);
void UnsetEnv(const char* name);

// The system's folder for temporary files, without a trailing separator
// (unless it is a root): $TMPDIR, else /tmp; on Windows GetTempPathW (TMP,
// TEMP, USERPROFILE, then the Windows folder).
std::string TempFolder();

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_ENV_H_
