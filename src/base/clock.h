#pragma once
// Time seams: production code asks a Clock for the present and sleeps
// through it, so tests can run back-off schedules and poll budgets without
// waiting.

#include <chrono>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/timeutil.h"

namespace qv::base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() = 0;
  // Waits d or until ctx ends; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The real clock.
std::shared_ptr<Clock> SystemClock();

// A clock for tests: Sleep returns at once (unless ctx is done), advances
// Now by the requested amount and records it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1767225600))) : now_(start) {}
  SysTime Now() override;
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override;
  void Advance(std::chrono::nanoseconds d);
  std::vector<std::chrono::nanoseconds> Sleeps();

 private:
  Mutex mu_;
  SysTime now_ QV_GUARDED_BY(mu_);
  std::vector<std::chrono::nanoseconds> sleeps_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::base
