#pragma once
// Route groups: each subsystem keeps its handlers beside its code and
// describes them as a group of routes (exact path, handler, guard) built for
// one workspace Server and handed, when they are built, the services of that
// workspace they use; a group refuses to be built without one it requires.
// Start-up composes the groups into the one route table of a Server; a new
// subsystem brings a group of its own and touches neither the Server nor the
// other groups.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/server.h"

namespace qv::api {

class Server;
struct ServerServices;

enum class Guard {
  kPublic,   // answered without a session
  kSession,  // behind the Server's session guard
};

struct Route {
  std::string path;  // exact: "/api/...", no trailing slash
  net::Handler handler;
  Guard guard = Guard::kSession;
  // The largest body the route reads (0 = the server-wide ceiling). The
  // body is read after the session guard, within this limit: a route that
  // reads its body's first JSON value gets the first max_body bytes (its
  // own decoding then refuses a value that runs past them, with its own
  // message); a route that takes its whole body (whole_body, or one that
  // gives too_large) refuses a longer one with too_large, by default the
  // envelope's Spanish 413.
  std::size_t max_body = 0;
  std::optional<net::TooLargeAnswer> too_large;
  bool whole_body = false;
};

struct RouteGroup {
  // The group's routes bound to one Server (which outlives them), given the
  // services of that Server's workspace: the group takes the ones it uses
  // and hands them to its handlers. Fails when a service it requires is
  // absent (Require).
  using Build = std::function<base::Result<std::vector<Route>>(Server&, const ServerServices&)>;

  RouteGroup(std::string name, Build routes) : name(std::move(name)), routes(std::move(routes)) {}
  // A group that uses none of the workspace's services.
  template <class F>
    requires std::is_invocable_r_v<std::vector<Route>, F&, Server&>
  RouteGroup(std::string name, F routes)
      : name(std::move(name)),
        routes([f = std::move(routes)](Server& s, const ServerServices&) mutable { return f(s); }) {}

  std::string name;
  Build routes;
};

// A service a group requires, by the name a wiring failure gives.
struct Needed {
  template <class P>
  Needed(std::string_view name, const P& service) : Name(name), Present(static_cast<bool>(service)) {}
  std::string_view Name;
  bool Present;
};

// Fails naming the first absent service: a group built without a service
// it uses is a fault of the composition, refused when start-up composes
// the routes, so handlers never meet an absent service.
base::Status Require(std::initializer_list<Needed> services);

// A route's refusal of a body over its limit in the answer envelope, with
// the route's own status and message (too_large of a Route).
inline net::TooLargeAnswer BodyRefusal(int status, std::string_view message) {
  return {std::string(net::kJSONType), net::ErrorJSON(message), status};
}

// How the route reads its body (see Route).
net::BodyRule BodyRuleOf(const Route& route);

// Binds every route of the groups on mux, the session guard in front of the
// guarded ones. Refuses (binding nothing) a group that cannot be built, a
// path that is not an exact /api/ path or that two routes share.
base::Status ComposeRoutes(Server& server, std::span<const RouteGroup> groups, net::Mux& mux);

// The core's own group: the build information (/api/app/info).
RouteGroup AppInfoRoutes();

// Adapts a handler function of a subsystem to a route of one Server.
template <class Fn>
net::Handler Bind(Server& server, Fn fn) {
  return [&server, fn](net::ServerRequest& r, net::ResponseWriter& w) { fn(server, r, w); };
}

// The same for a handler that also takes the services its group was given
// (kept by value: handles to services that outlive the routes).
template <class Services, class Fn>
net::Handler Bind(Server& server, Services services, Fn fn) {
  return [&server, services = std::move(services), fn](net::ServerRequest& r, net::ResponseWriter& w) {
    fn(server, services, r, w);
  };
}

}  // namespace qv::api
