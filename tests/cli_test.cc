// The steps of the command line's `upload` (cmd/uploader/cli_upload.h), each
// alone: the arguments, the folder, the credentials (a stand-in console, so
// no terminal is needed) and the exit status of a finished run. The whole
// command runs against the development server in tests/e2e/cli_e2e.py.
#include "cmd/uploader/cli_upload.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/uploader/cli.h"
#include "platform/os/path.h"

namespace vx::cli {

// For failure messages.
void PrintTo(const CliExit& e, std::ostream* os) {
  *os << "{" << e.status << ", \"" << e.message << "\"" << (e.usage ? ", usage" : "") << "}";
}

namespace {

// ---- ParseUpload ------------------------------------------------------------

// UploadArgs as one line, every field named, for comparing whole records.
std::string Describe(const UploadArgs& a) {
  std::string s;
  if (a.resume) s += " resume";
  if (a.json) s += " json";
  if (a.summary) s += " summary";
  if (a.passwordStdin) s += " password-stdin";
  if (a.help) s += " help";
  if (a.report) s += " report=" + *a.report;
  if (a.server) s += " server=" + *a.server;
  if (a.folder) s += " folder=" + *a.folder;
  return s.empty() ? "(none)" : s.substr(1);
}

TEST(ParseUpload, OptionsAndFolder) {
  struct Case {
    std::vector<std::string> args;
    const char* want;  // Describe() of the result
  } cases[] = {
      {{}, "(none)"},
      {{"notas"}, "folder=notas"},
      {{"--resume", "--json", "--summary", "--password-stdin", "notas"},
       "resume json summary password-stdin folder=notas"},
      // Options may follow the folder until "--".
      {{"notas", "--json"}, "json folder=notas"},
      {{"--help"}, "help"},
      {{"-h", "notas"}, "help folder=notas"},
      // "--" ends the options: what follows is the folder.
      {{"--", "-notas"}, "folder=-notas"},
      {{"--", "--json"}, "folder=--json"},
      {{"--json", "--", "--"}, "json folder=--"},
      // A lone "-" is a folder name, not an option.
      {{"-"}, "folder=-"},
      {{"--report", "r.csv", "notas"}, "report=r.csv folder=notas"},
      {{"--report=saida/r.JSONL", "notas"}, "report=saida/r.JSONL folder=notas"},
      // --report takes the next argument whatever it is.
      {{"--report", "--x.csv"}, "report=--x.csv"},
      {{"--server", "https://a.com.br", "notas"}, "server=https://a.com.br folder=notas"},
      {{"--server=http://127.0.0.1:8080"}, "server=http://127.0.0.1:8080"},
      {{"--server=https://a", "--server", "https://b"}, "server=https://b"},
      // Checked later, when the address is resolved: any text is taken here.
      {{"--server="}, "server="},
  };
  for (const Case& c : cases) {
    Result<UploadArgs> got = ParseUpload(c.args);
    ASSERT_TRUE(got.has_value()) << c.want << ": " << got.error().message();
    EXPECT_EQ(Describe(*got), c.want);
  }
}

TEST(ParseUpload, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      // An unknown option is named without its value, which may be secret.
      {{"--password=segredo", "notas"}, "opcao desconhecida: --password"},
      {{"--senha=a=b"}, "opcao desconhecida: --senha"},
      {{"-x"}, "opcao desconhecida: -x"},
      {{"notas", "--jsonx"}, "opcao desconhecida: --jsonx"},
      {{"a", "b"}, "informe uma unica pasta"},
      {{"--", "a", "--"}, "informe uma unica pasta"},
      {{"--report"}, "--report precisa do nome do arquivo"},
      {{"notas", "--report"}, "--report precisa do nome do arquivo"},
      {{"--report", "r.txt"}, "o relatorio deve terminar em .csv ou .jsonl: r.txt"},
      {{"--report=r"}, "o relatorio deve terminar em .csv ou .jsonl: r"},
      {{"--report="}, "o relatorio deve terminar em .csv ou .jsonl: "},
      {{"--report", "--json"}, "o relatorio deve terminar em .csv ou .jsonl: --json"},
      {{"--server"}, "--server precisa do endereco do servidor"},
      {{"notas", "--server"}, "--server precisa do endereco do servidor"},
      // After "--" nothing is an option, so it is a second folder.
      {{"notas", "--", "--server"}, "informe uma unica pasta"},
  };
  for (const Case& c : cases) {
    Result<UploadArgs> got = ParseUpload(c.args);
    ASSERT_FALSE(got.has_value()) << c.message << ": parsed as " << Describe(*got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// ---- ChooseFolder -------------------------------------------------------------

std::string Absolute(const std::string& path) {
  Result<std::string> abs = AbsolutePath(path);
  EXPECT_TRUE(abs.has_value()) << path;
  return abs.value_or("");
}

TEST(ChooseFolder, GivenPendingOrRefused) {
  const std::string notas = Absolute("notas");
  const std::string outra = Absolute("outra");
  ResumeInfo none;
  ResumeInfo pending;
  pending.HasPending = true;
  pending.Folder = notas;
  ResumeInfo unreadable;
  unreadable.LoadError = "erro ao ler o estado: quebrado";
  const CliExit noFolder = CliExit::Usage("informe a pasta a enviar");
  const std::string otherFolder =
      "o envio pendente e da pasta " + notas +
      ", nao desta; use 'upload --resume' sem pasta para continua-lo, ou 'clear' para "
      "descarta-lo";
  // clang-format off
  struct Case {
    const char* name;
    bool resume;
    std::optional<std::string> given;
    const ResumeInfo* info;  // what the state holds
    std::optional<CliExit> stop;
    std::string folder;  // when not stopped
    std::vector<std::string> notes;
  } cases[] = {
      {"given, made absolute", false, "notas", &pending, std::nullopt, notas, {}},
      {"given, written otherwise", false, "./notas/", &none, std::nullopt, notas, {}},
      {"none given", false, std::nullopt, &pending, noFolder, "", {}},
      {"empty", false, "", &none, noFolder, "", {}},
      {"resume: the pending one", true, std::nullopt, &pending, std::nullopt, notas, {}},
      {"resume: the pending one, given", true, "./notas", &pending, std::nullopt, notas, {}},
      {"resume: another folder", true, "outra", &pending,
       CliExit::Problem(kExitFolder, otherFolder), "", {}},
      {"resume: nothing pending, given", true, "outra", &none, std::nullopt, outra, {}},
      {"resume: nothing pending, none given", true, std::nullopt, &none, noFolder, "", {}},
      {"resume: an unreadable state is said", true, "outra", &unreadable, std::nullopt, outra,
       {unreadable.LoadError}},
      {"resume: an unreadable state, none given", true, std::nullopt, &unreadable,
       noFolder, "", {unreadable.LoadError}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadArgs args;
    args.resume = c.resume;
    args.folder = c.given;
    int lookups = 0;
    std::vector<std::string> notes;
    std::string folder = "left over";
    std::optional<CliExit> stop = ChooseFolder(
        args,
        [&] {
          ++lookups;
          return *c.info;
        },
        [&](const std::string& note) { notes.push_back(note); }, &folder);
    EXPECT_EQ(stop, c.stop);
    if (!c.stop) {
      EXPECT_EQ(folder, c.folder);
    }
    EXPECT_EQ(notes, c.notes);
    // The state is read only to continue it.
    EXPECT_EQ(lookups, c.resume ? 1 : 0);
  }
}

// ---- ReadCredentials -----------------------------------------------------------

// A console whose input is a list of lines; it logs what it is asked.
class FakeConsole : public CredentialConsole {
 public:
  FakeConsole(bool tty, std::deque<std::string> lines) : tty_(tty), lines_(std::move(lines)) {}

  bool InputIsTerminal() override { return tty_; }
  void Prompt(const char* text) override { log.push_back(std::string("prompt ") + text); }
  bool ReadLine(std::string* out) override {
    log.push_back("line");
    return Next(out);
  }
  bool ReadHidden(const char* prompt, std::string* out) override {
    log.push_back(std::string("hidden ") + prompt);
    return Next(out);
  }

  std::vector<std::string> log;

 private:
  // The input ended: false, `out` untouched, as ReadLine does.
  bool Next(std::string* out) {
    if (lines_.empty()) return false;
    *out = lines_.front();
    lines_.pop_front();
    return true;
  }

  const bool tty_;
  std::deque<std::string> lines_;
};

TEST(ReadCredentials, EnvironmentStandardInputAndTerminal) {
  const CliExit noEmail = CliExit::Usage("defina VORTANEXA_EMAIL com o e-mail da conta");
  const CliExit noPassword =
      CliExit::Usage("defina VORTANEXA_PASSWORD, use --password-stdin ou rode em um terminal");
  const CliExit empty = CliExit::Problem(kExitLoginFailed, "Email e senha sao obrigatorios");
  // clang-format off
  struct Case {
    const char* name;
    CredentialEnv env;
    bool passwordStdin;
    bool tty;
    std::deque<std::string> input;
    std::optional<CliExit> stop;
    Credentials want;  // when not stopped
    std::vector<std::string> asked;
  } cases[] = {
      // Both in the environment: nothing is asked, with or without a terminal.
      {"environment", {"ana@x.com", "s3nha"}, false, false, {}, std::nullopt,
       {"ana@x.com", "s3nha"}, {}},
      {"environment, terminal", {"ana@x.com", "s3nha"}, false, true, {"nao"}, std::nullopt,
       {"ana@x.com", "s3nha"}, {}},
      {"environment wins over --password-stdin", {"ana@x.com", "s3nha"}, true, false, {"outra"},
       std::nullopt, {"ana@x.com", "s3nha"}, {}},
      // The e-mail is trimmed as the page does; the password never.
      {"trimmed e-mail", {" \tana@x.com\xC2\xA0 ", " s3nha "}, false, false, {}, std::nullopt,
       {"ana@x.com", " s3nha "}, {}},
      // The e-mail is asked on a terminal only, never under --password-stdin.
      {"no e-mail, no terminal", {"", "s3nha"}, false, false, {"ana@x.com"}, noEmail, {}, {}},
      {"no e-mail, --password-stdin", {"", "s3nha"}, true, true, {"ana@x.com"}, noEmail, {}, {}},
      {"no e-mail, terminal", {"", "s3nha"}, false, true, {"  ana@x.com  "}, std::nullopt,
       {"ana@x.com", "s3nha"}, {"prompt Email: ", "line"}},
      {"nothing, terminal", {"", ""}, false, true, {"ana@x.com", "s3nha"}, std::nullopt,
       {"ana@x.com", "s3nha"}, {"prompt Email: ", "line", "hidden Senha: "}},
      // The password: one line of standard input, a hidden prompt, or neither.
      {"--password-stdin", {"ana@x.com", ""}, true, false, {" s3nha ", "resto"}, std::nullopt,
       {"ana@x.com", " s3nha "}, {"line"}},
      {"--password-stdin on a terminal", {"ana@x.com", ""}, true, true, {"s3nha"}, std::nullopt,
       {"ana@x.com", "s3nha"}, {"line"}},
      {"hidden prompt", {"ana@x.com", ""}, false, true, {"s3nha"}, std::nullopt,
       {"ana@x.com", "s3nha"}, {"hidden Senha: "}},
      {"no password, no terminal", {"ana@x.com", ""}, false, false, {"s3nha"}, noPassword, {}, {}},
      // Empty after all: refused before any request, once both were read.
      {"blank e-mail typed", {"", ""}, false, true, {"   ", "s3nha"}, empty, {},
       {"prompt Email: ", "line", "hidden Senha: "}},
      {"empty password line", {"ana@x.com", ""}, true, false, {""}, empty, {}, {"line"}},
      {"standard input ended", {"ana@x.com", ""}, true, false, {}, empty, {}, {"line"}},
      {"hidden prompt ended", {"ana@x.com", ""}, false, true, {}, empty, {}, {"hidden Senha: "}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadArgs args;
    args.passwordStdin = c.passwordStdin;
    FakeConsole console(c.tty, c.input);
    Credentials got;
    std::optional<CliExit> stop = ReadCredentials(args, c.env, console, &got);
    EXPECT_EQ(stop, c.stop);
    if (!c.stop) {
      EXPECT_EQ(got.email, c.want.email);
      EXPECT_EQ(got.password, c.want.password);
    }
    EXPECT_EQ(console.log, c.asked);
  }
}

// ---- DecideExit ------------------------------------------------------------------

TEST(DecideExit, FromTheFinalRecord) {
  const std::string lotes =
      "2 lote(s) com falha; o estado foi mantido, use --resume para continuar";
  const std::string arquivos =
      "3 arquivo(s) com falha; o estado foi mantido, use --resume para continuar";
  const std::string report = "erro ao gravar o relatorio r.csv: disco cheio";
  // clang-format off
  struct Case {
    const char* name;
    RunEnd end;
    const char* errorMsg;
    int64_t errors;
    int64_t filesFailed;
    bool reportFailed;
    ExitDecision want;
  } cases[] = {
      {"clean", RunEnd::kFinished, "", 0, 0, false, {kExitOK, {}}},
      {"busy", RunEnd::kBusy, "outro envio em andamento", 0, 0, false,
       {kExitBusy, {"outro envio em andamento"}}},
      {"folder failed", RunEnd::kFolderFailed, "pasta nao encontrada: /x", 0, 0, false,
       {kExitFolder, {"pasta nao encontrada: /x"}}},
      // How the run ended wins over its counters.
      {"busy with counters", RunEnd::kBusy, "ocupado", 2, 3, false, {kExitBusy, {"ocupado"}}},
      {"errors", RunEnd::kFinished, "", 2, 0, false, {kExitBatchesFailed, {lotes}}},
      {"files failed", RunEnd::kFinished, "", 0, 3, false, {kExitBatchesFailed, {arquivos}}},
      {"errors before files", RunEnd::kFinished, "", 2, 3, false, {kExitBatchesFailed, {lotes}}},
      {"error message", RunEnd::kFinished, "sessao expirada", 0, 0, false,
       {kExitBatchesFailed, {"sessao expirada"}}},
      {"error message before counters", RunEnd::kFinished, "sessao expirada", 2, 3, false,
       {kExitBatchesFailed, {"sessao expirada"}}},
      // A report that could not be written is said first; the run's own
      // status still wins.
      {"report error", RunEnd::kFinished, "", 0, 0, true, {kExitReport, {report}}},
      {"report error, errors", RunEnd::kFinished, "", 2, 0, true,
       {kExitBatchesFailed, {report, lotes}}},
      {"report error, files failed", RunEnd::kFinished, "", 0, 3, true,
       {kExitBatchesFailed, {report, arquivos}}},
      {"report error, busy", RunEnd::kBusy, "ocupado", 0, 0, true,
       {kExitBusy, {report, "ocupado"}}},
      {"report error, folder failed", RunEnd::kFolderFailed, "nao e uma pasta: /x", 0, 0, true,
       {kExitFolder, {report, "nao e uma pasta: /x"}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOutcome outcome;
    outcome.end = c.end;
    outcome.last.Done = true;
    outcome.last.ErrorMsg = c.errorMsg;
    outcome.last.Errors = c.errors;
    outcome.last.FilesFailed = c.filesFailed;
    if (c.reportFailed) outcome.reportError = Error::New(report);
    const ExitDecision got = DecideExit(outcome);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.messages, c.want.messages);
  }
}

}  // namespace
}  // namespace vx::cli
