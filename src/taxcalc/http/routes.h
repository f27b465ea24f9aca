#pragma once
// The tax calculator's route group: its catalogues and one liquidation.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::taxcalc {

api::RouteGroup TaxCalcRoutes();

void HandleTaxCalcCatalogos(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleTaxCalcCalculate(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::taxcalc
