/*
 * Answers the import search: it settles which RUC is meant, the given one or the active company's,
 * and then passes on the refusal of the customs query as "not implemented".
 */
#include "importaciones/http/routes.h"

#include "api/handler_kit.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/strings.h"
#include "importaciones/aduanet.h"

namespace qv::importaciones {

using namespace api::kit;
using api::respondNotImplemented;

RouteGroup ImportacionesRoutes() {
  return {"importaciones", [](Server& s) {
            return std::vector<Route>{
                {"/api/importaciones/search", Bind(s, HandleImportacionesSearch), Guard::kSession, 1024},
            };
          }};
}

void HandleImportacionesSearch(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  auto ruc = net::QueryRUC(r, "ruc");
  if (!ruc) return respondError(w, ruc.error());
  // A blank ruc gets past the check above and becomes the active company's here. With neither
  // there is a conflict, 409.
  auto resolved = s.resolveRequestRUC(*ruc);
  if (!resolved.Found) {
    respondError(w, base::ErrorKind::kConflict, NoCompanyRUCMessage());
    return;
  }
  // The customs query always answers that it is not available yet.
  auto st = importaciones::ConsultarAduanet(resolved.RUC, base::TrimSpace(r.Query("anio_ini")),
                                            base::TrimSpace(r.Query("anio_fin")));
  // The condition keeps error() from being read on a success.
  respondNotImplemented(w, st ? importaciones::ErrNotAvailable().message() : st.error().message());
}

}  // namespace qv::importaciones
