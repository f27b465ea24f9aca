#pragma once
// The entry of the tax month: SUNAT's proposal of a register book downloaded,
// filed, read, kept as evidence and as the immutable source of the local
// draft, and bound to the workspace as the book's proposal; and the draft
// endpoint, the page's road to that versioned draft, which binds the book
// again from the draft's source (so a restart needs no new download).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/route_group.h"
#include "api/server.h"
#include "base/context.h"
#include "net/server.h"
#include "records/records.h"

namespace qv::siredraft {
struct Key;
struct Source;
class Store;
}  // namespace qv::siredraft
namespace qv::sunat {
class ProposalClient;
}
namespace qv::filemanager {
class FileManager;
}
namespace qv::engine {
class DownloadEngine;
}
namespace qv::auth {
class TokenService;
}

namespace qv::sire {

struct SIREDraftServices {
  // The proposal download, counted after the identity lock is held.
  std::chrono::milliseconds downloadLimit{240000};
  // A draft request: the wait for the identity lock and the local work.
  std::chrono::milliseconds draftLimit{20000};
  // Filled when the group is composed: the drafts every workspace shares,
  // and the workspace's SIRE client, the file manager the proposal and its
  // vouchers' documents are filed through, the download engine (busy or
  // not, and its description cache) and the token service whose RUC owns
  // the download.
  std::shared_ptr<siredraft::Store> drafts;
  std::shared_ptr<sunat::ProposalClient> proposals;
  std::shared_ptr<filemanager::FileManager> files;
  std::shared_ptr<engine::DownloadEngine> engine;
  std::shared_ptr<auth::TokenService> tokens;
};

api::RouteGroup SireDraftRoutes(SIREDraftServices opts = {});

void HandleDownloadSireProposal(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w,
                                const SIREDraftServices& opts);
void HandleSIREDraft(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w, const SIREDraftServices& opts);

// The documents already filed for a proposal's vouchers (XML, CDR, PDF),
// then one description row per voucher whose description is cached or can
// be read from its filed XML (which is then cached). Never fails: an
// unreadable file only shortens the list.
std::vector<records::ItemResult> collectExistingProposalArtifacts(const SIREDraftServices& opts,
                                                                  const base::Context& ctx, std::string_view owner_ruc,
                                                                  const std::vector<records::Comprobante>& vouchers);

// Makes the draft's source the book's proposal record: the key's RUC, book
// and period, and the source's ticket, evidence and where its proposal rows
// are stored.
void bindDraftSource(api::Server& s, const std::shared_ptr<siredraft::Store>& drafts, const siredraft::Key& key,
                     const siredraft::Source& source);

}  // namespace qv::sire
