#pragma once
// The desktop shell: one instance per data folder, the browser window that
// shows the interface, its saved placement, and the task that finds and
// follows it. One DesktopSession per process, made by acquireDesktop and
// alive until Close.
//
// On this platform the browser process stands for its window
// (platform::WindowSystem): the window is open while the process lives and
// an activation relaunches the browser only after it has exited. Nothing
// moves, frames or focuses the window; the browser opens at the size and
// position of window.json, and the program's own maximised state is a flag
// the page reads back and window.json keeps.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "platform/instance_lock.h"
#include "platform/window.h"

namespace qv::app {

using platform::WindowHandle;

// Screen coordinates of the window's normal (not maximised) rectangle.
struct Rect {
  std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  std::int32_t Width() const { return Right - Left; }
  std::int32_t Height() const { return Bottom - Top; }
  bool operator==(const Rect&) const = default;
};

// The saved placement ("window.json"): normal bounds and the program's own
// maximised state.
struct desktopWindowState {
  Rect bounds;
  bool maximized = false;
  bool operator==(const desktopWindowState&) const = default;
};

std::string EncodeWindowState(const desktopWindowState& s);
// Parses over `into` (keys absent from the text keep their values).
bool ParseWindowStateInto(std::string_view text, desktopWindowState& into);
// Writes the state to path + ".tmp" (0600) and renames it onto path.
base::Status saveDesktopState(const std::string& path, const desktopWindowState& s);
// The placement when none is saved: centred, not maximised.
desktopWindowState defaultCenteredWindowState();

// "running-instance.json".
struct runningInstanceInfo {
  std::int64_t pid = 0;
  std::uint32_t browser_pid = 0;
  std::int64_t sequence = 0;
  std::string version;
  std::uint64_t hwnd = 0;
  // The holder's start time (clock ticks since boot): with the executable's
  // name it tells the holder from a process that reused its PID.
  std::uint64_t start_time = 0;
};
// An unreadable or unparsable file reads as all zero.
runningInstanceInfo readRunningInstance(const std::string& data_dir);

// The build facts acquireDesktop compares with the running instance's.
struct DesktopBuild {
  std::int64_t sequence = 0;  // 0 = unknown, never counts as newer or older
  std::string version;
  bool update_restart = false;  // "--update-health" or "-update-health" among the arguments
};

// The launch operation of the window: starts the browser and answers its PID.
using LaunchFn = std::function<base::Result<std::uint32_t>()>;

class DesktopSession : public std::enable_shared_from_this<DesktopSession> {
 public:
  struct Acquired {
    std::shared_ptr<DesktopSession> session;  // null when another instance was signalled
    bool acquired = false;
  };
  // Claims the data folder, or asks the running instance to come forward.
  static base::Result<Acquired> acquireDesktop(const std::string& data_dir, const DesktopBuild& build);

  // A session without the instance lock (tests and the window operations).
  DesktopSession(std::string data_dir, std::shared_ptr<platform::WindowSystem> windows);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Final teardown: closes the window, ends the tracking task, deletes
  // running-instance.json and releases the instance.
  void Close();
  // Closes the window and ends the browsers of the private profile.
  void CloseWindow();

  // --- window operations ---
  bool HasWindow() const { return lastHwnd_.load() != 0; }
  // Makes h the window the operations act on (the search does this).
  void SetWindow(WindowHandle h) { lastHwnd_ = h; }
  // Flips the program's own maximised state; false without a window.
  bool ToggleMaximizeWindow();
  bool IsMaximized() const { return customMaximized_.load(); }
  // Takes the placement of window.json at path (the default one when it is
  // missing, unreadable or smaller than 640 x 480) as the window's.
  desktopWindowState restoreDesktopWindow(const std::string& path);
  // "--window-size=W,H" and "--window-position=L,T" from window.json.
  std::pair<std::string, std::string> windowArguments();
  Rect savedNormalBounds();

  // --- discovery and tracking ---
  // The window of the launched browser, else (use_profile) of a browser
  // holding the private profile; 0 when none.
  WindowHandle findDesktopWindow(std::uint32_t pid, bool use_profile);
  // Runs fn on a task of the session, stopped and joined at Close; false
  // once the session is closed (fn did not run).
  bool startTask(std::function<void(std::stop_token)> fn);
  // Starts the tracking task for a launched browser.
  void track(std::uint32_t browser_pid, LaunchFn launch);
  // Waits for the window of a browser that handed the launch to one
  // already running on the profile; the owning PID, 0 when none appeared.
  std::uint32_t WaitForDelegatedWindow(std::chrono::milliseconds limit);

  // --- the record and the profile ---
  void writeRunningInstance(WindowHandle hwnd, std::uint32_t browser_pid);
  std::vector<std::uint32_t> findLockfileHolderPIDs();
  static void closeDesktopProfileBrowsers(const std::string& data_dir, bool update_restart,
                                          platform::WindowSystem& windows);

  std::string profileDir() const;
  std::string windowStatePath() const;
  WindowHandle lastHwnd() const { return lastHwnd_.load(); }
  std::uint32_t browserPID() const { return browserPID_.load(); }
  platform::WindowSystem& windows() { return *windows_; }
  // Consumes a pending activation (never set without the instance lock).
  bool consumeActivation() { return lock_ && lock_->ConsumeActivation(); }

 private:
  friend class WindowTracker;

  const std::string dataDir_;
  std::shared_ptr<platform::WindowSystem> windows_;
  std::unique_ptr<platform::InstanceLock> lock_;
  DesktopBuild build_;
  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  base::TaskGroup tracking_;  // the one window-tracking task
  std::atomic<bool> trackingStarted_{false};
  base::TaskGroup tasks_;  // window closes and browser waits

  std::atomic<WindowHandle> lastHwnd_{0};
  std::atomic<std::uint32_t> browserPID_{0};
  std::atomic<bool> customMaximized_{false};
  std::atomic<bool> closed_{false};

  base::Mutex mu_;
  Rect savedNormalBounds_ QV_GUARDED_BY(mu_);
};

// The tracking task as a state machine: each Tick runs one step at `now`
// and answers the wait before the next one.
class WindowTracker {
 public:
  enum class State { kSearching, kTracking, kIdle };
  using TimePoint = std::chrono::steady_clock::time_point;

  WindowTracker(DesktopSession& s, std::uint32_t pid, LaunchFn launch, TimePoint now);
  std::chrono::milliseconds Tick(TimePoint now, bool activation);
  State state() const;
  WindowHandle tracked() const { return hwnd_; }
  std::uint32_t trackedPID() const { return pid_; }

  static constexpr std::chrono::milliseconds kSearchPeriod{50};
  static constexpr std::chrono::milliseconds kSteadyPeriod{180};
  static constexpr std::chrono::seconds kSearchTime{120};

 private:
  void savePlacement();

  DesktopSession& s_;
  std::uint32_t pid_;
  LaunchFn launch_;
  WindowHandle hwnd_ = 0;
  TimePoint deadline_;
  bool steady_ = false;
  bool closed_ = false;
  bool pending_ = false;
  std::optional<desktopWindowState> lastWritten_;
  std::uint64_t ticks_ = 0;
};

// --- the browser launcher ---

// Browsers tried, in order, by their names on PATH.
std::vector<std::string> desktopBrowserCandidates();
// The command line of one start.
std::vector<std::string> desktopBrowserArguments(DesktopSession& s, const std::string& target);
// Selects the light colour scheme in the profile, keeping every other member.
void ensureDesktopProfileLightPreferences(const std::string& profile_dir);
// Finds and starts the browser on launch_target() (called before every
// start: it yields the address the browser opens), hands it to the tracking
// task, or falls back to the default browser.
void openDesktopApp(const std::shared_ptr<DesktopSession>& s, std::function<std::string()> launch_target,
                    std::function<base::Status(const std::string&)> open_default);

}  // namespace qv::app
