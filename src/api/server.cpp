#include "api/server.h"

#include <nlohmann/json.hpp>

#include "api/respond.h"

namespace qv::api {

base::Json BuildInfo::ToJSON() const {
  base::Json v = base::Json::object();
  v["version"] = version;
  v["built_at"] = built_at;
  v["company"] = company;
  v["author"] = author;
  return v;
}

Server::Server(BuildInfo info) : build_info_(std::move(info)) {}

void Server::RegisterRoutes(net::Mux& mux) {
  mux.Handle("/api/app/info", [this](net::ServerRequest& r, net::ResponseWriter& w) { HandleAppInfo(r, w); });
}

void Server::HandleAppInfo(net::ServerRequest& r, net::ResponseWriter& w) {
  if (r.method != "GET") {
    respondError(w, 405, "Método no permitido");
    return;
  }
  respondJSON(w, 200, build_info_.ToJSON());
}

}  // namespace qv::api
