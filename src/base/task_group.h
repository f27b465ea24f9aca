#pragma once
// The one executor of background work. Tasks are owned by an object: each
// runs on a thread of its own; Stop (and the destructor) asks every task to
// stop and waits for it, so no task outlives what it uses. Finished tasks
// are reaped on the next start. No thread is ever detached: one whose group
// ended from inside it is joined by another thread once it is done. Owners
// that keep a pool of threads (a loop waiting for work on their own
// condition variable) start each loop here too, wake the loops themselves
// and then Stop or Wait the group, never with their own lock held.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"

namespace qv::base {

// A thread running fn, or an unavailable error when the system refuses one
// (a process or memory limit); fn did not run then.
Result<std::thread> NewThread(std::function<void()> fn);
// The error NewThread gives, its sentence for the person who asked.
Error ThreadRefused();
// What makes a group's threads: NewThread, or a test's maker that refuses.
using ThreadMaker = std::function<Result<std::thread>(std::function<void()>)>;

class TaskGroup {
 public:
  explicit TaskGroup(ThreadMaker make = NewThread) : make_(std::move(make)) {}
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own. When the group is stopped, or no thread
  // could be made (the maker's error, unavailable), fn did not run.
  Status Run(std::function<void(std::stop_token)> fn) QV_EXCLUDES(mu_);
  // Run, for callers that only need to know whether fn runs.
  bool Start(std::function<void(std::stop_token)> fn) QV_EXCLUDES(mu_) { return Run(std::move(fn)).has_value(); }
  // Requests stop on every task and joins them all; later starts are refused.
  void Stop() QV_EXCLUDES(mu_);
  // Joins every task started so far without asking it to stop; the group
  // stays open. Not from inside one of its own tasks.
  void Wait() QV_EXCLUDES(mu_);
  // Tasks started and not yet ended.
  std::size_t Size() QV_EXCLUDES(mu_);

  // Waits for d within a task; false when stop was requested first.
  static bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);

  // Runs work(i) for every i below n, each on a task of its own, and returns
  // once all have ended. One whose thread could not be made runs on the
  // caller's, so every i is done.
  static void RunEach(std::size_t n, const std::function<void(std::size_t)>& work);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::stop_source Stopper;  // its stop_token is the task's
    std::thread thread;
  };
  // Moves the tasks marked done into finished. Joining them is the
  // caller's, after mu_ is released: no thread is joined under a lock.
  void takeFinishedLocked(std::list<Task>& finished) QV_REQUIRES(mu_);
  static void joinAll(std::list<Task>& finished);
  // Tasks whose group ended from inside them, for another thread to join.
  static void adoptOrphan(Task task);
  static void reapOrphans();

  const ThreadMaker make_;
  Mutex mu_;
  std::list<Task> tasks_ QV_GUARDED_BY(mu_);
  bool stopped_ QV_GUARDED_BY(mu_) = false;
};

}  // namespace qv::base
