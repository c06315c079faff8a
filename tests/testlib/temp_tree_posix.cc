// The POSIX half of the test fixtures: mkdtemp, nftw, fork.
#include "tests/testlib/temp_tree.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vx::testing {

namespace {

[[noreturn]] void Die(const char* what, const std::string& path) {
  fprintf(stderr, "temp_tree: %s %s: %s\n", what, path.c_str(), strerror(errno));
  abort();
}

int OpenUp(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vx-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp", tmpl);
  if (chmod(tmpl.c_str(), 0755) != 0) Die("chmod", tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Pre-order pass first, so folders left without permissions can be read.
  nftw(path_.c_str(), OpenUp, 16, FTW_PHYS);
  nftw(path_.c_str(), RemoveOne, 16, FTW_PHYS | FTW_DEPTH);
}

std::optional<std::string> RunUnprivileged(const std::function<std::string()>& fn,
                                           std::string* why) {
  int fds[2];
  if (pipe(fds) != 0) {
    *why = "pipe failed";
    return std::nullopt;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    *why = "fork failed";
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0) {
      const uid_t nobody = 65534;
      if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0 ||
          geteuid() != nobody) {
        _exit(3);
      }
    }
    std::string out = fn();
    _exit(WriteAll(fds[1], out) ? 0 : 4);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = WIFEXITED(status) && WEXITSTATUS(status) == 3 ? "could not drop to user 65534"
                                                         : "child did not finish normally";
    return std::nullopt;
  }
  return out;
}

}  // namespace vx::testing
