// Finding the application window among the browser processes and the task
// that follows it: closed, reopened on request, placement saved.

#include <thread>

#include "app/desktop_session.h"
#include "base/log.h"

namespace qv::app {

using namespace std::chrono_literals;

// Tries the given process first, then the holders of the lock file, which finds a window owned by
// another process than the one launched. A pid of 0 skips straight to the holders; 0 is returned
// when neither has a window.
WindowHandle DesktopSession::findDesktopWindow(std::uint32_t pid, bool use_profile) {
  auto windowOf = [&](std::uint32_t p) -> WindowHandle {
    if (p == 0) return 0;
    auto found = windows_->WindowsOfProcess(p);
    return found.empty() ? 0 : found.front();
  };
  if (auto h = windowOf(pid)) return h;
  if (use_profile) {
    for (auto holder : findLockfileHolderPIDs()) {
      if (auto h = windowOf(holder)) return h;
    }
  }
  return 0;
}

// --- tracking ---

WindowTracker::WindowTracker(DesktopSession& s, std::uint32_t pid, LaunchFn launch, TimePoint now)
    : s_(s), pid_(pid), launch_(std::move(launch)), deadline_(now + kSearchTime) {}

WindowTracker::State WindowTracker::state() const {
  if (hwnd_ != 0) return State::kTracking;
  return closed_ ? State::kIdle : State::kSearching;
}

// Runs one step and returns the wait until the next. A vanished window leads to idle, an
// activation to a launch, and a launch to a search on the same tick.
std::chrono::milliseconds WindowTracker::Tick(TimePoint now, bool activation) {
  const std::uint64_t tick = ticks_++;
  // Evaluated at each return, so a tick that finds or loses the window already answers with the
  // new pace.
  auto period = [&] { return steady_ ? kSteadyPeriod : kSearchPeriod; };
  if (activation) pending_ = true;

  if (hwnd_ != 0 && !s_.windows().IsWindow(hwnd_)) {
    s_.lastHwnd_ = 0;
    steady_ = false;
    hwnd_ = 0;
    closed_ = true;
  }
  // An activation during a search takes the launch path as well, which starts the browser again
  // and renews the deadline.
  if (hwnd_ == 0 && pending_) closed_ = true;

  if (closed_) {
    if (!pending_) return period();
    auto pid = launch_();
    if (!pid) {
      base::Log("Reabrir ventana de Quorvane: " + pid.error().message());
      // The request is dropped, so a failing launch is not repeated on each tick but waits for the
      // next activation.
      pending_ = false;
      return period();
    }
    pid_ = *pid;
    s_.browserPID_ = *pid;
    deadline_ = now + kSearchTime;
    pending_ = false;
  }

  if (hwnd_ == 0) {
    WindowHandle found = s_.findDesktopWindow(pid_, true);
    if (found == 0) {
      closed_ = false;
      if (now >= deadline_) {
        base::Log("No se encontró la ventana de Quorvane; esperando próxima reactivación");
        s_.writeRunningInstance(0, 0);
        closed_ = true;
      }
      return period();
    }
    if (auto owner = s_.windows().OwnerProcess(found); owner != 0) s_.browserPID_ = owner;
    s_.lastHwnd_ = found;
    s_.writeRunningInstance(found, s_.browserPID_.load());
    // The restored state counts as already written, so nothing is saved until the placement
    // changes.
    lastWritten_ = s_.restoreDesktopWindow(s_.windowStatePath());
    base::Log("Ventana Quorvane identificada: " + std::to_string(found) +
              " (PID navegador: " + std::to_string(s_.browserPID_.load()) + ")");
    hwnd_ = found;
    steady_ = true;
  }

  // An activation while the window lives changes nothing: this platform
  // cannot bring a window forward.
  if (tick % 3 == 2) savePlacement();
  // Left set, a request made while the window was open would reopen it as soon as the user closed
  // it.
  pending_ = false;
  // After a relaunch found at once this is still true, and would make the next tick return early
  // without saving.
  closed_ = false;
  return period();
}

void WindowTracker::savePlacement() {
  const desktopWindowState now{s_.savedNormalBounds(), s_.IsMaximized()};
  if (lastWritten_ && *lastWritten_ == now) return;
  if (auto st = saveDesktopState(s_.windowStatePath(), now); !st) {
    base::Log("Guardar posición de ventana: " + st.error().message());
    // lastWritten_ keeps its old value on failure, so a later call tries the same placement again.
    return;
  }
  lastWritten_ = now;
}

// A repeated call updates the process and its record but leaves the running tracker as it is.
void DesktopSession::track(std::uint32_t browser_pid, LaunchFn launch) {
  base::Log("Ventana Quorvane: proceso " + std::to_string(browser_pid));
  browserPID_ = browser_pid;
  writeRunningInstance(lastHwnd_.load(), browser_pid);
  if (trackingStarted_.exchange(true)) return;  // one tracking task per process
  const bool started = tracking_.Start([this, browser_pid, launch = std::move(launch)](std::stop_token) {
    WindowTracker tracker(*this, browser_pid, launch, std::chrono::steady_clock::now());
    std::chrono::milliseconds wait = WindowTracker::kSearchPeriod;
    while (ctx_.SleepFor(wait)) wait = tracker.Tick(std::chrono::steady_clock::now(), consumeActivation());
  });
  // Clearing the flag lets a later call try to start the task again.
  if (!started) trackingStarted_ = false;
}

std::uint32_t DesktopSession::WaitForDelegatedWindow(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool seenHeld = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (WindowHandle h = findDesktopWindow(0, true); h != 0) {
      std::uint32_t owner = windows_->OwnerProcess(h);
      lastHwnd_ = h;
      // Since 0 means no window was found, an unknown owner is reported as 1.
      return owner != 0 ? owner : 1;
    }
    // The first sight of a lock holder replaces the deadline once, with 900 ms from then: with a
    // limit of 5 s and a holder seen at 100 ms, the wait ends at about 1 s.
    if (!seenHeld && !findLockfileHolderPIDs().empty()) {
      seenHeld = true;
      deadline = std::chrono::steady_clock::now() + 900ms;
    }
    if (!ctx_.SleepFor(35ms)) break;
  }
  return 0;
}

}  // namespace qv::app
