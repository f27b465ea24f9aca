#pragma once
// The route group of the due-date schedule: the refresh of a year's official
// schedule and of the good-taxpayer register from SUNAT.

#include <memory>

#include "api/route_group.h"
#include "net/server.h"

namespace qv::taxcalendar {

class Service;

// calendar: the schedule every workspace shares; absent: the refresh
// answers that it is not configured.
api::RouteGroup TaxCalendarRoutes(std::shared_ptr<taxcalendar::Service> calendar = nullptr);

void HandleTaxCalendarRefresh(taxcalendar::Service* calendar, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::taxcalendar
