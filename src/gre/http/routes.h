#pragma once
// The dispatch-guide route group: guide search and one guide's XML, for
// the workspace's active company with its own SUNAT token.

#include <memory>
#include <string>

#include "api/route_group.h"
#include "net/server.h"

namespace qv::auth {
class TokenService;
}
namespace qv::company {
class Store;
}

namespace qv::gre {

// What the guide routes use of their workspace: the company store (the
// account's selected company) and the token service of the active identity,
// and the guides' resource (gre::ResourceURL of SUNAT's voucher API).
struct GreServices {
  std::shared_ptr<company::Store> companies;
  std::shared_ptr<auth::TokenService> tokens;
  std::string resourceURL;
};

api::RouteGroup GreRoutes();

void HandleGreSearch(api::Server& s, const GreServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleGreDownloadXml(api::Server& s, const GreServices& d, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::gre
