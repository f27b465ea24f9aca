#pragma once
// The route group of the register audits over the rows the page posts:
// numbering gaps of the sales register, totals of either register, and the
// validity of each voucher at SUNAT.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::api {

RouteGroup RegisterAuditRoutes();

void HandleDetectCorrelativos(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDetectCuadre(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleValidateCPE(Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::api
