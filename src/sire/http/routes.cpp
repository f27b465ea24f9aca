#include "sire/http/routes.h"
#include "api/handler_kit.h"

namespace qv::sire {

using namespace api::kit;

namespace {
// The body is read up to its first JSON value, which must end within 8 KiB
// (a longer one is a bad body, 400); the transport refuses beyond this.
constexpr std::size_t kPeriodTransportLimit = 64 * 1024;
}  // namespace

RouteGroup SIREStatusRoutes(SIREStatusServices o) {
  return {"sire-periodos", [o](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            SIREStatusServices d = o;
            d.proposals = svc.proposalClient;
            d.files = svc.fileManager;
            d.rerStore = svc.Shared.rer;
            QV_TRY(api::Require({{"proposalClient", d.proposals}, {"fileManager", d.files}, {"rer", d.rerStore}}));
            return std::vector<Route>{
                {"/api/sire/period-state", Bind(s, d, HandleSIREPeriodState), Guard::kSession, kPeriodTransportLimit},
                {"/api/sire/period-status", Bind(s, d, HandleSIREPeriodStatus), Guard::kSession, kPeriodTransportLimit},
            };
          }};
}

}  // namespace qv::sire
