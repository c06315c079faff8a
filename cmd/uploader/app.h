// App: the one object through which the page (or the command line) reaches
// the back end. It owns the AuthClient for the life of the process and the
// latest Uploader, and starts pipeline runs.
//
// Thread contract: each operation may be called from a task of its own.
// App has no lock of its own: `ctx` and `auth` are written once by startup
// before any call can arrive; `uploader` is an atomic shared pointer, so a
// Login that replaces it never races a run that reads it. Runs own their
// Pipeline and state; App keeps no reference to a run.
#ifndef VORTANEXA_CMD_UPLOADER_APP_H_
#define VORTANEXA_CMD_UPLOADER_APP_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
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

// What the command line adds to a run beyond what the page sees.
struct RunExtras {
  RunReport* report = nullptr;          // gets a row for every ".xml" entry
  IgnoredBreakdown* ignored = nullptr;  // filled when the run has ended
};

inline constexpr const char* kProgressEvent = "process:progress";
inline constexpr const char* kFolderDialogTitle = "Selecione a pasta com XMLs";

class App {
 public:
  App(std::string serverBaseURL, std::string statePath);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called once by the shell before any operation.
  void startup(ShellContext* ctx);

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
  Result<RunEnd> runProcess(const std::string& folder, bool resume, const RunExtras& extras = {});

  const std::string& statePath() const { return statePath_; }
  const std::string& serverBaseURL() const { return serverBaseURL_; }
  std::shared_ptr<Uploader> currentUploader() const { return uploader_.load(); }

 private:
  ShellContext* ctx_ = nullptr;
  std::shared_ptr<AuthClient> auth_;
  std::atomic<std::shared_ptr<Uploader>> uploader_;
  const std::string statePath_;
  const std::string serverBaseURL_;
};

// serverBaseURL: VORTANEXA_SERVER_URL when set and non-empty, else the
// default fixed at build time; trailing slashes removed.
std::string ServerBaseURLFromEnv();

}  // namespace vx

#endif  // VORTANEXA_CMD_UPLOADER_APP_H_
