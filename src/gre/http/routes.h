#pragma once
// The dispatch-guide route group: guide search and one guide's XML, for
// the workspace's active company with its own SUNAT token.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::api {

RouteGroup GreRoutes();

void HandleGreSearch(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleGreDownloadXml(Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::api
