// The POSIX half of the random source: getrandom(2).
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "platform/os/random.h"

namespace vx {

Status SystemRandomBytes(void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Wrap("erro ao obter bytes aleatorios: %w", Error::FromErrno(errno)));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

}  // namespace vx
