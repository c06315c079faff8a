// Scanner throughput on a warm tree of 100,000 synthetic NF-e documents of
// about 10 KB in 100 sub-folders, against the least work that any scan of
// that tree must do: walk it, open each .xml, read 2,048 bytes, close.
//
// The tree is generated once and kept in $VX_BENCH_DIR (default
// /tmp/vx-bench-tree); a marker file records that it is complete. Each
// benchmark warms the page cache with one untimed pass first. The process
// runs with the program's heap settings.
//
// ScannerVsMinimal runs both on each iteration, one after the other, and
// reports their rate ratio, which holds up better than two separate figures
// on a busy machine. Target: ratio >= 0.9. The argument "handoff" says
// whether a second thread takes the paths off the queue as the run's
// batcher does (1: TakeUpTo into a reused 2,000-path buffer, a copy handed
// on per full batch) or the queue holds them all (0, the scanner's own
// work); the difference is the cost of the hand-off.
//
// Both sides run with the same number of threads alive. The kernel and the
// C library take shorter paths in a process of one thread: no reference
// count on the open file for each read and close while the file table is
// not shared, no cancellation bookkeeping around those calls. A second
// thread that only sleeps costs a minimal walk about 5% here. The scanner
// always runs beside the run's other threads, so with the hand-off the
// minimal walk runs beside one sleeping thread; "ratio_one_thread" keeps
// the figure against the minimal walk alone.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/heap.h"
#include "base/mutex.h"
#include "pipeline/scanner.h"
#include "state/upload_state.h"
#include "support/bench_tree.h"
#include "support/deflate_limit.h"

namespace {

constexpr int kFiles = 100000;
constexpr int kFolders = 100;
constexpr size_t kBytes = 10240;
constexpr uint64_t kSeed = 1;

// The benchmark tree, generated on first use.
const std::string& Tree() {
  static const std::string tree = vxbench::NFeTree(kFiles, kFolders, kBytes, kSeed);
  return tree;
}

bool HasXMLExtension(const char* name) {
  size_t n = strlen(name);
  return n >= 4 && strcasecmp(name + n - 4, ".xml") == 0;
}

// The least work: unsorted listing, open relative to the folder, one read
// of 2,048 bytes, close. Returns the files read.
int64_t MinimalWalk(int dirfd) {
  DIR* dir = fdopendir(dirfd);
  if (dir == nullptr) return 0;
  int64_t files = 0;
  char head[2048];
  while (const dirent* de = readdir(dir)) {
    if (de->d_name[0] == '.') continue;
    if (de->d_type == DT_DIR) {
      int sub = openat(dirfd, de->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) files += MinimalWalk(sub);
    } else if (HasXMLExtension(de->d_name)) {
      int fd = openat(dirfd, de->d_name, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (read(fd, head, sizeof head) > 0) ++files;
      close(fd);
    }
  }
  closedir(dir);
  return files;
}

int64_t MinimalScan() {
  int fd = open(Tree().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : MinimalWalk(fd);
}

// MinimalScan while one more thread of the process sleeps until it is done.
int64_t MinimalScanBesideASleeper() {
  vx::Mutex mu;
  vx::CondVar wake(&mu);
  bool done = false;
  std::thread sleeper([&] {
    vx::MutexLock l(&mu);
    while (!done) wake.Wait();
  });
  const int64_t files = MinimalScan();
  {
    vx::MutexLock l(&mu);
    done = true;
  }
  wake.SignalAll();
  sleeper.join();
  return files;
}

// A session record under a lock, asked as a run asks its own: each lookup
// takes the lock.
class LockedState : public vx::SentIndex {
 public:
  bool IsSent(std::string_view key) override {
    vx::MutexLock l(&mu_);
    return state_.IsSent(key);
  }
  bool AddTwin(const std::string&, std::string_view variantKey, std::string) override {
    vx::MutexLock l(&mu_);
    return state_.IsSent(variantKey);
  }

 private:
  vx::Mutex mu_;
  vx::UploadState state_ GUARDED_BY(mu_);
};

// One whole scanner run. Returns the files scanned. With `handoff`, a
// second thread takes the paths off a queue of the run's room (200) the way
// the batcher does; without, the queue has room for every path and is
// emptied afterwards, which leaves the scanner's own work.
int64_t ScannerRun(bool handoff) {
  LockedState sent;
  vx::PipelineCounters counters;
  vx::BoundedQueue<vx::QueuedFile> queue(handoff ? 200 : kFiles + 1);
  std::thread taker;
  if (handoff) {
    taker = std::thread([&] {
      constexpr size_t kBatch = 2000;
      std::vector<vx::QueuedFile> buffer;
      buffer.reserve(kBatch);
      while (queue.TakeUpTo(kBatch - buffer.size(), buffer) > 0) {
        if (buffer.size() == kBatch) {
          std::vector<vx::QueuedFile> batch(buffer);  // the copy handed on
          benchmark::DoNotOptimize(batch.data());
          buffer.clear();
        }
      }
    });
  }
  if (vx::ScanFolder(Tree(), sent, counters, nullptr, queue)) {
    fprintf(stderr, "the tree's root failed\n");
    abort();
  }
  if (handoff) taker.join();
  const vx::PipelineProgress s = counters.Snapshot();
  if (s.ValidFound != kFiles) {
    fprintf(stderr, "scanner found %lld of %d\n", static_cast<long long>(s.ValidFound), kFiles);
    abort();
  }
  return s.ScannedXMLs;
}

void BM_MinimalWalk(benchmark::State& state) {
  MinimalScan();  // warm
  int64_t files = 0;
  for (auto _ : state) files += MinimalScan();
  state.SetItemsProcessed(files);
}
BENCHMARK(BM_MinimalWalk)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_Scanner(benchmark::State& state) {
  const bool handoff = state.range(0) != 0;
  ScannerRun(handoff);  // warm
  int64_t files = 0;
  for (auto _ : state) files += ScannerRun(handoff);
  state.SetItemsProcessed(files);
}
BENCHMARK(BM_Scanner)
    ->ArgName("handoff")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Scanner rate / minimal-walk rate, both measured back to back in the same
// iteration: "ratio" in wall time, "cpu_ratio" in the process's CPU time
// (all threads), which a busy machine disturbs less.
using vxbench::ProcessCPUSeconds;

void BM_ScannerVsMinimal(benchmark::State& state) {
  const bool handoff = state.range(0) != 0;
  MinimalScan();
  ScannerRun(handoff);
  // One pass of `run`: files per second of wall time and of process CPU.
  struct Rates {
    double wall, cpu;
  };
  auto measure = [](auto run) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = ProcessCPUSeconds();
    const auto files = static_cast<double>(run());
    const double c1 = ProcessCPUSeconds();
    const auto t1 = std::chrono::steady_clock::now();
    return Rates{files / std::chrono::duration<double>(t1 - t0).count(), files / (c1 - c0)};
  };
  double ratio = 0, cpuRatio = 0, ratioOneThread = 0;
  for (auto _ : state) {
    const Rates alone = measure(MinimalScan);
    // The minimal walk with as many threads alive as the scanner's side.
    const Rates minimal = handoff ? measure(MinimalScanBesideASleeper) : alone;
    const Rates scanner = measure([handoff] { return ScannerRun(handoff); });
    ratio = scanner.wall / minimal.wall;
    cpuRatio = scanner.cpu / minimal.cpu;
    ratioOneThread = scanner.wall / alone.wall;
  }
  state.counters["ratio"] = ratio;
  state.counters["cpu_ratio"] = cpuRatio;
  state.counters["ratio_one_thread"] = ratioOneThread;
}
BENCHMARK(BM_ScannerVsMinimal)
    ->ArgName("handoff")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  vx::ConfigureHeap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
