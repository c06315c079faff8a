// The POSIX (Linux) half of process hardening: prctl and setrlimit.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <optional>

#include "platform/os/process.h"

namespace vx {

Status DisableCoreDumps() {
  std::optional<Error> first;
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) first = Error::FromErrno(errno);
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0 && !first) first = Error::FromErrno(errno);
  if (first) return Fail(*first);
  return {};
}

}  // namespace vx
