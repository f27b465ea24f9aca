#pragma once
// The route group of accounts and the workspace: the desktop's session
// endpoints, the runtime mode, external links, usage events and support
// reports, workspace snapshots, saved views and sync.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::api {

RouteGroup AccountRoutes();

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
