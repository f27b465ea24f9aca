// The route table of the JSON API: every path with its handler and whether
// it needs a session. Paths are exact (no trailing slash, no method, no
// wildcard); the table itself adds no logic. Each subsystem adds its rows
// here when its handlers exist.

#include <algorithm>
#include <string_view>

#include "api/server.h"

namespace qv::api {

namespace {

enum class Access { kPublic, kSession };

struct Route {
  std::string_view path;
  void (Server::*handler)(net::ServerRequest&, net::ResponseWriter&);
  Access access;
};

constexpr Route kRoutes[] = {
    // HTTP API core.
    {"/api/app/info", &Server::HandleAppInfo, Access::kPublic},
    {"/api/companies", &Server::HandleCompanies, Access::kSession},
    {"/api/companies/select", &Server::HandleCompanySelect, Access::kSession},
    {"/api/companies/token", &Server::HandleCompanyToken, Access::kSession},
    {"/api/companies/declaration-status", &Server::HandleCompanyDeclarationStatus, Access::kSession},
    {"/api/companies/exercises", &Server::HandleCompanyExercises, Access::kSession},
    {"/api/companies/delete", &Server::HandleCompanyDelete, Access::kSession},
    {"/api/companies/delete-multiple", &Server::HandleCompanyDeleteMultiple, Access::kSession},
    {"/api/tax-calendar/refresh", &Server::HandleTaxCalendarRefresh, Access::kSession},
    {"/api/auth/token", &Server::HandleAuthToken, Access::kSession},
    {"/api/auth/status", &Server::HandleAuthStatus, Access::kSession},

    // Accounts, tenants and workspace sync.
    {"/api/session", &Server::HandleSession, Access::kPublic},
    {"/api/session/login", &Server::HandleSessionLogin, Access::kPublic},
    {"/api/session/register", &Server::HandleSessionRegister, Access::kPublic},
    {"/api/session/logout", &Server::HandleSessionLogout, Access::kPublic},
    {"/api/app/open-external", &Server::HandleOpenExternalURL, Access::kSession},
    {"/api/workspace/mode", &Server::HandleAppRuntimeMode, Access::kPublic},
    {"/api/app/mode", &Server::HandleAppRuntimeMode, Access::kPublic},
    {"/api/workspace/snapshots", &Server::HandleWorkspaceSnapshots, Access::kSession},
    {"/api/workspace/views", &Server::HandleWorkspaceViews, Access::kSession},
    {"/api/workspace/sync", &Server::HandleWorkspaceSyncNow, Access::kSession},
    {"/api/mvp/telemetry", &Server::HandleMVPTelemetry, Access::kPublic},
    {"/api/mvp/analytics", &Server::HandleMVPAnalytics, Access::kSession},
    {"/api/support/reports", &Server::HandleSupportReports, Access::kSession},
};

// Registering a path twice on one table is a mistake, caught at build time.
consteval bool pathsAreDistinct() {
  for (size_t i = 0; i < std::size(kRoutes); ++i)
    for (size_t j = i + 1; j < std::size(kRoutes); ++j)
      if (kRoutes[i].path == kRoutes[j].path) return false;
  return true;
}
static_assert(pathsAreDistinct(), "a path appears twice in the route table");

consteval bool pathsAreExact() {
  for (const auto& r : kRoutes)
    if (!r.path.starts_with("/api/") || r.path.ends_with("/")) return false;
  return true;
}
static_assert(pathsAreExact(), "route paths are exact /api/ paths without a trailing slash");

}  // namespace

void Server::RegisterRoutes(net::Mux& mux) {
  for (const Route& route : kRoutes) {
    net::Handler h = [this, fn = route.handler](net::ServerRequest& r, net::ResponseWriter& w) { (this->*fn)(r, w); };
    if (route.access == Access::kSession) h = RequireSession(std::move(h));
    mux.Handle(std::string(route.path), std::move(h));
  }
}

}  // namespace qv::api
