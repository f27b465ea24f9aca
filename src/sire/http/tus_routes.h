#pragma once
// Register files the user prepared outside the program, sent to SIRE as
// they are through its resumable-upload receivers.

#include <chrono>
#include <memory>

#include "api/route_group.h"
#include "api/server.h"
#include "net/server.h"

namespace qv::sunat {
class ProposalClient;
}
namespace qv::filemanager {
class FileManager;
}

namespace qv::sire {

struct SIRETUSServices {
  // The guard, the upload and the following of its ticket, counted from
  // just before the identity lock is requested.
  std::chrono::milliseconds uploadLimit{300000};
  // The workspace's SIRE client and the file manager the upload is archived
  // through (none: not archived), filled when the group is composed.
  std::shared_ptr<sunat::ProposalClient> proposals;
  std::shared_ptr<filemanager::FileManager> files;
};

// POST /api/sire/tus/upload.
api::RouteGroup SIRETUSRoutes(SIRETUSServices o = {});

void HandleSIRETUSUpload(api::Server& s, const SIRETUSServices& o, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::sire
