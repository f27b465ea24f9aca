/*
 * Builds the Server, keeps its desktop browser hook and serves the build details it was
 * constructed with. Until SetDesktopPlatformHooks supplies a function, opening a link fails with
 * kUnavailable.
 */
#include "api/server.h"

#include <nlohmann/json.hpp>

#include "api/respond.h"
#include "api/route_group.h"

namespace qv::api {

base::Json BuildInfo::ToJSON() const {
  base::Json v = base::Json::object();
  v["version"] = version;
  v["built_at"] = built_at;
  v["company"] = company;
  v["author"] = author;
  return v;
}

Server::Server(ServerServices services, BuildInfo info) : svc_(std::move(services)), buildInfo_(std::move(info)) {}

// Members end in reverse order of declaration: ws_, then the hold on background_, and svc_ last,
// so the Server's services outlast both.
Server::~Server() = default;

void Server::SetDesktopPlatformHooks(int port, std::function<base::Status(const std::string&)> open_browser) {
  localPort_ = port;
  openBrowserFn_ = std::move(open_browser);
}

base::Status Server::OpenInBrowser(const std::string& url) const {
  if (!openBrowserFn_) return base::Fail(base::ErrorKind::kUnavailable, "sin navegador en esta sesión");
  return openBrowserFn_(url);
}

namespace {

void HandleAppInfo(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  // respondRecord keeps the key order ToJSON inserted, version first.
  respondRecord(w, 200, s.buildInfo().ToJSON());
}

}  // namespace

RouteGroup AppInfoRoutes() {
  return {"aplicación", [](Server& s) {
            return std::vector<Route>{{"/api/app/info", Bind(s, HandleAppInfo), Guard::kPublic}};
          }};
}

}  // namespace qv::api
