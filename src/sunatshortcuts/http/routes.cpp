/*
 * Serves the link catalogue and the status check as two JSON routes in one group. When the routes
 * are built, the hosts are read once from the settings and both handlers keep a copy; each request
 * then turns the result of GetShortcuts or CheckStatus into an array. No result is cached, so each
 * status request probes the sites again.
 */
#include "sunatshortcuts/http/routes.h"

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/respond.h"

namespace qv::sunatshortcuts {

using namespace api::kit;
using api::respondRecord;

RouteGroup SunatShortcutRoutes(std::chrono::milliseconds timeout) {
  return {"sunat-accesos", [timeout](Server&, const api::ServerServices& svc) {
            // hosts is local to this call, so the handlers capture it by value; a reference would
            // dangle once the routes are returned.
            const sunatshortcuts::Hosts hosts = sunatshortcuts::Hosts::From(svc.Shared.settings.hosts);
            return std::vector<Route>{
                {"/api/sunat/shortcuts",
                 [hosts](net::ServerRequest& r, net::ResponseWriter& w) { HandleSunatShortcuts(hosts, r, w); },
                 Guard::kPublic, 1024},
                {"/api/sunat/status-check",
                 [hosts, timeout](net::ServerRequest& r, net::ResponseWriter& w) {
                   HandleSunatStatus(hosts, timeout, r, w);
                 },
                 Guard::kSession, 1024},
            };
          }};
}

void HandleSunatShortcuts(const sunatshortcuts::Hosts& hosts, net::ServerRequest&, net::ResponseWriter& w) {
  base::Json out = base::Json::array();
  for (const auto& item : sunatshortcuts::GetShortcuts(hosts)) out.push_back(sunatshortcuts::ToJSON(item));
  respondRecord(w, 200, out);
}

void HandleSunatStatus(const sunatshortcuts::Hosts& hosts, std::chrono::milliseconds timeout, net::ServerRequest& r,
                       net::ResponseWriter& w) {
  base::Json out = base::Json::array();
  for (const auto& st : sunatshortcuts::CheckStatus(r.ctx, sunatshortcuts::ProbeTargets(hosts), timeout)) {
    out.push_back(sunatshortcuts::ToJSON(st));
  }
  // Sites that are down are reported inside the array; the reply itself is still 200.
  respondRecord(w, 200, out);
}

}  // namespace qv::sunatshortcuts
