/*
 * Composes the register audits into one route group, through a callback that takes the shared
 * services, checks the required ones and returns the table of routes. Handler closures keep copies
 * of the shared pointers they use, while the server is held by reference and by address, so it
 * must outlive the routes. Each route also carries the answer for a body over the cap, built once
 * here.
 */
#include "validation/http/routes.h"

#include <nlohmann/json.hpp>

#include "api/audit_answer.h"
#include "api/handler_kit.h"
#include "ssco/padron.h"
#include "validation/correlativos.h"
#include "validation/cuadre.h"
#include "validation/http/internal.h"

namespace qv::validation {

using api::kAuditBodyLimit;

using namespace api::kit;
using api::auditTooLarge;
using api::kAuditBodyTooLarge;

RouteGroup RegisterAuditRoutes() {
  return {
      "register-audits", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
        auto rates = svc.Shared.exchangeRates;
        auto list = svc.Shared.ssco;
        auto validity = svc.Shared.cpe;
        auto companies = svc.companyStore;
        // Where an audit that names a saved draft reads its rows.
        const SavedDrafts saved{.Drafts = svc.Shared.sireDrafts, .Server = &s};
        // The rates are not required: HandleValidateTC takes a null service and then audits
        // without rates.
        QV_TRY(api::Require({{"ssco", list}, {"cpe", validity}, {"companyStore", companies}}));
        // A body over the cap is refused in the shape of each route's
        // other errors.
        const std::string tooLarge(kAuditBodyTooLarge);
        // The rate audit and the SSCO refresh refuse with success and error alone, so their answer
        // here has no report either.
        const auto plain = auditTooLarge(base::Json{{"success", false}, {"error", tooLarge}});
        // Holding tooLarge by reference works because this lambda is called only while the table
        // is being built.
        auto withReport = [&tooLarge](base::Json emptyReport) {
          return auditTooLarge(auditAnswer(std::move(emptyReport), {}, tooLarge));
        };
        // The cuadre and validate-tc routes capture saved, so their requests may name a saved
        // draft; validate-ssco is given none and takes its rows from the body.
        return std::vector<Route>{
            {"/api/sire/correlativos/detect", Bind(s, HandleDetectCorrelativos), Guard::kSession, kAuditBodyLimit,
             withReport(validation::CorrelativosReport{}.ToJSON())},
            {"/api/sire/cuadre/detect",
             [&s, saved](net::ServerRequest& r, net::ResponseWriter& w) { HandleDetectCuadre(s, saved, r, w); },
             Guard::kSession, kAuditBodyLimit, withReport(validation::CuadreReport{}.ToJSON())},
            {"/api/sire/validate-cpe",
             [validity, companies](net::ServerRequest& r, net::ResponseWriter& w) {
               HandleValidateCPE(validity, companies, r, w);
             },
             Guard::kSession, kAuditBodyLimit, plain},
            {"/api/sire/validate-tc",
             [rates, saved](net::ServerRequest& r, net::ResponseWriter& w) { HandleValidateTC(rates, r, w, saved); },
             Guard::kSession, kAuditBodyLimit, plain},
            {"/api/sire/validate-ssco",
             [list](net::ServerRequest& r, net::ResponseWriter& w) { HandleValidateSSCO(list, r, w); }, Guard::kSession,
             kAuditBodyLimit, withReport(ssco::SSCOReport{}.ToJSON())},
            {"/api/sire/ssco/refresh",
             [list](net::ServerRequest& r, net::ResponseWriter& w) { HandleRefreshSSCO(list, r, w); }, Guard::kSession,
             kAuditBodyLimit, plain},
        };
      }};
}

}  // namespace qv::validation
