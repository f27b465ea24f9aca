/*
 * Decides which process owns a data folder and clears away the browsers of its private profile.
 * acquireDesktop tries the instance lock; the winner closes leftover browsers and then records
 * itself in running-instance.json, while a loser either replaces the recorded holder or signals it
 * and returns no session. A later start reads that record to compare builds and to identify the
 * holder before ending it. Close goes from the window through the tasks to the record, and
 * releases the lock last, since that lets another process claim the folder.
 */
#include "app/desktop_session.h"

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/fileutil.h"
#include "base/log.h"
#include "platform/desktop.h"
#include "platform/process.h"

namespace qv::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr char kRunningInstance[] = "running-instance.json";
// 25 tries 150 ms apart give the lock 3.75 s to come free, on top of the time spent stopping the
// old holder.
constexpr int kReplaceTries = 25;
constexpr auto kReplaceWait = 150ms;
constexpr auto kHolderStopWait = 10s;

std::string exeName(const std::string& path) { return fs::path(path).filename().string(); }

// An unknown start time becomes 0, which verifiedHolder refuses, so an instance recorded that way
// is not ended by a later start.
std::uint64_t ownStartTime() { return platform::ProcessStartTime(static_cast<std::uint32_t>(::getpid())).value_or(0); }

// The recorded holder may be ended only when it is this program and the
// very process that wrote the record, not one that reused its PID.
bool verifiedHolder(const runningInstanceInfo& rec) {
  // The range is checked before the cast to 32 bits: a recorded 4294967297 would otherwise turn
  // into process 1.
  if (rec.pid <= 0 || rec.pid > INT32_MAX || rec.start_time == 0) return false;
  auto pid = static_cast<std::uint32_t>(rec.pid);
  if (!platform::IsProcessAlive(pid)) return false;
  const std::string mine = exeName(platform::ProcessExecutable(static_cast<std::uint32_t>(::getpid())));
  // An unreadable own name must fail here, or two unreadable names would match as empty strings.
  if (mine.empty() || exeName(platform::ProcessExecutable(pid)) != mine) return false;
  return platform::ProcessStartTime(pid) == rec.start_time;
}

}  // namespace

runningInstanceInfo readRunningInstance(const std::string& data_dir) {
  runningInstanceInfo info;
  auto text = base::ReadFile(fs::path(data_dir) / kRunningInstance, 1 << 16);
  if (!text) return info;
  auto v = base::ParseJSON(*text);
  if (!v || !v->is_object()) return info;
  // A field that is absent or not an integer keeps its zero without spoiling the others. The
  // conversion follows the type of the target field.
  auto num = [&](const char* key, auto& out) {
    auto it = v->find(key);
    if (it != v->end() && it->is_number_integer()) out = it->template get<std::remove_reference_t<decltype(out)>>();
  };
  num("pid", info.pid);
  num("browser_pid", info.browser_pid);
  num("sequence", info.sequence);
  num("hwnd", info.hwnd);
  num("start_time", info.start_time);
  if (auto it = v->find("version"); it != v->end() && it->is_string()) info.version = it->get<std::string>();
  return info;
}

DesktopSession::DesktopSession(std::string data_dir, std::shared_ptr<platform::WindowSystem> windows)
    : dataDir_(std::move(data_dir)), windows_(std::move(windows)) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  ctx_ = ctx;
  cancel_ = cancel;
}

// Does not touch the window, the record or the profile's browsers; that is left to Close. It also
// runs after Close, so both groups get a second Stop.
DesktopSession::~DesktopSession() {
  cancel_();
  tasks_.Stop();
  tracking_.Stop();
}

std::string DesktopSession::profileDir() const { return (fs::path(dataDir_) / "desktop-profile").string(); }
std::string DesktopSession::windowStatePath() const { return (fs::path(dataDir_) / "window.json").string(); }

bool DesktopSession::startTask(std::function<void(std::stop_token)> fn) { return tasks_.Start(std::move(fn)); }

base::Result<DesktopSession::Acquired> DesktopSession::acquireDesktop(const std::string& data_dir,
                                                                      const DesktopBuild& build) {
  auto windows = platform::NewProcessWindowSystem();
  auto lock = platform::InstanceLock::Open(data_dir);
  if (!lock) return base::Fail(base::Wrap(lock.error(), "reservar instancia de escritorio"));

  // Call only with the lock held, and once, since it moves the lock into the session. Old browsers
  // are closed before the new record is written, because closing them reads the previous record's
  // window and browser.
  auto claim = [&]() -> Acquired {
    closeDesktopProfileBrowsers(data_dir, build.update_restart, *windows);
    auto s = std::make_shared<DesktopSession>(data_dir, windows);
    s->lock_ = std::move(*lock);
    s->build_ = build;
    s->writeRunningInstance(0, 0);
    return Acquired{s, true};
  };
  if ((*lock)->TryLock()) return claim();

  const auto rec = readRunningInstance(data_dir);
  const auto self = static_cast<std::int64_t>(::getpid());
  bool replace = false;
  if (rec.pid != self) {
    // Both sequences must be known: build 7 replaces 5, but a recorded 0 gives no ground by
    // itself. A negative pid is raised to 0 so that the unsigned cast cannot make it some other
    // process.
    replace = build.update_restart || (build.sequence > 0 && rec.sequence > 0 && build.sequence > rec.sequence) ||
              !platform::IsProcessAlive(static_cast<std::uint32_t>(std::max<std::int64_t>(rec.pid, 0)));
  }
  if (replace) {
    closeDesktopProfileBrowsers(data_dir, build.update_restart, *windows);
    // Only the verified holder of this data folder is ended; any other
    // process, of this program or not, is left alone.
    if (verifiedHolder(rec)) {
      base::Log("Reemplazando instancia anterior de Quorvane (PID " + std::to_string(rec.pid) + ")");
      // It is asked to stop first, and given the time an orderly shutdown
      // (closing its database and its window) takes on a busy machine.
      platform::TerminateProcessByPID(static_cast<std::uint32_t>(rec.pid), kHolderStopWait);
    }
    // Tried even when no holder was verified, as the lock may still come free. If it does not, the
    // start falls through to signalling the holder.
    for (int i = 0; i < kReplaceTries; ++i) {
      std::this_thread::sleep_for(kReplaceWait);
      if ((*lock)->TryLock()) return claim();
    }
  }
  QV_TRY((*lock)->Signal());
  return Acquired{nullptr, false};
}

void DesktopSession::writeRunningInstance(WindowHandle hwnd, std::uint32_t browser_pid) {
  base::Json v = base::Json::object();
  v["pid"] = static_cast<std::int64_t>(::getpid());
  // A zero browser or window is left out and reads back as 0, so absent and zero mean the same.
  if (browser_pid != 0) v["browser_pid"] = browser_pid;
  v["sequence"] = build_.sequence;
  v["version"] = build_.version;
  if (hwnd != 0) v["hwnd"] = hwnd;
  v["start_time"] = ownStartTime();
  std::error_code ec;
  fs::create_directories(dataDir_, ec);
  // Without it a second start cannot hand over to this one and opens its
  // own window: worth a line in the log, not a failure.
  base::LogIfFailed(base::WriteFileAtomic(fs::path(dataDir_) / kRunningInstance, base::EncodeJSON(v), 0600),
                    "Registrando instancia activa");
}

std::vector<std::uint32_t> DesktopSession::findLockfileHolderPIDs() {
  return platform::ProfileLockHolders(profileDir());
}

void DesktopSession::closeDesktopProfileBrowsers(const std::string& data_dir, bool update_restart,
                                                 platform::WindowSystem& windows) {
  const std::string profile = (fs::path(data_dir) / "desktop-profile").string();
  std::error_code ec;
  if (!fs::is_directory(profile, ec) && !update_restart) return;
  auto holders = platform::ProfileLockHolders(profile);
  std::set<std::uint32_t> set(holders.begin(), holders.end());
  auto rec = readRunningInstance(data_dir);
  // The window is asked to close only while the recorded browser is alive and among the profile's
  // holders, so a stale record does not act on a reused PID.
  if (rec.browser_pid != 0 && platform::IsProcessAlive(rec.browser_pid) && set.contains(rec.browser_pid) &&
      rec.hwnd != 0)
    windows.PostClose(rec.hwnd);
  if (set.empty()) return;
  std::this_thread::sleep_for(250ms);
  // New holders are added to the first list, not put in its place: the lock may change hands
  // during the 250 ms, and the earlier processes must still be ended.
  for (auto pid : platform::ProfileLockHolders(profile)) set.insert(pid);
  for (auto pid : set) platform::TerminateProcessTree(pid);
  for (int i = 0; i < 15 && !platform::ProfileLockHolders(profile).empty(); ++i) std::this_thread::sleep_for(100ms);
  fs::remove(platform::ProfileLockPath(profile), ec);
}

void DesktopSession::CloseWindow() {
  if (auto h = lastHwnd_.load(); h != 0) windows_->PostClose(h);
  if (auto pid = browserPID_.load(); pid != 0) {
    // Gives the browser a moment to close by itself before its process tree is ended.
    std::this_thread::sleep_for(150ms);
    platform::TerminateProcessTree(pid);
  }
  closeDesktopProfileBrowsers(dataDir_, false, *windows_);
}

void DesktopSession::Close() {
  // The exchange lets one caller do the teardown; a second returns at once, perhaps before the
  // first has finished.
  if (closed_.exchange(true)) return;
  CloseWindow();
  cancel_();
  tracking_.Stop();
  tasks_.Stop();
  std::error_code ec;
  // Without the lock the record may belong to another instance. It is removed while the lock is
  // still held, or a new holder's fresh record could be deleted here.
  if (lock_) fs::remove(fs::path(dataDir_) / kRunningInstance, ec);
  lock_.reset();
}

}  // namespace qv::app
