// Finding the application window among the browser windows of the desktop,
// framing it early, and the task that follows it: closed, hidden, reopened
// on request, placement saved.

#include <algorithm>
#include <set>
#include <thread>

#include "app/desktop_session.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/process.h"

namespace qv::app {

using namespace std::chrono_literals;

namespace {

std::string lowerTrimmed(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

}  // namespace

bool DesktopSession::isValidVisibleAppHwnd(WindowHandle h) {
  auto& ws = *windows_;
  if (h == 0 || !ws.IsWindow(h) || ws.HasOwner(h)) return false;
  const bool iconic = ws.IsIconic(h);
  if (!ws.IsVisible(h) && !iconic) return false;
  if (ws.ClassName(h) != "Chrome_WidgetWin_1") return false;
  if (iconic) return true;
  auto r = ws.WindowRect(h);
  return r && r->Width() >= 400 && r->Height() >= 300;
}

std::vector<WindowHandle> DesktopSession::findQuorvaneWindowsByTitle() {
  std::lock_guard lk(titleEnumMu_);
  std::vector<WindowHandle> out;
  for (auto h : windows_->TopLevelWindows()) {
    if (!windows_->IsVisible(h) || !windows_->ClassName(h).starts_with("Chrome_WidgetWin")) continue;
    const std::string t = lowerTrimmed(windows_->Title(h));
    if (t.find("127.0.0.1:808") != std::string::npos || t.find("127.0.0.1:809") != std::string::npos ||
        t.starts_with("quorvane \xC2\xB7") || t == "quorvane")
      out.push_back(h);
  }
  return out;
}

WindowHandle DesktopSession::findDesktopWindowForPIDTree(std::uint32_t pid,
                                                         const std::map<std::uint32_t, std::uint32_t>& table) {
  if (pid == 0) return 0;
  auto windowOf = [&](std::uint32_t p) -> WindowHandle {
    for (auto h : windows_->WindowsOfProcess(p)) {
      if (isValidVisibleAppHwnd(h)) return h;
    }
    return 0;
  };
  if (auto h = windowOf(pid)) return h;
  for (const auto& [child, parent] : table) {
    std::uint32_t p = parent;
    for (int step = 0; step < 32 && p != 0; ++step) {
      if (p == pid) {
        if (auto h = windowOf(child)) return h;
        break;
      }
      auto it = table.find(p);
      if (it == table.end()) break;
      p = it->second;
    }
  }
  return 0;
}

WindowHandle DesktopSession::findDesktopWindow(std::uint32_t pid, bool use_profile) {
  if (auto c = preClipCandidateHwnd_.load(); c != 0) {
    if (isValidVisibleAppHwnd(c)) return c;
    preClipCandidateHwnd_ = 0;
  }
  std::vector<std::uint32_t> holders;
  {
    std::lock_guard lk(desktopEnumerationMu_);
    auto table = platform::ProcessTable();
    if (auto h = findDesktopWindowForPIDTree(pid, table)) return h;
    if (use_profile) {
      holders = findLockfileHolderPIDs();
      for (auto holder : holders) {
        if (auto h = findDesktopWindowForPIDTree(holder, table)) return h;
      }
    }
  }
  for (auto h : findQuorvaneWindowsByTitle()) {
    if (holders.empty()) return h;
    if (std::find(holders.begin(), holders.end(), windows_->OwnerProcess(h)) != holders.end()) return h;
  }
  return 0;
}

void DesktopSession::closeDuplicateProfileWindows(WindowHandle keep) {
  if (keep == 0) return;
  auto holders = findLockfileHolderPIDs();
  if (holders.empty()) return;
  for (auto h : findQuorvaneWindowsByTitle()) {
    if (h == keep) continue;
    if (std::find(holders.begin(), holders.end(), windows_->OwnerProcess(h)) != holders.end()) windows_->PostClose(h);
  }
}

// --- pre-clipper ---

PreClipper::PreClipper(DesktopSession& s, TimePoint now) : s_(s), start_(now) {
  std::lock_guard lk(s_.preClipEnumMu_);
  s_.preClipKnownHwnds_.clear();
  s_.preClipCandidateHwnd_ = 0;
  auto& ws = *s_.windows_;
  for (auto h : ws.TopLevelWindows()) {
    if (ws.ClassName(h) == "Chrome_WidgetWin_1" && (ws.IsVisible(h) || ws.IsIconic(h)))
      s_.preClipKnownHwnds_.push_back(h);
  }
}

std::optional<std::chrono::milliseconds> PreClipper::Step(TimePoint now) {
  if (now - start_ >= 2500ms || s_.ctx_.Done()) return std::nullopt;
  WindowHandle c = s_.preClipCandidateHwnd_.load();
  if (c == 0) {
    std::lock_guard lk(s_.preClipEnumMu_);
    auto& ws = *s_.windows_;
    for (auto h : ws.TopLevelWindows()) {
      auto& known = s_.preClipKnownHwnds_;
      if (std::find(known.begin(), known.end(), h) != known.end() || !s_.isValidVisibleAppHwnd(h)) continue;
      const std::string t = lowerTrimmed(ws.Title(h));
      if (t.empty() || t.find("127.0.0.1:") != std::string::npos || t.find("localhost:") != std::string::npos ||
          t.find("quorvane") != std::string::npos || t.find("sin t\xC3\xADtulo") != std::string::npos ||
          t.find("untitled") != std::string::npos) {
        s_.applyLightWindowFrame(h);
        s_.preClipCandidateHwnd_ = h;
        break;
      }
    }
    c = s_.preClipCandidateHwnd_.load();
  }
  if (c == 0) return 2ms;
  if (!first_) {
    s_.lastHwnd_ = c;
    s_.applyLightWindowFrame(c);
    s_.styledHwnd_ = c;
    s_.restoreDesktopWindow(c, s_.windowStatePath());
    s_.applyFramelessClipRegion(c);
    first_ = now;
    return 2ms;
  }
  s_.ensureFramelessClipRegion(c);
  if (now - *first_ > 1800ms) return std::nullopt;
  return 20ms;
}

void DesktopSession::StartPreClipper() {
  auto clipper = std::make_shared<PreClipper>(*this, std::chrono::steady_clock::now());
  startTask([clipper, this](std::stop_token st) {
    while (!st.stop_requested()) {
      auto wait = clipper->Step(std::chrono::steady_clock::now());
      if (!wait || !ctx_.SleepFor(*wait)) return;
    }
  });
}

// --- tracking ---

WindowTracker::WindowTracker(DesktopSession& s, std::uint32_t pid, LaunchFn launch, TimePoint now)
    : s_(s), pid_(pid), launch_(std::move(launch)), deadline_(now + kSearchTime) {}

WindowTracker::State WindowTracker::state() const {
  if (hwnd_ != 0) return State::kTracking;
  return closed_ ? State::kIdle : State::kSearching;
}

std::chrono::milliseconds WindowTracker::Tick(TimePoint now, bool activation) {
  const std::uint64_t tick = ticks_++;
  auto period = [&] { return steady_ ? kSteadyPeriod : kSearchPeriod; };
  if (activation) pending_ = true;
  auto& ws = s_.windows();

  if (hwnd_ != 0) {
    if (!ws.IsWindow(hwnd_)) {
      s_.lastHwnd_ = 0;
      s_.styledHwnd_ = 0;
      s_.preClipCandidateHwnd_ = 0;
      steady_ = false;
      hwnd_ = 0;
      closed_ = true;
    } else if (!s_.isValidVisibleAppHwnd(hwnd_)) {
      s_.lastHwnd_ = 0;
      s_.styledHwnd_ = 0;
      s_.preClipCandidateHwnd_ = 0;
      deadline_ = now + kLostSearchTime;
      steady_ = false;
      hwnd_ = 0;
    }
  }
  if (hwnd_ == 0 && pending_) closed_ = true;

  if (closed_) {
    if (!pending_) return period();
    auto pid = launch_();
    if (!pid) {
      base::Log("Reabrir ventana de Quorvane: " + pid.error().message());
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
    if (auto owner = ws.OwnerProcess(found); owner != 0) s_.browserPID_ = owner;
    s_.lastHwnd_ = found;
    s_.writeRunningInstance(found, s_.browserPID_.load());
    s_.applyLightWindowFrame(found);
    s_.styledHwnd_ = found;
    auto restored = s_.restoreDesktopWindow(found, s_.windowStatePath());
    s_.applyFramelessClipRegion(found);
    s_.closeDuplicateProfileWindows(found);
    auto box = ws.ClipRegionBox(found);
    base::Log("Ventana Quorvane identificada: " + std::to_string(found) + " (PID navegador: " +
              std::to_string(s_.browserPID_.load()) + ") WinRect=" + rectText(ws.WindowRect(found).value_or(Rect{})) +
              " RgnType=" + std::to_string(box.type) + " RgnBox=" + rectText(box.box));
    hwnd_ = found;
    steady_ = true;
    lastWritten_ = restored;
  }

  if (!s_.Dragging()) s_.ensureFramelessClipRegion(hwnd_);
  if (pending_) {
    if (ws.IsIconic(hwnd_)) ws.Restore(hwnd_);
    ws.SetForeground(hwnd_);
  }
  if (tick % 3 == 2 && !s_.Dragging()) checkPlacement();
  pending_ = false;
  closed_ = false;
  return period();
}

void WindowTracker::checkPlacement() {
  auto& ws = s_.windows();
  auto pl = ws.GetPlacement(hwnd_);
  if (!pl) {
    base::Log("Consultar ventana Quorvane: no se pudo leer la posición de la ventana");
    return;
  }
  if (pl->show_cmd == platform::kShowMaximized) {
    ws.Restore(hwnd_);
    s_.applyCustomMaximize(hwnd_);
  }
  Rect bounds = pl->normal;
  if (s_.IsMaximized()) {
    Rect saved = s_.savedNormalBounds();
    if (saved.Width() > 639) bounds = saved;
  } else if (pl->show_cmd == platform::kShowNormal) {
    std::lock_guard lk(s_.mu_);
    s_.savedNormalBounds_ = pl->normal;
  }
  desktopWindowState now{bounds, s_.IsMaximized()};
  if (lastWritten_ && *lastWritten_ == now) return;
  if (auto st = saveDesktopState(s_.windowStatePath(), now); !st) {
    base::Log("Guardar posición de ventana: " + st.error().message());
    return;
  }
  lastWritten_ = now;
}

void DesktopSession::track(std::uint32_t browser_pid, LaunchFn launch) {
  base::Log("Ventana Quorvane: proceso " + std::to_string(browser_pid));
  browserPID_ = browser_pid;
  writeRunningInstance(lastHwnd_.load(), browser_pid);
  if (tracking_.joinable()) return;  // one tracking task per process
  tracking_ = std::jthread([this, browser_pid, launch = std::move(launch)] {
    WindowTracker tracker(*this, browser_pid, launch, std::chrono::steady_clock::now());
    std::chrono::milliseconds wait = WindowTracker::kSearchPeriod;
    while (ctx_.SleepFor(wait)) wait = tracker.Tick(std::chrono::steady_clock::now(), consumeActivation());
  });
}

std::uint32_t DesktopSession::WaitForDelegatedWindow(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool seenHeld = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (WindowHandle h = findDesktopWindow(0, true); h != 0) {
      std::uint32_t owner = windows_->OwnerProcess(h);
      lastHwnd_ = h;
      applyFramelessClipRegion(h);
      return owner != 0 ? owner : 1;
    }
    if (!seenHeld && !findLockfileHolderPIDs().empty()) {
      seenHeld = true;
      deadline = std::chrono::steady_clock::now() + 900ms;
    }
    if (!ctx_.SleepFor(35ms)) break;
  }
  return 0;
}

}  // namespace qv::app
