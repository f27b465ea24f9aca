#pragma once
// The route group of accounts and the workspace: the desktop's session
// endpoints, the runtime mode, external links, usage events and support
// reports, workspace snapshots, saved views and sync.

#include <cstddef>

#include "api/route_group.h"
#include "net/server.h"

namespace qv::api {

RouteGroup AccountRoutes();

// The largest bodies the account and workspace routes read.
inline constexpr std::size_t kOpenExternalBodyLimit = 8 * 1024;
inline constexpr std::size_t kSupportBodyLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kTelemetryBodyLimit = 16 * 1024;
inline constexpr std::size_t kWorkspaceBodyLimit = 8u << 20;

void HandleSession(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSessionLogin(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSessionRegister(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSessionLogout(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleAppRuntimeMode(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleOpenExternalURL(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleMVPTelemetry(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleMVPAnalytics(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSupportReports(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleWorkspaceSnapshots(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleWorkspaceViews(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleWorkspaceSyncNow(Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::api
