/*
 * Builds the route table for accounts and the workspace. When the group is set up, its function
 * gathers the needed services into one AccountServices, checks that the required ones are present,
 * and binds that set to the handlers. Each route carries a guard and, where a body limit applies,
 * its size. The postgresConfigured flag is copied at that moment, so a later change of the setting
 * needs the routes built again.
 */
#include "accountstate/http/account_routes.h"
#include "api/handler_kit.h"
#include "api/server.h"
#include "api/session_bodies.h"

namespace qv::accountstate {

using namespace api::kit;
using api::kSessionBodyLimit;

RouteGroup AccountRoutes() {
  return {
      "cuentas", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
        const AccountServices d{.accounts = svc.accountMgr,
                                .store = svc.companyStore,
                                .sessions = svc.sessionMgr,
                                .telemetry = svc.telemetry,
                                .postgresConfigured = svc.Shared.settings.postgresConfigured,
                                .services = &svc};
        // Must come before the routes are made: registration dereferences the store and sign-out
        // the account manager without checking them for null.
        QV_TRY(api::Require({{"accountMgr", d.accounts}, {"companyStore", d.store}, {"sessionMgr", d.sessions}}));
        // The status, sign-in and registration routes are public because a page has no session
        // before it calls them.
        return std::vector<Route>{
            {"/api/session", Bind(s, d, HandleSession), Guard::kPublic},
            {"/api/session/login", Bind(s, d, HandleSessionLogin), Guard::kPublic, kSessionBodyLimit},
            {"/api/session/register", Bind(s, d, HandleSessionRegister), Guard::kPublic, kSessionBodyLimit},
            {"/api/session/logout", Bind(s, d, HandleSessionLogout), Guard::kPublic},
            {"/api/app/open-external", Bind(s, HandleOpenExternalURL), Guard::kSession, kOpenExternalBodyLimit},
            {"/api/workspace/mode", Bind(s, d, HandleAppRuntimeMode), Guard::kPublic},
            {"/api/app/mode", Bind(s, d, HandleAppRuntimeMode), Guard::kPublic},
            {"/api/workspace/snapshots", Bind(s, d, HandleWorkspaceSnapshots), Guard::kSession, kWorkspaceBodyLimit},
            {"/api/workspace/views", Bind(s, d, HandleWorkspaceViews), Guard::kSession, kWorkspaceBodyLimit},
            {"/api/workspace/sync", Bind(s, d, HandleWorkspaceSyncNow), Guard::kSession},
            {"/api/workspace/sync/status", Bind(s, d, HandleWorkspaceSyncStatus), Guard::kSession},
            {"/api/workspace/sync/report", Bind(s, d, HandleWorkspaceSyncReport), Guard::kSession},
            {"/api/mvp/telemetry", Bind(s, d, HandleMVPTelemetry), Guard::kPublic, kTelemetryBodyLimit},
            {"/api/mvp/analytics", Bind(s, d, HandleMVPAnalytics), Guard::kSession},
            {"/api/support/reports", Bind(s, d, HandleSupportReports), Guard::kSession, kSupportBodyLimit},
        };
      }};
}

}  // namespace qv::accountstate
