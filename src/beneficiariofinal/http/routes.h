#pragma once
// The beneficial-owner route group: the filing obligation and the form
// 3800 file.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::beneficiariofinal {

api::RouteGroup BeneficiarioFinalRoutes();

void HandleBeneficiarioFinalEvaluate(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleBeneficiarioFinalExport(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::beneficiariofinal
