#pragma once
// The import-declaration search's route group.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::importaciones {

api::RouteGroup ImportacionesRoutes();

void HandleImportacionesSearch(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::importaciones
