/*
 * Tests the stoppable wait for a child against real shell and sleep processes: a failing exit, a
 * clean exit, and a wait cut short by a stop request.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/context.h"

namespace qv::platform {
namespace {

TEST(WaitForExit, EndsWithTheChildOrWhenStopped) {
  auto failing = StartProcess("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(failing);
  std::stop_source unused;
  auto st = WaitForExit(*failing, unused.get_token());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");

  auto clean = StartProcess("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(clean);
  EXPECT_TRUE(WaitForExit(*clean, unused.get_token()));

  // A child that runs on: the wait gives up as soon as it is asked to.
  auto sleeper = StartProcess("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper);
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return WaitForExit(*sleeper, stop.get_token()); });
  // Still pending after 300 ms shows that the wait blocks while the child runs, so the later
  // result comes from the stop request.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto cut = waited.get();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(base::ErrCanceled()));
  // The canceled wait leaves the child unreaped, so the test ends it here.
  KillChild(*sleeper);
}

}  // namespace
}  // namespace qv::platform
