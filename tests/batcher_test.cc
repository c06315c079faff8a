// The batcher: batches of the batch size in which no two files share a base
// name, the other files keeping their order and batches; and the stage
// that feeds them from the path queue to the batch queue.
#include "pipeline/batcher.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vx {
namespace {

using Batches = std::vector<std::vector<std::string>>;

// Records the paths of each emitted batch in emission order. Finish flushes the batch still being
// formed and any files held back.
Batches Form(size_t size, const std::vector<std::string>& paths) {
  Batches out;
  BatchFormer former(size, [&out](std::vector<QueuedFile> b) {
    out.emplace_back();
    for (const QueuedFile& f : b) out.back().push_back(f.path);
  });
  for (const std::string& p : paths) former.Add(QueuedFile{p, {}, {}});
  former.Finish();
  return out;
}

TEST(BatchFormer, NoTwoFilesOfABatchShareABaseName) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> paths;
    Batches want;
  };
  const Case cases[] = {
      {"nothing", 3, {}, {}},
      {"distinct names keep their batches", 2, {"a", "b", "c", "d", "e"},
       {{"a", "b"}, {"c", "d"}, {"e"}}},
      {"a namesake waits for the next batch", 3, {"x/a", "y/a", "b", "c"},
       {{"x/a", "b", "c"}, {"y/a"}}},
      {"a held file opens the next batch", 2, {"x/a", "y/a", "b", "c"},
       {{"x/a", "b"}, {"y/a", "c"}}},
      {"three namesakes, one batch each", 5, {"p/a", "q/a", "r/a", "b"},
       {{"p/a", "b"}, {"q/a"}, {"r/a"}}},
      {"batches of one", 1, {"x/a", "y/a", "b"}, {{"x/a"}, {"y/a"}, {"b"}}},
  };
  // In "three namesakes", q/a and r/a are held out of the first batch because they share base name
  // a, and on Finish each opens a batch of its own. With size 2, the held y/a instead opens the
  // next batch and c joins it.
  for (const Case& c : cases) {
    EXPECT_EQ(Form(c.size, c.paths), c.want) << c.name;
  }
}

TEST(BatchFormer, RoomIsWhatTheFormingBatchLacks) {
  BatchFormer former(3, [](std::vector<QueuedFile>) {});
  EXPECT_EQ(former.room(), 3u);
  former.Add(QueuedFile{"a", {}, {}});
  // A held-back namesake takes no room: after a, x/b and y/b, room is 1 although three files were
  // added.
  EXPECT_EQ(former.room(), 2u);
  former.Add(QueuedFile{"x/b", {}, {}});
  former.Add(QueuedFile{"y/b", {}, {}});  // held back: no room taken
  EXPECT_EQ(former.room(), 1u);
}

TEST(Batcher, FeedsTheBatchQueueAndClosesIt) {
  BoundedQueue<QueuedFile> paths(16);
  BoundedQueue<std::vector<QueuedFile>> batches(16);
  for (const char* p : {"a", "b", "c", "x/a", "d"}) ASSERT_TRUE(paths.Put(QueuedFile{p, {}, {}}));
  paths.Close();
  RunBatcher(2, paths, batches);
  Batches got;
  while (std::optional<std::vector<QueuedFile>> b = batches.Take()) {
    got.emplace_back();
    for (const QueuedFile& f : *b) got.back().push_back(f.path);
  }
  // With size 2, batch a,b is full before x/a arrives, so x/a goes into the next batch with c and
  // never meets its namesake a.
  EXPECT_EQ(got, (Batches{{"a", "b"}, {"c", "x/a"}, {"d"}}));
  // Put on a closed queue returns false, which shows that RunBatcher closed the batch queue when
  // the path queue ran out.
  EXPECT_FALSE(batches.Put({})) << "the batch queue is closed";
}

TEST(Batcher, SizeBelowOneMeansOne) {
  // BatchSizeOf clamps zero and negative sizes up to 1 and passes larger ones through.
  EXPECT_EQ(BatchSizeOf(0), 1u);
  EXPECT_EQ(BatchSizeOf(-5), 1u);
  EXPECT_EQ(BatchSizeOf(2000), 2000u);
}

}  // namespace
}  // namespace vx
