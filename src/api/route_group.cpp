/*
 * Builds the route table in two passes: the first collects and checks the routes of all groups,
 * the second wraps and binds them, so a refused group or path leaves the mux untouched.
 */
#include "api/route_group.h"

#include <set>

#include "api/server.h"

namespace qv::api {

net::BodyRule BodyRuleOf(const Route& route) {
  const bool whole = route.whole_body || route.too_large.has_value();
  return {route.max_body, whole ? net::BodyRead::kWhole : net::BodyRead::kFirstJSONValue, route.too_large};
}

base::Status Require(std::initializer_list<Needed> services) {
  for (const Needed& n : services) {
    if (!n.Present) return base::Fail(base::ErrorKind::kInternal, "falta el servicio " + std::string(n.Name));
  }
  return base::Ok();
}

base::Status ComposeRoutes(Server& server, std::span<const RouteGroup> groups, net::Mux& mux) {
  std::vector<Route> all;
  std::set<std::string, std::less<>> seen;
  for (const RouteGroup& g : groups) {
    auto routes = g.routes(server, server.svc_);
    if (!routes) return base::Fail(base::Wrap(routes.error(), "grupo " + g.name));
    for (Route& route : *routes) {
      // Refers into route, so it must not be used once route is moved into the list.
      const std::string& p = route.path;
      if (!p.starts_with("/api/") || p.ends_with("/"))
        return base::Fail(base::ErrorKind::kInternal, "ruta inexacta en el grupo " + g.name + ": " + p);
      // One set serves all groups; a path shared by two is reported under the later one.
      if (!seen.insert(p).second)
        return base::Fail(base::ErrorKind::kInternal, "ruta repetida en el grupo " + g.name + ": " + p);
      all.push_back(std::move(route));
    }
  }
  for (Route& route : all) {
    // The session is checked before the body is read: a refused request's
    // body is never read.
    net::Handler h = net::WithBody(BodyRuleOf(route), std::move(route.handler));
    // The wrapper added last runs first, which puts the session check ahead of the body reader.
    if (route.guard == Guard::kSession) h = server.RequireSession(std::move(h));
    mux.Handle(std::move(route.path), std::move(h));
  }
  return base::Ok();
}

}  // namespace qv::api
