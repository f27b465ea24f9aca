#pragma once
// The good-taxpayer register's route group: download the register from
// SUNAT, or tell whether a RUC is in it.

#include <memory>

#include "api/route_group.h"
#include "net/server.h"

namespace qv::buencontribuyente {
class Registers;
class WorkspaceRegister;
}  // namespace qv::buencontribuyente

namespace qv::buencontribuyente {

// Over the process's registers (GoodTaxpayers of the shared services).
api::RouteGroup BuenContribuyenteRoutes();

void HandleBuenContribuyenteCheck(buencontribuyente::WorkspaceRegister& reg, net::ServerRequest& r,
                                  net::ResponseWriter& w);

}  // namespace qv::buencontribuyente
