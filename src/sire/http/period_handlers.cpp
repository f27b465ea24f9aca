// The period state of the SIRE registers at SUNAT: one book for the
// register screens (period-state, archived under "SIRE"/"ESTADOS"), both
// books for the RER panel (period-status, archived in the dossier folder and
// moving the RCE and RVIE obligations of the period's checklist).

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "base/calendar.h"
#include "base/member_reader.h"
#include "base/period.h"
#include "base/strings.h"
#include "records/records.h"
#include "rer/steps.h"
#include "rer/store.h"
#include "sire/checks/evidence.h"
#include "sire/checks/identity.h"
#include "sire/http/routes.h"
#include "sunat/sire_client.h"

namespace qv::sire {

using namespace api::kit;

namespace {

constexpr std::size_t kPeriodBodyLimit = 8192;
constexpr std::string_view kBadBody = "Cuerpo JSON inválido";
constexpr std::string_view kChangedDuringQuery = "La empresa activa cambió durante la consulta SIRE";

// The members of a small JSON object body; refused when the body is not one
// within the limit or a member is not text.
base::Status readTextMembers(const net::ServerRequest& r,
                             std::initializer_list<std::pair<std::string_view, std::string*>> members) {
  auto j = decodeJSONPrefix(r.body, kPeriodBodyLimit);
  if (!j || !j->is_object()) return base::Fail(base::InputError(std::string(kBadBody)));
  for (const auto& [key, out] : members) {
    if (auto st = base::ReadMember(*j, key, *out); !st) return base::Fail(base::Wrap(st.error(), kBadBody));
  }
  return base::Ok();
}

bool deadlineReached(const base::Error& e) {
  return e.Is(base::ErrDeadlineExceeded()) || e.kind() == base::ErrorKind::kDeadline;
}

}  // namespace

void HandleSIREPeriodState(Server& s, const SIREStatusServices& o, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  std::string book, period;
  if (auto st = readTextMembers(r, {{"book", &book}, {"period", &period}}); !st) return respondError(w, st.error());
  book = base::ToUpperASCII(base::TrimSpace(book));
  period = std::string(base::TrimSpace(period));
  if (!validPeriodStateRequest(book, period)) {
    return respondError(w, base::ErrorKind::kInvalidInput, "Use libro RCE/RVIE y periodo AAAAMM válido");
  }
  companySession snapshot;
  if (!RequireActiveCompany(s, w, snapshot)) return;
  const auto& client = o.proposals;

  // One limit for the wait for the lock and the query together.
  auto [ctx, cancel] = r.ctx.WithTimeout(o.periodStateTimeout);
  base::CancelOnExit release(cancel);
  auto lock = s.Workspace().LockIdentityWithin(ctx);
  if (!lock)
    return respondError(w, base::ErrorKind::kDeadline,
                        "La consulta no pudo completarse a tiempo. Vuelva a actualizar el estado.");
  if (!sameSIRECompany(s, snapshot))
    return respondError(w, base::ErrorKind::kConflict, "La empresa activa cambió; actualice la consulta");

  auto status = client->PeriodStatus(ctx, book, period);
  if (!sameSIRECompany(s, snapshot)) return respondError(w, base::ErrorKind::kConflict, kChangedDuringQuery);
  if (!status) {
    constexpr std::string_view unconfirmed =
        "No se pudo confirmar el estado en SUNAT. Vuelva a actualizar la consulta.";
    if (deadlineReached(status.error())) return respondError(w, base::ErrorKind::kDeadline, unconfirmed);
    return respondPeerFailure(w, base::Explain(status.error(), std::string(unconfirmed)));
  }
  auto saved = saveSIREPeriodStateEvidence(o.files.get(), snapshot.RUC, period, {*status});
  if (!saved)
    return respondError(w, base::ErrorKind::kInternal,
                        "SUNAT respondió, pero no se pudo archivar la evidencia de consulta");

  base::Json answer = base::Json::object();
  answer["success"] = true;
  answer["company_id"] = snapshot.CompanyID;
  answer["ruc"] = snapshot.RUC;
  answer["context_version"] = snapshot.Version;
  answer["status"] = status->ToJSON();
  answer["evidence_path"] = saved->Path;
  answer["evidence_hash"] = saved->Sha256;
  answer["can_replace_proposal"] = ConfirmedUnpresented(*status);
  w.SetHeader("Cache-Control", "no-store");
  respondJSON(w, 200, answer);
}

void HandleSIREPeriodStatus(Server& s, const SIREStatusServices& o, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto identity = s.Workspace().LockIdentity();
  companySession snapshot;
  if (!RequireActiveCompany(s, w, snapshot)) return;
  const auto& client = o.proposals;
  const auto& rerStore = o.rerStore;
  std::string period;
  if (auto st = readTextMembers(r, {{"period", &period}}); !st) return respondError(w, st.error());
  period = std::string(base::TrimSpace(period));
  // The dossier takes the years 2000-2099 only: a period it would refuse is
  // refused before SUNAT is asked.
  if (!validPeriodStateRequest(records::kBookRCE, period) || !base::ValidPeriod(period, true)) {
    return respondError(w, base::ErrorKind::kInvalidInput, base::UpperFirstASCII(base::kPeriodFormatMessage));
  }

  // A person waits at the panel, with the company's identity lock held:
  // each book is asked at most twice, and both within the period-state
  // query's limit, so a SUNAT that fails is told in seconds.
  constexpr int kAttempts = 2;
  auto [ctx, cancel] = r.ctx.WithTimeout(o.periodStateTimeout);
  base::CancelOnExit release(cancel);
  std::vector<sunat::SIREPeriodStatus> statuses;
  for (std::string_view book : {sunat::kBookRCE, sunat::kBookRVIE}) {
    auto st = client->PeriodStatus(ctx, book, period, kAttempts);
    if (!st) {
      if (deadlineReached(st.error()))
        return respondError(w, base::ErrorKind::kDeadline,
                            "SUNAT no respondió a tiempo la consulta del estado del periodo; vuelva a intentarlo");
      return respondPeerFailure(w, st.error());
    }
    statuses.push_back(std::move(*st));
  }
  if (!sameSIRECompany(s, snapshot)) return respondError(w, base::ErrorKind::kConflict, kChangedDuringQuery);

  auto saved = saveSIREStatusEvidence(o.files.get(), snapshot.RUC, period, statuses);
  if (!saved) {
    return respondError(w, saved.error(), "SUNAT respondió, pero no se pudo archivar la evidencia");
  }
  auto closure = rerStore->Ensure(r.ctx, snapshot.CompanyID, snapshot.RUC, period);
  if (!closure) return respondError(w, closure.error(), "No se pudo abrir el expediente RER");

  for (const auto& st : statuses) {
    if (!st.Confirmed) continue;
    rer::ObligationUpdate u;
    u.Code = st.Book;
    u.Status = rer::StatusAfter(st.Classification == sunat::kPeriodGenerated ? rer::FlowStep::kPeriodGenerated
                                                                             : rer::FlowStep::kPeriodNotGenerated);
    u.Source = "SUNAT SIRE";
    u.EvidencePath = saved->Path;
    u.EvidenceHash = saved->Sha256;
    u.Reference = st.StatusCode;
    u.Notes = st.Description;
    u.Version = closure->Version;
    auto updated = rerStore->UpdateObligation(r.ctx, snapshot.CompanyID, period, u);
    if (!updated) {
      // A closed dossier keeps its checklist; the answer shows it closed.
      if (updated.error().Is(rer::ErrClosed())) break;
      return respondError(w, base::Wrap(updated.error(), base::ErrorKind::kConflict,
                                        "Evidencia archivada, pero no se pudo sincronizar el expediente"));
    }
    closure = std::move(updated);
  }

  base::Json list = base::Json::array();
  for (const auto& st : statuses) list.push_back(st.ToJSON());
  base::Json answer = base::Json::object();
  answer["success"] = true;
  answer["statuses"] = std::move(list);
  answer["evidence_path"] = saved->Path;
  answer["evidence_hash"] = saved->Sha256;
  answer["closure"] = closure->ToJSON();
  respondJSON(w, 200, answer);
}

}  // namespace qv::sire
