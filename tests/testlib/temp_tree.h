// File-system fixtures for tests: a temporary folder removed on
// destruction, file and folder writers, and a way to run a piece of a test
// as an unprivileged user (root ignores permissions, so a test of a denied
// folder must drop them). Not thread-safe; use from the test's own thread.
#ifndef VORTANEXA_TESTS_TESTLIB_TEMP_TREE_H_
#define VORTANEXA_TESTS_TESTLIB_TEMP_TREE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx::testing {

// A fresh folder under the temporary folder (platform/os/env.h), mode 0755,
// removed with all its content (whatever the permissions left inside) when
// destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + the separator + rel, each '/' of rel made the system's
  // separator ('\' on Windows), so tests write relative paths one way.
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

// Creates `path` and any missing parents (mode 0755). Aborts the test
// program on failure.
void MakeDirs(const std::string& path);

// Writes `content` to `path` (mode 0644), creating missing parent folders.
// Aborts the test program on failure.
void WriteFile(const std::string& path, std::string_view content);

// Runs `fn` in a child process whose user and group are 65534 when this
// process is root (unchanged otherwise) and returns the text that `fn`
// returned. nullopt, with the reason in *why, when the child could not
// drop its privileges or did not finish normally, and always on Windows.
std::optional<std::string> RunUnprivileged(const std::function<std::string()>& fn,
                                           std::string* why);

}  // namespace vx::testing

#endif  // VORTANEXA_TESTS_TESTLIB_TEMP_TREE_H_
