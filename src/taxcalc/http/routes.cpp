/*
 * Serves the calculator's three routes: the catalogues, the page's tax figures and one
 * liquidation. The first two only read the repository and the constants. The third decodes the
 * request, lets the active company's regime override the sanction table sent, and runs a
 * taxcalc::Service built for that request. Two failures of the service get bodies of their own, so
 * that the page can ask the user for something and send the request again; the rest go through
 * respondError.
 */
#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/calendar.h"
#include "base/calendar_date.h"
#include "base/money.h"
#include "base/strings.h"
#include "company/account.h"
#include "company/store.h"
#include "taxcalc/calculator.h"
#include "taxcalc/facts.h"
#include "taxcalc/http/routes.h"

namespace qv::taxcalc {

using namespace api::kit;

namespace {

using base::Json;

// 16 MiB (16,777,216 bytes), given in the route entry; the handler itself decodes with
// kNoBodyLimit.
constexpr std::size_t kBodyLimit = std::size_t{16} << 20;
constexpr std::string_view kNoRegime = "No se pudo leer el régimen de la empresa activa";

// The server's configured clock wins over the system clock, which lets tests fix the date. The day
// is taken in Peru, so around midnight it can differ from the UTC day, and on 31 December so can
// the year whose UIT is shown.
taxcalc::Date today(Server& s) {
  const auto& clock = s.CompanyOptions().clock;
  return std::chrono::sys_days(base::PeruDate(clock ? clock->Now() : std::chrono::system_clock::now()));
}

template <class T>
Json list(const std::vector<T>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(taxcalc::ToJSON(row));
  return out;
}

}  // namespace

RouteGroup TaxCalcRoutes() {
  return {"taxcalc", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            const TaxCalcServices d{svc.companyStore};
            // Checked before a route is built, because HandleTaxCalcCalculate uses the store
            // without a null check.
            QV_TRY(api::Require({{"companyStore", d.companies}}));
            return std::vector<Route>{
                {"/api/taxcalc/catalogos", Bind(s, HandleTaxCalcCatalogos), Guard::kSession, 0},
                {"/api/taxcalc/parametros", Bind(s, HandleTaxCalcParametros), Guard::kSession, 0},
                {"/api/taxcalc/calculate", Bind(s, d, HandleTaxCalcCalculate), Guard::kSession, kBodyLimit},
            };
          }};
}

void HandleTaxCalcCatalogos(Server& s, net::ServerRequest&, net::ResponseWriter& w) {
  const auto& repo = taxcalc::GetRepository();
  const int year = static_cast<int>(std::chrono::year_month_day(today(s)).year());
  // A year the table lacks gets the newest UIT, so uit_actual may belong to an earlier year than
  // anio_actual.
  const auto uit = repo.UIT(year);
  Json out = Json::object();
  out["success"] = true;
  out["anio_actual"] = year;
  out["uit_actual"] = uit.Valor;
  out["uit_norma"] = uit.Norma;
  out["tributos"] = list(repo.Tributos());
  out["multas"] = list(repo.Multas());
  out["infracciones"] = list(repo.Infracciones());
  out["gradualidades"] = list(repo.Gradualidades());
  respondJSON(w, 200, out);
}

void HandleTaxCalcParametros(Server&, net::ServerRequest&, net::ResponseWriter& w) {
  // Sent with its own year, since the newest UIT need not be the current year's.
  const auto uit = taxcalc::GetRepository().LatestUIT();
  Json out = Json::object();
  out["success"] = true;
  out["igv_porcentaje"] = base::kIGVPercent;
  out["igv_reducido_porcentaje"] = kIGVReducidoPercent;
  out["uit_referencial"] = uit.entry.Valor;
  out["uit_referencial_anio"] = uit.year;
  out["uit_referencial_norma"] = uit.entry.Norma;
  out["spot_minimo_centavos"] = kSpotMinimoCents;
  out["spot_porcentaje_estimado"] = kSpotPorcentajeEstimado;
  out["bancarizacion_soles_centavos"] = kBancarizacionSolesCents;
  out["bancarizacion_dolares_centavos"] = kBancarizacionDolaresCents;
  respondJSON(w, 200, out);
}

void HandleTaxCalcCalculate(Server& s, const TaxCalcServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeJSONPrefix(r.body, kNoBodyLimit, "Datos de entrada inválidos");
  if (!body) return respondError(w, body.error());
  auto req = taxcalc::DecodeCalculationRequest(*body);
  if (!req)
    return respondError(w, base::Wrap(req.error(), base::ErrorKind::kInvalidInput, "Datos de entrada inválidos"));
  // The active company's regime picks the sanction table; without one the
  // table chosen on the screen applies.
  std::string motivo;
  // A company that cannot be read ends the request: falling back to the table sent could apply the
  // wrong sanction.
  if (auto [session, active] = s.Workspace().activeCompanySession(); active) {
    auto c = d.companies->Get(company::WithAccount(r.ctx, s.currentAccountUsername()), session.CompanyID);
    if (!c) return respondError(w, base::ErrorKind::kConflict, kNoRegime);
    const std::string regimen = base::ToUpperASCII(base::Trim(c->Regimen));
    req->Tabla = taxcalc::TablaDelRegimen(regimen);
    // An empty regime is worded as RMT here while TablaDelRegimen gets the empty string, so the
    // two must lead to the same table.
    motivo = "régimen " + (regimen.empty() ? std::string("RMT") : regimen) + " de la empresa activa";
  } else if (!base::Trim(req->Tabla).empty()) {
    motivo = "elegida sin empresa activa";
  } else {
    motivo = "sin empresa activa ni tabla elegida";
  }
  req->TablaMotivo = motivo;
  taxcalc::Service svc(taxcalc::GetRepository(), today(s));
  auto res = svc.Liquidate(*req);
  // The missing month is looked for first, since a plain respondError would not carry
  // tile_faltante.
  if (!res) {
    // The page asks for the missing month's rate and sends it back.
    if (const auto* faltante = res.error().Find<taxcalc::TileFaltante>()) {
      Json out = Json::object();
      out["success"] = false;
      out["error"] = res.error().message();
      out["tile_faltante"] = faltante->Mes;
      return respondJSON(w, 400, out);
    }
    // Every kConflict from Liquidate becomes a question to confirm, so a new error of that kind
    // would be shown as one too.
    if (res.error().kind() != base::ErrorKind::kConflict) return respondError(w, res.error());
    // An infraction not in force: the page asks before liquidating it.
    Json out = Json::object();
    out["success"] = false;
    out["error"] = res.error().message();
    out["requiere_confirmacion"] = true;
    return respondJSON(w, 409, out);
  }
  respondJSON(w, 200, taxcalc::ToJSON(*res));
}

}  // namespace qv::taxcalc
