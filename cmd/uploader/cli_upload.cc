/*
 * Implements the steps of `upload` plus the option helpers that `status` also uses. ParseUpload
 * turns the arguments into UploadArgs, ChooseFolder and ReadCredentials fill in the folder and
 * account, and RunUpload signs in and runs the App. RunUpload gives the App a CliShell, which
 * prints progress from the run's tasks under its own lock and keeps the record marked Done.
 * DecideExit then turns that final record into an exit status and its messages.
 */
#include "cmd/uploader/cli_upload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "cmd/uploader/cli.h"
#include "cmd/uploader/progress_json.h"
#include "cmd/uploader/progress_text.h"
#include "pipeline/run_report.h"
#include "platform/os/env.h"
#include "platform/os/path.h"
#include "platform/os/terminal.h"

namespace vx::cli {

namespace {

constexpr const char* kCredentialsRequired = "Email e senha sao obrigatorios";
constexpr const char* kFolderRequired = "informe a pasta a enviar";

// Receives the run's progress: JSON lines on stdout with --json, a live
// line on a terminal otherwise. Remembers the final record.
class CliShell : public ShellContext {
 public:
  // RunUpload sets `live` only when --json is off and stderr is a terminal, so it never sets both
  // flags.
  CliShell(bool json, bool live) : json_(json), live_(live) {}

  // Page events are dropped here: the command line shows only Progress records.
  void Emit(const std::string&, const std::string&) override {}

  void Progress(const PipelineProgress& p) override {
    // Records come from the run's tasks, so the lock keeps lines from different tasks from
    // interleaving.
    MutexLock l(&mu_);
    if (json_) {
      fprintf(stdout, "%s\n", ProgressJSON(p).c_str());
      fflush(stdout);
    }
    if (live_) {
      // The rate counts only what is sent after the scan: files that a
      // continued session had already sent are counted during the scan.
      if (p.ScanDone) rate_.Add(SendRate::Clock::now(), p.FilesSent);
      // The carriage return redraws the same line, and the trailing spaces cover the end of a
      // longer previous line.
      fprintf(stderr, "\r%s   ", LiveLine(p, rate_.PerSecond()).c_str());
      // The final record ends the live line, so the summary starts on a line of its own.
      if (p.Done) fprintf(stderr, "\n");
      fflush(stderr);
    }
    // RunUpload reads this record through final() after runProcess returns. Without it, the
    // command fails with exit 1.
    if (p.Done) final_ = p;
  }

  Result<std::string> SelectFolder(const std::string&) override {
    // The folder always comes from the arguments or the pending session, never from a dialog.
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

class TerminalConsole : public CredentialConsole {
 public:
  bool InputIsTerminal() override { return IsTerminal(StdStream::kIn); }
  void Prompt(const char* text) override {
    fprintf(stderr, "%s", text);
    fflush(stderr);
  }
  bool ReadLine(std::string* out) override { return vx::ReadLine(out); }
  bool ReadHidden(const char* prompt, std::string* out) override {
    return vx::ReadHidden(prompt, out);
  }
};

// An unset variable and an empty one are treated the same.
std::string Env(const char* name) { return GetEnv(name).value_or(""); }

}  // namespace

bool IsHelp(const std::string& a) { return a == "--help" || a == "-h"; }

bool IsServerOption(const std::string& a) { return a == "--server" || a.starts_with("--server="); }

Result<std::string> ServerOption(const std::vector<std::string>& args, size_t* i) {
  const std::string& a = args[*i];
  if (a != "--server") return a.substr(9);
  if (*i + 1 == args.size()) return Fail(Error::New("--server precisa do endereco do servidor"));
  // The pre-increment moves `*i` onto the value, so the caller's loop then steps past it.
  return args[++*i];
}

// "--password=abc" becomes "--password". Without an '=', find returns npos and the whole argument
// is kept.
std::string NameOnly(const std::string& arg) { return arg.substr(0, arg.find('=')); }

Result<UploadArgs> ParseUpload(const std::vector<std::string>& args) {
  UploadArgs out;
  // After "--", no argument is treated as an option, so "-data" can be a folder.
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && (a == "--report" || a.starts_with("--report="))) {
      // A bare --report as the last argument has no file name to take.
      if (a == "--report" && i + 1 == args.size()) {
        return Fail(Error::New("--report precisa do nome do arquivo"));
      }
      // "--report=" is also nine characters: "--report=out.csv" gives "out.csv".
      out.report = a == "--report" ? args[++i] : a.substr(9);
      // The extension is checked here, so a wrong one is a usage error before the run and before
      // any sign-in.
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
      // --help does not stop parsing: a later unknown option or a second folder still fails.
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

CliExit CliExit::Usage(std::string message) { return {kExitUsage, std::move(message), true}; }

CliExit CliExit::Problem(int status, std::string message) {
  return {status, std::move(message), false};
}

std::optional<CliExit> ChooseFolder(const UploadArgs& args,
                                    const std::function<ResumeInfo()>& pending,
                                    const std::function<void(const std::string&)>& note,
                                    std::string* folder) {
  // The folder is cleared first, so leaving it unset leads to the usage error below.
  folder->clear();
  if (args.folder) {
    Result<std::string> abs = AbsolutePath(*args.folder);
    // A folder that cannot be made absolute is reported with the same message as a missing folder.
    if (!abs) return CliExit::Usage(kFolderRequired);
    *folder = *abs;
  }
  if (args.resume) {
    ResumeInfo info = pending();
    if (!info.LoadError.empty()) note(info.LoadError);
    // With no folder given, the pending session's folder is used exactly as it was recorded.
    if (info.HasPending && !args.folder) {
      *folder = info.Folder;
    } else if (info.HasPending) {
      Result<std::string> pendingAbs = AbsolutePath(info.Folder);
      // Both sides are absolute before being compared. Run from /data, "xml" and a pending
      // "/data/xml" match. If the pending folder cannot be made absolute, it counts as a different
      // folder.
      if (!pendingAbs || *pendingAbs != *folder) {
        return CliExit::Problem(
            kExitFolder,
            StrFormat("o envio pendente e da pasta %s, nao desta; use 'upload --resume' "
                      "sem pasta para continua-lo, ou 'clear' para descarta-lo",
                      info.Folder.c_str()));
      }
    }
  }
  // This is reached when no folder was given and no session is pending.
  if (folder->empty()) return CliExit::Usage(kFolderRequired);
  return std::nullopt;
}

CredentialConsole& SystemConsole() {
  // A single console object serves the whole process.
  static TerminalConsole console;
  return console;
}

CredentialEnv CredentialEnvFromProcess() {
  return {Env("VORTANEXA_EMAIL"), Env("VORTANEXA_PASSWORD")};
}

std::optional<CliExit> ReadCredentials(const UploadArgs& args, const CredentialEnv& env,
                                       CredentialConsole& console, Credentials* out) {
  const bool tty = console.InputIsTerminal();
  std::string email = env.email;
  if (email.empty()) {
    // Under --password-stdin, standard input is kept for the password, so the e-mail must come
    // from the environment.
    if (!tty || args.passwordStdin) {
      return CliExit::Usage("defina VORTANEXA_EMAIL com o e-mail da conta");
    }
    console.Prompt("Email: ");
    // The read's result is not checked. An e-mail that ends up empty is refused further down.
    console.ReadLine(&email);
  }
  // Only the e-mail is trimmed; the password is kept exactly as read.
  out->email = std::string(TrimSpace(email));
  out->password = env.password;
  if (out->password.empty()) {
    if (args.passwordStdin) {
      console.ReadLine(&out->password);
    } else if (tty) {
      console.ReadHidden("Senha: ", &out->password);
    } else {
      return CliExit::Usage(
          "defina VORTANEXA_PASSWORD, use --password-stdin ou rode em um terminal");
    }
  }
  // Checked after trimming, so an e-mail of only spaces exits with 2.
  if (out->email.empty() || out->password.empty()) {
    return CliExit::Problem(kExitLoginFailed, kCredentialsRequired);
  }
  return std::nullopt;
}

std::optional<CliExit> RunUpload(App& app, const UploadArgs& args, const std::string& folder,
                                 Credentials* credentials, RunOutcome* out) {
  // The report is created before signing in, so a name that cannot be written stops the command
  // with 5 before anything is sent.
  std::unique_ptr<RunReport> report;
  if (args.report) {
    Result<std::unique_ptr<RunReport>> created = RunReport::Create(*args.report, folder);
    if (!created) return CliExit::Problem(kExitReport, created.error().message());
    report = std::move(*created);
  }

  CliShell shell(args.json, !args.json && IsTerminal(StdStream::kErr));
  // The App needs its shell before Login, so startup comes first.
  app.startup(&shell);
  Status st = app.Login(credentials->email, credentials->password);
  // The password is overwritten with NULs whether Login succeeded or not.
  std::fill(credentials->password.begin(), credentials->password.end(), '\0');
  if (!st) return CliExit::Problem(kExitLoginFailed, st.error().message());

  // The timer starts after sign-in, so the summary's duration covers only the run.
  const auto started = std::chrono::steady_clock::now();
  IgnoredBreakdown ignored;
  const Result<RunEnd> ended =
      app.runProcess(folder, args.resume, RunExtras{report.get(), &ignored});
  // runProcess fails only when the upload could not be named; that exits with 1.
  if (!ended) return CliExit::Problem(kExitBatchesFailed, ended.error().message());
  const RunEnd end = *ended;
  const std::optional<PipelineProgress> last = shell.final();
  if (!last) return CliExit::Problem(kExitBatchesFailed, "o envio terminou sem registro final");
  // A run that ended busy or on a folder failure before scanning anything has `ran` false.
  const bool ran = last->ScannedXMLs > 0 || last->BatchesSent > 0;
  // A run that never started has nothing to report: its report is dropped.
  std::optional<Error> reportError;
  // A failed commit is only recorded here. DecideExit reports it later.
  if (report && (end == RunEnd::kFinished || ran)) {
    if (Status committed = report->Commit(); !committed) reportError = committed.error();
  }
  if (!args.json && (end == RunEnd::kFinished || ran)) {
    printf("%s\n%s", SummaryLine(*last, std::chrono::steady_clock::now() - started).c_str(),
           IgnoredText(ignored).c_str());
    // The report line appears only when the report was written, with its row count grouped.
    if (report && !reportError) {
      printf("Relatorio: %s (%s linhas)\n", report->path().c_str(),
             GroupedCount(report->rows()).c_str());
    }
    fflush(stdout);
  }
  // The JSON summary record is written only with --summary or --report. Its path is null when
  // there is no written report.
  if (args.json && (args.summary || report) && (end == RunEnd::kFinished || ran)) {
    const std::string* path = report && !reportError ? &report->path() : nullptr;
    printf("%s\n", SummaryRecordJSON(ignored, path).c_str());
    fflush(stdout);
  }
  *out = RunOutcome{end, *last, reportError};
  return std::nullopt;
}

// Busy (3) and folder (4) endings win over everything else. A finished run gives 1 for an error
// message, failed batches or failed files, then 5 for a report error, otherwise 0. For example, a
// report error with 2 failed files prints the report error first, then "2 arquivo(s)...", and
// exits with 1.
ExitDecision DecideExit(const RunOutcome& outcome) {
  ExitDecision d;
  if (outcome.reportError) d.messages.push_back(outcome.reportError->message());
  const PipelineProgress& last = outcome.last;
  // Sets the status, adds the message and returns a copy of the decision built so far.
  auto fail = [&d](int status, std::string message) {
    d.status = status;
    d.messages.push_back(std::move(message));
    return d;
  };
  switch (outcome.end) {
    case RunEnd::kBusy:
      return fail(kExitBusy, last.ErrorMsg);
    case RunEnd::kFolderFailed:
      return fail(kExitFolder, last.ErrorMsg);
    case RunEnd::kFinished:
      break;
  }
  if (!last.ErrorMsg.empty()) return fail(kExitBatchesFailed, last.ErrorMsg);
  if (last.Errors > 0) {
    return fail(kExitBatchesFailed,
                StrFormat("%lld lote(s) com falha; o estado foi mantido, use --resume para "
                          "continuar",
                          static_cast<long long>(last.Errors)));
  }
  if (last.FilesFailed > 0) {
    return fail(kExitBatchesFailed,
                StrFormat("%lld arquivo(s) com falha; o estado foi mantido, use --resume para "
                          "continuar",
                          static_cast<long long>(last.FilesFailed)));
  }
  d.status = outcome.reportError ? kExitReport : kExitOK;
  return d;
}

}  // namespace vx::cli
