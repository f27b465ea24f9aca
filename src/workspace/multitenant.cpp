#include "workspace/multitenant.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "accountstate/account_manager.h"
#include "api/helpers.h"
#include "api/respond.h"
#include "api/server.h"
#include "api/session_bodies.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "central/central_client.h"
#include "company/mvp_accounts.h"
#include "company/store.h"
#include "company/workspace_adoption.h"
#include "company/workspace_snapshots.h"
#include "engine/download_engine.h"
#include "net/http_date.h"
#include "voucherdesc/store.h"
#include "workspace/service_ops.h"

namespace qv::workspace {

namespace fs = std::filesystem;
using api::AsKind;
using api::decodeLoginBody;
using api::isGuestAccountName;
using api::readRegistration;
using api::RequireMethod;
using api::respondError;
using api::respondJSON;
using api::signedInAnswer;
using namespace std::chrono_literals;

namespace {

// A folder is found again only with this same prefix: never change it.
constexpr std::string_view kSubdirPrefix = "mirthol-cave-pandu:";
constexpr std::string_view kPlaceholderID = "00000000000000000000000000000000";

constexpr auto kGuestIdle = 6h;
constexpr auto kPruneEvery = 30min;
constexpr auto kStaleGuestAge = 168h;
constexpr auto kPurgeTimeout = 10s;
constexpr auto kAdoptedPushDelay = 150ms;
constexpr auto kDeviceCookieAge = std::chrono::seconds(31536000);
// Guests in memory made from one connection address; past it the least
// recently used guest of that address that owns nothing makes room.
constexpr size_t kMaxGuestsPerAddress = 32;
// Not a secret, and never the device id itself: names what the page shows.
constexpr std::string_view kDeviceLabelPrefix = "quorvane-device-label:";

constexpr std::string_view kTooManyGuests =
    "Demasiados espacios de invitado abiertos desde esta dirección; intente nuevamente más tarde";
constexpr std::string_view kNoWorkspace = "No se pudo preparar el espacio de trabajo";

constexpr std::string_view kNeedsAccount = "Debe iniciar sesión con su cuenta Quorvane";
constexpr std::string_view kSessionChanged = "La sesión cambió mientras se atendía esta solicitud; intente nuevamente";
constexpr std::string_view kEndedElsewhere = "Su sesión se cerró porque la cuenta inició sesión en otro navegador";
// Tells the page to ask for a sign-in rather than go on as a guest.
constexpr std::string_view kEndedElsewhereCode = "SESSION_ENDED_ELSEWHERE";

std::string normalizeName(std::string_view name) { return base::ToLowerASCII(base::TrimSpace(name)); }

// Every handler behind the hub sees a web request.
void markWebRequest(net::ServerRequest& r) {
  if (base::EqualFoldASCII(r.Header("X-Quorvane-Client"), "web")) return;
  std::erase_if(r.headers, [](const auto& h) { return base::EqualFoldASCII(h.first, "X-Quorvane-Client"); });
  r.headers.emplace_back("X-Quorvane-Client", "web");
}

bool sessionNamesUser(const std::optional<session::Record>& rec) {
  return rec && !base::TrimSpace(rec->Username).empty();
}

bool isGuestRecord(const session::Record& rec) { return rec.IsGuest || isGuestAccountName(rec.Username); }

// A stand-in for the device id that page scripts may read: derived from it,
// but telling nothing that would let anyone act as that device.
std::string publicDeviceLabel(std::string_view deviceID) {
  if (!isValidWebDeviceID(deviceID)) return "";
  std::string msg(kDeviceLabelPrefix);
  msg += normalizeName(deviceID);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), digest);
  return base::HexEncode(std::span<const std::uint8_t>(digest, 16));
}

// The session token of the session cookie set on w ("" when none).
std::string sessionTokenSet(const net::ResponseWriter& w) {
  std::string token;
  const std::string prefix = std::string(session::kCookieName) + "=";
  for (const auto& [k, v] : w.headers()) {
    if (!base::EqualFoldASCII(k, "Set-Cookie") || !v.starts_with(prefix)) continue;
    token = v.substr(prefix.size(), v.find(';') - prefix.size());
  }
  return token;
}

// A tenant in one allocation (see accountTenant), its members ending in the
// reverse order: the route table, the Server, then the services.
struct TenantParts {
  TenantParts(api::ServerServices svc, const api::BuildInfo& info) : services(std::move(svc)), server(services, info) {}
  const api::ServerServices services;
  Server server;
  net::Mux mux;
};

}  // namespace

// ----- free helpers -----

std::string sanitizeAccountSubdir(std::string_view name) {
  std::string msg(kSubdirPrefix);
  msg += normalizeName(name);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), digest);
  return "acct_" + base::HexEncode(std::span<const std::uint8_t>(digest, 12));
}

bool isValidWebDeviceID(std::string_view id) {
  std::string s = normalizeName(id);
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string extractRealClientIP(const net::ServerRequest& r) {
  if (auto ip = net::CanonicalIP(base::TrimSpace(r.Header("X-Real-IP")))) return *ip;
  const std::string fwdHeader = r.Header("X-Forwarded-For");
  std::string_view fwd = base::TrimSpace(fwdHeader);
  if (!fwd.empty()) {
    std::string_view first = fwd.substr(0, fwd.find(','));
    if (auto ip = net::CanonicalIP(base::TrimSpace(first))) return *ip;
  }
  if (auto ip = net::CanonicalIP(net::HostOfRemote(base::TrimSpace(r.remote_addr)))) return *ip;
  return "";
}

// ----- the hub -----

std::shared_ptr<AccountHub> NewAccountHub(std::shared_ptr<Server> tmpl, api::ServerServices tmplServices,
                                          std::string licenseServerURL, fs::path downloadsBaseDir,
                                          net::Handler staticHandler, AccountHubOptions opts) {
  return std::make_shared<AccountHub>(std::move(tmpl), std::move(tmplServices), std::move(licenseServerURL),
                                      std::move(downloadsBaseDir), std::move(staticHandler), std::move(opts));
}

AccountHub::AccountHub(std::shared_ptr<Server> tmpl, api::ServerServices tmplServices, std::string licenseServerURL,
                       fs::path downloadsBaseDir, net::Handler staticHandler, AccountHubOptions opts)
    : templateServices_(std::move(tmplServices)),
      template_(std::move(tmpl)),
      downloadsBaseDir_(std::move(downloadsBaseDir)),
      staticHandler_(std::move(staticHandler)),
      opts_(std::move(opts)) {
  std::string url(base::TrimSpace(licenseServerURL));
  while (url.ends_with('/')) url.pop_back();
  licenseServerConfigured_ = !url.empty();
  if (url.empty() && templateServices_.accountMgr) {
    const auto& am = *templateServices_.accountMgr;
    url = std::string(base::TrimSpace(am.ServerURL()));
    while (url.ends_with('/')) url.pop_back();
    licenseServerConfigured_ = am.ServerConfigured();
  }
  if (url.empty()) url = std::string(accountstate::kDefaultCentralServerURL);
  licenseServerURL_ = std::move(url);
  templateMux_ = std::make_unique<net::Mux>();
  if (template_) {
    if (auto st = api::ComposeRoutes(*template_, opts_.routeGroups, *templateMux_); !st)
      base::Log("Rutas de la plantilla: " + st.error().message());
  }
  if (!opts_.clock) opts_.clock = base::SystemClock();
  if (!opts_.random) opts_.random = session::SystemRandom();
  if (!opts_.purgeGuests && templateServices_.companyStore) {
    std::shared_ptr<company::Store> store = templateServices_.companyStore;
    opts_.purgeGuests = [store](const base::Context& ctx, base::SysTime cutoff,
                                const std::function<bool(const std::string&)>& inMemory) {
      return company::PurgeStaleWebGuests(ctx, *store, cutoff, inMemory);
    };
  }
}

AccountHub::~AccountHub() { WaitForPurge(); }

void AccountHub::StopDownloads() {
  base::MutexLock lk(mu_);
  for (auto& [name, t] : tenants_) {
    if (t.services && t.services->downloadEngine) t.services->downloadEngine->Shutdown();
  }
}

net::Handler AccountHub::AsHandler() {
  return [this](net::ServerRequest& r, net::ResponseWriter& w) { ServeHTTP(r, w); };
}

void AccountHub::StopBackgroundTasks() {
  std::vector<std::shared_ptr<Server>> servers;
  {
    base::MutexLock lk(mu_);
    for (auto& [name, t] : tenants_)
      if (t.server) servers.push_back(t.server);
  }
  // Outside mu_: a tenant's task may look the tenants up.
  for (auto& srv : servers) srv->StopBackgroundTasks();
  purges_.Stop();
}

AccountHub::accountTenant AccountHub::getOrCreateTenant(std::string_view name,
                                                        const std::optional<Identity>& identity) {
  const std::string key = normalizeName(name);
  // Held through the construction, so simultaneous first requests for one
  // name build a single tenant.
  base::MutexLock lk(mu_);
  const base::SysTime now = opts_.clock->Now();
  if (auto it = tenants_.find(key); it != tenants_.end()) {
    it->second.lastAccess = now;
    return it->second;
  }

  const fs::path folder = downloadsBaseDir_ / sanitizeAccountSubdir(key);
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);  // failures surface on write

  api::ServerServices own = opts_.tenantServices(folder);
  // One description cache for every workspace, each account seeing only its
  // own rows.
  if (own.downloadEngine && templateServices_.downloadEngine) {
    if (auto cache = templateServices_.downloadEngine->DescriptionStore())
      own.downloadEngine->SetDescriptionStore(cache->ForAccount(key));
  }
  // An account's tenant always works as that account: without an identity
  // it would fall back to the shared guest scope.
  const bool signedIn = !isGuestAccountName(key);
  std::string machine;
  if (identity) machine = std::string(base::TrimSpace(identity->MachineID));
  // The compiled-in default stays unconfigured in every tenant.
  auto am = accountstate::NewAccountManager(licenseServerConfigured_ ? licenseServerURL_ : std::string(), machine);
  if (signedIn) {
    accountstate::SignedInAccount acct;
    acct.Username = key;
    acct.MachineID = machine.empty() ? std::string(kPlaceholderID) : machine;
    am->StartSession(std::move(acct));
  }

  const api::ServerServices& shared = templateServices_;
  api::ServerServices svc;
  svc.tokenService = own.tokenService;
  svc.sunatClient = own.sunatClient;
  svc.downloadEngine = own.downloadEngine;
  svc.fileManager = own.fileManager;
  svc.accountMgr = am;
  svc.proposalClient = own.proposalClient;
  svc.companyStore = shared.companyStore;
  svc.sessionMgr = shared.sessionMgr;
  svc.Shared = shared.Shared;
  svc.telemetry = shared.telemetry;
  auto parts = std::make_shared<TenantParts>(WithOps(std::move(svc)), template_->buildInfo());
  Server& server = parts->server;
  if (isGuestAccountName(key)) server.SetGuestAccountOverride(key);
  server.SetCompanyEndpointOptions(template_->CompanyOptions());

  server.ShareBackgroundTasks(*template_);

  if (auto st = api::ComposeRoutes(server, opts_.routeGroups, parts->mux); !st)
    base::Log("Rutas del espacio " + key + ": " + st.error().message());
  accountTenant t{std::shared_ptr<Server>(parts, &parts->server), std::shared_ptr<net::Mux>(parts, &parts->mux), now,
                  "", std::shared_ptr<const api::ServerServices>(parts, &parts->services)};
  tenants_[key] = t;
  return t;
}

AccountHub::accountTenant AccountHub::guestTenantForDevice(std::string_view deviceID, std::string_view clientIP) {
  std::string id = normalizeName(deviceID);
  if (id.empty()) id = kPlaceholderID;
  accountTenant t = getOrCreateTenant("guest:" + id);
  const auto& am = t.services->accountMgr;
  am->SetMachineID(id);
  am->SetClientIP(clientIP);
  return t;
}

AccountHub::accountTenant AccountHub::tenantFromRecord(const session::Record& rec) {
  if (!isGuestRecord(rec)) {
    Identity id{rec.Username, rec.FullName, std::string(base::TrimSpace(rec.MachineID))};
    if (id.MachineID.empty()) id.MachineID = kPlaceholderID;
    return getOrCreateTenant(rec.Username, id);
  }
  return guestTenantForDevice(rec.MachineID, "");
}

std::optional<AccountHub::accountTenant> AccountHub::sessionTenant(const session::Record& rec,
                                                                   std::string_view clientIP) {
  if (isGuestRecord(rec)) {
    // Guest sessions belong to a real device: never a shared all-zero guest.
    const std::string id = normalizeName(rec.MachineID);
    if (!isValidWebDeviceID(id) || id == kPlaceholderID) return std::nullopt;
    return guestTenantForDevice(id, clientIP);
  }
  accountTenant t = tenantFromRecord(rec);
  t.services->accountMgr->SetClientIP(clientIP);
  return t;
}

void AccountHub::evictTenant(std::string_view name) {
  const std::string key = normalizeName(name);
  if (key.empty()) return;
  accountTenant t;
  {
    base::MutexLock lk(mu_);
    auto it = tenants_.find(key);
    if (it == tenants_.end()) return;
    t = std::move(it->second);
    tenants_.erase(it);
  }
  if (!t.server) return;
  t.server->clearTimersAndBootSync();
  (void)t.server->resetCompanySession();  // refused while a batch runs; the batch finishes on its own
  t.server->clearActiveCompanySession();
  if (t.services->accountMgr) t.services->accountMgr->EndSession();
}

std::string AccountHub::resolvePreviousGuestAccount(const net::ServerRequest& r, std::string_view fallbackDeviceID) {
  if (auto rec = templateServices_.sessionMgr->Lookup(r); rec && rec->IsGuest) {
    std::string name = normalizeName(rec->Username);
    // Only a guest session of a real device: never the shared placeholder.
    if (name.starts_with("guest:") && isValidWebDeviceID(name.substr(6)) && name.substr(6) != kPlaceholderID)
      return name;
  }
  if (isValidWebDeviceID(fallbackDeviceID)) return "guest:" + normalizeName(fallbackDeviceID);
  return "";
}

void AccountHub::maybePruneStaleGuests() {
  const base::SysTime now = opts_.clock->Now();
  {
    base::MutexLock lk(mu_);
    if (lastPruneAt_ != base::SysTime{} && now - lastPruneAt_ < kPruneEvery) return;
    lastPruneAt_ = now;
    for (auto it = tenants_.begin(); it != tenants_.end();) {
      bool drop = false;
      if (isGuestAccountName(it->first) && now - it->second.lastAccess > kGuestIdle) {
        const auto& svc = it->second.services;
        drop = !svc || !svc->downloadEngine || !svc->downloadEngine->IsRunning();
      }
      it = drop ? tenants_.erase(it) : std::next(it);
    }
  }
  std::shared_ptr<company::Store> store = templateServices_.companyStore;
  if (!opts_.purgeGuests && !store) return;

  // A pass half an hour ago: long finished. One pass at a time.
  purges_.Wait();
  purges_.Start([this, now, store](std::stop_token st) {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(kPurgeTimeout);
    std::stop_callback onStop(st, [&cancel] { cancel(); });
    // A guest whose tenant is in memory is in use: never purged.
    auto inMemory = [this](const std::string& guest) {
      base::MutexLock lk(mu_);
      return tenants_.contains(normalizeName(guest));
    };
    if (opts_.purgeGuests) {
      auto purged = opts_.purgeGuests(ctx, now - kStaleGuestAge, inMemory);
      if (purged && !downloadsBaseDir_.empty()) {
        for (const std::string& name : *purged) {
          if (!isGuestAccountName(name) || inMemory(name)) continue;
          std::error_code ec;
          fs::remove_all(downloadsBaseDir_ / sanitizeAccountSubdir(name), ec);
        }
      }
    }
    // Idle guests that own nothing: their sessions and empty folders go, so
    // visitors who never saved anything leave nothing behind.
    if (!store || ctx.Done()) return;
    auto withData = company::GuestsWithData(ctx, *store);
    cancel();
    if (!withData) return;
    std::set<std::string> loaded;
    for (const std::string& name : TenantNames()) loaded.insert(name);
    // Only sessions issued before the idle span: a guest being made right
    // now has its session before its tenant.
    const base::SysTime issuedBefore = now - kGuestIdle;
    auto removed = templateServices_.sessionMgr->DeleteIf([&](const session::Record& rec) {
      const std::string name = normalizeName(rec.Username);
      const base::SysTime issued =
          rec.CookieExpiresAt - (rec.Remember ? session::kRememberLifetime : session::kSessionLifetime);
      return isGuestRecord(rec) && issued < issuedBefore && !loaded.contains(name) && !withData->contains(name);
    });
    std::set<std::string> names;
    for (const auto& rec : removed) names.insert(normalizeName(rec.Username));
    if (downloadsBaseDir_.empty()) return;
    for (const std::string& name : names) {
      std::error_code ec;
      fs::remove(downloadsBaseDir_ / sanitizeAccountSubdir(name), ec);  // only when empty
    }
  });
}

std::vector<std::string> AccountHub::TenantNames() {
  base::MutexLock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [k, _] : tenants_) out.push_back(k);
  return out;
}

void AccountHub::WaitForPurge() { purges_.Wait(); }

// ----- device ids and cookies -----

base::Result<std::string> AccountHub::newDeviceID() {
  std::array<std::uint8_t, 16> raw{};
  QV_TRY(opts_.random(raw));
  std::string id = base::HexEncode(raw);
  if (id == kPlaceholderID) return base::Fail(base::ErrorKind::kInternal, "identificador de dispositivo nulo");
  return id;
}

void AccountHub::setWebDeviceCookie(net::ResponseWriter& w, const net::ServerRequest& r, std::string_view id) {
  if (!isValidWebDeviceID(id)) return;
  std::string c = std::string(kDeviceCookieName) + "=" + std::string(id) +
                  "; Path=/; Expires=" + net::FormatHTTPDate(opts_.clock->Now() + kDeviceCookieAge) +
                  "; Max-Age=31536000; HttpOnly";
  if (session::Manager::isSecureRequest(&r)) c += "; Secure";
  c += "; SameSite=Lax";
  w.AddHeader("Set-Cookie", c);
}

session::Record AccountHub::guestSessionRecord(std::string_view deviceID) const {
  session::Record rec;
  rec.Username = "guest:" + std::string(deviceID);
  rec.MachineID = std::string(deviceID);
  rec.Remember = true;
  rec.IsGuest = true;
  return rec;
}

// ----- routing -----

void AccountHub::ServeHTTP(net::ServerRequest& r, net::ResponseWriter& w) {
  markWebRequest(r);
  if (serveFixed(r, w)) return;

  if (r.path.starts_with("/api/")) {
    auto rec = templateServices_.sessionMgr->Lookup(r);
    std::optional<accountTenant> t;
    if (sessionNamesUser(rec)) t = sessionTenant(*rec, extractRealClientIP(r));
    if (!rec && templateServices_.sessionMgr->WasReplaced(&r)) {
      // Sent before the browser got the session that replaced this one (a
      // sign-in or registration): a new guest session here would overwrite
      // that one's cookie.
      respondError(w, base::ErrorKind::kConflict, kSessionChanged);
      return;
    }
    if (!rec && templateServices_.sessionMgr->EndedForUser(&r)) {
      // The account signed in on another browser: what this page sends now
      // must not land in a guest workspace it never chose.
      base::Json out = base::Json::object();
      out["success"] = false;
      out["error"] = kEndedElsewhere;
      out["code"] = kEndedElsewhereCode;
      respondJSON(w, 401, out);
      return;
    }
    if (!t && (!rec || isGuestRecord(*rec) || !sessionNamesUser(rec))) {
      // No session, or a guest one without a real device: the browser's
      // guest begins here.
      t = startGuest(r, w);
      if (!t) return;  // answered
    }
    if (!t) {
      respondError(w, base::ErrorKind::kUnauthorized, kNeedsAccount);
      return;
    }
    t->mux->Serve(r, w);
    return;
  }

  if (staticHandler_) {
    staticHandler_(r, w);
    return;
  }
  net::HttpError(w, "404 page not found", 404);
}

bool AccountHub::serveFixed(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string& p = r.path;
  if (p == "/healthz") {
    respondJSON(w, 200, base::Json{{"ok", true}});
  } else if (p == "/api/session") {
    handleWebSessionStatus(r, w);
  } else if (p == "/api/session/login") {
    handleWebLogin(r, w);
  } else if (p == "/api/session/register") {
    handleWebRegister(r, w);
  } else if (p == "/api/session/logout") {
    handleWebLogout(r, w);
  } else if (p == "/api/app/info" || p == "/api/sunat/shortcuts") {
    templateMux_->Serve(r, w);
  } else if (p == "/api/app/mode" || p == "/api/workspace/mode") {
    auto rec = templateServices_.sessionMgr->Lookup(r);
    std::optional<accountTenant> t;
    if (sessionNamesUser(rec)) t = sessionTenant(*rec, extractRealClientIP(r));
    if (t) {
      t->mux->Serve(r, w);
    } else {
      templateMux_->Serve(r, w);
    }
  } else if (p == "/api/shutdown" || p == "/api/heartbeat") {
    w.WriteHeader(200);
  } else if (p == "/api/app/backup") {
    if (r.method == "GET") {
      base::Json out = base::Json::object();
      out["enabled"] = false;
      out["name"] = "";
      out["last_error"] = "";
      respondJSON(w, 200, out);
    } else {
      respondError(w, base::ErrorKind::kForbidden,
                   "En Quorvane Web tus respaldos se gestionan automáticamente de forma cifrada en la nube.");
    }
  } else if (p == "/api/app/backup/download") {
    respondError(w, base::ErrorKind::kForbidden, "Descarga de base central no permitida en modo web multiusuario.");
  } else if (p == "/api/app/update/status") {
    base::Json out = base::Json::object();
    out["enabled"] = false;
    out["available"] = false;
    out["ready"] = false;
    out["current_version"] = template_->buildInfo().version;
    out["message"] = "Quorvane Web está siempre actualizado en línea";
    respondJSON(w, 200, out);
  } else if (p == "/api/app/update/check" || p == "/api/app/update/install") {
    respondError(w, base::ErrorKind::kConflict, "Quorvane Web se actualiza automáticamente en nuestros servidores.");
  } else if (p == "/api/window/action") {
    respondJSON(w, 200, base::Json{{"ok", false}});
  } else if (p == "/api/mvp/analytics") {
    respondError(w, base::ErrorKind::kForbidden, "Métricas globales restringidas al panel de administración central.");
  } else if (p == "/api/mvp/telemetry") {
    auto rec = templateServices_.sessionMgr->Lookup(r);
    std::optional<accountTenant> t;
    if (sessionNamesUser(rec)) t = sessionTenant(*rec, extractRealClientIP(r));
    if (t) {
      t->mux->Serve(r, w);
    } else {
      respondJSON(w, 200, base::Json{{"success", true}});  // no session: dropped
    }
  } else {
    return false;
  }
  return true;
}

// ----- web session endpoints -----

// The guest answer of the session status. It creates nothing: a guest's
// session, tenant and folder come with its first protected call.
void AccountHub::respondWebGuest(const std::optional<session::Record>& rec, net::ResponseWriter& w) {
  std::string label;
  if (rec && isGuestRecord(*rec)) label = publicDeviceLabel(rec->MachineID);
  respondJSON(w, 200,
              api::SessionStatusAnswer({.Active = true,
                                        .GuestMode = true,
                                        .MachineID = label,
                                        .Message = std::string(api::kGuestSpaceActive),
                                        .Web = true}));
}

std::optional<AccountHub::accountTenant> AccountHub::startGuest(net::ServerRequest& r, net::ResponseWriter& w) {
  maybePruneStaleGuests();
  // The cap counts clients: behind a trusted proxy, the one it names.
  const std::string address = net::ClientAddress(r, opts_.trustedProxies);
  if (!makeRoomForGuest(r.ctx, address)) {
    api::respondTooManyRequests(w, kTooManyGuests);
    return std::nullopt;
  }
  // Always a new device: a device id a browser brings without a session
  // may have been planted, and opens nothing.
  auto device = newDeviceID();
  if (!device) {
    respondError(w, base::ErrorKind::kInternal, kNoWorkspace);
    return std::nullopt;
  }
  auto& sessions = *templateServices_.sessionMgr;
  if (!sessions.ReplaceForRequest(w, &r, true, guestSessionRecord(*device))) {
    respondError(w, base::ErrorKind::kInternal, kNoWorkspace);
    return std::nullopt;
  }
  setWebDeviceCookie(w, r, *device);
  // The tenant's own session guard reads the session just issued.
  std::erase_if(r.headers, [](const auto& h) { return base::EqualFoldASCII(h.first, "Cookie"); });
  r.headers.emplace_back("Cookie", std::string(session::kCookieName) + "=" + sessionTokenSet(w));
  accountTenant t = guestTenantForDevice(*device, extractRealClientIP(r));
  {
    base::MutexLock lk(mu_);
    if (auto it = tenants_.find("guest:" + *device); it != tenants_.end()) it->second.address = address;
  }
  return t;
}

bool AccountHub::makeRoomForGuest(const base::Context& ctx, const std::string& address) {
  std::vector<std::pair<base::SysTime, std::string>> mine;
  {
    base::MutexLock lk(mu_);
    for (const auto& [name, t] : tenants_) {
      if (isGuestAccountName(name) && t.address == address) mine.emplace_back(t.lastAccess, name);
    }
  }
  if (mine.size() < kMaxGuestsPerAddress) return true;
  std::set<std::string> withData;
  if (const auto& store = templateServices_.companyStore) {
    auto owners = company::GuestsWithData(ctx, *store);
    if (!owners) return false;
    withData = std::move(*owners);
  }
  std::sort(mine.begin(), mine.end());
  for (const auto& [_, name] : mine) {
    if (withData.contains(name)) continue;
    evictTenant(name);
    forgetEmptyGuests({name});
    return true;
  }
  return false;
}

void AccountHub::forgetEmptyGuests(const std::set<std::string>& names) {
  if (names.empty()) return;
  templateServices_.sessionMgr->DeleteIf(
      [&](const session::Record& rec) { return isGuestRecord(rec) && names.contains(normalizeName(rec.Username)); });
  if (downloadsBaseDir_.empty()) return;
  for (const std::string& name : names) {
    std::error_code ec;
    fs::remove(downloadsBaseDir_ / sanitizeAccountSubdir(name), ec);  // only when empty
  }
}

void AccountHub::handleWebSessionStatus(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  maybePruneStaleGuests();
  auto rec = templateServices_.sessionMgr->Lookup(r);
  if (!rec && templateServices_.sessionMgr->EndedForUser(&r)) {
    // Neither an account nor a guest: the page asks for a sign-in.
    respondJSON(w, 200,
                api::SessionStatusAnswer({.Code = std::string(kEndedElsewhereCode),
                                          .Message = std::string(kEndedElsewhere),
                                          .Web = true,
                                          .SessionEnded = true}));
    return;
  }
  if (!sessionNamesUser(rec) || isGuestRecord(*rec)) {
    respondWebGuest(rec, w);
    return;
  }
  accountTenant t = tenantFromRecord(*rec);
  const auto& am = t.services->accountMgr;
  am->SetClientIP(extractRealClientIP(r));
  std::optional<company::MVPAccount> acct;
  if (const auto& store = templateServices_.companyStore) {
    if (auto a = company::GetMVPAccountByEmail(r.ctx, *store, rec->Username)) acct = std::move(*a);
  }
  api::SessionStatus status{
      .Active = true, .Authenticated = true, .MachineID = publicDeviceLabel(am->GetMachineID()), .Web = true};
  status.Username = rec->Username;
  std::string fullName = acct && !acct->FullName.empty() ? acct->FullName : rec->FullName;
  if (!fullName.empty()) status.FullName = std::move(fullName);
  if (acct) status.Email = acct->Email;
  respondJSON(w, 200, api::SessionStatusAnswer(status));
}

std::optional<AccountHub::accountTenant> AccountHub::startAccountSession(net::ServerRequest& r, net::ResponseWriter& w,
                                                                         const std::string& user,
                                                                         const std::string& fullName,
                                                                         const std::string& device, bool remember,
                                                                         std::string_view failure) {
  // One browser per account: every other session of it ends here.
  auto& sessions = *templateServices_.sessionMgr;
  sessions.DeleteAllForUser(user);
  session::Record rec;
  rec.Username = user;
  rec.FullName = fullName;
  rec.MachineID = device;
  rec.ServerURL = licenseServerURL_;
  rec.Remember = remember;
  if (!sessions.ReplaceForRequest(w, &r, remember, rec)) {
    respondError(w, base::ErrorKind::kInternal, std::string(failure));
    return std::nullopt;
  }
  setWebDeviceCookie(w, r, device);
  evictTenant(user);
  accountTenant t = getOrCreateTenant(user, Identity{user, fullName, device});
  t.services->accountMgr->SetClientIP(extractRealClientIP(r));
  return t;
}

void AccountHub::handleWebLogin(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  if (!net::ReadBody(r, w, {.limit = api::kSessionBodyLimit})) return;
  auto body = decodeLoginBody(r.body);
  if (!body) {
    respondError(w, body.error());
    return;
  }
  // A sign-in renews the device: an id planted before it ends here.
  auto device = newDeviceID();
  if (!device) {
    respondError(w, base::ErrorKind::kInternal, "No se pudo crear la sesión web");
    return;
  }
  // Only the guest of the browser's own session is adopted, never one a
  // bare device cookie names.
  const std::string guestName = resolvePreviousGuestAccount(r, "");
  const auto& store = templateServices_.companyStore;
  constexpr std::string_view kRefused = "Usuario o contraseña no autorizados";
  if (!store) {
    respondError(w, base::ErrorKind::kUnauthorized, kRefused);
    return;
  }
  auto acct = company::AuthenticateMVPAccount(r.ctx, *store, body->username, body->password, *device, "web");
  if (!acct) {
    respondError(w, base::ErrorKind::kUnauthorized, kRefused);
    return;
  }
  const std::string user = normalizeName(acct->Email);
  const std::string fullName = company::deriveQuickFullName(user, base::TrimSpace(acct->FullName));
  // Without the key the account's sealed secrets cannot be read or written:
  // no session starts without it.
  if (auto key = company::SetBundleKey(user, body->password); !key) {
    base::LogError("Clave del espacio de trabajo", key.error());
    respondError(w, base::ErrorKind::kInternal, "No se pudo crear la sesión web");
    return;
  }

  auto started = startAccountSession(r, w, user, fullName, *device, body->remember, "No se pudo crear la sesión web");
  if (!started) return;
  accountTenant t = std::move(*started);
  // The local workspace stays usable when the central copy cannot be read.
  base::LogIfFailed(t.server->pullAccountWorkspaceFromVPS(r.ctx, user), "Recuperando espacio de trabajo");

  int adopted = 0;
  if (!guestName.empty()) {
    auto n = company::AdoptGuestWorkspace(r.ctx, *store, guestName, user);
    adopted = n ? *n : 0;
    evictTenant(guestName);
    if (adopted > 0) t.server->syncAccountWorkspaceWithDelay(user, kAdoptedPushDelay);
  }
  central::SendTelemetryOnline(t.services->telemetry, t.services->accountMgr, user, "session_login", "auth",
                               "login_web", base::Json{{"app_mode", "web"}, {"adopted_companies", adopted}});

  base::Json out = signedInAnswer(user, fullName, adopted);
  respondJSON(w, 200, out);
}

void AccountHub::handleWebRegister(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  if (!net::ReadBody(r, w, {.limit = api::kSessionBodyLimit})) return;
  auto body = readRegistration(r, w);
  if (!body) return;
  const std::string fullName = company::deriveQuickFullName(body->email, body->full_name);
  auto device = newDeviceID();  // renewed, as at sign-in
  if (!device) {
    respondError(w, base::ErrorKind::kInternal, "No se pudo iniciar la sesión web");
    return;
  }
  const std::string guestName = resolvePreviousGuestAccount(r, "");
  const auto& store = templateServices_.companyStore;
  if (!store) {
    respondError(w, base::ErrorKind::kInternal, "Almacenamiento de cuentas no disponible");
    return;
  }
  auto acct = company::RegisterMVPAccount(r.ctx, *store, fullName, body->email, body->password, *device, "web");
  if (!acct) {
    respondError(w, acct.error());
    return;
  }
  const std::string email = normalizeName(acct->Email);
  // As at sign-in: no session starts without the account's key.
  if (auto key = company::SetBundleKey(email, body->password); !key) {
    base::LogError("Clave del espacio de trabajo", key.error());
    respondError(w, base::ErrorKind::kInternal, "No se pudo iniciar la sesión web");
    return;
  }
  // Rows an earlier account of this address left: the new account still
  // works with them in place, so a failure is only logged.
  base::LogIfFailed(company::WorkspaceStore(store).ClearAccountWorkspace(r.ctx, email),
                    "Limpiando espacio de trabajo de cuenta nueva");
  int adopted = 0;
  if (!guestName.empty()) {
    auto n = company::AdoptGuestWorkspace(r.ctx, *store, guestName, email);
    adopted = n ? *n : 0;
    evictTenant(guestName);
  }
  auto started =
      startAccountSession(r, w, email, fullName, *device, body->remember, "No se pudo iniciar la sesión web");
  if (!started) return;
  accountTenant t = std::move(*started);
  if (adopted > 0) t.server->syncAccountWorkspaceWithDelay(email, kAdoptedPushDelay);
  central::SendTelemetryOnline(
      t.services->telemetry, t.services->accountMgr, email, "account_register", "auth", "register_mvp",
      base::Json{{"full_name", fullName}, {"app_mode", "web"}, {"adopted_companies", adopted}});

  base::Json out = base::Json::object();
  out["success"] = true;
  out["authenticated"] = true;
  out["guest_mode"] = false;
  out["username"] = email;
  out["email"] = email;
  out["full_name"] = fullName;
  out["adopted_companies"] = adopted;
  out["message"] = central::LinkedAccountMessage(t.services->accountMgr.get());
  respondJSON(w, 201, out);
}

void AccountHub::handleWebLogout(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto& sessions = *templateServices_.sessionMgr;
  if (auto rec = sessions.Lookup(r); sessionNamesUser(rec) && !isGuestRecord(*rec)) {
    const std::string user = normalizeName(rec->Username);
    evictTenant(user);  // sends its pending push first
    company::ForgetBundleKey(user);
    // The account session ends and the device is renewed: the guest that
    // follows is a new one, made on its first protected call, whose
    // companies no earlier holder of the old device id can read.
    sessions.Delete(w, &r);
    if (auto device = newDeviceID()) setWebDeviceCookie(w, r, *device);
  } else if (!rec && sessions.EndedForUser(&r)) {
    // The page chose to go on without the account: the dead cookie goes,
    // and the guest begins on the next protected call.
    sessions.ForgetEnded(&r);
    sessions.Delete(w, &r);
    if (auto device = newDeviceID()) setWebDeviceCookie(w, r, *device);
  }
  base::Json out = base::Json::object();
  out["success"] = true;
  out["guest_mode"] = true;
  respondJSON(w, 200, out);
}

}  // namespace qv::workspace
