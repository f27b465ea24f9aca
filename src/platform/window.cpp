#include "platform/window.h"

#include <map>
#include <mutex>

#include "platform/process.h"

namespace qv::platform {

std::vector<WindowHandle> WindowSystem::WindowsOfProcess(std::uint32_t pid) {
  std::vector<WindowHandle> out;
  for (auto h : TopLevelWindows()) {
    if (OwnerProcess(h) == pid) out.push_back(h);
  }
  return out;
}

namespace {

class ProcessWindowSystem final : public WindowSystem {
 public:
  // The browser's windows cannot be listed: only a known process is found.
  std::vector<WindowHandle> TopLevelWindows() override { return {}; }
  std::vector<WindowHandle> WindowsOfProcess(std::uint32_t pid) override {
    if (!IsWindow(pid)) return {};
    return {pid};
  }

  bool IsWindow(WindowHandle h) override {
    if (h == 0 || h > UINT32_MAX) return false;
    auto pid = static_cast<std::uint32_t>(h);
    if (!IsProcessAlive(pid)) return false;
    auto started = ProcessStartTime(pid);
    if (!started) return false;
    std::lock_guard lk(mu_);
    auto [it, inserted] = known_.try_emplace(h, Known{*started});
    if (!inserted && it->second.started != *started) it->second = Known{*started};  // a reused PID: a new window
    return true;
  }
  bool IsVisible(WindowHandle h) override { return IsWindow(h); }
  bool IsIconic(WindowHandle) override { return false; }
  bool HasOwner(WindowHandle) override { return false; }
  std::string ClassName(WindowHandle h) override { return IsWindow(h) ? "Chrome_WidgetWin_1" : ""; }
  std::string Title(WindowHandle) override { return ""; }
  std::uint32_t OwnerProcess(WindowHandle h) override { return IsWindow(h) ? static_cast<std::uint32_t>(h) : 0; }
  std::optional<Rect> WindowRect(WindowHandle h) override {
    if (!IsWindow(h)) return std::nullopt;
    std::lock_guard lk(mu_);
    return known_[h].bounds;
  }

  std::optional<Placement> GetPlacement(WindowHandle h) override {
    auto r = WindowRect(h);
    if (!r) return std::nullopt;
    return Placement{kShowNormal, *r};
  }
  bool SetPlacement(WindowHandle h, const Rect& normal) override { return SetBounds(h, normal); }
  bool SetBounds(WindowHandle h, const Rect& r) override {
    if (!IsWindow(h)) return false;
    std::lock_guard lk(mu_);
    known_[h].bounds = r;
    return true;
  }
  bool Move(WindowHandle h, std::int32_t left, std::int32_t top) override {
    auto r = WindowRect(h);
    if (!r) return false;
    return SetBounds(h, Rect{left, top, left + r->Width(), top + r->Height()});
  }
  void Restore(WindowHandle) override {}
  void Minimize(WindowHandle) override {}
  void SetForeground(WindowHandle) override {}
  void PostClose(WindowHandle h) override {
    if (IsWindow(h)) AskProcessToClose(static_cast<std::uint32_t>(h));
  }

  void ApplyLightFrame(WindowHandle) override {}
  bool SetClipRegion(WindowHandle h, const Rect& r) override {
    if (!IsWindow(h)) return false;
    std::lock_guard lk(mu_);
    known_[h].clip = r;
    return true;
  }
  RegionBox ClipRegionBox(WindowHandle h) override {
    if (!IsWindow(h)) return {};
    std::lock_guard lk(mu_);
    const auto& k = known_[h];
    if (!k.clip) return {kRegionError, {}};
    return {kRegionSimple, *k.clip};
  }

  std::optional<Rect> MonitorWorkArea(WindowHandle) override { return std::nullopt; }
  std::optional<Rect> PrimaryWorkArea() override { return std::nullopt; }
  int Dpi(WindowHandle) override { return 0; }
  int SystemMetric(int, int) override { return 0; }
  std::optional<Point> CursorPos() override { return std::nullopt; }
  WindowHandle ForegroundWindow() override { return 0; }

 private:
  struct Known {
    std::uint64_t started = 0;
    // The browser opens at the size it was asked for; nothing moves it.
    Rect bounds{0, 0, 1060, 680};
    std::optional<Rect> clip;
  };
  std::mutex mu_;
  std::map<WindowHandle, Known> known_;
};

}  // namespace

std::shared_ptr<WindowSystem> NewProcessWindowSystem() { return std::make_shared<ProcessWindowSystem>(); }

}  // namespace qv::platform
