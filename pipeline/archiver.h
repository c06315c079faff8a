// The archiver: the stage of a run between the batcher and the upload
// worker. It builds each batch's archive while the batch before it uploads,
// and hands it over through the ahead slot, which holds at most one built
// batch. This module owns a built batch's shape (BuiltBatch), the slot
// (AheadSlot) and the archiver's loop (RunArchiver).
//
// Thread contract: RunArchiver is the body of one task per run, the only
// one that puts into the slot; the upload worker alone takes from it. The
// slot's own lock guards its item, its closed flag and the worker's busy
// flag, and is never held while building, uploading or saving. A BuiltBatch
// belongs to one thread at a time: the archiver's until it is put, the
// worker's once taken.
//
// Errors: an archive that cannot be built travels in its BuiltBatch as the
// batch's error; files at fault are left out of the archive and listed
// (ZipBatchOptions::leftOut). Nothing is returned or thrown.
#ifndef VORTANEXA_PIPELINE_ARCHIVER_H_
#define VORTANEXA_PIPELINE_ARCHIVER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "pipeline/queue.h"
#include "pipeline/run_types.h"
#include "pipeline/zip_batch.h"
#include "platform/os/file.h"

namespace vx {

// A batch, its files' parts side by side (the paths are what the archive is
// built from), and what building its archive gave.
struct BuiltBatch {
  std::vector<std::string> paths;
  std::vector<std::string> keys;  // QueuedFile::key of each
  std::vector<FileStamp> stamps;
  Result<std::string> archive;
  std::vector<ZipLeftOut> leftOut;  // by index, in order

  // A file that cannot be read, and why.
  struct Unreadable {
    std::string path;
    Error cause;
  };
  // The files of leftOut, taken out of the batch.
  struct LeftOutFiles {
    std::vector<QueuedFile> changed;      // being written: to be sent again later
    std::vector<Unreadable> unreadable;  // to fail on their own
  };

  // Takes the files apart; the archive is left empty.
  static BuiltBatch Of(std::vector<QueuedFile> files);
  // The key the state records file `i` under.
  std::string_view Key(size_t i) const;
  // Removes the files of leftOut from the batch (the rest stay in their
  // order), empties leftOut, and returns them, each list in batch order.
  LeftOutFiles TakeLeftOut();
};

// Builds the archive of `files` with `options`, leaving out the files at
// fault (their stamps are compared with those of the scan).
BuiltBatch BuildBatch(std::vector<QueuedFile> files, ZipBatchOptions options);

// The hand-off between the archiver and the upload worker. At most one
// built batch waits here for its turn; the archiver asks for room before it
// takes the next batch, so it builds at most one archive ahead of the upload
// under way. The worker is busy from Take to Done, and the archiver may wait
// for it to be idle.
class AheadSlot {
 public:
  AheadSlot() : cv_(&mu_) {}
  AheadSlot(const AheadSlot&) = delete;
  AheadSlot& operator=(const AheadSlot&) = delete;

  // Archiver: waits until the batch put last has been taken.
  void WaitForRoom() EXCLUDES(mu_);
  // Archiver: REQUIRES: WaitForRoom has returned since the last Put.
  void Put(BuiltBatch b) EXCLUDES(mu_);
  // Archiver: no batch follows.
  void Close() EXCLUDES(mu_);
  // Archiver: waits until no batch is being sent.
  void WaitIdle() EXCLUDES(mu_);

  // Worker: the next batch, or nullopt once closed and empty. The worker is
  // busy until Done.
  std::optional<BuiltBatch> Take() EXCLUDES(mu_);
  void Done() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<BuiltBatch> item_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool busy_ GUARDED_BY(mu_) = false;
};

// Takes each batch from `batches` until it is closed and drained, waiting
// for room in `ahead` before each take, and puts it there: built with
// `scratch`'s buffers when `build` is true, else unbuilt (BuiltBatch::Of).
// A build whose files opened so far pass `aheadBound` bytes (a bound below
// 0 counts as 0) waits for the worker to be idle before it reads on, so
// such an archive is never held ahead of its turn. Closes `ahead` after the
// last.
void RunArchiver(BoundedQueue<std::vector<QueuedFile>>& batches, AheadSlot& ahead,
                 ZipBatchScratch& scratch, int64_t aheadBound, bool build);

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_ARCHIVER_H_
