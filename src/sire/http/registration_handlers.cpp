// Register operations done at SUNAT in one step: accepting a book's
// proposal, registering a book's preliminary, and registering the RCE from
// the RER panel. Each waits for a typed confirmation phrase and for SUNAT's
// confirmation, on file, that the period's register was not generated; it
// then keeps SUNAT's answer as a receipt in the period's dossier folder and
// moves the book's obligation of the RER checklist. Once SUNAT has done the
// operation a local failure never hides that it was done.

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "rer/steps.h"
#include "rer/store.h"
#include "sire/checks/evidence.h"
#include "sire/checks/identity.h"
#include "sire/http/checklist.h"
#include "sire/http/routes.h"
#include "sunat/sire_client.h"
#include "sunat/sire_records.h"

namespace qv::sire {

using namespace api::kit;

namespace {

// 1 << 20 is 1,048,576 bytes and is enforced by decodeJSONPrefix, while the larger limit below
// goes into each Route. A 2 MiB body therefore reaches the handler and is judged there by its
// first JSON value.
constexpr std::size_t kRegistrationBodyLimit = std::size_t{1} << 20;
// The transport lets a longer body through: only its first JSON value,
// which must end within the limit above, counts.
constexpr std::size_t kRegistrationTransportLimit = std::size_t{4} << 20;
// Shared by both refusals in readRegistrationBody, so a body that is no object and a member of the
// wrong type read alike to the user.
constexpr std::string_view kBadBody = "Solicitud inválida";

// What tells accept from register preliminary.
struct BookStep {
  std::string_view verb;  // first word of the phrase
  // When set, a request without a book counts as RVIE, and the phrase must then name RVIE too.
  // When not set, the empty book goes on to the period check as it is.
  bool emptyBookIsRVIE = false;
  std::string_view receiptLabel;
  // Never stored itself: rer::StatusAfter turns it into the status written to the obligation.
  rer::FlowStep Step;  // what it means for the book's obligation
  std::string_view source;
  std::string_view notes;
  std::string_view moduleKey;  // followed by the book
  // Also picks the client call in runBookStep: true means AcceptProposal with the body's options,
  // false means RegisterPreliminary without them.
  bool withOptions = false;
};

// emptyBookIsRVIE keeps its false default, so accepting a proposal never assumes a book the
// request left out.
constexpr BookStep kAccept{.verb = "ACEPTAR",
                           .receiptLabel = "aceptar-propuesta",
                           .Step = rer::FlowStep::kProposalAccepted,
                           .source = "SUNAT SIRE - ACEPTAR PROPUESTA",
                           .notes = "Propuesta aceptada directamente en SUNAT SIRE.",
                           .moduleKey = "SIRE_ACEPTAR_",
                           .withOptions = true};
// withOptions keeps its false default: options sent to this step must still have the right type,
// but they are not passed on to SUNAT.
constexpr BookStep kPreliminary{.verb = "REGISTRAR",
                                .emptyBookIsRVIE = true,
                                .receiptLabel = "registrar-preliminar",
                                .Step = rer::FlowStep::kPreliminaryRegistered,
                                .source = "SUNAT SIRE - REGISTRO PRELIMINAR",
                                .notes = "Preliminar registrado en SUNAT SIRE.",
                                .moduleKey = "SIRE_PRELIMINAR_"};

// Holds the texts as sent; trimming and upper-casing are left to the handlers, because they
// compare the confirmation with different strictness. The RCE handler uses only period and
// confirmation.
struct RegistrationBody {
  std::string book, period, confirmation;
  sunat::TextTable options;
};

// The body's members; false when it is no object within the limit or a
// member has another type (options: an object of texts).
base::Status readRegistrationBody(const net::ServerRequest& r, RegistrationBody& out) {
  auto j = decodeJSONPrefix(r.body, kRegistrationBodyLimit);
  if (!j || !j->is_object()) return base::Fail(base::InputError(std::string(kBadBody)));
  base::MemberReader in(*j);
  in.Text("book", out.book).Text("period", out.period).Text("confirmation", out.confirmation);
  in.TextMap("options", out.options);
  // The reader is asked once, after all members are read, so a wrong type in any of them refuses
  // the whole body.
  if (!in.ok()) return base::Fail(base::Wrap(in.status().error(), kBadBody));
  return base::Ok();
}

// The code is the book itself, RVIE or RCE. If the receipt could not be archived, its default path
// and hash are carried over, so the update can still be made without evidence. The version tells
// the store which state of the dossier the change was based on.
rer::ObligationUpdate obligationUpdate(std::string_view code, std::string_view status, std::string_view source,
                                       std::string_view notes, const SavedEvidence& receipt,
                                       const sunat::SIRERegistrationResult& result, std::int64_t version) {
  rer::ObligationUpdate u;
  u.Code = std::string(code);
  u.Status = std::string(status);
  u.Source = std::string(source);
  u.EvidencePath = receipt.Path;
  u.EvidenceHash = receipt.Sha256;
  u.Reference = result.Ticket;
  u.Notes = std::string(notes);
  u.Version = version;
  return u;
}

// For operations SUNAT has done but the local side could not finish: success is false, yet SUNAT's
// result and the receipt path go along, so the caller can see that repeating the request is not
// the remedy.
void respondAfterSUNAT(net::ResponseWriter& w, int status, std::string_view message,
                       const sunat::SIRERegistrationResult& result, std::string_view receipt_path) {
  base::Json answer = base::Json::object();
  answer["success"] = false;
  answer["error"] = std::string(message);
  answer["result"] = result.ToJSON();
  answer["receipt_path"] = std::string(receipt_path);
  respondJSON(w, status, answer);
}

// Runs either book step from its description. Up to the SUNAT call any failure ends the request
// with an error; after it, failures to archive or to update the dossier only add warnings, and the
// answer stays 200 with success true.
void runBookStep(Server& s, const SIRERegistrationServices& o, const BookStep& step, net::ServerRequest& r,
                 net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  companySession snapshot;
  if (!RequireActiveCompany(s, w, snapshot)) return;
  const auto& client = o.proposals;
  RegistrationBody body;
  if (auto read = readRegistrationBody(r, body); !read) return respondError(w, read.error());
  std::string book = base::ToUpperASCII(base::TrimSpace(body.book));
  const std::string period = base::Trim(body.period);
  // Must come before the check and the phrase, which both use the final book.
  if (book.empty() && step.emptyBookIsRVIE) book = std::string(sunat::kBookRVIE);
  if (!validPeriodStateRequest(book, period))
    return respondError(w, base::ErrorKind::kInvalidInput, "Use libro RVIE/RCE y periodo AAAAMM válido");
  // Built from the normalised values: book " rvie " and period "202401" give "ACEPTAR RVIE 202401"
  // for kAccept. The typed phrase may have blanks around it, but its case and inner spacing must
  // match.
  const std::string phrase = std::string(step.verb) + " " + book + " " + period;
  if (base::TrimSpace(body.confirmation) != phrase) {
    return respondError(w, base::ErrorKind::kInvalidInput, "La confirmación escrita debe ser '" + phrase + "'");
  }

  // This limit spans the guard and the SUNAT call together. The dossier calls further down use
  // r.ctx instead, so a slow SUNAT answer does not use up the time needed to record it.
  auto [ctx, cancel] = r.ctx.WithTimeout(o.operationLimit);
  base::CancelOnExit release(cancel);
  // Held until the function returns, so the guard, the operation and the local records all run
  // under one lock.
  auto identity = s.Workspace().LockIdentity();
  // Placed right before the operation and under the same lock; a refusal here means SUNAT was
  // asked to change nothing.
  if (auto guard = requireSIREUnpresented(s, o.proposals.get(), o.files.get(), ctx, snapshot, book, period); !guard) {
    return respondError(w, guard.error());
  }
  auto result = step.withOptions ? client->AcceptProposal(ctx, book, period, body.options)
                                 : client->RegisterPreliminary(ctx, book, period);
  if (!result) return respondPeerFailure(w, result.error());

  std::vector<std::string> warnings;
  // Keeps its default values when archiving fails; the obligation update and the answer below then
  // use them as they are.
  SavedEvidence receipt;
  if (auto saved = SaveSIREReceiptJSON(o.files.get(), snapshot.RUC, period, book, step.receiptLabel, *result)) {
    receipt = std::move(*saved);
  } else {
    warnings.push_back("SUNAT registró la operación, pero no se archivó la constancia local: " +
                       saved.error().message());
  }

  // Stays null in the answer unless the obligation was updated, which lets the caller tell the two
  // cases apart.
  base::Json closure = nullptr;
  auto fail = [&](std::string_view cause) {
    warnings.push_back("SUNAT registró la operación, pero el expediente RER no se actualizó: " + std::string(cause));
  };
  const auto& store = o.rerStore;
  // A closed dossier is refused by the store in its own words.
  auto opened = store->EnsureOpen(r.ctx, snapshot.CompanyID, snapshot.RUC, period);
  if (!opened) {
    fail(opened.error().message());
  } else {
    // Uses the version EnsureOpen has just returned, so the two calls belong together in this
    // order.
    auto updated = store->UpdateObligation(r.ctx, snapshot.CompanyID, period,
                                           obligationUpdate(book, rer::StatusAfter(step.Step), step.source, step.notes,
                                                            receipt, *result, opened->Version));
    if (updated) {
      closure = updated->ToJSON();
    } else {
      fail(updated.error().message());
    }
  }
  // Runs whether or not the receipt and the dossier succeeded. The key joins prefix and book, for
  // example SIRE_PRELIMINAR_RVIE.
  s.saveAccountSnapshot(&r, snapshot.RUC, period, std::string(step.moduleKey) + book, result->ToJSON());

  base::Json answer = base::Json::object();
  answer["success"] = true;
  answer["result"] = result->ToJSON();
  answer["receipt_path"] = receipt.Path;
  answer["closure"] = std::move(closure);
  // The member is absent when all went well; if both the receipt and the dossier failed, the two
  // texts are joined in that order.
  if (!warnings.empty()) answer["warning"] = base::Join(warnings, "; ");
  respondJSON(w, 200, answer);
}

}  // namespace

RouteGroup SIRERegistrationRoutes(SIRERegistrationServices o) {
  return {"sire-registros", [o](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            // The captured options stay unchanged; the services are filled into a copy, and each
            // route is bound with that copy. operationLimit still comes from the caller's options.
            SIRERegistrationServices d = o;
            d.proposals = svc.proposalClient;
            d.files = svc.fileManager;
            d.rerStore = svc.Shared.rer;
            // Checked before any route is built, since the handlers use these pointers without
            // testing them.
            QV_TRY(api::Require({{"proposalClient", d.proposals}, {"fileManager", d.files}, {"rer", d.rerStore}}));
            auto route = [&s, d](std::string path, void (*fn)(Server&, const SIRERegistrationServices&,
                                                              net::ServerRequest&, net::ResponseWriter&)) {
              return Route{std::move(path), Bind(s, d, fn), Guard::kSession, kRegistrationTransportLimit};
            };
            return std::vector<Route>{
                route("/api/sire/proposal/accept", HandleSIREAcceptProposal),
                route("/api/sire/preliminary/register", HandleSIRERegisterPreliminary),
                route("/api/sire/rce/register-preliminary", HandleRegisterRCEPreliminary),
            };
          }};
}

void HandleSIREAcceptProposal(Server& s, const SIRERegistrationServices& o, net::ServerRequest& r,
                              net::ResponseWriter& w) {
  runBookStep(s, o, kAccept, r, w);
}

void HandleSIRERegisterPreliminary(Server& s, const SIRERegistrationServices& o, net::ServerRequest& r,
                                   net::ResponseWriter& w) {
  runBookStep(s, o, kPreliminary, r, w);
}

// Stricter than runBookStep: the dossier must be open before SUNAT is called, the active company
// is compared again afterwards, and a local failure after the registration is answered as an error
// whose text says that SUNAT has registered.
void HandleRegisterRCEPreliminary(Server& s, const SIRERegistrationServices& o, net::ServerRequest& r,
                                  net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  companySession snapshot;
  if (!RequireActiveCompany(s, w, snapshot)) return;
  RegistrationBody body;
  if (auto read = readRegistrationBody(r, body); !read) return respondError(w, read.error());
  const std::string period = base::Trim(body.period);
  // Compared as sent: a phrase with a blank around it was not typed as asked.
  if (body.confirmation != "REGISTRAR RCE " + period) {
    return respondError(w, base::ErrorKind::kInvalidInput,
                        "La confirmación escrita no coincide; no se registró nada en SUNAT");
  }
  // Done before the SUNAT call, so a closed dossier stops the request while nothing has been
  // registered yet.
  if (auto opened = o.rerStore->EnsureOpen(r.ctx, snapshot.CompanyID, snapshot.RUC, period); !opened) {
    if (opened.error().Is(rer::ErrClosed()))
      return respondError(w, base::ErrorKind::kConflict, "El expediente está cerrado");
    return respondError(w, opened.error());
  }

  auto [ctx, cancel] = r.ctx.WithTimeout(o.operationLimit);
  base::CancelOnExit release(cancel);
  auto identity = s.Workspace().LockIdentity();
  if (auto guard = requireSIREUnpresented(s, o.proposals.get(), o.files.get(), ctx, snapshot, sunat::kBookRCE, period);
      !guard) {
    return respondError(w, guard.error());
  }
  auto result = o.proposals->RegisterRCEPreliminary(ctx, period);

  constexpr std::string_view kChanged = "La empresa activa cambió; consulte el estado SIRE antes de repetir";
  // Tested before the result is looked at, so a changed company is reported whether SUNAT
  // succeeded or failed. Only a success leaves a receipt.
  if (!sameSIRECompany(s, snapshot)) {
    if (!result) return respondError(w, base::ErrorKind::kConflict, kChanged);
    // SUNAT did register: its answer is kept under the company and period
    // it was asked for, and the checklist of no company is touched.
    auto receipt = archiveSIREReceiptJSON(o.files.get(), snapshot.RUC, period, sunat::kBookRCE, "registro", *result);
    return respondAfterSUNAT(w, 409, kChanged, *result, receipt.Path);
  }
  // A failed call, such as one that timed out, does not prove that SUNAT did nothing, so the text
  // tells the user to look up the state before trying again.
  if (!result) {
    const std::string text =
        api::PeerFailureText(result.error()) + ". Consulte el estado SIRE antes de repetir la operación";
    return respondPeerFailure(w, base::Explain(result.error(), text));
  }

  // Unlike in runBookStep, a missing receipt ends the request here and the obligation is not
  // moved, so this path never records the step without evidence.
  auto receipt = SaveSIREReceiptJSON(o.files.get(), snapshot.RUC, period, sunat::kBookRCE, "registro", *result);
  if (!receipt) {
    if (receipt.error().Is(ErrSIREReceiptEncoding())) {
      return respondError(w, base::ErrorKind::kInternal,
                          "SUNAT respondió, pero no se pudo serializar la constancia local");
    }
    return respondError(w, receipt.error(), "SUNAT registró el RCE, pero falló el archivo local");
  }

  // The dossier was opened before the SUNAT call and its version may have moved on since, so 0 is
  // passed and the version is left to this helper.
  auto updated = updateObligationWithFreshVersion(
      *o.rerStore, r.ctx, snapshot, period,
      obligationUpdate(sunat::kBookRCE, rer::StatusAfter(rer::FlowStep::kPreliminaryRegistered),
                       "SUNAT SIRE - REGISTRO PRELIMINAR",
                       "Registro solicitado; falta confirmar el estado oficial del periodo.", *receipt, *result, 0));
  if (!updated) {
    return respondAfterSUNAT(w, 409,
                             "SUNAT registró el RCE, pero el expediente no se sincronizó: " + updated.error().message(),
                             *result, receipt->Path);
  }

  base::Json answer = base::Json::object();
  answer["success"] = true;
  answer["result"] = result->ToJSON();
  answer["receipt_path"] = receipt->Path;
  answer["closure"] = updated->ToJSON();
  respondJSON(w, 200, answer);
}

}  // namespace qv::sire
