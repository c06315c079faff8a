#include "pipeline/zip_batch.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "pipeline/zip_writer.h"
#include "platform/file.h"

namespace vx {
namespace {

constexpr size_t kReadSize = 128 << 10;

// The step a batch is in, for the message of a failure. The order is the
// order of the steps for one file.
enum class Step { kOpen = 0, kBegin = 1, kCopy = 2, kClose = 3 };

// A failed step of a batch: the file (its index; the file count when
// closing the archive), the step and the cause.
struct StepFailure {
  size_t file;
  Step step;
  Error cause;
};

using StepStatus = Expected<void, StepFailure>;

Unexpected<StepFailure> Failed(size_t file, Step step, Error cause) {
  return Unexpected<StepFailure>(StepFailure{file, step, std::move(cause)});
}

// The failure of ending entry `i`'s stream: ending an entry is part of
// beginning the next one, or of closing the archive after the last.
Unexpected<StepFailure> FinishFailed(size_t i, size_t count, Error cause) {
  return i + 1 < count ? Failed(i + 1, Step::kBegin, std::move(cause))
                       : Failed(count, Step::kClose, std::move(cause));
}

// Runs `step`, one of file `i`'s, turning a failed allocation into a failure
// to copy that file.
template <typename F>
StepStatus Guarded(size_t i, F&& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return Failed(i, Step::kCopy, ZipOutOfMemory());
  }
}

// The message of a failure of the batch of `paths`.
Error Message(const std::vector<std::string>& paths, const StepFailure& f) {
  std::string base(f.file < paths.size() ? BaseName(paths[f.file]) : std::string_view());
  switch (f.step) {
    case Step::kOpen:
      return Error::Wrap("erro ao abrir " + base + ": %w", f.cause);
    case Step::kBegin:
      return Error::Wrap("erro ao criar entrada zip " + base + ": %w", f.cause);
    case Step::kCopy:
      return Error::Wrap("erro ao copiar " + base + ": %w", f.cause);
    case Step::kClose:
      break;
  }
  return Error::Wrap("erro ao fechar zip: %w", f.cause);
}

// The first failure of a batch, in the order the steps would meet it one
// file after another: by file, then by step.
struct FirstFailure {
  std::optional<StepFailure> failure;

  // Keeps the earlier of the two.
  void Offer(StepFailure f) {
    if (failure && std::pair{failure->file, static_cast<int>(failure->step)} <=
                       std::pair{f.file, static_cast<int>(f.step)})
      return;
    failure = std::move(f);
  }
};

// The platform's text for a failed file operation: "<op> <path>: <reason>".
Error FileError(const char* op, const std::string& path, const Error& cause) {
  return Error::Wrap(std::string(op) + " " + path + ": %w", cause);
}

Error NotRegular() { return Error::New("not a regular file"); }

Error NameTooLong() { return Error::New("nome de entrada longo demais"); }

// The reading side of a batch, the same for both builds: each file is
// opened, its entry name checked and the gate told, then read in pieces.
// Not thread-safe: one reading thread uses it.
class SourceReader {
 public:
  SourceReader(const std::vector<std::string>& paths, const ZipReadGate& gate)
      : paths_(paths), gate_(gate) {}

  // Opens file `i` for reading, checks that its base name fits an entry
  // name, and tells the gate, if any. The scan queues only regular files and
  // links to them, but a path may have been replaced since: the open does
  // not wait (a FIFO has no writer to wait for), and what it reached must be
  // a regular file, or a folder (whose read then fails).
  Expected<File, StepFailure> Open(size_t i) {
    const std::string& path = paths_[i];
    Result<File> f = File::OpenForRead(path, File::kNoWait);
    if (!f) return Failed(i, Step::kOpen, FileError("open", path, f.error()));
    Result<FileKind> kind = f->Kind();
    if (!kind) return Failed(i, Step::kOpen, FileError("open", path, kind.error()));
    if (*kind == FileKind::kOther)
      return Failed(i, Step::kOpen, FileError("open", path, NotRegular()));
    if (BaseName(path).size() > kZipNameMax) return Failed(i, Step::kBegin, NameTooLong());
    PassGate(*f);
    return std::move(*f);
  }

  // Reads the next piece of file `i` into `buf` (kReadSize bytes); fewer
  // bytes than that means the end of the file.
  Expected<size_t, StepFailure> Read(size_t i, File& file, char* buf) {
    Result<size_t> n = file.ReadFull(buf, kReadSize);
    if (!n) return Failed(i, Step::kCopy, FileError("read", paths_[i], n.error()));
    return *n;
  }

 private:
  // A size that cannot be read counts as nothing: the read then meets the
  // same failure and reports it.
  void PassGate(File& file) {
    if (!gate_) return;
    Result<uint64_t> size = file.Size();
    if (size) opened_ += *size;
    gate_(opened_);
  }

  const std::vector<std::string>& paths_;
  const ZipReadGate& gate_;
  uint64_t opened_ = 0;  // sizes of the files opened so far
};

// One entry on its way into the archive, the same for both builds: the
// Deflate output goes into the archive once the entry's turn has come, and
// is staged until then. `turn` holds the index of the entry whose turn it
// is; that entry alone writes into `zip`. Not thread-safe: one compressing
// thread uses it, for one entry after another.
class EntryWriter {
 public:
  EntryWriter(ZipWriter& zip, const std::atomic<size_t>& turn, size_t count)
      : zip_(zip), turn_(turn), count_(count) {}

  // Starts entry `i`, named `name`; its local header is written now if its
  // turn has come.
  StepStatus Begin(size_t i, std::string_view name) {
    index_ = i;
    name_ = name;
    entry_.reset();
    staged_.clear();
    headerFailed_ = false;
    if (HasTurn()) {
      if (auto s = StartEntry(); !s) return Failed(i, Step::kBegin, s.error());
    }
    if (auto s = deflater_.Reset(); !s) return Failed(i, Step::kBegin, s.error());
    return {};
  }

  // Deflates `n` more bytes of the content.
  StepStatus Write(const char* data, size_t n) {
    auto emit = [this](const char* p, size_t k) { return Emit(p, k); };
    if (auto s = deflater_.Write(data, n, emit); !s) return Failure(Step::kCopy, s.error());
    return {};
  }

  // Ends the entry's stream.
  StepStatus Finish() {
    auto emit = [this](const char* p, size_t k) { return Emit(p, k); };
    if (auto s = deflater_.Finish(sizes_, emit); !s) return FinishFailure(s.error());
    return {};
  }

  // Writes what remains of the entry: its header and staged output if not
  // yet written, and its descriptor. REQUIRES: Finish() succeeded and the
  // entry's turn has come.
  StepStatus Commit() {
    if (!entry_) {
      if (auto s = StartEntry(); !s) return FinishFailure(s.error());
    }
    entry_->crc = sizes_.crc;
    entry_->compressedSize = sizes_.compressedSize;
    entry_->uncompressedSize = sizes_.uncompressedSize;
    if (auto s = zip_.EndEntry(std::move(*entry_)); !s) return FinishFailure(s.error());
    entry_.reset();
    return {};
  }

 private:
  bool HasTurn() const { return turn_.load(std::memory_order_acquire) == index_; }

  Status Emit(const char* p, size_t n) {
    if (!entry_ && HasTurn()) {
      if (auto s = StartEntry(); !s) return s;
    }
    if (!entry_) {
      staged_.append(p, n);
      return {};
    }
    return zip_.Append(p, n);
  }

  // Writes the local header and what was staged. Called in the entry's turn.
  Status StartEntry() {
    auto e = zip_.BeginEntry(name_);
    if (!e) {
      headerFailed_ = true;
      return Fail(e.error());
    }
    entry_ = std::move(*e);
    Status s = zip_.Append(staged_.data(), staged_.size());
    staged_.clear();
    return s;
  }

  // A failure of `step`; a header that could not be written fails the
  // entry's beginning, whenever it was written.
  Unexpected<StepFailure> Failure(Step step, Error cause) {
    return Failed(index_, headerFailed_ ? Step::kBegin : step, std::move(cause));
  }
  Unexpected<StepFailure> FinishFailure(Error cause) {
    if (headerFailed_) return Failed(index_, Step::kBegin, std::move(cause));
    return FinishFailed(index_, count_, std::move(cause));
  }

  ZipWriter& zip_;
  const std::atomic<size_t>& turn_;
  const size_t count_;
  ZipEntryDeflater deflater_;
  std::string staged_;  // output written before the entry's turn came
  size_t index_ = 0;
  std::string_view name_;
  std::optional<ZipCentralEntry> entry_;  // set once the header is written
  ZipCentralEntry sizes_;                 // CRC-32 and sizes from the stream
  bool headerFailed_ = false;
};

// Writes the central directory and takes the archive.
Result<std::string> CloseArchive(ZipWriter& zip, const std::vector<std::string>& paths) {
  if (auto s = zip.Close(); !s)
    return Fail(Message(paths, StepFailure{paths.size(), Step::kClose, s.error()}));
  return zip.Take();
}

// Builds the archive on the calling thread alone: each file is opened, read
// through the compressor and closed before the next.
Result<std::string> BuildSerial(const std::vector<std::string>& paths, const ZipReadGate& gate) {
  SourceReader reader(paths, gate);
  ZipWriter zip;
  std::atomic<size_t> turn{0};
  EntryWriter entry(zip, turn, paths.size());
  auto buf = std::make_unique_for_overwrite<char[]>(kReadSize);
  for (size_t i = 0; i < paths.size(); ++i) {
    StepStatus s = Guarded(i, [&]() -> StepStatus {
      Expected<File, StepFailure> file = reader.Open(i);
      if (!file) return Unexpected<StepFailure>(std::move(file.error()));
      if (auto s = entry.Begin(i, BaseName(paths[i])); !s) return s;
      for (bool eof = false; !eof;) {
        Expected<size_t, StepFailure> n = reader.Read(i, *file, buf.get());
        if (!n) return Unexpected<StepFailure>(std::move(n.error()));
        eof = *n < kReadSize;
        if (*n == 0) continue;
        if (auto s = entry.Write(buf.get(), *n); !s) return s;
      }
      if (auto s = entry.Finish(); !s) return s;
      return entry.Commit();
    });
    if (!s) return Fail(Message(paths, s.error()));
    turn.store(i + 1, std::memory_order_release);
  }
  return CloseArchive(zip, paths);
}

// Builds the archive with `threads` compressor threads beside the calling
// thread, which opens, reads and closes the files one after another (so one
// source file is open at a time) and hands their content over in pieces.
// Each compressor takes the next file, deflates its pieces as they come, and
// writes its entry into the archive when every earlier entry is complete; an
// entry whose turn has come streams straight into the archive. Memory beyond
// the archive is the pieces in flight and the output of entries waiting for
// their turn.
class ParallelBuild {
 public:
  ParallelBuild(const std::vector<std::string>& paths, int threads, const ZipReadGate& gate)
      : paths_(paths),
        threads_(threads),
        reader_(paths, gate),
        work_(&mu_),
        room_(&mu_),
        turn_(&mu_) {}
  ParallelBuild(const ParallelBuild&) = delete;
  ParallelBuild& operator=(const ParallelBuild&) = delete;
  ~ParallelBuild() { StopAndJoin(); }

  // Returns nullopt when no compressor thread could be started; the caller
  // builds on its own thread then.
  std::optional<Result<std::string>> Run() {
    const size_t pieces = 2 * static_cast<size_t>(threads_) + 2;
    for (size_t i = 0; i < pieces; ++i) {
      pieceStore_.push_back(std::make_unique_for_overwrite<char[]>(kReadSize));
      MutexLock l(&mu_);
      free_.push_back(pieceStore_.back().get());
    }
    for (int i = 0; i < threads_; ++i) {
      try {
        workers_.emplace_back([this] { CompressorMain(); });
      } catch (const std::system_error&) {
        break;
      }
    }
    if (workers_.empty()) return std::nullopt;

    ReadAll();
    {
      MutexLock l(&mu_);
      readerDone_ = true;
    }
    work_.SignalAll();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    pieceStore_.clear();  // before the archive is joined into one string

    MutexLock l(&mu_);
    if (failure_.failure) return Fail(Message(paths_, *failure_.failure));
    return CloseArchive(zip_, paths_);
  }

 private:
  struct Piece {
    char* data;
    size_t size;
  };
  struct Job {
    size_t index;
    std::deque<Piece> pieces;  // guarded by mu_
    bool inputDone = false;    // guarded by mu_: the file is read and closed
  };

  void StopAndJoin() {
    {
      MutexLock l(&mu_);
      stop_ = true;
    }
    work_.SignalAll();
    room_.SignalAll();
    turn_.SignalAll();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  void Stop(StepFailure f) {
    {
      MutexLock l(&mu_);
      failure_.Offer(std::move(f));
      stop_ = true;
    }
    work_.SignalAll();
    room_.SignalAll();
    turn_.SignalAll();
  }

  // The calling thread's part: every file in order, one open at a time.
  void ReadAll() {
    for (size_t i = 0; i < paths_.size(); ++i) {
      bool going = true;
      StepStatus s = Guarded(i, [&] { return ReadOne(i, going); });
      if (!s) Stop(std::move(s.error()));
      if (!s || !going) return;
    }
  }

  // Hands file `i` to the compressors; `going` turns false when the batch
  // has stopped.
  StepStatus ReadOne(size_t i, bool& going) {
    Expected<File, StepFailure> file = reader_.Open(i);
    if (!file) return Unexpected<StepFailure>(std::move(file.error()));
    auto job = std::make_unique<Job>();
    job->index = i;
    Job* j = job.get();
    {
      MutexLock l(&mu_);
      if (stop_) {
        going = false;
        return {};
      }
      jobs_.push_back(std::move(job));
    }
    work_.SignalAll();

    for (bool eof = false; !eof;) {
      char* buf;
      {
        MutexLock l(&mu_);
        while (!stop_ && free_.empty()) room_.Wait();
        if (stop_) {
          going = false;
          return {};
        }
        buf = free_.back();
        free_.pop_back();
      }
      Expected<size_t, StepFailure> n = reader_.Read(i, *file, buf);
      eof = n && *n < kReadSize;
      {
        MutexLock l(&mu_);
        if (!n || *n == 0) {
          free_.push_back(buf);
        } else {
          j->pieces.push_back(Piece{buf, *n});
        }
        if (n && eof) j->inputDone = true;
      }
      if (!n) return Unexpected<StepFailure>(std::move(n.error()));
      work_.SignalAll();
    }
    return {};
  }

  void CompressorMain() {
    EntryWriter entry(zip_, nextCommit_, paths_.size());
    for (;;) {
      Job* job;
      {
        MutexLock l(&mu_);
        while (!stop_ && nextJob_ >= jobs_.size() && !readerDone_) work_.Wait();
        if (stop_ || nextJob_ >= jobs_.size()) return;
        job = jobs_[nextJob_++].get();
      }
      bool going = true;
      StepStatus s = Guarded(job->index, [&] { return Compress(*job, entry, going); });
      if (!s) Stop(std::move(s.error()));
      if (!s || !going) return;
    }
  }

  // Deflates one job's pieces and writes its entry in its turn; `going`
  // turns false when the batch has stopped.
  StepStatus Compress(Job& job, EntryWriter& entry, bool& going) {
    const size_t i = job.index;
    if (auto s = entry.Begin(i, BaseName(paths_[i])); !s) return s;
    for (;;) {
      Piece piece;
      {
        MutexLock l(&mu_);
        while (!stop_ && job.pieces.empty() && !job.inputDone) work_.Wait();
        if (stop_) {
          going = false;
          return {};
        }
        if (job.pieces.empty()) break;
        piece = job.pieces.front();
        job.pieces.pop_front();
      }
      StepStatus s = entry.Write(piece.data, piece.size);
      bool readerWaits;
      {
        MutexLock l(&mu_);
        readerWaits = free_.empty();
        free_.push_back(piece.data);
      }
      if (readerWaits) room_.SignalAll();
      if (!s) return s;
    }

    if (auto s = entry.Finish(); !s) return s;
    {
      MutexLock l(&mu_);
      while (!stop_ && nextCommit_.load(std::memory_order_relaxed) != i) turn_.Wait();
      if (stop_) {
        going = false;
        return {};
      }
    }
    if (auto s = entry.Commit(); !s) return s;
    {
      MutexLock l(&mu_);
      nextCommit_.store(i + 1, std::memory_order_release);
    }
    turn_.SignalAll();
    return {};
  }

  const std::vector<std::string>& paths_;
  const int threads_;
  SourceReader reader_;  // the calling thread's
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<char[]>> pieceStore_;

  // Written only by the compressor whose entry's turn it is (nextCommit_).
  ZipWriter zip_;

  Mutex mu_;
  CondVar work_;  // a job or a piece is ready, or the reader is done
  CondVar room_;  // a piece is free
  CondVar turn_;  // nextCommit_ moved
  std::vector<std::unique_ptr<Job>> jobs_ GUARDED_BY(mu_);
  size_t nextJob_ GUARDED_BY(mu_) = 0;
  std::vector<char*> free_ GUARDED_BY(mu_);
  bool readerDone_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  FirstFailure failure_ GUARDED_BY(mu_);
  // The index of the entry whose turn it is. Changed under mu_; read without
  // it by the compressor that checks whether its turn has come.
  std::atomic<size_t> nextCommit_{0};
};

Result<std::string> Build(const std::vector<std::string>& paths, int threads,
                          const ZipReadGate& gate) {
  if (threads > 0) {
    ParallelBuild build(paths, threads, gate);
    if (auto r = build.Run()) return std::move(*r);
  }
  return BuildSerial(paths, gate);
}

}  // namespace

int ZipCompressorThreads(size_t files) {
  unsigned hw = std::thread::hardware_concurrency();
  size_t n = std::clamp<unsigned>(hw, 1, 4);
  return static_cast<int>(std::min(n, files));
}

Result<std::string> CreateZipBatch(const std::vector<std::string>& paths, const ZipReadGate& gate) {
  return CreateZipBatchWith(paths, ZipCompressorThreads(paths.size()), gate);
}

Result<std::string> CreateZipBatchWith(const std::vector<std::string>& paths, int threads,
                                       const ZipReadGate& gate) {
  if (paths.empty()) return Fail(Error::New("lista de arquivos vazia"));
  try {
    return Build(paths, threads, gate);
  } catch (const std::bad_alloc&) {
    return Fail(Message(paths, StepFailure{paths.size(), Step::kClose, ZipOutOfMemory()}));
  }
}

}  // namespace vx
