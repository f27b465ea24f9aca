// The active company and the SUNAT sign-in through the route table and the
// session guard, against loopback fakes of SUNAT.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "sire/row/proposal_item.h"
#include "support/api_test_rig.h"
#include "support/engine_peer.h"

namespace qv::company {

using api::CompanyEndpointOptions;
using api::proposalBinding;

namespace {

using namespace std::chrono_literals;
using api::testrig::Rig;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// SUNAT answers are scripted under the text "client-" followed by this RUC, so a test can make the
// fake fail or stall for one company and leave the others alone.
constexpr const char* kRUC_A = "20100047223";  // last digit 3
constexpr const char* kRUC_B = "20600000011";

// The whole path a user takes: create a company with credentials, see it
// listed with its due dates, open it with a token from SUNAT, mark its
// period declared, then delete it.
TEST(CompanyFlow, CreateListSelectDeclareDelete) {
  Rig rig;
  rig.LoadCalendar();
  base::Json company = {{"ruc", kRUC_A},
                        {"razon_social", "Comercial Andina SAC"},
                        {"usuario_sol", "USUARIO1"},
                        {"clave_sol", "Clave-Sol-1"},
                        {"client_id", "cid-a"},
                        {"client_secret", "Secreto-Api-1"}};
  auto saved = rig.Post("/api/companies", company);
  // An ASSERT, because the id read from this answer drives the selection, the declaration and the
  // deletion that follow.
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body["has_credentials"], true);
  EXPECT_EQ(saved.body["message"], "Empresa guardada de forma segura");
  const std::int64_t id = saved.body["id"];
  // Stored sealed: neither secret appears in the row.
  const std::string row = rig.Scalar("SELECT hex(sol_password) || hex(client_secret) FROM companies");
  // The hex text is non-empty as soon as either column holds bytes. Without this check the two
  // searches below would also pass on a row where no secret had been stored.
  EXPECT_FALSE(row.empty());
  const std::string rowBytes = rig.Scalar("SELECT sol_password || client_secret FROM companies");
  EXPECT_EQ(rowBytes.find("Clave-Sol-1"), std::string::npos);
  EXPECT_EQ(rowBytes.find("Secreto-Api-1"), std::string::npos);

  // The period goes in as 2025-07 and comes back as 202507. The second listing, after the
  // declaration, sends the form without the dash, so both spellings are covered.
  auto list = rig.Call("GET", "/api/companies?period=2025-07");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.body["period"], "202507");
  ASSERT_EQ(list.body["empresas"].size(), 1u);
  auto row0 = list.body["empresas"][0];
  // The state below follows the PDT date: 18 - 10 gives the eight days, while the SIRE date is
  // only 15 - 10 = 5 days away.
  EXPECT_EQ(row0["vence_pdt"], "18/08/2025");
  EXPECT_EQ(row0["vence_sire"], "15/08/2025");
  EXPECT_EQ(row0["estado"], "A tiempo");  // 8 days ahead of 10/08/2025
  EXPECT_EQ(row0["tiene_credenciales"], true);
  // Searches the raw text and not one field, so the password would be found under whatever key it
  // came out.
  EXPECT_FALSE(list.raw.find("Clave-Sol-1") != std::string::npos);

  // First opening: credentials complete, no token yet; the warm-up gets one.
  auto sel = rig.Post("/api/companies/select", {{"id", id}});
  ASSERT_EQ(sel.status, 200) << sel.raw;
  EXPECT_EQ(sel.body["sunat_connected"], false);
  EXPECT_EQ(sel.body["message"], "Contabilidad abierta");
  // A fresh workspace stands at version 0, so the first activation makes it 1.
  EXPECT_EQ(sel.body["context_version"], 1);
  // The selection answers before the token arrives. Without this wait the second opening could
  // overtake the warm-up and still report no connection.
  ASSERT_TRUE(rig.WaitForToken());
  // Second opening: the held token is reported, the version kept.
  sel = rig.Post("/api/companies/select", {{"id", std::to_string(id)}});
  ASSERT_EQ(sel.status, 200) << sel.raw;
  // The id was sent as text this time: a string of digits is accepted like a number, while
  // BadBodiesAnswer400 shows that letters or a leading blank are not.
  EXPECT_EQ(sel.body["sunat_connected"], true);
  EXPECT_EQ(sel.body["message"], "Empresa seleccionada y conectada con SUNAT");
  EXPECT_NE(sel.body["expires_at"], "");
  EXPECT_EQ(sel.body["context_version"], 1);
  // One request for two openings: the second one reuses the held token and does not ask SUNAT
  // again.
  EXPECT_EQ(rig.sunat.TokenRequests().size(), 1u);
  EXPECT_EQ(rig.Scalar("SELECT is_selected FROM companies"), "1");

  auto mark = rig.Post("/api/companies/declaration-status",
                       {{"action", "set"}, {"company_id", id}, {"period", "202507"}, {"declarado", true}});
  ASSERT_EQ(mark.status, 200) << mark.raw;
  // The confirmation carries the same day, 10/08/2025, from which the eight days to the due date
  // were counted.
  EXPECT_EQ(mark.body["detail"], "Confirmado el 10/08/2025");
  list = rig.Call("GET", "/api/companies?period=202507");
  EXPECT_EQ(list.body["empresas"][0]["declarado"], true);
  // The due dates have not moved; the declaration alone turns "A tiempo" into "Presentado".
  EXPECT_EQ(list.body["empresas"][0]["estado"], "Presentado");
  EXPECT_EQ(list.body["empresas"][0]["fuente_declaracion"], "MANUAL");

  auto del = rig.Post("/api/companies/delete", {{"id", id}});
  ASSERT_EQ(del.status, 200) << del.raw;
  auto [snap, active] = rig.Active();
  EXPECT_FALSE(active);
  // Version 2 is the first opening (1) plus the clearing done by the deletion. The second opening
  // of the same company added nothing.
  EXPECT_EQ(snap.Version, 2u);
  // Compares the whole object, so a leftover RUC or expiry beside the inactive flag would fail
  // too.
  EXPECT_EQ(rig.tokens->GetTokenInfo(), base::Json({{"active", false}}));
  EXPECT_EQ(rig.Call("GET", "/api/companies").body["empresas"], base::Json::array());
}

TEST(CompanySelect, RequiresASession) {
  Rig rig;
  // The status address takes GET, and with a session a POST to it gets 405 (see WrongMethods).
  // Here it gets 401, which shows that the session is checked before the method.
  for (const char* path : {"/api/companies/select", "/api/companies/token", "/api/auth/token", "/api/auth/status"}) {
    auto a = rig.Call("POST", path, "{}", /*withSession=*/false);
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body["error"], "Sesión no iniciada; recargue Quorvane") << path;
  }
}

TEST(CompanySelect, WrongMethods) {
  Rig rig;
  struct Case {
    const char* method;
    const char* path;
  };
  for (auto c : std::vector<Case>{{"GET", "/api/companies/select"},
                                  {"GET", "/api/companies/token"},
                                  {"GET", "/api/auth/token"},
                                  {"POST", "/api/auth/status"},
                                  {"PUT", "/api/companies"},
                                  {"GET", "/api/companies/delete"},
                                  {"GET", "/api/companies/delete-multiple"},
                                  {"GET", "/api/companies/exercises"},
                                  {"GET", "/api/companies/declaration-status"}}) {
    // These calls carry a session, otherwise the guard would answer 401 before the method was
    // looked at.
    auto a = rig.Call(c.method, c.path, "{}");
    EXPECT_EQ(a.status, 405) << c.method << " " << c.path;
    // Compared as raw text, which also fixes the key order and the closing newline that a
    // comparison of parsed JSON would not notice.
    EXPECT_EQ(a.raw, "{\"error\":\"Método no permitido\",\"success\":false}\n") << c.path;
  }
}

// Answers built as maps write their keys in byte order; a record (the
// application information, each listed company) keeps its declared order.
TEST(Envelopes, MapKeysInByteOrderRecordsAsDeclared) {
  Rig rig;
  rig.AddCompany(kRUC_A, "A");
  // Reads the keys in the order the parsed object holds them. This works because base::Json keeps
  // the order of the text; a JSON type that sorts its keys could never match the version,
  // built_at, company, author row below.
  auto keysOf = [](const base::Json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
  };
  using Keys = std::vector<std::string>;
  struct Case {
    const char* method;
    const char* path;
    // Lets one table cover both sides of the guard: the company list answers 401 without a
    // session, while the application information answers 200 without one.
    bool session;
    int status;
    Keys keys;
  };
  for (const auto& c : std::vector<Case>{
           {"PUT", "/api/companies", true, 405, {"error", "success"}},
           {"POST", "/api/app/info", true, 405, {"error", "success"}},
           {"GET", "/api/companies", false, 401, {"error", "success"}},
           {"GET", "/api/companies", true, 200, {"cronograma_pendiente", "empresas", "period", "success"}},
           {"GET", "/api/app/info", false, 200, {"version", "built_at", "company", "author"}},
           {"GET", "/api/auth/status", true, 200, {"active"}},
           {"POST", "/api/companies/select", true, 400, {"error", "success"}},
       }) {
    // The body is empty in each case, which is what makes the POST to select end in 400.
    auto a = rig.Call(c.method, c.path, "", c.session);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(keysOf(a.body), c.keys) << c.method << " " << c.path << ": " << a.raw;
  }
  auto list = rig.Call("GET", "/api/companies");
  ASSERT_EQ(list.body["empresas"].size(), 1u);
  const Keys row = keysOf(list.body["empresas"][0]);
  ASSERT_FALSE(row.empty());
  // The row also holds "declarado" and "estado", which sort before "id", so a sorted row could not
  // begin with it.
  EXPECT_EQ(row.front(), "id") << list.raw;  // declared order, not sorted
  EXPECT_FALSE(std::is_sorted(row.begin(), row.end()));
}

TEST(CompanySelect, BadBodiesAnswer400) {
  Rig rig;
  const auto id = rig.AddCompany(kRUC_A, "A");
  // 9000 blanks are more than the 8192 bytes of 8 KiB. Placed inside the object they push its
  // closing brace past the limit, at 8 + 9000 + 6 = 9014 bytes; placed after a complete object, as
  // at the end of this test, they do no harm.
  const std::string big(9000, ' ');
  // The id must be a positive whole number written without fraction or exponent: 1e0 equals 1 and
  // is still refused, and 9223372036854775808 is one more than an int64 holds. Three cases carry a
  // plain id of 1 and fail for another reason: the year given as text, the size and the missing
  // brace.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"id zero", R"({"id":0})"},
      {"negative", R"({"id":-4})"},
      {"fraction", R"({"id":1.5})"},
      {"exponent", R"({"id":1e0})"},
      {"text not a number", R"({"id":"abc"})"},
      {"text with blanks", R"({"id":" 1"})"},
      {"missing", R"({"ejercicio":2025})"},
      {"null", R"({"id":null})"},
      {"boolean", R"({"id":true})"},
      {"beyond int64", R"({"id":9223372036854775808})"},
      {"year as text", R"({"id":1,"ejercicio":"2025"})"},
      {"not JSON", "id=1"},
      {"array", "[1]"},
      {"empty", ""},
      {"value past 8 KiB", "{\"id\":1," + big + "\"x\":1}"},
      {"unterminated", R"({"id":1)"},
  };
  // The same bodies go to three addresses, since select, token and delete must refuse the same
  // ids. The wording is checked on select alone.
  for (const auto& [name, body] : bad) {
    auto a = rig.Call("POST", "/api/companies/select", body);
    EXPECT_EQ(a.status, 400) << name;
    EXPECT_EQ(a.body["error"], "identificador de empresa inválido") << name;
    a = rig.Call("POST", "/api/companies/token", body);
    EXPECT_EQ(a.status, 400) << name;
    a = rig.Call("POST", "/api/companies/delete", body);
    EXPECT_EQ(a.status, 400) << name;
  }
  // After all the refusals no company is active and the version is still 0, so a bad body is
  // turned away before the workspace is touched.
  EXPECT_FALSE(rig.Active().second);
  EXPECT_EQ(rig.Active().first.Version, 0u);

  // Only the first value counts: what follows it, however long, is ignored.
  auto a = rig.Call("POST", "/api/companies/select", "{\"id\":" + std::to_string(id) + "} trailing" + big);
  EXPECT_EQ(a.status, 200) << a.raw;
}

TEST(CompanySelect, FailuresLeaveTheWorkspaceAsItWas) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "A");
  // A complete company under another account. The guest session must get the same 404 and text for
  // it as for an id that does not exist.
  const auto other = rig.AddCompany(kRUC_B, "De otra cuenta", true, "ana@example.com");
  const auto broken = rig.AddCompany("20700000002", "Sellada con otra llave");
  // Four arbitrary bytes replace the sealed secret, so opening it fails although the row itself
  // can be found and belongs to the account.
  rig.Exec("UPDATE companies SET client_secret = X'01020304' WHERE id = " + std::to_string(broken));
  ASSERT_EQ(rig.Post("/api/companies/select", {{"id", a}}).status, 200);
  // Taken after a successful selection, so that the comparison at the end has a real company and
  // version to lose.
  const auto before = rig.Active().first;

  struct Case {
    std::int64_t id;
    int status;
    std::string error;
  };
  // These cases fail at different depths: the lookup for 999, the ownership for the second and the
  // opening of the credentials for the third. None of them may replace the active company.
  for (const auto& c : std::vector<Case>{{999, 404, "empresa no encontrada"},
                                         {other, 404, "empresa no encontrada"},
                                         {broken, 500, "No se pudieron abrir las credenciales protegidas"}}) {
    auto r = rig.Post("/api/companies/select", {{"id", c.id}});
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.body["error"], c.error) << c.id;
  }
  // The token address meets the same unreadable secret and also answers 500, but with its own
  // wording.
  auto r = rig.Post("/api/companies/token", {{"id", broken}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body["error"], "No se pudieron obtener las credenciales");

  // A batch in progress: every switch is refused and nothing moves.
  engine::EngineTestPeer::SetProcessing(*rig.engine, true);
  // The company asked for is the one already active: while a batch runs even a selection that
  // would change nothing is refused.
  r = rig.Post("/api/companies/select", {{"id", a}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"], "Espere a que termine o cancele la descarga antes de cambiar de empresa");
  // For the sign-in address this body has no RUC or keys, which would normally end in 400. The 409
  // shows that the running batch is checked first.
  for (const char* path : {"/api/companies/token", "/api/auth/token"}) {
    r = rig.Post(path, {{"id", a}});
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_EQ(r.body["error"], "El token del lote está en uso; espere a que termine o cancele la descarga");
  }
  // The flag is put back before the final comparison, so the rig does not end with an engine that
  // believes it is busy.
  engine::EngineTestPeer::SetProcessing(*rig.engine, false);

  const auto after = rig.Active().first;
  EXPECT_EQ(after.CompanyID, before.CompanyID);
  EXPECT_EQ(after.Version, before.Version);
}

TEST(CompanySelect, SwitchingCompaniesAndLocalMode) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  // Stored without complete credentials, which is what opens it in local mode further down.
  const auto local = rig.AddCompany(kRUC_B, "Sin API", /*complete=*/false);

  auto r = rig.Post("/api/companies/select", {{"id", a}, {"ejercicio", 2024}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["ejercicio"], 2024);
  EXPECT_EQ(r.body["plan_contable"], "PCGE_2019");
  // The switch needs something to clear: a held token and, on the next line, a bound proposal.
  // Without the wait the token could be missing for the wrong reason.
  ASSERT_TRUE(rig.WaitForToken());
  rig.server->Workspace().BindProposal("RCE", proposalBinding{kRUC_A, "202507", "T1", "", ""});

  r = rig.Post("/api/companies/select", {{"id", local}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["has_credentials"], false);
  EXPECT_EQ(r.body["sunat_connected"], false);
  EXPECT_EQ(r.body["sunat_warning"], "Sin credenciales SUNAT configuradas (Modo Contable Local)");
  EXPECT_EQ(r.body["message"], "Contabilidad abierta en modo local");
  // Moving from one company to another counts once, from 1 to 2, although it drops the old context
  // and sets up the new one.
  EXPECT_EQ(r.body["context_version"], 2);
  EXPECT_FALSE(rig.server->Workspace().Proposal("RCE"));
  // The identity of the first company must leave the token service together with its token;
  // otherwise a later request could still be signed as that company.
  EXPECT_EQ(rig.tokens->GetCredentials().RUC, "");
  EXPECT_EQ(rig.tokens->GetTokenInfo(), base::Json({{"active", false}}));
  // group_concat joins the RUCs of all selected rows, so equality with a single RUC also proves
  // that the first company was unselected.
  EXPECT_EQ(rig.Scalar("SELECT group_concat(ruc) FROM companies WHERE is_selected = 1"), kRUC_B);
  // The same company again keeps the version.
  EXPECT_EQ(rig.Post("/api/companies/select", {{"id", local}}).body["context_version"], 2);
}

TEST(CompanyToken, FreshTokenAndSunatFailures) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  const auto partial = rig.AddCompany(kRUC_B, "Sin API", /*complete=*/false);

  auto r = rig.Post("/api/companies/token", {{"id", a}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // No selection came before this: asking for a token also makes the company the active one, hence
  // version 1.
  EXPECT_EQ(r.body["ruc"], kRUC_A);
  EXPECT_EQ(r.body["context_version"], 1);
  EXPECT_THAT(r.body["expires_at"].get<std::string>(),
              ::testing::MatchesRegex(R"([0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2})"));
  EXPECT_THAT(
      r.body["message"].get<std::string>(),
      ::testing::MatchesRegex(R"(✔ Token generado con éxito para Andina\. Válido hasta: [0-9]{2}:[0-9]{2}:[0-9]{2})"));
  EXPECT_EQ(rig.tokens->GetTokenInfo()["ruc"], kRUC_A);

  // Incomplete credentials: refused by the token service, nothing changes.
  r = rig.Post("/api/companies/token", {{"id", partial}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "debe ingresar Client ID y Client Secret de SUNAT");
  // The company with incomplete credentials was asked for, yet the first one stays active:
  // activation comes after the token has been obtained.
  EXPECT_EQ(rig.Active().first.CompanyID, a);

  // SUNAT refuses both scopes: 400 with what it means for a person; the
  // old token stays.
  rig.sunat.ScriptToken("client-" + std::string(kRUC_A),
                        {fakes::SunatFake::Status(401, R"({"error":"invalid_client"})", "application/json")});
  r = rig.Post("/api/companies/token", {{"id", a}});
  // SUNAT's 401 is not passed on. In this API 401 is the answer for a missing session, so a
  // refused credential is reported as 400.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"],
            "SUNAT rechazó la credencial API de la empresa (Client ID o Client Secret); revísela en los datos de "
            "la empresa");
  EXPECT_EQ(rig.tokens->GetTokenInfo()["active"], true);
  // Still the version of the first successful call: neither of the two failures counted as a
  // change.
  EXPECT_EQ(rig.Active().first.Version, 1u);
}

TEST(CompanyToken, SlowSunatEndsAtTheRequestLimit) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  fakes::FakeResponse slow = fakes::SunatFake::TokenAnswer("x");
  // Much longer than the limit set below, so that only the limit can end the request in time.
  slow.delay = 20s;
  rig.sunat.ScriptToken("client-" + std::string(kRUC_A), {slow});
  rig.Configure([](CompanyEndpointOptions& o) { o.switchTimeout = 300ms; });
  const auto start = std::chrono::steady_clock::now();
  auto r = rig.Post("/api/companies/token", {{"id", a}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "SUNAT no respondió a tiempo; intente nuevamente en unos minutos");
  // Five seconds lie well between the 300 ms limit and the 20 s answer: room for a slow machine,
  // yet too short for a call that waited for SUNAT.
  EXPECT_LT(took, 5s);
  // A token that never came must not leave the company open either.
  EXPECT_FALSE(rig.Active().second);
}

// The token warm-up after a select is the workspace's own task: closing the
// workspace stops it (no wait for SUNAT) and nothing of it keeps running.
TEST(CompanySelect, ClosingTheWorkspaceStopsTheWarmup) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  fakes::FakeResponse slow = fakes::SunatFake::TokenAnswer("x");
  slow.delay = 20s;
  rig.sunat.ScriptToken("client-" + std::string(kRUC_A), {slow});
  // Counted before the selection starts the warm-up, while the server holds its own reference. The
  // last check compares against this number.
  const long before = rig.tokens.use_count();
  auto r = rig.Post("/api/companies/select", {{"id", a}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["sunat_connected"], false);
  // Polls for at most 500 x 10 ms = 5 s until the warm-up has really sent its request; closing
  // earlier would not test the interruption of a waiting call.
  for (int i = 0; i < 500 && rig.sunat.TokenRequests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rig.sunat.TokenRequests().size(), 1u);  // the warm-up is waiting on SUNAT

  const auto start = std::chrono::steady_clock::now();
  // Destroys the server, and the workspace with it. The fake would keep the answer back for 20 s,
  // so returning within 5 s shows that the wait was cut short.
  rig.server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The server's own reference is gone and no warm-up holds another one.
  EXPECT_EQ(rig.tokens.use_count(), before - 1);
}

TEST(AuthToken, SignInWithPostedCredentials) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  // Differs from call to call in the RUC alone, so a refusal further down is due to the RUC and
  // not to the credentials.
  auto creds = [](const std::string& ruc) {
    return base::Json{
        {"ruc", ruc}, {"usuarioSol", "USUARIO1"}, {"claveSol", "x"}, {"clientId", "cid"}, {"clientSecret", "sec"}};
  };
  // A RUC the account does not hold: refused before SUNAT hears of it.
  auto r = rig.Post("/api/auth/token", creds("20999999991"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"], "La autenticación corresponde a una empresa no registrada");
  EXPECT_TRUE(rig.sunat.TokenRequests().empty());
  // Also a RUC held only by another account.
  rig.AddCompany("20888888881", "Ajena", true, "ana@example.com");
  // The answer is the same 409 as for an unknown RUC; the session's own account is what counts.
  EXPECT_EQ(rig.Post("/api/auth/token", creds("20888888881")).status, 409);
  EXPECT_TRUE(rig.sunat.TokenRequests().empty());

  r = rig.Call("POST", "/api/auth/token", "{not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "Cuerpo JSON inválido");
  // The RUC is registered here, so this gets past the ownership check and fails on the missing SOL
  // user and password.
  r = rig.Post("/api/auth/token", {{"ruc", kRUC_A}, {"clientId", "c"}, {"clientSecret", "s"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "debe ingresar RUC, Usuario SOL y Clave SOL");

  r = rig.Post("/api/auth/token", creds(kRUC_A));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["message"], "Autenticación exitosa con SUNAT");
  EXPECT_EQ(r.body["token_type"], "Bearer");
  EXPECT_EQ(r.body["context_version"], 1);
  EXPECT_EQ(rig.Active().first.CompanyID, a);
  // The refusals above made no requests, so the successful sign-in is the first and only one so
  // far.
  EXPECT_EQ(rig.sunat.TokenRequests().size(), 1u);
  // Signing in again for the active company still moves the version.
  EXPECT_EQ(rig.Post("/api/auth/token", creds(kRUC_A)).body["context_version"], 2);

  auto st = rig.Call("GET", "/api/auth/status");
  ASSERT_EQ(st.status, 200);
  // Unlike most answers here the status is a bare object without the success key.
  EXPECT_FALSE(st.body.contains("success"));
  EXPECT_EQ(st.body["active"], true);
  EXPECT_EQ(st.body["ruc"], kRUC_A);
  // A lower bound of 50 minutes and not an exact figure, so the test does not depend on the
  // precise lifetime of the token.
  EXPECT_GT(st.body["remaining_seconds"].get<std::int64_t>(), 3000);
}

// Credentials missing a part, or holding only spaces in it, never reach
// SUNAT: the sign-in refuses them with the answer an empty part always had,
// and a company stored so opens in local mode and gets no token.
TEST(AuthToken, IncompleteCredentialsNeverReachSunat) {
  Rig rig;
  rig.AddCompany(kRUC_A, "Andina");
  // Whole answers with their closing newline, because they are compared with the raw body from
  // both the sign-in and the token address.
  const std::string client = R"({"error":"debe ingresar Client ID y Client Secret de SUNAT","success":false})"
                             "\n";
  const std::string sol = R"({"error":"debe ingresar RUC, Usuario SOL y Clave SOL","success":false})"
                          "\n";
  // Each row names one field twice: as the JSON key to blank in the sign-in body and as the member
  // to blank in a stored company. The answers are references to the two strings above, which
  // outlive the table.
  const struct {
    const char* key;
    std::string Company::*stored;  // null: a company always has its RUC
    const std::string& answer;
  } parts[] = {
      {"ruc", nullptr, sol},
      {"usuarioSol", &Company::SOLUsername, sol},
      {"claveSol", &Company::SOLPassword, sol},
      {"clientId", &Company::ClientID, client},
      {"clientSecret", &Company::ClientSecret, client},
  };
  // Numbers the stored companies. Four fields with two blanks each make eight, so n stays between
  // 0 and 7 and adds a single digit; ten digits plus one give the eleven of a RUC. A row that
  // pushed n to 10 would break that length.
  int n = 0;
  for (const auto& [key, stored, answer] : parts) {
    for (const char* blank : {"", "   "}) {
      SCOPED_TRACE(std::string(key) + "=\"" + blank + "\"");
      base::Json body = {
          {"ruc", kRUC_A}, {"usuarioSol", "USUARIO1"}, {"claveSol", "x"}, {"clientId", "cid"}, {"clientSecret", "sec"}};
      // Starts from a complete body and blanks one key, so the refusal can be traced to that key.
      body[key] = blank;
      auto r = rig.Post("/api/auth/token", body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.raw, answer);
      if (stored == nullptr) continue;

      Company c;
      c.RUC = "2060000001" + std::to_string(n++);
      c.BusinessName = "Incompleta " + c.RUC;
      c.SOLUsername = "USUARIO1";
      c.SOLPassword = "clave";
      c.ClientID = "cid";
      c.ClientSecret = "sec";
      c.*stored = blank;
      // Saved through the store and not over HTTP, so the blank value reaches the database
      // whatever the save handler would say about it.
      const std::int64_t id = rig.store->Save(rig.Guest(), c).value();
      r = rig.Post("/api/companies/select", {{"id", id}});
      ASSERT_EQ(r.status, 200) << r.raw;
      EXPECT_EQ(r.body["has_credentials"], false);
      EXPECT_EQ(r.body["message"], "Contabilidad abierta en modo local");
      r = rig.Post("/api/companies/token", {{"id", id}});
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.raw, answer);
    }
  }
  // Checked once at the end, over all the combinations: one stray request anywhere above would
  // make the list non-empty.
  EXPECT_TRUE(rig.sunat.TokenRequests().empty());
}

TEST(AuthStatus, NothingHeldAtStart) {
  Rig rig;
  auto st = rig.Call("GET", "/api/auth/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.raw, "{\"active\":false}\n");
}

TEST(ActiveCompany, ResolveRequestRUC) {
  Rig rig;
  struct Case {
    const char* name;
    bool active;
    std::string given;
    std::string ruc, business;
    bool found;
  };
  // A given RUC counts only when it has eleven digits after trimming; anything else falls back to
  // the active company. The business name is filled in only when the result is the active
  // company's RUC, so 20111111111 comes back without a name.
  const std::vector<Case> cases = {
      {"nothing", false, "", "", "", false},
      {"explicit without active", false, "20111111111", "20111111111", "", true},
      {"explicit other than active", true, " 20111111111 ", "20111111111", "", true},
      {"explicit equal to active", true, kRUC_A, kRUC_A, "Andina SAC", true},
      {"other length falls back", true, "2011", kRUC_A, "Andina SAC", true},
      {"eleven non-digits fall back", true, "2011111111X", kRUC_A, "Andina SAC", true},
      {"eleven non-digits without active", false, "ABCDEFGHIJK", "", "", false},
      {"empty with active", true, "", kRUC_A, "Andina SAC", true},
  };
  for (const auto& c : cases) {
    if (c.active) {
      // RUC and name are passed with blanks around them while the expected values have none, so
      // trimming on activation is tested as well.
      rig.server->Workspace().activateCompanySession(7, std::string(" ") + kRUC_A, " Andina SAC ");
    } else {
      // The rig is shared by all the cases, so the company left by an earlier case has to be
      // cleared for those that want none.
      rig.server->clearActiveCompanySession();
    }
    auto got = rig.server->resolveRequestRUC(c.given);
    EXPECT_EQ(got.RUC, c.ruc) << c.name;
    EXPECT_EQ(got.BusinessName, c.business) << c.name;
    EXPECT_EQ(got.Found, c.found) << c.name;
  }
}

TEST(ActiveCompany, VersionGrowsByOneOnEveryChange) {
  Rig rig;
  EXPECT_EQ(rig.Active().first.Version, 0u);
  EXPECT_FALSE(rig.Active().second);
  // The new state is returned by the call itself, so a caller gets the version its own change
  // produced.
  EXPECT_EQ(rig.server->Workspace().activateCompanySession(3, kRUC_A, "A").Version, 1u);
  EXPECT_TRUE(rig.Active().second);
  rig.server->clearActiveCompanySession();
  // Clearing counts as a change as well: 0 at the start, 1 after the activation, 2 now.
  EXPECT_EQ(rig.Active().first.Version, 2u);
  EXPECT_FALSE(rig.Active().second);
  // A reset refused by a running batch leaves the proposals alone.
  rig.server->Workspace().BindProposal("RVIE", proposalBinding{kRUC_A, "202507", "T", "", ""});
  engine::EngineTestPeer::SetProcessing(*rig.engine, true);
  auto st = rig.server->resetCompanySession();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no se puede reiniciar la sesión durante una descarga");
  EXPECT_TRUE(rig.server->Workspace().Proposal("RVIE"));
  engine::EngineTestPeer::SetProcessing(*rig.engine, false);
  // The same call with the engine idle. Together with the refusal above it shows that the proposal
  // was kept because of the batch and not because a reset never clears it.
  EXPECT_TRUE(rig.server->resetCompanySession());
  EXPECT_FALSE(rig.server->Workspace().Proposal("RVIE"));
}

// Selections and a deletion racing on real threads: whatever the order, a
// deleted company is never left as the active one, and the active company
// and the token service's identity name the same RUC.
TEST(ActiveCompany, ConcurrentSwitchesAndDeletion) {
  Rig rig;
  const auto a = rig.AddCompany(kRUC_A, "Andina");
  const auto b = rig.AddCompany(kRUC_B, "Boreal");
  // A starting gate: the threads spin until it opens, so they begin close together instead of in
  // the order they were created.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 8; ++i) {
        // The sum of i and t makes neighbouring threads ask for different companies: at i = 0
        // thread 0 asks for b and thread 1 for a, and they swap at each step.
        auto r = rig.Post("/api/companies/select", {{"id", (i + t) % 2 ? a : b}});
        // 404 is right for a selection of the first company that comes after its deletion; any
        // other status means that the race was visible to the caller.
        EXPECT_TRUE(r.status == 200 || r.status == 404) << r.raw;
      }
    });
  }
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    EXPECT_EQ(rig.Post("/api/companies/delete", {{"id", a}}).status, 200);
  });
  go = true;
  // All threads are joined before the state is read, so the checks below see the final result and
  // not a passing one.
  for (auto& th : threads) th.join();

  auto [snap, active] = rig.Active();
  EXPECT_NE(snap.CompanyID, a);
  // Having no active company is also a valid end, when the deletion clears the workspace after the
  // last selection of b.
  if (active) {
    EXPECT_EQ(snap.CompanyID, b);
    EXPECT_EQ(rig.tokens->GetCredentials().RUC, kRUC_B);
  }
  // Makes sure that no late selection wrote the deleted row back.
  EXPECT_EQ(rig.Scalar("SELECT count(*) FROM companies WHERE id = " + std::to_string(a)), "0");
}

}  // namespace
}  // namespace qv::company
