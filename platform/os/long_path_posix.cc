// OpenAtAnyLength cuts the path at separators into pieces shorter than
// PATH_MAX, opens each piece but the last as a folder relative to the one
// before (O_PATH, which asks for no permission on the folder itself, only to
// pass through it, as resolving the whole path does), and opens the last
// piece with the caller's flags. Each piece is resolved by the kernel as that
// part of the whole path would be.
#include "platform/os/long_path_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace vx {
namespace {

// Closes `fd` when it is one of ours, keeping errno.
void CloseOwned(int fd) {
  if (fd < 0) return;
  const int saved = errno;
  close(fd);
  errno = saved;
}

}  // namespace

int OpenAtAnyLength(int dirfd, const char* path, int flags, mode_t mode, size_t piece) {
  std::string_view rest(path);
  if (rest.size() < PATH_MAX && piece >= PATH_MAX - 1) {
    const int fd = openat(dirfd, path, flags, mode);
    if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  }
  if (piece == 0) piece = 1;
  int base = dirfd;
  int owned = -1;  // `base` when it is ours to close
  if (!rest.empty() && rest.front() == '/') {
    owned = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (owned < 0) return -1;
    base = owned;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) rest = ".";
  }
  std::string text;
  for (;;) {
    if (rest.size() <= piece) break;
    // The longest run of whole elements within `piece` bytes; one element
    // alone when it is longer.
    size_t cut = rest.substr(0, piece + 1).rfind('/');
    if (cut == std::string_view::npos || cut == 0) cut = rest.find('/');
    if (cut == std::string_view::npos) break;  // one element: the last piece
    text.assign(rest.substr(0, cut));
    size_t next = cut;
    while (next < rest.size() && rest[next] == '/') ++next;
    if (next == rest.size()) break;  // only separators follow: the last piece
    const int fd = openat(base, text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    CloseOwned(owned);
    if (fd < 0) return -1;
    owned = fd;
    base = fd;
    rest.remove_prefix(next);
  }
  text.assign(rest);
  const int fd = openat(base, text.c_str(), flags, mode);
  CloseOwned(owned);
  return fd;
}

}  // namespace vx
