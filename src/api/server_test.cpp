// The identity lock's bounded wait.

#include "api/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <semaphore>
#include <thread>

namespace qv::api {
namespace {

using namespace std::chrono_literals;

TEST(IdentityLock, AnEndedContextFailsAtOnceAndLeavesAFreeLockFree) {
  Server s(ServerServices{}, BuildInfo{});
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto got = s.workspace().lockIdentityWithin(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled()));
  EXPECT_TRUE(s.workspace().tryLockIdentity().owns_lock());
}

TEST(IdentityLock, TakesTheLockOnceReleasedAndGivesUpAtTheDeadline) {
  Server s(ServerServices{}, BuildInfo{});
  std::latch held(1);
  std::binary_semaphore release{0};
  std::jthread holder([&] {
    auto lock = s.workspace().lockIdentity();
    held.count_down();
    (void)release.try_acquire_for(10s);  // bounded: a failed test still lets the lock go
  });
  held.wait();

  auto [short_ctx, cancel_short] = base::Context::Background().WithTimeout(120ms);
  base::CancelOnExit end_short(cancel_short);
  const auto t0 = std::chrono::steady_clock::now();
  auto refused = s.workspace().lockIdentityWithin(short_ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::ErrDeadlineExceeded()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 120ms);

  auto [ctx, cancel] = base::Context::Background().WithTimeout(10s);
  base::CancelOnExit end(cancel);
  // Released once the wait below is under way (were it sooner, the lock
  // would only be taken at once: the assertions hold either way).
  std::jthread releaser([&] {
    std::this_thread::sleep_for(60ms);
    release.release();
  });
  auto got = s.workspace().lockIdentityWithin(ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->owns_lock());
}

}  // namespace
}  // namespace qv::api
