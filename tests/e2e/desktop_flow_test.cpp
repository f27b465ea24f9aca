// A person's first day on the desktop, against the running executable and
// a fake SUNAT: a guest session, a company with credentials, selecting it
// with a token, registering (the guest's company comes along), signing out
// and back in, and removing the company.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "fakes/sunat_fake.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

TEST(DesktopFlow, GuestCompanyFollowsTheAccountThroughSignInAndOut) {
  fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  DesktopServer s({}, SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL()));
  ASSERT_GT(s.port, 0) << s.proc->Stderr();

  // Without a session the company routes are closed.
  auto closed = s.Get("/api/companies");
  EXPECT_EQ(closed.status, 401);
  EXPECT_EQ(Body(closed)["error"], "Sesión no iniciada; recargue Quorvane");

  auto guest = Body(s.Get("/api/session"));
  EXPECT_EQ(guest["guest_mode"], true);
  EXPECT_EQ(guest["authenticated"], false);

  auto saved = s.Post("/api/companies", R"({"ruc":"20123456789","razon_social":"Comercial Andina SAC",
      "usuario_sol":"MODDATOS","clave_sol":"clave-sol-secreta","client_id":"cid-1","client_secret":"sec-1",
      "regimen":"RER"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  int64_t id = Body(saved)["id"].get<int64_t>();

  auto list = s.Get("/api/companies?period=202611");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body.find("clave-sol-secreta"), std::string::npos);
  EXPECT_EQ(list.body.find("sec-1"), std::string::npos);
  auto empresas = Body(list)["empresas"];
  ASSERT_EQ(empresas.size(), 1u);
  EXPECT_EQ(empresas[0]["ruc"], "20123456789");

  auto selected = s.Post("/api/companies/select", "{\"id\":" + std::to_string(id) + "}");
  ASSERT_EQ(selected.status, 200) << selected.body;
  auto sel = Body(selected);
  EXPECT_EQ(sel["success"], true);
  EXPECT_EQ(sel["has_credentials"], true);
  EXPECT_GE(sel["context_version"].get<int>(), 1);
  // A fresh token for the open company, from the fake SUNAT.
  auto token = s.Post("/api/companies/token", "{\"id\":" + std::to_string(id) + "}");
  ASSERT_EQ(token.status, 200) << token.body;
  EXPECT_EQ(Body(token)["success"], true) << token.body;
  EXPECT_EQ(token.body.find("access_token"), std::string::npos);  // the token stays in the server
  ASSERT_GE(sunat.TokenRequests().size(), 1u);
  EXPECT_NE(sunat.TokenRequests().back().body.find("username=20123456789MODDATOS"), std::string::npos);

  // Registering adopts the guest's company.
  auto reg = s.Post("/api/session/register", R"({"full_name":"Ana Quispe","email":"ana@estudio.pe",
      "password":"Contraseña-larga-1","password_confirm":"Contraseña-larga-1"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  auto me = Body(s.Get("/api/session"));
  EXPECT_EQ(me["authenticated"], true);
  EXPECT_EQ(me["username"], "ana@estudio.pe");
  EXPECT_EQ(Body(s.Get("/api/companies"))["empresas"].size(), 1u);

  ASSERT_EQ(s.Post("/api/session/logout", "{}").status, 200);
  EXPECT_EQ(Body(s.Get("/api/session"))["guest_mode"], true);
  EXPECT_EQ(Body(s.Get("/api/companies"))["empresas"].size(), 0u);  // the company went with the account

  auto wrong = s.Post("/api/session/login", R"({"username":"ana@estudio.pe","password":"otra"})");
  EXPECT_EQ(wrong.status, 401);
  auto login = s.Post("/api/session/login", R"({"username":"ana@estudio.pe","password":"Contraseña-larga-1"})");
  ASSERT_EQ(login.status, 200) << login.body;
  auto back = Body(s.Get("/api/companies"))["empresas"];
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["razon_social"], "Comercial Andina SAC");

  auto del = s.Post("/api/companies/delete", "{\"id\":" + std::to_string(back[0]["id"].get<int64_t>()) + "}");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(Body(s.Get("/api/companies"))["empresas"].size(), 0u);

  // Secrets never reach the log.
  std::string log = ReadText(s.dir.path / "data" / "app.log");
  EXPECT_EQ(log.find("clave-sol-secreta"), std::string::npos);
  EXPECT_EQ(log.find("Contraseña-larga-1"), std::string::npos);

  s.proc->Signal(SIGINT);
  EXPECT_EQ(s.proc->Wait(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace qv::e2e
