#pragma once
// Locks the thread-safety analysis understands: a member marked
// QV_GUARDED_BY(mu_) is touched only while mu_ is held, and CI's clang pass
// reports any place that does otherwise. Same cost as the std types they
// wrap.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "base/thread_annotations.h"

namespace qv::base {

class QV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QV_ACQUIRE() { mu_.lock(); }
  void Unlock() QV_RELEASE() { mu_.unlock(); }
  // Tells the analysis the lock is held where it cannot see it taken (a
  // callback run by a function that holds it).
  void AssertHeld() const QV_ASSERT_CAPABILITY(this) {}

  // The standard's names, for std::condition_variable_any.
  void lock() QV_ACQUIRE() { mu_.lock(); }
  void unlock() QV_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A lock readers share and a writer holds alone.
class QV_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() QV_ACQUIRE() { mu_.lock(); }
  void Unlock() QV_RELEASE() { mu_.unlock(); }
  void ReaderLock() QV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() QV_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds mu for its scope; Unlock and Lock let go of it for a while inside
// that scope (never across a return: the destructor releases what is held).
class QV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QV_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() QV_RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() QV_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() QV_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex alone for its scope.
class QV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) QV_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() QV_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared with other readers for its scope.
class QV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) QV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.ReaderLock(); }
  ~ReaderLock() QV_RELEASE() { mu_.ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable waited on with a Mutex held. The predicate forms
// test their condition in the waiting function itself (with the lock held),
// the analysis checks what it reads when it is written
// `[&]() QV_REQUIRES(mu_) { ... }` (unannotated, a guarded read in it is a
// finding). The analysis cannot match that mu_ with the one passed here, so
// the forms that call the predicate are left out of it.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  void Wait(Mutex& mu) QV_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // False when the time ran out first.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) QV_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_for(lk, d) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }
  template <class C, class D>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<C, D> t) QV_REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lk, t) == std::cv_status::no_timeout;
    lk.release();
    return woken;
  }

  template <class Pred>
  void Wait(Mutex& mu, Pred done) QV_REQUIRES(mu) QV_NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) Wait(mu);
  }
  // done()'s last value: false when the time ran out first.
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d, Pred done) QV_REQUIRES(mu) {
    return WaitUntil(mu, Clock::now() + d, std::move(done));
  }
  template <class C, class D, class Pred>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<C, D> t, Pred done) QV_REQUIRES(mu) QV_NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) {
      if (!WaitUntil(mu, t)) return done();
    }
    return true;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace qv::base
