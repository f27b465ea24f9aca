#pragma once
// The inventory card's route group: the valuation of posted movements with
// both inventory books, saved as the account's "KARDEX" snapshot.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::kardex {

api::RouteGroup KardexRoutes();

void HandleKardexCalculate(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::kardex
