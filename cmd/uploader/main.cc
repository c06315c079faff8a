// The executable's entry: with a command, the command line; without one,
// the window. Both drive the same App.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/heap.h"
#include "cmd/uploader/app.h"
#include "cmd/uploader/cli.h"
#include "platform/webview.h"
#include "state/upload_state.h"

namespace vx {
namespace {

constexpr const char* kWindowTitle = "Vortanexa - Envio de XMLs";
// The installed name of the program, its desktop entry and its icon
// (packaging/linux/vortanexa-uploader.desktop).
constexpr const char* kAppId = "vortanexa-uploader";

// Lets App reach the shell: events and the folder dialog.
class ShellAdapter : public ShellContext {
 public:
  explicit ShellAdapter(WebViewShell* shell) : shell_(shell) {}
  void Emit(const std::string& event, const std::string& payloadJSON) override {
    (void)shell_->Emit(event, payloadJSON);
  }
  Result<std::string> SelectFolder(const std::string& title) override {
    return shell_->SelectFolder(title);
  }

 private:
  WebViewShell* const shell_;
};

int RunWindow(bool automation) {
  App app(ServerBaseURLFromEnv(), DefaultStatePath());
  std::unique_ptr<ShellAdapter> adapter;

  ShellOptions opts;
  opts.window.title = kWindowTitle;
  opts.window.width = 500;
  opts.window.height = 650;
  opts.appId = kAppId;
  opts.files = FrontendFiles();
  opts.automation = automation;
  opts.startup = [&](WebViewShell& shell) {
    adapter = std::make_unique<ShellAdapter>(&shell);
    app.startup(adapter.get());
  };

  Result<std::unique_ptr<WebViewShell>> shell = NewWebViewShell(std::move(opts));
  if (!shell) {
    fprintf(stderr, "vortanexa-uploader: %s\n", shell.error().message().c_str());
    return 1;
  }
  WebViewShell& sh = **shell;
  // Arguments arrive already checked against each operation's arity and types.
  (void)sh.Bind("Login", [&](const nlohmann::json& args, CallCompletion done) {
    done.Answer(app.Login(args[0].get<std::string>(), args[1].get<std::string>()));
  });
  (void)sh.Bind("CheckResume", [&](const nlohmann::json&, CallCompletion done) {
    done.Resolve(app.CheckResume().ToJSON());
  });
  (void)sh.Bind("SelectFolder", [&](const nlohmann::json&, CallCompletion done) {
    done.AnswerText(app.SelectFolder());
  });
  (void)sh.Bind("StartProcess", [&](const nlohmann::json& args, CallCompletion done) {
    app.StartProcess(args[0].get<std::string>(), args[1].get<bool>());
    done.Resolve("null");
  });
  (void)sh.Bind("ClearResume", [&](const nlohmann::json&, CallCompletion done) {
    app.ClearResume();
    done.Resolve("null");
  });

  Status st = sh.Run();
  if (!st) fprintf(stderr, "vortanexa-uploader: %s\n", st.error().message().c_str());
  fflush(stderr);
  // Closing the window ends the program at once, runs included.
  _exit(st ? 0 : 1);
}

}  // namespace
}  // namespace vx

int main(int argc, char** argv) {
  vx::ConfigureHeap();
  if (argc == 2 && argv[1] == vx::kAutomationFlag) return vx::RunWindow(true);
  if (argc > 1) return vx::RunCommandLine(argc, argv);
  return vx::RunWindow(false);
}
