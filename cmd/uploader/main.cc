// The executable's entry: with a command, the command line; without one,
// the window. Both drive the same App.
#include <cstdio>
#include <string>

#include "base/heap.h"
#include "cmd/uploader/cli.h"
#include "cmd/uploader/window.h"
#include "platform/os/process.h"
#include "platform/shell/webview.h"

namespace {

void ReportToStderr(const std::string& message) {
  std::fprintf(stderr, "vortanexa-uploader: %s\n", message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything holds a secret.
  vx::IgnoreError(vx::DisableCoreDumps(), "a failure leaves the system's defaults");
  vx::ConfigureHeap();
  if (argc == 2 && argv[1] == vx::kAutomationFlag) vx::RunAppWindow(true, ReportToStderr);
  if (argc > 1) return vx::RunCommandLine(argc, argv);
  vx::RunAppWindow(false, ReportToStderr);
}
