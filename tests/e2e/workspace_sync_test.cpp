// Workspace sync as an accountant meets it on the desktop: with a central
// server configured (the flag, as the user would give it) the sign-in pulls
// and pushes, a company save pushes, sync-now does both, and every answer
// says what that server did; with none configured nothing leaves the
// machine and no text claims a sync.

#include <gtest/gtest.h>
#include <signal.h>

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

  // The server refuses (401): both are tried, neither is claimed.
  central.SetStatus(CentralFake::kPull, 401);
  central.SetStatus(CentralFake::kPush, 401);
  auto refused = JSONOf(s.Post("/api/workspace/sync", ""));
  EXPECT_EQ(refused["success"], true);
  EXPECT_EQ(refused["pulled_from_vps"], false);
  EXPECT_EQ(refused["pushed_to_vps"], false);
  EXPECT_EQ(refused["vps_error"], "servidor devolvió estado 401");
  EXPECT_EQ(refused["message"],
            "El servidor central no completó la sincronización: servidor devolvió estado 401. El espacio de trabajo "
            "sigue guardado en este equipo.");
  EXPECT_EQ(refused.dump().find("sincronizad"), std::string::npos);
  ASSERT_TRUE(Reached(central, {3, 4}));
  EXPECT_EQ(Json::parse(*central.Workspace("ana@estudio.pe"))["companies"].size(), 1u);  // kept its last copy

  // Signing out and in again: the sign-in pulls and pushes once more.
  central.SetStatus(CentralFake::kPull, 0);
  central.SetStatus(CentralFake::kPush, 0);
  ASSERT_EQ(s.Post("/api/session/logout", "{}").status, 200);
  auto login = s.Post("/api/session/login", kLogin);
  ASSERT_EQ(login.status, 200) << login.body;
  ASSERT_EQ(JSONOf(s.Get("/api/session"))["authenticated"], true);
  ASSERT_TRUE(Reached(central, {4, 5}));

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
