// The identity lock's bounded wait, and the boot syncs a workspace starts once.

#include "workspace/state/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <semaphore>
#include <thread>

namespace qv::workspace {
namespace {

using namespace std::chrono_literals;

TEST(IdentityLock, AnEndedContextFailsAtOnceAndLeavesAFreeLockFree) {
  State s;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  auto got = s.LockIdentityWithin(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled()));
  EXPECT_TRUE(s.TryLockIdentity().owns_lock());
}

TEST(IdentityLock, TakesTheLockOnceReleasedAndGivesUpAtTheDeadline) {
  State s;
  std::latch held(1);
  std::binary_semaphore release{0};
  std::jthread holder([&] {
    auto lock = s.LockIdentity();
    held.count_down();
    (void)release.try_acquire_for(10s);  // bounded: a failed test still lets the lock go
  });
  held.wait();

  auto [short_ctx, cancel_short] = base::Context::Background().WithTimeout(120ms);
  base::CancelOnExit end_short(cancel_short);
  const auto t0 = std::chrono::steady_clock::now();
  auto refused = s.LockIdentityWithin(short_ctx);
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
  auto got = s.LockIdentityWithin(ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->owns_lock());
}

TEST(BootSync, StartsOncePerAccountUntilForgottenAndStopJoinsIt) {
  State s;
  std::binary_semaphore started{0};
  auto task = [&](std::stop_token st) {
    started.release();
    // Runs until stopped: StopSync must ask it to end and wait for it.
    while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
  };
  EXPECT_TRUE(s.StartBootSync("ana", task));
  EXPECT_FALSE(s.StartBootSync("ana", task));
  ASSERT_TRUE(started.try_acquire_for(10s));
  EXPECT_EQ(s.BootSyncedAccounts(), std::vector<std::string>{"ana"});
  EXPECT_EQ(s.ForgetBootSyncs(), nullptr);  // no push was ever pending
  EXPECT_TRUE(s.BootSyncedAccounts().empty());
  EXPECT_TRUE(s.StartBootSync("ana", task));
  s.StopSync();  // returns only once both tasks have ended
  EXPECT_TRUE(s.ClaimGuestBootSeed());
  EXPECT_FALSE(s.ClaimGuestBootSeed());
}

}  // namespace
}  // namespace qv::workspace
