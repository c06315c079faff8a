// The local time zone's offset from UTC, as the system knows it (the TZ
// rules on POSIX, the time-zone settings on Windows). Safe from any thread.
#ifndef VORTANEXA_PLATFORM_OS_LOCAL_TIME_H_
#define VORTANEXA_PLATFORM_OS_LOCAL_TIME_H_

#include <cstdint>

namespace vx {

// Seconds east of UTC of local time at `unixSeconds`; 0 when the system
// cannot say.
int32_t LocalOffsetSeconds(int64_t unixSeconds);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_LOCAL_TIME_H_
