/*
 * Builds a tree of shared states: a child holds its parent strongly, and the nearest cancellable
 * ancestor lists its cancellable children weakly. Cancelling stores an error once, wakes sleepers
 * and passes down the tree. A deadline is not stored as an error; Err compares it with the steady
 * clock when asked. Value nodes cannot be cancelled themselves, so Err and SleepFor go through
 * CancelOwner to the state whose lock, error and condition variable count.
 */
#include "base/context.h"
#include "base/mutex.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace qv::base {

const Error& ErrCanceled() {
  static const Error e = Error::Sentinel(ErrorKind::kCanceled, "context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel(ErrorKind::kDeadline, "context deadline exceeded");
  return e;
}

struct Context::State {
  std::shared_ptr<State> parent;              // for values and deadline lookups
  std::optional<Clock::time_point> deadline;  // effective (min with parent's)
  bool cancellable = false;
  // Values
  std::string key;
  std::any value;
  bool has_value = false;

  base::Mutex mu;
  base::CondVar cv;
  Error err QV_GUARDED_BY(mu);  // set once
  std::vector<std::weak_ptr<State>> children QV_GUARDED_BY(mu);

  // The first reason wins; later calls return early. Children are taken out under the lock but
  // cancelled after its release, so a parent's mutex is not held while a child's is taken.
  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      base::MutexLock lk(mu);
      if (!err.ok()) return;
      err = why;
      kids.swap(children);
    }
    cv.NotifyAll();
    for (auto& w : kids) {
      if (auto c = w.lock()) c->Cancel(why);
    }
  }
  // The nearest ancestor (or self) that can be cancelled.
  State* CancelOwner() {
    for (State* s = this; s; s = s->parent.get()) {
      if (s->cancellable) return s;
    }
    return nullptr;
  }
};

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent, bool cancellable) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  s->cancellable = cancellable;
  return s;
}

// The error is checked and the child registered under one lock, so a concurrent Cancel either
// finds the child in the list or leaves an error that is seen here and passed on.
void Attach(const std::shared_ptr<Context::State>& child) {
  Context::State* owner = child->parent ? child->parent->CancelOwner() : nullptr;
  if (!owner) return;
  Error already;
  {
    base::MutexLock lk(owner->mu);
    already = owner->err;
    if (already.ok()) {
      // Drop expired entries now and then so long-lived parents stay small.
      if (owner->children.size() > 64) {
        std::erase_if(owner->children, [](auto& w) { return w.expired(); });
      }
      owner->children.push_back(child);
    }
  }
  if (!already.ok()) child->Cancel(already);
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto s = NewChild(state_, true);
  Attach(s);
  // The weak pointer means that keeping the function does not keep the state alive; calling it
  // after the state is gone does nothing.
  std::weak_ptr<State> w = s;
  return {Context(s), [w] {
            if (auto p = w.lock()) p->Cancel(ErrCanceled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto s = NewChild(state_, true);
  // With a parent ending in 5 s, asking for 10 s keeps 5 s and asking for 2 s gives 2 s.
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  Attach(s);
  std::weak_ptr<State> w = s;
  return {Context(s), [w] {
            if (auto p = w.lock()) p->Cancel(ErrCanceled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(Clock::duration d) const {
  return WithDeadline(Clock::now() + d);
}

Context Context::WithValue(std::string key, std::any value) const {
  auto s = NewChild(state_, false);
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(s);
}

Context Context::WithoutCancel() const {
  // Keep the value chain but cut cancellation and deadline: a fresh
  // non-cancellable node whose lookups still reach the ancestors' values.
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline.reset();
  // A cancellation barrier: an owner of its own that nobody cancels.
  s->cancellable = true;
  return Context(s);
}

Error Context::Err() const {
  if (State* owner = state_->CancelOwner()) {
    base::MutexLock lk(owner->mu);
    if (!owner->err.ok()) return owner->err;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded();
  return Error();
}

bool Context::Done() const { return !Err().ok(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool hit_deadline = false;
  // Asked for 10 s with 3 s left, the wait ends after 3 s and the answer is false.
  if (state_->deadline && *state_->deadline <= until) {
    until = *state_->deadline;
    hit_deadline = true;
  }
  // The wait uses the owner's condition variable, the one Cancel notifies. The raw pointer stays
  // valid because state_ keeps the parent chain alive.
  State* owner = state_->CancelOwner();
  if (!owner) {
    std::this_thread::sleep_until(until);
    return !hit_deadline;
  }
  base::MutexLock lk(owner->mu);
  bool cancelled = owner->cv.WaitUntil(owner->mu, until, [&]() QV_REQUIRES(owner->mu) { return !owner->err.ok(); });
  if (cancelled) return false;
  return !hit_deadline;
}

const std::any* Context::Value(const std::string& key) const {
  // The search starts here and goes upward, so the nearest value hides an ancestor's under the
  // same key.
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

}  // namespace qv::base
