#pragma once
// The route group of the due-date schedule: the refresh of a year's official
// schedule and of the good-taxpayer register from SUNAT.

#include <memory>

#include "api/route_group.h"
#include "net/server.h"

namespace qv::taxcalendar {

class Service;

// Over the schedule every workspace shares.
api::RouteGroup TaxCalendarRoutes();

void HandleTaxCalendarRefresh(taxcalendar::Service& calendar, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::taxcalendar
