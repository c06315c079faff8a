// vx-shell-harness: the real window and page of the uploader, with stand-in
// operations bound under the seven names, for driving the bridge in a real
// web view before (and apart from) the App object.
//
//   Login(email, password)  resolves null for the password "certa"; otherwise
//                           rejects with "falha: " + email. The e-mail
//                           "espera@teste" first takes a permit that the
//                           e-mail "libera@teste" gives (waiting up to 10 s),
//                           so such a pair resolves only when calls run
//                           concurrently.
//   CheckResume()           resolves a fixed ResumeInfo record, or rejects
//                           when the startup hook had not run first.
//   SelectFolder()          the real folder dialog, "Selecione a pasta com XMLs".
//   StartProcess(f, r)      resolves null at once, then emits kEvents
//                           "process:progress" events {seq, folder, resume,
//                           done} from its own thread, with one "other:event"
//                           after the first.
//   ClearResume()           resolves null.
//   ServerInfo()            resolves a fixed record of the server's address.
//   SetServer(url)          resolves that record with `url` as its server.
//
// Arguments: --automation (let WebDriver drive it), --expose=NAME (offer the
// page one more operation that nothing serves).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "platform/shell/webview.h"

namespace {

using nlohmann::json;

constexpr int kEvents = 300;

// Part of the record on purpose: quotes, backslashes, a line separator and
// markup must all survive the trip.
constexpr const char* kResumeInfo =
    R"({"has_pending":true,"folder":"C:\\XMLs\\\"aspas\" </script> \u2028 fim",)"
    R"("batches_sent":3,"batches_total":0,"total_xml":4500})";

constexpr const char* kServerInfo =
    R"({"server":"https://api.exemplo.com.br","source":"default",)"
    R"("origin":"padrao desta versao","error":"","warning":""})";

struct Gate {
  vx::Mutex mu;
  vx::CondVar cv{&mu};
  int permits GUARDED_BY(mu) = 0;
};

}  // namespace

int main(int argc, char** argv) {
  vx::ShellOptions options;
  options.window = {"Vortanexa - Envio de XMLs", 500, 650, true, true};
  options.files = vx::FrontendFiles();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == vx::kAutomationFlag) {
      options.automation = true;
    } else if (arg.starts_with("--expose=")) {
      options.operations.push_back({std::string(arg.substr(9)), {}});
    }
  }
  static std::atomic<bool> startupRan{false};
  options.startup = [](vx::WebViewShell&) { startupRan = true; };

  auto created = vx::NewWebViewShell(std::move(options));
  if (!created) {
    std::fprintf(stderr, "vx-shell-harness: %s\n", created.error().message().c_str());
    return 1;
  }
  vx::WebViewShell* shell = created->get();
  static Gate gate;

  vx::Operation login = [](const json& args, vx::CallCompletion done) {
    const std::string& email = args[0].get_ref<const std::string&>();
    if (email == "libera@teste") {
      {
        vx::MutexLock l(&gate.mu);
        ++gate.permits;
      }
      gate.cv.SignalAll();
    } else if (email == "espera@teste") {
      vx::MutexLock l(&gate.mu);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (gate.permits == 0) {
        if (!gate.cv.WaitUntil(deadline)) {
          done.Reject("as chamadas nao correm ao mesmo tempo");
          return;
        }
      }
      --gate.permits;
    }
    if (args[1] == "certa") {
      done.Resolve("null");
    } else {
      done.Reject("falha: " + email);
    }
  };
  vx::Operation checkResume = [](const json&, vx::CallCompletion done) {
    if (!startupRan) {
      done.Reject("startup nao executado");
    } else {
      done.Resolve(kResumeInfo);
    }
  };
  vx::Operation selectFolder = [shell](const json&, vx::CallCompletion done) {
    done.AnswerText(shell->SelectFolder("Selecione a pasta com XMLs"));
  };
  vx::Operation startProcess = [shell](const json& args, vx::CallCompletion done) {
    json folder = args[0], resume = args[1];
    done.Resolve("null");
    for (int i = 0; i < kEvents; ++i) {
      json p = {{"seq", i}, {"folder", folder}, {"resume", resume}, {"done", i == kEvents - 1}};
      vx::IgnoreError(shell->Emit("process:progress", p.dump()), "a JSON text made here");
      if (i == 0) vx::IgnoreError(shell->Emit("other:event", "\"outro\""), "a JSON text");
    }
  };
  vx::Operation clearResume = [](const json&, vx::CallCompletion done) { done.Resolve("null"); };
  vx::Operation serverInfo = [](const json&, vx::CallCompletion done) { done.Resolve(kServerInfo); };
  vx::Operation setServer = [](const json& args, vx::CallCompletion done) {
    nlohmann::ordered_json info = nlohmann::ordered_json::parse(kServerInfo);
    info["server"] = args[0];
    info["source"] = "config";
    done.Resolve(info.dump());
  };
  const std::pair<const char*, vx::Operation> ops[] = {
      {"Login", login},
      {"CheckResume", checkResume},
      {"SelectFolder", selectFolder},
      {"StartProcess", startProcess},
      {"ClearResume", clearResume},
      {"ServerInfo", serverInfo},
      {"SetServer", setServer},
  };
  for (const auto& [name, op] : ops) {
    if (auto bound = shell->Bind(name, op); !bound) {
      std::fprintf(stderr, "vx-shell-harness: %s\n", bound.error().message().c_str());
      return 1;
    }
  }

  auto ran = shell->Run();
  std::fflush(nullptr);
  // Operations may still be running; end at once, as the product does.
  _exit(ran ? 0 : 1);
}
