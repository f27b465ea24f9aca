#pragma once
// The fee-receipt route group: SOL search, filed-file check, ZIP, concepts,
// list import, import template and report workbook.

#include <chrono>
#include <string>
#include <string_view>

#include "api/route_group.h"
#include "base/error.h"
#include "net/server.h"

namespace qv::api {

RouteGroup RxhRoutes();

void HandleRxhSearch(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRxhCheckExisting(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRxhDownloadZip(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRxhConcepts(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRxhImport(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRxhTemplate(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRxhExportExcel(Server& s, net::ServerRequest& r, net::ResponseWriter& w);

// The first and last day of a search: both dates (YYYY-MM-DD, at most 370
// days apart) or the month of the period (else of today), ending today when
// today falls inside it.
struct RxHDateRange {
  std::chrono::sys_days from, to;
};
base::Result<RxHDateRange> resolveRxHDateRange(std::string_view periodo, std::string_view inicio,
                                               std::string_view fin, std::chrono::sys_days today);

}  // namespace qv::api
