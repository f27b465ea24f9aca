/*
 * Serves three PLAME routes over one shared Service: whether the program is installed, starting
 * it, and generating the two declaration files. A generate request is decoded, each entry of
 * "items" becomes a PrestadorCuarta, the company's RUC is resolved, and only then does the service
 * build the files. Input is checked in that order, and the first failure ends the request with an
 * error answer. Amounts are whole cents inside the service's result and turn into soles only as
 * the answer is written.
 */
#include <nlohmann/json.hpp>

#include <cmath>

#include "api/handler_kit.h"
#include "api/helpers.h"
#include "api/request_ruc.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/member_reader.h"
#include "plame/http/routes.h"

namespace qv::plame {

using namespace api::kit;
using api::isLocalDesktopRequest;
using api::resolveOwnedRequestRUC;
using base::MemberReader;

namespace {

using base::Json;

// A single division at the very end keeps the figures clean: 749998 cents give 7499.98, where
// adding soles as doubles could leave stray digits.
double soles(std::int64_t cents) { return static_cast<double>(cents) / 100; }

// 16 MiB, stated in the generate route's entry; the handler itself decodes with kNoBodyLimit.
constexpr std::size_t kBodyLimit = std::size_t{16} << 20;
constexpr std::string_view kDesktopOnly =
    "Abrir el ejecutable local PDT PLAME requiere Quorvane de escritorio (/descargas). En Quorvane Web puedes "
    "generar y descargar directamente tus archivos .ps4 y .4ta.";

// Amounts become integer cents: past 10^12 they would not add up in cents.
constexpr base::Magnitude kMontoRange{0, 1e12};

// The label in an error counts from 0 ("items[0]"), unlike "fila" in the answer, which counts from
// 1.
base::Result<plame::PrestadorCuarta> readItem(const Json& j, size_t i) {
  plame::PrestadorCuarta p;
  std::string nombre, convenio;
  double retencion = 0;
  MemberReader rd(j, "items[" + std::to_string(i) + "]");
  rd.Text("tipo_doc_proveedor", p.TipoDoc)
      .Text("num_doc_proveedor", p.NumeroDoc)
      .Text("nombre_completo", nombre)
      .Text("serie", p.Serie)
      .Text("numero", p.Numero)
      .Text("fecha_emision", p.FechaEmision)
      .Text("fecha_pago", p.FechaPago)
      .Text("tiene_convenio", convenio)
      .Text("moneda", p.Moneda)
      .Text("tipo_cambio", p.TipoCambio)
      .Number("monto_total", p.MontoTotal, kMontoRange)
      .Number("monto_retencion", retencion);
  // The reader is asked once, after the whole chain, and nothing is derived from the fields before
  // that.
  if (!rd.ok()) return base::Fail(base::ErrorKind::kInvalidInput, rd.error());
  std::tie(p.ApellidoPat, p.ApellidoMat, p.Nombres) = plame::SepararNombreCompleto(nombre);
  p.Domiciliado = "1";
  p.ConvenioDobleT = convenio;
  p.TipoComp = "R";
  // Only the sign of the posted retention counts; the service works out the amount itself. A
  // posted 1 on a receipt of 3,750.00 therefore declares 300.00.
  p.AplicaReten = retencion > 0;
  return p;
}

}  // namespace

RouteGroup PlameRoutes(plame::Options o) {
  return {"plame", [o](Server& s, const api::ServerServices& services) {
            // Copied out as a plain bool, so the launch handler holds no reference to services.
            const bool serverMode = services.Shared.serverMode;
            // The captured options are const in this lambda, so the clock is filled in on a copy.
            // A clock given by the caller wins; otherwise the server's is used, before Service
            // would fall back to the system's.
            plame::Options with = o;
            if (!with.clock) with.clock = s.CompanyOptions().clock;
            // Each handler keeps its own shared_ptr, so the service lives as long as any of the
            // three routes does.
            auto svc = std::make_shared<plame::Service>(std::move(with));
            return std::vector<Route>{
                {"/api/plame/status",
                 [svc](net::ServerRequest& r, net::ResponseWriter& w) { HandlePlameStatus(*svc, r, w); },
                 Guard::kSession, 0},
                {"/api/plame/launch",
                 [svc, serverMode](net::ServerRequest& r, net::ResponseWriter& w) {
                   HandlePlameLaunch(*svc, serverMode, r, w);
                 },
                 Guard::kSession, 0},
                {"/api/plame/generate",
                 [&s, svc](net::ServerRequest& r, net::ResponseWriter& w) { HandlePlameGenerate(s, *svc, r, w); },
                 Guard::kSession, kBodyLimit},
            };
          }};
}

// A missing program is an ordinary answer, still 200 with success true. The flag and the path each
// go out under two keys, which must stay equal.
void HandlePlameStatus(const plame::Service& svc, net::ServerRequest&, net::ResponseWriter& w) {
  const auto st = svc.DetectPlame();
  Json out = Json::object();
  out["success"] = true;
  out["installed"] = st.Installed;
  out["instalado"] = st.Installed;
  out["install_path"] = st.Path;
  out["ruta_exe"] = st.Path;
  out["message"] = st.Message;
  respondJSON(w, 200, out);
}

void HandlePlameLaunch(const plame::Service& svc, bool serverMode, net::ServerRequest& r, net::ResponseWriter& w) {
  // Comes before any use of the service, so a refused caller learns nothing about the disk.
  if (serverMode || !isLocalDesktopRequest(&r)) return respondError(w, base::ErrorKind::kInvalidInput, kDesktopOnly);
  if (auto st = svc.LaunchPlame(); !st) return respondError(w, st.error());
  respondJSON(w, 200, Json{{"success", true}, {"launched", true}});
}

void HandlePlameGenerate(Server& s, const plame::Service& svc, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeJSONPrefix(r.body, kNoBodyLimit, "Datos inválidos");
  if (!body) return respondError(w, body.error());
  std::string ruc, periodo;
  // Stays null when no array was read; the list is then empty and the request still goes on to the
  // RUC check.
  const Json* itemsJSON = nullptr;
  MemberReader rd(*body, "");
  rd.Text("ruc", ruc).Text("periodo", periodo).Array("items", itemsJSON);
  if (!rd.ok()) return respondError(w, base::ErrorKind::kInvalidInput, "Datos inválidos: " + rd.error());
  std::vector<plame::PrestadorCuarta> items;
  if (itemsJSON) {
    for (size_t i = 0; i < itemsJSON->size(); ++i) {
      auto p = readItem((*itemsJSON)[i], i);
      // One unreadable entry refuses the whole request, so files are never built from part of a
      // list.
      if (!p) return respondError(w, base::Wrap(p.error(), base::ErrorKind::kInvalidInput, "Datos inválidos"));
      items.push_back(std::move(*p));
    }
  }
  const auto resolved = resolveOwnedRequestRUC(s, r, ruc);
  if (!resolved)
    return respondError(w, base::ErrorKind::kConflict, api::UnresolvedRUCMessage(ruc, "generar los archivos PLAME"));
  // Takes the resolved RUC, not the posted text, which may be empty when the session's active
  // company is meant; file names are built from it.
  const auto res = svc.GeneratePlameFiles(resolved->RUC, periodo, items);
  Json out = Json::object();
  out["success"] = true;
  out["nombre_4ta"] = res.Nombre4ta;
  out["nombre_archivo_4ta"] = res.Nombre4ta;
  out["contenido_4ta"] = res.Contenido4ta;
  out["nombre_ps4"] = res.NombrePs4;
  out["nombre_archivo_ps4"] = res.NombrePs4;
  out["contenido_ps4"] = res.ContenidoPs4;
  out["total_personas"] = res.TotalPersonas;
  out["total_recibos"] = res.TotalRecibos;
  out["total_bruto"] = soles(res.TotalBrutoCents);
  out["total_retenido"] = soles(res.TotalRetenidoCents);
  // What each receipt declares in soles, by its place in "items" (from 1),
  // and the receipts left out with their reason.
  Json recibos = Json::array();
  for (const auto& d : res.Recibos)
    recibos.push_back(
        Json{{"fila", d.Fila}, {"monto_total", soles(d.MontoCents)}, {"monto_retencion", soles(d.RetencionCents)}});
  out["recibos"] = std::move(recibos);
  // Null, not an empty array, when nothing was left out; clients have to accept both shapes.
  out["omitidos"] = res.Omitidos.empty() ? Json(nullptr) : Json(res.Omitidos);
  respondJSON(w, 200, out);
}

}  // namespace qv::plame
