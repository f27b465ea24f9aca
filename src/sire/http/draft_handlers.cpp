#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "sire/checks/identity.h"
#include "sire/draft/store.h"
#include "sire/http/draft_answer.h"
#include "sire/http/proposal_routes.h"
#include "sire/proposal/intake.h"
#include "sire/rowformat/row_format.h"

namespace qv::sire {

using namespace api::kit;
using api::proposalBinding;
using api::respondEncodedJSON;

namespace {

// A whole register's rows fit in one save.
constexpr std::size_t kDraftBodyLimit = std::size_t{64} << 20;
// The transport refuses a body well past the decoder's cap before reading it.
constexpr std::size_t kDraftRouteLimit = kDraftBodyLimit + (std::size_t{64} << 10);
constexpr std::size_t kDownloadRouteLimit = std::size_t{1} << 20;

struct DraftRequest {
  std::string book, period, action, sourceID;
  std::int64_t expectedVersion = 0;
  std::uint64_t contextVersion = 0;
  std::vector<sirerow::ProposalItem> items;
  sirerow::SentRows Sent;  // rows sent back by identifier, unchanged or with their changes
  // A save of rows changed in place ("changes", "changed_at", "row_count"):
  // the register keeps its other rows as saved, in their places.
  bool InPlace = false;
  std::uint64_t RowCount = 0;
  std::vector<siredraft::RowChange> Changes;
};

// The answer to a body that does not decode: a changed row that cannot be
// taken is named, so the page can say which.
base::Error badDraft(const base::Error* cause = nullptr) {
  std::string message = "Borrador inválido";
  if (cause && cause->Find<sirerow::RefusedChange>()) message += ": " + cause->message();
  return base::Error::New(base::ErrorKind::kInvalidInput, std::move(message));
}

// A save of rows changed in place: "changes" a table of rows each sent as
// its identifier and the values it changes, "changed_at" each one's place
// in the saved draft, "row_count" how many rows the draft holds.
base::Result<DraftRequest> decodeChanges(const base::Json& j, std::string_view table, bool cut, DraftRequest req) {
  if (j.contains("items")) return base::Fail(badDraft());
  const base::Json* at = nullptr;
  base::MemberReader in(j);
  if (!in.Uint64("row_count", req.RowCount).Array("changed_at", at).ok() || !at) return base::Fail(badDraft(nullptr));
  const auto& changes = j["changes"];
  if (cut != (changes.is_object() && changes.empty())) return base::Fail(badDraft());
  sirerow::SentRows sent;
  auto decoded = cut ? sirerow::DecodeSentItems(table, sent) : sirerow::DecodeSentItems(changes.dump(), sent);
  if (!decoded) return base::Fail(badDraft(&decoded.error()));
  // Every row is a change of a saved one, each with its place.
  if (!sent.Kept.empty() || sent.Changed.size() != decoded->size() || at->size() != decoded->size())
    return base::Fail(badDraft());
  req.Changes.reserve(sent.Changed.size());
  for (const auto& c : sent.Changed) {
    const auto& place = (*at)[c.at];
    if (!place.is_number_unsigned()) return base::Fail(badDraft());
    req.Changes.push_back(
        siredraft::RowChange{.At = place.get<std::size_t>(), .Values = std::move((*decoded)[c.at]), .Keys = c.Keys});
  }
  req.InPlace = true;
  return req;
}

base::Result<DraftRequest> decodeDraftBody(std::string_view body) {
  // A long register's rows, most of the body, are read by the table reader
  // without a document of them; the rest of the body as any other.
  std::string rest;
  std::string_view table, member;
  if (body.size() <= kDraftBodyLimit) {
    for (std::string_view name : {"items", "changes"}) {
      const auto span = sirerow::MemberSpan(body, name);
      if (!span || body[span->first] != '{') continue;
      member = name;
      table = body.substr(span->first, span->second - span->first);
      rest.reserve(body.size() - table.size() + 2);
      rest.append(body.substr(0, span->first)).append("{}").append(body.substr(span->second));
      break;
    }
  }
  auto j = decodeJSONPrefix(table.empty() ? body : std::string_view(rest), kDraftBodyLimit);
  if (!j || !j->is_object()) return base::Fail(badDraft());
  DraftRequest req;
  base::MemberReader in(*j);
  in.Text("book", req.book).Text("period", req.period).Text("action", req.action).Text("source_id", req.sourceID);
  if (!in.Int64("expected_version", req.expectedVersion).Uint64("context_version", req.contextVersion).ok())
    return base::Fail(base::Wrap(in.status().error(), "Borrador inválido"));
  if (j->contains("changes")) return decodeChanges(*j, table, member == "changes", std::move(req));
  if (!table.empty()) {
    // The member cut out must be the one the object holds.
    auto items = j->find("items");
    if (items == j->end() || !items->is_object() || !items->empty()) return base::Fail(badDraft());
    auto decoded = sirerow::DecodeSentItems(table, req.Sent);
    if (!decoded) return base::Fail(badDraft(&decoded.error()));
    req.items = std::move(*decoded);
  } else if (auto items = j->find("items"); items != j->end()) {
    // Rows come as a list or as a table of keys and rows; anything else is
    // named.
    if (!items->is_array() && !items->is_object() && !items->is_null())
      return base::Fail(base::InputError("Borrador inválido: \"items\" debe ser una lista"));
    auto decoded = sirerow::ItemsFromJSON(*items, &req.Sent.Kept);
    if (!decoded) return base::Fail(badDraft());
    req.items = std::move(*decoded);
  }
  return req;
}

// The rows sent as their identifier and changed values become whole: each
// is its row in the latest version with those values, as if sent whole, so
// what is stored and answered is what a whole row would have made. An
// identifier the version lacks, or one given twice, is refused as a kept
// one is; a stale page hears of the conflict first.
base::Status completeChanged(siredraft::Store& drafts, const base::Context& ctx, const siredraft::Key& key,
                             DraftRequest& req) {
  const auto& changed = req.Sent.Changed;
  if (changed.empty()) return base::Ok();
  std::vector<std::string_view> ids;
  ids.reserve(changed.size());
  for (const auto& c : changed) ids.push_back(req.items[c.at].DraftRowID.view());
  auto status = drafts.VisitLatest(
      ctx, key, sirerow::RowValues::kAll, [&](std::span<sirerow::ProposalItem* const> rows) -> base::Status {
        QV_ASSIGN_OR_RETURN(const std::vector<std::size_t> found, siredraft::MatchRowIDs(rows, ids));
        for (std::size_t i = 0; i < changed.size(); ++i) {
          sirerow::ProposalItem whole = *rows[found[i]];
          sirerow::ApplyChange(whole, req.items[changed[i].at], changed[i].Keys);
          req.items[changed[i].at] = std::move(whole);
        }
        return base::Ok();
      });
  if (!status && !status.error().Is(siredraft::ErrNotFound())) {
    auto latest = drafts.Get(ctx, key, sirerow::RowValues::kVoucher);
    if (latest && latest->Version != req.expectedVersion) return base::Fail(siredraft::ErrConflict());
  }
  return status;
}

void respondNotFound(net::ResponseWriter& w, const companySession& snap) {
  sirerow::AnswerText out;
  out.Int("company_id", snap.CompanyID)
      .Raw("context_version", std::to_string(snap.Version))
      .Bool("found", false)
      .Text("ruc", snap.RUC)
      .Bool("success", true);
  respondEncodedJSON(w, 200, out.Encode());
}

}  // namespace

RouteGroup SireDraftRoutes(SIREDraftServices opts) {
  return {
      "propuestas y borradores SIRE",
      [opts](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
        SIREDraftServices d = opts;
        d.drafts = svc.Shared.sireDrafts;
        d.proposals = svc.proposalClient;
        d.files = svc.fileManager;
        d.engine = svc.downloadEngine;
        d.tokens = svc.tokenService;
        QV_TRY(api::Require({{"sireDrafts", d.drafts},
                             {"proposalClient", d.proposals},
                             {"fileManager", d.files},
                             {"downloadEngine", d.engine},
                             {"tokenService", d.tokens}}));
        return std::vector<Route>{
            {"/api/sire/proposal/download",
             [&s, d](net::ServerRequest& r, net::ResponseWriter& w) { HandleDownloadSireProposal(s, r, w, d); },
             Guard::kSession, kDownloadRouteLimit},
            {"/api/sire/draft", [&s, d](net::ServerRequest& r, net::ResponseWriter& w) { HandleSIREDraft(s, r, w, d); },
             Guard::kSession, kDraftRouteLimit},
        };
      }};
}

void bindDraftSource(Server& s, const std::shared_ptr<siredraft::Store>& drafts, const siredraft::Key& key,
                     const siredraft::Source& source) {
  s.Workspace().BindProposal(key.Book, proposalBinding{.RUC = key.RUC,
                                                       .Period = key.Period,
                                                       .Ticket = source.Ticket,
                                                       .EvidencePath = source.Path,
                                                       .EvidenceHash = source.EvidenceHash,
                                                       .Items = {},
                                                       .Stored = siredraft::StoredSourceRows(drafts, key, source.ID)});
}

void HandleSIREDraft(Server& s, net::ServerRequest& r, net::ResponseWriter& w, const SIREDraftServices& opts) {
  if (!RequireMethod(r, w, {"GET", "POST"})) return;
  const auto& drafts = opts.drafts;
  companySession snap;
  if (!RequireActiveCompany(s, w, snap, "No hay empresa activa")) return;

  DraftRequest req;
  const bool post = r.method == "POST";
  if (post) {
    auto decoded = decodeDraftBody(r.body);
    if (!decoded) return respondError(w, decoded.error());
    req = std::move(*decoded);
    if (req.contextVersion != snap.Version) {
      return respondError(w, base::ErrorKind::kConflict, "La sesión de empresa cambió; recargue el borrador");
    }
  } else {
    req.book = r.Query("book");
    auto period = net::QueryPeriod(r, "period");
    if (!period) return respondError(w, period.error());
    req.period = std::move(*period);
  }
  const std::string book = base::ToUpperASCII(base::TrimSpace(req.book));
  const std::string period = base::Trim(req.period);
  if (!validPeriodStateRequest(book, period))
    return respondError(w, base::ErrorKind::kInvalidInput, "Libro o periodo inválido");

  auto [ctx, cancel] = r.ctx.WithTimeout(opts.draftLimit);
  base::CancelOnExit done(cancel);
  auto identity = s.Workspace().LockIdentityWithin(ctx);
  if (!identity) return respondError(w, base::ErrorKind::kDeadline, "La consulta local no pudo completarse a tiempo");
  if (!sameSIRECompany(s, snap)) return respondError(w, base::ErrorKind::kConflict, "La empresa activa cambió");

  const siredraft::Key key{.CompanyID = snap.CompanyID, .RUC = snap.RUC, .Book = book, .Period = period};
  base::Result<siredraft::Draft> draft;
  if (!post) {
    draft = drafts->Get(ctx, key);
  } else if (req.action == "save" && req.InPlace) {
    draft = drafts->SaveChanges(ctx, key, req.expectedVersion, req.RowCount, std::move(req.Changes));
  } else if (req.action == "save") {
    // The answer names the rows and lists their vouchers' documents: the
    // rows kept from the last version need no more than that.
    auto complete = completeChanged(*drafts, ctx, key, req);
    if (complete)
      draft = drafts->Save(ctx, key, req.expectedVersion, std::move(req.items), req.Sent.Kept,
                           sirerow::RowValues::kVoucher);
    else
      draft = base::Fail(complete.error());
  } else if (req.action == "use_source") {
    draft = drafts->UseSource(ctx, key, req.expectedVersion, req.sourceID);
  } else {
    return respondError(w, base::ErrorKind::kInvalidInput, "Acción de borrador inválida");
  }
  if (!draft) {
    const base::Error& err = draft.error();
    if (err.Is(siredraft::ErrNotFound())) {
      if (!post) return respondNotFound(w, snap);
      return respondError(w, err);
    }
    return respondError(w, err, "No se pudo guardar o recuperar el borrador local");
  }
  // The source without its rows: the answer sends the draft's rows, and
  // the documents filed are looked up for the draft's vouchers.
  auto source = drafts->GetSource(ctx, key, draft->SourceID, false);
  if (!source)
    return respondError(w, base::ErrorKind::kInternal, "No se pudo recuperar la propuesta original del borrador");
  if (!sameSIRECompany(s, snap)) return respondError(w, base::ErrorKind::kConflict, "La empresa activa cambió");
  bindDraftSource(s, drafts, key, *source);
  const bool saved = post && req.action == "save";
  // A save answers what it stored: the page has the rows, and the
  // documents of their vouchers.
  std::vector<records::ItemResult> existing;
  if (!saved) {
    sirepreview::Preview vouchers;
    vouchers.Book = book;
    vouchers.Period = period;
    vouchers.Items = std::move(draft->Items);
    existing = collectExistingProposalArtifacts(opts, ctx, snap.RUC, vouchers.Comprobantes());
    draft->Items = std::move(vouchers.Items);
  }

  w.SetHeader("Cache-Control", "no-store");
  auto parts =
      std::make_shared<const std::pair<siredraft::Draft, siredraft::Source>>(std::move(*draft), std::move(*source));
  const auto* d = &parts->first;
  const auto* src = &parts->second;
  sirerow::AnswerText out;
  out.Raw("archivos_existentes", sireproposal::ArtifactsJSON(existing))
      .Text("book", book)
      .Int("company_id", snap.CompanyID)
      .Raw("context_version", std::to_string(snap.Version))
      .Bool("found", true)
      .Text("period", period)
      .Text("ruc", snap.RUC)
      .Bool("success", true);
  // A save answers its rows' identifiers (none for changes in place, which
  // keep theirs): the page has the rest.
  out.Later("draft", [d, saved](std::string& t, const sirerow::JSONDrain& drain) {
    if (saved)
      d->AppendIDsJSON(t);
    else
      d->AppendJSON(t, drain);
  });
  if (!saved)
    out.Later("source", [src](std::string& t, const sirerow::JSONDrain&) { src->AppendJSONWith(nullptr, t); });
  StreamAnswer(w, parts, std::move(out));
}

}  // namespace qv::sire
