#pragma once
// The beneficial-owner route group: the filing obligation and the form
// 3800 file.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::api {

RouteGroup BeneficiarioFinalRoutes();

void HandleBeneficiarioFinalEvaluate(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleBeneficiarioFinalExport(Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::api
