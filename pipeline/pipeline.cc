#include "pipeline/pipeline.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "pipeline/archiver.h"
#include "pipeline/batcher.h"
#include "pipeline/queue.h"
#include "pipeline/run_report.h"
#include "pipeline/ticker.h"
#include "pipeline/uploader.h"
#include "pipeline/zip_batch.h"
#include "platform/os/file.h"
#include "platform/os/file_lock.h"
#include "platform/os/file_walk.h"

namespace vx {

// How a run works.
//
// Run starts the five tasks and waits for them: the scanner feeds the path
// queue, the batcher forms batches of distinct base names onto the batch
// queue, the archiver builds each batch's archive into the ahead slot, the
// upload worker sends them, and the ticker emits the progress record. Each
// stage closes its output once its input is closed and drained, so the
// tasks end in that order. Then Run sends the files that changed while they
// were archived, stops the ticker and ends the run.
//
// The archive of the next batch is built while the current one uploads: at
// most one archive waits ahead, and one whose files pass `aheadBound` bytes
// is built only once the upload before it has ended. Uploads go one at a
// time, in batch order; a batch counts (batches_sent, errors, report row)
// when its turn to upload comes, whatever its archive met.
//
// The state file is saved after accepted batches as SavePolicy decides
// (after every one while saves are cheap, else spaced so that saving stays
// a bounded share of the run), after a failed batch when accepted batches
// wait unsaved, and always at the end.

namespace {

constexpr size_t kPathQueueRoom = 200;
constexpr size_t kBatchQueueRoom = 8;
constexpr auto kProgressPeriod = std::chrono::milliseconds(250);

// Shown on the page when a second run finds the state file in use.
constexpr const char* kRunBusyMessage =
    "ja existe um envio em andamento; aguarde o termino antes de iniciar outro";

// Why a batch of a run without a signed-in uploader failed.
constexpr const char* kNoUploaderMessage = "nenhuma conta conectada para enviar o lote";

// The archive name's session part: the first 8 characters of the session
// id. An id from an edited file may be shorter or hold other bytes: what
// there is is taken, bytes outside [0-9A-Za-z_-] become '_', and the part
// is padded with '0' to 8 characters, so a name is always formed.
std::string SessionPrefix(const std::string& id) {
  std::string out;
  for (size_t i = 0; i < id.size() && out.size() < 8; ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    bool safe = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '-' || c == '_';
    out.push_back(safe ? static_cast<char>(c) : '_');
  }
  out.resize(8, '0');
  return out;
}

// The stamp of `path` now, or the error of opening it.
Result<FileStamp> StampNow(const std::string& path) {
  Result<File> f = File::OpenForRead(path, File::kNoWait);
  if (!f) return Fail(f.error());
  return f->Stamp();
}

}  // namespace

std::string FolderErrorMessage(const std::string& folder, const Error& err) {
  if (err.kind() == ErrorKind::kNotFound)
    return StrFormat("pasta nao encontrada: %s", folder.c_str());
  if (err.kind() == ErrorKind::kNotFolder) return StrFormat("nao e uma pasta: %s", folder.c_str());
  return Error::Wrap(StrFormat("erro ao ler a pasta %s: %%w", folder.c_str()), err).message();
}

Pipeline::Pipeline(PipelineSettings settings, std::shared_ptr<UploadState> state)
    : settings_(std::move(settings)), state_(std::move(state)) {}

RunEnd Pipeline::Run() {
  // A folder that cannot be walked would scan as empty and end as a clean
  // run, which removes the state: the names a pending session already sent
  // would be lost. Checked before the run lock, so such a run leaves the
  // state's folder untouched, lock file included.
  if (Status st = CheckFolder(settings_.folder); !st) {
    emitProgress(true, FolderErrorMessage(settings_.folder, st.error()));
    return RunEnd::kFolderFailed;
  }
  // One run at a time may own the state file, in this process or another.
  // A lock that cannot be taken for another reason (an unwritable state
  // folder) does not stop the run: it then has no file to protect either.
  auto lock = FileLock::TryAcquire(settings_.statePath + ".lock");
  if (!lock && IsLockHeld(lock.error())) {
    PipelineProgress p;
    p.Done = true;
    p.ErrorMsg = kRunBusyMessage;
    if (settings_.onProgress) settings_.onProgress(p);
    return RunEnd::kBusy;
  }

  {
    MutexLock l(&mu_);
    savePolicy_ = SavePolicy(settings_.clock());
  }

  BoundedQueue<QueuedFile> pathQueue(kPathQueueRoom);
  BoundedQueue<std::vector<QueuedFile>> batchQueue(kBatchQueueRoom);
  AheadSlot ahead;
  // The archives' buffers go back to the archiver's scratch once sent, so
  // the run keeps reusing the same memory.
  ZipBatchScratch scratch;
  Ticker ticker(kProgressPeriod);

  std::thread scanner(&Pipeline::scanTask, this, std::ref(pathQueue));
  std::thread batcher(RunBatcher, settings_.batchSize, std::ref(pathQueue), std::ref(batchQueue));
  // A run without a signed-in uploader fails its batches unbuilt.
  std::thread archiver(RunArchiver, std::ref(batchQueue), std::ref(ahead), std::ref(scratch),
                       settings_.aheadBound, settings_.uploader != nullptr);
  std::thread worker(&Pipeline::uploadTask, this, std::ref(ahead), std::ref(scratch));
  std::thread progress(&Pipeline::tickTask, this, std::ref(ticker));

  scanner.join();
  batcher.join();
  archiver.join();
  worker.join();
  sendChanged(scratch);
  ticker.Stop();
  // The ticker is waited for, so the final record is always the last one.
  progress.join();
  return finish();
}

void Pipeline::scanTask(BoundedQueue<QueuedFile>& pathQueue) {
  std::optional<Error> rootError =
      ScanFolder(settings_.folder, *this, counters_, settings_.report, pathQueue);
  if (rootError) {
    MutexLock l(&mu_);
    rootError_ = std::move(rootError);
  }
}

void Pipeline::uploadTask(AheadSlot& ahead, ZipBatchScratch& scratch) {
  while (std::optional<BuiltBatch> batch = ahead.Take()) {
    sendBatch(*batch);
    if (batch->archive) scratch.Recycle(std::move(*batch->archive));
    batch.reset();
    ahead.Done();
  }
}

void Pipeline::tickTask(Ticker& ticker) {
  ticker.Run([this] { emitProgress(false); });
}

void Pipeline::sendChanged(ZipBatchScratch& scratch) {
  std::vector<QueuedFile> waiting;
  {
    MutexLock l(&mu_);
    waiting = std::move(changed_);
    changed_.clear();
  }
  if (waiting.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + settings_.changedWaitMax;
  ZipBatchOptions options;
  options.scratch = &scratch;
  while (!waiting.empty()) {
    // A file is taken once its stamp stays the same over a quiet period.
    std::vector<FileStamp> before;
    for (QueuedFile& f : waiting) before.push_back(StampNow(f.path).value_or(FileStamp{}));
    std::this_thread::sleep_for(settings_.quietPeriod);
    std::vector<QueuedFile> still;
    std::vector<QueuedFile> moving;
    for (size_t i = 0; i < waiting.size(); ++i) {
      Result<FileStamp> now = StampNow(waiting[i].path);
      if (!now) {
        failFile(waiting[i].path,
                 Error::Wrap("erro ao abrir " + std::string(BaseName(waiting[i].path)) + ": %w",
                             now.error()));
        continue;
      }
      if (*now == before[i]) {
        waiting[i].stamp = *now;
        still.push_back(std::move(waiting[i]));
      } else {
        moving.push_back(std::move(waiting[i]));
      }
    }
    // Batches of distinct names, built and sent one at a time.
    std::vector<std::vector<QueuedFile>> batches;
    BatchFormer former(BatchSizeOf(settings_.batchSize),
                       [&batches](std::vector<QueuedFile> b) { batches.push_back(std::move(b)); });
    for (QueuedFile& f : still) former.Add(std::move(f));
    former.Finish();
    for (std::vector<QueuedFile>& b : batches) {
      BuiltBatch built = BuildBatch(std::move(b), options);
      sendBatch(built);
      if (built.archive) scratch.Recycle(std::move(*built.archive));
    }
    {
      MutexLock l(&mu_);
      for (QueuedFile& f : changed_) moving.push_back(std::move(f));
      changed_.clear();
    }
    waiting = std::move(moving);
    if (!waiting.empty() && std::chrono::steady_clock::now() >= deadline) {
      for (const QueuedFile& f : waiting) {
        failFile(f.path, Error::New("o arquivo continuou sendo alterado durante o envio: " +
                                    std::string(BaseName(f.path))));
      }
      waiting.clear();
    }
  }
}

RunEnd Pipeline::finish() {
  std::optional<Error> lost;
  {
    MutexLock l(&mu_);
    lost = rootError_;
    // A walk that lost its root saw only part of the folder: its totals are
    // not the folder's, and the state keeps what the accepted batches
    // recorded (saved now if a save of theirs was still waiting).
    if (!lost) {
      state_->BatchesSent = counters_.batchesSent.load();
      state_->TotalXML = counters_.validFound.load();
      state_->TotalIgnored = counters_.ignoredFound.load();
      saveLocked();
    } else if (savePolicy_.unsaved() > 0) {
      saveLocked();
    }
  }
  if (lost) {
    emitProgress(true, FolderErrorMessage(settings_.folder, *lost));
    return RunEnd::kFolderFailed;
  }
  // Twins whose document never reached an end (it failed at the scan's
  // end, or stood in a run cut short) fail with it.
  std::vector<std::string> orphans;
  {
    MutexLock l(&mu_);
    for (auto& [path, twins] : twins_) {
      for (std::string& t : twins) orphans.push_back(std::move(t));
    }
    twins_.clear();
  }
  if (!orphans.empty()) {
    counters_.filesFailed += static_cast<int64_t>(orphans.size());
    const Error err = Error::New("o arquivo de mesmo conteudo nao foi enviado");
    if (settings_.report) settings_.report->Done(orphans, ReportOutcome::kFailed, 0, {}, &err);
  }
  if (counters_.errCount.load() == 0 && counters_.filesFailed.load() == 0) {
    IgnoreError(RemoveFile(settings_.statePath),
                "the run is over; a state file that stays is only offered for resume");
  }
  emitProgress(true);
  return RunEnd::kFinished;
}

void Pipeline::sendBatch(BuiltBatch& batch) {
  // The files at fault are out of the archive: an unreadable one fails on
  // its own, a changing one waits for the end of the run. The rest stay in
  // their order.
  if (!batch.leftOut.empty()) {
    BuiltBatch::LeftOutFiles out = batch.TakeLeftOut();
    if (!out.changed.empty()) {
      MutexLock l(&mu_);
      for (QueuedFile& f : out.changed) changed_.push_back(std::move(f));
    }
    for (const BuiltBatch::Unreadable& f : out.unreadable) failFile(f.path, f.cause);
    if (batch.paths.empty()) return;
  }
  const std::vector<std::string>& paths = batch.paths;
  const int64_t n = ++counters_.batchesSent;
  // A run without a signed-in uploader cannot send: its batches fail.
  if (!settings_.uploader) {
    failBatch(paths, n, {}, Error::New(kNoUploaderMessage));
    return;
  }
  Result<std::string>& archive = batch.archive;
  if (!archive) {
    failBatch(paths, n, {}, archive.error());
    return;
  }
  std::string prefix;
  {
    MutexLock l(&mu_);
    prefix = SessionPrefix(state_->SessionID);
  }
  const std::string name =
      StrFormat("batch-%s-%lld.zip", prefix.c_str(), static_cast<long long>(n));
  if (Status st = settings_.uploader->UploadBatchInPlace(*archive, name); !st) {
    failBatch(paths, n, name, st.error());
    return;
  }
  counters_.filesSent += static_cast<int64_t>(paths.size());
  if (settings_.report) settings_.report->BatchDone(paths, n, name, nullptr);

  {
    MutexLock l(&mu_);
    for (size_t i = 0; i < paths.size(); ++i) state_->SentFiles.Set(batch.Key(i), true);
    state_->BatchesSent = counters_.batchesSent.load();
    if (savePolicy_.AfterAccepted(settings_.clock())) saveLocked();
  }
  settleTwins(paths, n, name, nullptr);
}

void Pipeline::failBatch(const std::vector<std::string>& paths, int64_t n,
                         const std::string& name, const Error& err) {
  // A failed batch counts; its message goes only to the report. Accepted
  // batches that wait unsaved are saved now.
  ++counters_.errCount;
  if (settings_.report) settings_.report->BatchDone(paths, n, name, &err);
  settleTwins(paths, n, name, &err);
  saveAfterFailure();
}

void Pipeline::settleTwins(const std::vector<std::string>& paths, int64_t batch,
                           std::string_view archive, const Error* error) {
  std::vector<std::string> settled;
  {
    MutexLock l(&mu_);
    if (twins_.empty()) return;
    for (const std::string& p : paths) {
      auto it = twins_.find(p);
      if (it == twins_.end()) continue;
      for (std::string& t : it->second) settled.push_back(std::move(t));
      twins_.erase(it);
    }
  }
  if (settled.empty()) return;
  (error == nullptr ? counters_.filesSent : counters_.filesFailed) +=
      static_cast<int64_t>(settled.size());
  if (settings_.report) {
    settings_.report->Done(settled,
                           error == nullptr ? ReportOutcome::kDuplicate : ReportOutcome::kFailed,
                           batch, archive, error);
  }
}

void Pipeline::failFile(const std::string& path, const Error& error) {
  ++counters_.filesFailed;
  if (settings_.report) settings_.report->Done({path}, ReportOutcome::kFailed, 0, {}, &error);
  settleTwins({path}, 0, {}, &error);
}

void Pipeline::saveLocked() {
  const SavePolicy::Clock::time_point start = settings_.clock();
  const Status saved = SaveState(*state_, settings_.statePath);
  savePolicy_.Saved(start, settings_.clock(), saved.has_value());
}

void Pipeline::saveAfterFailure() {
  MutexLock l(&mu_);
  if (savePolicy_.AfterFailed()) saveLocked();
}

bool Pipeline::IsSent(std::string_view key) {
  MutexLock l(&mu_);
  return state_ != nullptr && state_->IsSent(key);
}

bool Pipeline::AddTwin(const std::string& variant, std::string_view variantKey, std::string twin) {
  MutexLock l(&mu_);
  if (state_ != nullptr && state_->IsSent(variantKey)) return true;
  twins_[variant].push_back(std::move(twin));
  return false;
}

PipelineProgress Pipeline::Snapshot() const { return counters_.Snapshot(); }

IgnoredBreakdown Pipeline::Ignored() const { return counters_.Ignored(); }

void Pipeline::emitProgress(bool done, std::string errorMsg) {
  PipelineProgress p = Snapshot();
  p.Done = done;
  p.ErrorMsg = std::move(errorMsg);
  if (settings_.onProgress) settings_.onProgress(std::move(p));
}

}  // namespace vx
