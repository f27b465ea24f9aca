#pragma once
// The fee-receipt route group: SOL search, filed-file check, ZIP, concepts,
// list import, import template and report workbook.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/route_group.h"
#include "base/error.h"
#include "net/server.h"
#include "rxh/sol_client.h"

namespace qv::auth {
class TokenService;
}
namespace qv::company {
class Store;
}
namespace qv::engine {
class DownloadEngine;
}
namespace qv::filemanager {
class FileManager;
}

namespace qv::rxh {

// What the fee-receipt routes use of their workspace: the SOL credentials
// of the active company (token service, then company store), the file store
// the receipts are filed in and the engine that downloads missing ones, and
// where the SOL search signs in, from the settings.
struct RxhServices {
  std::shared_ptr<auth::TokenService> tokens;
  std::shared_ptr<company::Store> companies;
  std::shared_ptr<filemanager::FileManager> files;
  std::shared_ptr<engine::DownloadEngine> engine;
  rxh::SOLSettings sol;  // where the SOL search signs in
};

api::RouteGroup RxhRoutes();

void HandleRxhSearch(api::Server& s, const RxhServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRxhCheckExisting(api::Server& s, const RxhServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRxhDownloadZip(api::Server& s, const RxhServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRxhConcepts(api::Server& s, const RxhServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRxhImport(api::Server& s, const RxhServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRxhTemplate(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRxhExportExcel(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

// The first and last day of a search: both dates (YYYY-MM-DD, at most 370
// days apart) or the month of the period (else of today), ending today when
// today falls inside it.
struct RxHDateRange {
  std::chrono::sys_days from, to;
};
base::Result<RxHDateRange> resolveRxHDateRange(std::string_view periodo, std::string_view inicio, std::string_view fin,
                                               std::chrono::sys_days today);

}  // namespace qv::rxh
