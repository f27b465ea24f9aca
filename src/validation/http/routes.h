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

// The process-wide services of the audits, shared by every workspace; an
// absent one leaves its audit working without it, as each audit says.
struct AuditServices {
  std::shared_ptr<exchangerate::Service> exchangeRates;
  std::shared_ptr<ssco::Service> ssco;
  // The voucher validity client (one per process: its pool and token cache
  // are shared).
  std::shared_ptr<cpe::Client> cpe;
  // The workspace's company store (the selected company the validity audit
  // asks for), filled when the group is composed.
  std::shared_ptr<company::Store> companies;
};

api::RouteGroup RegisterAuditRoutes(AuditServices services = {});

void HandleDetectCorrelativos(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDetectCuadre(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleValidateCPE(const std::shared_ptr<cpe::Client>& client, const std::shared_ptr<company::Store>& companies,
                       net::ServerRequest& r, net::ResponseWriter& w);
void HandleValidateTC(const std::shared_ptr<exchangerate::Service>& rates, net::ServerRequest& r,
                      net::ResponseWriter& w);
void HandleValidateSSCO(const std::shared_ptr<ssco::Service>& list, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRefreshSSCO(const std::shared_ptr<ssco::Service>& list, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::validation
