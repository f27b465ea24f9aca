#pragma once
// The windows of the desktop as the application window's code needs them:
// finding the browser's window, telling whether it is still open, and
// asking it to close.
//
// This platform has no adapter for its window system: the browser process
// started for the interface stands for its window (NewProcessWindowSystem).
// Such a "window" exists while its process lives.

#include <cstdint>
#include <memory>
#include <vector>

namespace qv::platform {

using WindowHandle = std::uint64_t;

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Top-level windows owned by one process, in the system's order.
  virtual std::vector<WindowHandle> WindowsOfProcess(std::uint32_t pid) = 0;
  virtual bool IsWindow(WindowHandle h) = 0;
  virtual std::uint32_t OwnerProcess(WindowHandle h) = 0;
  // Asks the window to close (its program decides).
  virtual void PostClose(WindowHandle h) = 0;
};

// The window system of this platform: each live browser process stands for
// its window (handle = PID).
std::shared_ptr<WindowSystem> NewProcessWindowSystem();

}  // namespace qv::platform
