#pragma once
// Server mode: the account hub in front of every request. Each signed-in
// account and each guest browser (known by its device cookie) gets a tenant
// of its own: a complete Server with its own route table, SUNAT token
// service and clients, downloads folder, file manager, download engine and
// account state (the per-account services come from start-up's builder). The database-backed stores, the session store
// and the reference services are shared with the template Server built at start-up; the rows of the shared stores are
// kept apart by the owning account that each tenant's session guard puts into the request context.
//
// The hub answers /healthz, the four session paths and the desktop-only
// paths itself, lets the template answer /api/app/info and the public SUNAT
// link catalogue, and sends every other /api/ path to the tenant of the
// request's session. Other paths go to the static handler.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include "base/mutex.h"
#include "base/task_group.h"

#include "api/route_group.h"
#include "api/server.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "net/client_address.h"
#include "net/server.h"
#include "session/manager.h"

namespace qv::workspace {

using api::RouteGroup;
using api::Server;

inline constexpr std::string_view kDeviceCookieName = "quorvane_device_id";

// The services a tenant owns, made for its downloads folder: the token
// service, the voucher query and SIRE clients, the file manager and the
// download engine of the returned ServerServices (the rest is not read).
using TenantServicesFactory = std::function<api::ServerServices(const std::filesystem::path& folder)>;

// Removes the rows of the guests whose newest activity lies before cutoff
// and whose tenant is not in memory (inMemory); returns the purged names.
using GuestPurgeFn = std::function<base::Result<std::vector<std::string>>(
    const base::Context& ctx, base::SysTime cutoff, const std::function<bool(const std::string&)>& inMemory)>;

struct AccountHubOptions {
  // The route groups of every tenant's table (and of the template's, which
  // answers /api/app/info and the runtime mode without a session).
  std::vector<RouteGroup> routeGroups;
  TenantServicesFactory tenantServices;  // required
  GuestPurgeFn purgeGuests;              // null: the company store's stale-guest purge
  std::shared_ptr<base::Clock> clock;    // null: the system clock
  session::RandomSource random;          // device ids; null: the system's secure source
  // Proxies whose client address headers count for the cap of guests per
  // client address; from anyone else the connection's address counts.
  net::TrustedProxies trustedProxies = net::TrustedProxies::Loopback();
};

// "acct_" + 24 lower-case hex digits derived from the trimmed, lower-cased
// name: a tenant's folder never shows an e-mail or a device id.
std::string sanitizeAccountSubdir(std::string_view name);

// 32 hex digits (any letter case, blanks around ignored).
bool isValidWebDeviceID(std::string_view id);

// The request's client address: X-Real-IP, else the first X-Forwarded-For
// element, else the peer, each only when it is an IP address; "" otherwise.
// Stored for the central server's reports; it decides nothing here.
std::string extractRealClientIP(const net::ServerRequest& r);

class AccountHub {
 public:
  // A tenant's Server, its route table and the services the hub built it
  // from. The three share one owner block: held through any of them, all
  // stay, and they end together, the route table first, then the Server
  // (its background tasks use the services), then the services.
  struct accountTenant {
    std::shared_ptr<Server> server;
    std::shared_ptr<net::Mux> mux;
    base::SysTime lastAccess{};
    std::string address;  // a guest's: the connection address that made it
    std::shared_ptr<const api::ServerServices> services;
  };
  struct Identity {
    std::string Username;
    std::string FullName;
    std::string MachineID;
  };

  // tmplServices: the services the template was built from; tenants share
  // its company and session stores, its uploader and its shared services.
  AccountHub(std::shared_ptr<Server> tmpl, api::ServerServices tmplServices, std::string licenseServerURL,
             std::filesystem::path downloadsBaseDir, net::Handler staticHandler, AccountHubOptions opts);
  ~AccountHub();  // waits for a purge still running
  AccountHub(const AccountHub&) = delete;
  AccountHub& operator=(const AccountHub&) = delete;

  void ServeHTTP(net::ServerRequest& r, net::ResponseWriter& w);
  // A handler that serves through this hub (which must outlive it).
  net::Handler AsHandler();

  const std::string& licenseServerURL() const { return licenseServerURL_; }

  // Tenants. Names are trimmed and lower-cased.
  accountTenant getOrCreateTenant(std::string_view name, const std::optional<Identity>& identity = std::nullopt);
  accountTenant guestTenantForDevice(std::string_view deviceID, std::string_view clientIP);
  accountTenant tenantFromRecord(const session::Record& rec);
  void evictTenant(std::string_view name);
  std::string resolvePreviousGuestAccount(const net::ServerRequest& r, std::string_view fallbackDeviceID);
  void maybePruneStaleGuests();

  // Stops every tenant's download batch and joins its task (shutdown,
  // before the database closes).
  void StopDownloads();
  // Stops every tenant's background work and the stale-guest purge and
  // waits for them (shutdown, before the database closes).
  void StopBackgroundTasks();

  // For tests: the tenant names in memory, and a wait for the purge task.
  std::vector<std::string> TenantNames();
  void WaitForPurge();

 private:
  void handleWebSessionStatus(net::ServerRequest& r, net::ResponseWriter& w);
  void handleWebLogin(net::ServerRequest& r, net::ResponseWriter& w);
  void handleWebRegister(net::ServerRequest& r, net::ResponseWriter& w);
  void handleWebLogout(net::ServerRequest& r, net::ResponseWriter& w);
  // Starts the account's only web session on this device (every other
  // session of it ends) and opens a fresh tenant for it; on failure answers
  // 500 with failure and returns nothing.
  std::optional<accountTenant> startAccountSession(net::ServerRequest& r, net::ResponseWriter& w,
                                                   const std::string& user, const std::string& fullName,
                                                   const std::string& device, bool remember, std::string_view failure);
  void respondWebGuest(const std::optional<session::Record>& rec, net::ResponseWriter& w);
  // A request without a session: a new guest (device id, session, tenant)
  // whose session the request then carries; nullopt once answered.
  std::optional<accountTenant> startGuest(net::ServerRequest& r, net::ResponseWriter& w);
  // Under the cap of guests per client address, or made so by dropping the least
  // recently used guest of the address that owns nothing.
  bool makeRoomForGuest(const base::Context& ctx, const std::string& address);
  // Removes the sessions and the (empty) folders of guests owning nothing.
  void forgetEmptyGuests(const std::set<std::string>& names);
  bool serveFixed(net::ServerRequest& r, net::ResponseWriter& w);
  // The tenant of a session with the client address set; none for a guest
  // session without a real device id.
  std::optional<accountTenant> sessionTenant(const session::Record& rec, std::string_view clientIP);
  base::Result<std::string> newDeviceID();
  void setWebDeviceCookie(net::ResponseWriter& w, const net::ServerRequest& r, std::string_view id);
  session::Record guestSessionRecord(std::string_view deviceID) const;

  // Declared before the template: a template last held here ends before
  // the services it uses.
  api::ServerServices templateServices_;
  std::shared_ptr<Server> template_;
  std::unique_ptr<net::Mux> templateMux_;
  std::string licenseServerURL_;
  bool licenseServerConfigured_ = false;  // chosen by flag or environment, not the compiled-in default
  std::filesystem::path downloadsBaseDir_;
  net::Handler staticHandler_;
  AccountHubOptions opts_;

  base::Mutex mu_;  // held through a tenant's construction
  std::map<std::string, accountTenant, std::less<>> tenants_ QV_GUARDED_BY(mu_);
  base::SysTime lastPruneAt_ QV_GUARDED_BY(mu_){};

  base::TaskGroup purges_;  // the guest purge pass
};

std::shared_ptr<AccountHub> NewAccountHub(std::shared_ptr<Server> tmpl, api::ServerServices tmplServices,
                                          std::string licenseServerURL, std::filesystem::path downloadsBaseDir,
                                          net::Handler staticHandler, AccountHubOptions opts = {});

}  // namespace qv::workspace
