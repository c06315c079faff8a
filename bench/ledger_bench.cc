// Cost of the sent ledger at 10,000,000 documents.
//
//   BM_LookupHit     Ledger::Lookup of a recorded document, keys drawn at
//                    random over the whole ledger; counters `bytes_per_doc`
//                    (the file's size over its rows) and `rows`.
//   BM_LookupMiss    Lookup of a key never recorded.
//   BM_LookupMany    LookupMany of 2,000 keys, half of them recorded; the
//                    time per key in `s_per_key`.
//   BM_RecordBatch   RecordBatch of 2,000 new rows into the full ledger,
//                    fsync included (the rows are deleted again outside the
//                    timing).
//
// The ledger is built once, as a run would fill it: 5,000 batches of 2,000
// NF-e keys of 200 issuers over 60 months, each batch recorded by
// RecordBatch, into $VX_LEDGER_BENCH_DIR (default /tmp/vx-bench-ledger),
// about 2 GB, and reused while its marker file says it is complete.
// Building it takes about two minutes; its rate is printed. The lookups run on
// a warm page cache (the file was just used); drop the caches beforehand to
// see the cold cost.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/strings.h"
#include "pipeline/doc_key.h"
#include "platform/os/file.h"
#include "state/ledger.h"

namespace vx {
namespace {

constexpr int64_t kRows = 10000000;
constexpr int kBatchRows = 2000;
constexpr int kIssuers = 200;
const std::string kServer = "https://api.vortanexa.com.br";
const std::string kAccount = "contabilidade@escritorio-exemplo.com.br";

std::string Dir() {
  const char* d = std::getenv("VX_LEDGER_BENCH_DIR");
  return d && *d ? d : "/tmp/vx-bench-ledger";
}

// The i-th document's key: state 35, month (of 60 from 2022-01), one of 200
// issuers' CNPJs, model 55, series 1, the issuer's running number, a code
// and its check digit.
std::string KeyOf(int64_t i) {
  const int64_t month = i * 60 / kRows;
  const int64_t issuer = i % kIssuers;
  const std::string key43 = StrFormat(
      "35%02lld%02lld%08lld0001%02d55001%09lld1%08lld", static_cast<long long>(22 + month / 12),
      static_cast<long long>(1 + month % 12), static_cast<long long>(10000000 + issuer * 4973),
      static_cast<int>(issuer % 90 + 10), static_cast<long long>(i / kIssuers + 1),
      static_cast<long long>((i * 2654435761u) % 100000000));
  return key43 + static_cast<char>('0' + KeyCheckDigit(key43));
}

Timestamp AcceptedAt(int64_t batch) {
  Timestamp t;
  t.unixSeconds = 1640995200 + batch * (60 * 30 * 86400 / (kRows / kBatchRows));
  t.offsetSeconds = -3 * 3600;
  return t;
}

LedgerBatch MakeBatch(int64_t batch, int64_t firstRow, const Timestamp& at) {
  LedgerBatch b{StrFormat("batch-%08llx-%lld.zip", static_cast<unsigned long long>(batch * 7919),
                          static_cast<long long>(batch % 400 + 1)),
                kServer,
                kAccount,
                at,
                {}};
  b.rows.reserve(kBatchRows);
  for (int64_t i = firstRow; i < firstRow + kBatchRows; ++i) {
    std::string key = KeyOf(i);
    std::string name = key + "-nfe.xml";
    b.rows.push_back(LedgerRow{std::move(key), "nfe-autorizada", 0, 0, std::move(name),
                               8000 + i % 30000, 1700000000000000000 + i * 1000,
                               static_cast<uint32_t>(i * 2246822519u)});
  }
  return b;
}

std::string Path() { return Dir() + "/ledger-10000000.db"; }

// The full ledger, built on first use.
Ledger& Full() {
  static std::unique_ptr<Ledger> ledger = [] {
    const std::string path = Path();
    const std::string done = path + ".done";
    if (!File::OpenForRead(done).has_value()) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        IgnoreError(RemoveFile(path + suffix), "a missing file is what is wanted");
      }
      IgnoreError(MakeDirs(Dir()), "a failure shows in Ledger::Open below");
      Result<std::unique_ptr<Ledger>> l = Ledger::Open(path);
      if (!l) {
        std::fprintf(stderr, "%s\n", l.error().message().c_str());
        std::exit(1);
      }
      std::fprintf(stderr, "building %s (%lld rows)...\n", path.c_str(),
                   static_cast<long long>(kRows));
      const auto start = std::chrono::steady_clock::now();
      for (int64_t b = 0; b < kRows / kBatchRows; ++b) {
        Status s = (*l)->RecordBatch(MakeBatch(b, b * kBatchRows, AcceptedAt(b)));
        if (!s) {
          std::fprintf(stderr, "%s\n", s.error().message().c_str());
          std::exit(1);
        }
      }
      const double secs =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "built in %.0f s: %.0f rows/s, %.1f ms a batch of %d\n", secs,
                   kRows / secs, secs * 1000 / (kRows / kBatchRows), kBatchRows);
      l->reset();
      IgnoreError(WriteWholeFile(done, "", File::kTruncate),
                  "without the mark the next run builds again");
    }
    Result<std::unique_ptr<Ledger>> l = Ledger::Open(path, Ledger::OpenMode::kMustExist);
    if (!l) {
      std::fprintf(stderr, "%s\n", l.error().message().c_str());
      std::exit(1);
    }
    return std::move(*l);
  }();
  return *ledger;
}

void SizeCounters(benchmark::State& state) {
  struct stat st;
  const double bytes = stat(Path().c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
  state.counters["bytes_per_doc"] = bytes / kRows;
  state.counters["rows"] = static_cast<double>(kRows);
}

// 100,000 keys drawn at random: recorded ones (offset 0) or never
// recorded ones (offset kRows).
std::vector<std::string> Keys(int64_t offset, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys;
  for (int i = 0; i < 100000; ++i)
    keys.push_back(KeyOf(offset + static_cast<int64_t>(rng() % kRows)));
  return keys;
}

void BM_LookupHit(benchmark::State& state) {
  Ledger& l = Full();
  const std::vector<std::string> keys = Keys(0, 1);
  size_t i = 0;
  for (auto _ : state) {
    Result<std::optional<LedgerHit>> hit = l.Lookup({keys[i++ % keys.size()]}, kServer, kAccount);
    if (!hit || !hit->has_value()) state.SkipWithError("a recorded key was not found");
  }
  SizeCounters(state);
}
BENCHMARK(BM_LookupHit)->Unit(benchmark::kMicrosecond);

void BM_LookupMiss(benchmark::State& state) {
  Ledger& l = Full();
  const std::vector<std::string> keys = Keys(kRows, 2);
  size_t i = 0;
  for (auto _ : state) {
    Result<std::optional<LedgerHit>> hit = l.Lookup({keys[i++ % keys.size()]}, kServer, kAccount);
    if (!hit || hit->has_value()) state.SkipWithError("an unrecorded key was found");
  }
}
BENCHMARK(BM_LookupMiss)->Unit(benchmark::kMicrosecond);

// LookupMany of 2,000 keys at a time (a folder's worth), half recorded;
// time per key in the counter `s_per_key`.
void BM_LookupMany(benchmark::State& state) {
  Ledger& l = Full();
  const std::vector<std::string> hits = Keys(0, 3), misses = Keys(kRows, 4);
  std::vector<LedgerKey> keys;
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    keys.clear();
    for (int k = 0; k < 2000; ++k, ++i) {
      keys.push_back({(i % 2 ? hits : misses)[i % hits.size()]});
    }
    state.ResumeTiming();
    Result<std::vector<std::optional<LedgerHit>>> found = l.LookupMany(keys, kServer, kAccount);
    if (!found || found->size() != keys.size()) state.SkipWithError("LookupMany failed");
  }
  state.counters["s_per_key"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2000,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LookupMany)->Unit(benchmark::kMillisecond);

void BM_RecordBatch(benchmark::State& state) {
  Ledger& l = Full();
  // Accepted in 1700, before every batch of the ledger, so DeleteBefore
  // takes these rows alone out again.
  Timestamp old;
  old.unixSeconds = -8520336000;
  Timestamp bound = old;
  bound.unixSeconds += 86400;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const LedgerBatch batch = MakeBatch(kRows / kBatchRows + n, kRows * 2 + n * kBatchRows, old);
    ++n;
    state.ResumeTiming();
    if (!l.RecordBatch(batch)) state.SkipWithError("RecordBatch failed");
    state.PauseTiming();
    Result<int64_t> gone = l.DeleteBefore(bound);
    if (!gone || *gone != kBatchRows) state.SkipWithError("the batch was not deleted again");
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(n * kBatchRows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RecordBatch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vx

BENCHMARK_MAIN();
