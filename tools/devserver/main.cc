// vortanexa-devserver: the development processing server as a program.
// See UsageText() in cli.cc and docs/devserver.md.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <span>
#include <string>
#include <string_view>

#include "tools/devserver/cli.h"
#include "tools/devserver/devserver.h"

namespace {

constexpr int kExitUsage = 64;

std::string NewStoreDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vortanexa-devserver-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, so every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto cl = vx::devserver::ParseCommandLine(
      std::span<const char* const>(const_cast<const char* const*>(argv) + 1, argc - 1));
  if (!cl) {
    fprintf(stderr, "vortanexa-devserver: %s\nTry 'vortanexa-devserver --help'.\n",
            cl.error().message().c_str());
    return kExitUsage;
  }
  if (cl->help) {
    fputs(vx::devserver::UsageText().c_str(), stdout);
    return 0;
  }
  vx::devserver::Options options = std::move(cl->options);
  if (options.storeDir.empty()) {
    options.storeDir = NewStoreDir();
    if (options.storeDir.empty()) {
      perror("vortanexa-devserver: cannot create a store folder");
      return 1;
    }
  }
  if (!cl->quiet) {
    options.log = [](std::string_view line) {
      fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
  }
  if (options.accounts.empty()) {
    fputs("vortanexa-devserver: warning: no --account given; every sign-in fails\n", stderr);
  }
  std::string store = options.storeDir;

  vx::devserver::DevServer server(std::move(options));
  auto port = server.Start();
  if (!port) {
    fprintf(stderr, "vortanexa-devserver: %s\n", port.error().message().c_str());
    return 1;
  }
  printf("%s\n", server.URL().c_str());
  fflush(stdout);
  fprintf(stderr, "store: %s\n", store.c_str());

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.Stop();
  return 0;
}
