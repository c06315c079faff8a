#include "cmd/uploader/cli.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "cmd/uploader/app.h"
#include "state/upload_state.h"

namespace vx {

namespace {

constexpr const char* kUsage =
    "uso: vortanexa-uploader [comando]\n"
    "\n"
    "Sem comando, abre a janela do aplicativo.\n"
    "\n"
    "Comandos:\n"
    "  upload [--resume] [--json] [--password-stdin] PASTA\n"
    "        entra no servidor e envia os XMLs da PASTA\n"
    "  status [--json]   mostra o envio pendente, se houver\n"
    "  clear             descarta o envio pendente\n"
    "  --help            mostra esta ajuda\n"
    "  --version         mostra a versao\n"
    "\n"
    "Ambiente:\n"
    "  VORTANEXA_SERVER_URL  endereco do servidor (padrao " VX_DEFAULT_SERVER_URL ")\n"
    "  VORTANEXA_EMAIL       e-mail da conta\n"
    "  VORTANEXA_PASSWORD    senha (ou use --password-stdin, ou digite quando pedido)\n"
    "\n"
    "Saida: 0 sem lotes com falha; 1 com lotes com falha (use --resume para continuar);\n"
    "2 quando o login falha; 64 para uso incorreto.\n";

int Usage(const char* problem) {
  fprintf(stderr, "vortanexa-uploader: %s\n\n%s", problem, kUsage);
  return kExitUsage;
}

// Reads one line from stdin; the trailing newline (and CR) removed.
bool ReadLine(std::string* out) {
  out->clear();
  int c;
  bool any = false;
  while ((c = fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    out->push_back(static_cast<char>(c));
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return any;
}

// Asks on the terminal without echoing what is typed.
bool PromptHidden(const char* prompt, std::string* out) {
  fprintf(stderr, "%s", prompt);
  fflush(stderr);
  termios old{};
  bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  bool ok = ReadLine(out);
  if (restore) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  fprintf(stderr, "\n");
  return ok;
}

int Percent(int64_t sent, int64_t valid) {
  if (valid <= 0) return 0;
  return static_cast<int>(std::lround(100.0 * static_cast<double>(sent) / static_cast<double>(valid)));
}

// Receives the run's progress: JSON lines on stdout with --json, a live
// line on a terminal otherwise. Remembers the final record.
class CliShell : public ShellContext {
 public:
  CliShell(bool json, bool live) : json_(json), live_(live) {}

  void Emit(const std::string& event, const std::string& payload) override {
    if (event != kProgressEvent) return;
    nlohmann::json rec = nlohmann::json::parse(payload, nullptr, false);
    if (rec.is_discarded() || !rec.is_object()) return;
    MutexLock l(&mu_);
    if (json_) {
      fprintf(stdout, "%s\n", payload.c_str());
      fflush(stdout);
    }
    auto num = [&](const char* k) { return rec.value(k, int64_t{0}); };
    if (live_) {
      fprintf(stderr,
              "\rEscaneados: %lld | Validos: %lld | Ignorados: %lld | Lotes: %lld | "
              "Enviados: %lld | Erros: %lld | %d%%   ",
              static_cast<long long>(num("scanned_xmls")), static_cast<long long>(num("valid_found")),
              static_cast<long long>(num("ignored_found")), static_cast<long long>(num("batches_sent")),
              static_cast<long long>(num("files_sent")), static_cast<long long>(num("errors")),
              Percent(num("files_sent"), num("valid_found")));
      fflush(stderr);
    }
    if (rec.value("done", false)) {
      done_ = true;
      errors_ = num("errors");
      errorMsg_ = rec.value("error_msg", std::string());
      if (live_) fprintf(stderr, "\n");
    }
  }

  Result<std::string> SelectFolder(const std::string&) override {
    return Fail(Error::New("dialogo de pasta indisponivel na linha de comando"));
  }

  bool done() {
    MutexLock l(&mu_);
    return done_;
  }
  int64_t errors() {
    MutexLock l(&mu_);
    return errors_;
  }
  std::string errorMsg() {
    MutexLock l(&mu_);
    return errorMsg_;
  }

 private:
  const bool json_;
  const bool live_;
  Mutex mu_;
  bool done_ GUARDED_BY(mu_) = false;
  int64_t errors_ GUARDED_BY(mu_) = 0;
  std::string errorMsg_ GUARDED_BY(mu_);
};

int Upload(const std::vector<std::string>& args) {
  bool resume = false, json = false, passwordStdin = false;
  std::string folder;
  for (const std::string& a : args) {
    if (a == "--resume") {
      resume = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--password-stdin") {
      passwordStdin = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "--") {
      // The name only: a value given with it ("--password=...") may be secret.
      return Usage(("opcao desconhecida: " + a.substr(0, a.find('='))).c_str());
    } else if (folder.empty()) {
      folder = a;
    } else {
      return Usage("informe uma unica pasta");
    }
  }
  if (folder.empty()) return Usage("informe a pasta a enviar");

  const char* envEmail = getenv("VORTANEXA_EMAIL");
  std::string email = envEmail ? envEmail : "";
  bool tty = isatty(STDIN_FILENO);
  if (email.empty()) {
    if (!tty || passwordStdin) return Usage("defina VORTANEXA_EMAIL com o e-mail da conta");
    fprintf(stderr, "Email: ");
    fflush(stderr);
    ReadLine(&email);
  }
  std::string password;
  const char* envPassword = getenv("VORTANEXA_PASSWORD");
  if (envPassword && *envPassword) {
    password = envPassword;
  } else if (passwordStdin) {
    ReadLine(&password);
  } else if (tty) {
    PromptHidden("Senha: ", &password);
  } else {
    return Usage("defina VORTANEXA_PASSWORD, use --password-stdin ou rode em um terminal");
  }

  App app(ServerBaseURLFromEnv(), DefaultStatePath());
  CliShell shell(json, !json && isatty(STDERR_FILENO));
  app.startup(&shell);
  Status st = app.Login(email, password);
  std::fill(password.begin(), password.end(), '\0');
  if (!st) {
    fprintf(stderr, "vortanexa-uploader: %s\n", st.error().message().c_str());
    return kExitLoginFailed;
  }
  app.runProcess(folder, resume);
  if (!shell.errorMsg().empty()) {
    fprintf(stderr, "vortanexa-uploader: %s\n", shell.errorMsg().c_str());
    return kExitBatchesFailed;
  }
  if (shell.errors() > 0) {
    fprintf(stderr,
            "vortanexa-uploader: %lld lote(s) com falha; o estado foi mantido, use --resume para "
            "continuar\n",
            static_cast<long long>(shell.errors()));
    return kExitBatchesFailed;
  }
  return kExitOK;
}

int Status_(const std::vector<std::string>& args) {
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else {
      return Usage(("argumento desconhecido: " + a).c_str());
    }
  }
  App app(ServerBaseURLFromEnv(), DefaultStatePath());
  ResumeInfo info = app.CheckResume();
  if (json) {
    printf("%s\n", info.ToJSON().c_str());
  } else if (!info.HasPending) {
    printf("Nenhum envio pendente.\n");
  } else {
    printf("Envio pendente\nPasta: %s\nProgresso: %lld / %lld lotes\nXMLs validos: %lld\n",
           info.Folder.c_str(), static_cast<long long>(info.BatchesSent),
           static_cast<long long>(info.BatchesTotal), static_cast<long long>(info.TotalXML));
  }
  return kExitOK;
}

int Clear(const std::vector<std::string>& args) {
  if (!args.empty()) return Usage(("argumento desconhecido: " + args[0]).c_str());
  App app(ServerBaseURLFromEnv(), DefaultStatePath());
  app.ClearResume();
  return kExitOK;
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  if (argc < 2) return Usage("informe um comando");
  std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    printf("%s", kUsage);
    return kExitOK;
  }
  if (cmd == "--version") {
    printf("vortanexa-uploader %s\n", VX_VERSION);
    return kExitOK;
  }
  if (cmd == "upload") return Upload(rest);
  if (cmd == "status") return Status_(rest);
  if (cmd == "clear") return Clear(rest);
  return Usage(("comando desconhecido: " + cmd).c_str());
}

}  // namespace vx
