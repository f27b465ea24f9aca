#pragma once
// The RUC and DNI lookup's route group. A RUC the lookup service cannot
// give falls back to the workspace's good-taxpayer register and then to the
// requesting account's own companies.

#include <memory>

#include "api/route_group.h"
#include "consultaruc/consultaruc.h"
#include "net/server.h"

namespace qv::buencontribuyente {
class Registers;
class WorkspaceRegister;
}  // namespace qv::buencontribuyente
namespace qv::company {
class Store;
}

namespace qv::consultaruc {

// What the lookup uses, taken when the group is composed: the lookup
// service's address and token from the settings (a new client per
// request), the process's good-taxpayer registers and the workspace's
// company store, the last place a RUC's name is looked for.
struct ConsultaServices {
  std::shared_ptr<buencontribuyente::Registers> registers;
  consultaruc::ServiceOptions lookup;
  std::shared_ptr<company::Store> companies;
};

// lookup: the client's limits and cache; its address and token are the
// settings'.
api::RouteGroup ConsultaDocumentoRoutes(consultaruc::ServiceOptions lookup = {});

void HandleConsultaDocumento(api::Server& s, buencontribuyente::WorkspaceRegister& reg, const ConsultaServices& o,
                             net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::consultaruc
