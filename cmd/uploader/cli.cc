/*
 * Runs one command-line command, chosen by the word after the program name, and returns its exit
 * status. `upload`, `status` and `clear` each build their own App from the process's server
 * setting and the default state path, then use only the part of it they need. `upload` chains the
 * steps of cli_upload.h in order and stops at the first one that returns a CliExit. `status`
 * prints the pending session and the server in use, and `clear` removes the state file.
 */
#include "cmd/uploader/cli.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "cmd/uploader/app.h"
#include "cmd/uploader/cli_upload.h"
#include "cmd/uploader/progress_text.h"
#include "cmd/uploader/server_setting.h"
#include "state/upload_state.h"

namespace vx {

namespace {

using cli::IsHelp;
using cli::IsServerOption;
using cli::NameOnly;
using cli::ServerOption;

// Help prints this text on stdout. Usage prints it on stderr after the problem. The exit codes
// listed here match the kExit constants in cli.h.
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

// A usage error always exits with 64, whatever the problem was.
int Usage(const std::string& problem) {
  fprintf(stderr, "vortanexa-uploader: %s\n\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

int Help() {
  printf("%s", kUsage);
  return kExitOK;
}

// Prints only the message, with no usage text, and returns `status` unchanged. Callers that only
// want a message printed pass kExitOK and ignore the result.
int Problem(int status, const std::string& message) {
  fprintf(stderr, "vortanexa-uploader: %s\n", message.c_str());
  return status;
}

// What a step that ends the command says, and its status.
int Exit(const cli::CliExit& e) {
  return e.usage ? Usage(e.message) : Problem(e.status, e.message);
}

// The server's address for a command; says what config.json passed over.
ServerSetting CommandServer(const std::optional<std::string>& given) {
  // `given` is the --server value, when there is one. Each note is something config.json passed
  // over, and it is printed even when the address is usable.
  ServerSetting s = ServerSettingFromProcess(given);
  for (const std::string& note : s.notes) fprintf(stderr, "vortanexa-uploader: %s\n", note.c_str());
  return s;
}

// The steps of cli_upload.h, in order: the arguments, the server's address,
// the folder, the credentials, the run and its exit status.
int Upload(const std::vector<std::string>& rawArgs) {
  // Parsing comes before the server is resolved, so `upload --help` prints help even when the
  // configured address would be refused.
  Result<cli::UploadArgs> parsed = cli::ParseUpload(rawArgs);
  if (!parsed) return Usage(parsed.error().message());
  const cli::UploadArgs& args = *parsed;
  if (args.help) return Help();

  // A refused address stops the command before anything is asked or sent.
  ServerSetting server = CommandServer(args.server);
  // Exits with 64 and the refusal's reason, but without the usage text.
  if (!server.url) return Problem(kExitUsage, server.url.error().message());
  App app(std::move(server), DefaultStatePath());

  std::string folder;
  // The folder is chosen before the credentials, so a folder mismatch under --resume ends the
  // command before any password is asked. The note lambda only prints: the command goes on.
  if (auto stop = cli::ChooseFolder(
          args, [&app] { return app.CheckResume(); },
          [](const std::string& note) { Problem(kExitOK, note); }, &folder)) {
    return Exit(*stop);
  }
  cli::Credentials credentials;
  if (auto stop = cli::ReadCredentials(args, cli::CredentialEnvFromProcess(), cli::SystemConsole(),
                                       &credentials)) {
    return Exit(*stop);
  }
  cli::RunOutcome outcome;
  // Every message of the decision is printed in order. All of them share the final status, which
  // Problem returns unused here.
  if (auto stop = cli::RunUpload(app, args, folder, &credentials, &outcome)) return Exit(*stop);
  const cli::ExitDecision decision = cli::DecideExit(outcome);
  for (const std::string& message : decision.messages) Problem(decision.status, message);
  return decision.status;
}

int Status_(const std::vector<std::string>& args) {
  bool json = false;
  std::optional<std::string> given;
  // `i` is passed by pointer so that `--server URL` consumes its value and the loop skips it.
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
      // NameOnly drops any `=value`, so a secret passed as an option's value is never echoed back.
      return Usage("argumento desconhecido: " + NameOnly(a));
    }
  }
  ServerSetting server = CommandServer(given);
  // This line is built before `server` is moved into the App, because the move leaves `server`
  // unusable.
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
  // `status` exits with 0 even when the state file was not taken or the address was refused. Both
  // cases are only reported.
  return kExitOK;
}

int Clear(const std::vector<std::string>& args) {
  if (!args.empty() && IsHelp(args[0])) return Help();
  if (!args.empty()) return Usage("argumento desconhecido: " + NameOnly(args[0]));
  // `clear` takes no options, so there is no --server here: the address comes only from the
  // process.
  App app(ServerSettingFromProcess(std::nullopt), DefaultStatePath());
  // Failing to remove the state file exits with 6; a missing file does not count as a failure.
  if (Status st = app.ClearResume(); !st) return Problem(kExitClearFailed, st.error().message());
  return kExitOK;
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  // With no command word there is nothing to dispatch, so this is a usage error (64).
  if (argc < 2) return Usage("informe um comando");
  std::string cmd = argv[1];
  // `rest` holds the command's own arguments, without the program name or the command word.
  std::vector<std::string> rest(argv + 2, argv + argc);
  // `help`, `--help` and `-h` all print the usage text and exit with 0.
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
