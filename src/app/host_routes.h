#pragma once
// The host's own routes that keep the desktop process alive or end it on
// the page's behalf.

#include <chrono>

#include "api/route_group.h"
#include "app/watchdog.h"
#include "net/server.h"

namespace qv::app {

class HostRoutes {
 public:
  // started_by_installer: the update-health flag was given; such a start
  // ignores shutdown requests during its first 15 seconds.
  HostRoutes(IdleWatchdog& watchdog, bool started_by_installer)
      : watchdog_(watchdog), started_by_installer_(started_by_installer), start_(std::chrono::steady_clock::now()) {}

  // The heartbeat and shutdown routes (no session: the page's window and
  // the installer call them); the object outlives the route table.
  api::RouteGroup Group();

  void HandleHeartbeat(net::ServerRequest& r, net::ResponseWriter& w);
  void HandleShutdown(net::ServerRequest& r, net::ResponseWriter& w);

 private:
  IdleWatchdog& watchdog_;
  bool started_by_installer_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace qv::app
