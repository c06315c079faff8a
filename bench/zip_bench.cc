// CreateZipBatch on one full batch: 2,000 synthetic NF-e documents of about
// 10 KB (in 10 sub-folders), warm in the page cache.
//
// Compared with, in the same run:
// - the limit (bench/support/deflate_limit.h): the least work any upload of
//   the batch must do. Each file opened, read whole from the page cache, its
//   CRC-32 computed and its bytes raw-Deflated at level 5 by the archive's
//   own Deflate (libdeflate, one call a file), on as many threads as
//   CreateZipBatch compresses on; no container. Target: CreateZipBatch's
//   throughput >= 0.9x of it.
// - zlib's level 5 on the same files (BM_DeflateRatio): the compression
//   ratio of the archive's libdeflate against it. Target: no worse.
// - Info-ZIP's `zip -5 -q out.zip <files>`, run as a child process from the
//   tree's folder (fresh output file each time); timed as wall time from
//   spawn to exit, and as the child's CPU time (wait4). Target:
//   CreateZipBatch <= 0.75x of its time.
// - memory: CreateZipBatch once in a fresh process (this program, re-run
//   with --zip-peak-rss); peak RSS (VmHWM) minus the RSS before the call
//   minus the archive's own size. Target: a few MB at most.
//
// The *Vs* benchmarks run both sides on each iteration, one after the other,
// and report the ratio, which holds up better than separate figures on a
// busy machine. Read the medians. CPU time is the whole process's
// (getrusage: user + system, every thread).
//
// The tree is generated once and kept in $VX_BENCH_DIR (default
// /tmp/vx-bench-tree); a marker file records that it is complete.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pipeline/zip_batch.h"
#include "pipeline/zip_writer.h"
#include "support/bench_tree.h"
#include "support/deflate_limit.h"

extern char** environ;

namespace {

constexpr int kFiles = 2000;
constexpr int kFolders = 10;
constexpr size_t kBytes = 10240;
constexpr uint64_t kSeed = 1;

using vxbench::BenchBase;

// The benchmark tree, generated on first use.
const std::string& Tree() {
  static const std::string tree = vxbench::NFeTree(kFiles, kFolders, kBytes, kSeed);
  return tree;
}

// The batch: every document's path relative to the tree, in sorted order.
const std::vector<std::string>& RelativePaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Tree())) {
      if (e.is_regular_file() && e.path().extension() == ".xml") {
        out.push_back(std::filesystem::relative(e.path(), Tree()));
      }
    }
    std::sort(out.begin(), out.end());
    if (out.size() != kFiles) {
      fprintf(stderr, "tree holds %zu documents, expected %d\n", out.size(), kFiles);
      abort();
    }
    return out;
  }();
  return paths;
}

const std::vector<std::string>& Paths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    for (const std::string& rel : RelativePaths()) out.push_back(Tree() + "/" + rel);
    return out;
  }();
  return paths;
}

int64_t TotalBytes() {
  static const int64_t total = [] {
    int64_t n = 0;
    for (const std::string& p : Paths()) n += std::filesystem::file_size(p);
    return n;
  }();
  return total;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The threads of the limit beside CreateZipBatch with `threads` compressor
// threads (< 0: as the run calls it; 0: on the calling thread alone).
int LimitThreads(int threads) {
  if (threads < 0) return vx::ZipCompressorThreads(Paths().size());
  return std::max(threads, 1);
}

// One run of the limit over the batch; aborts on failure.
vxbench::DeflateLimitResult LimitOnce(vxbench::DeflateLimit& limit) {
  vx::Result<vxbench::DeflateLimitResult> r = limit.Run(Paths());
  if (!r) {
    fprintf(stderr, "limit: %s\n", r.error().message().c_str());
    abort();
  }
  return *r;
}

// CreateZipBatch as the run calls it (threads < 0), or with that many
// compressor threads (0: on the calling thread alone).
// One CreateZipBatch of the batch, with the scratch a run lends every build
// and the archive's memory given back, as the run does; aborts on failure.
size_t ZipOnce(int threads = -1) {
  static vx::ZipBatchScratch scratch;
  vx::ZipBatchOptions options;
  options.threads = threads;
  options.scratch = &scratch;
  vx::Result<std::string> zip = vx::CreateZipBatch(Paths(), options);
  if (!zip) {
    fprintf(stderr, "CreateZipBatch: %s\n", zip.error().message().c_str());
    abort();
  }
  const size_t size = zip->size();
  scratch.Recycle(std::move(*zip));
  return size;
}

struct ChildTimes {
  double wall = 0, cpu = 0;
};

// Runs `argv` from folder `cwd` and waits for it; aborts unless it exits 0.
ChildTimes RunChild(const std::vector<std::string>& argv, const std::string& cwd) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    fprintf(stderr, "cannot run %s\n", args[0]);
    abort();
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s failed (status %d)\n", args[0], status);
    abort();
  }
  auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
  return {Seconds(t1 - t0), tv(ru.ru_utime) + tv(ru.ru_stime)};
}

// `zip -5 -q` over the batch into a fresh file.
ChildTimes InfoZipOnce() {
  static const std::string out = BenchBase() + "/zip-bench-infozip.zip";
  static const std::vector<std::string> argv = [] {
    std::vector<std::string> a = {"zip", "-5", "-q", out};
    a.insert(a.end(), RelativePaths().begin(), RelativePaths().end());
    return a;
  }();
  unlink(out.c_str());
  return RunChild(argv, Tree());
}

// The limit alone, on as many threads as BM_CreateZipBatch with the same
// argument compresses on.
void BM_RawDeflate(benchmark::State& state) {
  vxbench::DeflateLimit limit(LimitThreads(static_cast<int>(state.range(0))));
  LimitOnce(limit);
  vxbench::DeflateLimitResult r;
  double cpu = 0;
  for (auto _ : state) {
    r = LimitOnce(limit);
    cpu += r.cpu;
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["out_MB"] = r.outBytes / 1e6;
  state.counters["cpu_ms"] = cpu * 1e3 / state.iterations();
  state.counters["limit_threads"] = limit.threads();
}
BENCHMARK(BM_RawDeflate)
    ->ArgName("threads")
    ->Arg(-1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// The compression of the batch's files by the archive's two Deflates, each
// file whole: libdeflate in one call (files up to the whole-file bound) and
// zlib's stream (larger files), both at level 5. Counters: input over output
// for each (`ratio_libdeflate`, `ratio_zlib`) and the output of libdeflate
// over zlib's (`out_vs_zlib`); the time is libdeflate's.
void BM_DeflateRatio(benchmark::State& state) {
  std::vector<std::string> contents;
  for (const std::string& p : Paths()) {
    std::ifstream f(p, std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  vx::ZipWholeDeflater whole;
  vx::ZipEntryDeflater stream;
  std::string out;
  auto wholeBytes = [&] {
    uint64_t total = 0;
    for (const std::string& c : contents) {
      vx::ZipCentralEntry e;
      out.resize(*whole.Bound(c.size()));
      if (!whole.Deflate(c.data(), c.size(), out.data(), out.size(), e)) abort();
      total += e.compressedSize;
    }
    return total;
  };
  uint64_t zlibTotal = 0;
  for (const std::string& c : contents) {
    vx::ZipCentralEntry e;
    auto count = [](const char*, size_t) { return vx::Status(); };
    if (!stream.Reset() || !stream.Write(c.data(), c.size(), count) || !stream.Finish(e, count))
      abort();
    zlibTotal += e.compressedSize;
  }
  uint64_t total = 0;
  for (auto _ : state) total = wholeBytes();
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["ratio_libdeflate"] = static_cast<double>(TotalBytes()) / total;
  state.counters["ratio_zlib"] = static_cast<double>(TotalBytes()) / zlibTotal;
  state.counters["out_vs_zlib"] = static_cast<double>(total) / zlibTotal;
}
BENCHMARK(BM_DeflateRatio)->Unit(benchmark::kMillisecond);

void BM_CreateZipBatch(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  ZipOnce(threads);
  size_t size = 0;
  for (auto _ : state) size = ZipOnce(threads);
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["archive_MB"] = size / 1e6;
}
BENCHMARK(BM_CreateZipBatch)
    ->ArgName("threads")
    ->Arg(-1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void BM_InfoZip(benchmark::State& state) {
  InfoZipOnce();
  double cpu = 0;
  for (auto _ : state) {
    ChildTimes t = InfoZipOnce();
    state.SetIterationTime(t.wall);
    cpu += t.cpu;
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
  state.counters["child_cpu_ms"] = cpu * 1e3 / state.iterations();
}
BENCHMARK(BM_InfoZip)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// Throughput of CreateZipBatch over that of the limit (target >= 0.9), in
// wall and in CPU time (of the process: all threads of either side). The
// argument "threads" is -1 for CreateZipBatch as the run calls it, against
// the limit on as many threads as it compresses on; 0 for the calling thread
// alone, against the limit on one thread. The two sides take turns at going
// first, one repetition to the next. Each side's own times are reported
// too, in ms.
void BM_ZipVsRawDeflate(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  vxbench::DeflateLimit limit(LimitThreads(threads));
  LimitOnce(limit);
  ZipOnce(threads);
  static int round = 0;
  double limitWall = 0, limitCPU = 0, zipWall = 0, zipCPU = 0;
  for (auto _ : state) {
    const bool limitFirst = round++ % 2 == 0;
    vxbench::DeflateLimitResult lim;
    if (limitFirst) lim = LimitOnce(limit);
    auto t0 = std::chrono::steady_clock::now();
    double c0 = vxbench::ProcessCPUSeconds();
    ZipOnce(threads);
    double c1 = vxbench::ProcessCPUSeconds();
    auto t1 = std::chrono::steady_clock::now();
    if (!limitFirst) lim = LimitOnce(limit);
    limitWall = lim.wall;
    limitCPU = lim.cpu;
    zipWall = Seconds(t1 - t0);
    zipCPU = c1 - c0;
  }
  state.counters["ratio_wall"] = limitWall / zipWall;
  state.counters["ratio_cpu"] = limitCPU / zipCPU;
  state.counters["zip_wall_ms"] = zipWall * 1e3;
  state.counters["zip_cpu_ms"] = zipCPU * 1e3;
  state.counters["limit_wall_ms"] = limitWall * 1e3;
  state.counters["limit_cpu_ms"] = limitCPU * 1e3;
  state.counters["limit_threads"] = limit.threads();
}
BENCHMARK(BM_ZipVsRawDeflate)
    ->ArgName("threads")
    ->Arg(-1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// Time of CreateZipBatch over that of Info-ZIP (target <= 0.75), in wall and
// in CPU time.
void BM_ZipVsInfoZip(benchmark::State& state) {
  InfoZipOnce();
  ZipOnce();
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    ChildTimes info = InfoZipOnce();
    auto t0 = std::chrono::steady_clock::now();
    double c0 = vxbench::ProcessCPUSeconds();
    ZipOnce();
    double c1 = vxbench::ProcessCPUSeconds();
    auto t1 = std::chrono::steady_clock::now();
    wall = Seconds(t1 - t0) / info.wall;
    cpu = (c1 - c0) / info.cpu;
  }
  state.counters["ratio_wall"] = wall;
  state.counters["ratio_cpu"] = cpu;
}
BENCHMARK(BM_ZipVsInfoZip)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

int64_t StatusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return atoll(line.c_str() + n + 1);
    }
  }
  return -1;
}

// In the child: builds the archive of the paths listed in `listFile` once
// and prints "<RSS before, KB> <peak RSS after, KB> <archive bytes>".
int PeakRSSChild(const char* listFile) {
  std::vector<std::string> paths;
  std::ifstream f(listFile);
  for (std::string line; std::getline(f, line);) paths.push_back(line);
  int64_t before = StatusKB("VmRSS");
  vx::Result<std::string> zip = vx::CreateZipBatch(paths);
  int64_t peak = StatusKB("VmHWM");
  if (!zip) return 1;
  printf("%lld %lld %zu\n", static_cast<long long>(before), static_cast<long long>(peak),
         zip->size());
  return 0;
}

// Peak memory of one CreateZipBatch in a fresh process, above the archive.
void BM_ZipPeakMemory(benchmark::State& state) {
  std::string list = BenchBase() + "/zip-bench-paths.txt";
  {
    std::ofstream f(list);
    for (const std::string& p : Paths()) f << p << "\n";
  }
  std::string outFile = BenchBase() + "/zip-bench-rss.txt";
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  long long before = 0, peak = 0;
  size_t size = 0;
  for (auto _ : state) {
    std::string cmd = "'" + self + "' --zip-peak-rss '" + list + "' > '" + outFile + "'";
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("child failed");
      return;
    }
    std::ifstream in(outFile);
    in >> before >> peak >> size;
  }
  state.counters["archive_MB"] = size / 1e6;
  state.counters["peak_above_archive_MB"] = ((peak - before) * 1024.0 - size) / 1e6;
}
BENCHMARK(BM_ZipPeakMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--zip-peak-rss") == 0) return PeakRSSChild(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
