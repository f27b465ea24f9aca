/*
 * Serves the fuel report over HTTP: decodes the period and vouchers, consolidates them, saves the
 * result as the account's snapshot and answers with the same figures.
 */
#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/member_reader.h"
#include "combustible/combustible.h"
#include "combustible/http/routes.h"

namespace qv::combustible {

using namespace api::kit;

namespace {

using base::Json;

// 16 MiB, attached to the route below; the handler's own decoding sets no limit.
constexpr std::size_t kBodyLimit = std::size_t{16} << 20;

}  // namespace

RouteGroup CombustibleRoutes() {
  return {"combustible", [](Server& s) {
            return std::vector<Route>{
                {"/api/combustible/report", Bind(s, HandleCombustibleReport), Guard::kSession, kBodyLimit},
            };
          }};
}

void HandleCombustibleReport(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  std::string periodo;
  std::vector<combustible::ItemCombustible> items;
  // A body that does not decode is an empty report.
  if (auto body = decodeJSONPrefix(r.body, kNoBodyLimit); body && body->is_object()) {
    // An unreadable period becomes empty, but the items are still read.
    if (!base::ReadMember(*body, "periodo", periodo)) periodo.clear();
    if (auto it = body->find("items"); it != body->end() && it->is_array()) {
      for (const auto& j : *it) {
        auto item = combustible::ItemCombustible::FromJSON(j);
        // One bad voucher empties the whole list, so a report never covers only part of what was
        // sent.
        if (!item) {
          items.clear();
          break;
        }
        items.push_back(std::move(*item));
      }
    }
  }
  const auto report = combustible::ConsolidateReport(periodo, std::move(items));
  // Starts as null and becomes an array at the first push_back, so a report without plates carries
  // null, not [].
  Json placas = nullptr;
  for (const auto& p : report.Placas) placas.push_back(p.ToJSON());
  Json snapshot = Json::object();
  snapshot["placas"] = placas;
  snapshot["total_general_galones"] = report.TotalGalones;
  snapshot["total_devolucion_isc_est"] = report.TotalDevolucion;
  // Saved before answering, and for an empty report too.
  s.saveAccountSnapshot(&r, "", periodo, kCombustibleSnapshotKey, snapshot);

  Json out = Json::object();
  out["success"] = true;
  // Moved only now, because the snapshot took its copy above.
  out["placas"] = std::move(placas);
  out["total_general_galones"] = report.TotalGalones;
  out["total_devolucion_isc_est"] = report.TotalDevolucion;
  respondJSON(w, 200, out);
}

}  // namespace qv::combustible
