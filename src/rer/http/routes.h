#pragma once
// The route group of the monthly RER closure: the checklist of a period
// (opened on first use), manual checklist changes, the month's limit
// figures, evidence for the conditional obligations, the history, the
// dossier ZIP with its verification, and the closing.
//
// The dossier export and the closing run under the workspace's tax lock
// until their answer is written, so they never interleave with a
// liquidation write; the other routes rely on the closure's version and on
// the stores' transactions.

#include <memory>

#include "api/route_group.h"
#include "net/server.h"

namespace qv::filemanager {
class FileManager;
}
namespace qv::rer {
class Store;
}
namespace qv::taxes {
class Store;
}

namespace qv::rer {

// What the group works with, taken when it is composed: the stores every
// workspace shares and the workspace's file manager the evidence and the
// dossier are filed through.
struct RerServices {
  std::shared_ptr<rer::Store> rer;
  std::shared_ptr<taxes::Store> taxes;
  std::shared_ptr<filemanager::FileManager> files;
};

api::RouteGroup RerRoutes();

void HandleRERClosure(api::Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRERObligation(api::Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRERLimits(api::Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRERClose(api::Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleREREvidence(api::Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleREREvents(api::Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRERExport(api::Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleRERVerifyBundle(api::Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::rer
