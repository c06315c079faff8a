/*
 * Groups queued files into batches of up to a fixed size with no repeated base name. RunBatcher
 * pulls from the input queue as many files as the batch has room for and feeds each to Add. Add
 * holds back a file whose name the batch already has, and Emit sends a full batch through the
 * callback, then opens the next from the held files. Finish repeats Emit until nothing is left.
 */
#include "pipeline/batcher.h"

#include <utility>

#include "base/strings.h"

namespace vx {

BatchFormer::BatchFormer(size_t size, Out out) : size_(size), out_(std::move(out)) {
  batch_.reserve(size);
}

void BatchFormer::Add(QueuedFile f) {
  if (names_.contains(BaseName(f.path))) {
    held_.push_back(std::move(f));
    return;
  }
  batch_.push_back(std::move(f));
  names_.insert(BaseName(batch_.back().path));
  if (batch_.size() == size_) Emit();
}

void BatchFormer::Finish() {
  while (!batch_.empty() || !held_.empty()) {
    if (!batch_.empty()) Emit();
    // Example with size 2 and files a, a, a: each Emit sends one "a" and moves the next held "a"
    // into the batch.
    if (batch_.empty() && !held_.empty()) Emit();
  }
}

void BatchFormer::Emit() {
  if (!batch_.empty()) {
    out_(std::move(batch_));
    batch_.clear();
    batch_.reserve(size_);
  }
  // Cleared only after the batch has gone out, because the names are views into its files.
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
  // Held files alone can fill the next batch, so it goes out at once.
  if (batch_.size() == size_) Emit();
}

size_t BatchSizeOf(int64_t size) { return size > 0 ? static_cast<size_t>(size) : 1; }

void RunBatcher(int64_t size, BoundedQueue<QueuedFile>& in,
                BoundedQueue<std::vector<QueuedFile>>& out) {
  BatchFormer former(BatchSizeOf(size),
                     [&out](std::vector<QueuedFile> b) { out.Put(std::move(b)); });
  std::vector<QueuedFile> taken;
  // Paths are taken as many at a time as the batch still has room for, so
  // the batcher wakes once per queueful rather than once per path.
  while (in.TakeUpTo(former.room(), taken) > 0) {
    for (QueuedFile& f : taken) former.Add(std::move(f));
    taken.clear();
  }
  former.Finish();
  out.Close();
}

}  // namespace vx
