// The Windows half of the local offset: the C runtime's local time read back
// as if it were UTC.
#include <time.h>

#include "platform/os/local_time.h"

namespace vx {

int32_t LocalOffsetSeconds(int64_t unixSeconds) {
  struct tm local;
  const __time64_t secs = unixSeconds;
  if (_localtime64_s(&local, &secs) != 0) return 0;
  const __time64_t asUtc = _mkgmtime64(&local);
  return asUtc == -1 ? 0 : static_cast<int32_t>(asUtc - secs);
}

}  // namespace vx
