#include "cmd/uploader/app.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/auth_client.h"
#include "base/strings.h"
#include "pipeline/pipeline.h"
#include "pipeline/uploader.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/random.h"
#include "state/upload_state.h"

namespace vx {

namespace {
constexpr auto kAuthTimeout = std::chrono::seconds(15);
constexpr auto kUploadTimeout = std::chrono::seconds(120);
constexpr int kMaxRetries = 5;
constexpr auto kBaseDelay = std::chrono::seconds(2);
constexpr int64_t kBatchSize = 2000;
}  // namespace

std::string ResumeInfo::ToJSON() const {
  nlohmann::ordered_json j;
  j["has_pending"] = HasPending;
  j["folder"] = Folder;
  j["batches_sent"] = BatchesSent;
  j["batches_total"] = BatchesTotal;
  j["total_xml"] = TotalXML;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ServerBaseURLFromEnv() {
  std::string url = GetEnv("VORTANEXA_SERVER_URL").value_or("");
  if (url.empty()) url = VX_DEFAULT_SERVER_URL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void ShellContext::Progress(const PipelineProgress& progress) {
  Emit(kProgressEvent, progress.ToJSON());
}

App::App(std::string serverBaseURL, std::string statePath)
    : statePath_(std::move(statePath)), serverBaseURL_(std::move(serverBaseURL)) {}

void App::startup(ShellContext* ctx) {
  ctx_ = ctx;
  auth_ = std::make_shared<AuthClient>(serverBaseURL_, kAuthTimeout);
}

Status App::Login(const std::string& email, const std::string& password) {
  if (Status st = auth_->Login(email, password); !st) return st;
  uploader_.store(
      std::make_shared<Uploader>(serverBaseURL_, auth_, kUploadTimeout, kMaxRetries, kBaseDelay));
  return {};
}

Result<std::string> App::SelectFolder() {
  if (!ctx_) return Fail(Error::New("janela indisponivel"));
  return ctx_->SelectFolder(kFolderDialogTitle);
}

ResumeInfo App::CheckResume() {
  ResumeInfo info;
  Result<std::optional<UploadState>> loaded = LoadState(statePath_, StateParts::kWithoutNames);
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
  if (removed || removed.error().Is(ErrorKind::kNotFound)) return {};
  return Fail(Error::Wrap(
      StrFormat("erro ao descartar o envio pendente %s: %%w", statePath_.c_str()), removed.error()));
}

void App::StartProcess(const std::string& folder, bool resume) {
  std::thread([this, folder, resume] { (void)runProcess(folder, resume); }).detach();
}

Result<RunEnd> App::runProcess(const std::string& folder, bool resume, const RunExtras& extras) {
  std::shared_ptr<UploadState> state;
  if (resume) {
    Result<std::optional<UploadState>> loaded = LoadState(statePath_);
    if (loaded && loaded->has_value()) state = std::make_shared<UploadState>(std::move(**loaded));
  }
  if (!state) {
    Result<std::string> id = NewUUIDv4();
    if (!id) {
      // Without the system's random source no session can be named: the
      // run ends before it starts, with the final record saying why.
      PipelineProgress last;
      last.Done = true;
      last.ErrorMsg = id.error().message();
      if (ctx_) ctx_->Progress(last);
      return Fail(id.error());
    }
    state = std::make_shared<UploadState>();
    state->SessionID = *id;
    state->Folder = folder;
    state->Server = serverBaseURL_;
    state->StartedAt = Timestamp::Now();
  }

  PipelineSettings settings;
  settings.folder = folder;
  settings.uploader = uploader_.load();
  settings.batchSize = kBatchSize;
  settings.statePath = statePath_;
  settings.onProgress = [this](PipelineProgress progress) {
    if (ctx_) ctx_->Progress(progress);
  };
  settings.report = extras.report;
  Pipeline p(std::move(settings));
  p.state = std::move(state);
  const RunEnd end = p.Run();
  if (extras.ignored) *extras.ignored = p.Ignored();
  return end;
}

}  // namespace vx
