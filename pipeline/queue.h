// BoundedQueue: a first-in-first-out queue with a fixed room that can be
// closed. Put waits while the queue is full; Take waits while it is empty
// and still open; Close wakes every waiter. Any number of threads may put
// and take at once. An item belongs to the queue once put, and to the
// taker once taken.
#ifndef VORTANEXA_PIPELINE_QUEUE_H_
#define VORTANEXA_PIPELINE_QUEUE_H_

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace vx {

template <typename T>
class BoundedQueue {
 public:
  // REQUIRES: capacity > 0.
  explicit BoundedQueue(size_t capacity)
      : capacity_(capacity), not_full_(&mu_), not_empty_(&mu_) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, then appends `item`. Returns false (and drops the
  // item) when the queue is, or becomes, closed while waiting.
  bool Put(T item) {
    MutexLock l(&mu_);
    while (!closed_ && items_.size() >= capacity_) not_full_.Wait();
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.Signal();
    return true;
  }

  // Waits while empty and open. Returns the oldest item, or nullopt once the
  // queue is closed and drained.
  std::optional<T> Take() {
    MutexLock l(&mu_);
    while (!closed_ && items_.empty()) not_empty_.Wait();
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    not_full_.Signal();
    return out;
  }

  // Idempotent. Items already in the queue can still be taken.
  void Close() {
    {
      MutexLock l(&mu_);
      closed_ = true;
    }
    not_full_.SignalAll();
    not_empty_.SignalAll();
  }

  size_t Size() {
    MutexLock l(&mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  Mutex mu_;
  CondVar not_full_;
  CondVar not_empty_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A completion group: Add before starting a task, Done when it ends, Wait
// until every counted task is done. Safe from any thread.
class WaitGroup {
 public:
  WaitGroup() : cv_(&mu_) {}
  void Add(int n = 1) {
    MutexLock l(&mu_);
    count_ += n;
  }
  void Done() {
    bool zero;
    {
      MutexLock l(&mu_);
      zero = --count_ == 0;
    }
    if (zero) cv_.SignalAll();
  }
  void Wait() {
    MutexLock l(&mu_);
    while (count_ > 0) cv_.Wait();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_QUEUE_H_
