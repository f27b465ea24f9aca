#pragma once
// The tax calculator's route group: its catalogues and one liquidation.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::api {

RouteGroup TaxCalcRoutes();

void HandleTaxCalcCatalogos(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleTaxCalcCalculate(Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::api
