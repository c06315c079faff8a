#include "pipeline/scanner.h"

#include "base/strings.h"
#include "pipeline/classify.h"
#include "platform/file_walk.h"

namespace vx {

namespace {

// Extension(path) equals ".xml" without regard to case exactly when the
// path ends with those four bytes: "xml" holds neither a dot nor a
// separator. This test looks at four bytes instead of searching the path.
bool HasXMLExtension(std::string_view path) {
  return path.size() >= 4 && EqualFoldASCII(path.substr(path.size() - 4), ".xml");
}

}  // namespace

void RunScanner(Pipeline& p, BoundedQueue<std::string>& pathQueue, WaitGroup& producerGroup) {
  char head[kHeadSize];
  WalkTree(p.folder, [&](const std::string& path, const WalkEntry& entry, const Error* error) {
    const EntryKind kind = entry.kind;
    if (error != nullptr || kind == EntryKind::kDirectory) return;
    if (!HasXMLExtension(path)) return;
    p.scannedXMLs.fetch_add(1);
    if (kind != EntryKind::kRegular && kind != EntryKind::kLinkToRegular) {
      p.ignoredFound.fetch_add(1);
      return;
    }
    // readHead(path, kHeadSize), opened relative to the entry's folder.
    Result<size_t> got = readHeadAt(entry.dirfd, entry.name, head, sizeof head);
    if (!got || ClassifyXML(std::string_view(head, *got)).category != CategoryDocument) {
      p.ignoredFound.fetch_add(1);
      return;
    }
    p.validFound.fetch_add(1);
    bool sent;
    {
      MutexLock lock(&p.mu);
      sent = p.state != nullptr && p.state->IsSent(BaseName(path));
    }
    if (sent) {
      p.filesSent.fetch_add(1);
      return;
    }
    pathQueue.Put(path);
  });
  p.scanDone.store(true);
  pathQueue.Close();
  producerGroup.Done();
}

}  // namespace vx
