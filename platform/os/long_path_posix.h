// Opening by a path of any length on POSIX, for the file module and the
// walk (both POSIX halves; nothing above platform/ includes this). openat(2)
// refuses a path of PATH_MAX bytes or more with ENAMETOOLONG, however short
// each of its elements is; OpenAtAnyLength opens such a path all the same,
// and reaches what a plain open of the whole path would reach: links are
// followed, and ".." taken, where that open would take them (the one
// difference: the limit of 40 links is counted per piece). At most two
// descriptors of its own are open at any moment. long_path_posix.cc says
// how.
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
