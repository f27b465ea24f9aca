#pragma once
// The debounced workspace pushes of one workspace: one pending timer per
// account. Arming an account again replaces its timer (a burst of saves
// gives one push, a delay after the last); a fired timer runs its task on a
// thread of its own, so a push never holds up a request. Taking the pending
// timers out (sign-out, tenant eviction) starts their tasks at once: an
// armed push is sent, not dropped.
//
// One worker thread per scheduler waits for the earliest deadline. Entries
// carry a generation number, so an expiry seen for a timer that was
// re-armed meanwhile does nothing.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/task_group.h"

namespace qv::workspace {

// What the last exchanges of an account with the central server achieved,
// for the sync-now answer and for tests. Times are RFC 3339 UTC.
struct WorkspaceSyncStatus {
  std::string lastPushAt;
  bool lastPushOK = false;
  std::string lastPullAt;
  bool lastPullOK = false;
  std::string lastError;  // empty when the last exchange worked or was skipped
  int Failures = 0;       // pushes failed in a row (the pull before one included)
};

// Spacing of the retries of a push that failed: doubling from the first,
// never more than the cap apart, each spread by a fifth either way so that
// desktops the same outage stopped do not all come back at once. The cap
// keeps a change no more than about half a minute from the central server
// once it answers again.
inline constexpr std::chrono::milliseconds kPushRetryFirst{2000};
inline constexpr std::chrono::milliseconds kPushRetryCap{20000};
std::chrono::milliseconds PushRetryDelay(int failures);

// What became of a change's push when it was armed: the change stays only
// on this desktop until it is sent, and when the last push failed it waits
// for the central server to answer again.
struct PushWait {
  bool Scheduled = false;
  bool CentralDown = false;
};

class WorkspacePushScheduler {
 public:
  using Task = std::function<void()>;

  // A failure for which this is true is recorded as a failed exchange but
  // not kept as the last error.
  using QuietFailure = std::function<bool(const base::Error&)>;

  // Fired and flushed tasks run in tasks (null: a group of its own). A task
  // ignores the group's stop request: a push already started is sent within
  // its own time budget, the group waits for it.
  explicit WorkspacePushScheduler(std::shared_ptr<base::TaskGroup> tasks = nullptr, QuietFailure quiet = nullptr);
  // Stops the worker. Timers still pending are dropped (process end); tasks
  // already running finish in their group.
  ~WorkspacePushScheduler();
  WorkspacePushScheduler(const WorkspacePushScheduler&) = delete;
  WorkspacePushScheduler& operator=(const WorkspacePushScheduler&) = delete;

  void Arm(const std::string& account, std::chrono::milliseconds delay, Task task);
  // A timer of the scheduler's own work (a retry, a read-back): its task is
  // handed the stop token of its thread, which shutdown requests. When no
  // thread can be had for it, it is not run from the timer's thread but
  // armed again for later.
  using BackgroundTask = std::function<void(std::stop_token)>;
  void ArmBackground(const std::string& key, std::chrono::milliseconds delay, BackgroundTask task);
  // Drops the key's pending timer if ArmBackground set it (a timer armed by
  // Arm stays).
  void DisarmBackground(const std::string& key);
  // Removes every pending timer and starts its task now, each on its own
  // thread. Returns how many were started.
  int FlushAll();
  bool Pending(const std::string& account) const;
  // Tasks armed by Arm started so far (fired or flushed).
  std::uint64_t Started() const;
  // Waits until no timer is pending and no task is running; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

  void RecordPush(const std::string& account, const base::Status& result);
  // A push never replaces the central copy with a workspace that has not
  // read it: every push pulls first and is not sent when the pull fails.
  void RecordPull(const std::string& account, const base::Status& result);
  WorkspaceSyncStatus Status(const std::string& account) const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::uint64_t generation = 0;
    BackgroundTask task;
    bool Background = false;  // ArmBackground's
  };
  // Shared with the tasks, which may outlive the scheduler.
  struct Running {
    base::Mutex mu;
    base::CondVar cv;
    int count QV_GUARDED_BY(mu) = 0;
  };
  void loop(std::stop_token st);
  void record(const std::string& account, const base::Status& result, bool push);
  void countStarting(std::size_t n) QV_REQUIRES(mu_);
  // Runs the task on a thread of the group; false when none could be had
  // and the task did not run.
  bool start(BackgroundTask task, bool inlineIfNoThread);
  void ended();

  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Entry> pending_ QV_GUARDED_BY(mu_);
  std::map<std::string, WorkspaceSyncStatus> status_ QV_GUARDED_BY(mu_);
  std::uint64_t nextGeneration_ QV_GUARDED_BY(mu_) = 0;
  std::uint64_t started_ QV_GUARDED_BY(mu_) = 0;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
  std::shared_ptr<base::TaskGroup> tasks_;
  QuietFailure quiet_;
  base::TaskGroup worker_;
};

}  // namespace qv::workspace
