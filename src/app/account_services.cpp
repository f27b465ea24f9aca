/*
 * Builds the SUNAT-facing services of one ServerServices and leaves its other members at their
 * defaults for the caller to fill. Order matters: the token service comes first because both
 * clients share it, and the download engine last because it is built on the client and the file
 * manager.
 */
#include "app/account_services.h"

#include "auth/refusals.h"
#include "auth/token_service.h"
#include "engine/download_engine.h"
#include "filemanager/file_manager.h"
#include "sunat/sire_client.h"
#include "sunat/sunat_client.h"

namespace qv::app {

api::ServerServices AccountServices(const std::filesystem::path& downloads, bool openFolders, const net::Hosts& hosts,
                                    std::shared_ptr<auth::RefusalStore> refusals) {
  using namespace std::chrono_literals;
  api::ServerServices s;
  auth::TokenServiceOptions to;
  to.timeout = 30s;
  to.security_url = hosts.URL(net::Host::kSunatSecurity);
  to.cpe_api_url = hosts.URL(net::Host::kSunatAPI);
  to.sire_api_url = hosts.URL(net::Host::kSunatSIRE);
  // Moved, as this function has no further use for the store; it must happen before the options
  // are handed over below.
  to.Refusals = std::move(refusals);
  s.tokenService = std::make_shared<auth::TokenService>(to);
  sunat::SunatClientOptions so;
  so.timeout = 30s;
  so.origin = hosts.URL(net::Host::kSunatAPI);
  s.sunatClient = std::make_shared<sunat::SunatClient>(s.tokenService, so);
  // Takes its own workspace timeout instead of the 30 seconds given to the others.
  s.proposalClient = std::make_shared<sunat::ProposalClient>(s.tokenService, sunat::ProposalClient::kWorkspaceTimeout,
                                                             hosts.URL(net::Host::kSunatSIRE));
  s.fileManager =
      filemanager::FileManager::New(downloads, openFolders ? nullptr : filemanager::FileManager::NoFolderOpener());
  s.downloadEngine = std::make_shared<engine::DownloadEngine>(engine::NewSunatDownloadClient(s.sunatClient),
                                                              engine::NewFileManagerFiler(s.fileManager));
  return s;
}

}  // namespace qv::app
