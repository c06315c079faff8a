// BoundedQueue: a first-in-first-out queue with a fixed room that can be
// closed. Put waits while the queue is full; Take waits while it is empty
// and still open; TakeUpTo takes many items at once and sleeps until there
// are enough of them to be worth a wake-up; Close wakes every waiter.
// Waiters are woken after the lock is released. Any number of threads may
// put and take at once, with either kind of take. An item belongs to the
// queue once put, and to the taker once taken.
#ifndef VORTANEXA_PIPELINE_QUEUE_H_
#define VORTANEXA_PIPELINE_QUEUE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace vx {

template <typename T>
class BoundedQueue {
 public:
  // REQUIRES: capacity > 0.
  explicit BoundedQueue(size_t capacity)
      : capacity_(capacity), notFull_(&mu_), notEmpty_(&mu_), enough_(&mu_) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, then appends `item`. Returns false (and drops the
  // item) when the queue is, or becomes, closed while waiting.
  bool Put(T item) {
    bool wakeTaker = false, wakeBatchTakers = false;
    {
      MutexLock l(&mu_);
      while (!closed_ && items_.size() >= capacity_) notFull_.Wait();
      if (closed_) return false;
      items_.push_back(std::move(item));
      wakeTaker = plainTakers_ > 0;
      if (items_.size() >= wanted_) {
        // Every batch taker wakes and checks its own count; those still
        // short of it lower wanted_ again before they sleep.
        wanted_ = SIZE_MAX;
        wakeBatchTakers = true;
      }
    }
    // Woken after the unlock, a taker does not run into the lock still held.
    if (wakeTaker) notEmpty_.Signal();
    if (wakeBatchTakers) enough_.SignalAll();
    return true;
  }

  // Waits while empty and open. Returns the oldest item, or nullopt once the
  // queue is closed and drained.
  std::optional<T> Take() {
    MutexLock l(&mu_);
    while (!closed_ && items_.empty()) {
      ++plainTakers_;
      notEmpty_.Wait();
      --plainTakers_;
    }
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    notFull_.Signal();
    return out;
  }

  // Waits until min(max, half the room, rounded up) items are queued or the
  // queue is closed, then moves up to `max` of the oldest items, in order, to
  // the end of `out`. Returns how many were moved: 0 only once the queue is
  // closed and drained. A taker that wants many items is thus woken once per
  // many of them, not once per item, and early enough that a steady putter
  // seldom finds the queue full. When every queued item is taken they leave
  // in one swap, and are moved to `out` after the unlock, so a putter is
  // held up only that long. REQUIRES: max > 0.
  size_t TakeUpTo(size_t max, std::vector<T>& out) {
    const size_t want = std::min(max, (capacity_ + 1) / 2);
    std::deque<T> taken;
    {
      MutexLock l(&mu_);
      while (!closed_ && items_.size() < want) {
        wanted_ = std::min(wanted_, want);
        enough_.Wait();
      }
      const size_t n = std::min(max, items_.size());
      if (n == 0) return 0;
      if (n == items_.size()) {
        taken.swap(items_);
      } else {
        const auto first = items_.begin();
        const auto last = first + static_cast<std::ptrdiff_t>(n);
        taken.assign(std::make_move_iterator(first), std::make_move_iterator(last));
        items_.erase(first, last);
      }
    }
    if (taken.size() == 1) {
      notFull_.Signal();
    } else {
      notFull_.SignalAll();
    }
    out.insert(out.end(), std::make_move_iterator(taken.begin()),
               std::make_move_iterator(taken.end()));
    return taken.size();
  }

  // Idempotent. Items already in the queue can still be taken.
  void Close() {
    {
      MutexLock l(&mu_);
      closed_ = true;
    }
    notFull_.SignalAll();
    notEmpty_.SignalAll();
    enough_.SignalAll();
  }

  size_t Size() {
    MutexLock l(&mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  Mutex mu_;
  CondVar notFull_;
  CondVar notEmpty_;  // Take waits here
  CondVar enough_;    // TakeUpTo waits here
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // Threads waiting in Take.
  size_t plainTakers_ GUARDED_BY(mu_) = 0;
  // The smallest count that a waiting TakeUpTo is waiting for; SIZE_MAX
  // when none waits. Put wakes the batch takers only on reaching it.
  size_t wanted_ GUARDED_BY(mu_) = SIZE_MAX;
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
