#include "pipeline/scanner.h"

#include "base/strings.h"
#include "pipeline/classify.h"
#include "platform/file_walk.h"

namespace vx {

void RunScanner(Pipeline& p, BoundedQueue<std::string>& pathQueue, WaitGroup& producerGroup) {
  WalkTree(p.folder, [&](const std::string& path, EntryKind kind, const Error* error) {
    if (error != nullptr || kind == EntryKind::kDirectory) return;
    if (!EqualFoldASCII(Extension(path), ".xml")) return;
    p.scannedXMLs.fetch_add(1);
    if (kind != EntryKind::kRegular && kind != EntryKind::kLinkToRegular) {
      p.ignoredFound.fetch_add(1);
      return;
    }
    Result<std::string> head = readHead(path, kHeadSize);
    if (!head || ClassifyXML(*head).category != CategoryDocument) {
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
