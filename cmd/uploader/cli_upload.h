// The steps of the command line's `upload`, each callable on its own: the
// arguments parsed, the folder chosen, the account's credentials read, the
// run, and the exit status chosen from the run's final record. cli.cc
// strings them together in that order and prints what a step that ends the
// command says; the option helpers here serve the other commands too.
//
// Thread contract: every step runs on the command line's main thread. During
// RunUpload the run's progress arrives from the run's tasks and is printed
// under a lock of its own.
//
// Errors: a step that ends the command returns a CliExit (its exit status and
// its message, in Brazilian Portuguese); nullopt lets the command go on.
// ParseUpload fails with the message of a usage error.
#ifndef VORTANEXA_CMD_UPLOADER_CLI_UPLOAD_H_
#define VORTANEXA_CMD_UPLOADER_CLI_UPLOAD_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/uploader/app.h"
#include "pipeline/pipeline.h"

namespace vx::cli {

// ---- Options --------------------------------------------------------------

bool IsHelp(const std::string& arg);
// --server or --server=URL.
bool IsServerOption(const std::string& arg);
// `args[*i]` is a server option (IsServerOption): its value, `*i` moved past
// it. Fails when --server is the last argument.
Result<std::string> ServerOption(const std::vector<std::string>& args, size_t* i);
// An argument as a message may name it: without a value given with it
// ("--password=..."), which may be secret.
std::string NameOnly(const std::string& arg);

struct UploadArgs {
  bool resume = false;
  bool json = false;
  bool summary = false;
  std::optional<std::string> report;
  std::optional<std::string> server;
  bool passwordStdin = false;
  bool help = false;
  std::optional<std::string> folder;  // as given
};

// Options first; "--" ends them, so a folder may start with "-". Fails with
// the usage error's message: an unknown option (named without its value),
// --report or --server without a value, a report name that is not .csv or
// .jsonl, a second folder.
Result<UploadArgs> ParseUpload(const std::vector<std::string>& args);

// ---- How a step ends the command -------------------------------------------

// The exit status and the message printed on standard error after
// "vortanexa-uploader: "; a usage error is followed by the usage text.
struct CliExit {
  int status = 0;
  std::string message;
  bool usage = false;

  static CliExit Usage(std::string message);
  static CliExit Problem(int status, std::string message);
  bool operator==(const CliExit&) const = default;
};

// ---- The folder ---------------------------------------------------------------

// The folder a run uploads: the one given, made absolute so that a continued
// run finds it again from anywhere; under --resume without one, the pending
// session's own (`pending` reads it, and is called only under --resume). A
// pending session of another folder is never continued with this one: its
// names would be taken as sent here. `note` receives a message to show
// (a state file that is there but was not taken) and the command goes on.
std::optional<CliExit> ChooseFolder(const UploadArgs& args,
                                    const std::function<ResumeInfo()>& pending,
                                    const std::function<void(const std::string&)>& note,
                                    std::string* folder);

// ---- The credentials --------------------------------------------------------

// What the credentials step asks of the console; a test stands in for it.
class CredentialConsole {
 public:
  virtual ~CredentialConsole() = default;
  // True when standard input is a terminal.
  virtual bool InputIsTerminal() = 0;
  // Writes `text` to standard error, without a line end.
  virtual void Prompt(const char* text) = 0;
  // Reads one line of standard input (platform/os/terminal.h's ReadLine).
  virtual bool ReadLine(std::string* out) = 0;
  // Prompts and reads one line with echo off (ReadHidden).
  virtual bool ReadHidden(const char* prompt, std::string* out) = 0;
};

// The process's console, through platform/os/terminal.h.
CredentialConsole& SystemConsole();

// VORTANEXA_EMAIL and VORTANEXA_PASSWORD; empty when unset.
struct CredentialEnv {
  std::string email;
  std::string password;
};
CredentialEnv CredentialEnvFromProcess();

struct Credentials {
  std::string email;
  std::string password;
};

// The account's e-mail and password, trimmed and checked as the page does,
// before any request. The e-mail comes from the environment, else is asked
// on a terminal (never under --password-stdin); the password from the
// environment, else one line of standard input under --password-stdin,
// else asked with echo off on a terminal. Ends the command with a usage
// error when neither is possible, and with kExitLoginFailed when either is
// empty.
std::optional<CliExit> ReadCredentials(const UploadArgs& args, const CredentialEnv& env,
                                       CredentialConsole& console, Credentials* out);

// ---- The run and its exit status -------------------------------------------

// What a run that got to its end leaves for the exit status.
struct RunOutcome {
  RunEnd end = RunEnd::kFinished;
  PipelineProgress last;             // the final record
  std::optional<Error> reportError;  // the report (--report) could not be written
};

// Creates the report (before signing in, so that a name that cannot be
// written stops the command before anything is sent), signs in, runs the
// upload of `folder` showing its progress, commits the report and prints the
// summary. Wipes the password once signed in (or refused).
std::optional<CliExit> RunUpload(App& app, const UploadArgs& args, const std::string& folder,
                                 Credentials* credentials, RunOutcome* out);

// The exit status of a run that got to its end, and the messages to print
// before it, in order: a report that could not be written is said first;
// the run's own status, when it has one, still wins over the report's.
struct ExitDecision {
  int status = 0;
  std::vector<std::string> messages;
  bool operator==(const ExitDecision&) const = default;
};
ExitDecision DecideExit(const RunOutcome& outcome);

}  // namespace vx::cli

#endif  // VORTANEXA_CMD_UPLOADER_CLI_UPLOAD_H_
