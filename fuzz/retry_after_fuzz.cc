// ParseRetryAfter over arbitrary header values: the wait is always above
// zero; a value of plain decimal digits (with an optional '+') naming a
// positive number of seconds that fits a nanosecond count is taken exactly;
// anything that is not such a number falls back to 5 s.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pipeline/uploader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using std::chrono::nanoseconds;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const nanoseconds got = vx::ParseRetryAfter(value);
  FUZZ_CHECK(got > nanoseconds::zero());

  // A plain reading with a 128-bit accumulator, which cannot overflow on
  // the digits that matter.
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool number = !digits.empty();
  unsigned __int128 seconds = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      number = false;
      break;
    }
    seconds = seconds * 10 + static_cast<unsigned>(c - '0');
    if (seconds > INT64_MAX) {
      number = false;
      break;
    }
  }
  if (!number || negative || seconds == 0) {
    FUZZ_CHECK(got == std::chrono::seconds(5));
  } else if (seconds <=
             static_cast<unsigned __int128>(nanoseconds::max().count() / 1'000'000'000)) {
    FUZZ_CHECK(got == std::chrono::seconds(static_cast<int64_t>(seconds)));
  } else {
    FUZZ_CHECK(got == nanoseconds::max());
  }
  return 0;
}
