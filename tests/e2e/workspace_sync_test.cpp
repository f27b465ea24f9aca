// Workspace sync as an accountant meets it on the desktop: with a central
// server configured (the flag, as the user would give it) the sign-in pulls
// and pushes, a company save pushes, sync-now does both, and every answer
// says what that server did; a pulled bundle's bad records are skipped and
// the rest merges; after a pull that failed or was refused nothing is
// pushed over the central copy until a pull succeeds; with none configured
// nothing leaves the machine and no text claims a sync.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "fakes/central_fake.h"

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

// Waits for the exchanges to reach want, then gives a stray one a moment to
// show up: the totals must be exact.
::testing::AssertionResult Reached(const CentralFake& c, Counts want) {
  if (!c.WaitForCount(CentralFake::kPull, want.pulls, 10s) || !c.WaitForCount(CentralFake::kPush, want.pushes, 10s))
    return ::testing::AssertionFailure() << "pulls " << c.Count(CentralFake::kPull) << " pushes "
                                         << c.Count(CentralFake::kPush);
  c.WaitForCount(CentralFake::kPush, want.pushes + 1, 400ms);
  Counts got = CountsOf(c);
  if (got == want) return ::testing::AssertionSuccess();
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
  // then a push 150 ms later, with an empty token (none is held).
  ASSERT_EQ(JSONOf(s.Get("/api/session"))["authenticated"], true);
  ASSERT_TRUE(Reached(central, {1, 1}));
  auto pull = Json::parse(central.Received(CentralFake::kPull).at(0).body);
  EXPECT_EQ(pull["account_username"], "ana@estudio.pe");
  EXPECT_EQ(pull["token"], "");

  // A company save pushes once.
  auto saved = s.Post("/api/companies", R"({"ruc":"20123456789","razon_social":"Comercial Andina SAC"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_TRUE(Reached(central, {1, 2}));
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
  ASSERT_TRUE(Reached(central, {2, 3}));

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
  ASSERT_TRUE(Reached(central, {3, 3}));
  EXPECT_EQ(Json::parse(*central.Workspace("ana@estudio.pe"))["companies"].size(), 1u);  // kept its last copy

  // Signing out and in again: the sign-in pulls and pushes once more.
  central.SetStatus(CentralFake::kPull, 0);
  ASSERT_EQ(s.Post("/api/session/logout", "{}").status, 200);
  auto login = s.Post("/api/session/login", kLogin);
  ASSERT_EQ(login.status, 200) << login.body;
  ASSERT_EQ(JSONOf(s.Get("/api/session"))["authenticated"], true);
  ASSERT_TRUE(Reached(central, {4, 4}));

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
  ASSERT_TRUE(Reached(central, {1, 1}));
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

}  // namespace
}  // namespace qv::e2e
