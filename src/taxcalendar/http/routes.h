#pragma once
// The route group of the due-date schedule: the refresh of a year's official
// schedule and of the good-taxpayer register from SUNAT.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::taxcalendar {

api::RouteGroup TaxCalendarRoutes();

void HandleTaxCalendarRefresh(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::taxcalendar
