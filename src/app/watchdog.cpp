#include "app/watchdog.h"
#include "base/mutex.h"

namespace qv::app {

IdleWatchdog::IdleWatchdog(bool disabled, std::function<bool()> is_running, std::function<void()> stop_app)
    : disabled_(disabled), is_running_(std::move(is_running)), stop_app_(std::move(stop_app)) {
  if (!disabled_) timer_.Start([this](std::stop_token st) { Run(st); });
}

IdleWatchdog::~IdleWatchdog() {
  // The timer waits on cv_ with its stop token: the stop request wakes it.
  timer_.Stop();
}

void IdleWatchdog::resetShutdownTimer(std::chrono::steady_clock::duration d) {
  if (disabled_) return;
  {
    base::MutexLock lk(shutdownMu_);
    ++shutdownGeneration_;
    armed_ = true;
    deadline_ = std::chrono::steady_clock::now() + d;
  }
  cv_.notify_all();
}

uint64_t IdleWatchdog::Generation() {
  base::MutexLock lk(shutdownMu_);
  return shutdownGeneration_;
}

bool IdleWatchdog::Expire(uint64_t generation) {
  {
    base::MutexLock lk(shutdownMu_);
    if (generation != shutdownGeneration_) return false;
  }
  // Decide outside the lock: a re-arming racing with us either made this
  // expiry stale above or comes after it.
  if (is_running_ && is_running_()) {
    resetShutdownTimer(kIdle);
  } else if (stop_app_) {
    stop_app_();
  }
  return true;
}

void IdleWatchdog::Run(std::stop_token st) {
  base::MutexLock lk(shutdownMu_);
  while (!st.stop_requested()) {
    if (!armed_) {
      cv_.wait(shutdownMu_, st, [&]() QV_REQUIRES(shutdownMu_) { return armed_; });
      continue;
    }
    uint64_t gen = shutdownGeneration_;
    auto deadline = deadline_;
    if (cv_.wait_until(shutdownMu_, st, deadline,
                       [&]() QV_REQUIRES(shutdownMu_) { return shutdownGeneration_ != gen; }))
      continue;  // re-armed
    if (st.stop_requested()) return;
    armed_ = false;  // this timer has fired
    lk.Unlock();
    Expire(gen);
    lk.Lock();
  }
}

}  // namespace qv::app
