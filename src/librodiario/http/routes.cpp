/*
 * Serves the journal endpoint: it reads the vouchers from the request, or gathers them when none
 * are sent, posts them through the journal service, saves the result and answers with it. Checks
 * run first, so a malformed body, an unreadable voucher or an unresolved RUC ends the request
 * before anything is posted or saved. The snapshot and the response are built separately from one
 * result and differ in shape, so a new field may have to be added to both.
 */
#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/request_ruc.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/member_reader.h"
#include "librodiario/http/routes.h"
#include "librodiario/journal.h"

namespace qv::librodiario {

using namespace api::kit;
using api::resolveOwnedRequestRUC;
using base::MemberReader;

namespace {

using base::Json;

// 16 MiB, or 16,777,216 bytes. The handler decodes with kNoBodyLimit, so the route entry is where
// this size applies.
constexpr std::size_t kBodyLimit = std::size_t{16} << 20;

// The reads are chained and checked once at the end. The index goes into the reader's path, so an
// error can point at documentos[3] rather than at the body as a whole.
base::Result<librodiario::DocumentoContable> readDocument(const Json& j, size_t i) {
  librodiario::DocumentoContable d;
  MemberReader rd(j, "documentos[" + std::to_string(i) + "]");
  rd.Text("libro", d.Libro)
      .Text("fecha_emision", d.FechaEmision)
      .Text("tipo_cpe", d.TipoCPE)
      .Text("serie", d.Serie)
      .Text("numero", d.Numero)
      .Text("ruc_tercero", d.RUCTercero)
      .Text("nombre_tercero", d.NombreTercero)
      .Text("moneda", d.Moneda)
      .Number("base_imponible", d.BaseImponible)
      .Number("igv", d.IGV)
      .Number("total", d.Total)
      .Text("cuenta_gasto", d.CuentaGasto)
      .Text("cuenta_destino", d.CuentaDestino)
      .Number("tipo_cambio", d.TipoCambio)
      .Number("descuento_base", d.DescuentoBase)
      .Number("descuento_igv", d.DescuentoIGV)
      .Number("valor_exportacion", d.ValorExportacion)
      .Number("no_gravado", d.NoGravado)
      .Number("isc", d.ISC)
      .Number("otros_tributos", d.OtrosTributos)
      .Number("otros_cargos", d.OtrosCargos);
  if (!rd.ok()) return base::Fail(base::ErrorKind::kInvalidInput, rd.error());
  return d;
}

// Used for the snapshot and for both line lists of the response, so a key renamed here changes in
// all three.
Json lineaJSON(const librodiario::LineaAsiento& l) {
  return Json{{"correlativo", l.Correlativo},
              {"fecha", l.Fecha},
              {"cuenta", l.Cuenta},
              {"nombre_cuenta", l.NombreCuenta},
              {"glosa", l.Glosa},
              {"debe", l.Debe},
              {"haber", l.Haber},
              {"documento_ref", l.DocumentoRef}};
}

// The saved snapshot: the whole result, as the page re-draws it.
Json resultJSON(const librodiario::DiarioResult& r) {
  Json asientos = Json::array();
  for (const auto& a : r.Asientos) {
    Json lineas = Json::array();
    for (const auto& l : a.Lineas) lineas.push_back(lineaJSON(l));
    asientos.push_back(Json{{"numero_asiento", a.NumeroAsiento},
                            {"fecha", a.Fecha},
                            {"glosa_general", a.GlosaGeneral},
                            {"origen", a.Origen},
                            {"total_debe", a.TotalDebe},
                            {"total_haber", a.TotalHaber},
                            {"lineas", std::move(lineas)}});
  }
  Json out =
      Json{{"nombre_archivo", r.NombreArchivo}, {"formato", r.Formato},           {"total_asientos", r.TotalAsientos},
           {"total_lineas", r.TotalLineas},     {"total_debe", r.TotalDebe},      {"total_haber", r.TotalHaber},
           {"asientos", std::move(asientos)},   {"contenido_ple", r.ContenidoPLE}};
  // The snapshot leaves this key out when there are no errors, whereas the response carries it as
  // null.
  if (!r.Errores.empty()) out["errores"] = r.Errores;
  return out;
}

}  // namespace

RouteGroup LibroDiarioRoutes() {
  return {"librodiario", [](Server& s) {
            return std::vector<Route>{
                {"/api/libro-diario/generate", Bind(s, HandleLibroDiarioGenerate), Guard::kSession, kBodyLimit},
            };
          }};
}

void HandleLibroDiarioGenerate(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeJSONPrefix(r.body, kNoBodyLimit, "Datos inválidos");
  if (!body) return respondError(w, body.error());
  std::string ruc, periodo, formato, cuentaGasto;
  // Stays null when no array is read. It is a plain pointer, so body has to outlive the loop that
  // uses it.
  const Json* docsJSON = nullptr;
  MemberReader rd(*body, "");
  rd.Text("ruc", ruc).Text("periodo", periodo).Text("formato", formato).Text("cuenta_gasto", cuentaGasto);
  rd.Array("documentos", docsJSON);
  if (!rd.ok()) return respondError(w, base::ErrorKind::kInvalidInput, "Datos inválidos: " + rd.error());
  std::vector<librodiario::DocumentoContable> docs;
  if (docsJSON) {
    docs.reserve(docsJSON->size());
    for (size_t i = 0; i < docsJSON->size(); ++i) {
      auto d = readDocument((*docsJSON)[i], i);
      // One unreadable voucher refuses the whole request; the others are not posted without it.
      if (!d) return respondError(w, base::Wrap(d.error(), base::ErrorKind::kInvalidInput, "Datos inválidos"));
      docs.push_back(std::move(*d));
    }
  }
  // From here on the resolved RUC is used, not the text of the request, which serves only for the
  // error message.
  const auto resolved = resolveOwnedRequestRUC(s, r, ruc);
  if (!resolved)
    return respondError(w, base::ErrorKind::kConflict, api::UnresolvedRUCMessage(ruc, "generar el Libro Diario"));
  std::vector<std::string> unread;
  // A missing array and an empty one are treated alike. When the request brings its own vouchers
  // nothing is gathered, and unread stays empty.
  if (docs.empty()) {
    auto gathered = collectSireDocsForDiario(s, r.ctx, resolved->RUC, periodo, cuentaGasto, unread);
    if (!gathered) return respondError(w, gathered.error());
    docs = std::move(*gathered);
  }

  librodiario::Service svc(s.CompanyOptions().clock);
  // The gathered and the sent vouchers take the same path from here, with the request's expense
  // account passed along in both cases.
  const auto res = svc.GenerateDiario(resolved->RUC, periodo, formato, cuentaGasto, docs);
  // Saved before the response is built, from the full result; nothing below depends on how the
  // saving went.
  s.saveAccountSnapshot(&r, resolved->RUC, periodo, "LIBRO_DIARIO", resultJSON(res));

  // Without entries both keys are sent as null and not as empty arrays.
  Json asientos = nullptr, lineas = nullptr;
  if (!res.Asientos.empty()) {
    asientos = Json::array();
    lineas = Json::array();
    for (const auto& a : res.Asientos) {
      Json ls = Json::array();
      for (const auto& l : a.Lineas) {
        ls.push_back(lineaJSON(l));
        // Each line goes out twice: nested under its entry, and in one flat list that runs across
        // the entries in posting order.
        lineas.push_back(lineaJSON(l));
      }
      // The entry number is called "cuo" here but "numero_asiento" in the snapshot, and this form
      // omits the entry's totals, origin and general text.
      asientos.push_back(Json{{"cuo", a.NumeroAsiento}, {"fecha", a.Fecha}, {"lineas", std::move(ls)}});
    }
  }
  Json out = Json::object();
  out["success"] = true;
  out["asientos"] = std::move(asientos);
  out["lineas"] = std::move(lineas);
  out["total_asientos"] = res.TotalAsientos;
  out["total_lineas"] = res.TotalLineas;
  out["total_debe"] = res.TotalDebe;
  out["total_haber"] = res.TotalHaber;
  out["nombre_archivo"] = res.NombreArchivo;
  out["contenido"] = res.ContenidoPLE;
  // Vouchers not posted and split amounts are the user's to see.
  // Register rows whose amounts did not read come first, in both lists.
  auto told = [&](const std::vector<std::string>& own) {
    if (unread.empty() && own.empty()) return Json(nullptr);
    Json list = Json(unread);
    for (const auto& e : own) list.push_back(e);
    return list;
  };
  // An unread row is repeated in both lists, so adding their sizes would count it twice.
  out["errores"] = told(res.Errores);
  out["omitidos"] = told(res.Omitidos);
  respondJSON(w, 200, out);
}

}  // namespace qv::librodiario
