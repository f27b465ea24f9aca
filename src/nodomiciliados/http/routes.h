#pragma once
// The non-domiciled purchases route group: the register text and its ZIP,
// and, when asked and confirmed, their upload to SIRE as a preliminary of
// the purchases register of the active company.

#include <chrono>
#include <memory>

#include "api/route_group.h"
#include "net/server.h"

namespace qv::sunat {
class ProposalClient;
}
namespace qv::filemanager {
class FileManager;
}

namespace qv::nodomiciliados {

struct NoDomServices {
  // The whole SUNAT exchange of an upload, the lock wait included.
  std::chrono::milliseconds uploadLimit{90000};
  // The workspace's SIRE client, which uploads the package: set for each
  // workspace when the group is composed; absent: nothing is uploaded.
  std::shared_ptr<sunat::ProposalClient> proposals;
  // The workspace's file store, where the SIRE status evidence of the
  // unpresented-period check is kept; absent: none is kept.
  std::shared_ptr<filemanager::FileManager> files;
};

api::RouteGroup NoDomRoutes(NoDomServices o = {});

void HandleNoDomExport(api::Server& s, const NoDomServices& o, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::nodomiciliados
