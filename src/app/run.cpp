#include "app/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "accountstate/account_manager.h"
#include "api/desktop_trust.h"
#include "api/route_group.h"
#include "api/routes/api_routes.h"
#include "api/security.h"
#include "api/server.h"
#include "app/account_services.h"
#include "app/desktop_session.h"
#include "app/flags.h"
#include "app/host_routes.h"
#include "app/paths.h"
#include "app/static_files.h"
#include "app/watchdog.h"
#include "app/wiring.h"
#include "base/context.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "central/central_client.h"
#include "company/store.h"
#include "engine/download_engine.h"
#include "net/http_client.h"
#include "net/server.h"
#include "platform/desktop.h"
#include "taxcalendar/calendar.h"
#include "updater/updater.h"
#include "workspace/multitenant.h"
#include "workspace/path_mask.h"

#ifndef QV_VERSION
#define QV_VERSION "dev"
#endif
#ifndef QV_BUILD_TIME
#define QV_BUILD_TIME ""
#endif

namespace qv::app {

namespace fs = std::filesystem;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(420);
// Every request body, whatever its path: above the largest route limit
// (a SIRE draft with a whole register, 64 MiB), so routes without one stay
// bounded.
constexpr size_t kMaxRequestBody = 65u << 20;
// Request bodies held at once across every request: four of the largest,
// so memory follows this bound and not the number of open connections.
constexpr size_t kMaxBodiesInFlight = 256u << 20;
constexpr int kServerModeWorkers = 512;
// Download progress streams open at once, on workers of their own: one per
// browser following a batch (at most four per session).
constexpr int kServerModeStreams = 256;

// The application context: cancelled by SIGINT/SIGTERM or by stopApp.
class AppContext {
 public:
  AppContext() {
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    ctx_ = ctx;
    cancel_ = cancel;
  }
  const base::Context& ctx() const { return ctx_; }
  void Stop() { cancel_(); }

 private:
  base::Context ctx_;
  base::Context::CancelFunc cancel_;
};

// Waits for the interrupt and termination signals on a thread of its own;
// every other thread has them blocked.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> on_signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A raw thread on purpose: it must exist before any other so that only
    // it waits for the signals, and it lives exactly as long as Run.
    thread_ = std::jthread([set, on_signal = std::move(on_signal)](std::stop_token st) {
      while (!st.stop_requested()) {
        timespec ts{0, 200'000'000};
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM) on_signal();  // later signals are swallowed
      }
    });
  }

 private:
  std::jthread thread_;
};

int Fatal(const std::string& message) {
  base::Log(message);
  return 1;
}

std::string ChooseDownloads(const Options& o, const std::string& data_dir) {
  if (!o.downloads.empty()) return o.downloads;
  std::error_code ec;
  if (fs::is_directory("downloads", ec)) return "./downloads";
  return (fs::path(data_dir) / "downloads").string();
}

std::string Absolute(const std::string& p, bool& ok) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  ok = !ec;
  return ok ? abs.lexically_normal().string() : p;
}

std::vector<std::string> RestartArgs(const Options& o, const std::string& data, const std::string& downloads) {
  std::vector<std::string> a = {"--port", std::to_string(o.port), "--data", data, "--downloads", downloads};
  if (o.no_browser) a.push_back("--no-browser");
  if (o.no_watchdog) a.push_back("--no-watchdog");
  if (o.no_auto_update) a.push_back("--no-auto-update");
  if (!o.license_server.empty()) {
    a.push_back("--license-server");
    a.push_back(o.license_server);
  }
  return a;
}

// Desktop listener: the preferred port, the next 24, then a system port.
base::Status createListener(net::HttpServer& server, long long port, int& bound) {
  base::Status last = base::Fail(base::ErrorKind::kInternal, "sin puertos");
  for (long long p = port; p <= port + 24; ++p) {
    last = server.Bind("127.0.0.1", static_cast<int>(p));
    if (last) {
      bound = server.Port();
      return last;
    }
  }
  last = server.Bind("127.0.0.1", 0);
  if (last) bound = server.Port();
  return last;
}

// Writes the private page (0600) that sends the browser to the launch URL.
base::Result<std::string> writeLaunchPage(const std::string& data_dir, const std::string& url) {
  fs::path page = fs::path(data_dir) / "abrir-quorvane.html";
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0; url=" +
      url +
      "\">"
      "<title>Quorvane</title></head><body><p><a href=\"" +
      url + "\">Abrir Quorvane</a></p></body></html>\n";
  QV_TRY(base::WriteFileAtomic(page, html, 0600));
  return page.string();
}

bool hasDisplay() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display && *display) || (wayland && *wayland);
}

// "--update-health" and "-update-health" as whole arguments mark the restart
// of an update; a value after "=" does not count.
DesktopBuild desktopBuild(const std::vector<std::string>& args, const std::string& build_sequence) {
  DesktopBuild b;
  char* end = nullptr;
  errno = 0;
  long long seq = std::strtoll(build_sequence.c_str(), &end, 10);
  b.sequence = (errno == 0 && end && *end == '\0' && !build_sequence.empty() && seq > 0) ? seq : 0;
  b.version = QV_VERSION;
  for (const auto& a : args) b.update_restart = b.update_restart || a == "--update-health" || a == "-update-health";
  return b;
}

std::string JoinHostPort(const std::string& host, long long port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The update-installer form: installs the update and runs nothing else.
int applyUpdate(const std::string& update_dir, const updater::BuildSettings& settings) {
  platform::HideConsoleWindow();
  auto outcome = updater::Apply(update_dir, settings);
  updater::WriteApplyResult(update_dir, outcome);
  if (!outcome) {
    std::fprintf(stderr, "%s\n", outcome.error().message().c_str());
    return 1;
  }
  return 0;
}

// Start-up steps answer the exit code when the process ends there.
using Exit = std::optional<int>;

Exit parseOptions(const std::vector<std::string>& args, Options& opts) {
  const std::string default_data = defaultDataDir();
  auto parsed = ParseFlags(args, default_data);
  if (!parsed && parsed.error().Is(ErrHelp())) {
    std::fputs(UsageText(default_data).c_str(), stderr);
    return 0;
  }
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().message().c_str(), UsageText(default_data).c_str());
    return 2;
  }
  opts = *parsed;
  if (opts.server_mode) {
    opts.no_browser = true;
    opts.no_watchdog = true;
    opts.no_auto_update = true;
  }
  return std::nullopt;
}

Exit prepareFolders(const Options& opts, std::string& data_dir, std::string& downloads_dir) {
  bool ok = true;
  data_dir = Absolute(opts.data, ok);
  if (!ok) return Fatal("no se pudo resolver el directorio de datos: " + opts.data);
  downloads_dir = Absolute(ChooseDownloads(opts, data_dir), ok);
  // The downloads folder usually lies inside the data folder, and creating
  // it first would leave a new data folder readable by others: a data
  // folder this start creates ends up private (0700) either way.
  std::error_code exists_ec;
  const bool data_existed = fs::exists(data_dir, exists_ec);
  if (auto err = MkdirAll(downloads_dir, 0755); !err.empty()) return Fatal(err);
  if (auto err = MkdirAll(data_dir, 0700); !err.empty()) return Fatal("Error creando directorio de datos: " + err);
  if (!data_existed) ::chmod(data_dir.c_str(), 0700);
  return std::nullopt;
}

Exit openLog(const std::string& data_dir, bool server_mode, std::FILE*& log_file) {
  std::string log_path = (fs::path(data_dir) / "app.log").string();
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd < 0) return Fatal("open " + log_path + ": " + ErrnoText(errno));
  log_file = ::fdopen(log_fd, "a");
  base::SetLogOutput(log_file, server_mode);
  return std::nullopt;
}

// The single desktop instance and its window; another instance already
// running ends this one.
Exit acquireDesktopSession(const std::vector<std::string>& args, const std::string& build_sequence,
                           const std::string& data_dir, const std::function<void()>& closeLog,
                           const std::function<void()>& stopApp, std::shared_ptr<DesktopSession>& desktop) {
  platform::HideConsoleWindow();
  auto acquired = DesktopSession::acquireDesktop(data_dir, desktopBuild(args, build_sequence));
  if (!acquired) return Fatal("Preparando ventana de Quorvane: " + acquired.error().message());
  if (!acquired->acquired) {
    closeLog();
    stopApp();
    return 0;
  }
  desktop = acquired->session;
  return std::nullopt;
}

struct HostInput {
  const Options& opts;
  IdleWatchdog& watchdog;
  const std::shared_ptr<DesktopSession>& desktop;
  const Wiring& wiring;
  const std::function<bool()>& batchRunning;
  const std::vector<std::string>& restartArgs;
  const std::function<void()>& stopApp;
  const base::Context& appCtx;
  base::TaskGroup& hostTasks;
};

std::shared_ptr<HostDeps> hostDependencies(const HostInput& in) {
  auto hostDeps = std::make_shared<HostDeps>();
  hostDeps->watchdog = &in.watchdog;
  hostDeps->started_by_installer = !in.opts.update_health.empty();
  hostDeps->desktop = in.desktop;
  hostDeps->updater = in.wiring.updater;
  hostDeps->backups = in.wiring.backupMgr;
  hostDeps->batchRunning = in.batchRunning;
  hostDeps->restartArgs = in.restartArgs;
  hostDeps->stopApp = in.stopApp;
  hostDeps->appCtx = in.appCtx;
  hostDeps->tasks = &in.hostTasks;
  return hostDeps;
}

// The subsystems' route groups, then the host's own.
Exit composeDesktopRoutes(api::Server& server, const std::vector<api::RouteGroup>& groups,
                          const std::shared_ptr<HostDeps>& hostDeps, net::Mux& mux) {
  std::vector<api::RouteGroup> desktop_groups = groups;
  desktop_groups.push_back(HostRouteGroup(hostDeps));
  if (auto st = api::ComposeRoutes(server, desktop_groups, mux); !st) return Fatal(st.error().message());
  return std::nullopt;
}

// The handler chain. Server mode: the account hub's place in front of the
// route table (the table itself until accounts are hosted). Desktop: only
// the page this process opened may use the API.
struct HandlerChain {
  std::shared_ptr<api::DesktopTrust> trust;
  std::shared_ptr<workspace::AccountHub> hub;
  net::Handler rootHandler;
};

Exit buildHandlerChain(const Options& opts, const Wiring& wiring, const std::string& data_dir,
                       const std::string& downloads_dir, const net::Handler& static_handler,
                       const std::vector<api::RouteGroup>& groups, const net::Handler& activityHandler,
                       HandlerChain& chain) {
  std::shared_ptr<api::DesktopTrust>& trust = chain.trust;
  if (!opts.server_mode) {
    auto t = api::DesktopTrust::New();
    if (!t) return Fatal("Preparando acceso de escritorio: " + t.error().message());
    trust = *t;
  }
  // Server mode: the account hub answers every path, giving each account
  // and guest device a Server of its own.
  std::shared_ptr<workspace::AccountHub>& hub = chain.hub;
  if (opts.server_mode) {
    auto proxies = net::TrustedProxies::Parse(opts.trusted_proxy);
    if (!proxies) return Fatal("--trusted-proxy: " + proxies.error().message());
    workspace::AccountHubOptions hubOpts{.routeGroups = groups, .trustedProxies = *proxies};
    hubOpts.tenantServices = [hosts = wiring.env.routes.hosts,
                              refusals = wiring.Refusals](const std::filesystem::path& folder) {
      return AccountServices(folder, false, hosts, refusals);
    };
    // No address when none was chosen: the tenants then keep the template's
    // compiled-in default as unconfigured, and sync nothing to it.
    hub =
        workspace::NewAccountHub(wiring.server, wiring.serverServices,
                                 wiring.accountMgr->ServerConfigured() ? wiring.accountMgr->ServerURL() : std::string(),
                                 downloads_dir, static_handler, std::move(hubOpts));
  }
  const api::FontHosts& fonts = wiring.env.fonts;
  chain.rootHandler =
      opts.server_mode
          ? api::SecurityHeaders(
                api::SameOriginForServerMode(workspace::PathMask(downloads_dir, data_dir).Wrap(hub->AsHandler())),
                fonts)
          : api::SecurityHeaders(trust->Launch(api::SameOrigin(trust->Guard(activityHandler))), fonts);
  return std::nullopt;
}

net::ServerLimits serverLimits(bool server_mode) {
  net::ServerLimits limits;
  limits.max_body_bytes = kMaxRequestBody;
  limits.max_bodies_in_flight = kMaxBodiesInFlight;
  // Server mode: a crowd of users, and the streams of those following a
  // batch on top.
  if (server_mode) {
    limits.threads = kServerModeWorkers;
    limits.max_streams = kServerModeStreams;
  }
  return limits;
}

Exit openListener(net::HttpServer& httpServer, const Options& opts, int& bound_port) {
  if (opts.server_mode) {
    std::string host(base::TrimSpace(opts.listen_host));
    std::string addr = JoinHostPort(host, opts.port);
    auto st = (opts.port < 0 || opts.port > 65535)
                  ? base::Status(base::Fail(base::ErrorKind::kInvalidInput,
                                            "listen tcp: address " + std::to_string(opts.port) + ": invalid port"))
                  : httpServer.Bind(host, static_cast<int>(opts.port));
    if (!st) return Fatal("Error abriendo puerto de modo servidor (" + addr + "): " + st.error().message());
    bound_port = httpServer.Port();
  } else {
    auto st = createListener(httpServer, opts.port, bound_port);
    if (!st) return Fatal("Error asignando puerto de red: " + st.error().message());
  }
  return std::nullopt;
}

void setDesktopHooks(api::Server& server, const Options& opts, int bound_port, const std::string& downloads_dir) {
  std::function<base::Status(const std::string&)> openBrowser;
  if (!opts.no_browser)
    openBrowser = [downloads_dir](const std::string& target) { return platform::OpenInBrowser(target, downloads_dir); };
  server.SetDesktopPlatformHooks(bound_port, openBrowser);
}

// The launch page, the address in the log and the window; false when the
// launch page cannot be written. The page is opened through a private
// launch page that carries the one-time token, so the token never reaches
// the log or a command line.
bool announce(const Options& opts, const std::string& data_dir, const std::string& downloads_dir,
              const std::string& appURL, const std::shared_ptr<api::DesktopTrust>& trust,
              const std::shared_ptr<DesktopSession>& desktop) {
  std::string launchPage;
  if (trust) {
    auto page = writeLaunchPage(data_dir, appURL + trust->LaunchURL());
    if (!page) {
      base::Log(page.error().message());
      return false;
    }
    launchPage = *page;
  }
  base::Log("Quorvane activo en " + appURL + " (Modo servidor web: " + (opts.server_mode ? "true" : "false") +
            ", Descargas: " + downloads_dir + ")");
  net::WarmUpTransport();
  if (opts.no_browser) return true;
  std::printf("Quorvane está listo en %s\nPara abrirlo, abra en su navegador: %s\n", appURL.c_str(),
              ("file://" + launchPage).c_str());
  std::fflush(stdout);
  if (!hasDisplay()) return true;
  // Every start of the browser gets a fresh one-time token: the page of
  // an earlier window has used its own.
  auto launchTarget = [trust, data_dir, appURL, launchPage]() -> std::string {
    if (auto token = trust->RenewLaunchToken(); token) {
      if (auto page = writeLaunchPage(data_dir, appURL + trust->LaunchURL()); !page)
        base::Log("Preparando ventana de Quorvane: " + page.error().message());
    }
    return "file://" + launchPage;
  };
  openDesktopApp(desktop, launchTarget, platform::OpenDefaultBrowser);
  return true;
}

// After serving: the services end in order.
void shutdownInOrder(Wiring& wiring, const std::shared_ptr<workspace::AccountHub>& hub, base::TaskGroup& hostTasks,
                     const std::function<void()>& stopApp, const std::shared_ptr<DesktopSession>& desktop) {
  stopApp();
  hostTasks.Stop();
  wiring.backupWorker.Stop();
  // Batches write the description cache: they end before the database.
  if (hub) hub->StopDownloads();
  wiring.downloadEngine->Shutdown();
  // Everything else that reads or writes the database ends before it closes.
  if (hub) hub->StopBackgroundTasks();
  wiring.server->StopBackgroundTasks();
  wiring.serverServices.Shared.taxCalendar->Shutdown();
  if (wiring.telemetry) wiring.telemetry->Stop();
  if (auto st = wiring.companyStore->Close(); !st) base::Log("Cerrando base de datos: " + st.error().message());
  if (desktop) desktop->Close();
}

}  // namespace

int Run(const std::vector<std::string>& args, const updater::BuildSettings& settings) {
  const std::string& build_sequence = settings.BuildSequence;
  if (args.size() == 2 && args[0] == "--apply-update") return applyUpdate(args[1], settings);

  // 1. Flags.
  Options opts;
  if (auto exit = parseOptions(args, opts)) return *exit;

  // 2. Signals into the application context. A file-size limit (ulimit -f)
  // must not end the process: ignored, a write past it fails with EFBIG and
  // takes the path of a full disk.
  ::signal(SIGXFSZ, SIG_IGN);
  AppContext app;
  auto stopApp = [&app] { app.Stop(); };
  SignalWatcher signals(stopApp);
  // The host's delayed work; it uses app, so it ends first.
  base::TaskGroup hostTasks;

  // 3. Folders.
  std::string data_dir, downloads_dir;
  if (auto exit = prepareFolders(opts, data_dir, downloads_dir)) return *exit;

  // 4. The log file.
  std::FILE* log_file = nullptr;
  if (auto exit = openLog(data_dir, opts.server_mode, log_file)) return *exit;
  auto closeLog = [&] {
    base::SetLogOutput(nullptr, false);
    if (log_file) std::fclose(log_file);
    log_file = nullptr;
  };

  // 5. The desktop session (single instance, window).
  std::shared_ptr<DesktopSession> desktop;
  if (!opts.no_browser) {
    if (auto exit = acquireDesktopSession(args, build_sequence, data_dir, closeLog, stopApp, desktop)) return *exit;
  }
  // A fatal failure from here on still releases the data folder in order.
  struct DesktopCloser {
    std::shared_ptr<DesktopSession>& s;
    ~DesktopCloser() {
      if (s) s->Close();
    }
  } desktopCloser{desktop};

  // 6. Arguments for a restart after an update.
  const auto restartArgs = RestartArgs(opts, data_dir, downloads_dir);

  // 7. Services.
  WiringInput wi{
      opts,          data_dir,
      downloads_dir, restartArgs,
      app.ctx(),     api::BuildInfo{QV_VERSION, QV_BUILD_TIME, "Quorvane", "Quorvane · De contadores para contadores"},
      settings};
  auto wired = WireServices(wi);
  if (!wired) return Fatal(wired.error().message());
  Wiring& wiring = **wired;
  if (wiring.handedOver) {
    // The helper installs the prepared update and starts the new version.
    closeLog();
    return 0;
  }
  auto server = wiring.server;
  auto upd = wiring.updater;
  auto engine = wiring.downloadEngine;
  std::function<bool()> batchRunning = [engine] { return engine->IsRunning(); };

  // 8. Routes.
  IdleWatchdog watchdog(opts.no_watchdog, batchRunning, stopApp);
  watchdog.resetShutdownTimer(IdleWatchdog::kIdle);
  auto hostDeps =
      hostDependencies({opts, watchdog, desktop, wiring, batchRunning, restartArgs, stopApp, app.ctx(), hostTasks});
  std::vector<api::RouteGroup> groups = api::ApiRouteGroups();
  net::Mux mux;
  if (auto exit = composeDesktopRoutes(*server, groups, hostDeps, mux)) return *exit;
  std::shared_ptr<StaticSource> static_source = resolveStaticDir(opts.static_dir);
  net::Handler static_handler = staticHandler(static_source);
  mux.Handle("/", static_handler);
  net::Handler routes = mux.AsHandler();
  net::Handler activityHandler = [&watchdog, routes](net::ServerRequest& r, net::ResponseWriter& w) {
    if (r.path != "/api/app/update/events") watchdog.resetShutdownTimer(IdleWatchdog::kIdle);
    routes(r, w);
  };

  // 9. The handler chain.
  HandlerChain chain;
  if (auto exit =
          buildHandlerChain(opts, wiring, data_dir, downloads_dir, static_handler, groups, activityHandler, chain))
    return *exit;
  const std::shared_ptr<api::DesktopTrust>& trust = chain.trust;
  const std::shared_ptr<workspace::AccountHub>& hub = chain.hub;

  // 10. Listener.
  net::HttpServer httpServer(chain.rootHandler, serverLimits(opts.server_mode));
  int bound_port = 0;
  if (auto exit = openListener(httpServer, opts, bound_port)) return *exit;

  // The daily backup waits for the listener: the first page never waits
  // for a copy of the database.
  StartBackups(wiring, app.ctx());

  // 11. Update health.
  if (auto st = upd->Acknowledge(opts.update_health, QV_VERSION); !st) return Fatal(st.error().message());

  // 12. The address, and the desktop hooks of the API server.
  std::string appURL = "http://" + std::string(base::TrimSpace(opts.listen_host)) + ":" + std::to_string(bound_port);
  if (!opts.server_mode) setDesktopHooks(*server, opts, bound_port, downloads_dir);
  // 13. The launch page, the address in the log and the window, while the
  // listener already serves: the first answer waits for none of them.
  std::atomic<bool> announceFailed{false};
  base::TaskGroup announcing;
  auto announceOrStop = [&] {
    if (!announce(opts, data_dir, downloads_dir, appURL, trust, desktop)) {
      announceFailed = true;
      stopApp();
    }
  };
  if (!announcing.Start([&](std::stop_token) { announceOrStop(); })) announceOrStop();

  // 14. Serve until the application context ends. Leaving Run early stops
  // the closing task, which ends the application context first.
  base::TaskGroup closing;
  const bool closingStarted = closing.Start([&](std::stop_token stop) {
    std::stop_callback onStop(stop, stopApp);
    app.ctx().SleepFor(std::chrono::hours(24 * 365 * 100));
    if (auto st = httpServer.Shutdown(kShutdownGrace); !st) base::Log("Cierre del servidor: " + st.error().message());
  });
  if (!closingStarted) return Fatal("Error iniciando servidor web: no se pudo crear el hilo de cierre");
  auto served = httpServer.Serve();
  if (!served && !app.ctx().Done()) return Fatal("Error iniciando servidor web: " + served.error().message());

  // 15. Shutdown in order.
  closing.Wait();
  if (announceFailed) {
    announcing.Stop();
    closeLog();
    return 1;
  }
  shutdownInOrder(wiring, hub, hostTasks, stopApp, desktop);
  closeLog();
  stopApp();
  return 0;
}

}  // namespace qv::app
