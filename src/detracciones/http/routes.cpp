/*
 * Serves the detraction catalogue, the evaluation of the registered purchases proposal and the
 * bank batch file over HTTP. The evaluation turns the proposal's rows into vouchers, evaluates
 * them for one code and answers with lines whose keys the batch handler reads back, so the page
 * can complete the supplier accounts and post them. Nothing is kept between the two requests. Rows
 * and lines that cannot be used are named in the answer, while a failure that concerns the whole
 * request ends it with an error.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/calendar_date.h"
#include "base/member_reader.h"
#include "base/money.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "company/account.h"
#include "company/store.h"
#include "detracciones/detracciones.h"
#include "detracciones/http/routes.h"
#include "records/records.h"
#include "sire/row/proposal_item.h"

namespace qv::detracciones {

using namespace api::kit;

namespace {

using base::Json;

// 16 MiB, given in the route table for both handlers that take a body; the handlers themselves
// decode with kNoBodyLimit.
constexpr std::size_t kBodyLimit = std::size_t{16} << 20;
constexpr std::string_view kNoCompanyEvaluate = "Seleccione una empresa activa para evaluar detracciones";
constexpr std::string_view kDefaultCode = "022";

// A register row's exchange rate; no usable rate is 0.
double rateOf(std::string_view text) {
  // The parser gives millionths, so a rate of 3.758 arrives as 3758000. A 0 is harmless for soles,
  // and it makes EvaluateVouchers leave a foreign-currency voucher out with a warning.
  auto micros = base::ParseExchangeRateMicros(text);
  return micros ? static_cast<double>(*micros) / 1e6 : 0;
}

// Reads one batch line and fails on the first member that cannot be read. It takes the keys
// written by the evaluate handler except "tasa", which is ignored, so the bank line does not
// depend on the percentage sent.
base::Result<detracciones::LineaLoteBN> lineFromJSON(const Json& j) {
  if (!j.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, "cada línea debe ser un objeto");
  detracciones::LineaLoteBN l;
  std::string rucProveedor;
  // The first entry spells out std::pair because the list's element type is deduced from it; the
  // bare braces after it could not supply one. The numeric members need their own loop, as their
  // targets are double and not string.
  for (auto [key, out] : {std::pair{"tipo_doc_adquiriente", &l.TipoDocAdquiriente},
                          {"doc_adquiriente", &l.DocAdquiriente},
                          {"ruc_proveedor", &rucProveedor},
                          {"nombre_adquiriente", &l.NombreAdquiriente},
                          {"cuenta_bn", &l.CuentaBN},
                          {"codigo_bien", &l.CodigoBien},
                          {"periodo", &l.Periodo},
                          {"tipo_cpe", &l.TipoCPE},
                          {"serie_cpe", &l.SerieCPE},
                          {"numero_cpe", &l.NumeroCPE}}) {
    QV_TRY(base::ReadMember(j, key, *out));
  }
  for (auto [key, out] : {std::pair{"monto", &l.Monto}, {"importe_factura", &l.ImporteFactura}}) {
    QV_TRY(base::ReadMember(j, key, *out));
  }
  // "ruc_proveedor" wins over "doc_adquiriente" when both are sent, whatever their order in the
  // JSON.
  if (!rucProveedor.empty()) l.DocAdquiriente = rucProveedor;
  return l;
}

}  // namespace

RouteGroup DetraccionesRoutes() {
  return {"detracciones", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            const DetraccionesServices d{svc.companyStore};
            // Checked while the routes are being built, so the handlers can use d.companies
            // without testing it on each request.
            QV_TRY(api::Require({{"companyStore", d.companies}}));
            return std::vector<Route>{
                {"/api/detracciones/catalogos", Bind(s, HandleDetraccionesCatalogos), Guard::kSession, 0},
                {"/api/detracciones/evaluate", Bind(s, d, HandleDetraccionesEvaluate), Guard::kSession, kBodyLimit},
                {"/api/detracciones/batch", Bind(s, d, HandleDetraccionesBatch), Guard::kSession, kBodyLimit},
            };
          }};
}

void HandleDetraccionesCatalogos(Server&, net::ServerRequest&, net::ResponseWriter& w) {
  Json out = Json::array();
  for (const auto& t : detracciones::GetRepository().Listar()) out.push_back(detracciones::CatView(t));
  respondJSON(w, 200, out);
}

void HandleDetraccionesEvaluate(Server& s, const DetraccionesServices& d, net::ServerRequest& r,
                                net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  std::string code;
  // A missing or malformed body is not an error here: it leaves the code empty, and the default is
  // used. The batch handler does the opposite and refuses such a body.
  if (auto body = decodeJSONPrefix(r.body, kNoBodyLimit); body && body->is_object()) {
    if (!base::ReadMember(*body, "codigo_bien", code)) code.clear();
  }
  // Trimmed before the test for empty, so a code made of blanks also becomes "022".
  code = base::Trim(code);
  if (code.empty()) code = kDefaultCode;
  auto selected = d.companies->GetSelected(company::WithAccount(r.ctx, s.currentAccountUsername()));
  if (!selected) return respondError(w, base::ErrorKind::kConflict, kNoCompanyEvaluate);
  // Stays null in the answer when no line results; the first push_back turns it into an array.
  Json lineas = nullptr;
  int total = 0;
  std::vector<std::string> unread;
  detracciones::EvaluacionSPOT ev;
  auto record = s.Workspace().Proposal(records::kBookRCE);
  std::vector<sirerow::ProposalItem> rows;
  // A proposal registered for another company is treated like none at all: the answer is a success
  // with no lines, not an error.
  if (record && base::Trim(record->RUC) == base::Trim(selected->RUC)) {
    auto read = record->ReadItems(r.ctx);
    if (!read) return respondError(w, read.error(), "No se pudo leer la propuesta registrada");
    rows = std::move(*read);
  }
  if (record && base::Trim(record->RUC) == base::Trim(selected->RUC)) {
    std::vector<detracciones::VoucherSPOT> vouchers;
    // Rows with an unreadable amount are skipped, so voucher and row positions drift apart. If row
    // 0 is skipped, row 1 becomes voucher 0 and itemOf[0] is 1.
    std::vector<size_t> itemOf;  // the record's row of each voucher evaluated
    vouchers.reserve(rows.size());
    for (size_t n = 0; n < rows.size(); ++n) {
      const auto& item = rows[n];
      auto importe = base::ParseRegisterAmount(item.ImporteTotal, sirerow::ColumnLabel("importe_total"));
      if (!importe) {
        // Never evaluated as 0: named instead.
        unread.push_back(fmt::format("{} {}-{}: {}; no se evaluó", std::string_view(item.Tipo),
                                     std::string_view(item.Serie), std::string_view(item.Numero),
                                     importe.error().message()));
        continue;
      }
      // Must be pushed once for each voucher pushed below; otherwise later lines would carry
      // another supplier's data.
      itemOf.push_back(n);
      detracciones::VoucherSPOT v;
      v.Tipo = item.Tipo;
      v.Serie = item.Serie;
      v.Numero = item.Numero;
      v.RUC = item.RUC;
      v.RazonSocial = item.RazonSocial;
      v.Fecha = base::ParseCivilDate(item.Fecha);
      v.Moneda = item.Moneda;
      v.TipoCambio = rateOf(item.TipoCambio);
      v.ImporteTotal = *importe;
      v.RefTipo = item.TipoDocRef;
      v.RefSerie = item.SerieDocRef;
      v.RefNumero = item.NroDocRef;
      vouchers.push_back(std::move(v));
    }
    ev = detracciones::EvaluateVouchers(code, vouchers);
    for (const auto& l : ev.Lineas) {
      // l.Voucher indexes the vouchers, not the rows, hence the detour through itemOf.
      const auto& item = rows[itemOf[l.Voucher]];
      Json line = Json::object();
      line["tipo_doc_adquiriente"] = "6";
      line["doc_adquiriente"] = item.RUC;
      line["nombre_adquiriente"] = item.RazonSocial;
      // Zeros in place of the supplier's account: the batch refuses them
      // until the account is typed in.
      line["cuenta_bn"] = "00000000000";
      line["monto"] = l.Eval.Monto;
      line["codigo_bien"] = code;
      line["periodo"] = record->Period;
      line["tipo_cpe"] = item.Tipo;
      line["serie_cpe"] = item.Serie;
      line["numero_cpe"] = item.Numero;
      // The amount in soles net of credit notes, not the row's own total: USD 236.00 at 3.758 is
      // sent as 886.89.
      line["importe_factura"] = l.ImporteSoles;
      line["tasa"] = l.Eval.Porcentaje;
      lineas.push_back(std::move(line));
      ++total;
    }
  }
  Json out = Json::object();
  out["success"] = true;
  out["lineas"] = std::move(lineas);
  out["total"] = total;
  // Rows with unreadable amounts come first, then the evaluation's warnings, so the list as a
  // whole is not in register order.
  for (auto& a : ev.Avisos) unread.push_back(std::move(a));
  out["avisos"] = unread.empty() ? Json(nullptr) : Json(unread);
  respondJSON(w, 200, out);
}

void HandleDetraccionesBatch(Server& s, const DetraccionesServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeJSONPrefix(r.body, kNoBodyLimit, "Lote inválido");
  if (!body) return respondError(w, body.error());
  if (!body->is_object())
    return respondError(w, base::ErrorKind::kInvalidInput, "Lote inválido: se esperaba un objeto JSON");
  std::string ruc, lote, modo;
  for (auto [key, out] : {std::pair{"ruc_adquirente", &ruc}, {"numero_lote", &lote}, {"modo", &modo}}) {
    if (auto st = base::ReadMember(*body, key, *out); !st)
      return respondError(w, base::Wrap(st.error(), "Lote inválido"));
  }
  std::vector<detracciones::LineaLoteBN> lineas;
  // An absent or null "lineas" is an empty batch, which gives a file holding just the header.
  if (auto it = body->find("lineas"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return respondError(w, base::ErrorKind::kInvalidInput, "Lote inválido: campo lineas inválido");
    for (const auto& j : *it) {
      auto l = lineFromJSON(j);
      // One line of the wrong shape refuses the whole request. A line that reads well but does not
      // fit the bank's columns is instead rejected on its own by GenerateBNBatch.
      if (!l) return respondError(w, base::Wrap(l.error(), base::ErrorKind::kInvalidInput, "Lote inválido"));
      lineas.push_back(std::move(*l));
    }
  }
  auto resolved = s.resolveRequestRUC(ruc);
  if (!resolved.Found)
    return respondError(w, base::ErrorKind::kConflict, NoCompanyRUCMessage("generar el lote de detracciones"));
  // A RUC the page names must be one of the account's own companies.
  if (base::Ruc::Parse(ruc)) {
    if (!d.companies->GetByRUC(company::WithAccount(r.ctx, s.currentAccountUsername()), resolved.RUC))
      return respondError(w, base::ErrorKind::kConflict, NoCompanyRUCMessage("generar el lote de detracciones"));
  }
  auto batch = detracciones::GenerateBNBatch(resolved.RUC, lote, modo, lineas);
  if (!batch) return respondError(w, base::Wrap(batch.error(), base::ErrorKind::kInvalidInput, "Lote inválido"));
  // When every line was rejected, the file would hold only a header, so the reasons are returned
  // as an error. With some lines accepted the request succeeds and "errores" lists the rest; an
  // empty batch passes as well.
  if (!lineas.empty() && batch->Aceptadas == 0)
    return respondError(w, base::ErrorKind::kInvalidInput, "Lote inválido: " + base::Join(batch->Errores, "; "));
  Json out = Json::object();
  out["success"] = true;
  out["nombre_archivo"] = batch->NombreArchivo;
  out["contenido"] = batch->Contenido;
  out["total_depositado"] = batch->Total;
  out["cantidad_lineas"] = batch->CantidadLineas;
  out["cantidad_aceptadas"] = batch->Aceptadas;
  // Can exceed "total_depositado", since it also counts rejected lines that had an amount; the
  // difference shows how much was left out of the file.
  out["total_solicitado"] = batch->TotalPedido;
  out["errores"] = batch->Errores.empty() ? Json(nullptr) : Json(batch->Errores);
  respondJSON(w, 200, out);
}

}  // namespace qv::detracciones
