/*
 * Supplies time and sleeping, either from the machine or from a mutex-guarded fake whose time
 * moves only through Sleep and Advance.
 */
#include "base/clock.h"

namespace qv::base {

namespace {
class RealClock : public Clock {
 public:
  SysTime Now() override { return std::chrono::system_clock::now(); }
  bool Sleep(const Context& ctx, std::chrono::nanoseconds d) override {
    // A zero or negative wait returns at once and only tells whether ctx is still running.
    if (d <= std::chrono::nanoseconds::zero()) return !ctx.Done();
    return ctx.SleepFor(d);
  }
};
}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> c = std::make_shared<RealClock>();
  return c;
}

SysTime FakeClock::Now() {
  MutexLock lk(mu_);
  return now_;
}

bool FakeClock::Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) return false;
  MutexLock lk(mu_);
  sleeps_.push_back(d);
  // A negative d is recorded but does not turn the time back.
  if (d > std::chrono::nanoseconds::zero()) now_ += std::chrono::duration_cast<SysTime::duration>(d);
  return true;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  MutexLock lk(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
}

std::vector<std::chrono::nanoseconds> FakeClock::Sleeps() {
  MutexLock lk(mu_);
  return sleeps_;
}

}  // namespace qv::base
