#pragma once
// The route groups of every subsystem, in the order start-up composes them
// into a Server's route table (desktop, and each tenant of the account
// hub). A new subsystem adds its group here; each group takes the services
// it uses from the Server's ServerServices when it is built.

#include <vector>

#include "api/route_group.h"
#include "api/shared_services.h"

namespace qv::api {

std::vector<RouteGroup> ApiRouteGroups();

}  // namespace qv::api
