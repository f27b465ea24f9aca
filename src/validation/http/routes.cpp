#include "validation/http/routes.h"

namespace qv::api {

RouteGroup RegisterAuditRoutes(AuditServices services) {
  return {"register-audits", [services](Server& s) {
            auto rates = services.exchangeRates;
            auto list = services.ssco;
            return std::vector<Route>{
                {"/api/sire/correlativos/detect", Bind(s, HandleDetectCorrelativos)},
                {"/api/sire/cuadre/detect", Bind(s, HandleDetectCuadre)},
                {"/api/sire/validate-cpe", Bind(s, HandleValidateCPE)},
                {"/api/sire/validate-tc",
                 [rates](net::ServerRequest& r, net::ResponseWriter& w) { HandleValidateTC(rates, r, w); }},
                {"/api/sire/validate-ssco",
                 [list](net::ServerRequest& r, net::ResponseWriter& w) { HandleValidateSSCO(list, r, w); }},
                {"/api/sire/ssco/refresh",
                 [list](net::ServerRequest& r, net::ResponseWriter& w) { HandleRefreshSSCO(list, r, w); }},
            };
          }};
}

}  // namespace qv::api
