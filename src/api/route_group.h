#pragma once
// Route groups: each subsystem keeps its handlers beside its code and
// describes them as a group of routes (exact path, handler, guard) built for
// one workspace Server. Start-up composes the groups into the one route
// table of a Server; a new subsystem brings a group of its own and touches
// neither the Server nor the other groups.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/server.h"

namespace qv::api {

class Server;

enum class Guard {
  kPublic,   // answered without a session
  kSession,  // behind the Server's session guard
};

struct Route {
  std::string path;  // exact: "/api/...", no trailing slash
  net::Handler handler;
  Guard guard = Guard::kSession;
  // The largest body the route reads; a longer one is refused with 413
  // before it is read (0 = the server-wide ceiling), with too_large as the
  // answer when the route gives its own.
  std::size_t max_body = 0;
  std::optional<net::TooLargeAnswer> too_large;
};

struct RouteGroup {
  std::string name;
  // The group's routes bound to one Server (which outlives them).
  std::function<std::vector<Route>(Server&)> routes;
};

// Binds every route of the groups on mux, the session guard in front of the
// guarded ones. Refuses (binding nothing) a path that is not an exact /api/
// path or that two routes share.
base::Status ComposeRoutes(Server& server, std::span<const RouteGroup> groups, net::Mux& mux);

// The core's own group: the build information (/api/app/info).
RouteGroup AppInfoRoutes();

// Adapts a handler function of a subsystem to a route of one Server.
template <class Fn>
net::Handler Bind(Server& server, Fn fn) {
  return [&server, fn](net::ServerRequest& r, net::ResponseWriter& w) { fn(server, r, w); };
}

}  // namespace qv::api
