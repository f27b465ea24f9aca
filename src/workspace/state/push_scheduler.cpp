/*
 * Holds delayed tasks by key until they fall due and hands them to a task group, and records per
 * account how its exchanges went. Arming puts an entry in pending_; the worker in loop, or
 * FlushAll, takes it out, counts it in running_ and passes it to start, which lowers the count
 * once the task has run. Where start refuses a task, the taker gives the count back through ended.
 * Where both mutexes are held, mu_ is taken before the one in running_.
 */
#include "workspace/state/push_scheduler.h"

#include <algorithm>
#include <random>
#include <utility>

#include "base/mutex.h"
#include "base/timeutil.h"

namespace qv::workspace {

using namespace std::chrono_literals;

namespace {

std::string nowUTC() {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()),
                             base::Zone::kUTC);
}

}  // namespace

// With 0 or 1 failures the loop body does not run and the base stays 2000 ms; 3 failures give
// 8000. At 5 it has doubled to 32000 and is cut to 20000, which the spread turns into 16000 to
// 24000. Doubling ends once the cap is reached, so a large count cannot overflow.
std::chrono::milliseconds PushRetryDelay(int failures) {
  auto d = kPushRetryFirst;
  for (int i = 1; i < failures && d < kPushRetryCap; ++i) d *= 2;
  d = std::min(d, kPushRetryCap);
  thread_local std::minstd_rand spread{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> fifth(-d.count() / 5, d.count() / 5);
  return d + std::chrono::milliseconds(fifth(spread));
}

WorkspacePushScheduler::WorkspacePushScheduler(std::shared_ptr<base::TaskGroup> tasks, QuietFailure quiet)
    : tasks_(tasks ? std::move(tasks) : std::make_shared<base::TaskGroup>()), quiet_(std::move(quiet)) {
  // Started in the body, once the members that loop reads are constructed.
  worker_.Start([this](std::stop_token st) { loop(st); });
}

// The worker waits on cv_ with its stop token: the stop request wakes it.
WorkspacePushScheduler::~WorkspacePushScheduler() { worker_.Stop(); }

void WorkspacePushScheduler::Arm(const std::string& account, std::chrono::milliseconds delay, Task task) {
  {
    base::MutexLock lk(mu_);
    // Overwrites whichever kind of timer the key had; the new generation tells a worker waiting on
    // the old one to look again. Re-armed 500 ms into an 800 ms delay, a push falls due at 1300
    // ms.
    pending_[account] = Entry{std::chrono::steady_clock::now() + delay, ++nextGeneration_,
                              [task = std::move(task)](std::stop_token) { task(); }, false};
  }
  cv_.notify_all();
}

void WorkspacePushScheduler::ArmBackground(const std::string& key, std::chrono::milliseconds delay,
                                           BackgroundTask task) {
  {
    base::MutexLock lk(mu_);
    pending_[key] = Entry{std::chrono::steady_clock::now() + delay, ++nextGeneration_, std::move(task), true};
  }
  cv_.notify_all();
}

void WorkspacePushScheduler::DisarmBackground(const std::string& key) {
  {
    base::MutexLock lk(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end() || !it->second.Background) return;
    pending_.erase(it);
  }
  cv_.notify_all();
}

int WorkspacePushScheduler::FlushAll() {
  std::vector<Entry> tasks;
  {
    base::MutexLock lk(mu_);
    for (auto& [_, e] : pending_) tasks.push_back(std::move(e));
    pending_.clear();
    countStarting(tasks.size());
    // countStarting added every task; the background ones are taken off again, since started_
    // covers only those of Arm.
    started_ -= std::count_if(tasks.begin(), tasks.end(), [](const Entry& e) { return e.Background; });
  }
  cv_.notify_all();
  // A retry with no thread to be had stays owed (stored) for the next
  // sign-in; a push armed by a change is sent from here.
  for (auto& e : tasks) {
    if (!start(e.task, !e.Background)) ended();
  }
  return static_cast<int>(tasks.size());
}

bool WorkspacePushScheduler::Pending(const std::string& account) const {
  base::MutexLock lk(mu_);
  return pending_.contains(account);
}

std::uint64_t WorkspacePushScheduler::Started() const {
  base::MutexLock lk(mu_);
  return started_;
}

bool WorkspacePushScheduler::WaitIdle(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool none_pending;
    {
      // pending_ is read before the count. The other way round, a task that moved between the two
      // reads would be missed in both.
      base::MutexLock lk(mu_);
      none_pending = pending_.empty();
    }
    {
      base::MutexLock lk(running_->mu);
      if (none_pending && running_->count == 0) return true;
      // Pending timers fire on their own; re-check at least every 20 ms.
      running_->cv.WaitUntil(running_->mu, std::min(end, std::chrono::steady_clock::now() + 20ms));
    }
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

// Counts tasks as running before they leave pending_ (mu_ held), so a
// waiter never sees a task in neither place.
void WorkspacePushScheduler::countStarting(std::size_t n) {
  started_ += n;
  base::MutexLock lk(running_->mu);
  running_->count += static_cast<int>(n);
}

void WorkspacePushScheduler::ended() {
  base::MutexLock lk(running_->mu);
  --running_->count;
  running_->cv.NotifyAll();
}

bool WorkspacePushScheduler::start(BackgroundTask task, bool inlineIfNoThread) {
  std::shared_ptr<Running> running = running_;
  // Captures the shared Running and not this, so a task that ends after the scheduler is gone
  // still has a count to lower.
  auto run = [running](const BackgroundTask& t, std::stop_token st) {
    t(st);
    base::MutexLock lk(running->mu);
    --running->count;
    running->cv.NotifyAll();
  };
  // The thread gets a copy of task, because the inline call below still needs it when the group
  // refuses.
  if (tasks_->Start([run, task](std::stop_token st) { run(task, st); })) return true;
  if (!inlineIfNoThread) return false;
  // No thread to be had (or the group is stopping): send it from here
  // rather than lose it.
  run(task, std::stop_token{});
  return true;
}

void WorkspacePushScheduler::loop(std::stop_token st) {
  base::MutexLock lk(mu_);
  while (!st.stop_requested()) {
    if (pending_.empty()) {
      cv_.wait(mu_, st, [&]() QV_REQUIRES(mu_) { return !pending_.empty(); });
      continue;
    }
    auto next = std::min_element(pending_.begin(), pending_.end(),
                                 [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    // Copied because the wait releases mu_, and the entry may be erased or replaced meanwhile.
    const std::string account = next->first;
    const std::uint64_t generation = next->second.generation;
    const auto due = next->second.due;
    // Woken early by a re-arm or a flush: look again.
    cv_.wait_until(mu_, st, due, [&]() QV_REQUIRES(mu_) {
      auto it = pending_.find(account);
      return it == pending_.end() || it->second.generation != generation;
    });
    if (st.stop_requested()) break;
    auto it = pending_.find(account);
    if (it == pending_.end() || it->second.generation != generation) continue;  // stale expiry
    if (std::chrono::steady_clock::now() < it->second.due) continue;
    Entry e = std::move(it->second);
    pending_.erase(it);
    countStarting(1);
    if (e.Background) --started_;
    // start may run an Arm task right here, so mu_ is left free for as long as that takes and for
    // calls the task makes back to the scheduler.
    lk.Unlock();
    const bool started = start(e.task, !e.Background);
    lk.Lock();
    if (started) continue;
    ended();
    // Armed again for later unless something newer took its place or the
    // scheduler is ending.
    if (!st.stop_requested() && !pending_.contains(account)) {
      e.due = std::chrono::steady_clock::now() + kPushRetryCap;
      e.generation = ++nextGeneration_;
      pending_[account] = std::move(e);
    }
  }
}

void WorkspacePushScheduler::RecordPush(const std::string& account, const base::Status& result) {
  record(account, result, true);
}

void WorkspacePushScheduler::RecordPull(const std::string& account, const base::Status& result) {
  record(account, result, false);
}

void WorkspacePushScheduler::record(const std::string& account, const base::Status& result, bool push) {
  base::MutexLock lk(mu_);
  auto& s = status_[account];
  (push ? s.lastPushAt : s.lastPullAt) = nowUTC();
  (push ? s.lastPushOK : s.lastPullOK) = result.has_value();
  // Only a push changes Failures: after two failed pushes, a pull that works clears lastError but
  // leaves the count at 2.
  if (push) s.Failures = result ? 0 : s.Failures + 1;
  if (result) {
    s.lastError.clear();
  } else if (!quiet_ || !quiet_(result.error())) {
    s.lastError = result.error().message();
  }
}

WorkspaceSyncStatus WorkspacePushScheduler::Status(const std::string& account) const {
  base::MutexLock lk(mu_);
  auto it = status_.find(account);
  return it == status_.end() ? WorkspaceSyncStatus{} : it->second;
}

}  // namespace qv::workspace
