// What the walk tests (file_walk_test.cc on every system,
// file_walk_posix_test.cc on Linux) write for an entry's kind in their logs
// of visits. Header-only and pure.
#ifndef VORTANEXA_TESTS_TESTLIB_WALK_LOG_H_
#define VORTANEXA_TESTS_TESTLIB_WALK_LOG_H_

#include "platform/file_walk.h"

namespace vx::testing {

// "dir", "file", "link-file" or "other".
inline const char* KindName(EntryKind k) {
  switch (k) {
    case EntryKind::kDirectory:
      return "dir";
    case EntryKind::kRegular:
      return "file";
    case EntryKind::kLinkToRegular:
      return "link-file";
    case EntryKind::kOther:
      return "other";
  }
  return "?";
}

}  // namespace vx::testing

#endif  // VORTANEXA_TESTS_TESTLIB_WALK_LOG_H_
