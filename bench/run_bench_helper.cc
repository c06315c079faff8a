// Helper of the whole-run benchmark (bench/run_bench.py). Each mode prints
// one JSON object on standard output.
//
//   run_bench_helper limit LIST
//     The least work any upload of the files in LIST (one path a line)
//     must do, timed (bench/support/deflate_limit.h): each file opened,
//     read whole from the page cache (warm the files first), its CRC-32
//     computed and its bytes raw-Deflated at level 5 by the archive's own
//     Deflate (libdeflate, one call a file), on as
//     many threads as CreateZipBatch compresses a batch on (the calling
//     thread and the rest started and joined within the time), files
//     handed out by an atomic index. No container, no network.
//     Keys: files, threads, bytes, out_bytes, wall_s, cpu_s (user+system
//     of the whole process over the same span, getrusage).
//
//   run_bench_helper share-limit LIST [THREADS]
//     The same work as `limit`, on THREADS threads (default 32) instead of
//     the run's compressor count: over a slow share (bench/share_rig.c),
//     where each open and read waits for a round trip, the least time any
//     upload of the files could take with that many calls in flight. Same
//     keys as `limit`.
//
//   run_bench_helper names LIST N
//     Heap bytes held by a SentFileMap of the base names of the first N
//     files in LIST: what a run's sent-names set costs at N files.
//     Keys: names, map_bytes.
//
//   run_bench_helper simulate LIST DIR TOTAL STEP BATCH_S
//     A run of TOTAL files in batches of STEP, with the run's save policy
//     and its real saves: each batch takes BATCH_S seconds of work on a
//     made-up clock plus the measured time to record its STEP names; each
//     save the policy asks for writes DIR/upload-state.json (fsync
//     included) and takes its measured time; then the run's last save. The
//     names are those of the NF-e files in LIST, repeated with other series
//     until TOTAL (see RunName).
//     Keys: saves, names, run_s (batches and saves), saving_s, share,
//     max_save_s, last_save_s, window_s (k times the expected duration of
//     a further save at the end: the crash window then), record_s (time to
//     record the names), file_bytes, names_MB (the set's memory),
//     peak_rss_MB (this process's), at: [[names, saves so far, saving_s so
//     far, run_s so far], ...] every tenth of the way.
//
//   run_bench_helper load FILE
//     LoadState of FILE, once, in this fresh process.
//     Keys: names, load_s, cpu_s, names_MB, peak_rss_MB.
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "pipeline/pipeline.h"
#include "pipeline/save_policy.h"
#include "pipeline/zip_batch.h"
#include "state/upload_state.h"
#include "support/deflate_limit.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  fprintf(stderr, "run_bench_helper: %s %s\n", what, detail.c_str());
  exit(1);
}

std::vector<std::string> ReadList(const char* listFile) {
  std::ifstream f(listFile);
  if (!f) Die("cannot read", listFile);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

size_t ParseCount(const char* text) {
  char* end = nullptr;
  const unsigned long long v = strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v == 0) Die("not a positive number:", text);
  return static_cast<size_t>(v);
}

// `threads` 0: as many as CreateZipBatch picks for one of the run's batches.
int Limit(const char* listFile, int threads) {
  const std::vector<std::string> paths = ReadList(listFile);
  if (paths.empty()) Die("no files in", listFile);
  const auto batch = static_cast<size_t>(vx::PipelineSettings{}.batchSize);
  vxbench::DeflateLimit limit(threads > 0 ? threads
                                          : vx::ZipCompressorThreads(std::min(paths.size(), batch)));
  vx::Result<vxbench::DeflateLimitResult> r = limit.Run(paths);
  if (!r) Die("limit:", r.error().message());
  printf(
      "{\"files\": %zu, \"threads\": %d, \"bytes\": %llu, \"out_bytes\": %llu, "
      "\"wall_s\": %.4f, \"cpu_s\": %.4f}\n",
      r->files, limit.threads(), static_cast<unsigned long long>(r->bytes),
      static_cast<unsigned long long>(r->outBytes), r->wall, r->cpu);
  return 0;
}

int Names(const char* listFile, size_t n) {
  const std::vector<std::string> paths = ReadList(listFile);
  if (n > paths.size()) Die("list too short for", std::to_string(n));
  std::vector<std::string> bases;
  bases.reserve(n);
  for (size_t i = 0; i < n; ++i) bases.emplace_back(vx::BaseName(paths[i]));
  const size_t before = mallinfo2().uordblks;
  auto* map = new vx::SentFileMap;
  for (const std::string& b : bases) map->emplace(b, true);
  const size_t after = mallinfo2().uordblks;
  printf("{\"names\": %zu, \"map_bytes\": %zu}\n", map->size(), after - before);
  delete map;
  return 0;
}

// Name i of a run over a tree like the one whose base names, in walk
// order, are `names`: the names repeat, copy r with the access key's series
// field (key digits 23..25) set to 100 + r, so copies stay unique (the
// generator's series are below 100) and sort among the originals as further
// series of the same issuers would. Added in walk order, a batch's names lie
// together in memory but far apart in the map's order, as after a real run.
std::string RunName(const std::vector<std::string>& names, size_t i) {
  std::string name = names[i % names.size()];
  const size_t r = i / names.size();
  if (r > 0) {
    if (name.size() < 3 + 44 || name.compare(0, 3, "NFe") != 0) Die("not an NF-e name:", name);
    if (r > 899) Die("too few names for", std::to_string(i + 1));
    char series[8];
    snprintf(series, sizeof series, "%03zu", 100 + r);
    name.replace(3 + 22, 3, series);
  }
  return name;
}

// This process's peak resident memory (VmHWM). Not ru_maxrss: that keeps
// the high-water mark of the process this one was forked from, and the
// benchmark script that starts it holds every path of the tree.
double PeakRSSMB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

int Simulate(const char* listFile, const std::string& dir, size_t total, size_t step,
             double batchSeconds) {
  using Clock = vx::SavePolicy::Clock;
  std::vector<std::string> names;
  for (const std::string& p : ReadList(listFile)) names.emplace_back(vx::BaseName(p));
  if (names.empty()) Die("no names in", listFile);
  vx::UploadState st;
  st.SessionID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  st.Folder = "/srv/notas";
  st.Server = "http://127.0.0.1:8080";
  st.StartedAt = vx::Timestamp::Now();
  const std::string path = dir + "/upload-state.json";
  const auto batchWork =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(batchSeconds));

  Clock::time_point now{};  // the run's clock: batches made up, saves real
  vx::SavePolicy policy(now);
  double maxSave = 0, lastSave = 0, recordTime = 0;
  size_t saves = 0, next = 0;
  auto save = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    vx::Status s = vx::SaveState(st, path);
    const Clock::duration took = std::chrono::steady_clock::now() - t0;
    if (!s) Die("SaveState:", s.error().message());
    policy.Saved(now, now + took, true);
    now += took;
    lastSave = std::chrono::duration<double>(took).count();
    maxSave = std::max(maxSave, lastSave);
    ++saves;
  };
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::string at;
  const size_t mark = std::max<size_t>(total / 10, step);
  for (size_t held = step; held <= total; held += step) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < step; ++i) st.SentFiles.Set(RunName(names, next++), true);
    const Clock::duration recording = std::chrono::steady_clock::now() - t0;
    recordTime += seconds(recording);
    ++st.BatchesSent;
    now += batchWork + recording;
    if (policy.AfterAccepted(now)) save();
    if (held % mark == 0) {
      char item[128];
      snprintf(item, sizeof item, "%s[%zu, %zu, %.3f, %.3f]", at.empty() ? "" : ", ", held, saves,
               seconds(policy.saving()), seconds(now - Clock::time_point{}));
      at += item;
    }
  }
  // The crash window at the end: how long the next save would wait.
  const double window = vx::SavePolicy::kWindowFactor * seconds(policy.last());
  save();  // the run's last save, after every stage has ended
  struct stat sb {};
  stat(path.c_str(), &sb);
  const double run = seconds(now - Clock::time_point{});
  const double saving = seconds(policy.saving());
  printf(
      "{\"saves\": %zu, \"names\": %zu, \"run_s\": %.3f, \"saving_s\": %.3f, \"share\": %.4f, "
      "\"max_save_s\": %.4f, \"last_save_s\": %.4f, \"window_s\": %.3f, \"record_s\": %.3f, "
      "\"file_bytes\": %lld, \"names_MB\": %.1f, \"peak_rss_MB\": %.1f, \"at\": [%s]}\n",
      saves, st.SentFiles.size(), run, saving, saving / run, maxSave, lastSave, window, recordTime,
      static_cast<long long>(sb.st_size), static_cast<double>(st.SentFiles.MemoryBytes()) / 1e6,
      PeakRSSMB(), at.c_str());
  return 0;
}

int Load(const char* file) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = vxbench::ProcessCPUSeconds();
  vx::Result<std::optional<vx::UploadState>> loaded = vx::LoadState(file);
  const double cpu = vxbench::ProcessCPUSeconds() - c0;
  const double wall = Since(t0);
  if (!loaded) Die("LoadState:", loaded.error().message());
  if (!loaded->has_value()) Die("no file:", file);
  const vx::SentFileMap& sent = (**loaded).SentFiles;
  printf(
      "{\"names\": %zu, \"load_s\": %.3f, \"cpu_s\": %.3f, \"names_MB\": %.1f, "
      "\"peak_rss_MB\": %.1f}\n",
      sent.size(), wall, cpu, static_cast<double>(sent.MemoryBytes()) / 1e6, PeakRSSMB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "limit") == 0) return Limit(argv[2], 0);
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "share-limit") == 0) {
    constexpr size_t kShareThreads = 32;
    const size_t threads = argc == 4 ? ParseCount(argv[3]) : kShareThreads;
    if (threads > 1024) Die("too many threads:", argv[3]);
    return Limit(argv[2], static_cast<int>(threads));
  }
  if (argc == 4 && strcmp(argv[1], "names") == 0) return Names(argv[2], ParseCount(argv[3]));
  if (argc == 7 && strcmp(argv[1], "simulate") == 0) {
    return Simulate(argv[2], argv[3], ParseCount(argv[4]), ParseCount(argv[5]), atof(argv[6]));
  }
  if (argc == 3 && strcmp(argv[1], "load") == 0) return Load(argv[2]);
  fprintf(stderr,
          "usage: run_bench_helper limit LIST | share-limit LIST [THREADS] | names LIST N | "
          "simulate LIST DIR TOTAL STEP BATCH_S | load FILE\n");
  return 64;
}
