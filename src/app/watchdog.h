#pragma once
// The idle watchdog: a desktop process whose page stops calling ends by
// itself. Each arming replaces the previous timer; an expiring timer acts
// only when no later arming happened (generation counter), so a stale
// expiry does nothing even if stopping the old timer lost the race.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "base/mutex.h"
#include "base/task_group.h"

namespace qv::app {

class IdleWatchdog {
 public:
  static constexpr std::chrono::minutes kIdle{5};

  // is_running: whether a download batch runs (then the check is repeated
  // later). stop_app: starts the orderly shutdown. disabled: no-watchdog.
  IdleWatchdog(bool disabled, std::function<bool()> is_running, std::function<void()> stop_app);
  ~IdleWatchdog();
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  // (Re-)arms the timer for d.
  void resetShutdownTimer(std::chrono::steady_clock::duration d);

  // What an expiry with the given generation does; the timer task calls it.
  // Returns true when it acted (re-armed or stopped the process).
  bool Expire(uint64_t generation);

  uint64_t Generation();

 private:
  void Run(std::stop_token st);

  const bool disabled_;
  std::function<bool()> is_running_;
  std::function<void()> stop_app_;

  base::Mutex shutdownMu_;
  std::condition_variable_any cv_;
  uint64_t shutdownGeneration_ QV_GUARDED_BY(shutdownMu_) = 0;
  bool armed_ QV_GUARDED_BY(shutdownMu_) = false;
  std::chrono::steady_clock::time_point deadline_ QV_GUARDED_BY(shutdownMu_){};
  base::TaskGroup timer_;
};

}  // namespace qv::app
