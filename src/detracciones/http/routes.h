#pragma once
// The detraction route group: the SPOT catalogue, the evaluation of the
// recorded purchases proposal and the bank's deposit batch file.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::api {

RouteGroup DetraccionesRoutes();

void HandleDetraccionesCatalogos(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDetraccionesEvaluate(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDetraccionesBatch(Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::api
