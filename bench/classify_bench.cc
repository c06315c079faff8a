// ClassifyXML throughput in head bytes per second. Target: >= 1 GB/s.
//
// Heads: 2,048-byte heads of synthetic NF-e documents (the common case; a
// document verdict needs the whole head searched for protocol markers),
// the heads of the real-world corpus, and a hostile head in which every
// byte pair starts a near-miss of several markers.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pipeline/classify.h"
#include "tools/gentree/gentree.h"

namespace {

void CollectHeads(const std::string& dir, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* de = readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    if (de->d_type == DT_DIR) {
      CollectHeads(path, out);
    } else if (vx::Result<std::string> head = vx::readHead(path, vx::kHeadSize)) {
      out->push_back(std::move(*head));
    }
  }
  closedir(d);
}

// The argument picks the search path (classify_internal::Path): 1 SSE2,
// 2 AVX2; a path the processor lacks is skipped. Run with
// --benchmark_enable_random_interleaving=true to compare the two on a busy
// machine.
void Run(benchmark::State& state, const std::vector<std::string>& heads) {
  using vx::classify_internal::Path;
  const auto path = static_cast<Path>(state.range(0));
  const std::vector<Path> available = vx::classify_internal::AvailablePaths();
  if (std::find(available.begin(), available.end(), path) == available.end()) {
    state.SkipWithError("search path not available here");
    return;
  }
  if (heads.empty()) {
    state.SkipWithError("no heads");
    return;
  }
  size_t bytes = 0;
  for (const std::string& h : heads) bytes += h.size();
  int64_t documents = 0;
  for (auto _ : state) {
    for (const std::string& h : heads) {
      vx::Classification c = vx::classify_internal::ClassifyXMLWith(h, path);
      documents += c.category == vx::CategoryDocument;
    }
  }
  benchmark::DoNotOptimize(documents);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * heads.size()));
}

void BM_ClassifyNFeHeads(benchmark::State& state) {
  static const std::vector<std::string> heads = [] {
    std::string dir = "/tmp/vx-classify-bench-" + std::to_string(getpid());
    std::vector<std::string> out;
    if (vx::gentree::GenerateNFeTree(dir, 200, 0, 10240, 5)) CollectHeads(dir, &out);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
    return out;
  }();
  Run(state, heads);
}
BENCHMARK(BM_ClassifyNFeHeads)
    ->ArgName("path")
    ->Arg(1)
    ->Arg(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ClassifyCorpusHeads(benchmark::State& state) {
  static const std::vector<std::string> heads = [] {
    std::vector<std::string> out;
    CollectHeads(VX_CORPUS_DIR "/real-xml", &out);
    return out;
  }();
  Run(state, heads);
}
BENCHMARK(BM_ClassifyCorpusHeads)
    ->ArgName("path")
    ->Arg(1)
    ->Arg(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ClassifyNearMisses(benchmark::State& state) {
  static const std::vector<std::string> heads = [] {
    std::string h;
    while (h.size() < vx::kHeadSize) h += "<retCons<NFeD<CFeCan<procEvento<Envelop";
    h.resize(vx::kHeadSize);
    return std::vector<std::string>(64, h);
  }();
  Run(state, heads);
}
BENCHMARK(BM_ClassifyNearMisses)
    ->ArgName("path")
    ->Arg(1)
    ->Arg(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
