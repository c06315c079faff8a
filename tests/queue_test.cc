#include "pipeline/queue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  for (int i = 0; i < 50 && !third_in; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

TEST(BoundedQueueTest, ManyProducersOneConsumerLoseNothing) {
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
  while (auto v = q.Take()) {
    seen[*v]++;
    int p = *v / 1000;
    EXPECT_GT(*v, last[p]);  // per-producer order is kept
    last[p] = *v;
  }
  for (auto& t : threads) t.join();
  closer.join();
  for (int n : seen) EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace vx
