#include "app/account_services.h"

#include "auth/token_service.h"
#include "engine/download_engine.h"
#include "filemanager/file_manager.h"
#include "sunat/sire_client.h"
#include "sunat/sunat_client.h"

namespace qv::app {

api::ServerServices AccountServices(const std::filesystem::path& downloads, bool openFolders) {
  using namespace std::chrono_literals;
  api::ServerServices s;
  auth::TokenServiceOptions to;
  to.timeout = 30s;
  s.tokenService = std::make_shared<auth::TokenService>(to);
  sunat::SunatClientOptions so;
  so.timeout = 30s;
  s.sunatClient = std::make_shared<sunat::SunatClient>(s.tokenService, so);
  s.proposalClient = std::make_shared<sunat::ProposalClient>(s.tokenService, sunat::ProposalClient::kWorkspaceTimeout);
  s.fileManager = filemanager::FileManager::New(
      downloads, openFolders ? nullptr : filemanager::FileManager::NoFolderOpener());
  s.downloadEngine = std::make_shared<engine::DownloadEngine>(engine::NewSunatDownloadClient(s.sunatClient),
                                                              engine::NewFileManagerFiler(s.fileManager));
  return s;
}

}  // namespace qv::app
