#pragma once
// The PLAME route group: whether SUNAT's payroll declaration program is
// installed, starting it from the desktop window, and the ".4ta" and
// ".ps4" files.

#include "api/route_group.h"
#include "net/server.h"
#include "plame/plame.h"

namespace qv::plame {

// o chooses where the program is looked for and how it is started; in
// server mode (serverMode of the shared services) it is never started.
api::RouteGroup PlameRoutes(plame::Options o = {});

void HandlePlameStatus(const plame::Service& svc, net::ServerRequest& r, net::ResponseWriter& w);
void HandlePlameLaunch(const plame::Service& svc, bool serverMode, net::ServerRequest& r, net::ResponseWriter& w);
void HandlePlameGenerate(api::Server& s, const plame::Service& svc, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::plame
