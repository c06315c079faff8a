#include "pipeline/scanner.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pipeline/classify.h"
#include "pipeline/doc_kind.h"
#include "pipeline/run_report.h"
#include "platform/os/file.h"
#include "platform/os/file_walk.h"

namespace vx {

// How the scan works.
//
// The heads of up to 16 files of one folder are read in a row, each file
// opened, read once and closed before the next, and then those files are
// counted, judged and queued in walk order. So a head is read a little
// before its file's turn; the counters, the sent decision and the queue
// still follow the walk file by file, and a scanner held up by a full
// queue has read at most 15 heads past the file it waits with.
//
// Every ignored file is counted by its reason (message, other XML, empty,
// unreadable), and the "other" ones by their document kind (DetectDocKind)
// when that is a fiscal one. With a run report, each file gets its row: at
// once when the scan settles it, through the report's side table when it is
// queued. The verdict is ClassifyXML's alone; the kind is read after it,
// from the same head, and decides nothing.
//
// Only regular files and links to regular files are opened. Any other entry
// named like an XML file (FIFO, socket, device, link to a folder, dangling
// link) counts as scanned and ignored without being opened.
//
// A name stands for one content (NameTable below): a later document of a
// name already met is queued under its relative path when its bytes differ,
// and handed to the SentIndex as a twin of the earlier one when they agree.

namespace {

// Extension(path) equals ".xml" without regard to case exactly when the
// path ends with those four bytes: "xml" holds neither a dot nor a
// separator. This test looks at four bytes instead of searching the path.
bool HasXMLExtension(std::string_view path) {
  return path.size() >= 4 && EqualFoldASCII(path.substr(path.size() - 4), ".xml");
}

// The heads of up to kReadAhead files of one folder are read one after the
// other, then their visits finish one after the other. Each file's openat,
// read and close evict much of what the visit's own work (classification,
// the sent-names lookup, the queue) runs on; in runs of reads and of visits
// that work stays warm. Visits, counters and the sent decision keep the
// walk's order, and one file is open at a time.
constexpr size_t kReadAhead = 16;

// Whether the files at `a` and `b` hold the same bytes; false when either
// cannot be read to its end.
bool SameBytes(const std::string& a, const std::string& b) {
  Result<File> fa = File::OpenForRead(a, File::kNoWait);
  Result<File> fb = File::OpenForRead(b, File::kNoWait);
  if (!fa || !fb) return false;
  constexpr size_t kPiece = 64 << 10;
  std::string ba(kPiece, '\0'), bb(kPiece, '\0');
  for (;;) {
    Result<size_t> na = fa->ReadFull(ba.data(), kPiece);
    Result<size_t> nb = fb->ReadFull(bb.data(), kPiece);
    if (!na || !nb || *na != *nb) return false;
    if (std::memcmp(ba.data(), bb.data(), *na) != 0) return false;
    if (*na < kPiece) return true;
  }
}

// The documents of a run by base name, for the rule that a name stands for
// one content: the first document of a name (in walk order) is recorded
// under the name, a later one of other content under its relative path, a
// later one of the same bytes as an earlier one stands with it.
//
// Most names occur once, so each name costs one slot of 12 bytes, in a
// table at most 7/8 full: a 64-bit hash of the name and the folder its
// first document lies in (the folders' path prefixes are kept once each).
// Only names that occur again get their list of contents. Two names whose
// hashes agree (about one pair in 10^7 with a million names) share a slot:
// the later one is then compared with the earlier one's folder's file of
// its own name, which either does not hold its bytes (it is sent under its
// relative path) or does (it stands with a document of its name and bytes):
// never a loss.
class NameTable {
 public:
  struct Variant {
    std::string path;
    std::string key;     // empty: the base name
    int64_t size = -1;  // -1: not known yet
  };
  // What the table says of a document.
  struct Verdict {
    std::string key;                  // the key to record it under; empty: its base name
    const Variant* twin = nullptr;    // the earlier document of the same bytes, if any
    const Variant* primary = nullptr; // the first document of its name, when it is not that
  };

  explicit NameTable(std::string root) : root_(std::move(root)) {}

  // A file of `path`'s name that is no document (or cannot be read) holds
  // the name first all the same, when it comes first: in a later run it
  // may have become a readable document, and the name must then still be
  // its own.
  void Claim(const std::string& path) {
    const std::string_view base = BaseName(path);
    const uint64_t h = Hash(base);
    if ((used_ + 1) * 8 > slots_.size() * 7) Grow();
    Slot* slot = Find(h);
    if (slot->hash != 0) return;
    *slot = Slot{h, FolderOf(path, base)};
    ++used_;
  }

  Verdict Judge(const std::string& path, int64_t size) {
    const std::string_view base = BaseName(path);
    const uint64_t h = Hash(base);
    if ((used_ + 1) * 8 > slots_.size() * 7) Grow();
    Slot* slot = Find(h);
    if (slot->hash == 0) {
      *slot = Slot{h, FolderOf(path, base)};
      ++used_;
      return {};
    }
    if ((slot->folder & kRepeated) == 0) {
      variants_.emplace_back();
      variants_.back().push_back(Variant{folders_[slot->folder] + std::string(base), {}, -1});
      slot->folder = kRepeated | static_cast<uint32_t>(variants_.size() - 1);
    }
    std::vector<Variant>& list = variants_[slot->folder & ~kRepeated];
    for (Variant& v : list) {
      if (v.size < 0) {
        Result<File> f = File::OpenForRead(v.path, File::kNoWait);
        Result<FileStamp> st = f ? f->Stamp() : Result<FileStamp>(Fail(f.error()));
        v.size = st ? st->size : -2;  // -2: cannot be read: never the same
      }
      if (v.size == size && SameBytes(v.path, path)) return Verdict{{}, &v, &list.front()};
    }
    list.push_back(Variant{path, RelativeKey(path), size});
    // The list may have moved: the verdict points into it as it is now.
    return Verdict{list.back().key, nullptr, &list.front()};
  }

 private:
  // `folder` with this bit: the name has more than one document, and the
  // rest is the index of their list in variants_.
  static constexpr uint32_t kRepeated = 1u << 31;

  struct __attribute__((packed)) Slot {
    uint64_t hash;    // 0: empty
    uint32_t folder;  // index in folders_, or kRepeated and an index in variants_
  };
  static_assert(sizeof(Slot) == 12);

  static uint64_t Hash(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return h == 0 ? 1 : h;
  }

  Slot* Find(uint64_t h) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t at = slots_[i].hash;
      if (at == 0 || at == h) return &slots_[i];
    }
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{0, 0});
    for (const Slot& s : old) {
      if (s.hash != 0) *Find(s.hash) = s;
    }
  }

  // The index of the folder prefix of `path` (everything before `base`).
  uint32_t FolderOf(const std::string& path, std::string_view base) {
    const std::string_view prefix(path.data(), path.size() - base.size());
    if (folders_.empty() || folders_.back() != prefix) folders_.emplace_back(prefix);
    return static_cast<uint32_t>(folders_.size() - 1);
  }

  std::string RelativeKey(std::string_view path) const {
    if (path.size() > root_.size() && path.substr(0, root_.size()) == root_) {
      path.remove_prefix(root_.size());
    }
    while (!path.empty() && kPathSeparators.find(path.front()) != std::string_view::npos) {
      path.remove_prefix(1);
    }
    std::string key(path);
    bool folder = false;
    for (char& c : key) {
      if (kPathSeparators.find(c) != std::string_view::npos) {
        c = '/';
        folder = true;
      }
    }
    return folder ? key : "./" + key;
  }

  const std::string root_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
  std::vector<std::string> folders_;
  std::vector<std::vector<Variant>> variants_;
};

class Scan {
 public:
  Scan(const std::string& folder, SentIndex& sent, PipelineCounters& counters, RunReport* report,
       BoundedQueue<QueuedFile>& pathQueue)
      : folder_(folder),
        sent_(sent),
        counters_(counters),
        report_(report),
        pathQueue_(pathQueue),
        names_(folder),
        heads_(kReadAhead * kHeadSize) {
    pending_.reserve(kReadAhead);
  }

  // The first failure of the root itself, if any.
  const std::optional<Error>& rootError() const { return rootError_; }

  // The walk's visit: errors, folders and other names end here; an XML
  // file waits in pending_ for Flush.
  void Visit(const std::string& path, const WalkEntry& entry, const Error* error) {
    if (error != nullptr && entry.dirfd == kNoFolder && path == folder_) {
      // The root itself failed (gone since the run checked it, or its
      // listing broke off): the run must not end as a clean one.
      if (!rootError_) rootError_ = *error;
    }
    if (error != nullptr && path != folder_) {
      // A folder that cannot be listed, or an entry whose kind cannot be
      // told (it may be a folder or a document): what it holds is not sent,
      // so the run is not clean.
      Flush();
      counters_.filesFailed.fetch_add(1);
      if (report_ != nullptr) {
        const bool file = entry.kind != EntryKind::kDirectory && HasXMLExtension(path);
        const Error err = Error::Wrap(
            (file ? "erro ao abrir " : "erro ao ler a pasta ") +
                std::string(file ? BaseName(path) : std::string_view(path)) + ": %w",
            *error);
        report_->Settled(path, -1, ReportOutcome::kFailed, DocInfo{}, {}, &err);
      }
      return;
    }
    if (error != nullptr || entry.kind == EntryKind::kDirectory) return;
    if (!HasXMLExtension(path)) return;
    // A kNoFolder name is the path itself, which the pending entry owns.
    const char* name = entry.dirfd == kNoFolder ? nullptr : entry.name;
    pending_.push_back(Pending{path, entry.dirfd, name, entry.kind, 0, false, {}, std::nullopt});
    if (pending_.size() == kReadAhead) Flush();
  }

  // Reads the pending heads, then finishes their visits in order. Runs
  // before the walk closes the folder that their descriptors belong to.
  void Flush() {
    for (size_t i = 0; i < pending_.size(); ++i) {
      Pending& f = pending_[i];
      if (f.kind != EntryKind::kRegular && f.kind != EntryKind::kLinkToRegular) continue;
      Result<size_t> got = ReadHeadAt(f.dirfd, f.name != nullptr ? f.name : f.path.c_str(),
                                      &heads_[i * kHeadSize], kHeadSize, &f.stamp);
      f.headSize = got ? *got : 0;
      f.empty = !got && got.error().kind() == ErrorKind::kEndOfFile;
      if (!got && !f.empty) f.error = got.error();
    }
    for (size_t i = 0; i < pending_.size(); ++i) Finish(pending_[i], &heads_[i * kHeadSize]);
    pending_.clear();
  }

 private:
  struct Pending {
    std::string path;
    int dirfd;
    const char* name;  // null: open `path`
    EntryKind kind;
    size_t headSize;  // 0: not opened, or no head could be read
    bool empty;       // opened, and not one byte to read
    FileStamp stamp;  // from the head's open
    std::optional<Error> error;  // a regular file that cannot be opened or read
  };

  // The verdict is ClassifyXML's alone. The document kind is read after it,
  // from the same bytes, and goes only to the ignored breakdown and the
  // report.
  void Finish(Pending& f, const char* head) {
    counters_.scannedXMLs.fetch_add(1);
    RunReport* const report = report_;
    // A regular file that cannot be opened or read (locked, no permission)
    // may be a document: it fails, and the session keeps it unsent.
    if (f.error) {
      names_.Claim(f.path);
      counters_.filesFailed.fetch_add(1);
      if (report) {
        const Error err =
            Error::Wrap("erro ao abrir " + std::string(BaseName(f.path)) + ": %w", *f.error);
        report->Settled(f.path, f.stamp.size, ReportOutcome::kFailed, DocInfo{}, {}, &err);
      }
      return;
    }
    // Only regular files and links to them were opened; anything else is
    // ignored without reading it.
    if (f.headSize == 0) {
      names_.Claim(f.path);
      counters_.ignoredFound.fetch_add(1);
      (f.empty ? counters_.ignoredEmpty : counters_.ignoredUnreadable).fetch_add(1);
      if (report) {
        report->Settled(f.path, f.empty ? 0 : f.stamp.size,
                        f.empty ? ReportOutcome::kEmpty : ReportOutcome::kUnreadable, DocInfo{});
      }
      return;
    }
    const std::string_view bytes(head, f.headSize);
    const XMLCategory category = ClassifyXML(bytes).category;
    if (category != CategoryDocument) {
      names_.Claim(f.path);
      counters_.ignoredFound.fetch_add(1);
      const bool message = category == CategoryProtocol;
      (message ? counters_.ignoredMessages : counters_.ignoredOther).fetch_add(1);
      if (!message || report) {
        const DocInfo info = DetectDocKind(bytes);
        if (!message && info.fiscal()) {
          counters_.otherKinds[2 * static_cast<size_t>(info.kind) + info.prefixed].fetch_add(1);
        }
        if (report) {
          report->Settled(f.path, f.stamp.size,
                          message ? ReportOutcome::kMessage : ReportOutcome::kOther, info);
        }
      }
      return;
    }
    counters_.validFound.fetch_add(1);
    const NameTable::Verdict verdict = names_.Judge(f.path, f.stamp.size);
    if (verdict.twin != nullptr) {
      // The same bytes as an earlier document of its name: sent once, with
      // that one.
      const std::string& twin = verdict.twin->path;
      const std::string note = "mesmo conteudo de " + RelativeText(twin);
      if (report) report->Queued(f.path, f.stamp.size, DetectDocKind(bytes), note);
      const std::string_view twinKey =
          verdict.twin->key.empty() ? BaseName(twin) : std::string_view(verdict.twin->key);
      if (sent_.AddTwin(twin, twinKey, f.path)) {
        counters_.filesSent.fetch_add(1);
        if (report) report->Done({f.path}, ReportOutcome::kDuplicate, 0, {}, nullptr);
      }
      return;
    }
    QueuedFile q{std::move(f.path), verdict.key, f.stamp};
    const bool sent = sent_.IsSent(q.Key());
    std::string note;
    if (verdict.primary != nullptr) {
      note = "mesmo nome de " + RelativeText(verdict.primary->path) + ", conteudo diferente";
    }
    if (sent) {
      counters_.filesSent.fetch_add(1);
      if (report) {
        report->Settled(q.path, q.stamp.size, ReportOutcome::kAlreadySent, DetectDocKind(bytes),
                        note);
      }
      return;
    }
    if (report) report->Queued(q.path, q.stamp.size, DetectDocKind(bytes), note);
    pathQueue_.Put(std::move(q));
  }

  // `path` relative to the run's folder, as the report writes paths.
  std::string RelativeText(std::string_view path) const {
    const std::string& root = folder_;
    if (path.size() > root.size() && path.substr(0, root.size()) == root) {
      path.remove_prefix(root.size());
      while (!path.empty() && kPathSeparators.find(path.front()) != std::string_view::npos) {
        path.remove_prefix(1);
      }
    }
    return std::string(path);
  }

  const std::string& folder_;
  SentIndex& sent_;
  PipelineCounters& counters_;
  RunReport* const report_;
  BoundedQueue<QueuedFile>& pathQueue_;
  std::optional<Error> rootError_;
  NameTable names_;
  std::vector<char> heads_;
  std::vector<Pending> pending_;
};

}  // namespace

std::optional<Error> ScanFolder(const std::string& folder, SentIndex& sent,
                                PipelineCounters& counters, RunReport* report,
                                BoundedQueue<QueuedFile>& pathQueue) {
  std::optional<Error> rootError;
  {
    Scan scan(folder, sent, counters, report, pathQueue);
    WalkTree(
        folder,
        [&scan](const std::string& path, const WalkEntry& entry, const Error* error) {
          scan.Visit(path, entry, error);
        },
        [&scan] { scan.Flush(); });
    scan.Flush();  // a root that is a file, visited outside any folder
    rootError = scan.rootError();
  }
  counters.scanDone.store(true);
  pathQueue.Close();
  return rootError;
}

}  // namespace vx
