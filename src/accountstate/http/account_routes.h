#pragma once
// The route group of accounts and the workspace: the desktop's session
// endpoints, the runtime mode, external links, usage events and support
// reports, workspace snapshots, saved views and sync.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/route_group.h"
#include "base/json.h"
#include "net/server.h"

namespace qv::company {
class Store;
}
namespace qv::session {
class Manager;
}
namespace qv::central {
class TelemetryUploader;
}

namespace qv::accountstate {

class AccountManager;

// What the account routes use of their workspace: its account state, the
// store of accounts, companies and the workspace, the browser sessions and
// the usage-event uploader (not owned; null sends none).
struct AccountServices {
  std::shared_ptr<AccountManager> accounts;
  std::shared_ptr<company::Store> store;
  std::shared_ptr<session::Manager> sessions;
  central::TelemetryUploader* telemetry = nullptr;
  bool postgresConfigured = false;
  // The Server's services, for the exchange with the central server (they
  // live as long as the Server and its routes).
  const api::ServerServices* services = nullptr;
};

// The runtime mode reports the settings' postgresConfigured
// (PostgresConfigured); the uploader (telemetry) may be absent.
api::RouteGroup AccountRoutes();

// DATABASE_URL when not blank, else POSTGRES_DSN; configured when the one
// taken is not blank. variable answers a variable's value (empty: unset).
bool PostgresConfigured(const std::function<std::string(std::string_view)>& variable);

// The largest bodies the account and workspace routes read.
inline constexpr std::size_t kOpenExternalBodyLimit = 8 * 1024;
inline constexpr std::size_t kSupportBodyLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kTelemetryBodyLimit = 16 * 1024;
inline constexpr std::size_t kWorkspaceBodyLimit = 8u << 20;

void HandleSession(api::Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSessionLogin(api::Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSessionRegister(api::Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSessionLogout(api::Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleAppRuntimeMode(api::Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleOpenExternalURL(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleMVPTelemetry(api::Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleMVPAnalytics(api::Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleSupportReports(api::Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleWorkspaceSnapshots(api::Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleWorkspaceViews(api::Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleWorkspaceSyncNow(api::Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w);
// GET: whether a push of the account's workspace is pending and how the last
// one went, for a page that said a change would be sent.
void HandleWorkspaceSyncStatus(api::Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleWorkspaceSyncReport(api::Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w);

// What a sync report's lists say, in sentences after the report's own
// ("Se quitó X: se eliminó…"): each starts with a blank, reasons follow
// their colon without a capital and end with one full stop.
std::string SyncNotes(const base::Json& report);

}  // namespace qv::accountstate
