// The batcher: the stage of a run between the scan and the archiver. It
// takes the queued documents and forms them into batches of up to the
// run's batch size in which no two files share a base name (an archive
// names its entries by base name alone).
//
// Thread contract: RunBatcher is the body of one task per run; it holds no
// lock but the queues' own, and waits only on them. A BatchFormer belongs to
// one thread and has no lock.
//
// Errors: none.
#ifndef VORTANEXA_PIPELINE_BATCHER_H_
#define VORTANEXA_PIPELINE_BATCHER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pipeline/queue.h"
#include "pipeline/run_types.h"

namespace vx {

// Forms batches of up to `size` files in which no two share a base name: a
// file whose name the batch being formed holds already waits for a later
// batch, which it opens. Files of distinct names keep the order and the
// batches they would have without the rule.
class BatchFormer {
 public:
  using Out = std::function<void(std::vector<QueuedFile>)>;

  // Each batch formed goes to `out`, on the thread that adds the file that
  // completes it (or calls Finish). REQUIRES: size > 0.
  BatchFormer(size_t size, Out out);
  BatchFormer(const BatchFormer&) = delete;
  BatchFormer& operator=(const BatchFormer&) = delete;

  // Adds `f`; a batch that is full goes out.
  void Add(QueuedFile f);
  // Room left in the batch being formed.
  size_t room() const { return size_ - batch_.size(); }
  // No file follows: the rest goes out, in as many batches as its names
  // need.
  void Finish();

 private:
  // Sends the batch out and opens the next with the files held back, as
  // far as their names allow.
  void Emit();

  const size_t size_;
  const Out out_;
  // Reserved to size_, so the names' views into it stay valid until the
  // batch goes out.
  std::vector<QueuedFile> batch_;
  std::unordered_set<std::string_view> names_;
  std::vector<QueuedFile> held_;
};

// Takes every file from `in` until it is closed and drained, forms batches
// of up to `size` files (a size below 1 counts as 1), puts each on `out`
// (waiting while it is full), and closes `out` after the last.
void RunBatcher(int64_t size, BoundedQueue<QueuedFile>& in,
                BoundedQueue<std::vector<QueuedFile>>& out);

// The batch size that `size` asks for: itself, or 1 when it is below 1.
size_t BatchSizeOf(int64_t size);

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_BATCHER_H_
