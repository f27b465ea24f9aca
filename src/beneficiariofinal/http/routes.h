#pragma once
// The beneficial-owner route group: the filing obligation and the form
// 3800 file.

#include <memory>

#include "api/route_group.h"
#include "net/server.h"

namespace qv::company {
class Store;
}

namespace qv::beneficiariofinal {

// What the beneficial-owner routes use of their workspace: the company
// store, which holds the RUCs a file may be exported for.
struct BeneficiarioFinalServices {
  std::shared_ptr<company::Store> companies;
};

api::RouteGroup BeneficiarioFinalRoutes();

void HandleBeneficiarioFinalEvaluate(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleBeneficiarioFinalExport(api::Server& s, const BeneficiarioFinalServices& d, net::ServerRequest& r,
                                   net::ResponseWriter& w);

}  // namespace qv::beneficiariofinal
