/*
 * Builds the route group that ties the RER paths to their handlers. When the group is composed,
 * the services are taken from the server's set and checked, and only then is the route list made,
 * each handler bound to the same services. Body limits are the handlers' own plus some slack.
 */
#include "rer/http/routes.h"

#include "api/handler_kit.h"
#include "rer/http/internal.h"

namespace qv::rer {

using namespace api::kit;

namespace {

// Room for the form's own framing around a body's limit; the handlers judge
// the body itself, so what passes the transport gets their own answer.
constexpr std::size_t kSlack = std::size_t{1} << 20;

}  // namespace

RouteGroup RerRoutes() {
  return {"expediente RER", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            const RerServices t{.rer = svc.Shared.rer, .taxes = svc.Shared.taxes, .files = svc.fileManager};
            // Missing services are reported when the group is composed, so no handler has to test
            // its stores for null.
            QV_TRY(api::Require({{"rer", t.rer}, {"taxes", t.taxes}, {"fileManager", t.files}}));
            // The server is captured by reference and must outlive the routes; the services are
            // copied, sharing ownership of the stores.
            auto bind = [&s, t](auto fn) { return Bind(s, t, fn); };
            return std::vector<Route>{
                {"/api/rer/closure", bind(HandleRERClosure), Guard::kSession},
                {"/api/rer/obligation", bind(HandleRERObligation), Guard::kSession, kObligationLimit + kSlack},
                {"/api/rer/limits", bind(HandleRERLimits), Guard::kSession, kLimitsLimit + kSlack},
                {"/api/rer/close", bind(HandleRERClose), Guard::kSession, kCloseLimit + kSlack},
                {"/api/rer/evidence", bind(HandleREREvidence), Guard::kSession, kEvidenceFormLimit + kSlack,
                 api::BodyRefusal(400, kEvidenceFormTooLarge)},
                {"/api/rer/events", bind(HandleREREvents), Guard::kSession, std::size_t{1} << 10},
                {"/api/rer/export", bind(HandleRERExport), Guard::kSession, kExportLimit + kSlack},
                {"/api/rer/verify-bundle", bind(HandleRERVerifyBundle), Guard::kSession, kVerifyLimit + kSlack,
                 api::BodyRefusal(400, kVerifyTooLarge)},
            };
          }};
}

}  // namespace qv::rer
