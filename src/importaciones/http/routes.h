#pragma once
// The import-declaration search's route group.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::api {

RouteGroup ImportacionesRoutes();

void HandleImportacionesSearch(Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::api
