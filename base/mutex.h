// A mutual-exclusion lock and condition variable that carry clang's
// thread-safety annotations, so lock rules written as GUARDED_BY /
// REQUIRES are checked by the compiler (clang -Wthread-safety). Under g++
// the annotations expand to nothing. Mutex and CondVar are safe to use from
// any thread; a MutexLock belongs to the thread that created it.
#ifndef VORTANEXA_BASE_MUTEX_H_
#define VORTANEXA_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VX_TSA(x) __attribute__((x))
#else
#define VX_TSA(x)
#endif

#define CAPABILITY(x) VX_TSA(capability(x))
#define SCOPED_CAPABILITY VX_TSA(scoped_lockable)
#define GUARDED_BY(x) VX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) VX_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VX_TSA(acquired_before(__VA_ARGS__))
#define REQUIRES(...) VX_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VX_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VX_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VX_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VX_TSA(no_thread_safety_analysis)

namespace vx {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable bound to one Mutex for its whole life.
//
// Wait and WaitUntil are not annotated: the analysis cannot tell that the
// CondVar's mutex is the caller's (it would demand `cv.mu_`), so their
// REQUIRES is a comment only. The guarded members read around them are
// checked as usual.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  // REQUIRES: the caller holds the mutex. Spurious wake-ups are possible.
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_->mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // REQUIRES: the caller holds the mutex. Returns false on time-out.
  template <typename Clock, typename Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock<std::mutex> lk(mu_->mu_, std::adopt_lock);
    bool ok = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
    lk.release();
    return ok;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

}  // namespace vx

#endif  // VORTANEXA_BASE_MUTEX_H_
