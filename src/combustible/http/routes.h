#pragma once
// The fuel route group: the period's ISC refund report, also kept as the
// account's workspace snapshot of the fuel module.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::combustible {

api::RouteGroup CombustibleRoutes();

// The module key of the report's workspace snapshot.
inline constexpr const char* kCombustibleSnapshotKey = "COMBUSTIBLE";

void HandleCombustibleReport(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::combustible
