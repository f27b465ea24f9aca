#pragma once
// The detraction route group: the SPOT catalogue, the evaluation of the
// recorded purchases proposal and the bank's deposit batch file.

#include <memory>

#include "api/route_group.h"
#include "net/server.h"

namespace qv::company {
class Store;
}

namespace qv::detracciones {

// What the detraction routes use of their workspace: the company store (the
// selected company, and the RUCs a batch may be generated for).
struct DetraccionesServices {
  std::shared_ptr<company::Store> companies;
};

api::RouteGroup DetraccionesRoutes();

void HandleDetraccionesCatalogos(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDetraccionesEvaluate(api::Server& s, const DetraccionesServices& d, net::ServerRequest& r,
                                net::ResponseWriter& w);
void HandleDetraccionesBatch(api::Server& s, const DetraccionesServices& d, net::ServerRequest& r,
                             net::ResponseWriter& w);

}  // namespace qv::detracciones
