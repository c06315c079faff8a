// Timestamp: a point in time together with the UTC offset it was written
// with, and its RFC 3339 text form.
//
// A plain value; safe to copy and use from any thread. Parsing keeps the
// offset and the fraction (up to nine digits), so a parsed time formats back
// to the same text, except that trailing zeros of the fraction are dropped
// and a zero offset is written "Z".
#ifndef VORTANEXA_STATE_TIMESTAMP_H_
#define VORTANEXA_STATE_TIMESTAMP_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vx {

// UTC seconds since the Unix epoch, the fraction in nanoseconds, and the
// offset east of UTC. The zero value is January 1 of year 1, 00:00:00 UTC.
struct Timestamp {
  static constexpr int64_t kYearOneUnix = -62135596800;
  int64_t unixSeconds = kYearOneUnix;
  int32_t nanos = 0;          // 0 .. 999'999'999
  int32_t offsetSeconds = 0;  // east of UTC; 0 is written "Z"

  // The current time with the local offset, to the nanosecond.
  static Timestamp Now();
  // "2024-01-02T03:04:05.1234567-03:00": the fraction without trailing
  // zeros (no point when it is zero), "Z" for offset 0.
  std::string ToRFC3339() const;
  // Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional point and one to
  // nine digits, then "Z" or "+HH:MM" / "-HH:MM". Upper-case T and Z only.
  static Result<Timestamp> ParseRFC3339(std::string_view text);

  bool operator==(const Timestamp&) const = default;
};

}  // namespace vx

#endif  // VORTANEXA_STATE_TIMESTAMP_H_
