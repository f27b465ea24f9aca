#include "base/task_group.h"

#include <system_error>
#include <vector>

namespace qv::base {

bool TaskGroup::Start(std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread t([fn = std::move(fn), done](std::stop_token st) {
      fn(st);
      done->store(true);
    });
    tasks_.push_back(Task{std::move(done), std::move(t)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TaskGroup::reapLocked() {
  // A task marked done has returned from its function: joining it is quick.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Stop() {
  std::list<Task> tasks;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  // Outside the lock: a task may start another one, which is then refused.
  for (auto& t : tasks) t.thread.request_stop();
  for (auto& t : tasks) {
    if (!t.thread.joinable()) continue;
    // The last owner let go from inside one of the tasks: that task ends
    // right after this call and cannot wait for itself.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
      continue;
    }
    t.thread.join();
  }
}

std::size_t TaskGroup::Size() {
  std::lock_guard lk(mu_);
  reapLocked();
  return tasks_.size();
}

}  // namespace qv::base
