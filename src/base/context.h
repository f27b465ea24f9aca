#pragma once
// Cancellation with deadlines, carried through every blocking call.
// A Context is a cheap handle; children are cancelled with their parent.
// Values (the request's account, the acting user...) ride along by key.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace qv::base {

// Sentinels: "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  Context() : Context(Background()) {}

  // A child that is cancelled by the returned function or by the parent.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that also ends at the deadline (the earlier of its own and the parent's).
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration d) const;
  // A child that carries a value under key; cancellation is the parent's.
  Context WithValue(std::string key, std::any value) const;
  // A context with this one's values that is never cancelled (detached work).
  Context WithoutCancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // ok while running; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits up to d; returns false when the context ended first.
  bool SleepFor(Clock::duration d) const;

  // The value stored under key by this context or an ancestor.
  const std::any* Value(const std::string& key) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Calls a context's cancel function when the scope ends, so a child
// context (and its timer) never outlives the work it was made for.
class CancelOnExit {
 public:
  explicit CancelOnExit(Context::CancelFunc f) : f_(std::move(f)) {}
  ~CancelOnExit() {
    if (f_) f_();
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context::CancelFunc f_;
};

}  // namespace qv::base
