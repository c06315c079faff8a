#include "pipeline/scanner.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pipeline/classify.h"
#include "pipeline/doc_kind.h"
#include "pipeline/run_report.h"
#include "platform/file.h"
#include "platform/file_walk.h"

namespace vx {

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

class Scan {
 public:
  Scan(Pipeline& p, PipelineCounters& counters, BoundedQueue<std::string>& pathQueue)
      : p_(p), counters_(counters), pathQueue_(pathQueue), heads_(kReadAhead * kHeadSize) {
    pending_.reserve(kReadAhead);
  }

  // The walk's visit: errors, folders and other names end here; an XML
  // file waits in pending_ for Flush.
  void Visit(const std::string& path, const WalkEntry& entry, const Error* error) {
    if (error != nullptr && entry.dirfd == kNoFolder && path == p_.settings().folder) {
      // The root itself failed (gone since the run checked it, or its
      // listing broke off): the run must not end as a clean one.
      MutexLock lock(&p_.mu);
      if (!p_.rootError) p_.rootError = *error;
    }
    if (error != nullptr || entry.kind == EntryKind::kDirectory) return;
    if (!HasXMLExtension(path)) return;
    // A kNoFolder name is the path itself, which the pending entry owns.
    const char* name = entry.dirfd == kNoFolder ? nullptr : entry.name;
    pending_.push_back(Pending{path, entry.dirfd, name, entry.kind, 0, false, -1});
    if (pending_.size() == kReadAhead) Flush();
  }

  // Reads the pending heads, then finishes their visits in order. Runs
  // before the walk closes the folder that their descriptors belong to.
  void Flush() {
    for (size_t i = 0; i < pending_.size(); ++i) {
      Pending& f = pending_[i];
      if (f.kind != EntryKind::kRegular && f.kind != EntryKind::kLinkToRegular) continue;
      Result<size_t> got =
          ReadHeadAt(f.dirfd, f.name != nullptr ? f.name : f.path.c_str(), &heads_[i * kHeadSize],
                     kHeadSize, p_.settings().report != nullptr ? &f.size : nullptr);
      f.headSize = got ? *got : 0;
      f.empty = !got && got.error().kind() == ErrorKind::kEndOfFile;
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
    int64_t size;     // for the report; -1: unknown
  };

  // The verdict is ClassifyXML's alone. The document kind is read after it,
  // from the same bytes, and goes only to the ignored breakdown and the
  // report.
  void Finish(Pending& f, const char* head) {
    counters_.scannedXMLs.fetch_add(1);
    RunReport* report = p_.settings().report;
    // Only regular files and links to them were opened; anything else is
    // ignored without reading it.
    if (f.headSize == 0) {
      counters_.ignoredFound.fetch_add(1);
      (f.empty ? counters_.ignoredEmpty : counters_.ignoredUnreadable).fetch_add(1);
      if (report) {
        report->Settled(f.path, f.empty ? 0 : f.size,
                        f.empty ? ReportOutcome::kEmpty : ReportOutcome::kUnreadable, DocInfo{});
      }
      return;
    }
    const std::string_view bytes(head, f.headSize);
    const XMLCategory category = ClassifyXML(bytes).category;
    if (category != CategoryDocument) {
      counters_.ignoredFound.fetch_add(1);
      const bool message = category == CategoryProtocol;
      (message ? counters_.ignoredMessages : counters_.ignoredOther).fetch_add(1);
      if (!message || report) {
        const DocInfo info = DetectDocKind(bytes);
        if (!message && info.fiscal()) {
          counters_.otherKinds[2 * static_cast<size_t>(info.kind) + info.prefixed].fetch_add(1);
        }
        if (report) {
          report->Settled(f.path, f.size, message ? ReportOutcome::kMessage : ReportOutcome::kOther,
                          info);
        }
      }
      return;
    }
    counters_.validFound.fetch_add(1);
    bool sent;
    {
      MutexLock lock(&p_.mu);
      sent = p_.state != nullptr && p_.state->IsSent(BaseName(f.path));
    }
    if (sent) {
      counters_.filesSent.fetch_add(1);
      if (report) {
        report->Settled(f.path, f.size, ReportOutcome::kAlreadySent, DetectDocKind(bytes));
      }
      return;
    }
    if (report) report->Queued(f.path, f.size, DetectDocKind(bytes));
    pathQueue_.Put(std::move(f.path));
  }

  Pipeline& p_;
  PipelineCounters& counters_;
  BoundedQueue<std::string>& pathQueue_;
  std::vector<char> heads_;
  std::vector<Pending> pending_;
};

}  // namespace

void RunScanner(Pipeline& p, BoundedQueue<std::string>& pathQueue, WaitGroup& producerGroup) {
  {
    Scan scan(p, p.counters_, pathQueue);
    WalkTree(
        p.settings().folder,
        [&scan](const std::string& path, const WalkEntry& entry, const Error* error) {
          scan.Visit(path, entry, error);
        },
        [&scan] { scan.Flush(); });
    scan.Flush();  // a root that is a file, visited outside any folder
  }
  p.counters_.scanDone.store(true);
  pathQueue.Close();
  producerGroup.Done();
}

}  // namespace vx
