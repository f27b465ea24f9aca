#pragma once
// The tax calculator's route group: its catalogues and one liquidation.

#include <memory>

#include "api/route_group.h"
#include "net/server.h"

namespace qv::company {
class Store;
}

namespace qv::taxcalc {

// What the calculator's routes use of their workspace: the company store,
// whose active company's regime picks the sanction table.
struct TaxCalcServices {
  std::shared_ptr<company::Store> companies;
};

api::RouteGroup TaxCalcRoutes();

void HandleTaxCalcCatalogos(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
// The tax figures the page computes and checks with (IGV rates, the
// reference UIT, the detraction and bank-payment thresholds).
void HandleTaxCalcParametros(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleTaxCalcCalculate(api::Server& s, const TaxCalcServices& d, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::taxcalc
