#pragma once
// The inventory card's route group: the valuation of posted movements with
// both inventory books, saved as the account's "KARDEX" snapshot.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::api {

RouteGroup KardexRoutes();

void HandleKardexCalculate(Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::api
