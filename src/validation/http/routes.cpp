#include "validation/http/routes.h"

namespace qv::api {

RouteGroup RegisterAuditRoutes() {
  return {"register-audits", [](Server& s) {
            return std::vector<Route>{
                {"/api/sire/correlativos/detect", Bind(s, HandleDetectCorrelativos)},
                {"/api/sire/cuadre/detect", Bind(s, HandleDetectCuadre)},
                {"/api/sire/validate-cpe", Bind(s, HandleValidateCPE)},
            };
          }};
}

}  // namespace qv::api
