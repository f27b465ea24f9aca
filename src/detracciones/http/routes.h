#pragma once
// The detraction route group: the SPOT catalogue, the evaluation of the
// recorded purchases proposal and the bank's deposit batch file.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::detracciones {

api::RouteGroup DetraccionesRoutes();

void HandleDetraccionesCatalogos(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDetraccionesEvaluate(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDetraccionesBatch(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::detracciones
