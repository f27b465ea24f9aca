#pragma once
// The route group of accounts and the workspace: the desktop's session
// endpoints, the runtime mode, external links, usage events and support
// reports, workspace snapshots, saved views and sync.

#include <cstddef>

#include "api/route_group.h"
#include "net/server.h"

namespace qv::accountstate {

api::RouteGroup AccountRoutes();

// The largest bodies the account and workspace routes read.
inline constexpr std::size_t kOpenExternalBodyLimit = 8 * 1024;
inline constexpr std::size_t kSupportBodyLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kTelemetryBodyLimit = 16 * 1024;
inline constexpr std::size_t kWorkspaceBodyLimit = 8u << 20;

void HandleSession(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSessionLogin(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSessionRegister(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSessionLogout(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleAppRuntimeMode(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleOpenExternalURL(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleMVPTelemetry(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleMVPAnalytics(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSupportReports(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleWorkspaceSnapshots(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleWorkspaceViews(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleWorkspaceSyncNow(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::accountstate
