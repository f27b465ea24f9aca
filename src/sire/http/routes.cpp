#include "sire/http/routes.h"
#include "api/handler_kit.h"

namespace qv::sire {

using namespace api::kit;

namespace {
// The body is read up to its first JSON value, which must end within 8 KiB
// (a longer one is a bad body, 400); the transport refuses beyond this.
constexpr std::size_t kPeriodTransportLimit = 64 * 1024;
}  // namespace

RouteGroup SIREStatusRoutes(SIREStatusOptions o) {
  return {"sire-periodos", [o](Server& s) {
            return std::vector<Route>{
                {"/api/sire/period-state",
                 [&s, o](net::ServerRequest& r, net::ResponseWriter& w) { HandleSIREPeriodState(s, o, r, w); },
                 Guard::kSession, kPeriodTransportLimit},
                {"/api/sire/period-status", Bind(s, HandleSIREPeriodStatus), Guard::kSession, kPeriodTransportLimit},
            };
          }};
}

}  // namespace qv::sire
