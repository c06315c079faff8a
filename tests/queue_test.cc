#include "pipeline/queue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testlib/wait.h"

namespace vx {
namespace {

TEST(BoundedQueueTest, FifoAndDrainAfterClose) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.Put(1));
  EXPECT_TRUE(q.Put(2));
  q.Close();
  EXPECT_FALSE(q.Put(3));
  EXPECT_EQ(q.Take(), 1);
  EXPECT_EQ(q.Take(), 2);
  EXPECT_EQ(q.Take(), std::nullopt);
  EXPECT_EQ(q.Take(), std::nullopt);
}

TEST(BoundedQueueTest, PutWaitsWhileFull) {
  BoundedQueue<int> q(2);
  q.Put(1);
  q.Put(2);
  std::atomic<bool> third_in{false};
  std::thread producer([&] {
    q.Put(3);
    third_in = true;
  });
  // The producer cannot finish until room is made.
  for (int i = 0; i < 50 && !third_in; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(third_in);
  EXPECT_EQ(q.Take(), 1);
  producer.join();
  EXPECT_TRUE(third_in);
  EXPECT_EQ(q.Size(), 2u);
}

TEST(BoundedQueueTest, CloseWakesBlockedTakersAndPutters) {
  BoundedQueue<int> empty(1);
  BoundedQueue<int> full(1);
  full.Put(0);
  std::thread taker([&] { EXPECT_EQ(empty.Take(), std::nullopt); });
  std::thread putter([&] { EXPECT_FALSE(full.Put(1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  empty.Close();
  full.Close();
  taker.join();
  putter.join();
}

// Takes everything off `q` until it is closed, with Take (max 0) or with
// TakeUpTo(max); returns the items in the order taken.
std::vector<int> DrainAll(BoundedQueue<int>& q, size_t max) {
  std::vector<int> got;
  if (max == 0) {
    while (auto v = q.Take()) got.push_back(*v);
    return got;
  }
  size_t n;
  while ((n = q.TakeUpTo(max, got)) > 0) EXPECT_LE(n, max);
  return got;
}

TEST(BoundedQueueTest, ManyProducersOneConsumerLoseNothing) {
  // max 0 stands for the plain Take.
  for (size_t max : {size_t{0}, size_t{1}, size_t{3}, size_t{1000}}) {
    SCOPED_TRACE(max);
    BoundedQueue<int> q(4);
    WaitGroup producers;
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
      producers.Add();
      threads.emplace_back([&, p] {
        for (int i = 0; i < 1000; ++i) q.Put(p * 1000 + i);
        producers.Done();
      });
    }
    std::thread closer([&] {
      producers.Wait();
      q.Close();
    });
    std::vector<int> seen(4000, 0);
    std::vector<int> last(4, -1);
    for (int v : DrainAll(q, max)) {
      seen[v]++;
      int p = v / 1000;
      EXPECT_GT(v, last[p]);  // per-producer order is kept
      last[p] = v;
    }
    for (auto& t : threads) t.join();
    closer.join();
    for (int n : seen) EXPECT_EQ(n, 1);
  }
}

// Without waiting: what each TakeUpTo moves out of a queue that already
// holds enough items, or is closed.
TEST(BoundedQueueTest, TakeUpToTakesOldestFirstAndAppends) {
  struct Case {
    const char* name;
    size_t capacity;
    int queued;  // items 1..queued are put
    bool close;
    std::vector<size_t> maxes;               // one TakeUpTo each
    std::vector<std::vector<int>> expected;  // what each call appends
  };
  const Case cases[] = {
      {"max below the queued count", 5, 4, false, {2, 2}, {{1, 2}, {3, 4}}},
      {"max above the room: a full queue is enough", 3, 3, false, {10}, {{1, 2, 3}}},
      {"max above the room: half the room is enough", 6, 3, false, {10}, {{1, 2, 3}}},
      {"closed: what is left, then nothing", 5, 3, true, {2, 10, 10}, {{1, 2}, {3}, {}}},
      {"closed and empty", 5, 0, true, {4}, {{}}},
      {"exactly max", 4, 4, false, {4}, {{1, 2, 3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(c.capacity);
    for (int i = 1; i <= c.queued; ++i) ASSERT_TRUE(q.Put(i));
    if (c.close) q.Close();
    std::vector<int> out = {-1};  // TakeUpTo appends after what is there
    std::vector<int> want = {-1};
    for (size_t k = 0; k < c.maxes.size(); ++k) {
      EXPECT_EQ(q.TakeUpTo(c.maxes[k], out), c.expected[k].size()) << "call " << k;
      want.insert(want.end(), c.expected[k].begin(), c.expected[k].end());
    }
    EXPECT_EQ(out, want);
  }
}

using vx::testing::WaitFor;

bool Finishes(std::atomic<bool>& done) {
  return WaitFor([&] { return done.load(); });
}

// A taker that wants 3 stays asleep while fewer are queued; the third item,
// or a close, lets it go with what there is.
TEST(BoundedQueueTest, TakeUpToWaitsForItsCountOrClose) {
  for (bool closeEarly : {false, true}) {
    SCOPED_TRACE(closeEarly ? "closed with 2 queued" : "third item put");
    BoundedQueue<int> q(10);
    std::vector<int> got;
    std::atomic<bool> done{false};
    std::thread taker([&] {
      q.TakeUpTo(3, got);
      done = true;
    });
    q.Put(1);
    q.Put(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done) << "woke with fewer than 3 items";
    if (closeEarly) {
      q.Close();
    } else {
      q.Put(3);
    }
    EXPECT_TRUE(Finishes(done));
    q.Close();  // frees a taker that missed its wake-up, so the test ends
    taker.join();
    EXPECT_EQ(got, closeEarly ? std::vector<int>({1, 2}) : std::vector<int>({1, 2, 3}));
    if (closeEarly) {
      std::vector<int> rest;
      EXPECT_EQ(q.TakeUpTo(3, rest), 0u);
    }
  }
}

// A waiting plain Take gets a single item at once even while a TakeUpTo
// taker waits for more; the batch taker wakes at half the room; putters
// stuck on a full queue all get room from one TakeUpTo.
TEST(BoundedQueueTest, MixedTakersAndBlockedPutters) {
  BoundedQueue<int> q(4);
  std::vector<int> batch;
  std::atomic<bool> batchDone{false};
  std::thread batchTaker([&] {
    q.TakeUpTo(4, batch);
    batchDone = true;
  });
  std::atomic<bool> plainDone{false};
  std::optional<int> single;
  std::thread plainTaker([&] {
    single = q.Take();
    plainDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Put(7);
  EXPECT_TRUE(Finishes(plainDone));
  if (!plainDone) q.Close();
  plainTaker.join();
  EXPECT_EQ(single, 7);
  EXPECT_FALSE(batchDone);
  q.Put(8);
  q.Put(9);  // half the room: the batch taker goes with what is there
  EXPECT_TRUE(Finishes(batchDone));
  if (!batchDone) q.Close();
  batchTaker.join();
  EXPECT_EQ(batch, std::vector<int>({8, 9}));

  // Four putters fill the queue and two more wait for room.
  std::vector<std::thread> putters;
  for (int i = 0; i < 6; ++i) putters.emplace_back([&q, i] { EXPECT_TRUE(q.Put(i)); });
  EXPECT_TRUE(WaitFor([&] { return q.Size() == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<int> all;
  EXPECT_EQ(q.TakeUpTo(4, all), 4u);
  EXPECT_TRUE(WaitFor([&] { return q.Size() == 2; })) << "a putter kept waiting for room";
  q.Close();  // frees whoever missed a wake-up, so the test ends
  for (auto& t : putters) t.join();
}

// Two batch takers that want different counts, whichever began waiting
// last: two items wake the one that wants two, four more the other.
TEST(BoundedQueueTest, TakeUpToWithTwoTakersWantingDifferentCounts) {
  for (bool smallFirst : {true, false}) {
    SCOPED_TRACE(smallFirst ? "wants 2 waits first" : "wants 4 waits first");
    BoundedQueue<int> q(8);
    std::vector<int> four, two;
    std::atomic<bool> fourDone{false}, twoDone{false};
    auto takeFour = [&] {
      q.TakeUpTo(4, four);
      fourDone = true;
    };
    auto takeTwo = [&] {
      q.TakeUpTo(2, two);
      twoDone = true;
    };
    std::thread first(smallFirst ? std::function<void()>(takeTwo) : takeFour);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread second(smallFirst ? std::function<void()>(takeFour) : takeTwo);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    q.Put(1);
    q.Put(2);
    EXPECT_TRUE(Finishes(twoDone));
    EXPECT_FALSE(fourDone);
    for (int i = 3; i <= 6; ++i) q.Put(i);
    EXPECT_TRUE(Finishes(fourDone));
    q.Close();  // frees a taker that missed its wake-up, so the test ends
    first.join();
    second.join();
    EXPECT_EQ(two, std::vector<int>({1, 2}));
    EXPECT_EQ(four, std::vector<int>({3, 4, 5, 6}));
  }
}

}  // namespace
}  // namespace vx
