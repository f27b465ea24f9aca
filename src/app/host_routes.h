#pragma once
// The host's own routes beside the API route table: heartbeat and shutdown
// (the page keeps the process alive or lets it end), the window actions,
// the self-updater's status, event stream, check and install, and the
// database backups. Each handler is a self-contained function over
// HostDeps, so the routes can be bound wherever the table is composed.
//
// Their JSON answers are "application/json" without a charset and their
// errors short plain texts, unlike the API envelope.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/route_group.h"
#include "app/watchdog.h"
#include "base/context.h"
#include "base/task_group.h"
#include "net/server.h"

namespace qv::backup {
class Manager;
}
namespace qv::updater {
class Manager;
}

namespace qv::app {

class DesktopSession;

struct HostDeps {
  IdleWatchdog* watchdog = nullptr;
  // The update-health flag was given: such a start ignores shutdown
  // requests during its first 15 seconds.
  bool started_by_installer = false;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::shared_ptr<DesktopSession> desktop;  // null with no-browser
  std::shared_ptr<updater::Manager> updater;
  std::shared_ptr<backup::Manager> backups;
  std::function<bool()> batchRunning;
  std::vector<std::string> restartArgs;
  std::function<void()> stopApp;
  base::Context appCtx;
  // Owns the delayed work of the routes (the restart after an install);
  // joined before what that work uses ends.
  base::TaskGroup* tasks = nullptr;
};

void HandleHeartbeat(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleShutdown(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleWindowAction(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleUpdateStatus(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleUpdateEvents(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleUpdateCheck(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleUpdateInstall(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleAppBackup(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleAppBackupDownload(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w);

// The nine routes: five public, four behind the session guard.
std::vector<api::Route> HostRoutes(std::shared_ptr<const HostDeps> deps);
api::RouteGroup HostRouteGroup(std::shared_ptr<const HostDeps> deps);

}  // namespace qv::app
