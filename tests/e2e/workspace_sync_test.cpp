// Workspace sync as an accountant meets it on the desktop: with a central
// server configured (the flag, as the user would give it) the sign-in pulls
// and pushes, a company save pushes, sync-now does both, and every answer
// says what that server did; a pulled bundle's bad records are skipped and
// the rest merges; after a pull that failed or was refused nothing is
// pushed over the central copy until a pull succeeds; with none configured
// nothing leaves the machine and no text claims a sync.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "fakes/central_fake.h"
#include "fakes/sunat_fake.h"
#include "support/wait.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using fakes::CentralFake;

constexpr const char* kRegister = R"({"email":"ana@estudio.pe","password":"Contraseña-larga-1"})";
constexpr const char* kLogin = R"({"username":"ana@estudio.pe","password":"Contraseña-larga-1"})";

struct Counts {
  std::size_t pulls, pushes;
  bool operator==(const Counts&) const = default;
};

Counts CountsOf(const CentralFake& c) { return {c.Count(CentralFake::kPull), c.Count(CentralFake::kPush)}; }

// Waits for the exchanges to reach want, then gives a stray push a moment to
// show up: pushes must be exact. Pulls are at least want's: every push is
// read back, and an owed push retried, by pulls of their own.
::testing::AssertionResult Reached(const CentralFake& c, Counts want) {
  if (!c.WaitForCount(CentralFake::kPull, want.pulls, 10s) || !c.WaitForCount(CentralFake::kPush, want.pushes, 10s))
    return ::testing::AssertionFailure() << "pulls " << c.Count(CentralFake::kPull) << " pushes "
                                         << c.Count(CentralFake::kPush);
  c.WaitForCount(CentralFake::kPush, want.pushes + 1, 400ms);
  Counts got = CountsOf(c);
  if (got.pushes == want.pushes && got.pulls >= want.pulls) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pulls " << got.pulls << " pushes " << got.pushes;
}

TEST(WorkspaceSync, ConfiguredCentralServerIsPulledAndPushedAndItsAnswerShown) {
  CentralFake central;
  DesktopServer s({"--no-auto-update", "--license-server", central.URL()}, ClosedHosts());
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(JSONOf(s.Get("/api/session"))["guest_mode"], true);

  // Registering links the account; nothing has been exchanged yet.
  auto reg = s.Post("/api/session/register", kRegister);
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(reg.body.find("sincronizada"), std::string::npos) << reg.body;
  EXPECT_EQ(CountsOf(central), (Counts{0, 0}));

  // The window's next status request starts the account's sync: a pull,
  // then a push 150 ms later (which reads the central copy again first),
  // with an empty token (none is held).
  ASSERT_EQ(JSONOf(s.Get("/api/session"))["authenticated"], true);
  ASSERT_TRUE(Reached(central, {2, 1}));
  auto pull = Json::parse(central.Received(CentralFake::kPull).at(0).body);
  EXPECT_EQ(pull["account_username"], "ana@estudio.pe");
  EXPECT_EQ(pull["token"], "");

  // A company save pushes once, after reading the central copy.
  auto saved = s.Post("/api/companies", R"({"ruc":"20123456789","razon_social":"Comercial Andina SAC"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_TRUE(Reached(central, {3, 2}));
  auto ws = central.Workspace("ana@estudio.pe");
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(Json::parse(*ws)["companies"][0]["ruc"], "20123456789");

  // Sync now: one pull and one push, and the answer says they worked.
  auto now = s.Post("/api/workspace/sync", "");
  ASSERT_EQ(now.status, 200) << now.body;
  auto ok = JSONOf(now);
  EXPECT_EQ(ok["pulled_from_vps"], true);
  EXPECT_EQ(ok["pushed_to_vps"], true);
  EXPECT_EQ(ok["message"], "Espacio de trabajo sincronizado con el servidor central.");
  EXPECT_FALSE(ok.contains("vps_error"));
  ASSERT_TRUE(Reached(central, {4, 3}));

  // The server refuses (401): the pull is tried, nothing is pushed over a
  // copy that could not be read, nothing is claimed.
  central.SetStatus(CentralFake::kPull, 401);
  auto refused = JSONOf(s.Post("/api/workspace/sync", ""));
  EXPECT_EQ(refused["success"], true);
  EXPECT_EQ(refused["pulled_from_vps"], false);
  EXPECT_EQ(refused["pushed_to_vps"], false);
  EXPECT_EQ(refused["vps_error"], "servidor devolvió estado 401");
  EXPECT_EQ(refused["message"],
            "El servidor central no completó la sincronización: servidor devolvió estado 401. El espacio de trabajo "
            "sigue guardado en este equipo.");
  EXPECT_EQ(refused.dump().find("sincronizad"), std::string::npos);
  ASSERT_TRUE(Reached(central, {5, 3}));
  EXPECT_EQ(Json::parse(*central.Workspace("ana@estudio.pe"))["companies"].size(), 1u);  // kept its last copy

  // Signing out and in again: the sign-in pulls and pushes once more.
  central.SetStatus(CentralFake::kPull, 0);
  ASSERT_EQ(s.Post("/api/session/logout", "{}").status, 200);
  auto login = s.Post("/api/session/login", kLogin);
  ASSERT_EQ(login.status, 200) << login.body;
  ASSERT_EQ(JSONOf(s.Get("/api/session"))["authenticated"], true);
  ASSERT_TRUE(Reached(central, {7, 4}));

  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(15s), std::optional<int>(0));
}

std::vector<std::string> RucsOf(const Json& companies) {
  std::vector<std::string> out;
  for (const auto& c : companies) out.push_back(c["ruc"]);
  return out;
}

// The account's copy on the central server, as another machine pushed it.
constexpr const char* kCentralCopy = R"({"account_username":"ana@estudio.pe","authoritative":true,
  "companies":[{"ruc":"20555555551","razon_social":"Remota SAC","ejercicio":2025,
                "updated_at":"2026-01-01T00:00:00Z"}],"snapshots":[],"synced_at":"2026-01-01T00:00:00Z"})";

TEST(WorkspaceSync, BundleWithBadRecordsMergesTheRestAndIsPushedBack) {
  CentralFake central;
  // A ten-digit RUC (its years and declarations go with it), a year 1999,
  // a status "OTRO", a period written with a dash.
  central.SetWorkspace("ana@estudio.pe", R"({"account_username":"ana@estudio.pe","authoritative":true,
    "companies":[
      {"ruc":"2055555555","razon_social":"Diez Digitos SAC","ejercicio":2025,
       "exercises":[{"ejercicio":2023}],"declarations":[{"period":"202506","status":"PRESENTADO"}]},
      {"ruc":"20555555551","razon_social":"Remota SAC","ejercicio":2025,"plan_contable":"PCGE_2026",
       "updated_at":"2026-01-01T00:00:00Z",
       "exercises":[{"ejercicio":1999,"plan_contable":"PCGE_2019"},{"ejercicio":2024,"plan_contable":"PCGE_2019"}],
       "declarations":[{"period":"202507","status":"OTRO","source":"SUNAT"},
                       {"period":"2025-08","status":"presentado"}]}],
    "snapshots":[],"synced_at":"2026-01-01T00:00:00Z"})");
  DesktopServer s({"--no-auto-update", "--license-server", central.URL()}, ClosedHosts());
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  s.Get("/api/session");
  ASSERT_EQ(s.Post("/api/session/register", kRegister).status, 201);

  // The sign-in's pull merges what it can read; its push follows.
  ASSERT_EQ(JSONOf(s.Get("/api/session"))["authenticated"], true);
  ASSERT_TRUE(Reached(central, {2, 1}));
  auto list = JSONOf(s.Get("/api/companies?period=2025-08"));
  EXPECT_EQ(RucsOf(list["empresas"]), std::vector<std::string>{"20555555551"}) << list.dump();
  EXPECT_EQ(list["empresas"][0]["declarado"], true) << list.dump();

  // What went back up: the good company, its years without 1999, the
  // unknown status as pending.
  auto copy = Json::parse(central.Workspace("ana@estudio.pe").value());
  ASSERT_EQ(RucsOf(copy["companies"]), std::vector<std::string>{"20555555551"}) << copy.dump();
  std::vector<std::string> years, declarations;
  for (const auto& e : copy["companies"][0]["exercises"])
    years.push_back(std::to_string(e["ejercicio"].get<int>()) + ":" + e["plan_contable"].get<std::string>());
  for (const auto& d : copy["companies"][0]["declarations"])
    declarations.push_back(d["period"].get<std::string>() + ":" + d["status"].get<std::string>() + ":" +
                           d["source"].get<std::string>());
  EXPECT_EQ(years, (std::vector<std::string>{"2025:PCGE_2026", "2024:PCGE_2019"}));
  EXPECT_EQ(declarations, (std::vector<std::string>{"202508:PRESENTADO:MANUAL", "202507:PENDIENTE:SUNAT"}));

  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(15s), std::optional<int>(0));
}

TEST(WorkspaceSync, NoPushFollowsAFailedOrRefusedPull) {
  CentralFake central;
  central.SetWorkspace("ana@estudio.pe", kCentralCopy);
  central.SetRawBody(CentralFake::kPull, "<html>mantenimiento</html>");
  DesktopServer s({"--no-auto-update", "--license-server", central.URL()}, ClosedHosts());
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  s.Get("/api/session");
  ASSERT_EQ(s.Post("/api/session/register", kRegister).status, 201);

  // A new machine whose sign-in pull is unreadable: its empty workspace is
  // not pushed, and a company saved here waits for a pull that works.
  ASSERT_EQ(JSONOf(s.Get("/api/session"))["authenticated"], true);
  ASSERT_TRUE(Reached(central, {1, 0}));
  ASSERT_EQ(s.Post("/api/companies", R"({"ruc":"20123456789","razon_social":"Comercial Andina SAC"})").status, 200);
  ASSERT_TRUE(Reached(central, {2, 0}));

  struct Case {
    const char* name;
    std::function<void()> program;
    const char* error;
  } cases[] = {
      {"not JSON", [] {}, "respuesta del servidor central inválida"},
      {"server error",
       [&] {
         central.SetRawBody(CentralFake::kPull, std::nullopt);
         central.SetStatus(CentralFake::kPull, 503);
       },
       "servidor devolvió estado 503"},
      {"another account's bundle",
       [&] {
         central.SetRawBody(CentralFake::kPull,
                            R"({"success":true,"workspace":{"account_username":"otro@estudio.pe"}})");
       },
       "paquete de trabajo inválido: account_username: el paquete es de otra cuenta"},
      {"refused with status 200",
       [&] { central.SetRawBody(CentralFake::kPull, R"({"success":false,"error":"token vencido"})"); },
       "el servidor central rechazó la consulta del espacio de trabajo"},
      {"a bundle of the wrong form",
       [&] { central.SetRawBody(CentralFake::kPull, R"({"success":true,"workspace":{"companies":{}}})"); },
       "paquete de trabajo inválido: companies: debe ser una lista"},
  };
  Counts want{2, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    central.SetStatus(CentralFake::kPull, 0);
    c.program();
    auto a = JSONOf(s.Post("/api/workspace/sync", ""));
    EXPECT_EQ(a["pulled_from_vps"], false);
    EXPECT_EQ(a["pushed_to_vps"], false);
    EXPECT_NE(a.value("vps_error", "").find(c.error), std::string::npos) << a.dump();
    ++want.pulls;
    ASSERT_TRUE(Reached(central, want));
  }
  // The central copy is the other machine's, untouched.
  EXPECT_EQ(RucsOf(Json::parse(*central.Workspace("ana@estudio.pe"))["companies"]),
            std::vector<std::string>{"20555555551"});

  // Once a pull works, the push follows and carries both sides.
  central.SetStatus(CentralFake::kPull, 0);
  central.SetRawBody(CentralFake::kPull, std::nullopt);
  auto a = JSONOf(s.Post("/api/workspace/sync", ""));
  EXPECT_EQ(a["pulled_from_vps"], true);
  EXPECT_EQ(a["pushed_to_vps"], true);
  EXPECT_EQ(a["companies_count"], 2);
  ASSERT_TRUE(Reached(central, {want.pulls + 1, 1}));
  EXPECT_EQ(RucsOf(Json::parse(*central.Workspace("ana@estudio.pe"))["companies"]),
            (std::vector<std::string>{"20123456789", "20555555551"}));

  // A change after a failed pull: its push pulls first, and goes once that
  // pull works.
  central.SetStatus(CentralFake::kPull, 503);
  JSONOf(s.Post("/api/workspace/sync", ""));
  ASSERT_TRUE(Reached(central, {want.pulls + 2, 1}));
  central.SetStatus(CentralFake::kPull, 0);
  ASSERT_EQ(s.Post("/api/companies", R"({"ruc":"20100047218","razon_social":"Alfa SAC"})").status, 200);
  ASSERT_TRUE(Reached(central, {want.pulls + 3, 2}));
  EXPECT_EQ(Json::parse(*central.Workspace("ana@estudio.pe"))["companies"].size(), 3u);

  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(15s), std::optional<int>(0));
}

TEST(WorkspaceSync, WithNoCentralServerConfiguredNothingIsSentNorClaimed) {
  // Neither the flag nor the environment: the compiled-in address, which
  // nobody chose.
  auto env = ClosedHosts();
  env["QUORVANE_CENTRAL_URL"] = "";
  DesktopServer s({"--no-auto-update"}, env);
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  s.Get("/api/session");

  auto reg = s.Post("/api/session/register", kRegister);
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(JSONOf(reg)["message"],
            "Cuenta vinculada. La sincronización con el servidor central no está configurada; el espacio de trabajo "
            "sigue guardado en este equipo.");
  ASSERT_EQ(JSONOf(s.Get("/api/session"))["authenticated"], true);
  ASSERT_EQ(s.Post("/api/companies", R"({"ruc":"20123456789","razon_social":"Comercial Andina SAC"})").status, 200);

  auto now = s.Post("/api/workspace/sync", "");
  ASSERT_EQ(now.status, 200) << now.body;
  auto a = JSONOf(now);
  EXPECT_EQ(a["pulled_from_vps"], false);
  EXPECT_EQ(a["pushed_to_vps"], false);
  EXPECT_EQ(a["companies_count"], 1);
  // Not tried at all: no transport error to report.
  EXPECT_FALSE(a.contains("vps_error"));
  EXPECT_EQ(a["message"],
            "La sincronización con el servidor central no está configurada; el espacio de trabajo sigue guardado en "
            "este equipo.");
  EXPECT_EQ(now.body.find("sincronizad"), std::string::npos);

  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(15s), std::optional<int>(0));
  const std::string log = ReadText(s.dir.path / "data" / "app.log");
  EXPECT_EQ(log.find("central.quorvane.com"), std::string::npos);
  EXPECT_EQ(log.find("Recuperando espacio de trabajo"), std::string::npos);

  // Server mode, whose accounts each get a workspace of their own: the same.
  TempDir dir;
  Process server({"--server-mode", "--port", "0", "--data", (dir.path / "data").string(), "--downloads",
                  (dir.path / "dl").string()},
                 env);
  const int port = WaitForPort(dir.path / "data");
  ASSERT_GT(port, 0) << server.Stderr();
  net::HttpClient web(JarOptions());
  Send(web, port, "/api/session");
  auto webReg = Send(web, port, "/api/session/register", {{"Content-Type", "application/json"}}, "POST", kRegister);
  ASSERT_EQ(webReg.status, 201) << webReg.body;
  EXPECT_NE(JSONOf(webReg).value("message", "").find("no está configurada"), std::string::npos) << webReg.body;
  EXPECT_EQ(webReg.body.find("sincronizada"), std::string::npos);
  auto webSync = Send(web, port, "/api/workspace/sync", {}, "POST");
  ASSERT_EQ(webSync.status, 200) << webSync.body;
  EXPECT_EQ(JSONOf(webSync)["pushed_to_vps"], false);
  EXPECT_NE(JSONOf(webSync).value("message", "").find("no está configurada"), std::string::npos) << webSync.body;
  EXPECT_EQ(webSync.body.find("sincronizad"), std::string::npos);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30s), std::optional<int>(0));
}

// ---------------------------------------------------------------------------
// Two desktops of one account, each with its own data folder, through the
// one central server.

constexpr const char* kRUC = "20555123451";

class Desk {
 public:
  Desk(CentralFake& central, const std::string& password, std::map<std::string, std::string> hosts = ClosedHosts())
      : central_(central), s_({"--no-auto-update", "--license-server", central.URL()}, std::move(hosts)) {
    if (s_.port <= 0) return;
    s_.Get("/api/session");
    const std::size_t pushes = central_.Count(CentralFake::kPush);
    Json body{{"email", "ana@estudio.pe"}, {"password", password}};
    registered_ = s_.Post("/api/session/register", body.dump()).status == 201;
    // The sign-in's own pull and push, before anything else happens here.
    registered_ = registered_ && JSONOf(s_.Get("/api/session"))["authenticated"] == true &&
                  central_.WaitForCount(CentralFake::kPush, pushes + 1, 10s);
  }
  bool Ready() const { return s_.port > 0 && registered_; }

  // A company save, and its push; while the central server is away the
  // push stops at the pull it begins with.
  void Save(Json company, bool centralUp = true) {
    const std::size_t pulls = central_.Count(CentralFake::kPull), pushes = central_.Count(CentralFake::kPush);
    auto r = s_.Post("/api/companies", company.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(central_.WaitForCount(CentralFake::kPull, pulls + 1, 10s));
    if (centralUp) {
      ASSERT_TRUE(central_.WaitForCount(CentralFake::kPush, pushes + 1, 10s));
    }
  }
  Json Sync() { return JSONOf(s_.Post("/api/workspace/sync", "")); }
  std::vector<std::string> Rucs() { return RucsOf(JSONOf(s_.Get("/api/companies"))["empresas"]); }
  // The company as the edit form reads it, with "has_credentials"; null when
  // this desktop does not have it.
  Json Company(const std::string& ruc) {
    const std::int64_t id = IdOf(ruc);
    if (id == 0) return nullptr;
    return JSONOf(s_.Get("/api/companies?id=" + std::to_string(id)));
  }
  std::int64_t IdOf(const std::string& ruc) {
    const Json list = JSONOf(s_.Get("/api/companies"));
    for (const auto& c : list["empresas"]) {
      if (c["ruc"] == ruc) return c["id"].get<std::int64_t>();
    }
    return 0;
  }
  DesktopServer& server() { return s_; }

 private:
  CentralFake& central_;
  DesktopServer s_;
  bool registered_ = false;
};

std::vector<std::string> FieldsOf(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& r : answer["replaced_fields"])
    out.push_back(r["ruc"].get<std::string>() + ":" + r["field"].get<std::string>());
  return out;
}

TEST(WorkspaceSyncTwoDesktops, EditsOfDifferentFieldsBothSurviveAndTheReplacedNameIsNamed) {
  CentralFake central;
  Desk d1(central, "Contraseña-larga-1");
  ASSERT_TRUE(d1.Ready());
  d1.Save({{"ruc", kRUC}, {"razon_social", "Andina SAC"}, {"whatsapp", "999"}, {"regimen", "RG"}});
  Desk d2(central, "Contraseña-larga-1");
  ASSERT_TRUE(d2.Ready());
  ASSERT_EQ(d2.Company(kRUC)["empresa"]["razon_social"], "Andina SAC");

  // The central server cannot be reached while both desktops edit.
  central.SetStatus(CentralFake::kPull, 503);
  central.SetStatus(CentralFake::kPush, 503);
  const std::int64_t id1 = d1.IdOf(kRUC), id2 = d2.IdOf(kRUC);
  d1.Save({{"id", id1}, {"ruc", kRUC}, {"razon_social", "Andina Uno SAC"}, {"whatsapp", "111"}}, false);
  d2.Save({{"id", id2}, {"ruc", kRUC}, {"razon_social", "Andina Dos SAC"}, {"regimen", "RMT"}}, false);
  central.SetStatus(CentralFake::kPull, 0);
  central.SetStatus(CentralFake::kPush, 0);

  auto first = d1.Sync();
  EXPECT_EQ(first["message"], "Espacio de trabajo sincronizado con el servidor central.") << first.dump();
  EXPECT_TRUE(first["replaced_fields"].empty()) << first.dump();
  // Desktop 2's own name is the later edit: nothing of its own is replaced.
  auto second = d2.Sync();
  EXPECT_TRUE(second["replaced_fields"].empty()) << second.dump();
  auto third = d1.Sync();
  ASSERT_EQ(third["pushed_to_vps"], true) << third.dump();
  EXPECT_EQ(FieldsOf(third), std::vector<std::string>{std::string(kRUC) + ":razon_social"}) << third.dump();
  ASSERT_EQ(third["replaced_fields"].size(), 1u);
  EXPECT_EQ(third["replaced_fields"][0]["replaced_value"], "Andina Uno SAC");
  EXPECT_EQ(third["replaced_fields"][0]["value"], "Andina Dos SAC");
  const std::string message = third["message"];
  EXPECT_NE(message.find("Andina Dos SAC (RUC 20555123451): razón social"), std::string::npos) << message;

  for (Desk* d : {&d1, &d2}) {
    auto c = d->Company(kRUC)["empresa"];
    EXPECT_EQ(c["razon_social"], "Andina Dos SAC") << c.dump();
    EXPECT_EQ(c["whatsapp"], "111") << c.dump();
    EXPECT_EQ(c["regimen"], "RMT") << c.dump();
  }
  // Shown once: the next sync has nothing new to tell.
  EXPECT_TRUE(d1.Sync()["replaced_fields"].empty());
}

// A company deleted on one desktop stays deleted on both, whichever
// desktop syncs first, and also when the deleting desktop syncs at once
// (its pull runs before its push).
TEST(WorkspaceSyncTwoDesktops, ADeletedCompanyStaysDeletedWhateverTheOrderOfSyncs) {
  constexpr const char* kOther = "20100047218";
  const std::vector<int> orders[] = {{2, 1, 2}, {1, 2, 1, 2}, {1, 1, 2, 2, 1}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    CentralFake central;
    Desk d1(central, "Contraseña-larga-1");
    ASSERT_TRUE(d1.Ready());
    d1.Save({{"ruc", kRUC}, {"razon_social", "Andina SAC"}});
    d1.Save({{"ruc", kOther}, {"razon_social", "Alfa SAC"}});
    Desk d2(central, "Contraseña-larga-1");
    ASSERT_TRUE(d2.Ready());
    ASSERT_EQ(d2.Rucs().size(), 2u);

    auto del = d1.server().Post("/api/companies/delete", Json{{"id", d1.IdOf(kRUC)}}.dump());
    ASSERT_EQ(del.status, 200) << del.body;
    for (int who : order) {
      auto a = (who == 1 ? d1 : d2).Sync();
      ASSERT_EQ(a["pushed_to_vps"], true) << a.dump();
      EXPECT_EQ(d1.Rucs(), std::vector<std::string>{kOther}) << "after a sync of desktop " << who;
    }
    EXPECT_EQ(d2.Rucs(), std::vector<std::string>{kOther});
    auto copy = Json::parse(central.Workspace("ana@estudio.pe").value());
    EXPECT_EQ(RucsOf(copy["companies"]), std::vector<std::string>{kOther});
    ASSERT_EQ(copy["deleted_companies"].size(), 1u) << copy.dump();
    EXPECT_EQ(copy["deleted_companies"][0]["ruc"], kRUC);
  }
}

TEST(WorkspaceSyncTwoDesktops, CredentialsThatDoNotOpenAreNamedAndNeverPushedAway) {
  CentralFake central;
  Desk d1(central, "Contraseña-larga-1");
  ASSERT_TRUE(d1.Ready());
  d1.Save({{"ruc", kRUC},
           {"razon_social", "Andina SAC"},
           {"usuario_sol", "ANDINA01"},
           {"clave_sol", "clave-sol"},
           {"client_id", "cid-1"},
           {"client_secret", "secreto-1"}});
  ASSERT_EQ(d1.Company(kRUC)["has_credentials"], true);

  // The same account registered with another password on desktop 2.
  Desk d2(central, "Otra-contraseña-2");
  ASSERT_TRUE(d2.Ready());
  auto a = d2.Sync();
  ASSERT_EQ(a["pushed_to_vps"], true) << a.dump();
  ASSERT_EQ(a["credentials_unreadable"].size(), 1u) << a.dump();
  EXPECT_EQ(a["credentials_unreadable"][0]["ruc"], kRUC);
  EXPECT_NE(a["credentials_unreadable"][0]["reason"].get<std::string>().find("otra contraseña"), std::string::npos);
  const std::string message = a["message"];
  EXPECT_NE(message.find("No se pudieron abrir en este equipo las credenciales SUNAT de Andina SAC (RUC 20555123451)"),
            std::string::npos)
      << message;
  EXPECT_EQ(d2.Company(kRUC)["has_credentials"], false);

  // Desktop 2's push carried the sealed credentials on as they came.
  auto copy = Json::parse(central.Workspace("ana@estudio.pe").value());
  ASSERT_EQ(copy["companies"].size(), 1u);
  EXPECT_TRUE(copy["companies"][0].contains("clave_sol")) << copy.dump();
  EXPECT_TRUE(copy["companies"][0].contains("client_secret")) << copy.dump();

  auto back = d1.Sync();
  EXPECT_TRUE(back["credentials_unreadable"].empty()) << back.dump();
  EXPECT_EQ(d1.Company(kRUC)["has_credentials"], true);
  EXPECT_EQ(Json::parse(central.Workspace("ana@estudio.pe").value())["companies"][0].contains("clave_sol"), true);
}

// Each desktop edits one field of the company with the central server up;
// their automatic pushes alone (each reads the central copy first) leave
// every edit there, and a desktop signing in afterwards gets all three.
TEST(WorkspaceSyncThreeDesktops, AutomaticPushesConvergeAndAFourthDesktopGetsEveryEdit) {
  CentralFake central;
  const Json base{{"ruc", kRUC}, {"razon_social", "Andina SAC"}, {"whatsapp", "999"}, {"regimen", "RG"}};
  Desk d1(central, "Contraseña-larga-1");
  ASSERT_TRUE(d1.Ready());
  d1.Save(base);
  Desk d2(central, "Contraseña-larga-1");
  Desk d3(central, "Contraseña-larga-1");
  ASSERT_TRUE(d2.Ready() && d3.Ready());

  // Each saves the company as its form shows it, one field changed.
  auto edit = [&](Desk& d, const char* field, const char* value) {
    Json c = base;
    c["id"] = d.IdOf(kRUC);
    c[field] = value;
    d.Save(c);
  };
  edit(d1, "whatsapp", "111");
  edit(d2, "regimen", "RMT");
  edit(d3, "razon_social", "Andina Tres SAC");

  auto copy = Json::parse(central.Workspace("ana@estudio.pe").value());
  ASSERT_EQ(copy["companies"].size(), 1u) << copy.dump();
  EXPECT_EQ(copy["companies"][0]["whatsapp"], "111") << copy.dump();
  EXPECT_EQ(copy["companies"][0]["regimen"], "RMT") << copy.dump();
  EXPECT_EQ(copy["companies"][0]["razon_social"], "Andina Tres SAC") << copy.dump();

  Desk d4(central, "Contraseña-larga-1");
  ASSERT_TRUE(d4.Ready());
  auto c = d4.Company(kRUC)["empresa"];
  EXPECT_EQ(c["whatsapp"], "111") << c.dump();
  EXPECT_EQ(c["regimen"], "RMT") << c.dump();
  EXPECT_EQ(c["razon_social"], "Andina Tres SAC") << c.dump();
}

// ---------------------------------------------------------------------------
// A central server that keeps only the last push it received: no change is
// stranded on a desktop, whether the server was away or another desktop
// pushed in the same instant, and an old deletion does not come undone.

constexpr const char* kWaits =
    "El cambio está guardado solo en este equipo; se enviará al servidor central cuando vuelva a responder.";

Json StatusOf(Desk& d) { return JSONOf(d.server().Get("/api/workspace/sync/status")); }

// The central copy's value of a field of a company; "" when it lacks it.
std::string CentralField(const CentralFake& central, const std::string& ruc, const char* field) {
  auto ws = central.Workspace("ana@estudio.pe");
  if (!ws) return "";
  const Json copy = Json::parse(*ws);
  for (const auto& c : copy["companies"]) {
    if (c["ruc"] == ruc) return c.value(field, "");
  }
  return "";
}

// Every desktop saved and nobody acts after the server is back.
bool AllSettled(std::initializer_list<Desk*> desks, std::chrono::seconds limit) {
  return testsupport::Eventually(
      [&] {
        for (Desk* d : desks) {
          if (StatusOf(*d)["pending"] != false) return false;
        }
        return true;
      },
      limit);
}

std::string DaysAgo(int days) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - days * 24h);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return out;
}

void OutageWithThreeDesktops() {
  CentralFake central;
  const std::string rucs[] = {"20100047218", "20555555551", "20600000001"};
  Desk d1(central, "Contraseña-larga-1");
  ASSERT_TRUE(d1.Ready());
  for (const auto& r : rucs) d1.Save({{"ruc", r}, {"razon_social", "Empresa " + r}});
  Desk d2(central, "Contraseña-larga-1");
  Desk d3(central, "Contraseña-larga-1");
  ASSERT_TRUE(d2.Ready() && d3.Ready());
  Desk* desks[] = {&d1, &d2, &d3};
  ASSERT_TRUE(AllSettled({&d1, &d2, &d3}, 20s));

  central.SetStatus(CentralFake::kPull, 503);
  central.SetStatus(CentralFake::kPush, 503);
  // Each desktop edits its own company twice while the server is away.
  for (int i = 0; i < 3; ++i) {
    Desk& d = *desks[i];
    Json c{{"id", d.IdOf(rucs[i])},
           {"ruc", rucs[i]},
           {"razon_social", "Empresa " + rucs[i]},
           {"whatsapp", "11" + std::to_string(i)}};
    d.Save(c, false);
    Json st;
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          st = StatusOf(d);
          return st["pending"] == true && st["last_push_ok"] == false && st["message"] == kWaits;
        },
        15s))
        << st.dump();
    c["razon_social"] = "Empresa " + std::to_string(i) + " Dos";
    auto again = d.server().Post("/api/companies", c.dump());
    ASSERT_EQ(again.status, 200) << again.body;
    const Json answer = JSONOf(again);
    EXPECT_EQ(answer["sync_pending"], true) << answer.dump();
    EXPECT_EQ(answer["sync_message"], kWaits) << answer.dump();
    EXPECT_NE(answer["message"].get<std::string>().find("en este equipo"), std::string::npos) << answer.dump();
  }
  EXPECT_TRUE(central.Workspace("ana@estudio.pe").has_value());

  // The server answers again; nobody does anything.
  central.SetStatus(CentralFake::kPull, 0);
  central.SetStatus(CentralFake::kPush, 0);
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        for (int i = 0; i < 3; ++i) {
          if (CentralField(central, rucs[i], "whatsapp") != "11" + std::to_string(i) ||
              CentralField(central, rucs[i], "razon_social") != "Empresa " + std::to_string(i) + " Dos")
            return false;
        }
        return true;
      },
      60s))
      << central.Workspace("ana@estudio.pe").value_or("");
  EXPECT_TRUE(AllSettled({&d1, &d2, &d3}, 60s));
  EXPECT_EQ(StatusOf(d1)["last_push_ok"], true);

  Desk d4(central, "Contraseña-larga-1");
  ASSERT_TRUE(d4.Ready());
  for (int i = 0; i < 3; ++i) {
    auto c = d4.Company(rucs[i])["empresa"];
    EXPECT_EQ(c["whatsapp"], "11" + std::to_string(i)) << c.dump();
    EXPECT_EQ(c["razon_social"], "Empresa " + std::to_string(i) + " Dos") << c.dump();
  }
}

// Two desktops save at once, the second `gap` after the first.
void SaveThroughABarrier(Desk& d1, const Json& c1, Desk& d2, const Json& c2, std::chrono::milliseconds gap) {
  std::latch go(2);
  int s1 = 0, s2 = 0;
  std::jthread a([&] {
    go.arrive_and_wait();
    s1 = d1.server().Post("/api/companies", c1.dump()).status;
  });
  std::jthread b([&] {
    go.arrive_and_wait();
    std::this_thread::sleep_for(gap);
    s2 = d2.server().Post("/api/companies", c2.dump()).status;
  });
  a.join();
  b.join();
  ASSERT_EQ(s1, 200);
  ASSERT_EQ(s2, 200);
}

// What the page's company form sends for a company as the desktop lists
// it: every field, the secrets blank unless typed.
Json FormBody(Desk& d, const std::string& ruc) {
  const Json c = d.Company(ruc)["empresa"];
  Json body{{"id", d.IdOf(ruc)}, {"clave_sol", ""}, {"client_secret", ""}, {"cpe_client_secret", ""}};
  for (const char* k : {"ruc", "razon_social", "usuario_sol", "client_id", "cpe_client_id", "regimen",
                        "regimen_beneficios", "plan_contable", "whatsapp"})
    body[k] = c.value(k, "");
  body["ejercicio"] = c.value("ejercicio", 0);
  return body;
}

void TwoDesktopsThroughABarrier() {
  constexpr const char* kOther = "20100047218";
  CentralFake central;
  Desk d1(central, "Contraseña-larga-1");
  ASSERT_TRUE(d1.Ready());
  d1.Save({{"ruc", kRUC}, {"razon_social", "Andina SAC"}, {"whatsapp", "999"}});
  d1.Save({{"ruc", kOther}, {"razon_social", "Alfa SAC"}, {"whatsapp", "999"}});
  Desk d2(central, "Contraseña-larga-1");
  ASSERT_TRUE(d2.Ready());
  const std::int64_t id1 = d1.IdOf(kRUC), id2 = d2.IdOf(kOther);
  std::string one, two;
  int lost = 0, tries = 0;
  for (auto gap : {0ms, 100ms, 300ms}) {
    for (int t = 0; t < 20; ++t, ++tries) {
      // Each desktop changes the phone of its own company.
      one = "91" + std::to_string(tries);
      two = "92" + std::to_string(tries);
      const Json a1{{"id", id1}, {"ruc", kRUC}, {"razon_social", "Andina SAC"}, {"whatsapp", one}};
      const Json a2{{"id", id2}, {"ruc", kOther}, {"razon_social", "Alfa SAC"}, {"whatsapp", two}};
      ASSERT_NO_FATAL_FAILURE(SaveThroughABarrier(d1, a1, d2, a2, gap));
      if (!testsupport::Eventually(
              [&] {
                return CentralField(central, kRUC, "whatsapp") == one &&
                       CentralField(central, kOther, "whatsapp") == two;
              },
              10s)) {
        ++lost;
        ADD_FAILURE() << "gap " << gap.count() << " ms, try " << t;
      }
    }
  }
  EXPECT_EQ(lost, 0) << "of " << tries;
  // Once both have settled the copy still holds the last of each.
  EXPECT_TRUE(AllSettled({&d1, &d2}, 30s));
  EXPECT_EQ(CentralField(central, kRUC, "whatsapp"), one);
  EXPECT_EQ(CentralField(central, kOther, "whatsapp"), two);
}

// The same company, each desktop changing another field of it through the
// whole form, as the page saves it.
void SameCompanyOtherFieldsThroughABarrier() {
  CentralFake central;
  Desk d1(central, "Contraseña-larga-1");
  ASSERT_TRUE(d1.Ready());
  d1.Save({{"ruc", kRUC},
           {"razon_social", "Andina SAC"},
           {"usuario_sol", "ANDINA01"},
           {"clave_sol", "clave"},
           {"client_id", "cid-1"},
           {"client_secret", "secreto-1"},
           {"whatsapp", "999"}});
  Desk d2(central, "Contraseña-larga-1");
  ASSERT_TRUE(d2.Ready());
  std::string phone, name;
  int lost = 0, tries = 0;
  for (auto gap : {0ms, 100ms, 300ms}) {
    for (int t = 0; t < 5; ++t, ++tries) {
      // Each form shows what its desktop holds, as the page loads it.
      ASSERT_TRUE(AllSettled({&d1, &d2}, 30s));
      d1.Sync();
      d2.Sync();
      Json a1 = FormBody(d1, kRUC), a2 = FormBody(d2, kRUC);
      phone = "91" + std::to_string(tries);
      name = "Andina " + std::to_string(tries) + " SAC";
      a1["whatsapp"] = phone;
      a2["razon_social"] = name;
      ASSERT_NO_FATAL_FAILURE(SaveThroughABarrier(d1, a1, d2, a2, gap));
      if (!testsupport::Eventually(
              [&] {
                return CentralField(central, kRUC, "whatsapp") == phone &&
                       CentralField(central, kRUC, "razon_social") == name;
              },
              10s)) {
        ++lost;
        ADD_FAILURE() << "gap " << gap.count() << " ms, try " << t << ": "
                      << central.Workspace("ana@estudio.pe").value_or("");
      }
    }
  }
  EXPECT_EQ(lost, 0) << "of " << tries;
  EXPECT_TRUE(AllSettled({&d1, &d2}, 30s));
  for (Desk* d : {&d1, &d2}) {
    d->Sync();
    const Json c = d->Company(kRUC);
    EXPECT_EQ(c["empresa"]["whatsapp"], phone) << c.dump();
    EXPECT_EQ(c["empresa"]["razon_social"], name) << c.dump();
    EXPECT_EQ(c["has_credentials"], true) << c.dump();
  }
}

void OldMarkerAgainstADesktopAwayLonger() {
  CentralFake central;
  // A desktop that last saw the company 200 days ago...
  central.SetWorkspace(
      "ana@estudio.pe",
      Json{{"account_username", "ana@estudio.pe"},
           {"companies", {{{"ruc", kRUC}, {"razon_social", "Andina SAC"}, {"updated_at", DaysAgo(200)}}}},
           {"snapshots", Json::array()},
           {"synced_at", DaysAgo(200)}}
          .dump());
  Desk away(central, "Contraseña-larga-1");
  ASSERT_TRUE(away.Ready());
  ASSERT_EQ(away.Rucs(), std::vector<std::string>{kRUC});
  // ...while another deleted it 181 days ago and pushed.
  central.SetWorkspace("ana@estudio.pe", Json{{"account_username", "ana@estudio.pe"},
                                              {"companies", Json::array()},
                                              {"snapshots", Json::array()},
                                              {"deleted_companies", {{{"ruc", kRUC}, {"deleted_at", DaysAgo(181)}}}},
                                              {"synced_at", DaysAgo(181)}}
                                             .dump());
  auto back = away.Sync();
  ASSERT_EQ(back["pushed_to_vps"], true) << back.dump();
  ASSERT_EQ(back["companies_removed"].size(), 1u) << back.dump();
  EXPECT_NE(back["message"].get<std::string>().find("Se quitó Andina SAC (RUC 20555123451)"), std::string::npos);
  EXPECT_TRUE(away.Rucs().empty());
  auto copy = Json::parse(central.Workspace("ana@estudio.pe").value());
  EXPECT_TRUE(copy["companies"].empty()) << copy.dump();
  EXPECT_EQ(copy["deleted_companies"].size(), 1u) << copy.dump();
  Desk fresh(central, "Contraseña-larga-1");
  ASSERT_TRUE(fresh.Ready());
  EXPECT_TRUE(fresh.Rucs().empty());
}

TEST(WorkspaceSyncLastPushOnly, NoChangeIsStrandedAndNoDeletionComesBack) {
  const std::pair<const char*, void (*)()> cases[] = {
      {"an outage while three desktops edit", OutageWithThreeDesktops},
      {"two desktops saving through a barrier", TwoDesktopsThroughABarrier},
      {"same company, other fields, through a barrier", SameCompanyOtherFieldsThroughABarrier},
      {"a marker 181 days old against a desktop away 200 days", OldMarkerAgainstADesktopAwayLonger},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    run();
  }
}

// SUNAT's security service: a token for any credentials but the refused
// password; every request is kept with the password it carried.
void ServeTokensRefusing(fakes::SunatFake& sunat, const std::string& refused) {
  sunat.security().Handle("POST", "/v1/clientessol/*", [refused](const fakes::FakeRequest& r) {
    if (r.Param("password") == refused) {
      return fakes::SunatFake::Status(401, R"({"error":"invalid_grant"})", "application/json");
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json claims{{"numRUC", r.Param("username").substr(0, 11)}, {"iat", now}, {"exp", now + 3600}};
    return fakes::SunatFake::TokenAnswer(fakes::SunatFake::MakeJWT(claims.dump()), 3600);
  });
}

std::vector<std::string> PasswordsSent(const fakes::SunatFake& sunat) {
  std::vector<std::string> out;
  for (const auto& r : sunat.TokenRequests()) out.push_back(r.Param("password"));
  return out;
}

// One voucher of the issuer, its XML answered after delay.
Json Voucher(fakes::SunatFake& sunat, int number, std::chrono::milliseconds delay) {
  static const std::string invoice =
      ReadText(std::string(QV_FIXTURES_DIR) + "/sunat-xml/20505310072-01-F001-00019772.xml");
  fakes::FakeResponse xml = fakes::SunatFake::Bytes(invoice, "application/xml");
  xml.delay = delay;
  sunat.api().Script(
      "GET", fakes::SunatFake::VoucherPath("20505310072", "01", "F001", std::to_string(number), "2", "/02"), {xml});
  return Json{{"ruc", "20505310072"}, {"tipo", "01"},       {"serie", "F001"}, {"numero", std::to_string(number)},
              {"libro", "2"},         {"row_index", number}};
}

Json StartBatch(DesktopServer& s, const Json& vouchers) {
  return JSONOf(
      s.Post("/api/download/start", Json{{"comprobantes", vouchers}, {"tipos", {"XML"}}, {"concurrency", 1}}.dump()));
}

bool BatchEnded(DesktopServer& s) { return JSONOf(s.Get("/api/download/status"))["status"]["estado"] != "procesando"; }

// Opens the company as the page does (its token is asked for in the
// background).
void Open(Desk& d, const std::string& ruc) {
  const std::string id = std::to_string(d.IdOf(ruc));
  ASSERT_EQ(d.server().Post("/api/companies/select", "{\"id\":" + id + "}").status, 200);
}

// A SOL password changed on another desktop reaches the company open here
// by sync: the next batch signs in with it, though SUNAT refused the old one.
TEST(WorkspaceSyncTwoDesktops, CredentialsThatArriveForTheOpenCompanySignTheNextBatchIn) {
  CentralFake central;
  fakes::SunatFake sunat;
  ServeTokensRefusing(sunat, "clave-vieja");
  const auto hosts = SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL());
  Json company{
      {"ruc", kRUC},          {"razon_social", "Andina SAC"}, {"usuario_sol", "ANDINA01"}, {"clave_sol", "clave-vieja"},
      {"client_id", "cid-1"}, {"client_secret", "secreto-1"}};
  Desk d1(central, "Contraseña-larga-1", hosts);
  ASSERT_TRUE(d1.Ready());
  d1.Save(company);
  Desk d2(central, "Contraseña-larga-1", hosts);
  ASSERT_TRUE(d2.Ready());
  ASSERT_EQ(d2.Company(kRUC)["has_credentials"], true);

  Open(d2, kRUC);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return JSONOf(d2.server().Get("/api/auth/status")).value("credentials_refused", false); }, 15s));
  const std::size_t refusedTries = PasswordsSent(sunat).size();
  ASSERT_EQ(PasswordsSent(sunat), std::vector<std::string>(refusedTries, "clave-vieja"));

  company["id"] = d1.IdOf(kRUC);
  company["clave_sol"] = "clave-nueva";
  d1.Save(company);
  auto synced = d2.Sync();
  ASSERT_EQ(synced["pulled_from_vps"], true) << synced.dump();

  auto started = StartBatch(d2.server(), Json::array({Voucher(sunat, 1, 0ms)}));
  ASSERT_EQ(started["success"], true) << started.dump();
  ASSERT_TRUE(testsupport::Eventually([&] { return BatchEnded(d2.server()); }, 30s));
  auto sent = PasswordsSent(sunat);
  ASSERT_GT(sent.size(), refusedTries);
  for (std::size_t i = refusedTries; i < sent.size(); ++i) EXPECT_EQ(sent[i], "clave-nueva") << i;
  auto st = JSONOf(d2.server().Get("/api/download/status"))["status"];
  EXPECT_EQ(st["exitosos"], 1) << st.dump();
}

// A company deleted on another desktop while its batch downloads here stays,
// with its files, until the batch ends; then it goes, and the page is told
// both times.
TEST(WorkspaceSyncTwoDesktops, DeletionOfTheCompanyWhoseBatchRunsWaitsForTheBatch) {
  CentralFake central;
  fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  const auto hosts = SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL());
  constexpr const char* kOther = "20100047218";
  Desk d1(central, "Contraseña-larga-1", hosts);
  ASSERT_TRUE(d1.Ready());
  d1.Save({{"ruc", kRUC},
           {"razon_social", "Andina SAC"},
           {"usuario_sol", "ANDINA01"},
           {"clave_sol", "clave"},
           {"client_id", "cid-1"},
           {"client_secret", "secreto-1"}});
  d1.Save({{"ruc", kOther}, {"razon_social", "Alfa SAC"}});
  Desk d2(central, "Contraseña-larga-1", hosts);
  ASSERT_TRUE(d2.Ready());
  Open(d2, kRUC);

  Json vouchers = Json::array();
  for (int i = 1; i <= 8; ++i) vouchers.push_back(Voucher(sunat, i, 400ms));
  ASSERT_EQ(StartBatch(d2.server(), vouchers)["success"], true);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return JSONOf(d2.server().Get("/api/download/status"))["status"]["exitosos"].get<int>() >= 1; }, 30s));

  ASSERT_EQ(d1.server().Post("/api/companies/delete", Json{{"id", d1.IdOf(kRUC)}}.dump()).status, 200);
  ASSERT_TRUE(central.WaitForCount(CentralFake::kPush, central.Count(CentralFake::kPush) + 1, 10s));
  auto during = d2.Sync();
  ASSERT_FALSE(BatchEnded(d2.server())) << "the batch ended before the sync: make it slower";
  ASSERT_EQ(during["deletions_deferred"].size(), 1u) << during.dump();
  EXPECT_EQ(during["deletions_deferred"][0]["ruc"], kRUC);
  EXPECT_TRUE(during["companies_removed"].empty()) << during.dump();
  EXPECT_NE(during["message"].get<std::string>().find("Andina SAC (RUC 20555123451) sigue en este equipo"),
            std::string::npos)
      << during.dump();
  auto listed = d2.Rucs();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{kOther, kRUC}));
  EXPECT_EQ(JSONOf(d2.server().Get("/api/auth/status"))["ruc"], kRUC);
  const auto filed = JSONOf(d2.server().Get("/api/download/status"))["status"]["resultados"][0]["ruta_local"];
  ASSERT_TRUE(filed.is_string());
  EXPECT_EQ(d2.server().Get("/api/files/view?path=" + net::QueryEscape(filed.get<std::string>())).status, 200);

  ASSERT_TRUE(testsupport::Eventually([&] { return BatchEnded(d2.server()); }, 60s));
  auto st = JSONOf(d2.server().Get("/api/download/status"))["status"];
  EXPECT_EQ(st["exitosos"], 8) << st.dump();
  Json report;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        report = JSONOf(d2.server().Get("/api/workspace/sync/report"))["report"];
        return !report.is_null();
      },
      10s));
  ASSERT_EQ(report["companies_removed"].size(), 1u) << report.dump();
  EXPECT_EQ(report["companies_removed"][0]["ruc"], kRUC);
  EXPECT_NE(report["message"].get<std::string>().find("Se quitó Andina SAC (RUC 20555123451)"), std::string::npos)
      << report.dump();
  EXPECT_EQ(d2.Rucs(), std::vector<std::string>{kOther});
  EXPECT_EQ(JSONOf(d2.server().Get("/api/auth/status"))["active"], false);
  EXPECT_TRUE(JSONOf(d2.server().Get("/api/workspace/sync/report"))["report"].is_null());
  // The batch's own summary is still what the download page is served.
  auto after = JSONOf(d2.server().Get("/api/download/status"))["status"];
  EXPECT_EQ(after["estado"], "completado") << after.dump();
  EXPECT_EQ(after["mensaje"].get<std::string>().rfind("Lote completado", 0), 0u) << after.dump();
  EXPECT_EQ(after["exitosos"], 8) << after.dump();
}

}  // namespace
}  // namespace qv::e2e
