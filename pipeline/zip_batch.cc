#include "pipeline/zip_batch.h"

#include <algorithm>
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
#include "platform/os/file.h"
#include "platform/os/processors.h"

namespace vx {
namespace {

constexpr size_t kStreamPiece = 128 << 10;   // read size of a streamed file
constexpr size_t kGroupBytes = 128 << 10;    // content a group gathers before its hand-off
constexpr size_t kGroupFiles = 64;           // files in a group at most
constexpr size_t kGroupKeep = 1 << 20;       // room a group keeps between uses
constexpr uint64_t kInFlightMax = 16 << 20;  // content handed over, not yet in the archive
constexpr size_t kSpareMax = 64 << 20;       // room of an archive kept for reuse
constexpr size_t kSpares = 2;                // archives kept for reuse
constexpr size_t kArchiveStart = 8 << 20;    // room of a run's first archive (a full batch's)

// The step a batch is in, for the message of a failure. The order is the
// order of the steps for one file.
enum class Step { kOpen = 0, kBegin = 1, kCopy = 2, kClose = 3 };

// A failed step of a batch: the file (its index; the file count when
// closing the archive), the step and the cause.
struct StepFailure {
  size_t file;
  Step step;
  Error cause;
  // Set when the source file itself is at fault, so that a build that
  // leaves such files out goes on without it.
  std::optional<ZipLeftOut::Reason> source = std::nullopt;
};

using StepStatus = Expected<void, StepFailure>;

Unexpected<StepFailure> Failed(size_t file, Step step, Error cause) {
  return Unexpected<StepFailure>(StepFailure{file, step, std::move(cause)});
}

// A failure of the source file `file` itself.
Unexpected<StepFailure> SourceFailed(size_t file, Step step, Error cause,
                                     ZipLeftOut::Reason reason = ZipLeftOut::Reason::kUnreadable) {
  return Unexpected<StepFailure>(StepFailure{file, step, std::move(cause), reason});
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
      if (f.source == ZipLeftOut::Reason::kChanged) return f.cause;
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

Error Changed(const std::string& path) {
  return Error::New("arquivo alterado durante o envio: " + std::string(BaseName(path)));
}

Error NameTooLong() { return Error::New("nome de entrada longo demais"); }

// Makes `s` hold `n` bytes: the first ones kept, any new ones not filled in.
void SetSize(std::string& s, size_t n) {
  s.resize_and_overwrite(n, [](char*, size_t k) { return k; });
}

// A source file, open, and its size when it was opened (0 when the size
// could not be had: the read then finds the content or the failure).
struct Source {
  File file;
  uint64_t size = 0;
  FileStamp stamp;  // at the opening
};

// The reading side of a batch, the same for both builds: each file is
// opened, its entry name checked and the gate told, then read whole or in
// pieces. Not thread-safe: one reading thread uses it.
class SourceReader {
 public:
  SourceReader(const std::vector<std::string>& paths, const ZipBatchOptions& options)
      : paths_(paths), gate_(options.gate), stamps_(options.stamps) {}

  // Opens file `i` for reading, checks that its base name fits an entry
  // name, and tells the gate, if any. The scan queues only regular files and
  // links to them, but a path may have been replaced since: the open does
  // not wait (a FIFO has no writer to wait for), and what it reached must be
  // a regular file, or a folder (whose read then fails).
  Expected<Source, StepFailure> Open(size_t i) {
    const std::string& path = paths_[i];
    Result<File> f = File::OpenForRead(path, File::kNoWait);
    if (!f) return SourceFailed(i, Step::kOpen, FileError("open", path, f.error()));
    Result<FileKind> kind = f->Kind();
    if (!kind) return SourceFailed(i, Step::kOpen, FileError("open", path, kind.error()));
    if (*kind == FileKind::kOther)
      return SourceFailed(i, Step::kOpen, FileError("open", path, NotRegular()));
    if (BaseName(path).size() > kZipNameMax) return Failed(i, Step::kBegin, NameTooLong());
    Source src{std::move(*f), 0, {}};
    Result<FileStamp> stamp = src.file.Stamp();
    if (!stamp) return SourceFailed(i, Step::kOpen, FileError("open", path, stamp.error()));
    src.stamp = *stamp;
    src.size = static_cast<uint64_t>(stamp->size);
    if (stamps_ != nullptr && i < stamps_->size() && (*stamps_)[i].known() &&
        (*stamps_)[i] != *stamp) {
      return SourceFailed(i, Step::kCopy, Changed(path), ZipLeftOut::Reason::kChanged);
    }
    opened_ += src.size;
    if (gate_) gate_(opened_);
    return src;
  }

  // Appends the whole content of file `i` to `buf`; returns its length. The
  // read asks for one byte more than the size, so that the read which finds
  // the end is the same one; a file that grew since it was opened is read
  // on to its new end.
  Expected<size_t, StepFailure> ReadWhole(size_t i, Source& src, std::string& buf) {
    const size_t start = buf.size();
    size_t got = 0;
    size_t want = static_cast<size_t>(src.size) + 1;
    for (;;) {
      SetSize(buf, start + got + want);
      Result<size_t> n = src.file.ReadFull(buf.data() + start + got, want);
      if (!n) {
        SetSize(buf, start);
        return SourceFailed(i, Step::kCopy, FileError("read", paths_[i], n.error()));
      }
      got += *n;
      if (*n < want) break;
      want = std::max(got, kStreamPiece);
    }
    if (auto s = CheckUnchanged(i, src, got); !s) {
      SetSize(buf, start);
      return Unexpected<StepFailure>(std::move(s.error()));
    }
    SetSize(buf, start + got);
    return got;
  }

  // After file `i` was read to its end, `got` bytes in all: a file that
  // gave other than its size, or whose stamp moved since it was opened, is
  // being written.
  StepStatus CheckUnchanged(size_t i, const Source& src, uint64_t got) {
    Result<FileStamp> after = src.file.Stamp();
    if (!after) return SourceFailed(i, Step::kCopy, FileError("read", paths_[i], after.error()));
    if (got != src.size || *after != src.stamp) {
      return SourceFailed(i, Step::kCopy, Changed(paths_[i]), ZipLeftOut::Reason::kChanged);
    }
    return {};
  }

  // Reads the next piece of file `i` into `buf` (kStreamPiece bytes); fewer
  // bytes than that means the end of the file.
  Expected<size_t, StepFailure> Read(size_t i, Source& src, char* buf) {
    Result<size_t> n = src.file.ReadFull(buf, kStreamPiece);
    if (!n) return SourceFailed(i, Step::kCopy, FileError("read", paths_[i], n.error()));
    return *n;
  }

 private:
  const std::vector<std::string>& paths_;
  const ZipReadGate& gate_;
  const std::vector<FileStamp>* stamps_;
  uint64_t opened_ = 0;  // sizes of the files opened so far
};

// Files read whole, one after another, on their way into the archive: their
// content, then their Deflate data and CRC-32s. The reading thread fills a
// group, one compressing thread deflates it and writes its entries.
struct Group {
  struct Member {
    size_t index;             // in the batch
    size_t offset;            // of the content in `in`
    size_t size;              // of the content
    size_t outOffset = 0;     // of the Deflate data in `out`
    ZipCentralEntry sizes{};  // CRC-32 and sizes, once deflated
  };

  std::string in;
  std::string out;
  std::vector<Member> files;
  // The entries whose turn the group holds: its files, and the files left
  // out between them (or just before them).
  size_t begin = 0;
  size_t end = 0;

  // Empties the group; an unusually large room is given back.
  void Clear() {
    in.clear();
    out.clear();
    files.clear();
    if (in.capacity() > kGroupKeep) std::string().swap(in);
    if (out.capacity() > kGroupKeep) std::string().swap(out);
  }
};

// Writes the data descriptor of entry `i` (of `count`), begun as `e`, with
// the CRC-32 and sizes of `sizes`.
StepStatus EndEntry(ZipWriter& zip, ZipCentralEntry e, const ZipCentralEntry& sizes, size_t i,
                    size_t count) {
  e.crc = sizes.crc;
  e.compressedSize = sizes.compressedSize;
  e.uncompressedSize = sizes.uncompressedSize;
  if (auto s = zip.EndEntry(std::move(e)); !s) return FinishFailed(i, count, s.error());
  return {};
}

// Deflates every file of `g` into g.out, in order.
StepStatus DeflateGroup(Group& g, ZipWholeDeflater& deflater) {
  size_t room = 0;
  for (const Group::Member& f : g.files) {
    Result<size_t> bound = deflater.Bound(f.size);
    if (!bound) return Failed(f.index, Step::kCopy, bound.error());
    room += *bound;
  }
  SetSize(g.out, room);
  size_t at = 0;
  for (Group::Member& f : g.files) {
    f.outOffset = at;
    if (auto s =
            deflater.Deflate(g.in.data() + f.offset, f.size, g.out.data() + at, room - at, f.sizes);
        !s) {
      return Failed(f.index, Step::kCopy, s.error());
    }
    at += f.sizes.compressedSize;
  }
  return {};
}

// Writes the entries of `g`, deflated, into `zip`. REQUIRES: every entry
// before them is in the archive.
StepStatus CommitGroup(ZipWriter& zip, const Group& g, const std::vector<std::string>& paths) {
  for (const Group::Member& f : g.files) {
    Result<ZipCentralEntry> e = zip.BeginEntry(BaseName(paths[f.index]));
    if (!e) return Failed(f.index, Step::kBegin, e.error());
    if (auto s = zip.Append(g.out.data() + f.outOffset, f.sizes.compressedSize); !s)
      return Failed(f.index, Step::kCopy, s.error());
    if (auto s = EndEntry(zip, std::move(*e), f.sizes, f.index, paths.size()); !s) return s;
  }
  return {};
}

}  // namespace

// The scratch's parts. `spares` is shared with Recycle; the rest belongs to
// the one build that uses the scratch.
struct ZipBatchScratch::Impl {
  Mutex mu;
  std::vector<std::string> spares GUARDED_BY(mu);

  std::vector<std::unique_ptr<Group>> groups;
  size_t largestArchive = 0;  // of the builds so far
  std::vector<std::unique_ptr<ZipWholeDeflater>> deflaters;
  std::unique_ptr<ZipEntryDeflater> streamer;
  std::string streamPiece;

  // Memory to build the next archive in: an archive given back when it has
  // room for the largest archive so far, else a new buffer with a quarter
  // more than that (a full batch's at first). Growing a buffer in place
  // would hold the old and the new copy at once and leave the old one's
  // memory unused. Room that is not written to costs no memory.
  std::string ArchiveBuffer() {
    std::string s;
    {
      MutexLock l(&mu);
      if (!spares.empty()) {
        s = std::move(spares.back());
        spares.pop_back();
      }
    }
    // Past kSpareMax the archive grows as it goes: a run that once built a
    // huge archive does not reserve that much for every batch after it.
    const size_t need = std::min(std::max(largestArchive, kArchiveStart), kSpareMax);
    if (s.capacity() < need) {
      s = std::string();
      s.reserve(std::min(std::max(largestArchive + largestArchive / 4, kArchiveStart), kSpareMax));
    }
    return s;
  }

  // Takes the archive a build made, noting its size.
  Result<std::string> Done(ZipWriter& zip) {
    std::string archive = zip.Take();
    largestArchive = std::max(largestArchive, archive.size());
    return archive;
  }

  // Keeps an archive's memory for a later build, within kSpares and
  // kSpareMax.
  void Recycle(std::string archive) {
    if (archive.capacity() > kSpareMax) return;
    archive.clear();
    MutexLock l(&mu);
    if (spares.size() < kSpares) spares.push_back(std::move(archive));
  }

  // The first `n` compressors' states.
  void EnsureDeflaters(size_t n) {
    while (deflaters.size() < n) deflaters.push_back(std::make_unique<ZipWholeDeflater>());
  }
};

ZipBatchScratch::ZipBatchScratch() : impl_(std::make_unique<Impl>()) {}
ZipBatchScratch::~ZipBatchScratch() = default;

void ZipBatchScratch::Recycle(std::string archive) { impl_->Recycle(std::move(archive)); }

namespace {

using Scratch = ZipBatchScratch::Impl;

// Streams file `i`, open as `src`, through zlib straight into `zip`.
// REQUIRES: every entry before it is in the archive.
StepStatus StreamEntry(ZipWriter& zip, SourceReader& reader, Scratch& scratch,
                       const std::vector<std::string>& paths, size_t i, Source& src) {
  if (!scratch.streamer) scratch.streamer = std::make_unique<ZipEntryDeflater>();
  ZipEntryDeflater& deflater = *scratch.streamer;
  Result<ZipCentralEntry> e = zip.BeginEntry(BaseName(paths[i]));
  if (!e) return Failed(i, Step::kBegin, e.error());
  if (auto s = deflater.Reset(); !s) return Failed(i, Step::kBegin, s.error());
  SetSize(scratch.streamPiece, kStreamPiece);
  char* buf = scratch.streamPiece.data();
  auto emit = [&zip](const char* p, size_t n) { return zip.Append(p, n); };
  uint64_t total = 0;
  for (bool eof = false; !eof;) {
    Expected<size_t, StepFailure> n = reader.Read(i, src, buf);
    if (!n) {
      zip.Abandon(*e);
      return Unexpected<StepFailure>(std::move(n.error()));
    }
    eof = *n < kStreamPiece;
    total += *n;
    if (*n == 0) continue;
    if (auto s = deflater.Write(buf, *n, emit); !s) return Failed(i, Step::kCopy, s.error());
  }
  if (auto s = reader.CheckUnchanged(i, src, total); !s) {
    zip.Abandon(*e);
    return s;
  }
  ZipCentralEntry sizes;
  if (auto s = deflater.Finish(sizes, emit); !s) return FinishFailed(i, paths.size(), s.error());
  return EndEntry(zip, std::move(*e), sizes, i, paths.size());
}

// Writes the central directory and takes the archive; on failure the
// archive's memory goes back to the scratch.
Result<std::string> CloseArchive(ZipWriter& zip, Scratch& scratch,
                                 const std::vector<std::string>& paths) {
  if (auto s = zip.Close(); !s) {
    scratch.Recycle(zip.Take());
    return Fail(Message(paths, StepFailure{paths.size(), Step::kClose, s.error()}));
  }
  return scratch.Done(zip);
}

// Builds the archive on the calling thread alone: each file is opened, read,
// closed, deflated and written before the next.
// With options.leftOut, a failure of the source file itself lists the file
// there and lets the build go on; true then.
bool LeaveOut(const ZipBatchOptions& options, const std::vector<std::string>& paths,
              const StepFailure& f) {
  if (options.leftOut == nullptr || !f.source) return false;
  options.leftOut->push_back(ZipLeftOut{f.file, *f.source, Message(paths, f)});
  return true;
}

Result<std::string> BuildSerial(const std::vector<std::string>& paths,
                                const ZipBatchOptions& options, Scratch& scratch) {
  SourceReader reader(paths, options);
  ZipWriter zip(scratch.ArchiveBuffer());
  if (scratch.groups.empty()) scratch.groups.push_back(std::make_unique<Group>());
  Group& g = *scratch.groups.front();
  scratch.EnsureDeflaters(1);
  ZipWholeDeflater& deflater = *scratch.deflaters.front();
  for (size_t i = 0; i < paths.size(); ++i) {
    StepStatus s = Guarded(i, [&]() -> StepStatus {
      Expected<Source, StepFailure> src = reader.Open(i);
      if (!src) return Unexpected<StepFailure>(std::move(src.error()));
      if (src->size > options.wholeFileMax) {
        return StreamEntry(zip, reader, scratch, paths, i, *src);
      }
      g.Clear();
      Expected<size_t, StepFailure> n = reader.ReadWhole(i, *src, g.in);
      if (!n) return Unexpected<StepFailure>(std::move(n.error()));
      src->file.Close();
      g.files.push_back(Group::Member{i, 0, *n});
      if (auto s = DeflateGroup(g, deflater); !s) return s;
      return CommitGroup(zip, g, paths);
    });
    if (!s && LeaveOut(options, paths, s.error())) {
      g.Clear();
      continue;
    }
    if (!s) {
      g.Clear();
      scratch.Recycle(zip.Take());
      return Fail(Message(paths, s.error()));
    }
  }
  g.Clear();
  return CloseArchive(zip, scratch, paths);
}

// Builds the archive with `threads` compressor threads beside the calling
// thread, which opens, reads and closes the files one after another (so one
// source file is open at a time) and gathers them in groups. A compressor
// takes the next group, deflates its files and, once every earlier entry is
// in the archive, writes the group's entries. A file too large to be read
// whole is streamed by the calling thread itself, in its turn. Memory beyond
// the archive is the groups in flight: their number is bounded by the free
// groups, their content by kInFlightMax.
class ParallelBuild {
 public:
  ParallelBuild(const std::vector<std::string>& paths, const ZipBatchOptions& options, int threads,
                Scratch& scratch)
      : paths_(paths),
        options_(options),
        threads_(threads),
        scratch_(scratch),
        reader_(paths, options),
        zip_(scratch.ArchiveBuffer()),
        work_(&mu_),
        room_(&mu_),
        turnCV_(&mu_) {}
  ParallelBuild(const ParallelBuild&) = delete;
  ParallelBuild& operator=(const ParallelBuild&) = delete;
  ~ParallelBuild() {
    StopAndJoin();
    for (auto& g : scratch_.groups) g->Clear();
  }

  // Returns nullopt when no compressor thread could be started; the caller
  // builds on its own thread then.
  std::optional<Result<std::string>> Run() {
    scratch_.EnsureDeflaters(static_cast<size_t>(threads_));
    {
      MutexLock l(&mu_);
      const size_t groups = 2 * static_cast<size_t>(threads_) + 2;
      while (scratch_.groups.size() < groups) scratch_.groups.push_back(std::make_unique<Group>());
      for (auto& g : scratch_.groups) free_.push_back(g.get());
    }
    for (int i = 0; i < threads_; ++i) {
      ZipWholeDeflater* deflater = scratch_.deflaters[static_cast<size_t>(i)].get();
      try {
        workers_.emplace_back([this, deflater] { CompressorMain(*deflater); });
      } catch (const std::system_error&) {
        break;
      }
    }
    if (workers_.empty()) {
      scratch_.Recycle(zip_.Take());
      return std::nullopt;
    }

    ReadAll();
    {
      MutexLock l(&mu_);
      readerDone_ = true;
    }
    work_.SignalAll();
    for (std::thread& t : workers_) t.join();
    workers_.clear();

    MutexLock l(&mu_);
    if (failure_.failure) {
      scratch_.Recycle(zip_.Take());
      return Fail(Message(paths_, *failure_.failure));
    }
    return CloseArchive(zip_, scratch_, paths_);
  }

 private:
  void StopAndJoin() {
    {
      MutexLock l(&mu_);
      stop_ = true;
    }
    work_.SignalAll();
    room_.SignalAll();
    turnCV_.SignalAll();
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
    turnCV_.SignalAll();
  }

  // The calling thread's part: every file in order, one open at a time.
  void ReadAll() {
    Group* g = nullptr;
    for (size_t i = 0; i < paths_.size(); ++i) {
      bool going = true;
      StepStatus s = Guarded(i, [&] { return ReadOne(i, g, going); });
      if (!s && LeaveOut(options_, paths_, s.error())) continue;
      if (!s) Stop(std::move(s.error()));
      if (!s || !going) return;
    }
    if (g != nullptr) HandOver(g, paths_.size());
  }

  // Adds file `i` to the group being filled, `g` (none: a free one is
  // taken), and hands the group over once it is full; `going` turns false
  // when the batch has stopped.
  StepStatus ReadOne(size_t i, Group*& g, bool& going) {
    Expected<Source, StepFailure> src = reader_.Open(i);
    if (!src) return Unexpected<StepFailure>(std::move(src.error()));
    if (src->size > options_.wholeFileMax) {
      if (g != nullptr) HandOver(std::exchange(g, nullptr), i);
      // Every entry from next_ to i is left out: the turn comes at next_.
      if (!WaitForTurn(next_)) {
        going = false;
        return {};
      }
      StepStatus s = StreamEntry(zip_, reader_, scratch_, paths_, i, *src);
      if (!s && !(s.error().source && options_.leftOut != nullptr)) return s;
      next_ = i + 1;
      PassTurn(next_);
      return s;
    }
    if (g != nullptr && g->in.size() + src->size > kGroupBytes) {
      HandOver(std::exchange(g, nullptr), i);
    }
    if (g == nullptr) {
      g = TakeFree();
      if (g == nullptr) {
        going = false;
        return {};
      }
      g->begin = next_;
    }
    const size_t offset = g->in.size();
    Expected<size_t, StepFailure> n = reader_.ReadWhole(i, *src, g->in);
    if (!n) return Unexpected<StepFailure>(std::move(n.error()));
    src->file.Close();
    g->files.push_back(Group::Member{i, offset, *n});
    if (g->in.size() >= kGroupBytes || g->files.size() >= kGroupFiles)
      HandOver(std::exchange(g, nullptr), i + 1);
    return {};
  }

  // A free group, once the content in flight leaves room; null once the
  // batch has stopped.
  Group* TakeFree() {
    MutexLock l(&mu_);
    while (!stop_ && (free_.empty() || inFlight_ > kInFlightMax)) room_.Wait();
    if (stop_) return nullptr;
    Group* g = free_.back();
    free_.pop_back();
    return g;
  }

  // Hands `g` over, holding the turns up to `end`.
  void HandOver(Group* g, size_t end) {
    g->end = end;
    next_ = end;
    {
      MutexLock l(&mu_);
      inFlight_ += g->in.size();
      ready_.push_back(g);
    }
    work_.Signal();
  }

  // Waits until entry `i` is next to be written; false once the batch has
  // stopped.
  bool WaitForTurn(size_t i) {
    MutexLock l(&mu_);
    while (!stop_ && turn_ != i) turnCV_.Wait();
    return !stop_;
  }

  void PassTurn(size_t next) {
    {
      MutexLock l(&mu_);
      turn_ = next;
    }
    turnCV_.SignalAll();
  }

  void CompressorMain(ZipWholeDeflater& deflater) {
    for (;;) {
      Group* g;
      {
        MutexLock l(&mu_);
        while (!stop_ && ready_.empty() && !readerDone_) work_.Wait();
        if (stop_ || ready_.empty()) return;
        g = ready_.front();
        ready_.pop_front();
      }
      StepStatus s = Guarded(g->begin, [&] { return DeflateGroup(*g, deflater); });
      if (s && !WaitForTurn(g->begin)) return;
      if (s) s = Guarded(g->begin, [&] { return CommitGroup(zip_, *g, paths_); });
      if (!s) {
        Stop(std::move(s.error()));
        return;
      }
      const size_t next = g->end;
      const size_t content = g->in.size();
      g->Clear();
      {
        MutexLock l(&mu_);
        turn_ = next;
        inFlight_ -= content;
        free_.push_back(g);
      }
      turnCV_.SignalAll();
      room_.Signal();
    }
  }

  const std::vector<std::string>& paths_;
  const ZipBatchOptions& options_;
  const int threads_;
  Scratch& scratch_;
  SourceReader reader_;  // the calling thread's
  size_t next_ = 0;      // the calling thread's: the first entry no turn covers yet
  std::vector<std::thread> workers_;

  // Written only by the thread whose turn it is: the compressor of the group
  // that holds entry turn_, or the calling thread streaming entry turn_.
  ZipWriter zip_;

  Mutex mu_;
  CondVar work_;    // a group is ready, or the reader is done
  CondVar room_;    // a group is free
  CondVar turnCV_;  // turn_ moved
  std::deque<Group*> ready_ GUARDED_BY(mu_);
  std::vector<Group*> free_ GUARDED_BY(mu_);
  uint64_t inFlight_ GUARDED_BY(mu_) = 0;  // content of the groups handed over
  size_t turn_ GUARDED_BY(mu_) = 0;        // the entry to be written next
  bool readerDone_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  FirstFailure failure_ GUARDED_BY(mu_);
};

Result<std::string> Build(const std::vector<std::string>& paths, const ZipBatchOptions& options,
                          Scratch& scratch) {
  const int threads = options.threads < 0 ? ZipCompressorThreads(paths.size()) : options.threads;
  if (threads > 0) {
    ParallelBuild build(paths, options, threads, scratch);
    if (auto r = build.Run()) return std::move(*r);
  }
  return BuildSerial(paths, options, scratch);
}

}  // namespace

int ZipCompressorThreads(size_t files) {
  size_t n = static_cast<size_t>(std::clamp(ProcessorCount(), 1, 4));
  return static_cast<int>(std::min(n, files));
}

Result<std::string> CreateZipBatch(const std::vector<std::string>& paths) {
  return CreateZipBatch(paths, ZipBatchOptions{});
}

Result<std::string> CreateZipBatch(const std::vector<std::string>& paths,
                                   const ZipBatchOptions& options) {
  if (paths.empty()) return Fail(Error::New("lista de arquivos vazia"));
  try {
    if (options.scratch != nullptr) return Build(paths, options, *options.scratch->impl());
    ZipBatchScratch scratch;
    return Build(paths, options, *scratch.impl());
  } catch (const std::bad_alloc&) {
    return Fail(Message(paths, StepFailure{paths.size(), Step::kClose, ZipOutOfMemory()}));
  }
}

Result<std::string> CreateZipBatchWith(const std::vector<std::string>& paths, int threads,
                                       const ZipReadGate& gate) {
  ZipBatchOptions options;
  options.threads = threads;
  options.gate = gate;
  return CreateZipBatch(paths, options);
}

}  // namespace vx
