#include "pipeline/pipeline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "auth/auth_client.h"
#include "base/strings.h"
#include "pipeline/queue.h"
#include "pipeline/run_report.h"
#include "pipeline/scanner.h"
#include "pipeline/uploader.h"
#include "pipeline/zip_batch.h"
#include "platform/os/file.h"
#include "platform/os/file_lock.h"
#include "platform/os/file_walk.h"

namespace vx {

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

// A stop signal for the ticker: raised once, waited on with a deadline.
class StopSignal {
 public:
  StopSignal() : cv_(&mu_) {}
  void Raise() {
    {
      MutexLock l(&mu_);
      raised_ = true;
    }
    cv_.SignalAll();
  }
  // Returns true when raised before `deadline`.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    MutexLock l(&mu_);
    while (!raised_) {
      if (!cv_.WaitUntil(deadline)) return raised_;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool raised_ GUARDED_BY(mu_) = false;
};

using BuiltBatch = Pipeline::BuiltBatch;

// Forms batches of up to `size` files in which no two share a base name
// (an archive names its entries by base name alone): a file whose name the
// batch being formed holds already waits for a later batch, which it opens.
// Files of distinct names keep the order and the batches they would have
// without the rule.
class BatchFormer {
 public:
  explicit BatchFormer(size_t size) : size_(size) { batch_.reserve(size); }

  // Adds `f`; a batch that is full goes to `out`.
  template <typename Out>
  void Add(QueuedFile f, Out&& out) {
    if (names_.contains(BaseName(f.path))) {
      held_.push_back(std::move(f));
      return;
    }
    batch_.push_back(std::move(f));
    names_.insert(BaseName(batch_.back().path));
    if (batch_.size() == size_) Emit(out);
  }
  // Room left in the batch being formed.
  size_t room() const { return size_ - batch_.size(); }
  // No file follows: the rest goes out, in as many batches as its names
  // need.
  template <typename Out>
  void Finish(Out&& out) {
    while (!batch_.empty() || !held_.empty()) {
      if (!batch_.empty()) Emit(out);
      if (batch_.empty() && !held_.empty()) Emit(out);
    }
  }

 private:
  // Sends the batch out and opens the next with the files held back, as
  // far as their names allow.
  template <typename Out>
  void Emit(Out&& out) {
    if (!batch_.empty()) {
      out(std::move(batch_));
      batch_.clear();
      batch_.reserve(size_);
    }
    names_.clear();
    std::vector<QueuedFile> held = std::move(held_);
    held_.clear();
    for (QueuedFile& f : held) {
      if (batch_.size() < size_ && !names_.contains(BaseName(f.path))) {
        batch_.push_back(std::move(f));
        names_.insert(BaseName(batch_.back().path));
      } else {
        held_.push_back(std::move(f));
      }
    }
    if (batch_.size() == size_) Emit(out);
  }

  const size_t size_;
  // Reserved to size_, so the names' views into it stay valid until the
  // batch goes out.
  std::vector<QueuedFile> batch_;
  std::unordered_set<std::string_view> names_;
  std::vector<QueuedFile> held_;
};

// Builds the archive of `files`, leaving out the files at fault.
BuiltBatch Build(std::vector<QueuedFile> files, ZipBatchOptions options) {
  BuiltBatch b = BuiltBatch::Of(std::move(files));
  options.stamps = &b.stamps;
  options.leftOut = &b.leftOut;
  b.archive = CreateZipBatch(b.paths, options);
  return b;
}

// The stamp of `path` now, or the error of opening it.
Result<FileStamp> StampNow(const std::string& path) {
  Result<File> f = File::OpenForRead(path, File::kNoWait);
  if (!f) return Fail(f.error());
  return f->Stamp();
}

// The hand-off between the archiver and the upload worker. At most one
// built archive waits here for its turn; the archiver asks for room before
// it takes the next batch, so it builds at most one archive ahead of the
// upload under way. The worker is busy from Take to Done, and the archiver
// may wait for it to be idle (an archive that would pass the bound).
class AheadSlot {
 public:
  AheadSlot() : cv_(&mu_) {}

  // Archiver: waits until the archive put last has been taken.
  void WaitForRoom() {
    MutexLock l(&mu_);
    while (item_) cv_.Wait();
  }
  void Put(BuiltBatch b) {
    {
      MutexLock l(&mu_);
      item_ = std::move(b);
    }
    cv_.SignalAll();
  }
  // Archiver: no batch follows.
  void Close() {
    {
      MutexLock l(&mu_);
      closed_ = true;
    }
    cv_.SignalAll();
  }
  // Archiver: waits until no batch is being sent.
  void WaitIdle() {
    MutexLock l(&mu_);
    while (busy_) cv_.Wait();
  }

  // Worker: the next batch, or nullopt once closed and empty. The worker is
  // busy until Done.
  std::optional<BuiltBatch> Take() {
    std::optional<BuiltBatch> out;
    {
      MutexLock l(&mu_);
      while (!item_ && !closed_) cv_.Wait();
      if (!item_) return std::nullopt;
      out = std::move(item_);
      item_.reset();
      busy_ = true;
    }
    cv_.SignalAll();
    return out;
  }
  void Done() {
    {
      MutexLock l(&mu_);
      busy_ = false;
    }
    cv_.SignalAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<BuiltBatch> item_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool busy_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::string_view QueuedFile::Key() const {
  return key.empty() ? BaseName(path) : std::string_view(key);
}

Pipeline::BuiltBatch Pipeline::BuiltBatch::Of(std::vector<QueuedFile> files) {
  BuiltBatch b;
  b.paths.reserve(files.size());
  b.keys.reserve(files.size());
  b.stamps.reserve(files.size());
  for (QueuedFile& f : files) {
    b.paths.push_back(std::move(f.path));
    b.keys.push_back(std::move(f.key));
    b.stamps.push_back(f.stamp);
  }
  return b;
}

std::string_view Pipeline::BuiltBatch::Key(size_t i) const {
  return keys[i].empty() ? BaseName(paths[i]) : std::string_view(keys[i]);
}

std::string PipelineProgress::ToJSON() const {
  nlohmann::ordered_json j;
  j["scanned_xmls"] = ScannedXMLs;
  j["valid_found"] = ValidFound;
  j["ignored_found"] = IgnoredFound;
  j["scan_done"] = ScanDone;
  j["batches_sent"] = BatchesSent;
  j["files_sent"] = FilesSent;
  j["errors"] = Errors;
  j["done"] = Done;
  if (!ErrorMsg.empty()) j["error_msg"] = ErrorMsg;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string FolderErrorMessage(const std::string& folder, const Error& err) {
  if (err.kind() == ErrorKind::kNotFound)
    return StrFormat("pasta nao encontrada: %s", folder.c_str());
  if (err.kind() == ErrorKind::kNotFolder) return StrFormat("nao e uma pasta: %s", folder.c_str());
  return Error::Wrap(StrFormat("erro ao ler a pasta %s: %%w", folder.c_str()), err).message();
}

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
  if (!lock && lock.error().value() == EWOULDBLOCK) {
    PipelineProgress p;
    p.Done = true;
    p.ErrorMsg = kRunBusyMessage;
    if (settings_.onProgress) settings_.onProgress(p);
    return RunEnd::kBusy;
  }

  {
    MutexLock l(&mu);
    savePolicy = SavePolicy(settings_.clock());
  }

  BoundedQueue<QueuedFile> pathQueue(kPathQueueRoom);
  BoundedQueue<std::vector<QueuedFile>> batchQueue(kBatchQueueRoom);
  WaitGroup producerGroup;
  WaitGroup workerGroup;

  producerGroup.Add();
  std::thread scanner([&] { RunScanner(*this, pathQueue, producerGroup); });

  producerGroup.Add();
  std::thread batcher([&] {
    const size_t size = settings_.batchSize > 0 ? static_cast<size_t>(settings_.batchSize) : 1;
    BatchFormer former(size);
    auto out = [&](std::vector<QueuedFile> b) { batchQueue.Put(std::move(b)); };
    std::vector<QueuedFile> taken;
    // Paths are taken as many at a time as the batch still has room for, so
    // the batcher wakes once per queueful rather than once per path.
    while (pathQueue.TakeUpTo(former.room(), taken) > 0) {
      for (QueuedFile& f : taken) former.Add(std::move(f), out);
      taken.clear();
    }
    former.Finish(out);
    batchQueue.Close();
    producerGroup.Done();
  });

  // The archiver builds each batch's archive, one ahead of the upload under
  // way; the worker sends them one at a time, in batch order. The archives'
  // buffers go back to the archiver's scratch once sent, so the run keeps
  // reusing the same memory.
  AheadSlot ahead;
  ZipBatchScratch scratch;
  workerGroup.Add();
  std::thread archiver([&] {
    const uint64_t bound =
        settings_.aheadBound > 0 ? static_cast<uint64_t>(settings_.aheadBound) : 0;
    ZipBatchOptions options;
    options.scratch = &scratch;
    // An archive whose files pass the bound waits for the upload before it
    // to end, and so is never held ahead of its turn.
    options.gate = [&](uint64_t bytesOpened) {
      if (bytesOpened > bound) ahead.WaitIdle();
    };
    for (;;) {
      ahead.WaitForRoom();
      std::optional<std::vector<QueuedFile>> batch = batchQueue.Take();
      if (!batch) break;
      // A run without a signed-in uploader fails its batches unbuilt.
      ahead.Put(settings_.uploader ? Build(std::move(*batch), options)
                                   : BuiltBatch::Of(std::move(*batch)));
    }
    ahead.Close();
    workerGroup.Done();
  });

  workerGroup.Add();
  std::thread worker([&] {
    while (std::optional<BuiltBatch> batch = ahead.Take()) {
      processBatch(*batch);
      if (batch->archive) scratch.Recycle(std::move(*batch->archive));
      batch.reset();
      ahead.Done();
    }
    workerGroup.Done();
  });

  StopSignal tickerStop;
  std::thread ticker([&] {
    auto next = std::chrono::steady_clock::now() + kProgressPeriod;
    while (!tickerStop.WaitUntil(next)) {
      emitProgress(false);
      // Ticks that fell due while emitting are dropped; at most one waits.
      auto now = std::chrono::steady_clock::now();
      next += kProgressPeriod;
      if (next < now) next += (now - next) / kProgressPeriod * kProgressPeriod;
    }
  });

  producerGroup.Wait();
  workerGroup.Wait();
  retryChanged(scratch);
  tickerStop.Raise();
  // The ticker is waited for, so the final record is always the last one.
  ticker.join();
  scanner.join();
  batcher.join();
  archiver.join();
  worker.join();

  std::optional<Error> lost;
  {
    MutexLock l(&mu);
    lost = rootError;
    // A walk that lost its root saw only part of the folder: its totals are
    // not the folder's, and the state keeps what the accepted batches
    // recorded (saved now if a save of theirs was still waiting).
    if (!lost) {
      state->BatchesSent = counters_.batchesSent.load();
      state->TotalXML = counters_.validFound.load();
      state->TotalIgnored = counters_.ignoredFound.load();
      saveLocked();
    } else if (savePolicy.unsaved() > 0) {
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
    MutexLock l(&mu);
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
    (void)RemoveFile(settings_.statePath);
  }
  emitProgress(true);
  return RunEnd::kFinished;
}

bool Pipeline::addTwin(const std::string& variant, std::string_view variantKey, std::string twin) {
  MutexLock l(&mu);
  if (state != nullptr && state->IsSent(variantKey)) return true;
  twins_[variant].push_back(std::move(twin));
  return false;
}

void Pipeline::settleTwins(const std::vector<std::string>& paths, int64_t batch,
                           std::string_view archive, const Error* error) {
  std::vector<std::string> settled;
  {
    MutexLock l(&mu);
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

void Pipeline::retryChanged(ZipBatchScratch& scratch) {
  std::vector<QueuedFile> waiting;
  {
    MutexLock l(&mu);
    waiting = std::move(changed_);
    changed_.clear();
  }
  if (waiting.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + settings_.changedWaitMax;
  const size_t size = settings_.batchSize > 0 ? static_cast<size_t>(settings_.batchSize) : 1;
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
    BatchFormer former(size);
    std::vector<std::vector<QueuedFile>> batches;
    auto out = [&](std::vector<QueuedFile> b) { batches.push_back(std::move(b)); };
    for (QueuedFile& f : still) former.Add(std::move(f), out);
    former.Finish(out);
    for (std::vector<QueuedFile>& b : batches) {
      BuiltBatch built = Build(std::move(b), options);
      processBatch(built);
      if (built.archive) scratch.Recycle(std::move(*built.archive));
    }
    {
      MutexLock l(&mu);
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

void Pipeline::saveLocked() {
  const SavePolicy::Clock::time_point start = settings_.clock();
  const Status saved = SaveState(*state, settings_.statePath);
  savePolicy.Saved(start, settings_.clock(), saved.has_value());
}

void Pipeline::saveAfterFailure() {
  MutexLock l(&mu);
  if (savePolicy.AfterFailed()) saveLocked();
}

void Pipeline::processBatch(BuiltBatch& batch) {
  Result<std::string>& archive = batch.archive;
  // The files at fault are out of the archive: an unreadable one fails on
  // its own, a changing one waits for the end of the run. The rest stay in
  // their order.
  if (!batch.leftOut.empty()) {
    std::vector<const ZipLeftOut*> out(batch.paths.size(), nullptr);
    for (const ZipLeftOut& l : batch.leftOut) out[l.index] = &l;
    size_t kept = 0;
    for (size_t i = 0; i < batch.paths.size(); ++i) {
      if (out[i] == nullptr) {
        if (kept != i) {  // a string moved onto itself may be emptied
          batch.paths[kept] = std::move(batch.paths[i]);
          batch.keys[kept] = std::move(batch.keys[i]);
          batch.stamps[kept] = batch.stamps[i];
        }
        ++kept;
      } else if (out[i]->reason == ZipLeftOut::Reason::kChanged) {
        MutexLock l(&mu);
        changed_.push_back(
            QueuedFile{std::move(batch.paths[i]), std::move(batch.keys[i]), batch.stamps[i]});
      } else {
        failFile(batch.paths[i], out[i]->cause);
      }
    }
    batch.paths.resize(kept);
    batch.keys.resize(kept);
    batch.stamps.resize(kept);
    batch.leftOut.clear();
    if (kept == 0) return;
  }
  const std::vector<std::string>& paths = batch.paths;
  const int64_t n = ++counters_.batchesSent;
  // A failed batch counts; its message goes only to the report. Accepted
  // batches that wait unsaved are saved now.
  auto fail = [&](const std::string& name, const Error& err) {
    ++counters_.errCount;
    if (settings_.report) settings_.report->BatchDone(paths, n, name, &err);
    settleTwins(paths, n, name, &err);
    saveAfterFailure();
  };
  // A run without a signed-in uploader cannot send: its batches fail.
  if (!settings_.uploader) {
    fail({}, Error::New(kNoUploaderMessage));
    return;
  }
  if (!archive) {
    fail({}, archive.error());
    return;
  }
  std::string prefix;
  {
    MutexLock l(&mu);
    prefix = SessionPrefix(state->SessionID);
  }
  const std::string name =
      StrFormat("batch-%s-%lld.zip", prefix.c_str(), static_cast<long long>(n));
  if (Status st = settings_.uploader->UploadBatchInPlace(*archive, name); !st) {
    fail(name, st.error());
    return;
  }
  counters_.filesSent += static_cast<int64_t>(paths.size());
  if (settings_.report) settings_.report->BatchDone(paths, n, name, nullptr);

  {
    MutexLock l(&mu);
    for (size_t i = 0; i < paths.size(); ++i) state->SentFiles.Set(batch.Key(i), true);
    state->BatchesSent = counters_.batchesSent.load();
    if (savePolicy.AfterAccepted(settings_.clock())) saveLocked();
  }
  settleTwins(paths, n, name, nullptr);
}

IgnoredBreakdown Pipeline::Ignored() const {
  IgnoredBreakdown b;
  b.Messages = counters_.ignoredMessages.load();
  b.Other = counters_.ignoredOther.load();
  b.Empty = counters_.ignoredEmpty.load();
  b.Unreadable = counters_.ignoredUnreadable.load();
  for (size_t i = 0; i < counters_.otherKinds.size(); ++i) {
    const int64_t count = counters_.otherKinds[i].load();
    if (count > 0) {
      b.OtherFiscal.emplace_back(DocKindName(static_cast<DocKind>(i / 2), i % 2 != 0), count);
    }
  }
  std::stable_sort(b.OtherFiscal.begin(), b.OtherFiscal.end(),
                   [](const auto& a, const auto& c) { return a.second > c.second; });
  return b;
}

PipelineProgress Pipeline::Snapshot() const {
  PipelineProgress p;
  p.ScannedXMLs = counters_.scannedXMLs.load();
  p.ValidFound = counters_.validFound.load();
  p.IgnoredFound = counters_.ignoredFound.load();
  p.ScanDone = counters_.scanDone.load();
  p.BatchesSent = counters_.batchesSent.load();
  p.FilesSent = counters_.filesSent.load();
  p.Errors = counters_.errCount.load();
  p.FilesFailed = counters_.filesFailed.load();
  return p;
}

void Pipeline::emitProgress(bool done, std::string errorMsg) {
  PipelineProgress p = Snapshot();
  p.Done = done;
  p.ErrorMsg = std::move(errorMsg);
  if (settings_.onProgress) settings_.onProgress(std::move(p));
}

}  // namespace vx
