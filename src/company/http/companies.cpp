// The company registry endpoints: list with due dates and declaration
// states, single read without secrets, save, removal, accounting years and the monthly declaration state (marked by
// hand or verified at SUNAT).

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "api/workspace_sync.h"
#include "auth/token_service.h"
#include "base/log.h"
#include "base/member_reader.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "company/credentials.h"
#include "company/declaration.h"
#include "company/fields.h"
#include "company/http/company_util.h"
#include "company/store.h"
#include "engine/download_engine.h"
#include "net/http_client.h"
#include "records/credentials.h"
#include "records/records.h"
#include "sunat/http_status_error.h"
#include "sunat/sire_client.h"
#include "taxcalendar/calendar.h"

namespace qv::company {

using namespace api::kit;
using api::CompanyEndpointOptions;
using api::parseInt64;
using api::respondEncodedJSON;
using api::RespondMethodNotAllowed;

namespace {

using namespace std::chrono_literals;

constexpr auto kListTimeout = 95s;
constexpr auto kReadTimeout = 5s;
constexpr auto kSaveTimeout = 8s;
constexpr auto kDeleteTimeout = 5s;
constexpr auto kDeleteManyTimeout = 8s;
// The only refusal of the session reset: the active company's batch runs.
constexpr std::string_view kNotDeletedDuringBatch =
    "La empresa no se eliminó: su lote de descargas está en curso. Espere a que termine o cancélelo, y vuelva a "
    "intentarlo.";
constexpr std::string_view kNoneDeletedDuringBatch =
    "No se eliminó ninguna empresa: el lote de descargas de la empresa activa está en curso. Espere a que termine o "
    "cancélelo, y vuelva a intentarlo.";

// Delays of the account's workspace push after a change.
constexpr auto kCompanyChangeSync = 150ms;
constexpr auto kWorkspaceChangeSync = 2500ms;

std::string formatDate(const taxcalendar::Date& d) {
  return FormatDMY(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                   static_cast<int>(static_cast<unsigned>(d.day())));
}

// Today's date as the machine's clock shows it, for the due dates' state.
taxcalendar::Date machineToday(base::SysTime now) {
  const base::LocalTime t = base::MachineLocalTime(now);
  return taxcalendar::Date{std::chrono::year(t.year), std::chrono::month(static_cast<unsigned>(t.month)),
                           std::chrono::day(static_cast<unsigned>(t.day))};
}

// The company as the edit form reads it: never a secret.
base::Json companyWithoutSecrets(const company::Company& c) {
  base::Json j = base::Json::object();
  j["id"] = c.ID;
  if (!c.AccountUsername.empty()) j["account_username"] = c.AccountUsername;
  company::PutCompanyFields(j, c, company::FieldSet::kForm);
  return j;
}

// Whether SUNAT refused the company's current credentials: a refusal of
// others for its RUC (changed since, or another account's) is not one.
// Only a RUC with some refusal has its credentials read.
bool stillRefused(Store& store, const base::Context& ctx, const auth::TokenService& tokens,
                  const company::ListedCompany& c) {
  if (!tokens.CredentialsRefused(c.RUC)) return false;
  auto cc = store.Credentials(ctx, c.ID);
  return cc && tokens.Refusal(cc->Credentials).has_value();
}

void listCompanies(Server& s, Store& store, const std::shared_ptr<taxcalendar::Service>& calendar,
                   const auth::TokenService* tokens, net::ServerRequest& r, net::ResponseWriter& w) {
  auto [ctx, cancel] = r.ctx.WithTimeout(kListTimeout);
  base::CancelOnExit done(cancel);
  auto listing = store.ReadListing(ctx);
  if (!listing) {
    respondError(w, listing.error(), "No se pudieron consultar las empresas");
    return;
  }
  auto& list = listing->Companies;
  const base::SysTime now = CompanyClock(s)->Now();
  const std::string period = ResolvePeriod(r.Query("period"), now);
  const taxcalendar::Date today = machineToday(now);
  store.AttachDeclarations(ctx, period, *listing);

  // Set when a company lacks its dates while the calendar fetches them: the
  // page asks again a little later instead of waiting for a reload.
  bool datesPending = false;
  // The RUCs of one schedule group share their dates: each group's texts
  // are written once per listing (and viewed by its companies until the
  // answer is written: a deque keeps them in place).
  struct GroupTexts {
    const taxcalendar::Deadline* deadline;
    std::string sire, pdt;
    std::string_view state;
  };
  std::deque<GroupTexts> groups;
  // The stored dates only, read once for every company: the listing never
  // waits on SUNAT (missing copies are fetched in the background).
  std::vector<std::string_view> rucs;
  rucs.reserve(list.size());
  for (const auto& c : list) rucs.push_back(c.RUC);
  auto stored = calendar->Stored(ctx, period, rucs);
  if (!stored &&
      (stored.error().kind() == base::ErrorKind::kDeadline || stored.error().kind() == base::ErrorKind::kCanceled)) {
    respondError(w, stored.error(), "No se pudieron consultar las empresas");
    return;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    auto& c = list[i];
    const taxcalendar::Deadline* d = stored ? stored->Asked(i) : nullptr;
    if (!d) {
      c.Estado = "No confirmado";
      datesPending = datesPending || (stored && stored->Refreshing());
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(), [&](const GroupTexts& t) { return t.deadline == d; });
    if (g == groups.end()) {
      g = groups.insert(groups.end(),
                        GroupTexts{d, formatDate(d->SIRE), formatDate(d->PDT), company::DueState(d->PDT, today)});
    }
    c.VenceSire = g->sire;
    c.VencePdt = g->pdt;
    c.Estado = g->state;
  }
  // The answer's keys in byte order, as respondJSON writes an envelope.
  std::string body;
  body.reserve(list.size() * 600);
  base::JSONWriter j(body);
  j.BeginObject().Key("cronograma_pendiente").Bool(datesPending).Key("empresas").BeginArray();
  for (auto& c : list) {
    c.Estado = company::ListState(c.Declarado, c.Estado);
    c.SOLRechazada = c.HasCredentials && stillRefused(store, ctx, *tokens, c);
    c.AppendJSON(j.Next());
  }
  j.EndArray().Key("period").String(period).Key("success").Bool(true).EndObject();
  respondEncodedJSON(w, 200, std::move(body));
}

void getCompany(Store& store, net::ServerRequest& r, net::ResponseWriter& w, const std::string& idText) {
  std::int64_t id = 0;
  if (!parseInt64(idText, id) || id <= 0) {
    respondError(w, base::ErrorKind::kInvalidInput, "Identificador de empresa inválido");
    return;
  }
  auto [ctx, cancel] = r.ctx.WithTimeout(kReadTimeout);
  base::CancelOnExit done(cancel);
  auto c = store.Get(ctx, id);
  if (!c) {
    if (c.error().Is(company::ErrNotFound())) {
      respondError(w, base::ErrorKind::kNotFound, "Empresa no encontrada");
    } else {
      respondError(w, c.error(), "Error obteniendo datos de empresa");
    }
    return;
  }
  base::Json out = base::Json::object();
  out["success"] = true;
  out["has_credentials"] = company::PartsOf(*c).Complete();
  out["empresa"] = companyWithoutSecrets(*c);
  respondJSON(w, 200, out);
}

void saveCompany(Server& s, Store& store, auth::TokenService* tokens, net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = decodeJSONPrefix(r.body, kSaveBodyLimit);
  if (!body) {
    respondError(w, base::ErrorKind::kInvalidInput, "Datos de empresa inválidos");
    return;
  }
  auto rec = company::Company::FromJSON(*body);
  if (!rec) {
    respondError(w, base::Wrap(rec.error(), base::ErrorKind::kInvalidInput, "Datos de empresa inválidos"));
    return;
  }
  company::Company c = std::move(*rec);
  c.RUC = std::string(base::TrimSpace(c.RUC));
  c.SOLUsername = std::string(base::TrimSpace(c.SOLUsername));
  // Users often type the RUC in front of their SOL user.
  if (base::Ruc::Valid(c.RUC) && c.SOLUsername.size() > c.RUC.size() &&
      base::ToUpperASCII(c.SOLUsername).starts_with(c.RUC)) {
    c.SOLUsername = std::string(base::TrimSpace(std::string_view(c.SOLUsername).substr(c.RUC.size())));
  }
  c.ClientID = std::string(base::TrimSpace(c.ClientID));
  c.ClientSecret = std::string(base::TrimSpace(c.ClientSecret));
  c.CpeClientID = std::string(base::TrimSpace(c.CpeClientID));
  c.CpeClientSecret = std::string(base::TrimSpace(c.CpeClientSecret));
  // The owning account is the request's, never the body's.
  c.AccountUsername.clear();

  auto [ctx, cancel] = r.ctx.WithTimeout(kSaveTimeout);
  base::CancelOnExit done(cancel);
  // New secrets make SUNAT's last refusal of this company's old ones moot.
  const bool newSecrets = !c.SOLPassword.empty() || !c.ClientSecret.empty();
  const std::string ruc = c.RUC;
  auto id = store.Save(ctx, std::move(c));
  if (!id) {
    respondError(w, base::ExplainStorageFull(id.error(), "la empresa"));
    return;
  }
  if (newSecrets && tokens) {
    // The active company's identity follows what was saved, so the next
    // request asks SUNAT with the new credentials, never the refused ones.
    tokens->CredentialsReplaced(ruc, [&]() -> std::optional<records::SunatCredentials> {
      auto cc = store.Credentials(ctx, *id);
      if (!cc) return std::nullopt;
      return cc->Credentials;
    });
  }
  company::Company saved;
  if (auto got = store.Get(ctx, *id)) saved = std::move(*got);
  const auto wait = s.syncAccountWorkspaceWithDelay("", kCompanyChangeSync);

  base::Json out = base::Json::object();
  out["success"] = true;
  out["id"] = *id;
  out["ruc"] = saved.RUC;
  out["razon_social"] = saved.BusinessName;
  out["regimen"] = saved.Regimen;
  out["regimen_beneficios"] = saved.RegimenBeneficios;
  out["plan_contable"] = saved.PlanContable;
  out["ejercicio"] = saved.Ejercicio;
  out["has_credentials"] = company::PartsOf(saved).Complete();
  out["message"] = wait.CentralDown ? "Empresa guardada de forma segura en este equipo; se enviará al servidor central "
                                      "cuando vuelva a responder."
                                    : "Empresa guardada de forma segura";
  api::TellPushWait(out, wait);
  respondJSON(w, 200, out);
}

// The one-company verification of a declaration at SUNAT: whether both
// books are presented, and the detail stored with the mark.
struct Verified {
  bool Presented = false;
  std::string Detail;
};
// The payload of a verification's failure at SUNAT itself (its token or
// its status request), answered as a peer's failure; refused: SUNAT refused
// the company's credentials, now or before.
struct AtSunat {
  bool Refused = false;
};

std::string bookLabel(const base::Result<sunat::SIREPeriodStatus>& st, bool presented) {
  return std::string(company::BookLabel(presented, st ? std::string_view(st->Description) : std::string_view()));
}

base::Result<Verified> verifyCompany(Server& s, const CompanyServices& d, const base::Context& ctx, std::int64_t id,
                                     const std::string& period) {
  const CompanyEndpointOptions& opts = s.CompanyOptions();
  auto& store = *d.store;
  auto cc = store.Credentials(ctx, id);
  if (!cc && cc.error().Is(company::ErrNotFound()))
    return base::Refuse(base::ErrorKind::kNotFound, "Empresa no encontrada");
  if (!cc) {
    // Answered as a fault of ours whatever the cause; the cause goes to the log.
    return base::Refuse(base::Error::New(base::ErrorKind::kInternal, "abriendo credenciales: " + cc.error().message()),
                        "No se pudieron abrir las credenciales protegidas");
  }
  if (!records::PartsOf(cc->Credentials).Complete()) {
    return base::Refuse(base::ErrorKind::kInvalidInput,
                        "Esta empresa aún no tiene credenciales SUNAT configuradas para consultar en línea.");
  }
  // A password SUNAT refused is not sent again until the company's
  // credentials change: SUNAT locks a SOL user after a few refused sign-ins.
  if (auto sentence = d.tokens->Refusal(cc->Credentials)) {
    return base::Fail(base::Error::WithPayload(
        base::Explain(base::Error::New(base::ErrorKind::kUnauthorized,
                                       "No se pudo autenticar con SUNAT: credenciales ya rechazadas, no enviadas"),
                      std::move(*sentence)),
        AtSunat{true}));
  }
  // A token service and a SIRE client of its own for this company, at the
  // workspace's addresses: the active company and its SUNAT identity stay
  // untouched; a refusal is remembered by the workspace's token service.
  auto tokens = d.tokens->Detached(opts.verifyTokenTimeout);
  // A token still valid for these credentials (an earlier check, the open
  // company's) serves again: a check is not a reason for a new sign-in.
  if (!tokens->Reuse(cc->Credentials)) {
    if (auto tok = tokens->RequestNewToken(ctx, cc->Credentials); !tok) {
      const bool refused = tokens->Refusal(cc->Credentials).has_value();
      return base::Fail(
          base::Error::WithPayload(base::Wrap(tok.error(), "No se pudo autenticar con SUNAT"), AtSunat{refused}));
    }
  }
  sunat::ProposalClient sire(tokens, opts.verifySireTimeout, d.proposals->BaseURL(), opts.clock);
  auto query = [&](std::string_view book) {
    auto [qctx, qcancel] = ctx.WithTimeout(opts.verifySireTimeout);
    base::CancelOnExit qdone(qcancel);
    // A person waits for this answer: one retry, not SUNAT's five.
    return sire.PeriodStatus(qctx, book, period, 2);
  };
  const auto rvie = query(records::kBookRVIE);
  const auto rce = query(records::kBookRCE);
  if (!rvie && !rce) {
    // What SUNAT's answer meant, not its status or a library's words.
    const base::Error cause = sunat::ExplainFailure(rvie.error());
    constexpr std::string_view kNoStatus = "SUNAT no respondió el estado del período";
    return base::Fail(base::Error::WithPayload(
        base::Explain(
            base::Wrap(cause, kNoStatus),
            std::string(kNoStatus) + ": " +
                (cause.sentence().empty() ? "SUNAT no pudo atender la consulta; intente nuevamente en unos minutos"
                                          : cause.sentence())),
        AtSunat{}));
  }
  auto presented = [](const base::Result<sunat::SIREPeriodStatus>& st) {
    return st && (st->Presented || st->Classification == sunat::kPeriodGenerated);
  };
  const bool salesPresented = presented(rvie);
  const bool purchasesPresented = presented(rce);
  Verified out;
  out.Presented = salesPresented && purchasesPresented;
  out.Detail =
      "SUNAT SIRE — Ventas: " + bookLabel(rvie, salesPresented) + " · Compras: " + bookLabel(rce, purchasesPresented);
  // The answer still carries SUNAT's status; the stored mark is set again
  // by the next check.
  base::LogIfFailed(
      store.SetPeriodDeclaration(ctx, id, period, company::DeclarationStatus(out.Presented), "SUNAT_SIRE", out.Detail),
      "Guardando estado del período");
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// List, read and save

void HandleCompanies(Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  r.ctx = accountContext(s, r.ctx);
  if (r.method == "GET") {
    const std::string id = r.Query("id");
    if (id.empty()) {
      listCompanies(s, *d.store, d.calendar, d.tokens.get(), r, w);
    } else {
      getCompany(*d.store, r, w, id);
    }
    return;
  }
  if (r.method == "POST") {
    saveCompany(s, *d.store, d.tokens.get(), r, w);
    return;
  }
  RespondMethodNotAllowed(w);
}

// ---------------------------------------------------------------------------
// Removal

// Deletions take the identity lock so that a concurrent company switch can
// neither re-activate a company being deleted nor be undone by the clearing
// that follows the deletion.

void HandleCompanyDelete(Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  r.ctx = accountContext(s, r.ctx);
  auto req = decodeCompanySelectRequest(r);
  if (!req) {
    respondError(w, req.error());
    return;
  }
  auto identity = s.Workspace().LockIdentity();
  auto [snap, active] = s.Workspace().activeCompanySession();
  const bool deletingActive = active && snap.CompanyID == req->ID;
  if (deletingActive) {
    // The active company's batch must not lose its files under it.
    if (auto st = s.resetCompanySession(); !st) {
      respondError(w, base::ErrorKind::kConflict, kNotDeletedDuringBatch);
      return;
    }
  }
  auto [ctx, cancel] = r.ctx.WithTimeout(kDeleteTimeout);
  base::CancelOnExit done(cancel);
  if (auto st = d.store->Delete(ctx, req->ID); !st) {
    if (st.error().Is(company::ErrNotFound())) {
      respondError(w, base::ErrorKind::kNotFound, company::ErrNotFound().message());
    } else {
      respondError(w, st.error(), "No se pudo eliminar la empresa");
    }
    return;
  }
  if (deletingActive) s.clearActiveCompanySession();
  const auto wait = s.syncAccountWorkspaceWithDelay("", kCompanyChangeSync);
  base::Json out = base::Json::object();
  out["success"] = true;
  api::TellPushWait(out, wait);
  respondJSON(w, 200, out);
}

void HandleCompanyDeleteMultiple(Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  r.ctx = accountContext(s, r.ctx);
  std::vector<std::int64_t> ids;
  {
    constexpr std::string_view kBadIDs = "Lista de identificadores inválida";
    auto body = decodeJSONPrefix(r.body, kListBodyLimit);
    if (!body || !body->is_object()) return respondError(w, base::ErrorKind::kInvalidInput, kBadIDs);
    const base::Json* list = nullptr;
    base::Status st = base::MemberReader(*body).Array("ids", list).status();
    // Each as a member of its own, so the refusal names "ids[2]".
    for (std::size_t i = 0; st && list && i < list->size(); ++i) {
      const std::string name = "ids[" + std::to_string(i) + "]";
      std::int64_t id = 0;
      base::Json one = base::Json::object();
      // A null is no identifier either (read alone it would be absent).
      one[name] = (*list)[i].is_null() ? base::Json("") : (*list)[i];
      st = base::MemberReader(one).Int64(name, id).status();
      if (st) ids.push_back(id);
    }
    if (!st) return respondError(w, base::Wrap(st.error(), kBadIDs));
  }
  if (ids.empty()) {
    respondError(w, base::ErrorKind::kInvalidInput, "No se seleccionaron empresas");
    return;
  }

  auto identity = s.Workspace().LockIdentity();
  auto [snap, active] = s.Workspace().activeCompanySession();
  const bool deletingActive = active && std::find(ids.begin(), ids.end(), snap.CompanyID) != ids.end();
  if (deletingActive) {
    if (auto st = s.resetCompanySession(); !st) {
      respondError(w, base::ErrorKind::kConflict, kNoneDeletedDuringBatch);
      return;
    }
  }
  auto [ctx, cancel] = r.ctx.WithTimeout(kDeleteManyTimeout);
  base::CancelOnExit done(cancel);
  auto purged = d.store->DeleteCompanies(ctx, ids);
  if (!purged) {
    respondError(w, purged.error(), "Error eliminando empresas");
    return;
  }
  if (deletingActive) s.clearActiveCompanySession();
  const auto wait = s.syncAccountWorkspaceWithDelay("", kCompanyChangeSync);
  base::Json out = base::Json::object();
  out["success"] = true;
  out["deleted"] = *purged;
  api::TellPushWait(out, wait);
  respondJSON(w, 200, out);
}

// ---------------------------------------------------------------------------
// Accounting years

void HandleCompanyExercises(Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  r.ctx = accountContext(s, r.ctx);
  std::int64_t companyID = 0;
  int year = 0;
  std::string plan;
  auto body = decodeJSONPrefix(r.body, kSmallBodyLimit);
  if (!body || !body->is_object()) {
    respondError(w, base::ErrorKind::kInvalidInput, "Solicitud inválida");
    return;
  }
  base::MemberReader in(*body);
  if (!in.Int64("company_id", companyID).Int("ejercicio", year).Text("plan_contable", plan).ok()) {
    respondError(w, base::Wrap(in.status().error(), "Solicitud inválida"));
    return;
  }
  if (companyID <= 0 || year < 2000 || year > 2100) {
    respondError(w, base::ErrorKind::kInvalidInput, "Empresa y año de ejercicio contable válidos son requeridos");
    return;
  }
  auto [ctx, cancel] = r.ctx.WithTimeout(kReadTimeout);
  base::CancelOnExit done(cancel);
  auto& store = *d.store;
  auto c = store.Get(ctx, companyID);
  if (!c) {
    respondError(w, base::ErrorKind::kNotFound, "Empresa no encontrada");
    return;
  }
  if (auto st = store.AddExercise(ctx, companyID, year, base::TrimSpace(plan)); !st) {
    respondError(w, st.error(), "No se pudo registrar el ejercicio");
    return;
  }
  s.syncAccountWorkspaceWithDelay("", kWorkspaceChangeSync);
  auto years = store.ListExercises(ctx, companyID, c->Ejercicio, c->PlanContable);
  std::string list = "[";
  for (const auto& e : years) {
    if (list.size() > 1) list += ',';
    e.AppendJSON(list);
  }
  list += ']';

  base::Json out = base::Json::object();
  out["success"] = true;
  out["company_id"] = companyID;
  out["ejercicio"] = year;
  out["ejercicios"] = base::RawJSON(list);
  out["message"] =
      "Ejercicio contable " + std::to_string(year) + " creado con las mismas credenciales de " + c->BusinessName;
  respondJSON(w, 200, out);
}

// ---------------------------------------------------------------------------
// Declaration state

namespace {

struct declarationStatusRequest {
  std::string action, periodText, detail;
  std::int64_t companyID = 0;
  bool declarado = false, onlyPending = false;
};

base::Result<declarationStatusRequest> decodeDeclarationStatus(std::string_view text) {
  declarationStatusRequest req;
  auto body = decodeJSONPrefix(text, kListBodyLimit);
  if (!body || !body->is_object()) return base::Fail(base::InputError("Solicitud inválida"));
  base::MemberReader in(*body);
  in.Text("action", req.action).Int64("company_id", req.companyID).Text("period", req.periodText);
  in.Bool("declarado", req.declarado).Text("detail", req.detail).Bool("only_pending", req.onlyPending);
  if (!in.ok()) return base::Fail(base::Wrap(in.status().error(), "Solicitud inválida"));
  return req;
}

// The state of the period marked by hand.
void markDeclaration(Server& s, Store& store, net::ServerRequest& r, net::ResponseWriter& w,
                     const declarationStatusRequest& req, const std::string& period, base::SysTime now) {
  if (req.companyID <= 0) {
    respondError(w, base::ErrorKind::kInvalidInput, "Identificador de empresa requerido");
    return;
  }
  auto [ctx, cancel] = r.ctx.WithTimeout(kReadTimeout);
  base::CancelOnExit done(cancel);
  if (!store.Get(ctx, req.companyID)) {
    respondError(w, base::ErrorKind::kNotFound, "Empresa no encontrada");
    return;
  }
  std::string text(base::TrimSpace(req.detail));
  const std::string status(company::DeclarationStatus(req.declarado));
  if (text.empty()) {
    const base::LocalTime d = base::MachineLocalTime(now);
    text = req.declarado ? "Confirmado el " + FormatDMY(d.year, d.month, d.day) : "Marcado como pendiente";
  }
  if (auto st = store.SetPeriodDeclaration(ctx, req.companyID, period, status, "MANUAL", text); !st) {
    respondError(w, st.error(), "No se pudo registrar el estado del período");
    return;
  }
  s.syncAccountWorkspaceWithDelay("", kWorkspaceChangeSync);
  base::Json out = base::Json::object();
  out["success"] = true;
  out["declarado"] = req.declarado;
  out["status"] = status;
  out["detail"] = text;
  respondJSON(w, 200, out);
}

// A company to verify; its RUC and name are known when it came from the list.
struct VerificationTarget {
  std::int64_t ID = 0;
  std::string RUC, Name;
};

// The companies to verify: the one asked for, or every one with credentials
// (only pending: those whose period is not marked as presented, counted in
// skippedPresented).
std::optional<std::vector<VerificationTarget>> verificationTargets(company::Store& store, const base::Context& ctx,
                                                                   const declarationStatusRequest& req,
                                                                   const std::string& period,
                                                                   std::int64_t& skippedPresented) {
  std::vector<VerificationTarget> targets;
  if (req.companyID >= 1) {
    targets.push_back({req.companyID, "", ""});
    return targets;
  }
  auto list = store.List(ctx);
  if (!list) return std::nullopt;
  const auto declarations =
      req.onlyPending ? store.GetPeriodDeclarations(ctx, period) : std::map<std::int64_t, company::PeriodDeclaration>{};
  for (const auto& c : *list) {
    if (!c.HasCredentials) continue;
    if (req.onlyPending) {
      if (auto it = declarations.find(c.ID); it != declarations.end() && company::IsPresented(it->second.Status)) {
        ++skippedPresented;
        continue;
      }
    }
    targets.push_back({c.ID, c.RUC, c.BusinessName});
  }
  return targets;
}

// A single company's verification that failed is answered as such.
void respondVerifyFailure(net::ResponseWriter& w, const base::Error& err) {
  if (err.Find<AtSunat>()) return respondPeerFailure(w, err);
  respondError(w, err);
}

// Why one company of several was not verified, as its own answer would say.
std::string verifyFailureText(const base::Error& err) {
  if (err.Find<AtSunat>()) return api::PeerFailureText(err);
  if (!err.Shown().empty()) return err.Shown();
  return net::UserFacingText(err);
}

// Verification at SUNAT, one company after another within one budget.
void verifyDeclarations(Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w,
                        const declarationStatusRequest& req, const std::string& period) {
  auto& store = *d.store;
  auto [ctx, cancel] = r.ctx.WithTimeout(s.CompanyOptions().verifyBudget);
  base::CancelOnExit done(cancel);
  std::int64_t skippedPresented = 0;
  const auto targets = verificationTargets(store, ctx, req, period, skippedPresented);
  if (!targets) {
    respondError(w, base::ErrorKind::kInternal, "No se pudieron listar las empresas");
    return;
  }
  const bool single = targets->size() == 1;

  std::int64_t verified = 0, presentedCount = 0;
  bool lastPresented = false;
  std::string lastDetail;
  // Each company of several that could not be verified, with the reason: a
  // person who is never told clicks again.
  base::Json notVerified = base::Json::array();
  for (const VerificationTarget& t : *targets) {
    auto o = verifyCompany(s, d, ctx, t.ID, period);
    if (!o && single) return respondVerifyFailure(w, o.error());
    if (!o) {
      base::Json item = {
          {"id", t.ID}, {"ruc", t.RUC}, {"razon_social", t.Name}, {"error", verifyFailureText(o.error())}};
      if (const AtSunat* at = o.error().Find<AtSunat>(); at && at->Refused) item["sol_rechazada"] = true;
      notVerified.push_back(std::move(item));
      continue;
    }
    ++verified;
    if (o->Presented) ++presentedCount;
    lastPresented = o->Presented;
    lastDetail = o->Detail;
  }

  if (verified > 0) s.syncAccountWorkspaceWithDelay("", kWorkspaceChangeSync);
  base::Json out = base::Json::object();
  out["success"] = true;
  out["verified"] = verified;
  out["presented_count"] = presentedCount;
  out["skipped_presented"] = skippedPresented;
  out["declarado"] = lastPresented;
  out["detail"] = lastDetail;
  if (!notVerified.empty()) out["not_verified"] = std::move(notVerified);
  respondJSON(w, 200, out);
}

}  // namespace

void HandleCompanyDeclarationStatus(Server& s, const CompanyServices& d, net::ServerRequest& r,
                                    net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  r.ctx = accountContext(s, r.ctx);
  const auto req = decodeDeclarationStatus(r.body);
  if (!req) {
    respondError(w, req.error());
    return;
  }
  const base::SysTime now = CompanyClock(s)->Now();
  const std::string period = ResolvePeriod(req->periodText, now);
  if (req->action == "set") return markDeclaration(s, *d.store, r, w, *req, period, now);
  verifyDeclarations(s, d, r, w, *req, period);
}

}  // namespace qv::company
