// The endpoints that switch the active company of a Server: company
// selection, a fresh SUNAT token for a company, the SUNAT sign-in with
// posted credentials; and the token status.

#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "auth/token_service.h"
#include "base/log.h"
#include "base/period.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "company/account.h"
#include "company/http/company_util.h"
#include "company/store.h"
#include "engine/download_engine.h"
#include "records/credentials.h"
#include "sunat/sire_client.h"

namespace qv::company {

using namespace api::kit;
using api::CompanySwitch;
using api::parseInt64;

namespace {

// The texts here go out word for word as the error or warning of an answer. The two "batch busy"
// ones are picked by the endpoint: selection passes its own sentence to beginCompanySwitch, while
// both token endpoints share the other.
constexpr std::string_view kInvalidCompanyID = "identificador de empresa inválido";
constexpr std::string_view kBatchBusySelect = "Espere a que termine o cancele la descarga antes de cambiar de empresa";
constexpr std::string_view kBatchBusyToken =
    "El token del lote está en uso; espere a que termine o cancele la descarga";
constexpr std::string_view kLocalModeWarning = "Sin credenciales SUNAT configuradas (Modo Contable Local)";

}  // namespace

// ---------------------------------------------------------------------------
// Shared pieces of the company handlers

base::Context accountContext(const Server& s, const base::Context& ctx) {
  // The account name is read from the Server at the moment of the call, so one context keeps the
  // account that was current when it was made.
  return company::WithAccount(ctx, s.currentAccountUsername());
}

std::shared_ptr<base::Clock> CompanyClock(const Server& s) {
  // Options without a clock fall back to the system clock, so callers need no check of their own.
  return s.CompanyOptions().clock ? s.CompanyOptions().clock : base::SystemClock();
}

std::string FormatDMY(int year, int month, int day) {
  // Written by hand: a listing writes two dates per company.
  if (day >= 0 && day < 100 && month >= 0 && month < 100 && year >= 0 && year < 10000) {
    std::string out = "00/00/0000";
    out[0] = static_cast<char>('0' + day / 10);
    out[1] = static_cast<char>('0' + day % 10);
    out[3] = static_cast<char>('0' + month / 10);
    out[4] = static_cast<char>('0' + month % 10);
    // Fills the year from its last digit backwards: 2026 writes 6, 2, 0, 2 into positions 9 down
    // to 6, and 987 comes out as "0987", the same padding "%04d" gives.
    for (int i = 9, y = year; i >= 6; --i, y /= 10) out[static_cast<size_t>(i)] = static_cast<char>('0' + y % 10);
    return out;
  }
  char buf[32];
  // Widths are minimums here, so large or negative values print longer; snprintf cuts the text at
  // the buffer's end.
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", day, month, year);
  return buf;
}

std::string FormatLocalDateTime(base::SysTime t) {
  const base::LocalTime l = base::MachineLocalTime(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", l.day, l.month, l.year, l.hour, l.minute, l.second);
  return buf;
}

std::string FormatLocalClock(base::SysTime t) {
  const base::LocalTime l = base::MachineLocalTime(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", l.hour, l.minute, l.second);
  return buf;
}

std::string ResolvePeriod(std::string_view requested, base::SysTime now) {
  std::string p = base::NormalizePeriod(requested);
  // A requested period is used only when its normalized form has six characters. Any other text is
  // treated like an empty one: the caller gets the previous month, not an error.
  if (p.size() == 6) return p;
  // Counted on the month number: subtracting days from the 31st of a month
  // would skip a short month.
  const base::LocalTime d = base::MachineLocalTime(now);
  int year = d.year;
  // January gives month 0 and wraps to December of the year before: a date in January 2026 ends as
  // "202512", one on 31 March 2026 as "202602".
  int month = d.month - 1;
  if (month == 0) {
    month = 12;
    --year;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d", year, month);
  return buf;
}

base::Result<CompanySelectRequest> decodeCompanySelectRequest(const net::ServerRequest& r) {
  // Every rejection returns this same error and text, whichever field caused it.
  auto fail = [] { return base::Fail(base::ErrorKind::kInvalidInput, std::string(kInvalidCompanyID)); };
  auto j = decodeJSONPrefix(r.body, kSelectBodyLimit);
  if (!j || !j->is_object()) return fail();
  CompanySelectRequest out;
  auto id = j->find("id");
  if (id == j->end()) return fail();
  // The unsigned test must come first, because is_number_integer is also true for unsigned
  // numbers. An id above the int64 maximum, such as 9223372036854775808, would turn negative in
  // the cast, so it is refused before it. A number with a decimal point, such as 3.0, matches none
  // of the branches and fails.
  if (id->is_number_unsigned()) {
    if (id->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail();
    out.ID = static_cast<std::int64_t>(id->get<std::uint64_t>());
  } else if (id->is_number_integer()) {
    out.ID = id->get<std::int64_t>();
  } else if (id->is_string()) {
    if (!parseInt64(id->get_ref<const std::string&>(), out.ID)) return fail();
  } else {
    return fail();
  }
  // One check after the branches covers all the accepted forms, so 0, -5 and the text "0" are
  // refused alike.
  if (out.ID <= 0) return fail();
  if (auto y = j->find("ejercicio"); y != j->end() && !y->is_null()) {
    // A year of the wrong type, such as the text "2026" or 2026.5, rejects the whole request,
    // while an integer out of range only becomes 0. Absent or null leaves the default 0.
    if (!y->is_number_integer()) return fail();
    // Years the store does not accept let it choose, as 0 does.
    if (y->is_number_unsigned()) {
      const auto v = y->get<std::uint64_t>();
      // The range is tested on the 64-bit value before narrowing. Cast first, 4294969322 would
      // typically wrap to 2026 and pass for a real year; here it becomes 0.
      out.Ejercicio = v <= 10000 ? static_cast<int>(v) : 0;
    } else {
      const auto v = y->get<std::int64_t>();
      out.Ejercicio = (v >= 0 && v <= 10000) ? static_cast<int>(v) : 0;
    }
  }
  if (auto lot = j->find("lote"); lot != j->end() && !lot->is_null()) {
    // Only a JSON true or false is taken; 1 or "true" rejects the request. Absent or null means
    // the person's own try.
    if (!lot->is_boolean()) return fail();
    out.Lot = lot->get<bool>();
  }
  return out;
}

// ---------------------------------------------------------------------------
// Endpoints

namespace {

// What selecting a company and generating its token begin with: the method,
// the identity lock, no batch running, the company named by the body and its
// credentials, read under the switch's time limit. Null when the answer has
// been written.
struct CompanySwitchStart {
  // Declared first so that it is released last: the destructor body cancels the context, then the
  // members are destroyed in reverse order, and the lock goes after the credentials and the
  // context.
  workspace::State::OperationLock identity;
  CompanySelectRequest req;
  base::Context ctx;
  base::Context::CancelFunc cancel;
  company::CompanyCredentials cc;

  CompanySwitchStart() = default;
  // Copying would let two objects run the same cancel and claim the same lock. Declaring these
  // also removes the implicit moves, which is why the struct is handed out through a unique_ptr.
  CompanySwitchStart(const CompanySwitchStart&) = delete;
  CompanySwitchStart& operator=(const CompanySwitchStart&) = delete;
  ~CompanySwitchStart() {
    // Still unset when beginCompanySwitch gives up before it sets the time limit, as on a running
    // batch or a bad body.
    if (cancel) cancel();
  }
};

std::unique_ptr<CompanySwitchStart> beginCompanySwitch(Server& s, const CompanyServices& d, net::ServerRequest& r,
                                                       net::ResponseWriter& w, std::string_view batchBusy,
                                                       std::string_view credentialsFailure) {
  if (!RequireMethod(r, w, "POST")) return nullptr;
  auto start = std::make_unique<CompanySwitchStart>();
  // Taken before the batch check and kept inside the returned object, so the check, the
  // credentials read and the later SwitchCompany happen under one hold of the lock.
  // HandleAuthToken takes the same lock. The caller must keep the object alive until its switch is
  // done.
  start->identity = s.Workspace().LockIdentity();
  if (d.engine->IsRunning()) {
    respondError(w, base::ErrorKind::kConflict, batchBusy);
    return nullptr;
  }
  auto req = decodeCompanySelectRequest(r);
  if (!req) {
    respondError(w, req.error());
    return nullptr;
  }
  start->req = *req;
  // The time limit starts here, after the wait for the lock and the decoding of the body. It
  // covers the credentials read and whatever the caller still does with this context.
  std::tie(start->ctx, start->cancel) = accountContext(s, r.ctx).WithTimeout(s.CompanyOptions().switchTimeout);
  auto cc = d.store->Credentials(start->ctx, start->req.ID);
  if (!cc) {
    // An unknown company answers with the store's own message; other failures carry the sentence
    // the calling endpoint passed in.
    if (cc.error().Is(company::ErrNotFound())) {
      respondError(w, base::ErrorKind::kNotFound, company::ErrNotFound().message());
    } else {
      respondError(w, cc.error(), credentialsFailure);
    }
    return nullptr;
  }
  start->cc = std::move(*cc);
  return start;
}

}  // namespace

void HandleCompanySelect(Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  auto start = beginCompanySwitch(s, d, r, w, kBatchBusySelect, "No se pudieron abrir las credenciales protegidas");
  if (!start) return;
  const base::Context& ctx = start->ctx;
  const CompanySelectRequest* req = &start->req;
  company::CompanyCredentials* cc = &start->cc;
  auto& store = *d.store;
  // Moves the summary out, so cc->Info must not be read after this line. The credentials stay in
  // place and are used by reference, which holds because start lives until the handler returns.
  company::Summary info = std::move(cc->Info);
  const records::SunatCredentials& creds = cc->Credentials;
  // A failure here does not stop the selection: the answer then keeps the exercise and chart of
  // accounts that came with the company summary.
  if (auto ex = store.ActivateExercise(ctx, req->ID, req->Ejercicio)) {
    info.Ejercicio = ex->Ejercicio;
    info.PlanContable = ex->PlanContable;
  }

  const std::string companyRUC(base::TrimSpace(info.RUC));
  // Read before this handler gives the token service other credentials; read later, it could
  // already name the new company.
  const std::string previousRUC(base::TrimSpace(d.tokens->GetCredentials().RUC));
  auto version = s.SwitchCompany(ctx, CompanySwitch{.ID = req->ID,
                                                    .RUC = companyRUC,
                                                    .BusinessName = info.BusinessName,
                                                    .PreviousRUC = previousRUC,
                                                    .FollowActive = true,
                                                    .SaveFailure = "No se pudo guardar la selección de la empresa"});
  if (!version) {
    respondError(w, version.error());
    return;
  }

  const bool complete = records::PartsOf(creds).Complete();
  bool connected = false;
  bool refused = false;
  std::string expiresAt;
  std::string warning;
  if (complete) {
    // The company is already switched at this point, so none of the outcomes below fails the
    // request. They only decide what the answer says about SUNAT: a held token, an earlier
    // refusal, a warm-up started, or local mode.
    auto [token, held] = d.tokens->ActivateCredentials(creds);
    if (held && token) {
      connected = true;
      expiresAt = base::FormatRFC3339(token->ExpiresAt);
    } else if (d.tokens->Refusal(creds)) {
      // Opening a company is not a try: a password SUNAT refused is sent
      // again only by "Conectar con SUNAT" or once new credentials are saved.
      refused = true;
      warning = auth::kRefusedBeforeSentence;
    } else {
      // Uses the request's context, not the switch's: start cancels the latter as soon as this
      // handler returns, which would cut the warm-up short. The answer goes out without waiting,
      // with "sunat_connected" false and an empty warning.
      s.StartTokenWarmup(r.ctx);
    }
  } else {
    // Without complete credentials the token service must not go on holding the company that was
    // active before.
    d.tokens->ClearActiveCompany();
    warning = kLocalModeWarning;
  }

  base::Json out = base::Json::object();
  out["success"] = true;
  out["ruc"] = info.RUC;
  out["razon_social"] = info.BusinessName;
  out["regimen"] = info.Regimen;
  out["regimen_beneficios"] = info.RegimenBeneficios;
  out["plan_contable"] = info.PlanContable;
  out["ejercicio"] = info.Ejercicio;
  out["has_credentials"] = complete;
  // Present only when true, unlike the other fields, which are always written, if need be as empty
  // text.
  if (refused) out["credentials_refused"] = true;
  out["sunat_connected"] = connected;
  out["sunat_warning"] = warning;
  out["expires_at"] = expiresAt;
  out["context_version"] = *version;
  out["message"] = connected  ? "Empresa seleccionada y conectada con SUNAT"
                   : complete ? "Contabilidad abierta"
                              : "Contabilidad abierta en modo local";
  respondJSON(w, 200, out);
}

void HandleCompanyToken(Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  auto start = beginCompanySwitch(s, d, r, w, kBatchBusyToken, "No se pudieron obtener las credenciales");
  if (!start) return;
  const base::Context& ctx = start->ctx;
  const CompanySelectRequest* req = &start->req;
  const company::CompanyCredentials* cc = &start->cc;
  const company::Summary& info = cc->Info;
  const std::string companyRUC(base::TrimSpace(info.RUC));
  const std::string previousRUC(base::TrimSpace(d.tokens->GetCredentials().RUC));

  // A lot run is not the person's try on each company: a password SUNAT
  // refused is spared, and the company named with SUNAT's reason.
  if (req->Lot) {
    // Answers 409 without asking SUNAT or switching company. The same request without "lote" skips
    // this check and does send the credentials.
    if (auto sentence = d.tokens->Refusal(cc->Credentials)) {
      base::Json out = base::Json::object();
      out["success"] = false;
      out["error"] = *sentence;
      out["sol_rechazada"] = true;
      respondJSON(w, 409, out);
      return;
    }
  }
  // The token comes before the switch, the reverse of HandleCompanySelect: when SUNAT gives none,
  // SwitchCompany is not reached and the handler leaves the selected company as it was.
  auto token = d.tokens->RequestNewToken(ctx, cc->Credentials);
  if (!token) {
    respondError(w, base::Wrap(token.error(), base::ErrorKind::kInvalidInput, "Error al generar Token en SUNAT"));
    return;
  }
  auto version =
      s.SwitchCompany(ctx, CompanySwitch{.ID = req->ID,
                                         .RUC = companyRUC,
                                         .BusinessName = info.BusinessName,
                                         .PreviousRUC = previousRUC,
                                         .SaveFailure = "SUNAT autenticó, pero no se pudo guardar la selección"});
  if (!version) {
    respondError(w, version.error());
    return;
  }

  base::Json out = base::Json::object();
  out["success"] = true;
  out["ruc"] = info.RUC;
  out["razon_social"] = info.BusinessName;
  // Local day-first text here, while HandleCompanySelect and HandleAuthToken send "expires_at" as
  // RFC 3339. The message below shows only the time of day.
  out["expires_at"] = FormatLocalDateTime(token->ExpiresAt);
  out["context_version"] = *version;
  out["message"] =
      "✔ Token generado con éxito para " + info.BusinessName + ". Válido hasta: " + FormatLocalClock(token->ExpiresAt);
  respondJSON(w, 200, out);
}

void HandleAuthToken(Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto identity = s.Workspace().LockIdentity();
  if (d.engine->IsRunning()) {
    respondError(w, base::ErrorKind::kConflict, kBatchBusyToken);
    return;
  }
  records::SunatCredentials creds;
  {
    auto j = decodeJSONPrefix(r.body, std::numeric_limits<std::size_t>::max());
    if (!j || !j->is_object()) {
      respondError(w, base::ErrorKind::kInvalidInput, "Cuerpo JSON inválido");
      return;
    }
    auto c = records::SunatCredentials::FromJSON(*j);
    if (!c) {
      respondError(w, base::Wrap(c.error(), base::ErrorKind::kInvalidInput, "Cuerpo JSON inválido"));
      return;
    }
    creds = std::move(*c);
  }
  // The account the session middleware put into the request.
  auto [ctx, cancel] = r.ctx.WithTimeout(s.CompanyOptions().signInTimeout);
  // Cancels the context on every return path, the work CompanySwitchStart's destructor does for
  // the other two endpoints.
  base::CancelOnExit done(cancel);
  auto& store = *d.store;
  const std::string postedRUC(base::TrimSpace(creds.RUC));
  const std::string previousRUC(base::TrimSpace(d.tokens->GetCredentials().RUC));

  // Credentials SUNAT would be asked about must belong to one of the
  // account's companies first: no password is sent to SUNAT for a RUC the
  // account does not hold. Incomplete ones are refused by the token service
  // without a network call, with its own message.
  base::Result<company::Company> registered = base::Fail(base::ErrorKind::kNotFound, "sin consultar");
  if (records::PartsOf(creds).Complete()) {
    registered = store.GetByRUC(ctx, postedRUC);
    if (!registered) {
      respondError(w, base::ErrorKind::kConflict, "La autenticación corresponde a una empresa no registrada");
      return;
    }
  }
  auto token = d.tokens->RequestNewToken(ctx, creds);
  if (!token) {
    // SUNAT refusing the posted credentials refuses this request's data; a
    // 401 would tell the page its own session ended.
    const base::Error& err = token.error();
    // Only the kind changes, from unauthorized to invalid input; the message is kept. Other errors
    // pass through as they are.
    respondError(w, err.kind() == base::ErrorKind::kUnauthorized
                        ? base::WrapKeep(err, base::ErrorKind::kInvalidInput, err.message())
                        : err);
    return;
  }
  // Complete credentials arrive here with the company already found, so this lookup runs only for
  // incomplete ones that still obtained a token.
  if (!registered) registered = store.GetByRUC(ctx, postedRUC);
  if (!registered) {
    // The token service has accepted a sign-in for a RUC the account does not hold, so the active
    // session is dropped before the conflict is answered.
    s.clearActiveCompanySession();
    respondError(w, base::ErrorKind::kConflict, "La autenticación corresponde a una empresa no registrada");
    return;
  }
  auto version =
      s.SwitchCompany(ctx, CompanySwitch{.ID = registered->ID,
                                         .RUC = postedRUC,
                                         .BusinessName = registered->BusinessName,
                                         .PreviousRUC = previousRUC,
                                         .AlwaysNewVersion = true,
                                         .SaveFailure = "SUNAT autenticó, pero no se pudo activar la empresa"});
  if (!version) {
    respondError(w, version.error());
    return;
  }

  base::Json out = base::Json::object();
  out["success"] = true;
  out["message"] = "Autenticación exitosa con SUNAT";
  out["token_type"] = token->TokenType;
  out["expires_at"] = base::FormatRFC3339(token->ExpiresAt);
  out["ruc"] = token->RUC;
  out["context_version"] = *version;
  respondJSON(w, 200, out);
}

void HandleAuthStatus(Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  base::Json info = d.tokens->GetTokenInfo();
  // "reintentar=1" asks SUNAT again, in the background, for the active
  // company's token when the last request got no answer (never after a
  // refusal: refused credentials are not sent again).
  if (r.Query("reintentar") == "1" && info.value("sunat_unanswered", false)) s.StartTokenWarmup(r.ctx);
  respondJSON(w, 200, info);
}

}  // namespace qv::company
