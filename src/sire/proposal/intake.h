#pragma once
// The entry of the tax month, without HTTP: SUNAT's proposal of a register
// book downloaded, filed, read, kept as evidence and registered as the
// immutable source of the local draft, and what the workspace binds as the
// book's proposal, its account snapshot and its answer. The caller holds
// the workspace identity lock around DownloadProposal (it serialises SUNAT
// operations) and until the answer is sent, binds the record, keeps the
// snapshot and sends the answer. A first opening of a draft answers while
// its rows are stored (Intake::Storing): the answer waits for the store
// only at its end, and says there whether it failed.
//
// Stateless: the services handed in lock for themselves.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text_pieces.h"
#include "records/records.h"
#include "sire/draft/store.h"
#include "sire/preview/sirepreview.h"
#include "sire/row/answer_text.h"
#include "sire/row/proposal_item.h"
#include "sunat/sire_records.h"

namespace qv::filemanager {
class FileManager;
}
namespace qv::sunat {
class ProposalClient;
}
namespace qv::voucherdesc {
class Store;
}

namespace qv::sireproposal {

// The company the workspace has open, asked once the proposal is read.
struct ActiveCompany {
  std::int64_t ID = 0;
  std::string RUC;
};

struct Services {
  sunat::ProposalClient* client = nullptr;
  filemanager::FileManager* files = nullptr;
  // Without it no draft is kept.
  std::shared_ptr<siredraft::Store> drafts;
  // The voucher descriptions cache; without it only filed XML describe.
  voucherdesc::Store* descriptions = nullptr;
};

struct Request {
  std::string Book;
  std::string Period;  // trimmed here
  bool ReuseExisting = false;
  // The RUC of the credentials the proposal is downloaded with.
  std::string OwnerRUC;
  // The open company, if any (checked against OwnerRUC before a draft).
  std::function<std::optional<ActiveCompany>()> Active;
};

// What the download left.
struct Intake {
  sunat::ProposalDownload Download;  // without its Content
  std::string FiledPath;             // the filed copy of the ZIP
  // The preview read, and the source registered when a draft is kept: the
  // proposal's rows are their largest part and are held once, in Rows
  // (with their row identifiers when a draft is kept), or in Binding
  // without a draft store. The latest draft's rows are left out too when
  // they are the source's own (a draft just started).
  sirepreview::Preview Preview;
  std::optional<siredraft::Registration> Registered;
  std::vector<records::ItemResult> Existing;  // documents already filed
  std::vector<sirerow::ProposalItem> Rows;
  // What the workspace keeps as the book's proposal, shared with it: where
  // its rows are stored (the registered source) or, without a draft store,
  // the rows.
  std::shared_ptr<const sirerow::ProposalBinding> Binding;
  // The store of a draft started here, still going on: it holds the rows.
  siredraft::PendingSource Storing;
  // The proposal's rows, wherever they are held.
  const std::vector<sirerow::ProposalItem>& ProposalRows() const {
    if (!Binding->Stored) return Binding->Items;
    return Storing.Started() ? Storing.Rows() : Rows;
  }

  bool DraftIsSource = false;

  // The latest draft's rows (Registered only), given the proposal's rows.
  const std::vector<sirerow::ProposalItem>& DraftItems(const std::vector<sirerow::ProposalItem>& proposal) const {
    return DraftIsSource ? proposal : Registered->Latest.Items;
  }
};

// How a failed intake is answered: the payload of its error
// (FailureAnswer gives it; an error without one is refused).
enum class AnsweredAs {
  kRefused,     // by the error's kind: its text below 500, its shown text from 500 on
  kPeer,        // SUNAT's failure passed on
  kUnreadable,  // the proposal cannot be read: the error's text
};
AnsweredAs FailureAnswer(const base::Error& err);

base::Result<Intake> DownloadProposal(const base::Context& ctx, const Services& svc, const Request& req);

// The account snapshot of the proposal, kept under the owner's RUC, the
// period and "PROPUESTA_<book>": book, period, ticket, generation, count
// and, when a draft is kept, the stored source's id and items hash (where
// the rows are), as compact JSON.
struct Snapshot {
  std::string RUC;
  std::string Period;
  std::string ModuleKey;
  base::TextPieces Text;
};
Snapshot AccountSnapshot(const Intake& intake);

// The answer of the download, its members in byte order of their keys: the
// download, the filed path, the documents already filed, the preview, and
// the draft and its source when a draft is kept (else null). While the
// draft is being stored, the members after its source wait for the store;
// a store that failed answers "success" false and its "error". The proposal's
// rows go out once, in the draft when one is kept, else in the preview, and
// are written only when the answer is, from the intake, which must outlive
// the writing.
sirerow::AnswerText Answer(const Intake& intake);

// The documents already filed (CollectExistingArtifacts) as a JSON list.
std::string ArtifactsJSON(const std::vector<records::ItemResult>& rows);

// The documents already filed for a proposal's vouchers (XML, CDR, PDF),
// then one description row per voucher whose description is cached or can
// be read from its filed XML (which is then cached). Never fails: a
// missing service or an unreadable file only shortens the list.
std::vector<records::ItemResult> CollectExistingArtifacts(const base::Context& ctx, filemanager::FileManager* files,
                                                          voucherdesc::Store* descriptions, std::string_view owner_ruc,
                                                          const std::vector<records::Comprobante>& vouchers);

}  // namespace qv::sireproposal
