// The scheduler's own timers (retries and read-backs of an owed push): their
// spacing, what happens when no thread can be had, and their end at shutdown.

#include "workspace/state/push_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>

namespace qv::workspace {
namespace {

using namespace std::chrono_literals;

TEST(PushRetry, DoublesFromTheFirstAndNeverExceedsTheCapBySpreadAlone) {
  struct Case {
    int failures;
    std::chrono::milliseconds base;
  };
  const Case cases[] = {{0, kPushRetryFirst},     {1, kPushRetryFirst}, {2, 2 * kPushRetryFirst},
                        {3, 4 * kPushRetryFirst}, {5, kPushRetryCap},   {400, kPushRetryCap}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    for (int i = 0; i < 50; ++i) {
      const auto d = PushRetryDelay(c.failures);
      EXPECT_GE(d, c.base - c.base / 5);
      EXPECT_LE(d, c.base + c.base / 5);
    }
  }
}

// With no thread to be had a retry is neither run from the timer's thread
// nor lost: it stays armed, and it goes with its scheduler.
TEST(PushRetry, WithNoThreadItStaysArmedAndNeverRunsAfterItsScheduler) {
  auto group = std::make_shared<base::TaskGroup>();
  group->Stop();  // every start is refused, as when no thread can be made
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    WorkspacePushScheduler sched(group);
    sched.ArmBackground("ana", 1ms, [ran](std::stop_token) { ++*ran; });
    EXPECT_FALSE(sched.WaitIdle(300ms));
    EXPECT_TRUE(sched.Pending("ana"));
    EXPECT_EQ(sched.Started(), 0u);  // counts only pushes armed by a change
  }
  EXPECT_EQ(ran->load(), 0);
}

// A retry under way sees shutdown through its stop token, so stopping the
// group does not wait out its exchange.
TEST(PushRetry, ARunningRetryIsToldToStopAtShutdown) {
  auto group = std::make_shared<base::TaskGroup>();
  WorkspacePushScheduler sched(group);
  std::latch running(1);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  sched.ArmBackground("ana", 1ms, [&running, stopped](std::stop_token st) {
    running.count_down();
    if (!base::TaskGroup::SleepFor(st, 30s)) *stopped = true;
  });
  running.wait();
  const auto start = std::chrono::steady_clock::now();
  group->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(stopped->load());
  EXPECT_TRUE(sched.WaitIdle(1s));
}

// The failures counted for the spacing: each failed push adds one, a push
// that went through starts again from none.
TEST(PushRetry, FailuresCountUntilAPushGoesThrough) {
  WorkspacePushScheduler sched;
  sched.RecordPush("ana", base::Fail(base::ErrorKind::kUnavailable, "servidor devolvió estado 503"));
  sched.RecordPush("ana", base::Fail(base::ErrorKind::kUnavailable, "servidor devolvió estado 503"));
  EXPECT_EQ(sched.Status("ana").Failures, 2);
  EXPECT_FALSE(sched.Status("ana").lastPushOK);
  sched.RecordPush("ana", base::Ok());
  EXPECT_EQ(sched.Status("ana").Failures, 0);
}

}  // namespace
}  // namespace qv::workspace
