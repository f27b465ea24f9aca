#pragma once
// The per-account services of a workspace, built the same way for the
// desktop's one workspace and for each server-mode tenant.

#include <filesystem>

#include "api/server.h"
#include "net/hosts.h"

namespace qv::auth {
class RefusalStore;
}

namespace qv::app {

// For one downloads folder: a token service and a voucher query client
// limited to 30 s, a SIRE client limited to 300 s at the SIRE API's address,
// a file manager rooted at the folder and an idle download engine over
// them. The file manager opens folders on this computer only when
// openFolders (a web server's users sit at other computers). The other
// members of the result are left empty. The clients talk to the given hosts;
// the token service keeps SUNAT's refusals in refusals, shared by every
// workspace of the process.
api::ServerServices AccountServices(const std::filesystem::path& downloads, bool openFolders, const net::Hosts& hosts,
                                    std::shared_ptr<auth::RefusalStore> refusals);

}  // namespace qv::app
