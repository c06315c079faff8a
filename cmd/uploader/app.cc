/*
 * Backs a UI shell with server choice, sign-in, resume checks and upload runs. The server setting
 * and its AuthClient live under mu_, and setMu_ lets only one SetServer save at a time. Login
 * publishes an immutable SignedIn snapshot, an uploader paired with its server, through signedIn_.
 * Runs load that snapshot once, so they never mix an uploader with another server. startup must
 * come before Login, or Login finds no AuthClient. StartProcess runs each upload on a detached
 * thread that drives a Pipeline and reports progress and its end through the ShellContext.
 */
#include "cmd/uploader/app.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/auth_client.h"
#include "base/strings.h"
#include "cmd/uploader/progress_json.h"
#include "pipeline/pipeline.h"
#include "pipeline/uploader.h"
#include "platform/os/file.h"
#include "platform/os/random.h"
#include "state/upload_state.h"

namespace vx {

namespace {
constexpr auto kAuthTimeout = std::chrono::seconds(15);
constexpr auto kUploadTimeout = std::chrono::seconds(120);
// Passed with kBaseDelay to every Uploader made at sign-in.
constexpr int kMaxRetries = 5;
constexpr auto kBaseDelay = std::chrono::seconds(2);
// The number of files per batch handed to the Pipeline.
constexpr int64_t kBatchSize = 2000;
}  // namespace

// ordered_json keeps the keys in insertion order, and the replace handler writes invalid UTF-8,
// for example in a folder name, as replacement characters instead of throwing.
std::string ResumeInfo::ToJSON() const {
  nlohmann::ordered_json j;
  j["has_pending"] = HasPending;
  j["folder"] = Folder;
  j["batches_sent"] = BatchesSent;
  j["batches_total"] = BatchesTotal;
  j["total_xml"] = TotalXML;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ServerDetails::ToJSON() const {
  nlohmann::ordered_json j;
  j["server"] = Server;
  j["source"] = Source;
  j["origin"] = Origin;
  j["error"] = Problem;
  j["warning"] = Warning;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ShellContext::Progress(const PipelineProgress& progress) {
  // The page has one count of failures: files that failed on their own
  // count there with the failed batches, so a run that left files behind
  // never shows as one without errors.
  PipelineProgress shown = progress;
  // Example: 3 failed batches and 12 files that failed alone are shown as 15 errors.
  shown.Errors += shown.FilesFailed;
  Emit(kProgressEvent, ProgressJSON(shown));
}

namespace {

// The given URL enters as the command-line input, beside the config file next to the state file
// and the process environment; ResolveServer decides among them.
ServerSetting FixedServer(const std::string& url, const std::string& statePath) {
  ServerInputs in;
  in.commandLine = url;
  in.configPath = ConfigPathBeside(statePath);
  in.env = ProcessEnv;
  return ResolveServer(in);
}

}  // namespace

App::App(ServerSetting server, std::string statePath)
    : statePath_(std::move(statePath)), server_(std::move(server)) {
  // An empty config path falls back to the file beside the state file.
  if (server_.configPath.empty()) server_.configPath = ConfigPathBeside(statePath_);
}

App::App(std::string serverBaseURL, std::string statePath)
    : App(FixedServer(serverBaseURL, statePath), statePath) {}

// An AuthClient is made only for an address that resolved. Otherwise Login reports the resolution
// error instead.
void App::startup(ShellContext* ctx) {
  ctx_ = ctx;
  MutexLock l(&mu_);
  if (server_.url) auth_ = std::make_shared<AuthClient>(*server_.url, kAuthTimeout);
}

// The client and address are copied under mu_, and the sign-in runs outside it, so a slow sign-in
// never blocks ServerInfo or SetServer.
Status App::Login(const std::string& email, const std::string& password) {
  std::shared_ptr<AuthClient> auth;
  std::string server;
  {
    MutexLock l(&mu_);
    // A refused address: nothing leaves the machine.
    if (!server_.url) return Fail(server_.url.error());
    auth = auth_;
    server = *server_.url;
  }
  if (!auth) return Fail(Error::New("aplicativo nao iniciado"));
  if (Status st = auth->Login(email, password); !st) return st;
  // The uploader goes where its AuthClient signed in.
  auto uploader =
      std::make_shared<Uploader>(server, auth, kUploadTimeout, kMaxRetries, kBaseDelay);
  // The uploader and its server are replaced as one pointer, so a reader sees either the old pair
  // or the new one, never a mix.
  signedIn_.store(std::make_shared<const SignedIn>(SignedIn{std::move(uploader), server}));
  return {};
}

std::shared_ptr<Uploader> App::currentUploader() const {
  std::shared_ptr<const SignedIn> in = signedIn_.load();
  return in ? in->uploader : nullptr;
}

ServerDetails App::ServerInfo() const {
  MutexLock l(&mu_);
  ServerDetails d;
  d.Server = server_.url ? *server_.url : std::string();
  d.Source = SourceKey(server_.source);
  d.Origin = SourceText(server_);
  d.Problem = server_.url ? std::string() : server_.url.error().message();
  // Notes are joined with "; ", so the notes "a" and "b" give "a; b".
  for (const std::string& note : server_.notes) {
    d.Warning += (d.Warning.empty() ? "" : "; ") + note;
  }
  return d;
}

Result<ServerDetails> App::SetServer(const std::string& text) {
  // Only the config path is read under mu_, so the save itself never holds mu_.
  MutexLock serial(&setMu_);
  std::string configPath;
  {
    MutexLock l(&mu_);
    configPath = server_.configPath;
  }
  Result<std::string> url = SaveServer(text, configPath, ProcessEnv);
  if (!url) return Fail(url.error());
  // Made before the lock is taken; a sign-in under way keeps the old one.
  auto auth = std::make_shared<AuthClient>(*url, kAuthTimeout);
  {
    MutexLock l(&mu_);
    // A new address gets the new client. signedIn_ is left as it is, so runs keep the last
    // sign-in's server until Login runs again.
    const bool same = server_.url && *server_.url == *url && auth_ != nullptr;
    server_.url = *url;
    server_.source = ServerSource::kConfigFile;
    server_.notes.clear();
    // The same address keeps its AuthClient and the session it holds.
    if (!same) auth_ = std::move(auth);
  }
  // Called after the inner block has released mu_, since ServerInfo takes that lock itself.
  return ServerInfo();
}

std::string App::serverBaseURL() const {
  MutexLock l(&mu_);
  return server_.url ? *server_.url : std::string();
}

Result<std::string> App::SelectFolder() {
  if (!ctx_) return Fail(Error::New("janela indisponivel"));
  return ctx_->SelectFolder(kFolderDialogTitle);
}

ResumeInfo App::CheckResume() {
  ResumeInfo info;
  Result<std::optional<UploadState>> loaded = LoadState(statePath_, StateParts::kWithoutNames);
  // An unreadable state file is reported through LoadError with HasPending left false. A missing
  // file returns an empty info.
  if (!loaded) {
    info.LoadError =
        Error::Wrap(StrFormat("o envio pendente em %s foi ignorado: %%w", statePath_.c_str()),
                    loaded.error())
            .message();
    return info;
  }
  if (!loaded->has_value()) return info;
  const UploadState& st = **loaded;
  info.HasPending = true;
  info.Folder = st.Folder;
  info.BatchesSent = st.BatchesSent;
  info.BatchesTotal = st.BatchesTotal;
  info.TotalXML = st.TotalXML;
  return info;
}

Status App::ClearResume() {
  Status removed = RemoveFile(statePath_);
  // A state file that is already gone counts as cleared, so clearing twice succeeds.
  if (removed || removed.error().Is(ErrorKind::kNotFound)) return {};
  return Fail(Error::Wrap(
      StrFormat("erro ao descartar o envio pendente %s: %%w", statePath_.c_str()), removed.error()));
}

void App::StartProcess(const std::string& folder, bool resume) {
  // The detached thread uses this, so the App must outlive every run it starts.
  std::thread([this, folder, resume] {
    IgnoreError(runProcess(folder, resume),
                "every end, a failure too, reached the page as the last progress");
  }).detach();
}

Result<RunEnd> App::runProcess(const std::string& folder, bool resume, const RunExtras& extras) {
  // The run ends before it starts, with the final record saying why.
  auto endBeforeStart = [this](const Error& why) -> Result<RunEnd> {
    PipelineProgress last;
    last.Done = true;
    last.ErrorMsg = why.message();
    if (ctx_) ctx_->Progress(last);
    return Fail(why);
  };
  // A single load, so the uploader and server below come from the same sign-in.
  const std::shared_ptr<const SignedIn> signedIn = signedIn_.load();
  std::shared_ptr<Uploader> uploader = signedIn ? signedIn->uploader : nullptr;
  // The server this run sends to: its uploader's, where the user signed in.
  const std::string server = signedIn ? signedIn->server : serverBaseURL();

  std::shared_ptr<UploadState> state;
  if (resume) {
    // A state that fails to load, or is absent, leaves state null, and a new session starts.
    Result<std::optional<UploadState>> loaded = LoadState(statePath_);
    if (loaded && loaded->has_value()) state = std::make_shared<UploadState>(std::move(**loaded));
  }
  // Checked only when signed in and the saved state names a server. For example, a run saved for
  // one address and resumed while signed in to another ends before starting.
  if (state && uploader && !state->Server.empty() && !SameServer(state->Server, server)) {
    return endBeforeStart(Error::New(
        StrFormat("o envio pendente foi feito para o servidor %s, nao para %s: volte a esse "
                  "servidor para continua-lo ou descarte-o",
                  state->Server.c_str(), server.c_str())));
  }
  // Reached when not resuming or when nothing was loaded.
  if (!state) {
    Result<std::string> id = NewUUIDv4();
    // Without the system's random source no session can be named.
    if (!id) return endBeforeStart(id.error());
    state = std::make_shared<UploadState>();
    state->SessionID = *id;
    state->Folder = folder;
    state->Server = server;
    state->StartedAt = Timestamp::Now();
  }

  PipelineSettings settings;
  settings.folder = folder;
  settings.uploader = std::move(uploader);
  settings.batchSize = kBatchSize;
  settings.statePath = statePath_;
  settings.onProgress = [this](PipelineProgress progress) {
    // ctx_ is checked on every call, so a run started before startup reports nothing.
    if (ctx_) ctx_->Progress(progress);
  };
  settings.report = extras.report;
  Pipeline p(std::move(settings), std::move(state));
  const RunEnd end = p.Run();
  // Filled only after Run has returned.
  if (extras.ignored) *extras.ignored = p.Ignored();
  return end;
}

}  // namespace vx
