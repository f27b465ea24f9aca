#include "api/route_group.h"

#include <set>

#include "api/server.h"

namespace qv::api {

base::Status ComposeRoutes(Server& server, std::span<const RouteGroup> groups, net::Mux& mux) {
  std::vector<Route> all;
  std::set<std::string, std::less<>> seen;
  for (const RouteGroup& g : groups) {
    for (Route& route : g.routes(server)) {
      const std::string& p = route.path;
      if (!p.starts_with("/api/") || p.ends_with("/"))
        return base::Fail("ruta inexacta en el grupo " + g.name + ": " + p);
      if (!seen.insert(p).second) return base::Fail("ruta repetida en el grupo " + g.name + ": " + p);
      all.push_back(std::move(route));
    }
  }
  for (Route& route : all) {
    net::Handler h = std::move(route.handler);
    if (route.guard == Guard::kSession) h = server.RequireSession(std::move(h));
    if (route.too_large) mux.HandleTooLarge(route.path, std::move(*route.too_large));
    mux.Handle(std::move(route.path), std::move(h), route.max_body);
  }
  return base::Ok();
}

}  // namespace qv::api
