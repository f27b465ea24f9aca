#pragma once
// The windows of the desktop as the application window's code needs them:
// finding the browser's top-level window, reading and setting its
// placement, framing, focus and closing.
//
// This platform has no adapter for its window system: the browser process
// started for the interface stands for its window (NewProcessWindowSystem).
// Such a "window" exists while its process lives; every geometry operation
// is accepted and remembered but changes nothing on screen.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

using WindowHandle = std::uint64_t;

struct Rect {
  std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  std::int32_t Width() const { return Right - Left; }
  std::int32_t Height() const { return Bottom - Top; }
  bool operator==(const Rect&) const = default;
};

struct Point {
  std::int32_t X = 0, Y = 0;
};

// Show commands of a placement.
inline constexpr int kShowNormal = 1;
inline constexpr int kShowMinimized = 2;
inline constexpr int kShowMaximized = 3;

struct Placement {
  int show_cmd = kShowNormal;
  Rect normal;  // the normal (not maximised) position
};

// Region types of a clip region's bounding box.
inline constexpr int kRegionError = 0;
inline constexpr int kRegionNull = 1;
inline constexpr int kRegionSimple = 2;
inline constexpr int kRegionComplex = 3;

struct RegionBox {
  int type = kRegionError;
  Rect box;
};

// System metrics asked for.
inline constexpr int kMetricSizeFrame = 32;
inline constexpr int kMetricPaddedBorder = 92;
inline constexpr int kMetricCaption = 4;

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Top-level windows in the system's order.
  virtual std::vector<WindowHandle> TopLevelWindows() = 0;
  // Top-level windows owned by one process, in the system's order.
  virtual std::vector<WindowHandle> WindowsOfProcess(std::uint32_t pid);

  virtual bool IsWindow(WindowHandle h) = 0;
  virtual bool IsVisible(WindowHandle h) = 0;
  virtual bool IsIconic(WindowHandle h) = 0;
  virtual bool HasOwner(WindowHandle h) = 0;
  virtual std::string ClassName(WindowHandle h) = 0;
  virtual std::string Title(WindowHandle h) = 0;
  virtual std::uint32_t OwnerProcess(WindowHandle h) = 0;
  virtual std::optional<Rect> WindowRect(WindowHandle h) = 0;

  virtual std::optional<Placement> GetPlacement(WindowHandle h) = 0;
  // Shows the window normally at the given normal position.
  virtual bool SetPlacement(WindowHandle h, const Rect& normal) = 0;
  // Moves and sizes the window without changing its z-order.
  virtual bool SetBounds(WindowHandle h, const Rect& r) = 0;
  // Moves the window without sizing, activating or changing its z-order.
  virtual bool Move(WindowHandle h, std::int32_t left, std::int32_t top) = 0;
  virtual void Restore(WindowHandle h) = 0;
  virtual void Minimize(WindowHandle h) = 0;
  virtual void SetForeground(WindowHandle h) = 0;
  // Asks the window to close (its program decides).
  virtual void PostClose(WindowHandle h) = 0;

  virtual void ApplyLightFrame(WindowHandle h) = 0;
  // Clips the window to r (window coordinates).
  virtual bool SetClipRegion(WindowHandle h, const Rect& r) = 0;
  virtual RegionBox ClipRegionBox(WindowHandle h) = 0;

  // Work area of the window's nearest monitor / of the primary monitor.
  virtual std::optional<Rect> MonitorWorkArea(WindowHandle h) = 0;
  virtual std::optional<Rect> PrimaryWorkArea() = 0;
  // The window's DPI (0 when unknown) and a system metric at a DPI (0 when unknown).
  virtual int Dpi(WindowHandle h) = 0;
  virtual int SystemMetric(int index, int dpi) = 0;
  virtual std::optional<Point> CursorPos() = 0;
  virtual WindowHandle ForegroundWindow() = 0;
};

// The window system of this platform: each live browser process stands for
// its window (handle = PID; a PID reused by another process does not).
std::shared_ptr<WindowSystem> NewProcessWindowSystem();

}  // namespace qv::platform
