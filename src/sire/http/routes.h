#pragma once
// The SIRE workflow's route groups.

#include <chrono>
#include <memory>
#include <string_view>

#include "api/route_group.h"
#include "api/server.h"
#include "net/server.h"

namespace qv::sunat {
class ProposalClient;
}
namespace qv::filemanager {
class FileManager;
}
namespace qv::rer {
class Store;
}
namespace qv::siredraft {
class Store;
}

namespace qv::sire {

// Time limits of the period endpoints (tests shorten them) and, filled in
// when the group is composed, the workspace's SIRE client, the file manager
// the answers are filed through and the RER dossiers.
struct SIREStatusServices {
  std::chrono::milliseconds periodStateTimeout{35000};  // lock and query together
  std::shared_ptr<sunat::ProposalClient> proposals;
  std::shared_ptr<filemanager::FileManager> files;
  std::shared_ptr<rer::Store> rerStore;
};

// POST /api/sire/period-state and /api/sire/period-status.
api::RouteGroup SIREStatusRoutes(SIREStatusServices o = {});

void HandleSIREPeriodState(api::Server& s, const SIREStatusServices& o, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSIREPeriodStatus(api::Server& s, const SIREStatusServices& o, net::ServerRequest& r, net::ResponseWriter& w);

// Operations that change a register at SUNAT in one step, each behind a
// typed confirmation phrase and the unpresented-period guard. The services
// are the workspace's, filled when the group is composed.
struct SIRERegistrationServices {
  std::chrono::milliseconds operationLimit{90000};  // the guard and the SUNAT call together
  std::shared_ptr<sunat::ProposalClient> proposals;
  std::shared_ptr<filemanager::FileManager> files;
  std::shared_ptr<rer::Store> rerStore;
};

// POST /api/sire/proposal/accept, /api/sire/preliminary/register and
// /api/sire/rce/register-preliminary.
api::RouteGroup SIRERegistrationRoutes(SIRERegistrationServices o = {});

void HandleSIREAcceptProposal(api::Server& s, const SIRERegistrationServices& o, net::ServerRequest& r,
                              net::ResponseWriter& w);
void HandleSIRERegisterPreliminary(api::Server& s, const SIRERegistrationServices& o, net::ServerRequest& r,
                                   net::ResponseWriter& w);
void HandleRegisterRCEPreliminary(api::Server& s, const SIRERegistrationServices& o, net::ServerRequest& r,
                                  net::ResponseWriter& w);

// Whole register files sent to SUNAT: the replacement of a proposal and the
// post-adjustment of a period, each prepared and then submitted. The
// services are the workspace's, filled when the group is composed.
struct SIREFileServices {
  std::chrono::milliseconds uploadLimit{360000};  // the guard and the upload, after the checks
  std::shared_ptr<sunat::ProposalClient> proposals;
  std::shared_ptr<filemanager::FileManager> files;
  std::shared_ptr<rer::Store> rerStore;
  // The drafts rows sent by identifier are read from.
  std::shared_ptr<siredraft::Store> Drafts;
};

// POST /api/sire/replacement and /api/sire/adjustment.
api::RouteGroup SIREFileRoutes(SIREFileServices o = {});

void HandleSIREReplacement(api::Server& s, const SIREFileServices& o, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSIREAdjustment(api::Server& s, const SIREFileServices& o, net::ServerRequest& r, net::ResponseWriter& w);

// Passes only while the book's bound proposal is of the active RUC and the
// period and has a ticket; the error's text is for the page.
base::Status validateReplacementBinding(const api::Server& s, const api::companySession& snapshot,
                                        std::string_view book, std::string_view period);

}  // namespace qv::sire
