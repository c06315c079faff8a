// What the walk tests (file_walk_test.cc on every system,
// file_walk_posix_test.cc on Linux) share: the name of an entry's kind in
// their logs of visits, and a walk that checks the visits it keeps when the
// walk leaves their folder. Header-only; use from the test's own thread.
#ifndef VORTANEXA_TESTS_TESTLIB_WALK_FIXTURE_H_
#define VORTANEXA_TESTS_TESTLIB_WALK_FIXTURE_H_

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/os/file_walk.h"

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

// A visit kept until the walk leaves its folder: the entry's folder and the
// name's own pointer, and a copy of the name's text when it was visited.
struct KeptVisit {
  std::string path;
  int dirfd;
  const char* name;
  std::string nameCopy;
};

// Walks `root`, where no visit may meet an error, and keeps the visits that
// `keep` selects. At each leave, every visit kept since the previous one
// must still show its name, and goes to `check`; then they are forgotten.
// No visit may follow the last leave. Returns the number of leaves.
inline int WalkCheckingAtLeave(const std::string& root,
                               const std::function<bool(const WalkEntry&)>& keep,
                               const std::function<void(const KeptVisit&)>& check) {
  std::vector<KeptVisit> kept;
  int leaves = 0;
  WalkTree(
      root,
      [&](const std::string& path, const WalkEntry& entry, const Error* error) {
        ASSERT_EQ(error, nullptr) << path;
        if (keep(entry)) kept.push_back({path, entry.dirfd, entry.name, entry.name});
      },
      [&] {
        ++leaves;
        for (const KeptVisit& k : kept) {
          EXPECT_EQ(std::string(k.name), k.nameCopy) << k.path;
          check(k);
        }
        kept.clear();
      });
  EXPECT_TRUE(kept.empty()) << "visits after the last leave";
  return leaves;
}

}  // namespace vx::testing

#endif  // VORTANEXA_TESTS_TESTLIB_WALK_FIXTURE_H_
