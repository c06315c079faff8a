// Opening by a path of any length on POSIX, for the file module and the
// walk (both POSIX halves; nothing above platform/ includes this).
//
// openat(2) refuses a path of PATH_MAX bytes or more with ENAMETOOLONG,
// however short each of its elements is, so a file 5,000 folders deep could
// not be opened by its path. OpenAtAnyLength opens such a path in pieces:
// it cuts the path at separators into pieces shorter than PATH_MAX, opens
// each piece but the last as a folder relative to the one before (O_PATH,
// which asks for no permission on the folder itself, only to pass through
// it, as resolving the whole path does), and opens the last piece with the
// caller's flags. Links are followed, and ".." taken, where a plain open of
// the whole path would take them, since each piece is resolved by the
// kernel as that part of the path would be (the one difference: the limit
// of 40 links is counted per piece). At most two descriptors of its own are
// open at any moment.
//
// Thread contract: safe from any thread; it never changes the working
// folder.
#ifndef VORTANEXA_PLATFORM_OS_LONG_PATH_POSIX_H_
#define VORTANEXA_PLATFORM_OS_LONG_PATH_POSIX_H_

#include <limits.h>
#include <sys/types.h>

#include <cstddef>

namespace vx {

// As openat(dirfd, path, flags, mode) (dirfd AT_FDCWD: the working folder),
// for a path of any length: the descriptor, or -1 with errno set. A path
// shorter than PATH_MAX is opened in one call; a longer one, or one that
// the system calls too long, in pieces of at most `piece` bytes (longer
// only where one element is longer; tests pass small values).
int OpenAtAnyLength(int dirfd, const char* path, int flags, mode_t mode = 0,
                    size_t piece = PATH_MAX - 1);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_LONG_PATH_POSIX_H_
