/*
 * Builds the link catalogue and the probe list from a set of base URLs, and measures how the
 * probed sites answer. Hosts::From fills the base URLs, and GetShortcuts and ProbeTargets append
 * fixed paths to them. CheckStatus runs one probe per target in parallel and gathers the results
 * by index. A probe that fails becomes a result like the others, not an error, so the caller gets
 * one entry per target. The ToJSON functions fix the field names clients see.
 */
#include "sunatshortcuts/shortcuts.h"

#include <nlohmann/json.hpp>

#include "base/task_group.h"
#include "net/hosts.h"
#include "net/http_client.h"

namespace qv::sunatshortcuts {
namespace {

// shortcuts_test.cpp compares this header text exactly, so a change here needs the same change
// there.
constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Quorvane/1.0";
constexpr std::string_view kOperativo = "Operativo";
constexpr std::string_view kIncidencias = "Servicio con incidencias";

// Sends one HEAD request and turns whatever happens into a status. Client and request are local,
// so probes running in parallel share nothing but the read-only arguments.
EndpointStatus probe(const base::Context& ctx, const ProbeTarget& t, std::chrono::milliseconds timeout) {
  // The result starts as offline, with code 0 and the incident text, so the early return below
  // needs no further assignments.
  EndpointStatus s{t.ID, t.Nombre, t.URL, false, 0, 0, std::string(kIncidencias)};
  // A steady clock keeps the measured time right even if the system time is changed during the
  // probe.
  const auto start = std::chrono::steady_clock::now();
  net::ClientOptions co;
  co.timeout = timeout;
  co.follow_redirects = true;
  net::HttpClient client(co);
  net::Request req;
  req.method = "HEAD";
  req.url = t.URL;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  auto res = client.Do(ctx, req);
  // Taken before the result is examined, so a probe that timed out also reports how long it
  // waited: about 600 ms for a 600 ms limit.
  s.LatenciaMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!res) return s;
  s.StatusCode = res->status;
  // A 4xx still proves that the server answers: 404 for a moved page or 405 for a refused HEAD
  // counts as online, while 500 and above does not.
  s.Online = res->status >= 200 && res->status <= 499;
  if (s.Online) s.Estado = std::string(kOperativo);
  return s;
}

}  // namespace

base::Json ToJSON(const ShortcutItem& s) {
  base::Json j = base::Json::object();
  j["id"] = s.ID;
  j["categoria"] = s.Categoria;
  j["titulo"] = s.Titulo;
  j["descripcion"] = s.Descripcion;
  j["url"] = s.URL;
  j["icono"] = s.Icono;
  return j;
}

// Code 0 in status_code means that no HTTP answer arrived; latencia_ms is filled in that case too.
base::Json ToJSON(const EndpointStatus& s) {
  base::Json j = base::Json::object();
  j["id"] = s.ID;
  j["nombre"] = s.Nombre;
  j["url"] = s.URL;
  j["online"] = s.Online;
  j["status_code"] = s.StatusCode;
  j["latencia_ms"] = s.LatenciaMs;
  j["estado"] = s.Estado;
  return j;
}

// Each base URL is later joined to a path that begins with a slash, with no check in between, so a
// base that ended in a slash would give a double one.
Hosts Hosts::From(const net::Hosts& hosts) {
  Hosts h;
  h.solMenu = hosts.URL(net::Host::kSunatSolMenu);
  h.efactPortal = hosts.URL(net::Host::kSunatEfactPortal);
  h.consultaRuc = hosts.URL(net::Host::kSunatConsultaRUC);
  h.consulta = hosts.URL(net::Host::kSunatConsulta);
  h.apps = hosts.URL(net::Host::kSunatApps);
  h.security = hosts.URL(net::Host::kSunatSecurity);
  return h;
}

// The order is part of the contract: the tests check the ids by position. Several entries may
// share one page, as sol-tramites and detracciones-spot do, so the ID and not the URL identifies
// an entry.
std::vector<ShortcutItem> GetShortcuts(const Hosts& h) {
  return {
      {"sol-tramites", "Operaciones en Línea (SOL)", "SUNAT Operaciones en Línea — Trámites y Consultas",
       "Acceso directo con Clave SOL a buzón electrónico, RUC, comprobantes y fraccionamiento.",
       h.solMenu + "/cl-ti-itmenu/MenuInternet.htm", "key"},
      {"sol-declaraciones", "Declaraciones y Pagos", "Nueva Plataforma — Mis Declaraciones y Pagos (PDT 621 / PLAME)",
       "Presentación de IGV-Renta mensual (FV 621), Agentes de Retención y pago con NPS/Bancos.",
       h.solMenu + "/cl-ti-itmenu/MenuInternet.htm?pestana=*&agrupacion=*", "file-check"},
      {"sire-portal", "SIRE (RVIE / RCE)", "Portal SIRE — Registros Electrónicos RVIE y RCE",
       "Gestión de propuestas, preliminares y generación de registros electrónicos en SOL.", h.efactPortal + "/",
       "book-open"},
      {"consulta-ruc", "Consultas Públicas", "Consulta RUC — Ficha y Estado del Contribuyente",
       "Verificación de condición de habido, estado activo, actividades económicas y padrones.",
       h.consultaRuc + "/cl-ti-itmrconsruc/FrameCriterioBusquedaWeb.jsp", "search"},
      {"consulta-cpe", "Consultas Públicas", "Consulta de Validez de Comprobantes de Pago (CPE)",
       "Validación individual de facturas, boletas, recibos por honorarios y notas electrónicas.",
       h.consulta + "/ol-ti-itconsvalicpe/ConsValiCpe.htm", "shield-check"},
      {"detracciones-spot", "Detracciones y Padrones", "Pago de Detracciones SPOT y Consulta de Constancias",
       "Pago individual y masivo de detracciones (Banco de la Nación) y liberación de fondos.",
       h.solMenu + "/cl-ti-itmenu/MenuInternet.htm", "percent"},
      {"tipo-cambio-sbs", "Consultas Públicas", "Tipo de Cambio Oficial SUNAT / SBS",
       "Consulta histórica del tipo de cambio compra y venta publicado para efectos tributarios.",
       h.consulta + "/cl-at-ittipcam/tcS01Alias", "dollar-sign"},
      {"mesa-partes", "Trámites Virtuales", "Mesa de Partes Virtual (MPV - SUNAT)",
       "Presentación de escritos, solicitudes de devolución, reclamaciones y fiscalizaciones.",
       h.apps + "/ol-at-ittramitedoc/registro/iniciar", "inbox"},
  };
}

std::vector<ProbeTarget> ProbeTargets(const Hosts& h) {
  return {
      {"sol", "MENÚ SOL (Trámites y Consultas)", h.solMenu + "/cl-ti-itmenu/MenuInternet.htm"},
      {"api-sire", "API SIRE / OAuth2 SUNAT", h.security + "/"},
      {"cpe", "Validación CPE / Factura Electrónica", h.consulta + "/ol-ti-itconsvalicpe/ConsValiCpe.htm"},
      {"ruc", "Consulta RUC Pública", h.consultaRuc + "/cl-ti-itmrconsruc/FrameCriterioBusquedaWeb.jsp"},
  };
}

std::vector<EndpointStatus> CheckStatus(const base::Context& ctx, const std::vector<ProbeTarget>& targets,
                                        std::chrono::milliseconds timeout) {
  // Sized before the tasks start: each task writes its own element and the vector never grows, so
  // no lock is needed. With no targets the result is empty.
  std::vector<EndpointStatus> out(targets.size());
  base::TaskGroup::RunEach(targets.size(), [&](std::size_t i) { out[i] = probe(ctx, targets[i], timeout); });
  return out;
}

}  // namespace qv::sunatshortcuts
