// Random bytes from the system's cryptographically secure source
// (getrandom(2); BCryptGenRandom on Windows), and the texts made from them:
// lower-case hexadecimal digits and version-4 UUIDs. Every function is safe
// to call from any thread; none keeps state, apart from the test seam
// ScopedRandomFault.
#ifndef VORTANEXA_PLATFORM_OS_RANDOM_H_
#define VORTANEXA_PLATFORM_OS_RANDOM_H_

#include <cstddef>
#include <string>

#include "base/error.h"

namespace vx {

// Fills `buf` with `n` random bytes. Blocks only until the kernel's pool
// has been seeded once after boot.
Status RandomBytes(void* buf, size_t n);

// The platform file's half of RandomBytes (getrandom, BCryptGenRandom);
// callers use RandomBytes.
Status SystemRandomBytes(void* buf, size_t n);

// `digits` lower-case hexadecimal digits (4 random bits each).
Result<std::string> RandomHex(size_t digits);

// A random (version 4, RFC 4122 variant) UUID in its 36-character
// lower-case text form, e.g. "1b4e28ba-2fa1-41d2-883f-0016d3cca427".
Result<std::string> NewUUIDv4();

// For tests: while an instance lives, RandomBytes fails with `fault` on
// every thread, as when the system's source is missing. Instances do not
// nest. REQUIRES: no other thread draws random bytes while one is made or
// destroyed.
class ScopedRandomFault {
 public:
  explicit ScopedRandomFault(Error fault);
  ~ScopedRandomFault();
  ScopedRandomFault(const ScopedRandomFault&) = delete;
  ScopedRandomFault& operator=(const ScopedRandomFault&) = delete;

 private:
  const Error fault_;
};

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_RANDOM_H_
