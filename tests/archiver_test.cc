// The archiver: a built batch gives up the files left out of its archive
// and keeps the rest in order; the stage hands batches on through the ahead
// slot in order, built or not, and closes it.
#include "pipeline/archiver.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "tests/testlib/temp_tree.h"
#include "tests/testlib/zip_reader.h"

namespace vx {
namespace {

// A batch of the files a..e, keyed "k-a".. and stamped with sizes 0..4.
BuiltBatch FiveFiles() {
  // size++ hands out 0 to a and 4 to e, so every check below can recompute a file's stamp size
  // from its path as path[0] - 'a'.
  std::vector<QueuedFile> files;
  int64_t size = 0;
  for (const char* p : {"a", "b", "c", "d", "e"}) {
    files.push_back(QueuedFile{p, std::string("k-") + p, FileStamp{size++, 0}});
  }
  return BuiltBatch::Of(std::move(files));
}

TEST(BuiltBatch, TakeLeftOutKeepsTheRestInOrder) {
  using Reason = ZipLeftOut::Reason;
  struct Case {
    const char* name;
    // Each pair is an index into the five files and the reason it was left out. `changed` and
    // `unreadable` list, in order, the paths TakeLeftOut must return under each reason.
    std::vector<std::pair<size_t, Reason>> leftOut;
    std::vector<std::string> kept, changed, unreadable;
  };
  const Case cases[] = {
      {"none", {}, {"a", "b", "c", "d", "e"}, {}, {}},
      {"first", {{0, Reason::kUnreadable}}, {"b", "c", "d", "e"}, {}, {"a"}},
      {"middle and last",
       {{1, Reason::kChanged}, {3, Reason::kUnreadable}, {4, Reason::kChanged}},
       {"a", "c"},
       {"b", "e"},
       {"d"}},
      {"all",
       {{0, Reason::kChanged},
        {1, Reason::kChanged},
        {2, Reason::kUnreadable},
        {3, Reason::kChanged},
        {4, Reason::kUnreadable}},
       {},
       {"a", "b", "d"},
       {"c", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltBatch b = FiveFiles();
    for (const auto& [index, reason] : c.leftOut) {
      // The error's message names the file, so each unreadable result can be matched to its cause
      // by path.
      b.leftOut.push_back(ZipLeftOut{index, reason, Error::New("falhou " + b.paths[index])});
    }
    // TakeLeftOut must empty leftOut and remove the listed indices from paths, keys and stamps
    // together, keeping the three aligned. In "middle and last", indices 1, 3 and 4 go, leaving a
    // and c at 0 and 1.
    BuiltBatch::LeftOutFiles out = b.TakeLeftOut();
    EXPECT_TRUE(b.leftOut.empty());
    EXPECT_EQ(b.paths, c.kept);
    ASSERT_EQ(b.keys.size(), c.kept.size());
    ASSERT_EQ(b.stamps.size(), c.kept.size());
    for (size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ(b.keys[i], "k-" + c.kept[i]) << "a kept file keeps its key";
      EXPECT_EQ(b.stamps[i].size, c.kept[i][0] - 'a') << "a kept file keeps its stamp";
    }
    std::vector<std::string> changed, unreadable;
    // Changed files come back as whole QueuedFile records with their key and stamp, while
    // unreadable ones are checked only for path and cause.
    for (const QueuedFile& f : out.changed) {
      changed.push_back(f.path);
      EXPECT_EQ(f.key, "k-" + f.path);
      EXPECT_EQ(f.stamp.size, f.path[0] - 'a');
    }
    for (const BuiltBatch::Unreadable& f : out.unreadable) {
      unreadable.push_back(f.path);
      EXPECT_EQ(f.cause.message(), "falhou " + f.path);
    }
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(unreadable, c.unreadable);
  }
}

TEST(BuiltBatch, KeyIsTheBaseNameUnlessTheFileHasOne) {
  // Both files share the base name nota.xml. Key falls back to the base name when the queued key
  // is empty, so only the second file's explicit key tells them apart.
  BuiltBatch b = BuiltBatch::Of({QueuedFile{"x/y/nota.xml", {}, {}},
                                 QueuedFile{"x/z/nota.xml", "z/nota.xml", {}}});
  EXPECT_EQ(b.Key(0), "nota.xml");
  EXPECT_EQ(b.Key(1), "z/nota.xml");
}

// The archiver on a thread of its own, the test as the upload worker.
// `build` false: the batches pass unbuilt. Returns each batch's paths and
// its archive's entry names, in the order taken.
struct Taken {
  std::vector<std::string> paths;
  std::vector<std::string> entries;
};
std::vector<Taken> RunThrough(const std::vector<std::vector<QueuedFile>>& batches, bool build) {
  // The queue is filled and closed before the archiver thread starts, so the archiver meets every
  // batch and then the closed queue.
  BoundedQueue<std::vector<QueuedFile>> queue(8);
  for (const auto& b : batches) EXPECT_TRUE(queue.Put(b));
  queue.Close();
  AheadSlot ahead;
  ZipBatchScratch scratch;
  // RunArchiver gets the queue, slot and scratch by reference, so they must outlive the thread;
  // the join below keeps them alive until it returns.
  std::thread archiver(RunArchiver, std::ref(queue), std::ref(ahead), std::ref(scratch),
                       int64_t{64} << 20, build);
  std::vector<Taken> out;
  // Take yields batches until the archiver closes the slot, and Done is called after each batch
  // before the next Take. The loop ends only when Take returns nullopt.
  while (std::optional<BuiltBatch> b = ahead.Take()) {
    Taken t{b->paths, {}};
    EXPECT_TRUE(b->archive.has_value());
    if (build && b->archive) {
      auto entries = ziptest::ReadZip(*b->archive);
      EXPECT_TRUE(entries.has_value());
      if (entries) {
        for (const ziptest::ReadEntry& e : *entries) t.entries.push_back(e.name);
      }
    } else if (b->archive) {
      // Even an unbuilt batch must have its archive set, but to an empty string.
      EXPECT_EQ(*b->archive, "") << "an unbuilt batch has no archive";
    }
    out.push_back(std::move(t));
    ahead.Done();
  }
  archiver.join();
  return out;
}

TEST(Archiver, HandsBatchesOnInOrderAndClosesTheSlot) {
  vx::testing::TempDir dir;
  std::vector<std::vector<QueuedFile>> batches;
  for (int b = 0; b < 3; ++b) {
    batches.emplace_back();
    for (int f = 0; f < 2; ++f) {
      const std::string name = "nota-" + std::to_string(b) + std::to_string(f) + ".xml";
      vx::testing::WriteFile(dir.Join(name), "<NFe>" + name + "</NFe>");
      batches.back().push_back(QueuedFile{dir.Join(name), {}, {}});
    }
  }
  // The same three batches run once built and once unbuilt. Both runs must hand them on in queue
  // order, and only the built run yields zip entries, named by each file's base name.
  for (bool build : {true, false}) {
    SCOPED_TRACE(build ? "built" : "unbuilt");
    std::vector<Taken> got = RunThrough(batches, build);
    ASSERT_EQ(got.size(), batches.size());
    for (size_t b = 0; b < got.size(); ++b) {
      std::vector<std::string> paths, names;
      for (const QueuedFile& f : batches[b]) {
        paths.push_back(f.path);
        names.push_back(std::string(BaseName(f.path)));
      }
      EXPECT_EQ(got[b].paths, paths);
      EXPECT_EQ(got[b].entries, build ? names : std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace vx
