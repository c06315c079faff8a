// The pipeline's cases that need POSIX permissions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/pipeline_fixture.h"

namespace vx {
namespace {

using namespace pipetest;

// A folder that exists but cannot be listed ends the run like a missing one,
// with the system's reason, and keeps the pending state.
TEST_F(PipelineTest, UnlistableFolderEndsTheRunAndKeepsTheState) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "running as root: a folder without permissions can still be listed";
  }
  const std::string unlistable = tmp_.Join("fechada");
  std::filesystem::create_directories(unlistable);
  chmod(unlistable.c_str(), 0);
  ExpectFolderFailure(unlistable, true, "");
}

}  // namespace
}  // namespace vx
