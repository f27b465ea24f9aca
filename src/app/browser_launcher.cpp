// Starts the interface in a browser in application mode with a private
// profile in the data folder, tells a normal start from one handed over to
// a browser already running on that profile, and falls back to the default
// browser when none can be started.

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/desktop_session.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/mutex.h"
#include "platform/process.h"

namespace qv::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reports a browser's unclean end; a wait cut short by the session's
// close reports nothing.
void logBrowserEnd(const base::Status& st, const std::stop_token& stop) {
  if (!st && !stop.stop_requested()) base::Log("Ventana de Quorvane: " + st.error().message());
}

// Reaps a browser that started normally and reports an unclean end.
void watchBrowser(DesktopSession& s, pid_t pid) {
  s.startTask([pid](std::stop_token stop) { logBrowserEnd(platform::WaitForExit(pid, stop), stop); });
}

// How the first moments of a started browser went: its end, if it came
// before the launcher stopped waiting; after that, the waiting task
// reports it itself.
struct EarlyEnd {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<base::Status> ended QV_GUARDED_BY(mu);
  bool abandoned QV_GUARDED_BY(mu) = false;
};

// One start with the delegation test and one retry.
base::Result<std::uint32_t> launchDesktopBrowser(const std::shared_ptr<DesktopSession>& s, const std::string& browser,
                                                 const std::function<std::string()>& launch_target) {
  ensureDesktopProfileLightPreferences(s->profileDir());
  const auto args = desktopBrowserArguments(*s, launch_target());
  auto pid = platform::StartProcess(browser, args);
  if (!pid) return base::Fail(pid.error());

  auto early = std::make_shared<EarlyEnd>();
  s->startTask([pid = *pid, early](std::stop_token stop) {
    base::Status st = platform::WaitForExit(pid, stop);
    base::MutexLock lk(early->mu);
    if (early->abandoned) {
      lk.Unlock();
      return logBrowserEnd(st, stop);
    }
    early->ended = std::move(st);
    early->cv.NotifyAll();
  });
  base::Status first;
  {
    EarlyEnd& e = *early;
    base::MutexLock lk(e.mu);
    if (!e.cv.WaitFor(e.mu, 120ms, [&]() QV_REQUIRES(e.mu) { return e.ended.has_value(); })) {
      e.abandoned = true;
      return static_cast<std::uint32_t>(*pid);
    }
    first = *e.ended;
  }

  if (auto delegated = s->WaitForDelegatedWindow(900ms); delegated != 0) {
    base::Log("Navegador delegó a instancia activa (PID " + std::to_string(delegated) + "); usando ventana única.");
    return delegated;
  }
  base::Log("Navegador inicial cerró sin ventana activa (" + (first ? std::string("<nil>") : first.error().message()) +
            "); reintentando una vez...");
  auto again = platform::StartProcess(browser, args);
  if (!again) return base::Fail(base::ErrorKind::kInternal, "fallo al reintentar navegador");
  watchBrowser(*s, *again);
  return static_cast<std::uint32_t>(*again);
}

}  // namespace

std::vector<std::string> desktopBrowserCandidates() {
  static const char* kNames[] = {"microsoft-edge", "microsoft-edge-stable", "google-chrome", "google-chrome-stable",
                                 "chromium",       "chromium-browser"};
  std::vector<std::string> out;
  for (const char* n : kNames) {
    std::string p = platform::FindOnPath(n);
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::vector<std::string> desktopBrowserArguments(DesktopSession& s, const std::string& target) {
  auto [size, position] = s.windowArguments();
  return {"--app=" + target,
          size,
          position,
          "--user-data-dir=" + s.profileDir(),
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-background-mode",
          "--disable-extensions",
          "--disable-component-extensions-with-background-pages",
          "--disable-sync",
          "--disable-translate",
          "--disable-background-networking",
          "--disable-renderer-backgrounding",
          "--enable-gpu-rasterization",
          "--enable-zero-copy",
          "--disable-features=DarkMode,WebContentsForceDark,CalculateNativeWinOcclusion,msEdgeSidebarV2,msHubApps,"
          "msUndersideButton,OptimizationHints,Translate"};
}

void ensureDesktopProfileLightPreferences(const std::string& profile_dir) {
  const fs::path dir = fs::path(profile_dir) / "Default";
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (fs::path p = dir; !ec && p != fs::path(profile_dir).parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0700);
  const fs::path file = dir / "Preferences";
  base::Json prefs = base::Json::object();
  if (auto text = base::ReadFile(file); text) {
    if (auto v = base::ParseJSON(*text); v && v->is_object()) prefs = std::move(*v);
  }
  base::Json browser = base::Json::object();
  if (auto it = prefs.find("browser"); it != prefs.end() && it->is_object()) browser = *it;
  base::Json theme = base::Json::object();
  if (auto it = browser.find("theme"); it != browser.end() && it->is_object()) theme = *it;
  theme["color_scheme2"] = 1;
  browser["theme"] = theme;
  prefs["browser"] = browser;
  // The browser keeps its own file; written in place, as it expects, but
  // never left half-written.
  // Without it the window only opens in the browser's own colours.
  base::LogIfFailed(base::WriteFileAtomic(file, base::EncodeJSON(prefs), 0600), "Preferencias de la ventana");
}

void openDesktopApp(const std::shared_ptr<DesktopSession>& s, std::function<std::string()> launch_target,
                    std::function<base::Status(const std::string&)> open_default) {
  for (const auto& browser : desktopBrowserCandidates()) {
    auto pid = launchDesktopBrowser(s, browser, launch_target);
    if (!pid) continue;
    std::weak_ptr<DesktopSession> weak = s;
    s->track(*pid, [weak, browser, launch_target]() -> base::Result<std::uint32_t> {
      auto session = weak.lock();
      if (!session) return base::Fail(base::ErrorKind::kCanceled, "ventana cerrada");
      return launchDesktopBrowser(session, browser, launch_target);
    });
    return;
  }
  if (auto st = open_default(launch_target()); !st) base::Log("No se pudo abrir el navegador: " + st.error().message());
}

}  // namespace qv::app
