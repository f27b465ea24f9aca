// The workspace endpoints through the route table and session guard, and
// the push scheduling and sync against a fake central server.

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "accountstate/http/account_routes.h"
#include "api/workspace_sync.h"
#include "central/central_client.h"
#include "central/sync_reports.h"
#include "company/workspace_snapshots.h"
#include "fakes/central_fake.h"
#include "support/api_test_rig.h"
#include "workspace/state/push_scheduler.h"

namespace qv::accountstate {

using workspace::WorkspacePushScheduler;

namespace {

using base::Json;
using namespace std::chrono_literals;
using api::testrig::Answer;
using api::testrig::Rig;
using fakes::CentralFake;

// Written in the normal form of account names, trimmed and in small letters, since the tests
// compare answers with it directly.
constexpr const char* kAcct = "ana@estudio.pe";
constexpr const char* kToken = "tok-ana-1";

// Derives the bundle key with libsodium's lowest cost settings, which keeps the tests quick. The
// same account and password give the same key again, so a test can open with a new call what an
// earlier one sealed.
std::shared_ptr<const company::BundleKey> fastKey(std::string_view account, std::string_view password = "clave") {
  return company::BundleKey::Derive(account, password, {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN})
      .value();
}

// Joins a fake central server to a server rig that is configured to talk to it. Nobody is signed
// in at the start, so a test runs as the guest until it calls signIn.
class WorkspaceAPI : public ::testing::Test {
 protected:
  WorkspaceAPI() : rig(api::testrig::RigOptions{false}) {
    // The address is given with a closing slash, so the exchanges below also cover that form.
    EXPECT_TRUE(rig.accounts->ConfigureServer(central.URL() + "/"));
  }
  ~WorkspaceAPI() override {
    // Pending pushes go out now and every task ends before the store closes.
    rig.server->clearTimersAndBootSync();
    // Tasks still use the store and the fake server, so they must be over before the members are
    // destroyed.
    EXPECT_TRUE(scheduler()->WaitIdle(20s));
    // The keyring is shared by the whole process; a key left in it would reach the next test.
    company::ForgetBundleKey(kAcct);
  }

  // An empty token gives a session that is signed in but has no access token, which one test
  // needs.
  void signIn(std::string token = kToken) {
    rig.accounts->StartSession(accountstate::SignedInAccount{kAcct, std::move(token), ""});
  }
  std::shared_ptr<WorkspacePushScheduler> scheduler() { return rig.server->SyncScheduler(); }
  // The workspace the fake central server holds for the account.
  Json pushed() {
    // A null Json means that the fake holds nothing for the account, for example because the push
    // was refused.
    auto ws = central.Workspace(kAcct);
    return ws ? Json::parse(*ws) : Json();
  }
  std::string companyOf(const std::string& ruc, const char* column) {
    return rig.Scalar(std::string("SELECT ") + column + " FROM companies WHERE ruc = '" + ruc + "'");
  }

  // Declared before rig so that it is built first, when the constructor needs its URL, and
  // destroyed last, after the server that calls it.
  CentralFake central;
  Rig rig;
};

// ---------------------------------------------------------------------------
// Snapshots and views

TEST_F(WorkspaceAPI, Snapshots) {
  // Asking for one module answers found and snapshot; the next call, without a module, answers the
  // list form with its own members.
  Answer a = rig.Call("GET", "/api/workspace/snapshots?ruc=20100047218&period=202507&module=KARDEX");
  EXPECT_EQ(a.status, 200);
  // The whole text is compared, which also fixes the order of the members and the closing line
  // break.
  EXPECT_EQ(a.raw, "{\"found\":false,\"snapshot\":null,\"success\":true}\n");
  a = rig.Call("GET", "/api/workspace/snapshots?ruc=20100047218&period=202507");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body["snapshots"].is_null());
  EXPECT_EQ(a.body["account_username"], "guest");
  EXPECT_EQ(a.body["is_local_desktop"], true);

  // Without module_key the body is well formed and the save refuses it; with a number in its place
  // the reader refuses it first, under the "JSON inválido" prefix.
  a = rig.Post("/api/workspace/snapshots", Json{{"ruc", "20100047218"}, {"payload", 1}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "module_key requerido");
  a = rig.Call("POST", "/api/workspace/snapshots", R"({"module_key": 5})");
  EXPECT_EQ(a.body["error"], "JSON inválido: \"module_key\" debe ser texto");
  a = rig.Call("PUT", "/api/workspace/snapshots");
  EXPECT_EQ(a.status, 405);

  // The RUC of the active company when neither body nor query give one.
  const auto id = rig.AddCompany("20100047218", "ALFA SAC");
  rig.server->Workspace().activateCompanySession(id, "20100047218", "ALFA SAC");
  // The body gives neither RUC nor period: the first comes from the active company, the second
  // from the query. The period is echoed as sent, "2025-07", yet the reads below find the snapshot
  // under 202507.
  a = rig.Post("/api/workspace/snapshots?period=2025-07",
               Json{{"module_key", " kardex "}, {"payload", {{"filas", {1, 2}}, {"html", "<b>&</b>"}}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.raw,
            "{\"account_username\":\"guest\",\"module_key\":\"KARDEX\",\"period\":\"2025-07\",\"ruc\":\"20100047218\","
            "\"source_device\":\"desktop\",\"success\":true}\n");
  // Guests keep their snapshots locally: nothing is armed.
  EXPECT_FALSE(scheduler()->Pending("guest"));

  a = rig.Call("GET", "/api/workspace/snapshots?period=202507&module=KARDEX");
  ASSERT_EQ(a.body["found"], true);
  EXPECT_EQ(a.body["snapshot"]["payload"], (Json{{"filas", {1, 2}}, {"html", "<b>&</b>"}}));
  EXPECT_NE(a.raw.find("\\u003cb\\u003e\\u0026"), std::string::npos);
  a = rig.Call("GET", "/api/workspace/snapshots?period=202507");
  ASSERT_EQ(a.body["snapshots"].size(), 1u);
  EXPECT_EQ(a.body["ruc"], "20100047218");

  // A body one byte over 8 MiB.
  std::string big = R"({"module_key":"K","payload":")";
  // The opening text is 29 bytes and 2 more close it, so 8388609 - 29 - 2 = 8388578 letters are
  // added, which makes the body exactly one byte longer than 8 MiB.
  big.append((8u << 20) + 1 - big.size() - 2, 'x');
  big += "\"}";
  ASSERT_EQ(big.size(), (8u << 20) + 1);
  // The text is valid JSON, so only its size can cause this error.
  EXPECT_EQ(rig.Call("POST", "/api/workspace/snapshots", big).body["error"], "JSON inválido");
}

TEST_F(WorkspaceAPI, Views) {
  Answer a = rig.Call("GET", "/api/workspace/views?module=rce");
  // With nothing saved the views are an empty array, unlike the snapshots' null, and the module is
  // answered in capitals.
  EXPECT_EQ(a.raw, "{\"account_username\":\"guest\",\"module_key\":\"RCE\",\"success\":true,\"views\":[]}\n");
  // The body has no module_key, so the query's module is used, and its id has blanks on both sides
  // to show where they are kept and where they are removed.
  a = rig.Post("/api/workspace/views?module=rce", Json{{"view_id", " v1 "}, {"config", {{"cols", 3}}}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["module_key"], "RCE");
  EXPECT_EQ(a.body["view_id"], " v1 ");
  // This body has neither a module nor a view id, and the query gives no module to fall back on.
  a = rig.Post("/api/workspace/views", Json{{"view_name", "sin id"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "Indique el módulo y el identificador de la vista que desea guardar");

  a = rig.Call("GET", "/api/workspace/views");
  ASSERT_EQ(a.body["views"].size(), 1u);
  // Saved without a name, the view takes its trimmed id as one.
  EXPECT_EQ(a.body["views"][0]["view_name"], "v1");
  EXPECT_EQ(a.body["views"][0]["config"], (Json{{"cols", 3}}));

  a = rig.Call("DELETE", "/api/workspace/views?module=RCE");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "module y view_id son requeridos");
  // An id that was never saved still answers success.
  EXPECT_EQ(rig.Call("DELETE", "/api/workspace/views?module=RCE&view_id=nada").raw, "{\"success\":true}\n");
  // The view was listed under RCE; small letters in the query must reach it too, as the empty list
  // on the next line confirms.
  EXPECT_EQ(rig.Call("DELETE", "/api/workspace/views?module=rce&view_id=v1").status, 200);
  EXPECT_TRUE(rig.Call("GET", "/api/workspace/views").body["views"].empty());
  EXPECT_EQ(rig.Call("PATCH", "/api/workspace/views").status, 405);
}

// ---------------------------------------------------------------------------
// Push scheduling

TEST_F(WorkspaceAPI, BurstOfChangesGivesOnePushAfterTheLast) {
  signIn();
  rig.AddCompany("20100047218", "ALFA SAC", true, kAcct);
  auto s = scheduler();
  // A company save (short delay) followed by other changes: each re-arms
  // and the last delay counts.
  rig.server->syncAccountWorkspaceWithDelay(kAcct, 20ms);
  // The three calls name the same account in three ways: as it is, as the current account and with
  // blanks and capitals. They must share one timer, or more than one push would start.
  rig.server->syncAccountWorkspaceWithDelay("", 150ms);
  // Taken before the last call, so the time measured can't come out shorter than its delay. A push
  // sent by the 20 ms or 150 ms timer would show as less than 300 ms.
  const auto last = std::chrono::steady_clock::now();
  rig.server->syncAccountWorkspaceWithDelay(" Ana@Estudio.PE ", 300ms);
  EXPECT_TRUE(s->Pending(kAcct));
  ASSERT_TRUE(s->WaitIdle(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - last, 300ms);
  // Started counts pushes begun on this side and the fake counts those that arrived; both must be
  // one.
  EXPECT_EQ(s->Started(), 1u);
  ASSERT_EQ(central.Count(CentralFake::kPush), 1u);
  const auto req = central.Received(CentralFake::kPush).at(0);
  const Json body = Json::parse(req.body);
  EXPECT_EQ(body["account_username"], kAcct);
  EXPECT_EQ(body["token"], kToken);
  EXPECT_EQ(body["workspace"]["companies"][0]["ruc"], "20100047218");
  // No key held: the secrets stay home.
  EXPECT_EQ(req.body.find("clave-sol-"), std::string::npos);
  // The company itself is sent, but the member for its password is left out altogether, not sent
  // empty.
  EXPECT_FALSE(body["workspace"]["companies"][0].contains("clave_sol"));
  EXPECT_TRUE(s->Status(kAcct).lastPushOK);
}

TEST_F(WorkspaceAPI, AccountsThatAreNeverPushed) {
  auto s = scheduler();
  // Nobody signed in: the current account is the guest.
  rig.server->syncAccountWorkspaceWithDelay("", 1ms);
  for (const char* name : {"admin", " ADMIN ", "default", "guest", "GUEST:abc123", ""}) {
    // The delay is 1 ms so that a push armed by mistake would start almost at once. The names
    // include variants with blanks, capitals and a suffix after "guest:".
    rig.server->syncAccountWorkspaceWithDelay(name, 1ms);
  }
  EXPECT_EQ(s->Started(), 0u);
  // Nothing pending means that the zero above is not just a timer that has yet to fire.
  for (const char* name : {"admin", "default", "guest", "guest:abc123", ""}) EXPECT_FALSE(s->Pending(name));
  // A snapshot saved by a guest module is kept but not pushed.
  rig.server->saveAccountSnapshot(nullptr, "20100047218", "202507", "LIBRO_DIARIO", Json{{"x", 1}});
  // The snapshot was stored under the guest account, so it was the push that was left out and not
  // the save.
  EXPECT_EQ(rig.Scalar("SELECT account_username FROM workspace_module_snapshots"), "guest");
  EXPECT_EQ(s->Started(), 0u);

  // Signed in without an access token: the configured server gets the
  // push with an empty token and decides.
  signIn("");
  // Same call as at the start of the test; only the session differs, and now a push does start.
  rig.server->syncAccountWorkspaceWithDelay("", 1ms);
  ASSERT_TRUE(s->WaitIdle(10s));
  EXPECT_EQ(s->Started(), 1u);
  ASSERT_EQ(central.Count(CentralFake::kPush), 1u);
  EXPECT_EQ(Json::parse(central.Received(CentralFake::kPush)[0].body)["token"], "");
  EXPECT_EQ(s->Status(kAcct).lastError, "");
}

TEST_F(WorkspaceAPI, PushArmedBeforeSignOutIsSentWithItsKey) {
  // The fake refuses a push without this token. The push leaves after the session has ended, so it
  // can only be accepted if it carries the token from when it was armed.
  central.RequireToken(kToken);
  signIn();
  rig.accounts->SetClientIP("203.0.113.7");
  // The key must be held before the snapshot arms the push, as it is removed again before the push
  // is sent.
  company::DefaultBundleKeyring().Put(fastKey(kAcct));
  rig.AddCompany("20100047218", "ALFA SAC", true, kAcct);
  const auto id = std::stoll(rig.Scalar("SELECT id FROM companies"));
  rig.server->Workspace().activateCompanySession(id, "20100047218", "ALFA SAC");
  // The RUC is left empty and the module is in small letters: the push must show the active
  // company's RUC and KARDEX.
  rig.server->saveAccountSnapshot(nullptr, "", "202507", "kardex", Json{{"total", 10}});
  auto s = scheduler();
  ASSERT_TRUE(s->Pending(kAcct));

  // Sign-out as the session endpoint does it: the account state and the
  // key go first, then the timers.
  rig.accounts->EndSession();
  company::ForgetBundleKey(kAcct);
  rig.server->clearTimersAndBootSync();
  // Clearing the timers sends what was waiting instead of dropping it, so nothing is pending and
  // one push arrives below.
  EXPECT_FALSE(s->Pending(kAcct));
  ASSERT_TRUE(s->WaitIdle(10s));

  ASSERT_EQ(central.Count(CentralFake::kPush), 1u);
  const auto req = central.Received(CentralFake::kPush).at(0);
  EXPECT_EQ(req.Header("X-Quorvane-Client-IP"), "203.0.113.7");
  const Json ws = pushed();
  // Must stop the test when it fails, since the lines below index into the workspace.
  ASSERT_FALSE(ws.is_null()) << "the push was refused";
  EXPECT_EQ(ws["snapshots"][0]["module_key"], "KARDEX");
  EXPECT_EQ(ws["snapshots"][0]["ruc"], "20100047218");
  const std::string sealed = ws["companies"][0]["clave_sol"];
  // The password must not appear in clear anywhere in the body, and the sealed one must open with
  // a key derived anew from the same password.
  EXPECT_EQ(req.body.find("clave-sol-20100047218"), std::string::npos);
  EXPECT_EQ(fastKey(kAcct)->OpenSecret("20100047218", "clave_sol", sealed).value(), "clave-sol-20100047218");
}

// ---------------------------------------------------------------------------
// Pull and sync now

// A bundle as another machine of the account would push it, its company
// last changed at updated.
std::string remoteBundle(const std::string& ruc, const std::string& name,
                         const std::string& updated = "2026-01-01T00:00:00Z") {
  company::AccountWorkspaceBundle b;
  b.AccountUsername = kAcct;
  b.Authoritative = true;
  company::CloudCompanyRecord c;
  c.RUC = ruc;
  c.BusinessName = name;
  c.Ejercicio = 2025;
  c.UpdatedAt = updated;
  auto key = fastKey(kAcct);
  // The value is sealed for this RUC and this column name; opening it takes the same two, so a
  // bundle with another RUC needs its own sealing.
  c.SOLPassword = key->SealSecret(ruc, "clave_sol", "sol-remota").value();
  b.Companies.push_back(c);
  // The bundle carries the seal of the key that closed its passwords. A test that expects the
  // password to arrive puts the same fastKey in the keyring first.
  b.Seal = key->Seal();
  b.SyncedAt = "2026-01-01T00:00:00Z";
  return b.ToJSON().dump();
}

TEST_F(WorkspaceAPI, SyncNow) {
  Answer a = rig.Call("POST", "/api/workspace/sync");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["code"], "GUEST_SYNC_REQUIRES_ACCOUNT");
  // The refusal must come before any exchange, so neither a pull nor a push may have reached the
  // fake.
  EXPECT_EQ(central.Count(CentralFake::kPull) + central.Count(CentralFake::kPush), 0u);
  EXPECT_EQ(rig.Call("GET", "/api/workspace/sync").status, 405);

  signIn();
  company::DefaultBundleKeyring().Put(fastKey(kAcct));
  // Each side starts with a company the other lacks, so the result shows a merge in both
  // directions and not one side replacing the other.
  rig.AddCompany("20100047218", "LOCAL SAC", true, kAcct);
  central.SetWorkspace(kAcct, remoteBundle("20555555551", "REMOTA SAC"));
  a = rig.Call("POST", "/api/workspace/sync");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["pulled_from_vps"], true);
  EXPECT_EQ(a.body["pushed_to_vps"], true);
  // One local and one pulled company: the count is taken after the merge.
  EXPECT_EQ(a.body["companies_count"], 2);
  EXPECT_EQ(a.body["account_username"], kAcct);
  EXPECT_FALSE(a.body.contains("vps_error"));
  EXPECT_EQ(a.body["message"], "Espacio de trabajo sincronizado con el servidor central.");
  EXPECT_EQ(a.body["synced_at"].get<std::string>().size(), 20u);
  // The company is read through a context that carries the account it belongs to.
  auto got = rig.store->GetByRUC(company::WithAccount(base::Context::Background(), kAcct), "20555555551").value();
  EXPECT_EQ(got.BusinessName, "REMOTA SAC");
  // The readable password shows that the sealed one was opened with the key from the keyring while
  // merging.
  EXPECT_EQ(got.SOLPassword, "sol-remota");
  // What went back up carries both companies.
  EXPECT_EQ(pushed()["companies"].size(), 2u);
}

// A pull that failed or was refused is not followed by a push: the central
// copy is never replaced by a workspace that could not read it.
TEST_F(WorkspaceAPI, SyncNowWithABrokenCentralServerKeepsLocalDataAndPushesNothing) {
  signIn();
  rig.AddCompany("20100047218", "LOCAL SAC", true, kAcct);
  // Each case sets the fake up for one kind of broken answer and names a part of the error that
  // must reach the page. The functions refer to the fixture's members and run one at a time in the
  // loop.
  struct Case {
    const char* name;
    std::function<void()> program;
    const char* error_part;
  } cases[] = {
      {"down", [&] { central.SetStatus(CentralFake::kPull, 503); }, "503"},
      {"oversized pull", [&] { central.SetOversizedPull(5u << 20); }, ""},
      {"not JSON", [&] { central.SetRawBody(CentralFake::kPull, "<html>"); }, ""},
      {"bundle of the wrong form", [&] { central.SetWorkspace(kAcct, R"({"companies":[{"ruc":123}]})"); },
       "\"companies[0].ruc\" debe ser texto"},
      {"bundle of another account",
       [&] { central.SetWorkspace(kAcct, R"({"account_username":"otro@estudio.pe","companies":[]})"); }, "otra cuenta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case set up, so that a 503 or an odd body does not carry over into
    // the next one.
    central.Reset();
    c.program();
    Answer a = rig.Call("POST", "/api/workspace/sync");
    // A failure of the central server is still a 200 here; vps_error and the message are what tell
    // it apart.
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body["pulled_from_vps"], false);
    EXPECT_EQ(a.body["pushed_to_vps"], false);
    EXPECT_EQ(central.Count(CentralFake::kPush), 0u);
    // The one company is the local one, still counted although nothing was exchanged.
    EXPECT_EQ(a.body["companies_count"], 1);
    ASSERT_TRUE(a.body.contains("vps_error"));
    EXPECT_NE(a.body["vps_error"].get<std::string>().find(c.error_part), std::string::npos) << a.body["vps_error"];
    EXPECT_TRUE(a.body["message"].get<std::string>().starts_with("El servidor central no completó la sincronización"))
        << a.body["message"];
    // group_concat joins the names of all rows, so a company merged in part from a bad bundle
    // would show up next to LOCAL SAC.
    EXPECT_EQ(rig.Scalar("SELECT group_concat(business_name) FROM companies"), "LOCAL SAC");
    EXPECT_FALSE(scheduler()->Status(kAcct).lastPullOK);
  }
}

// The password another device saved later for the company open here is the
// one the token service signs in with after the sync.
TEST_F(WorkspaceAPI, CredentialsThatArriveForTheActiveCompanyReachTheTokenService) {
  signIn();
  company::DefaultBundleKeyring().Put(fastKey(kAcct));
  const auto id = rig.AddCompany("20555555551", "ANDINA SAC", true, kAcct);
  const auto actx = company::WithAccount(base::Context::Background(), kAcct);
  // Puts the token service in the state of an open company, with the password stored locally. The
  // next line makes sure of it, so the later change can only come from the sync.
  rig.tokens->SetCredentials(rig.store->Credentials(actx, id).value().Credentials);
  ASSERT_EQ(rig.tokens->GetCredentials().ClaveSOL, "clave-sol-20555555551");

  // The date lies far ahead so that the remote record is newer than the local one just added, and
  // its password wins.
  central.SetWorkspace(kAcct, remoteBundle("20555555551", "ANDINA SAC", "2099-01-01T00:00:00Z"));
  Answer a = rig.Call("POST", "/api/workspace/sync");
  ASSERT_EQ(a.body["pulled_from_vps"], true) << a.raw;
  EXPECT_EQ(rig.tokens->GetCredentials().ClaveSOL, "sol-remota");
  EXPECT_EQ(rig.tokens->GetCredentials().RUC, "20555555551");
}

// The sign-in's sync keeps its report until the page takes it, once; a
// manual sync answers what a background one kept.
TEST_F(WorkspaceAPI, SignInSyncReportIsKeptForThePageOnce) {
  signIn();
  company::DefaultBundleKeyring().Put(fastKey(kAcct));
  // Nothing has been synced yet, so there is no report to take.
  EXPECT_TRUE(rig.Call("GET", "/api/workspace/sync/report").body["report"].is_null());
  central.SetWorkspace(kAcct, remoteBundle("20555555551", "REMOTA SAC"));
  // This is the pull that keeps a report marked as the sign-in's; the page did not ask for it
  // through the sync endpoint.
  ASSERT_TRUE(rig.server->pullAccountWorkspaceFromVPS(base::Context::Background(), kAcct));
  Answer a = rig.Call("GET", "/api/workspace/sync/report");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Refers into a.body, so it must not be read after a is assigned again further down.
  const Json& rep = a.body["report"];
  ASSERT_TRUE(rep.is_object()) << a.raw;
  EXPECT_EQ(rep["sign_in"], true);
  EXPECT_EQ(rep["pulled_from_vps"], true);
  EXPECT_EQ(rep["message"], "Espacio de trabajo sincronizado con el servidor central.");
  // All six lists are there as empty arrays even when the sync had nothing to tell.
  for (const char* key : {"replaced_fields", "credentials_unreadable", "companies_removed", "companies_restored",
                          "deletions_deferred", "records_replaced"}) {
    EXPECT_TRUE(rep[key].is_array() && rep[key].empty()) << key;
  }
  // The first request took the report, so the second finds none.
  EXPECT_TRUE(rig.Call("GET", "/api/workspace/sync/report").body["report"].is_null());

  // A background sync's report with something in it joins the next manual
  // sync's answer and is not shown again.
  central::DefaultSyncReports().Keep(scheduler(), kAcct,
                                     R"({"companies_removed":[{"ruc":"20100047218","razon_social":"ALFA SAC",)"
                                     R"("reason":"se eliminó en otro equipo"}]})");
  // The manual sync has nothing of its own to say about ALFA SAC: the removal and its sentence
  // come from the report kept just above.
  a = rig.Call("POST", "/api/workspace/sync");
  ASSERT_EQ(a.body["companies_removed"].size(), 1u) << a.raw;
  EXPECT_NE(
      a.body["message"].get<std::string>().find("Se quitó ALFA SAC (RUC 20100047218): se eliminó en otro equipo."),
      std::string::npos)
      << a.raw;
  EXPECT_TRUE(rig.Call("GET", "/api/workspace/sync/report").body["report"].is_null());
}

TEST_F(WorkspaceAPI, SlowPullEndsWithItsBudget) {
  signIn();
  central.SetWorkspace(kAcct, remoteBundle("20555555551", "REMOTA SAC"));
  // The three times belong together: the server answers after 3 s, the budget is 200 ms and the
  // limit checked is 2 s. Ending below 2 s proves that the budget stopped the pull and not the
  // late answer.
  central.SetDelay(CentralFake::kPull, 3s);
  auto [ctx, cancel] = base::Context::Background().WithTimeout(200ms);
  const auto start = std::chrono::steady_clock::now();
  // An empty account name pulls for the account signed in.
  auto st = rig.server->pullAccountWorkspaceFromVPS(ctx, "");
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(st);
  // A pull cut short must merge nothing and must leave its error in the scheduler's status.
  EXPECT_EQ(rig.Scalar("SELECT COUNT(*) FROM companies"), "0");
  EXPECT_NE(scheduler()->Status(kAcct).lastError, "");

  // Once the server answers in time the pull merges.
  central.SetDelay(CentralFake::kPull, 0ms);
  ASSERT_TRUE(rig.server->pullAccountWorkspaceFromVPS(base::Context::Background(), kAcct));
  EXPECT_EQ(rig.Scalar("SELECT business_name FROM companies"), "REMOTA SAC");
  // Another account's name never pulls with this account's token.
  ASSERT_TRUE(rig.server->pullAccountWorkspaceFromVPS(base::Context::Background(), "otro@estudio.pe"));
  // The two are the pull that ran out of time and the one that succeeded. The call for the other
  // account returned success without reaching the server.
  EXPECT_EQ(central.Count(CentralFake::kPull), 2u);
}

// The report's sentences read as written Spanish whatever the reasons look
// like: no doubled full stop, no capital after a colon (a name's capitals
// stay), and no sentence twice.
TEST(SyncNotesText, ReadAsSentences) {
  // Each report is run through SyncNotes alone and compared in full, with the leading blank that
  // lets it follow another sentence.
  struct Case {
    const char* name;
    const char* report;
    const char* want;
  };
  const Case cases[] = {
      {"removed, the reason a sentence",
       R"({"companies_removed":[{"ruc":"20100047218","razon_social":"ALFA SAC","reason":"Se eliminó en otro equipo de la cuenta y no tenía trabajo posterior a la eliminación en este equipo."}]})",
       " Se quitó ALFA SAC (RUC 20100047218): se eliminó en otro equipo de la cuenta y no tenía trabajo posterior a la "
       "eliminación en este equipo."},
      {"removed after the batch, the reason a clause",
       R"({"companies_removed":[{"ruc":"20100047218","razon_social":"ALFA SAC","reason":"se eliminó en otro equipo y se quitó al terminar la descarga en curso"}]})",
       " Se quitó ALFA SAC (RUC 20100047218): se eliminó en otro equipo y se quitó al terminar la descarga en curso."},
      {"kept",
       R"({"companies_restored":[{"ruc":"20100047218","razon_social":"ALFA SAC","reason":"Se eliminó en este equipo, pero en otro equipo de la cuenta se registró trabajo posterior a la eliminación (KARDEX 202507); se conservó con todos sus datos."}]})",
       " Se conservó ALFA SAC (RUC 20100047218): se eliminó en este equipo, pero en otro equipo de la cuenta se "
       "registró "
       "trabajo posterior a la eliminación (KARDEX 202507); se conservó con todos sus datos."},
      {"waiting",
       R"({"deletions_deferred":[{"ruc":"20100047218","razon_social":"ALFA SAC","reason":"Se eliminó en otro equipo de la cuenta; se quitará de este equipo cuando termine o se cancele la descarga en curso."}]})",
       " ALFA SAC (RUC 20100047218) sigue en este equipo: se eliminó en otro equipo de la cuenta; se quitará de este "
       "equipo cuando termine o se cancele la descarga en curso."},
      {"a name after the colon keeps its capitals",
       R"({"credentials_unreadable":[{"ruc":"20100047218","razon_social":"ALFA SAC","reason":"SOL sellada con otra clave.."}]})",
       " No se pudieron abrir en este equipo las credenciales SUNAT de ALFA SAC (RUC 20100047218): SOL sellada con "
       "otra "
       "clave."},
      {"replaced fields",
       R"({"replaced_fields":[{"ruc":"20100047218","razon_social":"ALFA SAC","field":"razon_social","field_label":"Razón social"},{"ruc":"20100047218","razon_social":"ALFA SAC","field":"whatsapp","field_label":"WhatsApp"}]})",
       " Un cambio posterior hecho en otro equipo reemplazó lo que usted editó aquí en ALFA SAC (RUC 20100047218): "
       "razón "
       "social, WhatsApp. Los valores reemplazados se muestran en el detalle de la sincronización."},
  };
  // The texts are also joined, so the checks after the loop cover the places where one note meets
  // the next.
  std::string all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = SyncNotes(base::ParseJSON(c.report).value());
    EXPECT_EQ(got, c.want);
    all += got;
  }
  // One reason in the cases ends in two stops, so this fails if closing stops are not all removed
  // before one is added.
  EXPECT_EQ(all.find(".."), std::string::npos) << all;
  for (std::size_t at = all.find(": "); at != std::string::npos; at = all.find(": ", at + 1)) {
    // Two characters are enough to tell the cases apart: "se" and the "SO" of SOL pass, while "Se"
    // would fail.
    const std::string next = all.substr(at + 2, 2);
    EXPECT_FALSE(std::isupper(static_cast<unsigned char>(next[0])) && std::islower(static_cast<unsigned char>(next[1])))
        << all.substr(at, 40);
  }
  std::vector<std::string> sentences;
  // Splits at each stop followed by a blank and steps over both. What follows the last such stop
  // is not collected, as no blank comes after it.
  for (std::size_t from = 0, end; (end = all.find(". ", from)) != std::string::npos; from = end + 2) {
    sentences.push_back(all.substr(from, end - from));
  }
  // adjacent_find sees only neighbours, so the sentences are sorted first to bring equal ones
  // together.
  std::sort(sentences.begin(), sentences.end());
  EXPECT_EQ(std::adjacent_find(sentences.begin(), sentences.end()), sentences.end());
}

}  // namespace
}  // namespace qv::accountstate
