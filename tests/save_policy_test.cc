#include "pipeline/save_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vx {
namespace {

using namespace std::chrono_literals;
using Clock = SavePolicy::Clock;
using Duration = Clock::duration;

constexpr int k = SavePolicy::kWindowFactor;

// A run on a made-up clock: batches that take `batch` each and succeed
// unless `fails` says otherwise, saves that take `save(names)` and
// succeed, and a last save at the end. Records every save.
struct Simulation {
  Duration batch = 250ms;
  int64_t namesPerBatch = 2000;
  std::function<Duration(int64_t names)> save;
  std::function<bool(int batch)> fails = [](int) { return false; };

  struct Save {
    int afterBatch;  // the batch whose end led to it
    Clock::time_point start, end;
    std::set<int> holds;  // the accepted batches it wrote
    int64_t names;
  };
  std::vector<Save> saves{};
  struct Accepted {
    int batch;
    Clock::time_point when;
    int64_t names;  // the record's, with the batch's
  };
  std::vector<Accepted> accepted{};
  Clock::time_point end{};

  void Run(int batches) {
    const Clock::time_point start{};
    SavePolicy policy(start);
    Clock::time_point now = start;
    std::set<int> memory;  // accepted batches, as the record in memory holds them
    auto names = [&] { return static_cast<int64_t>(memory.size()) * namesPerBatch; };
    auto doSave = [&](int after) {
      const Clock::time_point s = now;
      now += save(names());
      policy.Saved(s, now, true);
      saves.push_back({after, s, now, memory, names()});
    };
    for (int b = 1; b <= batches; ++b) {
      now += batch;
      if (fails(b)) {
        if (policy.AfterFailed()) doSave(b);
        continue;
      }
      memory.insert(b);
      accepted.push_back({b, now, names()});
      if (policy.AfterAccepted(now)) doSave(b);
    }
    doSave(batches + 1);  // the run's end
    end = now;
  }

  Duration Saving() const {
    Duration d{};
    for (const Save& s : saves) d += s.end - s.start;
    return d;
  }
};

TEST(SavePolicyTest, CheapSavesFollowEveryAcceptedBatch) {
  // A few milliseconds per save against a quarter second per batch, and a
  // test-sized run whose saves are slower than its batches but add up to
  // less than the allowance: both save after each batch, as a run always did.
  struct Case {
    const char* name;
    Duration batch, save;
    int batches;
  };
  const Case cases[] = {
      {"100,000 files", 250ms, 14ms, 50},
      {"tiny batches on a slow disk", 1ms, 20ms, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim{.batch = c.batch, .save = [&](int64_t) { return c.save; }};
    sim.Run(c.batches);
    ASSERT_EQ(sim.saves.size(), static_cast<size_t>(c.batches) + 1);
    for (int b = 1; b <= c.batches; ++b) EXPECT_EQ(sim.saves[b - 1].afterBatch, b);
  }
}

// Saves that take 1 s per million names, growing with the record.
Duration PerMillion(double seconds, int64_t names) {
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(seconds * static_cast<double>(names) / 1e6));
}

TEST(SavePolicyTest, ExpensiveSavesWaitKTimesTheLastOnesDuration) {
  // Saves of 1 s per million names against 250 ms per 2,000-name batch.
  // The first save comes at once. After that, each save either keeps the
  // saving within its share of the run or waited k times the last save's
  // duration since it ended; and none waited a batch longer than it had to.
  Simulation sim{.save = [](int64_t names) { return PerMillion(1.0, names); }};
  sim.Run(2000);
  ASSERT_GT(sim.saves.size(), 3u);
  EXPECT_EQ(sim.saves[0].afterBatch, 1);
  Duration saving = sim.saves[0].end - sim.saves[0].start;
  int waited = 0;
  for (size_t i = 1; i + 1 < sim.saves.size(); ++i) {
    const Simulation::Save& s = sim.saves[i];
    const Duration gap = s.start - sim.saves[i - 1].end;
    const Duration last = sim.saves[i - 1].end - sim.saves[i - 1].start;
    const bool withinShare =
        saving + last <= (s.start - Clock::time_point{}) / (k + 1) + SavePolicy::kAllowance;
    saving += s.end - s.start;
    EXPECT_TRUE(withinShare || gap >= k * last) << "save " << i << " came early";
    if (s.afterBatch == sim.saves[i - 1].afterBatch + 1) continue;
    ++waited;
    EXPECT_LT(gap, k * last + sim.batch) << "save " << i << " waited too long";
  }
  EXPECT_GT(waited, 10);
  EXPECT_LT(sim.saves.size(), 2000u / 10);
}

TEST(SavePolicyTest, SavingStaysABoundedShareOfARunOfAnySize) {
  // Saves that grow with the names, as the file does (about 0.2 s per
  // million names, and 1.5 s per million on a slow disk), over runs of up to
  // 10 million files: saving stays within 10% of the run.
  struct Case {
    const char* name;
    double secondsPerMillion;
    int batches;
  };
  const Case cases[] = {
      {"1M files", 0.2, 500},
      {"10M files", 0.2, 5000},
      {"10M files, slow disk", 1.5, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulation sim{
        .save = [&](int64_t names) { return 5ms + PerMillion(c.secondsPerMillion, names); }};
    sim.Run(c.batches);
    const Duration run = sim.end - Clock::time_point{};
    EXPECT_LE(sim.Saving() * 10, run) << sim.saves.size() << " saves";
  }
}

TEST(SavePolicyTest, FailuresAndTheEndForceASaveOfWhatWaits) {
  // Expensive saves, so accepted batches wait; batch 30 fails and takes
  // them into a save at once; batch 31 fails with nothing waiting and
  // causes none. The run's end saves what waits then.
  Simulation sim{.save = [](int64_t) { return Duration(3s); },
                 .fails = [](int b) { return b == 30 || b == 31; }};
  sim.Run(40);
  std::vector<int> after;
  for (const auto& s : sim.saves) after.push_back(s.afterBatch);
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(std::count(after.begin(), after.end(), 30), 1);
  EXPECT_EQ(std::count(after.begin(), after.end(), 31), 0);
  const auto at30 = std::find(after.begin(), after.end(), 30) - after.begin();
  EXPECT_EQ(sim.saves[at30].holds.size(), 29u) << "every accepted batch before the failure";
  EXPECT_EQ(after.back(), 41);
  EXPECT_EQ(sim.saves.back().holds.size(), 38u);

  SavePolicy policy;
  EXPECT_FALSE(policy.AfterFailed()) << "nothing accepted yet";
  EXPECT_TRUE(policy.AfterAccepted(Clock::time_point{} + 1s));
  EXPECT_TRUE(policy.AfterFailed());
  policy.Saved(Clock::time_point{} + 1s, Clock::time_point{} + 2s, /*written=*/false);
  EXPECT_TRUE(policy.AfterFailed()) << "a save that failed leaves its batches waiting";
  EXPECT_EQ(policy.unsaved(), 1);
  policy.Saved(Clock::time_point{} + 2s, Clock::time_point{} + 3s, /*written=*/true);
  EXPECT_FALSE(policy.AfterFailed());
}

TEST(SavePolicyTest, AKillInsideTheWindowLosesNothingAndResendsAtMostTheWindow) {
  // A long run whose saves are deferred, killed at every moment that
  // matters: the file then holds what the last completed save wrote. Every
  // batch it holds was accepted (nothing is claimed that the server does
  // not have), every accepted batch it lacks is sent again by the resumed
  // run (nothing is lost), and those were all accepted after the last save
  // ended and less than k times its duration later, but for the one whose
  // save was under way at the kill.
  Simulation sim{.save = [](int64_t names) { return 3ms + PerMillion(0.4, names); }};
  sim.Run(3000);
  std::vector<Clock::time_point> kills;
  for (const auto& s : sim.saves) {
    kills.push_back(s.start);  // as a save begins
    kills.push_back(s.end);    // as it completes
  }
  for (const auto& a : sim.accepted) kills.push_back(a.when);
  int checked = 0;
  for (Clock::time_point kill : kills) {
    const Simulation::Save* last = nullptr;  // the last save completed before the kill
    for (const auto& s : sim.saves) {
      if (s.end <= kill) last = &s;
    }
    const std::set<int> recorded = last ? last->holds : std::set<int>{};
    for (int b : recorded) {
      ASSERT_TRUE(std::any_of(sim.accepted.begin(), sim.accepted.end(),
                              [&](const auto& a) { return a.batch == b && a.when <= kill; }));
    }
    std::vector<Simulation::Accepted> resent;
    for (const auto& a : sim.accepted) {
      if (a.when <= kill && !recorded.count(a.batch)) resent.push_back(a);
    }
    if (last == nullptr || resent.empty()) continue;
    ++checked;
    const bool saving = std::any_of(sim.saves.begin(), sim.saves.end(),
                                    [&](const auto& s) { return s.start <= kill && kill < s.end; });
    const Duration window = k * (last->end - last->start);
    for (size_t i = 0; i < resent.size(); ++i) {
      EXPECT_GT(resent[i].when, last->end);
      if (saving && i + 1 == resent.size()) continue;  // its save was under way
      EXPECT_LT(resent[i].when - last->end, window) << "batch " << resent[i].batch;
    }
  }
  EXPECT_GT(checked, 100);
}

}  // namespace
}  // namespace vx
