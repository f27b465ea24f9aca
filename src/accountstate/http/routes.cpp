#include "accountstate/http/account_routes.h"
#include "api/handler_kit.h"
#include "api/session_bodies.h"

namespace qv::accountstate {

using namespace api::kit;
using api::kSessionBodyLimit;

RouteGroup AccountRoutes() {
  return {"cuentas", [](Server& s) {
            return std::vector<Route>{
                {"/api/session", Bind(s, HandleSession), Guard::kPublic},
                {"/api/session/login", Bind(s, HandleSessionLogin), Guard::kPublic, kSessionBodyLimit},
                {"/api/session/register", Bind(s, HandleSessionRegister), Guard::kPublic, kSessionBodyLimit},
                {"/api/session/logout", Bind(s, HandleSessionLogout), Guard::kPublic},
                {"/api/app/open-external", Bind(s, HandleOpenExternalURL), Guard::kSession, kOpenExternalBodyLimit},
                {"/api/workspace/mode", Bind(s, HandleAppRuntimeMode), Guard::kPublic},
                {"/api/app/mode", Bind(s, HandleAppRuntimeMode), Guard::kPublic},
                {"/api/workspace/snapshots", Bind(s, HandleWorkspaceSnapshots), Guard::kSession, kWorkspaceBodyLimit},
                {"/api/workspace/views", Bind(s, HandleWorkspaceViews), Guard::kSession, kWorkspaceBodyLimit},
                {"/api/workspace/sync", Bind(s, HandleWorkspaceSyncNow), Guard::kSession},
                {"/api/mvp/telemetry", Bind(s, HandleMVPTelemetry), Guard::kPublic, kTelemetryBodyLimit},
                {"/api/mvp/analytics", Bind(s, HandleMVPAnalytics), Guard::kSession},
                {"/api/support/reports", Bind(s, HandleSupportReports), Guard::kSession, kSupportBodyLimit},
            };
          }};
}

}  // namespace qv::accountstate
