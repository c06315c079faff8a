// Crash reporting off on Windows: after DisableCoreDumps the process's error
// mode keeps Windows Error Reporting out of a crash and critical-error
// dialogs away, and what was set before stays set.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/os/process.h"

namespace vx {
namespace {

TEST(DisableCoreDumps, ErrorModeKeepsCrashReportsAndDialogsAway) {
  SetErrorMode(SEM_NOOPENFILEERRORBOX);  // set before: kept
  Status st = DisableCoreDumps();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(GetErrorMode(),
            static_cast<UINT>(SEM_NOOPENFILEERRORBOX | SEM_FAILCRITICALERRORS |
                              SEM_NOGPFAULTERRORBOX));
}

}  // namespace
}  // namespace vx
