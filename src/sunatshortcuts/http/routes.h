#pragma once
// The route group of SUNAT's link catalogue (public: no session) and of the
// status check of SUNAT's sites.

#include <chrono>

#include "api/route_group.h"
#include "net/server.h"
#include "sunatshortcuts/shortcuts.h"

namespace qv::sunatshortcuts {

// The links and probes go to the settings' hosts (Hosts::From the hosts
// table); probeTimeout limits each probe.
api::RouteGroup SunatShortcutRoutes(std::chrono::milliseconds probeTimeout = std::chrono::milliseconds(6000));

void HandleSunatShortcuts(const sunatshortcuts::Hosts& hosts, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSunatStatus(const sunatshortcuts::Hosts& hosts, std::chrono::milliseconds timeout, net::ServerRequest& r,
                       net::ResponseWriter& w);

}  // namespace qv::sunatshortcuts
