// Core dumps off: a process that turned them off and then crashes leaves no
// core, where the same crash without it does. Each crash happens in a child
// of its own, in a folder of its own, with the core size limit raised as far
// as it goes, so that only DisableCoreDumps stands in the core's way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os/process.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

struct Crash {
  std::string seen;  // what the child saw before it crashed
  bool signalled = false;
  bool core = false;  // the kernel says it wrote a core
  int files = 0;      // files the crash left in the child's folder
};

// In a child: raises the core limit, calls DisableCoreDumps when `disable`,
// tells the dumpable flag and the core limit, then dies of SIGQUIT (whose
// default action is a core dump; no sanitizer catches it).
Crash CrashChild(bool disable) {
  testing::TempDir dir;
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (chdir(dir.path().c_str()) != 0) _exit(2);
    rlimit lim;
    getrlimit(RLIMIT_CORE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_CORE, &lim);
    const bool ok = !disable || DisableCoreDumps().has_value();
    getrlimit(RLIMIT_CORE, &lim);
    char buf[128];
    const int n = snprintf(buf, sizeof buf, "ok %d dumpable %d core limit %s", ok,
                           prctl(PR_GET_DUMPABLE, 0, 0, 0, 0),
                           lim.rlim_cur == 0 && lim.rlim_max == 0 ? "0/0" : "above 0");
    if (write(fds[1], buf, static_cast<size_t>(n)) != n) _exit(3);
    close(fds[1]);
    signal(SIGQUIT, SIG_DFL);
    raise(SIGQUIT);
    _exit(4);
  }
  close(fds[1]);
  Crash out;
  char buf[128];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.seen.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  out.signalled = WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT;
  out.core = WIFSIGNALED(status) && WCOREDUMP(status);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++out.files;
  }
  return out;
}

TEST(DisableCoreDumps, ACrashLeavesNoCore) {
  const Crash off = CrashChild(true);
  EXPECT_EQ(off.seen, "ok 1 dumpable 0 core limit 0/0");
  EXPECT_TRUE(off.signalled);
  EXPECT_FALSE(off.core) << "the kernel wrote a core of a process that turned them off";
  EXPECT_EQ(off.files, 0);

  // The control: the same crash without the call. Where it makes no core
  // either, the case above shows nothing.
  const Crash on = CrashChild(false);
  EXPECT_EQ(on.seen.substr(0, 15), "ok 1 dumpable 1");
  EXPECT_TRUE(on.signalled);
  if (!on.core) {
    std::string pattern;
    std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
    GTEST_SKIP() << "this system writes no core even without the call (core_pattern \""
                 << pattern << "\", core limit " << on.seen.substr(16)
                 << "): that none is written with it proves little";
  }
}

}  // namespace
}  // namespace vx
