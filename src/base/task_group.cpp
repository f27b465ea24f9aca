#include "base/task_group.h"

#include "base/log.h"

#include <condition_variable>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace qv::base {

namespace {

// Threads whose group ended inside them; each is ending, and is joined
// by the next start or stop of any group, or at exit.
struct Orphans {
  Mutex mu;
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> tasks QV_GUARDED_BY(mu);
};

Orphans& orphans() {
  static Orphans o;
  return o;
}

}  // namespace

Error ThreadRefused() {
  return Told(ErrorKind::kUnavailable,
              "El sistema no permite crear más hilos de trabajo en este momento; cierre otros programas o intente "
              "de nuevo en unos minutos");
}

Result<std::thread> NewThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error&) {
    return Fail(ThreadRefused());
  } catch (const std::bad_alloc&) {
    return Fail(ThreadRefused());
  }
}

void TaskGroup::adoptOrphan(Task task) {
  auto& o = orphans();
  MutexLock lk(o.mu);
  o.tasks.emplace_back(std::move(task.done), std::move(task.thread));
}

void TaskGroup::reapOrphans() {
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> finished;
  {
    auto& o = orphans();
    MutexLock lk(o.mu);
    auto& all = o.tasks;
    for (auto it = all.begin(); it != all.end();) {
      auto next = std::next(it);
      if (it->first->load()) finished.splice(finished.end(), all, it);
      it = next;
    }
  }
  // Done means past the task's function and its captures: joining is quick.
  for (auto& t : finished) t.second.join();
}

bool TaskGroup::SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lk(mu);
  cv.wait_for(mu, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Status TaskGroup::Run(std::function<void(std::stop_token)> fn) {
  reapOrphans();
  std::list<Task> finished;
  // Joined after the lock is released (declared first, so destroyed last).
  struct JoinAfter {
    std::list<Task>& tasks;
    ~JoinAfter() { joinAll(tasks); }
  } joinAfter{finished};
  MutexLock lk(mu_);
  if (stopped_) return Fail(ErrorKind::kCanceled, "el trabajo en segundo plano ya se está cerrando");
  takeFinishedLocked(finished);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::stop_source stop;
  auto made = make_([fn = std::move(fn), done, st = stop.get_token()]() mutable {
    {
      // The function and what it holds end here, before done is set (the
      // last owner of this group may be among them).
      auto run = std::move(fn);
      // A task that throws ends alone: the process and the group go on.
      try {
        run(st);
      } catch (const std::exception& ex) {
        Log(std::string("tarea en segundo plano: excepción: ") + ex.what());
      } catch (...) {
        Log("tarea en segundo plano: excepción desconocida");
      }
    }
    done->store(true);
  });
  if (!made) return Fail(std::move(made).error());
  tasks_.push_back(Task{std::move(done), std::move(stop), std::move(*made)});
  return Ok();
}

void TaskGroup::takeFinishedLocked(std::list<Task>& finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
}

void TaskGroup::joinAll(std::list<Task>& finished) {
  // A task marked done has returned from its function: joining it is quick.
  for (auto& t : finished) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void TaskGroup::Stop() {
  reapOrphans();
  std::list<Task> tasks;
  {
    MutexLock lk(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  // Outside the lock: a task may start another one, which is then refused.
  for (auto& t : tasks) t.Stopper.request_stop();
  for (auto& t : tasks) {
    if (!t.thread.joinable()) continue;
    // The last owner let go from inside one of the tasks: that task ends
    // right after this call and cannot wait for itself.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      adoptOrphan(std::move(t));
      continue;
    }
    t.thread.join();
  }
}

void TaskGroup::Wait() {
  reapOrphans();
  std::list<Task> tasks;
  {
    MutexLock lk(mu_);
    tasks.swap(tasks_);
  }
  joinAll(tasks);
}

void TaskGroup::RunEach(std::size_t n, const std::function<void(std::size_t)>& work) {
  TaskGroup group;
  for (std::size_t i = 0; i < n; ++i) {
    if (!group.Start([&work, i](std::stop_token) { work(i); })) work(i);
  }
  group.Wait();
}

std::size_t TaskGroup::Size() {
  std::list<Task> finished;
  std::size_t n = 0;
  {
    MutexLock lk(mu_);
    takeFinishedLocked(finished);
    n = tasks_.size();
  }
  joinAll(finished);
  return n;
}

}  // namespace qv::base
