#pragma once
// Background tasks owned by an object: each runs on a std::jthread of its
// own; Stop (and the destructor) asks every task to stop and waits for it,
// so no task outlives what it uses. Finished tasks are reaped on the next
// start. No thread is ever detached: one whose group ended from inside it
// is joined by another thread once it is done.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace qv::base {

// A thread running fn, or an unavailable error when the system refuses one
// (a process or memory limit); fn did not run then.
Result<std::thread> NewThread(std::function<void()> fn);
// The error NewThread gives, its sentence for the person who asked.
Error ThreadRefused();

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own; false when the group is stopped or no
  // thread could be made (fn did not run).
  bool Start(std::function<void(std::stop_token)> fn);
  // Requests stop on every task and joins them all; later starts are refused.
  void Stop();
  // Joins every task started so far without asking it to stop; the group
  // stays open. Not from inside one of its own tasks.
  void Wait();
  // Tasks started and not yet ended.
  std::size_t Size();

  // Waits for d within a task; false when stop was requested first.
  static bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);

  // Runs work(i) for every i below n, each on a task of its own, and returns
  // once all have ended. One whose thread could not be made runs on the
  // caller's, so every i is done.
  static void RunEach(std::size_t n, const std::function<void(std::size_t)>& work);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  // Moves the tasks marked done into finished; mu_ held. Joining them is
  // the caller's, after mu_ is released: no thread is joined under a lock.
  void takeFinishedLocked(std::list<Task>& finished);
  static void joinAll(std::list<Task>& finished);
  // Tasks whose group ended from inside them, for another thread to join.
  static void adoptOrphan(Task task);
  static void reapOrphans();

  std::mutex mu_;
  std::list<Task> tasks_;
  bool stopped_ = false;
};

}  // namespace qv::base
