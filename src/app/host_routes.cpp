#include "app/host_routes.h"

namespace qv::app {

api::RouteGroup HostRoutes::Group() {
  return {"anfitrión", [this](api::Server&) {
            return std::vector<api::Route>{
                {"/api/heartbeat", [this](net::ServerRequest& r, net::ResponseWriter& w) { HandleHeartbeat(r, w); },
                 api::Guard::kPublic},
                {"/api/shutdown", [this](net::ServerRequest& r, net::ResponseWriter& w) { HandleShutdown(r, w); },
                 api::Guard::kPublic},
            };
          }};
}

void HostRoutes::HandleHeartbeat(net::ServerRequest&, net::ResponseWriter& w) {
  watchdog_.resetShutdownTimer(IdleWatchdog::kIdle);
  w.WriteHeader(200);
}

void HostRoutes::HandleShutdown(net::ServerRequest& r, net::ResponseWriter& w) {
  if (r.method != "POST") {
    w.WriteHeader(405);
    return;
  }
  bool grace_over = std::chrono::steady_clock::now() - start_ >= std::chrono::seconds(15);
  if (!started_by_installer_ || grace_over) watchdog_.resetShutdownTimer(std::chrono::seconds(3));
  w.WriteHeader(200);
}

}  // namespace qv::app
