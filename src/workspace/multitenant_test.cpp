// The server-mode account hub through its front router: device cookies and
// guest sessions, web sign-in, registration and sign-out, the fixed answers
// of desktop-only paths, one isolated tenant per account and per guest
// device, idle-tenant pruning and the stale-guest purge.

#include "workspace/multitenant.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <utility>
#include <vector>

#include "accountstate/account_manager.h"
#include "api/routes/api_routes.h"
#include "api/server.h"
#include "app/account_services.h"
#include "auth/refusals.h"
#include "auth/token_service.h"
#include "central/central_client.h"
#include "company/account.h"
#include "company/store.h"
#include "company/workspace_adoption.h"
#include "engine/download_engine.h"
#include "fakes/central_fake.h"
#include "filemanager/file_manager.h"
#include "platform/environment.h"
#include "secrets/protector.h"
#include "session/manager.h"
#include "sire/draft/store.h"
#include "sunat/sire_client.h"
#include "support/browser_test_util.h"
#include "support/engine_peer.h"
#include "support/shared_services.h"
#include "voucherdesc/store.h"
#include "workspace/service_ops.h"

namespace qv::workspace {
namespace {

using namespace qv::api;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Browser;
using testutil::Reply;

class Hub : public ::testing::Test {
 protected:
  Hub() {
    dir = fs::temp_directory_path() / ("qv_hub_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "downloads");
    protector = std::make_shared<const secrets::Protector>(
        secrets::Protector::New(std::vector<std::uint8_t>(32, 0x42), "Mfvtq/Lhwox-zrnpkjdsyg-bhume/test").value());
    store = std::shared_ptr<company::Store>(company::Store::Open(base::Context::Background(),
                                                                 (dir / "quorvane.db").string(), protector,
                                                                 company::StoreOptions{clock})
                                                .value());
    sessions = std::make_shared<session::Manager>(clock);
    EXPECT_TRUE(sessions->AttachDB(store->DB(), protector));

    const net::Hosts hosts = net::Hosts::FromVariables(platform::EnvironmentVariable);
    ServerServices svc = app::AccountServices(dir / "plantilla", false, hosts, refusals);
    svc.accountMgr = accountstate::NewAccountManager(central.URL(), "");
    svc.companyStore = store;
    svc.sessionMgr = sessions;
    svc.telemetry = &telemetry;
    svc.Shared = testsupport::TestSharedServices(store->DB(), dir);
    drafts = svc.Shared.sireDrafts;
    tmplServices = WithOps(std::move(svc));
    tmpl = std::make_shared<Server>(tmplServices, BuildInfo{"2.3.1", "", "Quorvane", ""});

    AccountHubOptions o;
    o.routeGroups = ApiRouteGroups();
    o.tenantServices = [hosts, r = refusals](const fs::path& folder) {
      return app::AccountServices(folder, false, hosts, r);
    };
    o.clock = clock;
    o.random = [this](std::span<std::uint8_t> out) -> base::Status {
      if (randomFails) return base::Fail(base::ErrorKind::kInternal, "sin entropía");
      return session::SystemRandom()(out);
    };
    o.purgeGuests = [this](const base::Context& ctx, base::SysTime cutoff,
                           const std::function<bool(const std::string&)>& inMemory) {
      ++purges;
      lastCutoff = cutoff;
      if (purgeResult) {
        std::vector<std::string> out;
        for (const auto& g : *purgeResult)
          if (!inMemory(g)) out.push_back(g);
        return base::Result<std::vector<std::string>>(out);
      }
      return company::PurgeStaleWebGuests(ctx, *store, cutoff, inMemory);
    };
    hub = NewAccountHub(
        tmpl, tmplServices, central.URL() + "//", dir / "downloads",
        [](net::ServerRequest&, net::ResponseWriter& w) { w.Write("interfaz"); }, o);
    h = hub->AsHandler();
  }
  ~Hub() override {
    hub.reset();
    tmpl.reset();
    // The calendar's background refresh writes the database.
    tmplServices.Shared.taxCalendar->Shutdown();
    tmplServices = {};
    (void)store->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Reply Register(Browser& b, const std::string& email, const std::string& password = "secreto1") {
    return b.Post(h, "/api/session/register", {{"email", email}, {"password", password}});
  }
  Reply Login(Browser& b, const std::string& user, const std::string& password = "secreto1") {
    return b.Post(h, "/api/session/login", {{"username", user}, {"password", password}});
  }
  Reply AddCompany(Browser& b, const std::string& ruc, const std::string& name) {
    return b.Post(h, "/api/companies", {{"ruc", ruc}, {"razon_social", name}});
  }
  // A guest holding these companies (RUC, name) on a device where the
  // account was registered and then signed out.
  Browser GuestAfterAccount(const std::string& email,
                            const std::vector<std::pair<std::string, std::string>>& companies) {
    Browser first;
    first.Get(h, "/api/session");
    EXPECT_EQ(Register(first, email).status, 201);
    first.Post(h, "/api/session/logout", base::Json::object());
    Browser b;
    b.Get(h, "/api/session");
    for (const auto& [ruc, name] : companies) EXPECT_EQ(AddCompany(b, ruc, name).status, 200);
    return b;
  }
  std::vector<std::string> RUCs(Browser& b) {
    Reply r = b.Get(h, "/api/companies");
    EXPECT_EQ(r.status, 200) << r.raw;
    std::vector<std::string> out;
    for (const auto& c : r.body.value("empresas", base::Json::array())) out.push_back(c.value("ruc", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t RowsOf(const std::string& account) {
    auto list = store->List(company::WithAccount(base::Context::Background(), account));
    return list ? list->size() : 0;
  }
  bool HasTenant(const std::string& name) {
    auto names = hub->TenantNames();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  fakes::CentralFake central;
  // Every tenant's usage events leave through it; it outlives the hub.
  central::TelemetryUploader telemetry;
  fs::path dir;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  std::shared_ptr<const secrets::Protector> protector;
  std::shared_ptr<company::Store> store;
  std::shared_ptr<session::Manager> sessions;
  std::shared_ptr<siredraft::Store> drafts;
  // SUNAT's refusals, shared by every workspace as start-up shares them.
  std::shared_ptr<auth::RefusalStore> refusals = auth::RefusalStore::InMemory();
  // The template's services, and the template built from them.
  ServerServices tmplServices;
  std::shared_ptr<Server> tmpl;
  std::atomic<bool> randomFails{false};
  std::atomic<int> purges{0};
  base::SysTime lastCutoff{};
  std::optional<std::vector<std::string>> purgeResult;
  std::shared_ptr<AccountHub> hub;
  net::Handler h;
};

// Every tenant's route table is built with the services the process
// shares: the draft endpoint of a new guest finds the draft store and only
// asks for a company.
TEST_F(Hub, TenantsReachTheSharedServicesOfTheirRoutes) {
  for (int i = 0; i < 2; ++i) {
    Browser b;
    Reply r = b.Get(h, "/api/sire/draft?book=RCE&period=202501");
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.body["error"], "No hay empresa activa");
  }
  EXPECT_EQ(hub->TenantNames().size(), 2u);
}

// The session status creates nothing; the first protected call makes the
// guest: a new device, its session, tenant and private folder.
TEST_F(Hub, AGuestBeginsWithItsFirstProtectedCall) {
  Browser b;
  Reply first = b.Get(h, "/api/session");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body, (base::Json{{"active", true},
                                    {"authenticated", false},
                                    {"guest_mode", true},
                                    {"machine_id", ""},
                                    {"message", "Espacio local activo"},
                                    {"platform_mode", "web"}}));
  EXPECT_TRUE(first.setCookies.empty());
  EXPECT_TRUE(hub->TenantNames().empty());
  EXPECT_TRUE(fs::is_empty(dir / "downloads"));

  Reply list = b.Get(h, "/api/companies");
  ASSERT_EQ(list.status, 200) << list.raw;
  const std::string device = b.cookies["quorvane_device_id"];
  ASSERT_TRUE(isValidWebDeviceID(device)) << device;
  EXPECT_EQ(device, base::ToLowerASCII(device));
  EXPECT_NE(device.substr(0, 16), std::string(16, '0'));
  const std::string deviceCookie = list.SetCookie("quorvane_device_id");
  for (auto attr : {"Path=/", "Max-Age=31536000", "HttpOnly", "SameSite=Lax", "Expires="})
    EXPECT_NE(deviceCookie.find(attr), std::string::npos) << deviceCookie;
  EXPECT_EQ(deviceCookie.find("Secure"), std::string::npos);
  EXPECT_FALSE(list.SetCookie("quorvane_session").empty());
  EXPECT_EQ(hub->TenantNames(), std::vector<std::string>{"guest:" + device});
  const fs::path folder = dir / "downloads" / sanitizeAccountSubdir("guest:" + device);
  ASSERT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

  // The HttpOnly id never reaches page scripts: the status gives a derived,
  // stable label instead.
  Reply second = b.Get(h, "/api/session");
  const std::string label = second.body.value("machine_id", "");
  EXPECT_EQ(label.size(), 32u);
  EXPECT_NE(label, device);
  EXPECT_EQ(b.Get(h, "/api/session").body.value("machine_id", ""), label);
  EXPECT_TRUE(second.setCookies.empty());
  EXPECT_EQ(b.Get(h, "/api/companies").status, 200);
  EXPECT_EQ(hub->TenantNames().size(), 1u);

  // Behind a TLS proxy the device cookie is Secure.
  Browser tls;
  Reply t = tls.Get(h, "/api/companies", {{"X-Forwarded-Proto", " HTTPS "}});
  EXPECT_NE(t.SetCookie("quorvane_device_id").find("Secure"), std::string::npos);
  EXPECT_NE(tls.cookies["quorvane_device_id"], device);
}

// A device id brought without its session (planted in a browser) opens
// nothing: the browser gets a guest of its own, and a sign-in adopts only
// the guest of the browser's own session.
TEST_F(Hub, APlantedDeviceIdOpensNothing) {
  Browser owner;
  ASSERT_EQ(AddCompany(owner, "20100047213", "DUENO SAC").status, 200);
  const std::string planted = owner.cookies["quorvane_device_id"];

  Browser victim;
  victim.cookies["quorvane_device_id"] = planted;
  EXPECT_EQ(RUCs(victim), std::vector<std::string>{});
  EXPECT_NE(victim.cookies["quorvane_device_id"], planted);
  ASSERT_EQ(AddCompany(victim, "20555555551", "VICTIMA SAC").status, 200);
  EXPECT_EQ(RUCs(owner), std::vector<std::string>{"20100047213"});

  // A browser holding only the planted id signs in: nothing is handed over.
  Browser fresh;
  ASSERT_EQ(Register(fresh, "flor@example.com").status, 201);
  fresh.Post(h, "/api/session/logout", base::Json::object());
  fresh.cookies = {{"quorvane_device_id", planted}};
  Reply in = Login(fresh, "flor@example.com");
  ASSERT_EQ(in.status, 200) << in.raw;
  EXPECT_EQ(in.body.value("adopted_companies", -1), 0);
  EXPECT_EQ(RowsOf("guest:" + planted), 1u);

  // Sign-in and sign-out renew the device, so the id a browser held before
  // never names the guest that follows the sign-out.
  Reply reg = Register(victim, "vic@example.com");
  ASSERT_EQ(reg.status, 201) << reg.raw;
  EXPECT_EQ(reg.body.value("adopted_companies", -1), 1);
  const std::string atSignIn = victim.cookies["quorvane_device_id"];
  EXPECT_NE(atSignIn, planted);
  Reply out = victim.Post(h, "/api/session/logout", base::Json::object());
  EXPECT_EQ(out.raw, "{\"guest_mode\":true,\"success\":true}\n");
  EXPECT_FALSE(victim.cookies.contains("quorvane_session"));
  EXPECT_NE(victim.cookies["quorvane_device_id"], atSignIn);
  ASSERT_EQ(AddCompany(victim, "20666666661", "DESPUES SAC").status, 200);
  const std::string afterSignOut = victim.cookies["quorvane_device_id"];
  EXPECT_NE(afterSignOut, atSignIn);
  EXPECT_NE(afterSignOut, planted);
  EXPECT_EQ(RowsOf("guest:" + afterSignOut), 1u);
  EXPECT_EQ(RowsOf("guest:" + atSignIn), 0u);
}

TEST_F(Hub, WithoutRandomnessNothingIsCreated) {
  randomFails = true;
  Browser b;
  EXPECT_EQ(b.Get(h, "/api/session").status, 200);
  Reply r = b.Get(h, "/api/companies");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.value("error", ""), "No se pudo preparar el espacio de trabajo");
  EXPECT_TRUE(r.setCookies.empty());
  EXPECT_TRUE(hub->TenantNames().empty());
  Reply reg = Register(b, "sin@example.com");
  EXPECT_EQ(reg.status, 500);
  EXPECT_TRUE(reg.setCookies.empty());
  EXPECT_TRUE(hub->TenantNames().empty());
}

// Visitors without cookies leave bounded state: the status creates
// nothing, and guests per connection address are capped, the least
// recently used empty guest making room; a guest with data stays.
TEST_F(Hub, ACookielessFloodLeavesBoundedState) {
  auto sessionRows = [&] {
    auto lease = store->DB()->Acquire();
    auto st = lease->Query("SELECT count(*) FROM web_sessions");
    (void)st->Next();
    return st->Int(0);
  };
  Browser keeper;
  ASSERT_EQ(AddCompany(keeper, "20100047213", "QUEDA SAC").status, 200);
  for (int i = 0; i < 500; ++i) {
    Browser anon;
    ASSERT_EQ(anon.Get(h, "/api/session").status, 200);
  }
  EXPECT_EQ(hub->TenantNames().size(), 1u);
  EXPECT_EQ(sessionRows(), 1);
  for (int i = 0; i < 100; ++i) {
    Browser anon;
    clock->Advance(1s);
    ASSERT_EQ(anon.Get(h, "/api/companies").status, 200);
  }
  EXPECT_EQ(hub->TenantNames().size(), 32u);
  EXPECT_EQ(sessionRows(), 32);
  std::size_t folders = 0;
  for (auto it = fs::directory_iterator(dir / "downloads"); it != fs::directory_iterator(); ++it) ++folders;
  EXPECT_EQ(folders, 32u);
  EXPECT_EQ(RUCs(keeper), std::vector<std::string>{"20100047213"});

  // Another address has its own allowance.
  Browser elsewhere;
  elsewhere.remote = "192.0.2.8:5000";
  EXPECT_EQ(elsewhere.Get(h, "/api/companies").status, 200);
  EXPECT_EQ(hub->TenantNames().size(), 33u);
}

// Idle guests that never saved anything leave neither a session nor a
// folder once the prune pass has run.
TEST_F(Hub, IdleEmptyGuestsAreForgotten) {
  Browser empty, saver;
  ASSERT_EQ(empty.Get(h, "/api/companies").status, 200);
  ASSERT_EQ(AddCompany(saver, "20100047213", "GUARDA SAC").status, 200);
  hub->WaitForPurge();
  const std::string emptyName = "guest:" + empty.cookies["quorvane_device_id"];
  const std::string saverName = "guest:" + saver.cookies["quorvane_device_id"];
  clock->Advance(6h + 31min);
  Browser other;
  other.Get(h, "/api/session");
  hub->WaitForPurge();
  EXPECT_TRUE(hub->TenantNames().empty());
  EXPECT_FALSE(fs::exists(dir / "downloads" / sanitizeAccountSubdir(emptyName)));
  EXPECT_TRUE(fs::is_directory(dir / "downloads" / sanitizeAccountSubdir(saverName)));
  // The empty guest's session is gone: its browser starts a new guest.
  Reply again = empty.Get(h, "/api/companies");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE("guest:" + empty.cookies["quorvane_device_id"], emptyName);
  // The guest with data keeps its session and workspace.
  EXPECT_EQ(RUCs(saver), std::vector<std::string>{"20100047213"});
  EXPECT_EQ("guest:" + saver.cookies["quorvane_device_id"], saverName);
}

// Guests that saved a company fill their client address's allowance. Behind
// the trusted proxy (loopback) each visitor the proxy names has its own;
// a peer that is no trusted proxy cannot claim addresses by header.
TEST_F(Hub, GuestsAreCappedPerClientBehindATrustedProxy) {
  auto saveFrom = [&](const std::string& remote, const std::string& realIP) {
    Browser b;
    b.remote = remote;
    b.headers = {{"X-Real-IP", realIP}};
    return AddCompany(b, "20100047213", "GUARDA SAC").status;
  };
  for (int i = 0; i < 32; ++i) ASSERT_EQ(saveFrom("127.0.0.1:41000", "198.51.100." + std::to_string(i)), 200) << i;
  EXPECT_EQ(saveFrom("127.0.0.1:41000", "203.0.113.9"), 200);

  for (int i = 0; i < 32; ++i) ASSERT_EQ(saveFrom("192.0.2.8:5000", "198.18.0." + std::to_string(i)), 200) << i;
  Browser spoofing;
  spoofing.remote = "192.0.2.8:5001";
  spoofing.headers = {{"X-Real-IP", "198.18.1.1"}};
  Reply refused = spoofing.Get(h, "/api/companies");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body.value("error", ""),
            "Demasiados espacios de invitado abiertos desde esta dirección; intente nuevamente más tarde");
}

TEST(HubHelpers, ClientAddress) {
  struct Case {
    net::Headers headers;
    std::string remote;
    std::string want;
  } cases[] = {
      {{{"X-Real-IP", " 198.51.100.7 "}}, "10.0.0.9:5000", "198.51.100.7"},
      {{{"X-Real-IP", "nadie"}, {"X-Forwarded-For", "203.0.113.5, 10.0.0.1"}}, "10.0.0.9:5000", "203.0.113.5"},
      {{{"X-Forwarded-For", "unknown, 203.0.113.5"}}, "10.0.0.9:5000", "10.0.0.9"},
      {{}, "[::1]:8080", "::1"},
      {{}, "[::ffff:192.0.2.1]:80", "192.0.2.1"},
      {{{"X-Real-IP", "2001:0db8:0000:0000:0000:0000:0000:0001"}}, "", "2001:db8::1"},
      {{}, "192.0.2.4", "192.0.2.4"},
      {{}, "pipe", ""},
  };
  for (const auto& c : cases) {
    net::ServerRequest r;
    r.headers = c.headers;
    r.remote_addr = c.remote;
    EXPECT_EQ(extractRealClientIP(r), c.want) << c.remote;
  }
}

TEST(HubHelpers, TenantFolderNames) {
  const std::string a = sanitizeAccountSubdir("  Ana@Example.com ");
  EXPECT_EQ(a, sanitizeAccountSubdir("ana@example.com"));
  EXPECT_EQ(a.size(), 29u);
  EXPECT_TRUE(a.starts_with("acct_"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_NE(a, sanitizeAccountSubdir("bob@example.com"));
  EXPECT_EQ(a.find("ana"), std::string::npos);
}

TEST_F(Hub, RequestsAreMarkedAsWebAndDesktopPathsGetFixedAnswers) {
  Browser b;
  b.Get(h, "/api/companies");
  for (const char* client : {"desktop", "WEB"}) {
    Reply m = b.Get(h, "/api/app/mode", {{"X-Quorvane-Client", client}});
    EXPECT_EQ(m.body.value("is_desktop", true), false) << client;
    EXPECT_EQ(m.body.value("platform_mode", ""), "web");
  }
  EXPECT_EQ(b.Get(h, "/api/workspace/mode").body.value("account_username", ""),
            "guest:" + b.cookies["quorvane_device_id"]);
  EXPECT_EQ(Browser().Get(h, "/api/app/mode").body.value("account_username", ""), "guest");

  struct Case {
    std::string method, path;
    int status;
    std::string raw;
  } cases[] = {
      {"GET", "/healthz", 200, "{\"ok\":true}\n"},
      {"GET", "/api/app/info", 200, ""},
      {"GET", "/api/sunat/shortcuts", 200, ""},
      {"POST", "/api/shutdown", 200, ""},
      {"GET", "/api/heartbeat", 200, ""},
      {"GET", "/api/app/backup", 200, "{\"enabled\":false,\"last_error\":\"\",\"name\":\"\"}\n"},
      {"POST", "/api/app/backup", 403, ""},
      {"GET", "/api/app/backup/download", 403, ""},
      {"GET", "/api/app/update/status", 200, ""},
      {"POST", "/api/app/update/install", 409, ""},
      {"POST", "/api/window/action", 200, "{\"ok\":false}\n"},
      {"GET", "/api/mvp/analytics", 403, ""},
      {"POST", "/api/mvp/telemetry", 200, "{\"success\":true}\n"},
      {"GET", "/index.html", 200, "interfaz"},
  };
  Browser anon;
  for (const auto& c : cases) {
    Reply r = anon.Do(h, c.method, c.path, "{}");
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.raw.empty()) {
      EXPECT_EQ(r.raw, c.raw) << c.path;
    }
  }
  Reply up = anon.Get(h, "/api/app/update/status");
  EXPECT_EQ(up.body.value("current_version", ""), "2.3.1");
  EXPECT_EQ(up.body.value("message", ""), "Quorvane Web está siempre actualizado en línea");
  EXPECT_EQ(anon.Get(h, "/api/app/info").body.value("version", ""), "2.3.1");
  EXPECT_EQ(anon.Get(h, "/api/sunat/shortcuts").body.size(), 8u);
  EXPECT_TRUE(anon.Get(h, "/api/shutdown").raw.empty());

  EXPECT_TRUE(anon.cookies.empty());

  // Other /api/ paths go to the session's tenant, a guest's made on the way;
  // a path no table binds is then 404.
  EXPECT_EQ(anon.Get(h, "/api/app/update/events").status, 404);
  EXPECT_FALSE(anon.cookies.empty());
  EXPECT_EQ(b.Get(h, "/api/app/update/events").status, 404);
}

TEST_F(Hub, TwoAccountsWorkSideBySideIsolated) {
  // One description cache for the whole server, each workspace seeing it
  // through its own account.
  auto cache = voucherdesc::Store::New(base::Context::Background(), store->DB());
  ASSERT_TRUE(cache) << cache.error().message();
  tmplServices.downloadEngine->SetDescriptionStore(*cache);
  Browser ana, bob;
  ana.Get(h, "/api/session");
  bob.Get(h, "/api/session");
  ASSERT_EQ(Register(ana, "ana@example.com").status, 201);
  ASSERT_EQ(Register(bob, "bob@example.com").status, 201);
  ASSERT_EQ(AddCompany(ana, "20100047213", "ANA SAC").status, 200);
  ASSERT_EQ(AddCompany(bob, "20555555551", "BOB SAC").status, 200);
  EXPECT_EQ(RUCs(ana), std::vector<std::string>{"20100047213"});
  EXPECT_EQ(RUCs(bob), std::vector<std::string>{"20555555551"});
  EXPECT_EQ(RowsOf("ana@example.com"), 1u);

  // A body naming another account is not honoured.
  AddCompany(bob, "20666666661", "OTRA SAC");
  bob.Post(h, "/api/companies",
           {{"ruc", "20777777771"}, {"razon_social", "X"}, {"account_username", "ana@example.com"}});
  EXPECT_EQ(RUCs(ana), std::vector<std::string>{"20100047213"});

  auto ta = hub->getOrCreateTenant("ANA@example.com ");
  auto tb = hub->getOrCreateTenant("bob@example.com");
  EXPECT_NE(ta.server, tb.server);
  EXPECT_NE(ta.services->tokenService, tb.services->tokenService);
  EXPECT_EQ(ta.services->companyStore, tb.services->companyStore);
  EXPECT_EQ(ta.services->fileManager->BaseDir(), dir / "downloads" / sanitizeAccountSubdir("ana@example.com"));
  EXPECT_TRUE(fs::is_directory(ta.services->fileManager->BaseDir()));
  EXPECT_EQ(ta.services->accountMgr->CurrentUsername(), "ana@example.com");
  EXPECT_EQ(ta.services->accountMgr->ServerURL(), central.URL());
  ASSERT_TRUE(ta.services->downloadEngine->DescriptionStore());
  EXPECT_EQ(ta.services->downloadEngine->DescriptionStore()->account(), "ana@example.com");
  EXPECT_EQ(tb.services->downloadEngine->DescriptionStore()->account(), "bob@example.com");

  Reply st = ana.Get(h, "/api/session");
  EXPECT_EQ(st.body.value("username", ""), "ana@example.com");
  EXPECT_EQ(st.body.value("email", ""), "ana@example.com");
  EXPECT_EQ(st.body.value("full_name", ""), "ana");
  EXPECT_EQ(st.body.value("machine_id", "").size(), 32u);
  EXPECT_NE(st.body.value("machine_id", ""), ana.cookies["quorvane_device_id"]);
}

TEST_F(Hub, SignInAdoptsTheDevicesGuestWorkspace) {
  Browser b = GuestAfterAccount("eva@example.com", {{"20100047213", "UNO SAC"}, {"20555555551", "DOS SAC"}});
  const std::string guest = "guest:" + b.cookies["quorvane_device_id"];
  EXPECT_EQ(RowsOf(guest), 2u);

  const std::string guestCookie = b.cookies["quorvane_session"];
  Reply bad = Login(b, "eva@example.com", "secreto9");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body.value("error", ""), "Usuario o contraseña no autorizados");
  EXPECT_EQ(b.cookies["quorvane_session"], guestCookie);
  EXPECT_EQ(RUCs(b), (std::vector<std::string>{"20100047213", "20555555551"}));

  Browser stale = b;  // a request the page sent before the sign-in's answer came back
  Reply in = Login(b, " Eva@Example.com", "secreto1");
  ASSERT_EQ(in.status, 200) << in.raw;
  // It carries the replaced guest session: refused without a new session,
  // whose cookie would overwrite the account's; sent again, it is the
  // account's. Once the replacement is two minutes old, such a cookie opens
  // a guest again.
  Reply late = stale.Get(h, "/api/companies");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body.value("error", ""), "La sesión cambió mientras se atendía esta solicitud; intente nuevamente");
  EXPECT_EQ(stale.cookies["quorvane_session"], guestCookie);
  clock->Advance(121s);
  EXPECT_EQ(stale.Get(h, "/api/companies").status, 200);
  EXPECT_NE(stale.cookies["quorvane_session"], guestCookie);
  EXPECT_EQ(in.raw,
            "{\"adopted_companies\":2,\"authenticated\":true,\"full_name\":\"eva\",\"guest_mode\":false,"
            "\"success\":true,\"username\":\"eva@example.com\"}\n");
  EXPECT_EQ(RUCs(b), (std::vector<std::string>{"20100047213", "20555555551"}));
  EXPECT_EQ(RowsOf(guest), 0u);
  EXPECT_FALSE(HasTenant(guest));
  EXPECT_TRUE(HasTenant("eva@example.com"));
  EXPECT_TRUE(central.WaitForCount(fakes::CentralFake::kTelemetry, 1, 5s));  // the sign-in's usage event

  // Sign-out ends the account session; the guest that follows is a new one.
  Reply out = b.Post(h, "/api/session/logout", base::Json::object());
  EXPECT_EQ(out.raw, "{\"guest_mode\":true,\"success\":true}\n");
  EXPECT_FALSE(HasTenant("eva@example.com"));
  EXPECT_EQ(b.Get(h, "/api/session").body.value("guest_mode", false), true);
  EXPECT_EQ(RUCs(b), std::vector<std::string>{});
  EXPECT_NE("guest:" + b.cookies["quorvane_device_id"], guest);
  EXPECT_EQ(RowsOf("eva@example.com"), 2u);
}

// The adopted companies are pushed only over a central copy the sign-in
// could read: after a refused pull the push pulls first and is not sent.
TEST_F(Hub, AdoptedCompaniesAreNotPushedOverACopyThatCouldNotBeRead) {
  using fakes::CentralFake;
  Browser b = GuestAfterAccount("eva@example.com", {{"20100047213", "UNO SAC"}});

  central.SetRawBody(CentralFake::kPull, R"({"success":true,"workspace":{"account_username":"otro@example.com"}})");
  Reply in = Login(b, "eva@example.com", "secreto1");
  ASSERT_EQ(in.status, 200) << in.raw;
  EXPECT_EQ(in.body.value("adopted_companies", 0), 1);
  ASSERT_TRUE(central.WaitForCount(CentralFake::kPull, 2, 10s));  // the sign-in's, the push's own
  EXPECT_FALSE(central.WaitForCount(CentralFake::kPush, 1, 500ms));

  // Once the pull works, the next change goes up.
  central.SetRawBody(CentralFake::kPull, std::nullopt);
  ASSERT_EQ(AddCompany(b, "20555555551", "DOS SAC").status, 200);
  ASSERT_TRUE(central.WaitForCount(CentralFake::kPush, 1, 10s));
  EXPECT_EQ(central.Count(CentralFake::kPull), 3u);
}

TEST_F(Hub, ASignInElsewhereEndsTheOtherBrowsersSession) {
  Browser a, b;
  a.Get(h, "/api/session");
  ASSERT_EQ(Register(a, "leo@example.com").status, 201);
  EXPECT_EQ(a.Get(h, "/api/companies").status, 200);
  b.Get(h, "/api/session");
  ASSERT_EQ(Login(b, "leo@example.com").status, 200);
  ASSERT_EQ(AddCompany(b, "20100047213", "LEO SAC").status, 200);
  // The first browser is told why, and is neither the account nor a guest:
  // what it sends now lands nowhere.
  const std::string ended = "Su sesión se cerró porque la cuenta inició sesión en otro navegador";
  Reply status = a.Get(h, "/api/session");
  EXPECT_EQ(status.raw,
            "{\"active\":false,\"authenticated\":false,\"code\":\"SESSION_ENDED_ELSEWHERE\",\"guest_mode\":false,"
            "\"message\":\"" +
                ended + "\",\"platform_mode\":\"web\",\"session_ended\":true}\n");
  Reply save = AddCompany(a, "20555555551", "OTRA SAC");
  EXPECT_EQ(save.status, 401);
  EXPECT_EQ(save.raw, "{\"code\":\"SESSION_ENDED_ELSEWHERE\",\"error\":\"" + ended + "\",\"success\":false}\n");
  EXPECT_EQ(a.Get(h, "/api/companies").status, 401);
  EXPECT_EQ(RUCs(b), std::vector<std::string>{"20100047213"});
  // Going on without the account: the dead session is dropped and a guest
  // of its own begins.
  EXPECT_EQ(a.Post(h, "/api/session/logout", base::Json::object()).status, 200);
  EXPECT_EQ(a.Get(h, "/api/session").body.value("guest_mode", false), true);
  EXPECT_EQ(RUCs(a), std::vector<std::string>{});
  // Signing in again on the first browser ends the second one's session the same way.
  ASSERT_EQ(Login(a, "leo@example.com").status, 200);
  EXPECT_EQ(RUCs(a), std::vector<std::string>{"20100047213"});
  EXPECT_EQ(b.Get(h, "/api/session").body.value("session_ended", false), true);
}

TEST_F(Hub, OneTenantPerNameAndEvictionCleansUp) {
  // Simultaneous first requests for one name build a single tenant.
  std::vector<std::shared_ptr<Server>> got(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] { got[i] = hub->getOrCreateTenant(" Zoe@Example.com").server; });
  }
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(hub->TenantNames(), std::vector<std::string>{"zoe@example.com"});

  // A later lookup keeps the tenant and its identity.
  auto t = hub->getOrCreateTenant("zoe@example.com", AccountHub::Identity{"otra@example.com", "", "x"});
  EXPECT_EQ(t.server, got[0]);
  EXPECT_EQ(t.services->accountMgr->CurrentUsername(), "zoe@example.com");
  EXPECT_EQ(t.server->currentAccountUsername(), "zoe@example.com");
  t.server->Workspace().activateCompanySession(7, "20100047213", "ZOE SAC");

  hub->evictTenant("");
  hub->evictTenant("nadie@example.com");
  EXPECT_EQ(hub->TenantNames().size(), 1u);
  hub->evictTenant("ZOE@example.com ");
  EXPECT_TRUE(hub->TenantNames().empty());
  EXPECT_FALSE(t.server->Workspace().activeCompanySession().second);
  EXPECT_EQ(t.services->accountMgr->CurrentUsername(), "");

  // A tenant held past its eviction stays whole while any of its handles
  // does: the services alone keep the Server.
  std::weak_ptr<Server> evicted = t.server;
  got.clear();
  auto services = t.services;
  t = {};
  EXPECT_FALSE(evicted.expired());
  services.reset();
  EXPECT_TRUE(evicted.expired());
}

TEST_F(Hub, AGuestSessionWithoutADeviceReachesNoWorkspace) {
  // A guest record without a device id (as a desktop would write) never
  // opens a shared all-zero guest workspace.
  net::ResponseWriter w;
  session::Record rec;
  rec.Username = "guest";
  rec.IsGuest = true;
  ASSERT_TRUE(sessions->CreateForRequest(w, nullptr, false, rec));
  Browser b;
  const std::string set = w.headers()[0].second;
  b.cookies["quorvane_session"] = set.substr(set.find('=') + 1, set.find(';') - set.find('=') - 1);
  EXPECT_EQ(b.Post(h, "/api/mvp/telemetry", {{"event_type", "x"}}).raw, "{\"success\":true}\n");
  EXPECT_TRUE(hub->TenantNames().empty());
  // A protected call replaces it with a guest of a real device.
  EXPECT_EQ(b.Get(h, "/api/companies").status, 200);
  const std::string device = b.cookies["quorvane_device_id"];
  EXPECT_TRUE(isValidWebDeviceID(device));
  EXPECT_EQ(hub->TenantNames(), std::vector<std::string>{"guest:" + device});
}

TEST_F(Hub, RegistrationRefusals) {
  Browser b;
  b.Get(h, "/api/session");
  ASSERT_EQ(Register(b, "ya@example.com").status, 201);
  Browser c;
  c.Get(h, "/api/session");
  Reply dup = Register(c, "YA@example.com");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body.value("error", ""), "este correo electrónico ya está registrado; inicie sesión con su cuenta");
  EXPECT_TRUE(dup.SetCookie("quorvane_session").empty());
  EXPECT_EQ(Register(c, "a@b.pe", "12345").body.value("error", ""), "La contraseña debe tener al menos 6 caracteres");
  EXPECT_EQ(c.Do(h, "POST", "/api/session/register", std::string(40000, ' ') + "{}").body.value("error", ""),
            "Datos de registro inválidos");
  EXPECT_EQ(c.Do(h, "POST", "/api/session/login", "[1]").body.value("error", ""), "Datos de acceso inválidos");
  EXPECT_EQ(c.Get(h, "/api/session/register").status, 405);
  EXPECT_EQ(c.Do(h, "DELETE", "/api/session").status, 405);
}

TEST_F(Hub, IdleGuestTenantsArePrunedAndStaleGuestsPurged) {
  Browser idle, busy, acct;
  idle.Get(h, "/api/session");  // first status after start: a pass
  hub->WaitForPurge();
  EXPECT_EQ(purges.load(), 1);
  ASSERT_EQ(AddCompany(idle, "20100047213", "INACTIVA SAC").status, 200);  // owns data: kept on disk
  busy.Get(h, "/api/companies");
  ASSERT_EQ(Register(acct, "ivo@example.com").status, 201);
  const std::string idleName = "guest:" + idle.cookies["quorvane_device_id"];
  const std::string busyName = "guest:" + busy.cookies["quorvane_device_id"];
  engine::EngineTestPeer::SetProcessing(*hub->getOrCreateTenant(busyName).services->downloadEngine, true);

  clock->Advance(10min);
  Browser other;
  other.Get(h, "/api/session");
  hub->WaitForPurge();
  EXPECT_EQ(purges.load(), 1);  // ten minutes later: no pass

  clock->Advance(6h);
  const base::SysTime passAt = clock->Now();
  Browser late;
  late.Get(h, "/api/session");
  hub->WaitForPurge();
  EXPECT_EQ(purges.load(), 2);
  EXPECT_EQ(lastCutoff, passAt - 168h);
  EXPECT_FALSE(HasTenant(idleName));
  EXPECT_TRUE(HasTenant(busyName));
  EXPECT_TRUE(HasTenant("ivo@example.com"));

  // The purge removes the folders of the guests it cleared, never of one in use.
  const fs::path idleFolder = dir / "downloads" / sanitizeAccountSubdir(idleName);
  const fs::path busyFolder = dir / "downloads" / sanitizeAccountSubdir(busyName);
  ASSERT_TRUE(fs::is_directory(idleFolder));
  purgeResult = std::vector<std::string>{idleName, busyName};
  clock->Advance(31min);
  late.Get(h, "/api/session");
  hub->WaitForPurge();
  EXPECT_EQ(purges.load(), 3);
  EXPECT_FALSE(fs::exists(idleFolder));
  EXPECT_TRUE(fs::is_directory(busyFolder));
}

TEST_F(Hub, StaleGuestRowsGoWithThePurge) {
  Browser g;
  ASSERT_EQ(AddCompany(g, "20100047213", "VIEJA SAC").status, 200);
  const std::string guest = "guest:" + g.cookies["quorvane_device_id"];
  hub->WaitForPurge();
  // Eight days later the guest's tenant has gone idle and its rows are stale.
  clock->Advance(8 * 24h);
  Browser other;
  other.Get(h, "/api/session");
  hub->WaitForPurge();
  EXPECT_FALSE(HasTenant(guest));
  EXPECT_EQ(RowsOf(guest), 0u) << "the stale guest's companies are purged";
}

}  // namespace
}  // namespace qv::workspace
