#include "pipeline/zip_batch.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/file.h"
#include "platform/pages.h"

namespace vx {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;

constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
constexpr uint16_t kFlagDescriptor = 1 << 3;
constexpr uint16_t kFlagUTF8 = 1 << 11;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kZip64ExtraLen = 24;  // uncompressed size, compressed size, offset
constexpr uint64_t kMax16 = 0xFFFF;
constexpr uint64_t kMax32 = 0xFFFFFFFF;

constexpr size_t kLocalHeaderLen = 30;
constexpr size_t kCentralHeaderLen = 46;
constexpr size_t kEndLen = 22;
constexpr size_t kEnd64Len = 56;
constexpr size_t kEnd64LocatorLen = 20;

constexpr int kDeflateLevel = 5;
constexpr size_t kReadSize = 128 << 10;
constexpr size_t kOutSize = 64 << 10;
constexpr size_t kChunkSize = 2 << 20;  // one huge page

char* Put16(char* p, uint64_t v) {
  for (int i = 0; i < 2; ++i) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}
char* Put32(char* p, uint64_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}
char* Put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(v >> (8 * i));
  return p;
}

// An entry whose sizes need 64 bits: version 45, 8-byte descriptor sizes.
bool HasZip64Sizes(uint64_t compressed, uint64_t uncompressed) {
  return compressed >= kMax32 || uncompressed >= kMax32;
}

Error OutOfMemory() { return Error::Wrap("memoria insuficiente: %w", Error::FromErrno(ENOMEM)); }

Error ZlibError(int rc) { return Error::New(StrFormat("erro do compressor deflate (%d)", rc)); }

// The archive under construction, kept in chunks of anonymous memory so that
// growing it never copies. Each chunk is one huge page where the system
// offers them, faulted in with one call: far fewer faults and TLB misses than
// small pages. Take() assembles the final string and unmaps each chunk as
// soon as it is copied, so the peak stays near one archive plus two chunks
// (the unused end of the last one, and the one being copied). Not
// thread-safe.
class ChunkSink {
 public:
  ChunkSink() = default;
  ChunkSink(const ChunkSink&) = delete;
  ChunkSink& operator=(const ChunkSink&) = delete;
  ~ChunkSink() {
    for (char* c : chunks_) UnmapPages(c, kChunkSize);
  }

  uint64_t size() const { return size_; }

  Status Append(const char* data, size_t n) {
    while (n > 0) {
      if (room_ == 0) {
        if (auto s = AddChunk(); !s) return s;
      }
      size_t k = std::min(n, room_);
      memcpy(end_, data, k);
      end_ += k;
      room_ -= k;
      size_ += k;
      data += k;
      n -= k;
    }
    return {};
  }

  // The whole content as one string; the sink is empty afterwards.
  std::string Take() {
    std::string out;
    out.resize_and_overwrite(size_, [this](char* p, size_t n) {
      size_t left = n;
      for (char*& c : chunks_) {
        size_t k = std::min(left, kChunkSize);
        memcpy(p, c, k);
        p += k;
        left -= k;
        UnmapPages(c, kChunkSize);
        c = nullptr;
      }
      return n;
    });
    chunks_.clear();
    end_ = nullptr;
    room_ = 0;
    size_ = 0;
    return out;
  }

 private:
  Status AddChunk() {
    chunks_.push_back(nullptr);
    Result<char*> p = MapPages(kChunkSize, kPagesHuge | kPagesPrefault);
    if (!p) {
      chunks_.pop_back();
      return Fail(OutOfMemory());
    }
    chunks_.back() = *p;
    end_ = chunks_.back();
    room_ = kChunkSize;
    return {};
  }

  std::vector<char*> chunks_;
  char* end_ = nullptr;
  size_t room_ = 0;
  uint64_t size_ = 0;
};

// The archive's records in order: local headers, entry data, descriptors,
// then the central directory and the end records. Not thread-safe: whoever
// writes an entry owns the archive until that entry is complete.
class Archive {
 public:
  // Writes the local header of a new entry and returns its record for the
  // central directory. REQUIRES: name.size() <= kMax16.
  Result<zip_internal::CentralEntry> BeginEntry(std::string_view name) {
    zip_internal::CentralEntry e;
    e.name = name;
    e.flags = kFlagDescriptor | (zip_internal::NeedsUTF8Flag(name) ? kFlagUTF8 : 0);
    e.localHeaderOffset = sink_.size();

    char h[kLocalHeaderLen];
    char* p = Put32(h, kLocalHeaderSig);
    p = Put16(p, kVersion20);
    p = Put16(p, e.flags);
    p = Put16(p, kMethodDeflate);
    p = Put16(p, 0);  // time
    p = Put16(p, 0);  // date
    p = Put32(p, 0);  // CRC-32, in the descriptor
    p = Put32(p, 0);  // compressed size, in the descriptor
    p = Put32(p, 0);  // uncompressed size, in the descriptor
    p = Put16(p, name.size());
    Put16(p, 0);  // extra field length
    if (auto s = sink_.Append(h, sizeof h); !s) return Fail(s.error());
    if (auto s = sink_.Append(name.data(), name.size()); !s) return Fail(s.error());
    return e;
  }

  Status Append(const char* data, size_t n) { return sink_.Append(data, n); }

  // Writes the data descriptor of `e`, whose data has been appended, and
  // keeps `e` for the central directory.
  Status EndEntry(zip_internal::CentralEntry e) {
    char d[24];
    char* p = Put32(d, kDescriptorSig);
    p = Put32(p, e.crc);
    if (HasZip64Sizes(e.compressedSize, e.uncompressedSize)) {
      p = Put64(p, e.compressedSize);
      p = Put64(p, e.uncompressedSize);
    } else {
      p = Put32(p, e.compressedSize);
      p = Put32(p, e.uncompressedSize);
    }
    if (auto s = sink_.Append(d, p - d); !s) return s;
    entries_.push_back(std::move(e));
    return {};
  }

  // Writes the central directory and the end records.
  Status Close() {
    uint64_t cdOffset = sink_.size();
    std::string tail;
    size_t cdBound = 0;
    for (const auto& e : entries_)
      cdBound += kCentralHeaderLen + e.name.size() + 4 + kZip64ExtraLen;
    tail.reserve(cdBound + kEnd64Len + kEnd64LocatorLen + kEndLen);
    for (const auto& e : entries_) zip_internal::AppendCentralRecord(tail, e);
    uint64_t cdSize = tail.size();
    zip_internal::AppendEndRecords(tail, entries_.size(), cdOffset, cdSize);
    return sink_.Append(tail.data(), tail.size());
  }

  std::string Take() { return sink_.Take(); }

 private:
  ChunkSink sink_;
  std::vector<zip_internal::CentralEntry> entries_;
};

// One raw-Deflate stream, reset for each entry, with the entry's CRC-32 and
// sizes. Output goes through `emit(const char*, size_t) -> Status` in pieces
// of up to kOutSize bytes. Not thread-safe.
class EntryDeflater {
 public:
  EntryDeflater() = default;
  EntryDeflater(const EntryDeflater&) = delete;
  EntryDeflater& operator=(const EntryDeflater&) = delete;
  ~EntryDeflater() {
    if (init_) deflateEnd(&z_);
  }

  Status Reset() {
    if (!out_) out_ = std::make_unique_for_overwrite<char[]>(kOutSize);
    int rc = init_
                 ? deflateReset(&z_)
                 : deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Fail(ZlibError(rc));
    init_ = true;
    crc_ = 0;
    in_ = 0;
    out_total_ = 0;
    return {};
  }

  // Adds `n` bytes of content. REQUIRES: n fits in 32 bits.
  template <typename Emit>
  Status Write(const char* data, size_t n, Emit&& emit) {
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n));
    in_ += n;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    return Run(Z_NO_FLUSH, emit);
  }

  // Ends the stream and fills the sizes and CRC-32 of `e`.
  template <typename Emit>
  Status Finish(zip_internal::CentralEntry& e, Emit&& emit) {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    if (auto s = Run(Z_FINISH, emit); !s) return s;
    e.crc = crc_;
    e.uncompressedSize = in_;
    e.compressedSize = out_total_;
    return {};
  }

 private:
  template <typename Emit>
  Status Run(int flush, Emit& emit) {
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.get());
      z_.avail_out = static_cast<uInt>(kOutSize);
      int rc = deflate(&z_, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Fail(ZlibError(rc));
      size_t produced = kOutSize - z_.avail_out;
      out_total_ += produced;
      if (produced > 0) {
        if (auto s = emit(out_.get(), produced); !s) return s;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0))
        return {};
      if (rc == Z_BUF_ERROR && produced == 0) return Fail(ZlibError(rc));
    }
  }

  z_stream z_{};
  bool init_ = false;
  std::unique_ptr<char[]> out_;
  uLong crc_ = 0;
  uint64_t in_ = 0;
  uint64_t out_total_ = 0;
};

// The step a batch is in, for the message of a failure. The order is the
// order of the steps for one file.
enum class Step { kOpen = 0, kBegin = 1, kCopy = 2, kClose = 3 };

Error StepError(Step step, std::string_view path, const Error& cause) {
  std::string base(BaseName(path));
  switch (step) {
    case Step::kOpen:
      return Error::Wrap("erro ao abrir " + base + ": %w", cause);
    case Step::kBegin:
      return Error::Wrap("erro ao criar entrada zip " + base + ": %w", cause);
    case Step::kCopy:
      return Error::Wrap("erro ao copiar " + base + ": %w", cause);
    case Step::kClose:
      break;
  }
  return Error::Wrap("erro ao fechar zip: %w", cause);
}

// The platform's text for a failed file operation: "<op> <path>: <reason>".
Error FileError(const char* op, const std::string& path, const Error& cause) {
  return Error::Wrap(std::string(op) + " " + path + ": %w", cause);
}

Error NameTooLong() { return Error::New("nome de entrada longo demais"); }

// Where a failure to end entry `i`'s stream is reported: ending an entry is
// part of beginning the next one, or of closing the archive after the last.
std::pair<size_t, Step> FinishStep(size_t i, size_t count) {
  return i + 1 < count ? std::pair{i + 1, Step::kBegin} : std::pair{count, Step::kClose};
}

Error NotRegular() { return Error::New("not a regular file"); }

// Opens a batch's file for reading, or returns the open failure's cause.
// The scan queues only regular files and links to them, but a path may have
// been replaced since: the open does not wait (a FIFO has no writer to wait
// for), and what it reached must be a regular file, or a folder (whose read
// then fails).
Result<File> OpenSource(const std::string& path) {
  Result<File> f = File::OpenForRead(path, File::kNoWait);
  if (!f) return Fail(FileError("open", path, f.error()));
  Result<FileKind> kind = f->Kind();
  if (!kind) return Fail(FileError("open", path, kind.error()));
  if (*kind == FileKind::kOther) return Fail(FileError("open", path, NotRegular()));
  return f;
}

// Tells the gate, if any, of the file just opened; `opened` sums the sizes.
// A size that cannot be read counts as nothing: the read then meets the
// same failure and reports it.
void PassGate(const ZipReadGate& gate, File& file, uint64_t& opened) {
  if (!gate) return;
  Result<uint64_t> size = file.Size();
  if (size) opened += *size;
  gate(opened);
}

// The first failure of a batch, in the order the steps would meet it one
// file after another: by file, then by step.
struct FirstError {
  size_t file = SIZE_MAX;
  Step step = Step::kOpen;
  std::optional<Error> error;

  // Keeps the earlier of the two.
  void Offer(size_t f, Step s, Error e) {
    if (error && std::pair{file, static_cast<int>(step)} <= std::pair{f, static_cast<int>(s)})
      return;
    file = f;
    step = s;
    error = std::move(e);
  }
};

// Builds the archive on the calling thread alone: each file is opened, read
// through the compressor and closed before the next.
Result<std::string> BuildSerial(const std::vector<std::string>& paths, const ZipReadGate& gate) {
  uint64_t opened = 0;
  Archive zip;
  EntryDeflater deflater;
  auto buf = std::make_unique_for_overwrite<char[]>(kReadSize);
  auto emit = [&zip](const char* p, size_t n) { return zip.Append(p, n); };
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    Result<File> file = OpenSource(path);
    if (!file) return Fail(StepError(Step::kOpen, path, file.error()));
    PassGate(gate, *file, opened);

    std::string_view name = BaseName(path);
    if (name.size() > kMax16) return Fail(StepError(Step::kBegin, path, NameTooLong()));
    auto entry = zip.BeginEntry(name);
    if (!entry) return Fail(StepError(Step::kBegin, path, entry.error()));
    if (auto s = deflater.Reset(); !s) return Fail(StepError(Step::kBegin, path, s.error()));

    for (bool eof = false; !eof;) {
      Result<size_t> n = file->ReadFull(buf.get(), kReadSize);
      if (!n) return Fail(StepError(Step::kCopy, path, FileError("read", path, n.error())));
      eof = *n < kReadSize;
      if (*n == 0) continue;
      if (auto s = deflater.Write(buf.get(), *n, emit); !s)
        return Fail(StepError(Step::kCopy, path, s.error()));
    }
    Status s = deflater.Finish(*entry, emit);
    if (s) s = zip.EndEntry(std::move(*entry));
    if (!s) {
      auto [f, step] = FinishStep(i, paths.size());
      return Fail(StepError(step, f < paths.size() ? paths[f] : std::string(), s.error()));
    }
  }
  if (auto s = zip.Close(); !s) return Fail(StepError(Step::kClose, {}, s.error()));
  return zip.Take();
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
      : paths_(paths), threads_(threads), gate_(gate), work_(&mu_), room_(&mu_), turn_(&mu_) {}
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
    if (failure_.error) return Fail(std::move(*failure_.error));
    if (auto s = zip_.Close(); !s) return Fail(StepError(Step::kClose, {}, s.error()));
    return Result<std::string>(zip_.Take());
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

  void Failed(size_t file, Step step, Error e) {
    {
      MutexLock l(&mu_);
      failure_.Offer(file, step, std::move(e));
      stop_ = true;
    }
    work_.SignalAll();
    room_.SignalAll();
    turn_.SignalAll();
  }

  // The calling thread's part: every file in order, one open at a time.
  void ReadAll() {
    for (size_t i = 0; i < paths_.size(); ++i) {
      try {
        if (!ReadOne(i)) return;
      } catch (const std::bad_alloc&) {
        Failed(i, Step::kCopy, StepError(Step::kCopy, paths_[i], OutOfMemory()));
        return;
      }
    }
  }

  // Hands file `i` to the compressors; false when the batch has failed.
  bool ReadOne(size_t i) {
    const std::string& path = paths_[i];
    Result<File> file = OpenSource(path);
    if (!file) {
      Failed(i, Step::kOpen, StepError(Step::kOpen, path, file.error()));
      return false;
    }
    if (BaseName(path).size() > kMax16) {
      Failed(i, Step::kBegin, StepError(Step::kBegin, path, NameTooLong()));
      return false;
    }
    PassGate(gate_, *file, opened_);
    auto job = std::make_unique<Job>();
    job->index = i;
    Job* j = job.get();
    {
      MutexLock l(&mu_);
      if (stop_) return false;
      jobs_.push_back(std::move(job));
    }
    work_.SignalAll();

    for (bool eof = false; !eof;) {
      char* buf;
      {
        MutexLock l(&mu_);
        while (!stop_ && free_.empty()) room_.Wait();
        if (stop_) return false;
        buf = free_.back();
        free_.pop_back();
      }
      Result<size_t> n = file->ReadFull(buf, kReadSize);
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
      if (!n) {
        Failed(i, Step::kCopy, StepError(Step::kCopy, path, FileError("read", path, n.error())));
        return false;
      }
      work_.SignalAll();
    }
    return true;
  }

  void CompressorMain() {
    EntryDeflater deflater;
    std::string staged;  // output of an entry whose turn has not come
    for (;;) {
      Job* job;
      {
        MutexLock l(&mu_);
        while (!stop_ && nextJob_ >= jobs_.size() && !readerDone_) work_.Wait();
        if (stop_ || nextJob_ >= jobs_.size()) return;
        job = jobs_[nextJob_++].get();
      }
      try {
        if (!Compress(*job, deflater, staged)) return;
      } catch (const std::bad_alloc&) {
        const std::string& path = paths_[job->index];
        Failed(job->index, Step::kCopy, StepError(Step::kCopy, path, OutOfMemory()));
        return;
      }
    }
  }

  // Deflates one job's pieces and writes its entry in its turn; false when
  // the batch has failed or is stopping.
  bool Compress(Job& job, EntryDeflater& deflater, std::string& staged) {
    const size_t i = job.index;
    const std::string& path = paths_[i];
    std::optional<zip_internal::CentralEntry> entry;  // set once the turn has come
    staged.clear();

    // Output goes to the archive once this entry's turn has come, and is
    // staged until then.
    auto emit = [&](const char* p, size_t n) -> Status {
      if (!entry && nextCommit_.load(std::memory_order_acquire) == i) {
        if (auto s = StartEntry(path, entry, staged); !s) return s;
      }
      if (!entry) {
        staged.append(p, n);
        return Status{};
      }
      return zip_.Append(p, n);
    };

    if (auto s = deflater.Reset(); !s) {
      Failed(i, Step::kBegin, StepError(Step::kBegin, path, s.error()));
      return false;
    }
    for (;;) {
      Piece piece;
      {
        MutexLock l(&mu_);
        while (!stop_ && job.pieces.empty() && !job.inputDone) work_.Wait();
        if (stop_) return false;
        if (job.pieces.empty()) break;
        piece = job.pieces.front();
        job.pieces.pop_front();
      }
      Status s = deflater.Write(piece.data, piece.size, emit);
      bool readerWaits;
      {
        MutexLock l(&mu_);
        readerWaits = free_.empty();
        free_.push_back(piece.data);
      }
      if (readerWaits) room_.SignalAll();
      if (!s) {
        Failed(i, Step::kCopy, StepError(Step::kCopy, path, s.error()));
        return false;
      }
    }

    zip_internal::CentralEntry done;
    Status s = deflater.Finish(done, emit);
    if (s) {
      MutexLock l(&mu_);
      while (!stop_ && nextCommit_.load(std::memory_order_relaxed) != i) turn_.Wait();
      if (stop_) return false;
    }
    if (s && !entry) s = StartEntry(path, entry, staged);
    if (s) {
      entry->crc = done.crc;
      entry->compressedSize = done.compressedSize;
      entry->uncompressedSize = done.uncompressedSize;
      s = zip_.EndEntry(std::move(*entry));
    }
    if (!s) {
      auto [f, step] = FinishStep(i, paths_.size());
      Failed(f, step, StepError(step, f < paths_.size() ? paths_[f] : std::string(), s.error()));
      return false;
    }
    {
      MutexLock l(&mu_);
      nextCommit_.store(i + 1, std::memory_order_release);
    }
    turn_.SignalAll();
    return true;
  }

  // Writes the local header of `path`'s entry and what was staged for it.
  // Called by the entry whose turn has come, which owns the archive then.
  Status StartEntry(const std::string& path, std::optional<zip_internal::CentralEntry>& entry,
                    std::string& staged) {
    auto e = zip_.BeginEntry(BaseName(path));
    if (!e) return Fail(e.error());
    entry = std::move(*e);
    Status s = zip_.Append(staged.data(), staged.size());
    staged.clear();
    return s;
  }

  const std::vector<std::string>& paths_;
  const int threads_;
  const ZipReadGate& gate_;
  uint64_t opened_ = 0;  // the reader's: sizes of the files opened so far
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<char[]>> pieceStore_;

  // Written only by the compressor whose entry's turn it is (nextCommit_).
  Archive zip_;

  Mutex mu_;
  CondVar work_;  // a job or a piece is ready, or the reader is done
  CondVar room_;  // a piece is free
  CondVar turn_;  // nextCommit_ moved
  std::vector<std::unique_ptr<Job>> jobs_ GUARDED_BY(mu_);
  size_t nextJob_ GUARDED_BY(mu_) = 0;
  std::vector<char*> free_ GUARDED_BY(mu_);
  bool readerDone_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  FirstError failure_ GUARDED_BY(mu_);
  // The index of the entry whose turn it is. Changed under mu_; read without
  // it by the compressor that checks whether its turn has come.
  std::atomic<size_t> nextCommit_{0};
};

// Compressor threads for a batch of `files` files: one per processor, up to
// four, and never more than the files.
int CompressorThreads(size_t files) {
  unsigned hw = std::thread::hardware_concurrency();
  size_t n = std::clamp<unsigned>(hw, 1, 4);
  return static_cast<int>(std::min(n, files));
}

Result<std::string> Build(const std::vector<std::string>& paths, int threads,
                          const ZipReadGate& gate) {
  if (threads > 0) {
    ParallelBuild build(paths, threads, gate);
    if (auto r = build.Run()) return std::move(*r);
  }
  return BuildSerial(paths, gate);
}

}  // namespace

Result<std::string> CreateZipBatch(const std::vector<std::string>& paths, const ZipReadGate& gate) {
  return zip_internal::CreateZipBatchWith(paths, CompressorThreads(paths.size()), gate);
}

namespace zip_internal {

Result<std::string> CreateZipBatchWith(const std::vector<std::string>& paths, int threads,
                                       const ZipReadGate& gate) {
  if (paths.empty()) return Fail(Error::New("lista de arquivos vazia"));
  try {
    return Build(paths, threads, gate);
  } catch (const std::bad_alloc&) {
    return Fail(StepError(Step::kClose, {}, OutOfMemory()));
  }
}

bool NeedsUTF8Flag(std::string_view name) {
  // Every byte of a multi-byte character is above U+007D.
  const bool require = std::any_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c > 0x7D || c == '\\';
  });
  return require && IsValidUTF8(name);
}

void AppendCentralRecord(std::string& out, const CentralEntry& e) {
  bool bigSizes = HasZip64Sizes(e.compressedSize, e.uncompressedSize);
  bool zip64 = bigSizes || e.localHeaderOffset >= kMax32;
  char h[kCentralHeaderLen];
  char* p = Put32(h, kCentralSig);
  p = Put16(p, kVersion20);  // made by: version 2.0, MS-DOS attributes
  p = Put16(p, bigSizes ? kVersion45 : kVersion20);
  p = Put16(p, e.flags);
  p = Put16(p, kMethodDeflate);
  p = Put16(p, 0);  // time
  p = Put16(p, 0);  // date
  p = Put32(p, e.crc);
  p = Put32(p, zip64 ? kMax32 : e.compressedSize);
  p = Put32(p, zip64 ? kMax32 : e.uncompressedSize);
  p = Put16(p, e.name.size());
  p = Put16(p, zip64 ? 4 + kZip64ExtraLen : 0);
  p = Put16(p, 0);  // comment length
  p = Put16(p, 0);  // disk number start
  p = Put16(p, 0);  // internal attributes
  p = Put32(p, 0);  // external attributes
  Put32(p, zip64 ? kMax32 : e.localHeaderOffset);
  out.append(h, sizeof h);
  out.append(e.name);
  if (zip64) {
    char x[4 + kZip64ExtraLen];
    p = Put16(x, kZip64ExtraId);
    p = Put16(p, kZip64ExtraLen);
    p = Put64(p, e.uncompressedSize);
    p = Put64(p, e.compressedSize);
    Put64(p, e.localHeaderOffset);
    out.append(x, sizeof x);
  }
}

void AppendEndRecords(std::string& out, uint64_t entries, uint64_t cdOffset, uint64_t cdSize) {
  bool zip64 = entries >= kMax16 || cdSize >= kMax32 || cdOffset >= kMax32;
  if (zip64) {
    char r[kEnd64Len + kEnd64LocatorLen];
    char* p = Put32(r, kEnd64Sig);
    p = Put64(p, kEnd64Len - 12);  // size of the rest of the record
    p = Put16(p, kVersion45);      // made by
    p = Put16(p, kVersion45);      // needed to extract
    p = Put32(p, 0);               // this disk
    p = Put32(p, 0);               // disk of the central directory
    p = Put64(p, entries);         // entries on this disk
    p = Put64(p, entries);         // entries in all
    p = Put64(p, cdSize);
    p = Put64(p, cdOffset);
    p = Put32(p, kEnd64LocatorSig);
    p = Put32(p, 0);                  // disk of the ZIP64 end record
    p = Put64(p, cdOffset + cdSize);  // offset of the ZIP64 end record
    Put32(p, 1);                      // disks in all
    out.append(r, sizeof r);
  }
  char r[kEndLen];
  char* p = Put32(r, kEndSig);
  p = Put16(p, 0);  // this disk
  p = Put16(p, 0);  // disk of the central directory
  p = Put16(p, zip64 ? kMax16 : entries);
  p = Put16(p, zip64 ? kMax16 : entries);
  p = Put32(p, zip64 ? kMax32 : cdSize);
  p = Put32(p, zip64 ? kMax32 : cdOffset);
  Put16(p, 0);  // comment length
  out.append(r, sizeof r);
}

}  // namespace zip_internal
}  // namespace vx
