// App: the one object through which the page (or the command line) reaches
// the back end. It holds the server's address in use (server_setting.h),
// the AuthClient for that address and the latest Uploader, and starts
// pipeline runs. Changing the address (SetServer) saves it to config.json
// and puts a new AuthClient in place, so the next Login signs in there; an
// Uploader already made, and a run using it, keep their server.
//
// Thread contract: each operation may be called from a task of its own.
// `ctx` is written once by startup before any call can arrive; the address
// and the AuthClient are guarded by `mu_` (held only to copy or swap them,
// never across a request or a file operation; `setMu_` serialises
// SetServer); the latest sign-in (its uploader and that uploader's server)
// is an atomic shared pointer, so a Login that replaces it never races a
// run that reads it. Runs own their Pipeline and state; App keeps no
// reference to a run.
#ifndef VORTANEXA_CMD_UPLOADER_APP_H_
#define VORTANEXA_CMD_UPLOADER_APP_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "cmd/uploader/server_setting.h"
#include "pipeline/pipeline.h"

namespace vx {

class AuthClient;
class Uploader;

// What App needs of the shell that shows it: emitting an event to the page
// and the native folder dialog. Both may be called from any thread.
class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // `payloadJSON` is one JSON value, the event's single payload.
  virtual void Emit(const std::string& event, const std::string& payloadJSON) = 0;
  // The chosen folder's full path; empty text when the user cancels.
  virtual Result<std::string> SelectFolder(const std::string& title) = 0;
  // One progress record of a run, from the run's tasks. The page gets it
  // as the event "process:progress" with the record's JSON object; a shell
  // that reads the values itself may take them here instead.
  virtual void Progress(const PipelineProgress& progress);
};

struct ResumeInfo {
  bool HasPending = false;
  std::string Folder;
  int64_t BatchesSent = 0;
  int64_t BatchesTotal = 0;
  int64_t TotalXML = 0;
  // Why a state file that is there was not taken (it could not be read or
  // decoded, is no regular file, is too large), as a message to show; empty
  // when there is none or it was taken. Not part of the JSON.
  std::string LoadError;

  // All five keys, always, in this order.
  std::string ToJSON() const;
};

// What ServerInfo and SetServer tell the page about the server's address.
// All five keys, always, in this order.
struct ServerDetails {
  std::string Server;   // `server`: the address in use; empty when refused
  std::string Source;   // `source`: "command_line", "environment", "config", "default"
  std::string Origin;   // `origin`: the source for people (server_setting.h, SourceText)
  std::string Problem;  // `error`: why the source's address was refused; empty when usable
  std::string Warning;  // `warning`: what was passed over (a config.json ignored); may be empty

  std::string ToJSON() const;
};

// What the command line adds to a run beyond what the page sees.
struct RunExtras {
  RunReport* report = nullptr;          // gets a row for every ".xml" entry
  IgnoredBreakdown* ignored = nullptr;  // filled when the run has ended
};

inline constexpr const char* kProgressEvent = "process:progress";
inline constexpr const char* kFolderDialogTitle = "Selecione a pasta com XMLs";

class App {
 public:
  // The server's address as resolved (ServerSettingFromProcess).
  App(ServerSetting server, std::string statePath);
  // A fixed address, checked as any other; config.json beside the state.
  App(std::string serverBaseURL, std::string statePath);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called once by the shell before any operation.
  void startup(ShellContext* ctx);

  // Fails with the reason when the address in use was refused: nothing is
  // sent then.
  Status Login(const std::string& email, const std::string& password);
  Result<std::string> SelectFolder();
  // Reads the state without its names (StateParts::kWithoutNames): the
  // page and `status` need only the summary.
  ResumeInfo CheckResume();
  // Removes the state file; a missing one is no failure. Fails with
  // "erro ao descartar o envio pendente %s: %w".
  Status ClearResume();
  // Starts runProcess on a background task and returns at once.
  void StartProcess(const std::string& folder, bool resume);
  // Runs one upload to its end on the calling task; says how it ended.
  // Fails, after a final record with the message, when a new upload cannot
  // be named because the system's random source failed.
  // A resumed session recorded for another server is not continued: its
  // names would count as sent to this one. The run then ends before it
  // starts, with a final record saying so, and the state file is kept.
  Result<RunEnd> runProcess(const std::string& folder, bool resume, const RunExtras& extras = {});

  // The address in use, where it came from, and any problem with it.
  ServerDetails ServerInfo() const EXCLUDES(mu_);
  // Checks `url` (CheckServerURL), saves it to config.json and makes it the
  // address of the next Login. On a refusal or a failed save nothing
  // changes. Resolves with the new details.
  Result<ServerDetails> SetServer(const std::string& url) EXCLUDES(setMu_, mu_);

  const std::string& statePath() const { return statePath_; }
  // The address in use; empty when it was refused.
  std::string serverBaseURL() const EXCLUDES(mu_);
  std::shared_ptr<Uploader> currentUploader() const;

 private:
  // What a successful Login leaves: the uploader and the server it sends to.
  struct SignedIn {
    std::shared_ptr<Uploader> uploader;
    std::string server;
  };

  ShellContext* ctx_ = nullptr;
  const std::string statePath_;
  std::atomic<std::shared_ptr<const SignedIn>> signedIn_;
  mutable Mutex mu_;
  // Serialises SetServer, from its save to the swap.
  Mutex setMu_ ACQUIRED_BEFORE(mu_);
  ServerSetting server_ GUARDED_BY(mu_);
  // For server_'s address; absent before startup and while it is refused.
  std::shared_ptr<AuthClient> auth_ GUARDED_BY(mu_);
};

}  // namespace vx

#endif  // VORTANEXA_CMD_UPLOADER_APP_H_
