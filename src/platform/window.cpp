/*
 * Lets a live process stand for its own window, so window questions become liveness checks on a
 * PID and closing becomes a request to that process.
 */
#include "platform/window.h"

#include "platform/process.h"

namespace qv::platform {

namespace {

class ProcessWindowSystem final : public WindowSystem {
 public:
  std::vector<WindowHandle> WindowsOfProcess(std::uint32_t pid) override {
    if (!IsWindow(pid)) return {};
    return {pid};
  }
  bool IsWindow(WindowHandle h) override {
    // The range check must precede the cast: 4294967297 would otherwise shrink to PID 1.
    return h != 0 && h <= UINT32_MAX && IsProcessAlive(static_cast<std::uint32_t>(h));
  }
  std::uint32_t OwnerProcess(WindowHandle h) override { return IsWindow(h) ? static_cast<std::uint32_t>(h) : 0; }
  void PostClose(WindowHandle h) override {
    if (IsWindow(h)) AskProcessToClose(static_cast<std::uint32_t>(h));
  }
};

}  // namespace

std::shared_ptr<WindowSystem> NewProcessWindowSystem() { return std::make_shared<ProcessWindowSystem>(); }

}  // namespace qv::platform
