// Server mode as two people see it: the built executable behind its own
// listener, two browsers (two cookie jars) and two accounts. Neither sees
// the other's companies, sessions, snapshots or files, also after a restart;
// the central server is a loopback fake.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "e2e/harness.h"
#include "fakes/central_fake.h"
#include "fakes/sunat_fake.h"
#include "net/http_client.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  base::Json body;
  std::string raw;
};

// A browser: its own cookie jar.
class Browser {
 public:
  explicit Browser(const int& port) : port_(port) {}
  Answer Do(const std::string& method, const std::string& path, const std::string& body = "") {
    net::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto r = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.raw = r->body;
    if (auto j = base::ParseJSON(a.raw)) a.body = std::move(*j);
    return a;
  }
  Answer Get(const std::string& path) { return Do("GET", path); }
  Answer Post(const std::string& path, const base::Json& body) { return Do("POST", path, body.dump()); }
  std::vector<std::string> Cookies() { return client_.Cookies(); }
  std::vector<std::string> RUCs() {
    Answer a = Get("/api/companies");
    EXPECT_EQ(a.status, 200) << a.raw;
    std::vector<std::string> out;
    for (const auto& c : a.body.value("empresas", base::Json::array())) out.push_back(c.value("ruc", ""));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  const int& port_;
  net::HttpClient client_{JarOptions()};
};

// The executable in server mode on a fresh data folder, its central server
// the fake.
class ServerMode {
 public:
  explicit ServerMode(const std::string& central, std::map<std::string, std::string> env = {})
      : central_(central), env_(std::move(env)) {
    Start();
  }
  void Start() {
    proc.reset();
    fs::remove(dir.path / "data" / "app.log");
    std::vector<std::string> args = {"--server-mode",
                                     "--port",
                                     "0",
                                     "--data",
                                     (dir.path / "data").string(),
                                     "--downloads",
                                     (dir.path / "dl").string(),
                                     "--license-server",
                                     central_};
    std::map<std::string, std::string> env = env_;
    env["XDG_CONFIG_HOME"] = (dir.path / "config").string();
    proc = std::make_unique<Process>(args, env);
    port = WaitForPort(dir.path / "data");
  }
  void Stop() {
    proc->Signal(SIGTERM);
    EXPECT_EQ(proc->Wait(30s), std::optional<int>(0));
  }
  TempDir dir;
  std::unique_ptr<Process> proc;
  int port = 0;

 private:
  std::string central_;
  std::map<std::string, std::string> env_;
};

TEST(Accounts, TwoAccountsInServerModeSeeOnlyTheirOwnWorkspace) {
  fakes::CentralFake central;
  ServerMode s(central.URL());
  ASSERT_GT(s.port, 0) << s.proc->Stdout() << s.proc->Stderr();
  Browser ana(s.port), bob(s.port);

  EXPECT_EQ(ana.Get("/healthz").body, (base::Json{{"ok", true}}));

  // Each browser starts as the guest of its own device.
  Answer ga = ana.Get("/api/session");
  Answer gb = bob.Get("/api/session");
  ASSERT_EQ(ga.status, 200) << ga.raw;
  EXPECT_EQ(ga.body.value("guest_mode", false), true);
  EXPECT_EQ(gb.body.value("guest_mode", false), true);
  // Each guest is its own device, made with its first protected call.
  EXPECT_EQ(ana.RUCs(), std::vector<std::string>{});
  EXPECT_EQ(bob.RUCs(), std::vector<std::string>{});
  ga = ana.Get("/api/session");
  gb = bob.Get("/api/session");
  EXPECT_EQ(ga.body.value("machine_id", "").size(), 32u);
  EXPECT_NE(ga.body.value("machine_id", ""), gb.body.value("machine_id", ""));

  // Ana adds a company as a guest and brings it into her new account.
  ASSERT_EQ(ana.Post("/api/companies", {{"ruc", "20100047213"}, {"razon_social", "ANA SAC"}}).status, 200);
  EXPECT_EQ(bob.RUCs(), std::vector<std::string>{});
  Answer ra = ana.Post("/api/session/register", {{"email", "ana@example.com"}, {"password", "secreto-ana"}});
  ASSERT_EQ(ra.status, 201) << ra.raw;
  EXPECT_EQ(ra.body.value("adopted_companies", -1), 1);
  Answer rb = bob.Post("/api/session/register", {{"email", "bob@example.com"}, {"password", "secreto-bob"}});
  ASSERT_EQ(rb.status, 201) << rb.raw;
  ASSERT_EQ(bob.Post("/api/companies", {{"ruc", "20555555551"}, {"razon_social", "BOB SAC"}}).status, 200);

  EXPECT_EQ(ana.RUCs(), std::vector<std::string>{"20100047213"});
  EXPECT_EQ(bob.RUCs(), std::vector<std::string>{"20555555551"});
  EXPECT_EQ(ana.Get("/api/session").body.value("username", ""), "ana@example.com");
  EXPECT_EQ(bob.Get("/api/session").body.value("username", ""), "bob@example.com");

  // Snapshots are the account's own, even for the same company and period.
  base::Json snap = {
      {"ruc", "20100047213"}, {"period", "202507"}, {"module_key", "KARDEX"}, {"payload", {{"saldo", 1200}}}};
  Answer saved = ana.Post("/api/workspace/snapshots", snap);
  ASSERT_EQ(saved.status, 200) << saved.raw;
  const std::string query = "/api/workspace/snapshots?ruc=20100047213&period=202507&module=KARDEX";
  EXPECT_EQ(ana.Get(query).body.value("found", false), true);
  EXPECT_EQ(bob.Get(query).body.value("found", true), false);

  // Neither can act on the other's company: Bob's delete of Ana's id fails.
  Answer list = ana.Get("/api/companies");
  const auto anaID = list.body["empresas"][0].value("id", std::int64_t{0});
  ASSERT_GT(anaID, 0);
  bob.Post("/api/companies/delete", {{"id", anaID}});
  EXPECT_EQ(ana.RUCs(), std::vector<std::string>{"20100047213"});

  // Files: one folder per account, named without the e-mail.
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(s.dir.path / "dl")) folders.push_back(e.path().filename().string());
  const auto accountFolders = std::count_if(
      folders.begin(), folders.end(), [](const std::string& f) { return f.starts_with("acct_") && f.size() == 29; });
  EXPECT_GE(accountFolders, 3);  // both accounts and at least Bob's guest device
  for (const auto& f : folders) EXPECT_EQ(f.find('@'), std::string::npos) << f;

  // Bob cannot borrow a session he does not hold.
  Browser stranger(s.port);
  EXPECT_EQ(stranger.RUCs(), std::vector<std::string>{});  // a guest of its own

  // After a restart the sessions are still there, each with its own data.
  s.Stop();
  s.Start();
  ASSERT_GT(s.port, 0);
  EXPECT_EQ(ana.RUCs(), std::vector<std::string>{"20100047213"});
  EXPECT_EQ(bob.RUCs(), std::vector<std::string>{"20555555551"});
  EXPECT_EQ(bob.Get(query).body.value("found", true), false);

  // Sign-out turns Ana into a new guest; Bob is untouched.
  EXPECT_EQ(ana.Post("/api/session/logout", base::Json::object()).body.value("guest_mode", false), true);
  EXPECT_EQ(ana.RUCs(), std::vector<std::string>{});
  EXPECT_EQ(bob.RUCs(), std::vector<std::string>{"20555555551"});
  Answer back = ana.Post("/api/session/login", {{"username", "ana@example.com"}, {"password", "secreto-bob"}});
  EXPECT_EQ(back.status, 401);
  EXPECT_EQ(back.body.value("error", ""), "Usuario o contraseña no autorizados");
  ASSERT_EQ(ana.Post("/api/session/login", {{"username", "ana@example.com"}, {"password", "secreto-ana"}}).status, 200);
  EXPECT_EQ(ana.RUCs(), std::vector<std::string>{"20100047213"});
  s.Stop();
}

// A web client sees its files by their place in its own workspace: no
// answer names the server's data or downloads folder, and the paths it is
// given open its files.
TEST(Accounts, ServerFoldersNeverReachAWebClient) {
  fakes::CentralFake central;
  fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  const std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2">F001-19772</Invoice>)";
  sunat.api().Script("GET", fakes::SunatFake::VoucherPath("20505310072", "01", "F001", "19772", "2", "/02"),
                     {fakes::SunatFake::Bytes(xml, "application/xml")});
  ServerMode s(central.URL(), SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL()));
  ASSERT_GT(s.port, 0) << s.proc->Stdout() << s.proc->Stderr();
  Browser web(s.port);
  const std::string server = s.dir.path.string();
  auto shows = [&](const Answer& a, const std::string& what) {
    EXPECT_EQ(a.raw.find(server), std::string::npos) << what << ": " << a.raw.substr(0, 2000);
  };

  Answer saved = web.Post("/api/companies", {{"ruc", "20123456789"},
                                             {"razon_social", "Comercial Andina SAC"},
                                             {"usuario_sol", "MODDATOS"},
                                             {"clave_sol", "clave"},
                                             {"client_id", "cid-1"},
                                             {"client_secret", "sec-1"}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  const auto id = saved.body.value("id", std::int64_t{0});
  ASSERT_EQ(web.Post("/api/companies/select", {{"id", id}}).status, 200);
  ASSERT_EQ(web.Post("/api/companies/token", {{"id", id}}).status, 200);

  base::Json voucher = {{"ruc", "20505310072"}, {"tipo", "01"}, {"serie", "F001"},
                        {"numero", "19772"},    {"libro", "2"}, {"row_index", 1}};
  Answer started = web.Post("/api/download/start", {{"comprobantes", {voucher}}, {"tipos", {"XML"}}});
  ASSERT_EQ(started.status, 200) << started.raw;
  Answer status;
  for (int i = 0; i < 1500; ++i) {
    status = web.Get("/api/download/status");
    if (status.body["status"].value("estado", "") == "completado" && status.body["status"].contains("manifest_path") &&
        status.body["status"].contains("traffic_log_path"))
      break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(status.body["status"].value("exitosos", 0), 1) << status.raw;
  shows(status, "/api/download/status");
  const std::string filed = status.body["status"]["resultados"][0].value("ruta_local", "");
  EXPECT_TRUE(filed.ends_with(".xml")) << filed;
  Answer view = web.Get("/api/files/view?path=" + net::QueryEscape(filed));
  EXPECT_EQ(view.status, 200) << view.raw;
  EXPECT_EQ(view.raw, xml);

  Answer item = web.Post("/api/download/item", {{"comprobante", voucher}, {"tipo", "XML"}});
  EXPECT_EQ(item.status, 200) << item.raw;
  EXPECT_EQ(item.body["result"].value("ruta_local", ""), filed);
  shows(item, "/api/download/item");

  Answer tree = web.Get("/api/archive/tree");
  EXPECT_EQ(tree.status, 200) << tree.raw;
  EXPECT_EQ(tree.body.value("base_dir", "-"), ".");
  shows(tree, "/api/archive/tree");
  Answer files = web.Get("/api/archive/files?company=20123456789");
  EXPECT_EQ(files.status, 200) << files.raw;
  shows(files, "/api/archive/files");
  shows(web.Get("/api/files/xml-preview?path=" + net::QueryEscape(filed)), "/api/files/xml-preview");
  // A path outside the workspace is still refused.
  EXPECT_NE(web.Get("/api/files/view?path=" + net::QueryEscape("../../data/app.log")).status, 200);
  s.Stop();
}

TEST(Accounts, ASignInOnAnotherBrowserEndsTheFirst) {
  fakes::CentralFake central;
  ServerMode s(central.URL());
  ASSERT_GT(s.port, 0);
  Browser first(s.port), second(s.port);
  first.Get("/api/session");
  ASSERT_EQ(first.Post("/api/session/register", {{"email", "eva@example.com"}, {"password", "secreto1"}}).status, 201);
  ASSERT_EQ(first.Post("/api/companies", {{"ruc", "20100047213"}, {"razon_social", "EVA SAC"}}).status, 200);
  second.Get("/api/session");
  ASSERT_EQ(second.Post("/api/session/login", {{"username", "eva@example.com"}, {"password", "secreto1"}}).status, 200);
  // The first browser is told why, and what it sends is refused rather than
  // taken by a guest workspace; it becomes a guest only when it chooses to.
  auto ended = first.Get("/api/session");
  EXPECT_EQ(ended.body.value("session_ended", false), true);
  EXPECT_EQ(ended.body.value("guest_mode", true), false);
  EXPECT_EQ(ended.body.value("message", ""), "Su sesión se cerró porque la cuenta inició sesión en otro navegador");
  auto save = first.Post("/api/companies", {{"ruc", "20555555551"}, {"razon_social", "OTRA SAC"}});
  EXPECT_EQ(save.status, 401);
  EXPECT_EQ(save.body.value("code", ""), "SESSION_ENDED_ELSEWHERE");
  EXPECT_EQ(second.RUCs(), std::vector<std::string>{"20100047213"});
  EXPECT_EQ(first.Post("/api/session/logout", base::Json::object()).status, 200);
  EXPECT_EQ(first.Get("/api/session").body.value("guest_mode", false), true);
  EXPECT_EQ(first.RUCs(), std::vector<std::string>{});  // a guest of its own
  s.Stop();
}

}  // namespace
}  // namespace qv::e2e
