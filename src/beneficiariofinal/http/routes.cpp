/*
 * Answers the two beneficial-owner requests over HTTP: the filing evaluation and the form 3800
 * export. Both handlers check the method, decode a JSON object, read its members and answer with
 * an error at the first that fails, before any calculation. Evaluate needs only the numbers in the
 * body; export also settles which company's RUC the file is for, using the session and the company
 * store. The tiers and the file text come from EvaluateObligation and GenerateFlatFile, so the
 * handlers only validate input and shape the answer.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "api/handler_kit.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/calendar.h"
#include "base/calendar_date.h"
#include "base/fields.h"
#include "base/member_reader.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "beneficiariofinal/beneficiariofinal.h"
#include "beneficiariofinal/http/routes.h"
#include "company/account.h"
#include "company/store.h"

namespace qv::beneficiariofinal {

using namespace api::kit;

namespace {

using base::Json;

// 16 × 2^20 = 16,777,216 bytes, set on both routes. The handlers pass kNoBodyLimit when they
// decode, so the size is decided here alone.
constexpr std::size_t kBodyLimit = std::size_t{16} << 20;

// Year and month of today's date in Peru, zero-padded to six characters: March 2026 is "202603".
// Near midnight at a month's end this can differ from the machine's own month.
std::string currentPeriod(Server& s) {
  const auto& clock = s.CompanyOptions().clock;
  // The clock option may be unset; the system clock then serves. A configured clock lets a test
  // fix the month.
  std::chrono::year_month_day d = base::PeruDate(clock ? clock->Now() : std::chrono::system_clock::now());
  return fmt::format("{:04d}{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()));
}

}  // namespace

RouteGroup BeneficiarioFinalRoutes() {
  return {
      "beneficiariofinal", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
        const BeneficiarioFinalServices d{svc.companyStore};
        // Without the company store the group fails to build, so the export handler can use
        // d.companies without a null check.
        QV_TRY(api::Require({{"companyStore", d.companies}}));
        return std::vector<Route>{
            {"/api/beneficiario-final/evaluate", Bind(s, HandleBeneficiarioFinalEvaluate), Guard::kSession, kBodyLimit},
            {"/api/beneficiario-final/export", Bind(s, d, HandleBeneficiarioFinalExport), Guard::kSession, kBodyLimit},
        };
      }};
}

void HandleBeneficiarioFinalEvaluate(Server&, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeJSONPrefix(r.body, kNoBodyLimit, "Datos inválidos");
  if (!body) return respondError(w, body.error());
  if (!body->is_object())
    return respondError(w, base::ErrorKind::kInvalidInput, "Datos inválidos: se esperaba un objeto JSON");
  double income = 0, uit = 0, valorUit = 0;
  // Income over a UIT must be a number that prints: no overflow from a
  // huge income or a vanishing UIT.
  constexpr base::Magnitude kIncomeRange{0.01, 1e15}, kUITRange{0.01, 1e9};
  // A member left out keeps its 0. The UIT ranges let 0 through as "not given", although their
  // lower bound is 0.01.
  for (auto [key, out, range] : {std::tuple{"ingresos_netos", &income, kIncomeRange},
                                 {"uit", &uit, kUITRange},
                                 {"valor_uit", &valorUit, kUITRange}}) {
    if (auto st = base::ReadMember(*body, key, *out); !st)
      return respondError(w, base::Wrap(st.error(), "Datos inválidos"));
    // With income up to 1e15 and a UIT of at least 0.01, the quotient stays within 1e17.
    if (!range.Allows(*out))
      return respondError(
          w, base::ErrorKind::kInvalidInput,
          std::string("Datos inválidos: campo ") + key + " fuera de rango: se admite " + range.Describe());
  }
  // "uit" wins over "valor_uit"; when neither is above zero, EvaluateObligation takes the latest
  // UIT of the rate table.
  const auto e = beneficiariofinal::EvaluateObligation(income, uit > 0 ? uit : valorUit);
  Json out = Json::object();
  out["success"] = true;
  out["obligado"] = e.Obligado;
  out["es_obligado"] = e.Obligado;
  out["tramo"] = e.Tramo;
  out["base_legal"] = e.BaseLegal;
  // The figure as displayed, not the exact quotient, so that it matches ingresos_en_uit.
  out["uit_calculada"] = e.IngresosEnUITMostrado;
  out["ingresos_en_uit"] = e.IngresosEnUITTexto;
  respondJSON(w, 200, out);
}

void HandleBeneficiarioFinalExport(Server& s, const BeneficiarioFinalServices& d, net::ServerRequest& r,
                                   net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeJSONPrefix(r.body, kNoBodyLimit, "Datos inválidos");
  if (!body) return respondError(w, body.error());
  if (!body->is_object())
    return respondError(w, base::ErrorKind::kInvalidInput, "Datos inválidos: se esperaba un objeto JSON");
  std::string ruc, periodo;
  for (auto [key, out] : {std::pair{"ruc", &ruc}, {"periodo", &periodo}}) {
    if (auto st = base::ReadMember(*body, key, *out); !st)
      return respondError(w, base::Wrap(st.error(), "Datos inválidos"));
  }
  std::vector<beneficiariofinal::Beneficiario> owners;
  // A missing or null list counts as no owners and gives an empty file with success; any other
  // non-array value is refused.
  if (auto it = body->find("beneficiarios"); it != body->end() && !it->is_null()) {
    if (!it->is_array())
      return respondError(w, base::ErrorKind::kInvalidInput, "Datos inválidos: campo beneficiarios inválido");
    for (const auto& j : *it) {
      auto b = beneficiariofinal::Beneficiario::FromJSON(j);
      // One malformed owner refuses the whole request, unlike an owner without a document number,
      // which GenerateFlatFile only skips.
      if (!b) return respondError(w, base::Wrap(b.error(), base::ErrorKind::kInvalidInput, "Datos inválidos"));
      owners.push_back(std::move(*b));
    }
  }
  // The request may leave the RUC empty; the active company's is then used. Everything below works
  // with resolved.RUC, not with the text received.
  auto resolved = s.resolveRequestRUC(ruc);
  if (!resolved.Found)
    return respondError(w, base::ErrorKind::kConflict, NoCompanyRUCMessage("exportar el Formulario 3800"));
  // A RUC the page names must be one of the account's own companies.
  if (base::Ruc::Parse(ruc)) {
    // The lookup runs under the current account's name. A RUC it does not find gets the same
    // conflict answer as having no company at all.
    if (!d.companies->GetByRUC(company::WithAccount(r.ctx, s.currentAccountUsername()), resolved.RUC))
      return respondError(w, base::ErrorKind::kConflict, NoCompanyRUCMessage("exportar el Formulario 3800"));
  }
  auto file = beneficiariofinal::GenerateFlatFile(resolved.RUC, periodo, owners, currentPeriod(s));
  // Errors refuse the request only when no line was written. With two good owners and one without
  // a number, the answer is 200, total_filas is 2 and errores names the skipped row.
  if (!file.Errores.empty() && file.Lineas == 0)
    return respondError(w, base::ErrorKind::kInvalidInput, base::Join(file.Errores, "; "));
  Json out = Json::object();
  out["success"] = true;
  out["nombre_archivo"] = file.NombreArchivo;
  out["contenido"] = file.Contenido;
  out["total_filas"] = file.Lineas;
  out["errores"] = file.Errores.empty() ? Json(nullptr) : Json(file.Errores);
  respondJSON(w, 200, out);
}

}  // namespace qv::beneficiariofinal
