#pragma once
// Register files the user prepared outside the program, sent to SIRE as
// they are through its resumable-upload receivers.

#include <chrono>

#include "api/route_group.h"
#include "api/server.h"
#include "net/server.h"

namespace qv::sire {

struct SIRETUSOptions {
  // The guard, the upload and the following of its ticket, counted from
  // just before the identity lock is requested.
  std::chrono::milliseconds uploadLimit{300000};
};

// POST /api/sire/tus/upload.
api::RouteGroup SIRETUSRoutes(SIRETUSOptions o = {});

void HandleSIRETUSUpload(api::Server& s, const SIRETUSOptions& o, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::sire
