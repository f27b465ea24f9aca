// The register file endpoints: each reads its request, runs RunSIREFile for
// the active company and writes what came of it.

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "sire/draft/store.h"
#include "sire/http/file_upload.h"
#include "sire/http/routes.h"
#include "sire/rowformat/row_format.h"
#include "sunat/sire_records.h"

namespace qv::sire {

using namespace api::kit;

namespace {

// 64 << 20 is 67,108,864 bytes. The transport limit adds 1 MiB, so a body of 64.5 MiB still
// reaches decodeJSONPrefix and gets this endpoint's own message instead of being cut off earlier.
constexpr std::size_t kFileBodyLimit = std::size_t{64} << 20;
// A body a little over the limit is refused as undecodable (400).
constexpr std::size_t kFileTransportLimit = kFileBodyLimit + (std::size_t{1} << 20);

// Turns the body into a request, with failures answered under the endpoint's own text in bad. The
// members may be missing: a body without items or confirmation passes here and is judged later by
// RunSIREFile.
base::Result<SIREFileRequest> decodeFileRequest(std::string_view body, std::string_view bad) {
  auto j = decodeJSONPrefix(body, kFileBodyLimit);
  if (!j || !j->is_object()) return base::Fail(base::InputError(std::string(bad)));
  SIREFileRequest req;
  // Pairs each JSON name with the address of its field. The addresses point into the local req,
  // which stays in place while the loop runs.
  for (const auto& [key, out] :
       std::initializer_list<std::pair<std::string_view, std::string*>>{{"action", &req.action},
                                                                        {"book", &req.book},
                                                                        {"period", &req.period},
                                                                        {"operation", &req.operation},
                                                                        {"content", &req.content},
                                                                        {"currency", &req.currency},
                                                                        {"correlation", &req.correlation},
                                                                        {"confirmation", &req.confirmation},
                                                                        {"expected_sha256", &req.expectedSHA256}}) {
    if (auto st = base::ReadMember(*j, key, *out); !st) return base::Fail(base::Wrap(st.error(), bad));
  }
  // A missing items and a null one are treated alike: both leave items and Kept empty.
  if (auto items = j->find("items"); items != j->end() && !items->is_null()) {
    // Rows can come whole or as draft identifiers. Whole rows are returned, and what is needed to
    // look up the others is left in Kept, so a non-empty Kept tells the caller that a draft must
    // be read.
    auto decoded = sirerow::ItemsFromJSON(*items, &req.Kept);
    if (!decoded) return base::Fail(base::InputError(std::string(bad)));
    req.items = std::move(*decoded);
  }
  // Normalised once here because later steps compare these as exact text: " rvie " becomes "RVIE".
  // The confirmation and the hash stay as typed, so a phrase with a trailing blank is still
  // refused.
  req.action = base::ToLowerASCII(base::TrimSpace(req.action));
  req.book = base::ToUpperASCII(base::TrimSpace(req.book));
  req.period = base::Trim(req.period);
  return req;
}

// For failures that come with an upload result: the page still gets the ticket and the receipt
// path and can look the operation up.
void respondUpload(net::ResponseWriter& w, int status, std::string_view error, const sunat::SIREUploadResult& result,
                   std::string_view receipt_path) {
  base::Json answer = base::Json::object();
  answer["success"] = false;
  answer["error"] = std::string(error);
  answer["result"] = result.ToJSON();
  answer["receipt_path"] = std::string(receipt_path);
  respondJSON(w, status, answer);
}

void runFileUpload(Server& s, const SIREFileServices& o, const SIREFileKind& kind, net::ServerRequest& r,
                   net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  // The company is captured once and used for both the draft lookup and the run, so the two cannot
  // act for different companies if the session changes in between.
  companySession snap;
  if (!RequireActiveCompany(s, w, snap)) return;
  auto req = decodeFileRequest(r.body, kind.badBody);
  if (!req) return respondError(w, req.error());
  if (!req->Kept.empty()) {
    // Rows sent by identifier are the saved draft's: the page saves it
    // first, so a register is never sent whole.
    const siredraft::Key key{.CompanyID = snap.CompanyID, .RUC = snap.RUC, .Book = req->book, .Period = req->period};
    // Puts the saved rows into req->items, where RunSIREFile reads them. It has to come first,
    // since the file is built from those rows.
    auto resolved = o.Drafts->ResolveKept(r.ctx, key, req->items, req->Kept);
    if (!resolved) {
      const base::Error& err = resolved.error();
      // No draft, an unknown identifier or one given twice all mean that the page's view is out of
      // date, and answer 409 with advice to reload. Other errors are trouble reading the store and
      // keep their own kind.
      if (!err.Is(siredraft::ErrNotFound()) && err.kind() != base::ErrorKind::kInvalidInput)
        return respondError(w, err, "No se pudo leer el borrador local");
      return respondError(w, base::ErrorKind::kConflict,
                          kind.replacement ? "El borrador cambió; vuelva a cargarlo antes de reemplazar"
                                           : "El borrador cambió; vuelva a cargarlo antes de ajustar");
    }
  }
  // An error here means the run ended without an outcome to describe. Refusals that have an
  // artifact or an upload to show come back as a step instead.
  auto run = RunSIREFile(s, o, r.ctx, snap, kind, *req);
  if (!run) return respondError(w, run.error());

  using Step = SIREFileResult::Step;
  base::Json answer = base::Json::object();
  // The other steps write their answer and return; only kUploaded leaves the switch and reaches
  // the success answer below.
  switch (run->step) {
    // The artifact goes along with the error because it holds the issues the user has to correct.
    case Step::kIssues:
      answer["success"] = false;
      answer["error"] = run->error;
      answer["artifact"] = run->artifact.ToJSON();
      return respondJSON(w, 422, answer);
    // Nothing has been sent yet. To submit, the page returns the phrase given here, such as
    // REEMPLAZAR RVIE 202401, together with the artifact's SHA-256.
    case Step::kPrepared:
      answer["success"] = true;
      answer["artifact"] = run->artifact.ToJSON();
      answer["path"] = run->path;
      answer["confirmation_required"] = run->confirmation;
      return respondJSON(w, 200, answer);
    case Step::kCompanyChanged:
    case Step::kNotSynced:
      return respondUpload(w, 409, run->error, run->upload, run->receiptPath);
    // 502 because the failure lies on SUNAT's side of the exchange, not in the request.
    case Step::kUploadFailed:
      return respondUpload(w, 502, run->error, run->upload, run->receiptPath);
    case Step::kUploaded:
      break;
  }
  // Present only when the run updated a checklist; an adjustment answers without this member.
  if (run->closure) answer["closure"] = run->closure->ToJSON();
  answer["success"] = true;
  answer["result"] = run->upload.ToJSON();
  answer["receipt_path"] = run->receiptPath;
  respondJSON(w, 200, answer);
}

}  // namespace

// Ties a replacement to the proposal the user generated: book, RUC and period must match and the
// ticket must not be empty. Period is compared as text, so it has to arrive trimmed. An unknown
// book is a conflict here (409), whereas an adjustment answers it with 400.
base::Status validateReplacementBinding(const Server& s, const companySession& snapshot, std::string_view book,
                                        std::string_view period) {
  if (book != sunat::kBookRCE && book != sunat::kBookRVIE)
    return base::Fail(base::ErrorKind::kConflict, "libro inválido; use RCE o RVIE");
  auto bound = s.Workspace().Proposal(book);
  if (!bound || bound->RUC != snapshot.RUC || bound->Period != period || bound->Ticket.empty()) {
    return base::Fail(base::ErrorKind::kConflict,
                      "primero genere y visualice la propuesta del mismo libro, empresa y periodo");
  }
  return base::Ok();
}

// Both endpoints share one flow; the kind passed in carries their differences in wording and
// rules.
void HandleSIREReplacement(Server& s, const SIREFileServices& o, net::ServerRequest& r, net::ResponseWriter& w) {
  runFileUpload(s, o, kSIREReplacement, r, w);
}

void HandleSIREAdjustment(Server& s, const SIREFileServices& o, net::ServerRequest& r, net::ResponseWriter& w) {
  runFileUpload(s, o, kSIREAdjustment, r, w);
}

RouteGroup SIREFileRoutes(SIREFileServices o) {
  return {"sire-reemplazos", [o](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            // The captured options are const inside the lambda, so the services are filled into a
            // copy, and o stays as the caller gave it.
            SIREFileServices d = o;
            d.proposals = svc.proposalClient;
            d.files = svc.fileManager;
            d.rerStore = svc.Shared.rer;
            d.Drafts = svc.Shared.sireDrafts;
            // Leaves with an error before any route is built, so a missing service shows up at
            // setup and not during a request.
            QV_TRY(api::Require({{"proposalClient", d.proposals},
                                 {"fileManager", d.files},
                                 {"rer", d.rerStore},
                                 {"sireDrafts", d.Drafts}}));
            // Gives both paths the same session guard and body limit. The server is held by
            // reference and has to outlive the routes.
            auto route = [&s, d](std::string path, void (*fn)(Server&, const SIREFileServices&, net::ServerRequest&,
                                                              net::ResponseWriter&)) {
              return Route{std::move(path), Bind(s, d, fn), Guard::kSession, kFileTransportLimit};
            };
            return std::vector<Route>{route("/api/sire/replacement", HandleSIREReplacement),
                                      route("/api/sire/adjustment", HandleSIREAdjustment)};
          }};
}

}  // namespace qv::sire
