// Cost of the state file at the sizes a long run reaches.
//
//   BM_SaveState/N          SaveState with N sent names (fsync included);
//                           counter `names_MB`: the memory of the names.
//   BM_SaveVsPlainWrite     per iteration, the same bytes written plainly
//                           (open, write, fsync, rename, folder fsync) and
//                           then by SaveState; counter `ratio` = save / plain.
//   BM_SaveVsPlainWriteNoSync  the same pair with every fsync skipped (this
//                           executable's own fsync() stands in for the C
//                           library's, so SaveState itself is measured).
//   BM_LoadState            LoadState of the 1,000,000-name file, repeated
//                           in one process (memory warm).
// The 10,000,000-name sizes take a minute or two to build and need about
// 1.5 GB of disk; filter them out for a quick run.
//   BM_LoadStateFreshProcess/N  LoadState of an N-name file once per new
//                           process, as the application does it (memory
//                           cold); the process's peak memory as a counter.
//
// Files go to a fresh folder under $TMPDIR (or /tmp). Run with
// --benchmark_repetitions=5 for medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "state/upload_state.h"

// While set, fsync() returns at once. The static core library's calls bind
// to the definition below, so this switches SaveState's flushes off too.
static bool skipSync = false;

extern "C" int fsync(int fd) {
  if (skipSync) return 0;
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace vx {

namespace fs = std::filesystem;

// The folder the files go to, made on first use and removed by main.
fs::path benchDir;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    perror(what);
    std::exit(1);
  }
}

const fs::path& BenchDir() {
  if (benchDir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "vx-state-bench-XXXXXX").string();
    Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    benchDir = tmpl;
  }
  return benchDir;
}

enum class Layout {
  // Names inserted in byte order, as LoadState builds the record: the map's
  // nodes lie in memory in the order that saving visits them.
  kLoaded,
  // Names inserted in the order a run sends them from a tree kept by
  // company (CNPJ), then month. Access keys start with year and month, so
  // each month's names come from every company's folder: the nodes that
  // saving visits one after another are far apart in memory.
  kRunBuilt,
};

// A record holding `n` NF-e names: 44-digit access keys with "-nfe.xml".
// Company c's k-th document: its month grows with k, its random digits
// come from (c, k) alone, so both layouts hold the same names.
UploadState MakeState(int n, Layout layout) {
  UploadState st;
  st.SessionID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  st.Folder = "/home/ana/Documentos/Notas Fiscais";
  st.Server = "https://api.vortanexa.com.br";
  st.StartedAt = Timestamp::Now();
  st.BatchesSent = (n + 1999) / 2000;
  constexpr int kCompanies = 200;
  const int perCompany = (n + kCompanies - 1) / kCompanies;
  auto month = [&](int k) { return 1 + static_cast<int>(int64_t{k} * 12 / perCompany); };
  auto add = [&](int company, int k) {
    uint64_t x = (static_cast<uint64_t>(company) << 32 | static_cast<uint64_t>(k)) +
                 0x9e3779b97f4a7c15ull;  // splitmix64
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    char name[96];
    std::snprintf(name, sizeof name, "3524%02d%08d000%03d55001%09d1%08llu%d-nfe.xml", month(k),
                  12345678 + company * 7919, 100 + company % 900, k + 1,
                  static_cast<unsigned long long>(x % 100000000ull), static_cast<int>(x % 10));
    st.SentFiles.Set(name, true);
  };
  auto count = [&](int company) { return std::min(perCompany, n - company * perCompany); };
  if (layout == Layout::kLoaded) {
    // Byte order: month, then company, then number.
    std::vector<int> first(kCompanies, 0);
    for (int m = 1; m <= 12; ++m) {
      for (int c = 0; c < kCompanies; ++c) {
        int& k = first[static_cast<size_t>(c)];
        for (; k < count(c) && month(k) == m; ++k) add(c, k);
      }
    }
  } else {
    for (int c = 0; c < kCompanies; ++c) {
      for (int k = 0; k < count(c); ++k) add(c, k);
    }
  }
  return st;
}

const UploadState& MillionState(Layout layout) {
  static const UploadState loaded = MakeState(1000000, Layout::kLoaded);
  static const UploadState runBuilt = MakeState(1000000, Layout::kRunBuilt);
  return layout == Layout::kLoaded ? loaded : runBuilt;
}

// The record of `n` names in the loaded layout, made once per size.
const UploadState& StateOf(int n) {
  static std::map<int, UploadState> made;
  if (n == 1000000) return MillionState(Layout::kLoaded);
  auto it = made.find(n);
  if (it == made.end()) it = made.emplace(n, MakeState(n, Layout::kLoaded)).first;
  return it->second;
}

// Writes `text` the plain way: temporary file, write, optional fsync,
// rename, optional folder fsync.
void PlainWrite(const std::string& text, const std::string& path, bool sync) {
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0, "open");
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    Check(n > 0, "write");
    done += static_cast<size_t>(n);
  }
  if (sync) Check(fsync(fd) == 0, "fsync");
  close(fd);
  Check(rename(tmp.c_str(), path.c_str()) == 0, "rename");
  if (sync) {
    const int dfd = open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    Check(dfd >= 0 && fsync(dfd) == 0, "fsync folder");
    close(dfd);
  }
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_SaveState(benchmark::State& state) {
  const UploadState& st = StateOf(static_cast<int>(state.range(0)));
  const std::string path = (BenchDir() / "save" / "upload-state.json").string();
  for (auto _ : state) {
    Status s = SaveState(st, path);
    Check(s.has_value(), "SaveState");
  }
  const double bytes = static_cast<double>(fs::file_size(path));
  state.counters["file_MB"] = bytes / 1e6;
  state.counters["names_MB"] = static_cast<double>(st.SentFiles.MemoryBytes()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  fs::remove(path);
}
BENCHMARK(BM_SaveState)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SaveVsPlainWrite(benchmark::State& state) {
  const UploadState& st = MillionState(static_cast<Layout>(state.range(0)));
  const std::string text = SerializeState(st);
  const std::string plainPath = (BenchDir() / "plain" / "upload-state.json").string();
  const std::string savePath = (BenchDir() / "paired" / "upload-state.json").string();
  fs::create_directories(fs::path(plainPath).parent_path());
  double plain = 0, save = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    PlainWrite(text, plainPath, /*sync=*/true);
    auto t1 = std::chrono::steady_clock::now();
    Check(SaveState(st, savePath).has_value(), "SaveState");
    auto t2 = std::chrono::steady_clock::now();
    plain += Seconds(t1 - t0);
    save += Seconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain / n * 1e3;
  state.counters["save_ms"] = save / n * 1e3;
  state.counters["ratio"] = save / plain;
}
BENCHMARK(BM_SaveVsPlainWrite)
    ->ArgName("run_built")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SaveVsPlainWriteNoSync(benchmark::State& state) {
  const UploadState& st = MillionState(static_cast<Layout>(state.range(0)));
  const std::string text = SerializeState(st);
  const std::string plainPath = (BenchDir() / "plain-nosync" / "upload-state.json").string();
  const std::string savePath = (BenchDir() / "paired-nosync" / "upload-state.json").string();
  fs::create_directories(fs::path(plainPath).parent_path());
  double plain = 0, save = 0;
  skipSync = true;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    PlainWrite(text, plainPath, /*sync=*/false);
    auto t1 = std::chrono::steady_clock::now();
    Check(SaveState(st, savePath).has_value(), "SaveState");
    auto t2 = std::chrono::steady_clock::now();
    plain += Seconds(t1 - t0);
    save += Seconds(t2 - t1);
  }
  skipSync = false;
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain / n * 1e3;
  state.counters["save_ms"] = save / n * 1e3;
  state.counters["ratio"] = save / plain;
}
BENCHMARK(BM_SaveVsPlainWriteNoSync)
    ->ArgName("run_built")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LoadState(benchmark::State& state) {
  const std::string path = (BenchDir() / "load" / "upload-state.json").string();
  Check(SaveState(MillionState(Layout::kLoaded), path).has_value(), "SaveState");
  for (auto _ : state) {
    Result<std::optional<UploadState>> loaded = LoadState(path);
    Check(loaded && loaded->has_value() && (*loaded)->SentFiles.size() == 1000000, "LoadState");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadState)->Unit(benchmark::kMillisecond)->UseRealTime();

struct ChildUsage {
  double cpu;     // user and system seconds
  double rssMB;   // peak resident memory
};

// Runs this executable again with `arg` (and `path`), waits for it and
// returns what it used. The child reports its own peak memory (VmHWM) in
// `path`.rss: its ru_maxrss would keep this process's high-water mark,
// which holds the record it saved.
ChildUsage RunSelf(const char* arg, const std::string& path) {
  char* const argv[] = {const_cast<char*>("state_bench"), const_cast<char*>(arg),
                        const_cast<char*>(path.c_str()), nullptr};
  std::error_code ignored;
  fs::remove(path + ".rss", ignored);  // a figure from an earlier child is never read
  pid_t pid;
  Check(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) == 0, "spawn");
  int status = 0;
  struct rusage usage;
  Check(wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "child");
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
  double rssKB = 0;
  Check(static_cast<bool>(std::ifstream(path + ".rss") >> rssKB), "child's peak memory");
  return {secs(usage.ru_utime) + secs(usage.ru_stime), rssKB / 1024};
}

// Writes this process's peak memory in KiB to `path`.rss.
void ReportPeakRSS(const std::string& path) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) std::ofstream(path + ".rss") << std::atol(line.c_str() + 6);
  }
}

// LoadState as the application meets it: once, in a process whose memory
// is all fresh, of a file of N names. `start_ms` is the time to start and
// end a process that loads nothing (included in the time); `child_cpu_ms`
// the processor time of the loading process, which other work on the
// machine inflates less than the elapsed time; `child_rss_MB` its peak
// memory, and `start_rss_MB` that of the process that loads nothing.
void BM_LoadStateFreshProcess(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = (BenchDir() / ("load-" + std::to_string(n)) / "upload-state.json").string();
  if (!fs::exists(path)) Check(SaveState(StateOf(n), path).has_value(), "SaveState");
  double start = 0, cpu = 0, rss = 0, startRSS = 0;
  for (auto _ : state) {
    const ChildUsage load = RunSelf("--load-once", path);
    cpu += load.cpu;
    rss = std::max(rss, load.rssMB);
    state.PauseTiming();
    auto t0 = std::chrono::steady_clock::now();
    startRSS = RunSelf("--nothing", path).rssMB;
    start += Seconds(std::chrono::steady_clock::now() - t0);
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["start_ms"] = start / iterations * 1e3;
  state.counters["child_cpu_ms"] = cpu / iterations * 1e3;
  state.counters["child_rss_MB"] = rss;
  state.counters["start_rss_MB"] = startRSS;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}
BENCHMARK(BM_LoadStateFreshProcess)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vx

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--nothing") == 0) {
    vx::ReportPeakRSS(argv[2]);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--load-once") == 0) {
    vx::Result<std::optional<vx::UploadState>> loaded = vx::LoadState(argv[2]);
    vx::ReportPeakRSS(argv[2]);
    return loaded && loaded->has_value() ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!vx::benchDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(vx::benchDir, ec);
  }
  return 0;
}
