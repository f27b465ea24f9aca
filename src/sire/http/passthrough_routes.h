#pragma once
// SIRE services of SUNAT passed through to the page: preliminaries,
// tickets, summaries, the editing operations, post-adjustments management,
// reports and the catalogue of the stages.

#include <chrono>
#include <memory>

#include "api/route_group.h"
#include "api/server.h"
#include "net/server.h"

namespace qv::sunat {
class ProposalClient;
struct SIREDirectFile;
}  // namespace qv::sunat
namespace qv::filemanager {
class FileManager;
}

namespace qv::sire {

struct SIREPassThroughServices {
  std::chrono::milliseconds preliminariesReadLimit{45000};
  std::chrono::milliseconds readLimit{60000};  // every other request
  std::chrono::milliseconds writeLimit{60000};
  // The workspace's SIRE client and the file manager the guard files
  // SUNAT's answer through, filled when the group is composed.
  std::shared_ptr<sunat::ProposalClient> proposals;
  std::shared_ptr<filemanager::FileManager> files;
};

// /api/sire/preliminaries, /tickets, /summary, /stage2/operations,
// /adjustments/manage, /reports and /capabilities.
api::RouteGroup SIREPassThroughRoutes(SIREPassThroughServices o = {});

void HandleSIREManagePreliminaries(api::Server& s, const SIREPassThroughServices& o, net::ServerRequest& r,
                                   net::ResponseWriter& w);
void HandleSIRETickets(api::Server& s, const SIREPassThroughServices& o, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSIRESummaryDownload(api::Server& s, const SIREPassThroughServices& o, net::ServerRequest& r,
                               net::ResponseWriter& w);
void HandleSIREStage2Operations(api::Server& s, const SIREPassThroughServices& o, net::ServerRequest& r,
                                net::ResponseWriter& w);
void HandleSIREAdjustmentsManage(api::Server& s, const SIREPassThroughServices& o, net::ServerRequest& r,
                                 net::ResponseWriter& w);
void HandleSIREReports(api::Server& s, const SIREPassThroughServices& o, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSIRECapabilities(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

// A file from SUNAT: as an attachment (its type kept only when it is a
// known document type; never sniffed), or with "format=json" as JSON with
// its Base64 content and, for small text, a preview.
void serveOrEncodeSIREFile(net::ResponseWriter& w, const net::ServerRequest& r, const sunat::SIREDirectFile& file);

}  // namespace qv::sire
