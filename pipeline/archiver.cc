/*
 * Runs the stage that builds each batch's archive while the batch before it uploads, and hands it
 * to the upload worker through a one-item slot. RunArchiver takes file lists from the batcher's
 * queue, turns each into a BuiltBatch (built or not), and puts it in the AheadSlot. The worker's
 * Take and Done mark it busy; the archiver's gate can wait on that. Closing the slot after the
 * queue drains is how the worker learns the run has no more batches.
 */
#include "pipeline/archiver.h"

#include <utility>

#include "base/strings.h"

namespace vx {

// Only path and key are moved out of each file; the stamp is copied. The vectors stay
// index-aligned.
BuiltBatch BuiltBatch::Of(std::vector<QueuedFile> files) {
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

std::string_view BuiltBatch::Key(size_t i) const {
  // An empty key falls back to the path's base name.
  return keys[i].empty() ? BaseName(paths[i]) : std::string_view(keys[i]);
}

BuiltBatch::LeftOutFiles BuiltBatch::TakeLeftOut() {
  LeftOutFiles taken;
  if (leftOut.empty()) return taken;
  // Maps each batch index to its leftOut entry, or null for a kept file; every l.index must be
  // below paths.size().
  std::vector<const ZipLeftOut*> out(paths.size(), nullptr);
  for (const ZipLeftOut& l : leftOut) out[l.index] = &l;
  size_t kept = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (out[i] == nullptr) {
      if (kept != i) {  // a string moved onto itself may be emptied
        paths[kept] = std::move(paths[i]);
        keys[kept] = std::move(keys[i]);
        stamps[kept] = stamps[i];
      }
      ++kept;
    } else if (out[i]->reason == ZipLeftOut::Reason::kChanged) {
      taken.changed.push_back(QueuedFile{std::move(paths[i]), std::move(keys[i]), stamps[i]});
    } else {
      taken.unreadable.push_back(Unreadable{std::move(paths[i]), out[i]->cause});
    }
  }
  // Example: four files with index 1 left out gives kept 3, and entries 2 and 3 slid down to 1 and
  // 2.
  paths.resize(kept);
  keys.resize(kept);
  stamps.resize(kept);
  leftOut.clear();
  return taken;
}

BuiltBatch BuildBatch(std::vector<QueuedFile> files, ZipBatchOptions options) {
  BuiltBatch b = BuiltBatch::Of(std::move(files));
  // Points the build at this batch's own stamps and leftOut, so its comparisons and exclusions
  // land in b.
  options.stamps = &b.stamps;
  options.leftOut = &b.leftOut;
  b.archive = CreateZipBatch(b.paths, options);
  return b;
}

void AheadSlot::WaitForRoom() {
  MutexLock l(&mu_);
  while (item_) cv_.Wait();
}

void AheadSlot::Put(BuiltBatch b) {
  {
    MutexLock l(&mu_);
    item_ = std::move(b);
  }
  cv_.SignalAll();
}

void AheadSlot::Close() {
  {
    MutexLock l(&mu_);
    closed_ = true;
  }
  cv_.SignalAll();
}

void AheadSlot::WaitIdle() {
  MutexLock l(&mu_);
  while (busy_) cv_.Wait();
}

std::optional<BuiltBatch> AheadSlot::Take() {
  std::optional<BuiltBatch> out;
  {
    MutexLock l(&mu_);
    while (!item_ && !closed_) cv_.Wait();
    // Only reached once closed with nothing left; a batch put before Close is still handed out.
    if (!item_) return std::nullopt;
    out = std::move(item_);
    item_.reset();
    // Set under the lock before the wake-up, so a WaitIdle that follows cannot miss the upload.
    busy_ = true;
  }
  // Also wakes WaitForRoom, since the slot is now empty.
  cv_.SignalAll();
  return out;
}

void AheadSlot::Done() {
  {
    MutexLock l(&mu_);
    busy_ = false;
  }
  cv_.SignalAll();
}

void RunArchiver(BoundedQueue<std::vector<QueuedFile>>& batches, AheadSlot& ahead,
                 ZipBatchScratch& scratch, int64_t aheadBound, bool build) {
  // Example: aheadBound -5 gives 0, so any archive that has opened even one byte waits for the
  // worker to be idle.
  const uint64_t bound = aheadBound > 0 ? static_cast<uint64_t>(aheadBound) : 0;
  ZipBatchOptions options;
  options.scratch = &scratch;
  // An archive whose files pass the bound waits for the upload before it
  // to end, and so is never held ahead of its turn.
  options.gate = [&ahead, bound](uint64_t bytesOpened) {
    if (bytesOpened > bound) ahead.WaitIdle();
  };
  for (;;) {
    // Asking for room before taking keeps at most one built batch waiting beside the one being
    // sent.
    ahead.WaitForRoom();
    std::optional<std::vector<QueuedFile>> batch = batches.Take();
    if (!batch) break;
    ahead.Put(build ? BuildBatch(std::move(*batch), options) : BuiltBatch::Of(std::move(*batch)));
  }
  // Lets the worker's Take return nullopt once it has taken the last batch.
  ahead.Close();
}

}  // namespace vx
