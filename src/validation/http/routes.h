#pragma once
// The route group of the register audits over the rows the page posts:
// numbering gaps of the sales register, totals of either register, the
// validity of each voucher at SUNAT, exchange rates against SUNAT's
// official rates, and suppliers against SUNAT's SSCO list.

#include <memory>

#include "api/route_group.h"
#include "net/server.h"

namespace qv::company {
class Store;
}
namespace qv::exchangerate {
class Service;
}
namespace qv::cpe {
class Client;
}
namespace qv::ssco {
class Service;
}

namespace qv::validation {

// The audits take, when the group is composed, the process-wide exchange
// rates (absent when start-up could not prepare them: the rate audit then
// finds none), SSCO list and voucher validity client, and the workspace's
// company store (the selected company the validity audit asks for).
api::RouteGroup RegisterAuditRoutes();

void HandleDetectCorrelativos(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
struct SavedDrafts;
// Without saved drafts a request that names one is refused as unavailable.
void HandleDetectCuadre(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDetectCuadre(api::Server& s, const SavedDrafts& saved, net::ServerRequest& r, net::ResponseWriter& w);
void HandleValidateCPE(const std::shared_ptr<cpe::Client>& client, const std::shared_ptr<company::Store>& companies,
                       net::ServerRequest& r, net::ResponseWriter& w);
// saved: where a request that names a saved draft finds its rows.
void HandleValidateTC(const std::shared_ptr<exchangerate::Service>& rates, net::ServerRequest& r,
                      net::ResponseWriter& w, const SavedDrafts& saved);
void HandleValidateSSCO(const std::shared_ptr<ssco::Service>& list, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRefreshSSCO(const std::shared_ptr<ssco::Service>& list, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::validation
