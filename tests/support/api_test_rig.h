#pragma once
// A whole workspace for the company endpoint tests: the company store on a
// temporary database, the session store, the account state of a desktop
// guest, a token service and SIRE client pointed at loopback fakes of
// SUNAT, and the route table with its session guard. Requests go through
// the real middleware chain with a session cookie made by the store.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "accountstate/account_manager.h"
#include "api/routes/api_routes.h"
#include "api/server.h"
#include "auth/token_service.h"
#include "base/clock.h"
#include "base/strings.h"
#include "central/central_client.h"
#include "company/account.h"
#include "company/store.h"
#include "db/db.h"
#include "engine/download_engine.h"
#include "fakes/sire_fake.h"
#include "fakes/sunat_fake.h"
#include "fakes/zip_builder.h"
#include "filemanager/file_manager.h"
#include "platform/environment.h"
#include "secrets/protector.h"
#include "session/manager.h"
#include "sunat/sire_client.h"
#include "support/shared_services.h"
#include "taxcalendar/calendar.h"
#include "workspace/service_ops.h"

namespace qv::api::testrig {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2025-08-10 12:00 UTC: the 2025 schedule fixture gives RUCs ending in 2 or
// 3 the PDT date 18/08/2025 for the period 202507.
inline base::SysTime At(int y, unsigned m, unsigned d, int hour = 12) {
  return std::chrono::sys_days(
             std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)}) +
         std::chrono::hours(hour);
}

inline std::string readSource(const std::string& rel) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Answer {
  int status = 0;
  base::Json body;
  std::string raw;
  net::ResponseWriter w;  // the headers as written

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : w.headers())
      if (base::EqualFoldASCII(k, name)) return v;
    return "";
  }
};

inline constexpr std::string_view kSchedulePath = "/orientacion/cronogramas/2025/cObligacionMensual2025.html";
inline constexpr std::string_view kRegisterPath = "/descarga/BueCont/BueCont_TXT.zip";

struct RigOptions {
  // The due-date calendar over a fake SUNAT web site; false: over the test
  // environment's hosts, where it finds nothing.
  bool calendar = true;
  std::string version = "2.0.0";
  // The workspace's download engine; a bare one (no client) when absent.
  std::shared_ptr<engine::DownloadEngine> engine;
  // The workspace's file store; one over the rig's "descargas" folder when
  // absent.
  std::shared_ptr<filemanager::FileManager> fileManager;
  // Replaces services with the caller's own (a file manager, a store on the
  // rig's database in the rig's temporary folder, a shared service, a
  // setting) before the Server is built.
  std::function<void(ServerServices&, const std::shared_ptr<db::Database>&, const std::filesystem::path& dir)> services;
  // Route groups in place of the whole API's, given the rig's temporary folder.
  std::function<std::vector<RouteGroup>(const std::filesystem::path& dir)> groups;
};

class Rig {
 public:
  explicit Rig(RigOptions o = RigOptions()) {
    // A folder of its own, even beside another rig of the same test.
    static std::atomic<int> instances{0};
    dir_ = fs::temp_directory_path() /
           ("qv_api_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + std::to_string(++instances));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    protector = std::make_shared<const secrets::Protector>(
        secrets::Protector::New(std::vector<std::uint8_t>(32, 0x42), "Mfvtq/Lhwox-zrnpkjdsyg-bhume/test").value());
    auto s = company::Store::Open(base::Context::Background(), (dir_ / "quorvane.db").string(), protector);
    if (!s) throw std::runtime_error(s.error().message());
    store = std::shared_ptr<company::Store>(std::move(*s));

    sunat.AutoIssueTokens();
    auth::TokenServiceOptions to;
    to.security_url = sunat.SecurityURL();
    to.cpe_api_url = sunat.APIURL();
    to.sire_api_url = sire.URL();
    to.timeout = 10s;
    tokens = std::make_shared<auth::TokenService>(to);
    proposals = std::make_shared<sunat::ProposalClient>(tokens, 10s, sire.URL(), clock);
    engine = o.engine ? o.engine : std::make_shared<engine::DownloadEngine>();
    sessions = std::make_shared<session::Manager>();

    ServerServices svc;
    // The hosts as start-up reads them: the test environment points every
    // one at loopback; a test points one at its fake in its services.
    svc.Shared = testsupport::TestSharedServices(store->DB(), dir_);
    accounts = accountstate::NewAccountManager(accountstate::CentralServerAddress("", svc.Shared.settings.hosts), "");
    calendar = svc.Shared.taxCalendar;
    if (o.calendar) {
      web.Script(
          "GET", std::string(kSchedulePath),
          {fakes::FakeResponse{200, {}, readSource("src/taxcalendar/testdata/cronograma_2025.html"), "text/html"}});
      web.Script(
          "GET", std::string(kRegisterPath),
          {fakes::FakeResponse{
              200, {}, fakes::BuildZip({{"BueCont.txt", "20100047213|BUENO SAC|01/01/2024|R\n"}}), "application/zip"}});
      taxcalendar::ServiceOptions co;
      co.schedule_url_template = web.URL() + "/orientacion/cronogramas/%d/cObligacionMensual%d.html";
      co.register_url = web.URL() + std::string(kRegisterPath);
      co.clock = calendarClock;
      auto cal = taxcalendar::NewService(base::Context::Background(), store->DB(), nullptr, co);
      if (!cal) throw std::runtime_error(cal.error().message());
      calendar = *cal;
      svc.Shared.taxCalendar = calendar;
    }
    svc.tokenService = tokens;
    svc.downloadEngine = engine;
    svc.fileManager =
        o.fileManager ? o.fileManager
                      : filemanager::FileManager::New(dir_ / "descargas", filemanager::FileManager::NoFolderOpener());
    svc.accountMgr = accounts;
    svc.proposalClient = proposals;
    svc.companyStore = store;
    svc.sessionMgr = sessions;
    svc.telemetry = &telemetry;
    if (o.services) o.services(svc, store->DB(), dir_);
    services = qv::workspace::WithOps(std::move(svc));
    server = std::make_unique<Server>(services, BuildInfo{o.version, "", "Quorvane", ""});
    CompanyEndpointOptions opts;
    opts.clock = clock;
    server->SetCompanyEndpointOptions(opts);
    groups_ = o.groups;
    Recompose();

    // A desktop guest page's session, made by the store.
    net::ResponseWriter w;
    session::Record rec;
    rec.IsGuest = true;
    rec.Username = "guest";
    if (!sessions->CreateForRequest(w, nullptr, false, rec)) throw std::runtime_error("sesión");
    for (const auto& [k, v] : w.headers()) {
      if (base::EqualFoldASCII(k, "Set-Cookie")) cookie = v.substr(0, v.find(';'));
    }
  }

  ~Rig() {
    server.reset();
    mux = net::Mux();
    // The calendar's background refresh writes the database.
    services.Shared.taxCalendar->Shutdown();
    services = {};
    calendar.reset();
    (void)store->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Builds the route table again: the groups option's, else the whole API's.
  void Recompose() {
    mux = net::Mux();
    if (auto st = ComposeRoutes(*server, groups_ ? groups_(dir_) : ApiRouteGroups(), mux); !st)
      throw std::runtime_error(st.error().message());
  }

  // Builds the Server again over its services as edit leaves them (a fresh
  // workspace: no active company), then its route table.
  void Rebuild(const std::function<void(ServerServices&)>& edit) {
    ServerServices svc = services;
    edit(svc);
    const BuildInfo info = server->buildInfo();
    const CompanyEndpointOptions opts = server->CompanyOptions();
    mux = net::Mux();
    server.reset();
    services = std::move(svc);
    server = std::make_unique<Server>(services, info);
    server->SetCompanyEndpointOptions(opts);
    Recompose();
  }

  void Configure(const std::function<void(CompanyEndpointOptions&)>& edit) {
    CompanyEndpointOptions o = server->CompanyOptions();
    edit(o);
    server->SetCompanyEndpointOptions(o);
  }

  // Headers beyond the session cookie come in extra.
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              bool withSession = true, const net::Headers& extra = {}) {
    net::ServerRequest r;
    r.method = method;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.ctx = requestCtx;
    r.remote_addr = "127.0.0.1:40000";
    r.host = "127.0.0.1:8085";
    r.body = body;
    if (withSession) r.headers.emplace_back("Cookie", cookie);
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    Answer a;
    auto& w = a.w;
    mux.Serve(r, w);
    a.status = w.status();
    // Long JSON lists are written as they are produced.
    const bool jsonStream =
        w.streaming() && net::HeaderValue(w.headers(), "Content-Type").starts_with("application/json");
    a.raw = jsonStream ? w.DrainStream() : w.body();
    auto j = base::ParseJSON(a.raw);
    if (j) a.body = std::move(*j);
    return a;
  }
  Answer Post(const std::string& path, const base::Json& body) { return Call("POST", path, body.dump()); }

  // The store's context of the desktop guest.
  base::Context Guest() const { return company::WithAccount(base::Context::Background(), "guest"); }

  // Saves a company of the guest; complete SUNAT credentials unless told.
  std::int64_t AddCompany(const std::string& ruc, const std::string& name, bool complete = true,
                          const std::string& account = "guest") {
    company::Company c;
    c.RUC = ruc;
    c.BusinessName = name;
    c.SOLUsername = "USUARIO1";
    c.SOLPassword = "clave-sol-" + ruc;
    c.ClientID = complete ? "client-" + ruc : "";
    c.ClientSecret = complete ? "secreto-" + ruc : "";
    auto id = store->Save(company::WithAccount(base::Context::Background(), account), c);
    if (!id) throw std::runtime_error(id.error().message());
    return *id;
  }

  std::pair<companySession, bool> Active() const { return server->Workspace().activeCompanySession(); }

  // Waits (bounded) until the workspace token service holds a live token.
  bool WaitForToken(std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (tokens->GetTokenInfo().value("active", false)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Fills the calendar's stored copies from the fake site, as its
  // background refresh does.
  void LoadCalendar() {
    ASSERT_TRUE(calendar->RefreshGoodTaxpayers(base::Context::Background()));
    ASSERT_TRUE(calendar->RefreshYear(base::Context::Background(), 2025));
  }

  // Runs a statement on the shared database.
  void Exec(const std::string& sql) {
    auto l = store->DB()->Acquire();
    ASSERT_TRUE(l);
    auto st = l->ExecScript(sql);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string Scalar(const std::string& sql) {
    auto l = store->DB()->Acquire();
    auto st = l->Query(sql);
    if (!st) return "error: " + st.error().message();
    auto row = st->Next();
    if (!row || !*row) return "";
    return st->Text(0);
  }

  fakes::SunatFake sunat;
  fakes::FakeSIRE sire;
  fakes::FakeServer web;
  std::shared_ptr<base::FakeClock> calendarClock = std::make_shared<base::FakeClock>(At(2025, 8, 1));
  std::shared_ptr<taxcalendar::Service> calendar;
  base::Context requestCtx = base::Context::Background();  // of every Call
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(At(2025, 8, 10));
  std::shared_ptr<const secrets::Protector> protector;
  std::shared_ptr<company::Store> store;
  std::shared_ptr<auth::TokenService> tokens;
  std::shared_ptr<sunat::ProposalClient> proposals;
  std::shared_ptr<engine::DownloadEngine> engine;
  std::shared_ptr<accountstate::AccountManager> accounts;
  std::shared_ptr<session::Manager> sessions;
  // The workspace's usage-event uploader; outlives the Server.
  central::TelemetryUploader telemetry;
  // The services the Server was built from, as the route groups get them
  // (those every workspace shares in services.Shared).
  ServerServices services;
  std::unique_ptr<Server> server;
  net::Mux mux;
  std::string cookie;

 private:
  fs::path dir_;
  std::function<std::vector<RouteGroup>(const std::filesystem::path& dir)> groups_;
};

}  // namespace qv::api::testrig
