#pragma once
// The API server: holds the services of one workspace and answers the
// /api/ routes bound by RegisterRoutes.

#include <string>

#include "base/json.h"
#include "net/server.h"

namespace qv::api {

struct BuildInfo {
  std::string version;
  std::string built_at;
  std::string company;
  std::string author;
  base::Json ToJSON() const;
};

class Server {
 public:
  explicit Server(BuildInfo info);

  const BuildInfo& buildInfo() const { return build_info_; }

  // Binds every API route of this server on mux.
  void RegisterRoutes(net::Mux& mux);

  // GET /api/app/info
  void HandleAppInfo(net::ServerRequest& r, net::ResponseWriter& w);

 private:
  BuildInfo build_info_;
};

}  // namespace qv::api
