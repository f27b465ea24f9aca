#pragma once
// The dispatch-guide route group: guide search and one guide's XML, for
// the workspace's active company with its own SUNAT token.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::gre {

api::RouteGroup GreRoutes();

void HandleGreSearch(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleGreDownloadXml(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::gre
