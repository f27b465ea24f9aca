/*
 * Serves one endpoint that either downloads the good-taxpayer register or looks up a RUC in it.
 * The request decides which; both paths work on the same workspace register, so a lookup sees what
 * the last successful download stored. Each builds its answer inside With, where the Service is at
 * hand, and sends it after With returns. A failed download is an ordinary answer with a warning,
 * while a RUC that cannot be read from the query is an error.
 */
#include "buencontribuyente/http/routes.h"

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/log.h"
#include "base/strings.h"
#include "buencontribuyente/register.h"
#include "net/http_client.h"

namespace qv::buencontribuyente {

using namespace api::kit;

RouteGroup BuenContribuyenteRoutes() {
  return {"buen-contribuyente", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            QV_TRY(api::Require({{"GoodTaxpayers", svc.Shared.GoodTaxpayers}}));
            // Registers holds its entries weakly, so the handler's captured pointer is what keeps
            // this workspace's register alive between requests.
            auto reg = svc.Shared.GoodTaxpayers->For(&s);
            return std::vector<Route>{
                {"/api/buen-contribuyente/check",
                 [reg](net::ServerRequest& r, net::ResponseWriter& w) { HandleBuenContribuyenteCheck(*reg, r, w); },
                 Guard::kSession, 1024},
            };
          }};
}

void HandleBuenContribuyenteCheck(buencontribuyente::WorkspaceRegister& reg, net::ServerRequest& r,
                                  net::ResponseWriter& w) {
  using buencontribuyente::Service;
  // Only the exact value "1" counts on a GET; a POST downloads whatever its query says.
  const bool download = r.method == "POST" || r.Query("sync") == "1";
  base::Json out = base::Json::object();
  if (download) {
    reg.With([&](Service& svc) {
      auto n = svc.ActualizarPadron();
      if (n) {
        out["success"] = true;
        out["synced"] = true;
      } else {
        out["success"] = false;
        out["synced"] = false;
        // The page reads the failure in plain words; the request's address
        // and the transport's own words stay in the log.
        base::Log("Padrón de buenos contribuyentes no actualizado: " + n.error().message());
        out["warning"] = "No se pudo actualizar el padrón desde SUNAT: " + net::UserFacingText(n.error());
      }
      // Set after success and failure alike: a failed download leaves the earlier records in
      // place, and this is their count.
      out["total_padron"] = svc.TotalRegistros();
    });
    respondJSON(w, 200, out);
    return;
  }
  auto queried = net::QueryRUC(r, "ruc");
  if (!queried) return respondError(w, queried.error());
  const std::string ruc = std::move(*queried);
  reg.With([&](Service& svc) {
    // An empty RUC is not an error here: it finds no row, so the answer is false with an empty
    // detalle.
    auto row = svc.EsBuenContribuyente(ruc);
    out["success"] = true;
    out["ruc"] = ruc;
    out["es_buen_contribuyente"] = row.has_value();
    out["total_padron"] = svc.TotalRegistros();
    out["detalle"] = row ? buencontribuyente::DetalleJSON(*row) : base::Json::object();
  });
  respondJSON(w, 200, out);
}

}  // namespace qv::buencontribuyente
