// The POSIX (Linux) half of process hardening: prctl and setrlimit.
//
// prctl(PR_SET_DUMPABLE, 0), so the kernel writes no core file and pipes
// none to a crash collector, whatever core_pattern says (this also keeps
// other processes of the same user from attaching a debugger and makes
// /proc/<pid>/ entries such as environ readable by root alone); and
// RLIMIT_CORE 0, soft and hard, so that no core is written either for the
// programs this one starts (the web view's processes), which do not inherit
// the first setting across exec.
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
