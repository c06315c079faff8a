// The Windows half of the random source: BCryptGenRandom with the system's
// preferred generator.
#include <windows.h>
// after windows.h, whose types it uses
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>

#include "base/strings.h"
#include "platform/os/random.h"

namespace vx {

Status SystemRandomBytes(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    const NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      return Fail(Error::Wrap(
          "erro ao obter bytes aleatorios: %w",
          Error::New(StrFormat("BCryptGenRandom 0x%08lx", static_cast<unsigned long>(st)))));
    }
    p += chunk;
    n -= chunk;
  }
  return {};
}

}  // namespace vx
