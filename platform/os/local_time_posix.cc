// The POSIX half of the local offset: localtime_r's tm_gmtoff.
#include <time.h>

#include "platform/os/local_time.h"

namespace vx {

int32_t LocalOffsetSeconds(int64_t unixSeconds) {
  struct tm local;
  const time_t secs = static_cast<time_t>(unixSeconds);
  return localtime_r(&secs, &local) ? static_cast<int32_t>(local.tm_gmtoff) : 0;
}

}  // namespace vx
