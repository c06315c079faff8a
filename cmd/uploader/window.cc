/*
 * Runs the app in a WebView window. It builds App from the process's server setting and the
 * default state path, creates the shell, binds each page operation to an App method, and runs the
 * shell until it closes. App reaches the shell only through ShellAdapter, which is made in the
 * startup callback and forwards events and the folder dialog. Every exit goes through End, which
 * reports a failure, flushes the output and ends the process at once.
 */
#include "cmd/uploader/window.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "cmd/uploader/app.h"
#include "platform/shell/webview.h"
#include "state/upload_state.h"

namespace vx {
namespace {

// Lets App reach the shell: events and the folder dialog.
class ShellAdapter : public ShellContext {
 public:
  explicit ShellAdapter(WebViewShell* shell) : shell_(shell) {}
  void Emit(const std::string& event, const std::string& payloadJSON) override {
    IgnoreError(shell_->Emit(event, payloadJSON),
                "the app's payloads are JSON texts: Emit refuses only others");
  }
  Result<std::string> SelectFolder(const std::string& title) override {
    return shell_->SelectFolder(title);
  }

 private:
  WebViewShell* const shell_;
};

// _Exit skips destructors and atexit handlers, so every output stream is flushed by hand first; a
// failed status gives exit code 1 after the report.
[[noreturn]] void End(const Status& st, const std::function<void(const std::string&)>& report) {
  if (!st) report(st.error().message());
  std::fflush(nullptr);
  // Closing the window ends the program at once, runs included.
  std::_Exit(st ? 0 : 1);
}

}  // namespace

void RunAppWindow(bool automation, const std::function<void(const std::string&)>& report) {
  App app(ServerSettingFromProcess(std::nullopt), DefaultStatePath());
  std::unique_ptr<ShellAdapter> adapter;

  ShellOptions opts;
  opts.window.title = kWindowTitle;
  opts.window.width = kWindowWidth;
  opts.window.height = kWindowHeight;
  opts.appId = kAppId;
  opts.files = FrontendFiles();
  opts.automation = automation;
  opts.startup = [&](WebViewShell& shell) {
    // The adapter is owned by this function rather than by the callback, because App keeps only
    // its raw pointer; since End never returns, the adapter outlives every use of that pointer.
    adapter = std::make_unique<ShellAdapter>(&shell);
    app.startup(adapter.get());
  };

  Result<std::unique_ptr<WebViewShell>> shell = NewWebViewShell(std::move(opts));
  // A shell that cannot be made is reported, and the process exits with status 1.
  if (!shell) End(Fail(shell.error()), report);
  WebViewShell& sh = **shell;
  auto bind = [&sh](std::string_view name, Operation op) {
    IgnoreError(sh.Bind(name, std::move(op)), "each of AppOperations() once: Bind fails for none");
  };
  // Arguments arrive already checked against each operation's arity and types.
  bind("Login", [&](const nlohmann::json& args, CallCompletion done) {
    done.Answer(app.Login(args[0].get<std::string>(), args[1].get<std::string>()));
  });
  bind("CheckResume", [&](const nlohmann::json&, CallCompletion done) {
    done.Resolve(app.CheckResume().ToJSON());
  });
  bind("SelectFolder",
       [&](const nlohmann::json&, CallCompletion done) { done.AnswerText(app.SelectFolder()); });
  bind("StartProcess", [&](const nlohmann::json& args, CallCompletion done) {
    // The call resolves with JSON null once StartProcess returns; the page gets no result from it.
    app.StartProcess(args[0].get<std::string>(), args[1].get<bool>());
    done.Resolve("null");
  });
  bind("ClearResume",
       [&](const nlohmann::json&, CallCompletion done) { done.Answer(app.ClearResume()); });
  bind("ServerInfo", [&](const nlohmann::json&, CallCompletion done) {
    done.Resolve(app.ServerInfo().ToJSON());
  });
  bind("SetServer", [&](const nlohmann::json& args, CallCompletion done) {
    // A refused address rejects the call with the error's message; success resolves with the new
    // details as JSON.
    Result<ServerDetails> set = app.SetServer(args[0].get<std::string>());
    if (set) {
      done.Resolve(set->ToJSON());
    } else {
      done.Reject(set.error().message());
    }
  });
  // Run's status becomes the exit code: 0 on success, or 1 after the report.
  End(sh.Run(), report);
}

}  // namespace vx
