#include "cmd/uploader/cli.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "cmd/uploader/app.h"
#include "cmd/uploader/progress_json.h"
#include "cmd/uploader/progress_text.h"
#include "pipeline/run_report.h"
#include "platform/os/env.h"
#include "platform/os/path.h"
#include "platform/os/terminal.h"
#include "state/upload_state.h"

namespace vx {

namespace {

constexpr const char* kUsage =
    "uso: vortanexa-uploader [comando]\n"
    "\n"
    "Sem comando, abre a janela do aplicativo.\n"
    "\n"
    "Comandos:\n"
    "  upload [--resume] [--json] [--summary] [--report ARQUIVO] [--password-stdin] [--] PASTA\n"
    "        entra no servidor e envia os XMLs da PASTA\n"
    "  upload --resume [--json] [--summary] [--report ARQUIVO] [--password-stdin]\n"
    "        continua o envio pendente, na pasta dele\n"
    "  status [--json] [--server URL]\n"
    "        mostra o envio pendente, se houver, e o servidor em uso com a origem dele\n"
    "  clear             descarta o envio pendente\n"
    "  --help            mostra esta ajuda (tambem depois de cada comando)\n"
    "  --version         mostra a versao\n"
    "\n"
    "  --report ARQUIVO  grava o destino de cada XML encontrado: .csv (Excel, separado por \";\")\n"
    "                    ou .jsonl (um objeto JSON por linha)\n"
    "  --summary         com --json, acrescenta um registro final com os ignorados por motivo\n"
    "                    (--report tambem o acrescenta)\n"
    "  --server URL      (upload, status) o endereco do servidor para este comando. Vale o\n"
    "                    primeiro que houver: --server, VORTANEXA_SERVER_URL, o config.json da\n"
    "                    pasta de dados (ao lado do estado; gravado pela tela de entrada e pelo\n"
    "                    instalador) e o padrao desta versao. Use https://; http:// so para este\n"
    "                    computador (127.0.0.1, localhost, ::1). Um endereco recusado encerra o\n"
    "                    upload com 64, antes de qualquer envio; status mostra o motivo.\n"
    "  --  encerra as opcoes: o que vem depois e a pasta, mesmo que comece com \"-\".\n"
    "\n"
    "Ambiente:\n"
    "  VORTANEXA_SERVER_URL  endereco do servidor, quando nao ha --server\n"
    "  VORTANEXA_EMAIL       e-mail da conta\n"
    "  VORTANEXA_PASSWORD    senha (ou use --password-stdin, ou digite quando pedido)\n"
    "\n"
    "Saida:\n"
    "  0   tudo enviado\n"
    "  1   lotes ou arquivos com falha; o estado foi mantido (use --resume para continuar)\n"
    "  2   login recusado, ou e-mail ou senha vazios\n"
    "  3   outro envio em andamento\n"
    "  4   pasta nao encontrada, que nao e pasta ou ilegivel, ou o envio pendente e de outra "
    "pasta\n"
    "  5   o relatorio (--report) nao pode ser criado ou gravado\n"
    "  6   clear: o envio pendente nao pode ser descartado\n"
    "  64  uso incorreto\n";

constexpr const char* kCredentialsRequired = "Email e senha sao obrigatorios";

int Usage(const std::string& problem) {
  fprintf(stderr, "vortanexa-uploader: %s\n\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

int Help() {
  printf("%s", kUsage);
  return kExitOK;
}

int Problem(int status, const std::string& message) {
  fprintf(stderr, "vortanexa-uploader: %s\n", message.c_str());
  return status;
}

bool IsHelp(const std::string& a) { return a == "--help" || a == "-h"; }

// The server's address for a command; says what config.json passed over.
ServerSetting CommandServer(const std::optional<std::string>& given) {
  ServerSetting s = ServerSettingFromProcess(given);
  for (const std::string& note : s.notes) fprintf(stderr, "vortanexa-uploader: %s\n", note.c_str());
  return s;
}

// `args[*i]` is --server or --server=URL: its value, `*i` moved past it.
Result<std::string> ServerOption(const std::vector<std::string>& args, size_t* i) {
  const std::string& a = args[*i];
  if (a != "--server") return a.substr(9);
  if (*i + 1 == args.size()) return Fail(Error::New("--server precisa do endereco do servidor"));
  return args[++*i];
}

bool IsServerOption(const std::string& a) { return a == "--server" || a.starts_with("--server="); }

// An argument as a message may name it: without a value given with it
// ("--password=..."), which may be secret.
std::string NameOnly(const std::string& arg) { return arg.substr(0, arg.find('=')); }

// Receives the run's progress: JSON lines on stdout with --json, a live
// line on a terminal otherwise. Remembers the final record.
class CliShell : public ShellContext {
 public:
  CliShell(bool json, bool live) : json_(json), live_(live) {}

  void Emit(const std::string&, const std::string&) override {}

  void Progress(const PipelineProgress& p) override {
    MutexLock l(&mu_);
    if (json_) {
      fprintf(stdout, "%s\n", ProgressJSON(p).c_str());
      fflush(stdout);
    }
    if (live_) {
      // The rate counts only what is sent after the scan: files that a
      // continued session had already sent are counted during the scan.
      if (p.ScanDone) rate_.Add(SendRate::Clock::now(), p.FilesSent);
      fprintf(stderr, "\r%s   ", LiveLine(p, rate_.PerSecond()).c_str());
      if (p.Done) fprintf(stderr, "\n");
      fflush(stderr);
    }
    if (p.Done) final_ = p;
  }

  Result<std::string> SelectFolder(const std::string&) override {
    return Fail(Error::New("dialogo de pasta indisponivel na linha de comando"));
  }

  std::optional<PipelineProgress> final() {
    MutexLock l(&mu_);
    return final_;
  }

 private:
  const bool json_;
  const bool live_;
  Mutex mu_;
  SendRate rate_ GUARDED_BY(mu_);
  std::optional<PipelineProgress> final_ GUARDED_BY(mu_);
};

std::string Env(const char* name) { return GetEnv(name).value_or(""); }

struct UploadArgs {
  bool resume = false;
  bool json = false;
  bool summary = false;
  std::optional<std::string> report;
  std::optional<std::string> server;
  bool passwordStdin = false;
  bool help = false;
  std::optional<std::string> folder;
};

// Options first; "--" ends them, so a folder may start with "-".
Result<UploadArgs> ParseUpload(const std::vector<std::string>& args) {
  UploadArgs out;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && (a == "--report" || a.starts_with("--report="))) {
      if (a == "--report" && i + 1 == args.size()) {
        return Fail(Error::New("--report precisa do nome do arquivo"));
      }
      out.report = a == "--report" ? args[++i] : a.substr(9);
      if (!RunReport::FormatOf(*out.report)) {
        return Fail(Error::New("o relatorio deve terminar em .csv ou .jsonl: " + *out.report));
      }
    } else if (options && IsServerOption(a)) {
      Result<std::string> server = ServerOption(args, &i);
      if (!server) return Fail(server.error());
      out.server = *server;
    } else if (options && a == "--summary") {
      out.summary = true;
    } else if (options && a == "--") {
      options = false;
    } else if (options && IsHelp(a)) {
      out.help = true;
    } else if (options && a == "--resume") {
      out.resume = true;
    } else if (options && a == "--json") {
      out.json = true;
    } else if (options && a == "--password-stdin") {
      out.passwordStdin = true;
    } else if (options && a.size() > 1 && a[0] == '-') {
      return Fail(Error::New("opcao desconhecida: " + NameOnly(a)));
    } else if (!out.folder) {
      out.folder = a;
    } else {
      return Fail(Error::New("informe uma unica pasta"));
    }
  }
  return out;
}

int Upload(const std::vector<std::string>& rawArgs) {
  Result<UploadArgs> parsed = ParseUpload(rawArgs);
  if (!parsed) return Usage(parsed.error().message());
  const UploadArgs& args = *parsed;
  if (args.help) return Help();

  // A refused address stops the command before anything is asked or sent.
  ServerSetting server = CommandServer(args.server);
  if (!server.url) return Problem(kExitUsage, server.url.error().message());
  App app(std::move(server), DefaultStatePath());

  // The folder: the one given, made absolute so that a continued run finds
  // it again from anywhere; under --resume without one, the pending
  // session's own. A pending session of another folder is never continued
  // with this one: its names would be taken as sent here.
  std::string folder;
  if (args.folder) {
    Result<std::string> abs = AbsolutePath(*args.folder);
    if (!abs) return Usage("informe a pasta a enviar");
    folder = *abs;
  }
  if (args.resume) {
    ResumeInfo pending = app.CheckResume();
    if (!pending.LoadError.empty()) {
      fprintf(stderr, "vortanexa-uploader: %s\n", pending.LoadError.c_str());
    }
    if (pending.HasPending && !args.folder) {
      folder = pending.Folder;
    } else if (pending.HasPending) {
      Result<std::string> pendingAbs = AbsolutePath(pending.Folder);
      if (!pendingAbs || *pendingAbs != folder) {
        return Problem(kExitFolder,
                       StrFormat("o envio pendente e da pasta %s, nao desta; use 'upload --resume' "
                                 "sem pasta para continua-lo, ou 'clear' para descarta-lo",
                                 pending.Folder.c_str()));
      }
    }
  }
  if (folder.empty()) return Usage("informe a pasta a enviar");

  // Credentials, trimmed and checked as the page does, before any request.
  const bool tty = IsTerminal(StdStream::kIn);
  std::string email = Env("VORTANEXA_EMAIL");
  if (email.empty()) {
    if (!tty || args.passwordStdin) return Usage("defina VORTANEXA_EMAIL com o e-mail da conta");
    fprintf(stderr, "Email: ");
    fflush(stderr);
    ReadLine(&email);
  }
  email = std::string(TrimSpace(email));
  std::string password = Env("VORTANEXA_PASSWORD");
  if (password.empty()) {
    if (args.passwordStdin) {
      ReadLine(&password);
    } else if (tty) {
      ReadHidden("Senha: ", &password);
    } else {
      return Usage("defina VORTANEXA_PASSWORD, use --password-stdin ou rode em um terminal");
    }
  }
  if (email.empty() || password.empty()) return Problem(kExitLoginFailed, kCredentialsRequired);

  // The report is created before signing in, so that a name that cannot be
  // written stops the command before anything is sent.
  std::unique_ptr<RunReport> report;
  if (args.report) {
    Result<std::unique_ptr<RunReport>> created = RunReport::Create(*args.report, folder);
    if (!created) return Problem(kExitReport, created.error().message());
    report = std::move(*created);
  }

  CliShell shell(args.json, !args.json && IsTerminal(StdStream::kErr));
  app.startup(&shell);
  Status st = app.Login(email, password);
  std::fill(password.begin(), password.end(), '\0');
  if (!st) return Problem(kExitLoginFailed, st.error().message());

  const auto started = std::chrono::steady_clock::now();
  IgnoredBreakdown ignored;
  const Result<RunEnd> ended =
      app.runProcess(folder, args.resume, RunExtras{report.get(), &ignored});
  if (!ended) return Problem(kExitBatchesFailed, ended.error().message());
  const RunEnd end = *ended;
  const std::optional<PipelineProgress> last = shell.final();
  if (!last) return Problem(kExitBatchesFailed, "o envio terminou sem registro final");
  const bool ran = last->ScannedXMLs > 0 || last->BatchesSent > 0;
  // A run that never started has nothing to report: its report is dropped.
  std::optional<Error> reportError;
  if (report && (end == RunEnd::kFinished || ran)) {
    if (Status committed = report->Commit(); !committed) reportError = committed.error();
  }
  if (!args.json && (end == RunEnd::kFinished || ran)) {
    printf("%s\n%s", SummaryLine(*last, std::chrono::steady_clock::now() - started).c_str(),
           IgnoredText(ignored).c_str());
    if (report && !reportError) {
      printf("Relatorio: %s (%s linhas)\n", report->path().c_str(),
             GroupedCount(report->rows()).c_str());
    }
    fflush(stdout);
  }
  if (args.json && (args.summary || report) && (end == RunEnd::kFinished || ran)) {
    const std::string* path = report && !reportError ? &report->path() : nullptr;
    printf("%s\n", SummaryRecordJSON(ignored, path).c_str());
    fflush(stdout);
  }
  // A report that could not be written is said first; the run's own
  // status, when it has one, still wins over the report's.
  if (reportError) Problem(kExitReport, reportError->message());
  switch (end) {
    case RunEnd::kBusy:
      return Problem(kExitBusy, last->ErrorMsg);
    case RunEnd::kFolderFailed:
      return Problem(kExitFolder, last->ErrorMsg);
    case RunEnd::kFinished:
      break;
  }
  if (!last->ErrorMsg.empty()) return Problem(kExitBatchesFailed, last->ErrorMsg);
  if (last->Errors > 0) {
    return Problem(kExitBatchesFailed,
                   StrFormat("%lld lote(s) com falha; o estado foi mantido, use --resume para "
                             "continuar",
                             static_cast<long long>(last->Errors)));
  }
  if (last->FilesFailed > 0) {
    return Problem(kExitBatchesFailed,
                   StrFormat("%lld arquivo(s) com falha; o estado foi mantido, use --resume para "
                             "continuar",
                             static_cast<long long>(last->FilesFailed)));
  }
  return reportError ? kExitReport : kExitOK;
}

int Status_(const std::vector<std::string>& args) {
  bool json = false;
  std::optional<std::string> given;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (IsHelp(a)) return Help();
    if (a == "--json") {
      json = true;
    } else if (IsServerOption(a)) {
      Result<std::string> server = ServerOption(args, &i);
      if (!server) return Usage(server.error().message());
      given = *server;
    } else {
      return Usage("argumento desconhecido: " + NameOnly(a));
    }
  }
  ServerSetting server = CommandServer(given);
  const std::string serverLine =
      server.url ? StrFormat("Servidor: %s (origem: %s)\n", server.url->c_str(),
                             SourceText(server).c_str())
                 : "Servidor recusado: " + server.url.error().message() + "\n";
  App app(std::move(server), DefaultStatePath());
  ResumeInfo info = app.CheckResume();
  // A file that is there but was not taken counts as no session; says why.
  if (!info.LoadError.empty()) fprintf(stderr, "vortanexa-uploader: %s\n", info.LoadError.c_str());
  // --json keeps its record as it is: scripts read its keys.
  if (json) {
    printf("%s\n", info.ToJSON().c_str());
  } else {
    printf("%s%s", StatusText(info).c_str(), serverLine.c_str());
  }
  return kExitOK;
}

int Clear(const std::vector<std::string>& args) {
  if (!args.empty() && IsHelp(args[0])) return Help();
  if (!args.empty()) return Usage("argumento desconhecido: " + NameOnly(args[0]));
  App app(ServerSettingFromProcess(std::nullopt), DefaultStatePath());
  if (Status st = app.ClearResume(); !st) return Problem(kExitClearFailed, st.error().message());
  return kExitOK;
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  if (argc < 2) return Usage("informe um comando");
  std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (IsHelp(cmd) || cmd == "help") return Help();
  if (cmd == "--version") {
    printf("vortanexa-uploader %s\n", VX_VERSION);
    return kExitOK;
  }
  if (cmd == "upload") return Upload(rest);
  if (cmd == "status") return Status_(rest);
  if (cmd == "clear") return Clear(rest);
  return Usage("comando desconhecido: " + NameOnly(cmd));
}

}  // namespace vx
