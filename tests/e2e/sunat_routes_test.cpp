// Every route that reaches SUNAT (or the public data lookup service),
// called once on the executable started as `make run` starts it, with only
// the address settings pointing at loopback fakes: each row names the fakes
// that must have received its call. A client that start-up builds with an
// address of its own making (or none) fails its row here. Also the
// declaration check against SUNAT, as a user runs it, and the one sentence
// it answers when SUNAT cannot be reached.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/harness.h"
#include "fakes/fake_server.h"
#include "fakes/sire_fake.h"
#include "fakes/sol_fake.h"
#include "fakes/sunat_fake.h"
#include "net/hosts.h"
#include "support/wait.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using fakes::FakeResponse;
using fakes::FakeServer;

constexpr const char* kRUC = "20123456789";
constexpr const char* kPassword = "clave-sol-buena";
constexpr const char* kClientID = "cid-rutas-1";
constexpr const char* kPeriod = "202501";
// The month the declaration tests ask about: SetUp marks its sales as presented and its purchases
// as not, while kPeriod has neither register presented.
constexpr const char* kDeclared = "202510";

// Reads the bytes unchanged, in binary mode, because the file is a zip. A path that cannot be
// opened gives an empty string and no error, so a missing fixture shows up later as an empty
// archive.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every host of the table at `other`, as start-up reads the variables; the
// caller points the ones it models at their fakes.
std::map<std::string, std::string> everyHostAt(const std::string& other) {
  // Entries of the table that are not URLs are left unset, since an address would be no valid
  // value for them. The result is a plain map, so a caller replaces an entry by assigning to it
  // afterwards.
  std::map<std::string, std::string> env;
  for (const auto& e : net::kHostTable) {
    if (e.is_url) env[std::string(e.variable)] = other;
  }
  return env;
}

// Requests of a fake with this method (empty: any) whose path starts with
// prefix.
size_t countOf(const FakeServer& f, const std::string& method, const std::string& prefix) {
  // Counts from the fake's start, not since the last call, so a caller that wants to see one new
  // request compares two counts. The prefix "/" with an empty method takes in every request with
  // an ordinary path.
  size_t n = 0;
  for (const auto& r : f.Received()) n += (method.empty() || r.method == method) && r.path.starts_with(prefix);
  return n;
}

// The body both the fixture and the unreachable test post to save their company; its RUC, password
// and client id are the constants the SOL fake and the token check also use, so they must change
// together.
Json company() {
  return {{"ruc", kRUC},
          {"razon_social", "Comercial Andina SAC"},
          {"usuario_sol", "USUARIO1"},
          {"clave_sol", kPassword},
          {"client_id", kClientID},
          {"client_secret", "sec-rutas-1"},
          {"regimen", "RER"}};
}

// Starts one server against its own set of fakes for each test and saves one company in it,
// without selecting it. The fakes are declared before s_, so the server is destroyed first and
// never outlives the addresses it was given; keep that order when adding a fake.
class SunatRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    sunat_.AutoIssueTokens();
    // The validity client's own token.
    sunat_.security().Handle("POST", "/v1/clientesextranet/*", [](const fakes::FakeRequest&) {
      // Answers on a different path from the company's token, which lets the validity audit row
      // prove that this second token was requested.
      return FakeResponse{.body = R"({"access_token":"tok-validez","expires_in":3600})"};
    });
    sire_.EnableServices();
    // Both registers get the same two months and differ only in the declared one: for "140000" it
    // is "1", "Presentado", for "080000" it is "0", "No presentado". The code is wrapped in
    // std::string because comparing two char pointers would compare addresses, not text.
    for (const char* code : {"080000", "140000"}) {
      // Sales presented for the declared month, purchases not.
      sire_.SetPeriodRows(code, {{kPeriod, "0", "No presentado"},
                                 {kDeclared, std::string(code) == "140000" ? "1" : "0",
                                  std::string(code) == "140000" ? "Presentado" : "No presentado"}});
    }
    // Only the RVIE book is offered for export, so the proposal row has to ask for RVIE. The name
    // in t.files and the one given to SetArchive must match, or the ticket would point at a file
    // without content.
    fakes::FakeSIRE::Ticket t;
    t.number = "V1";
    t.period = kPeriod;
    t.bookCode = "140000";
    t.files = {{"V1.zip", "", ""}};
    sire_.ExpectProposalExport("RVIE", kPeriod, t);
    sire_.SetArchive("V1.zip", readFile(std::string(QV_SOURCE_DIR) + "/tests/fixtures/proposals/rvie_utf8.zip"));
    // The same month as the fee-receipt row's "2024-03", written here as month/year.
    sol_.SetMonth("RECIBIDOS", "03/2024", fakes::FakeSOL::Rows(2, "03/2024"));
    // The lookup knows no rate and the next fake fails with a 500, so neither supplies one; the
    // exchange rates row then expects a single request to have gone to both and to the web fake's
    // text file too.
    lookup_.Script("GET", "/v1/tipo-cambio-sunat", {FakeResponse{.body = "[]"}});
    tc_.Script("POST", "/cl-at-ittipcam/*", {FakeResponse{.status = 500, .body = "", .content_type = "text/html"}});

    // Fills in every address first and then overrides the modelled ones; the other way round would
    // wipe them out. A call to a host nobody models lands on other_, so the fake its row names
    // counts nothing and the row fails.
    auto env = everyHostAt(other_.URL());
    env["QUORVANE_SUNAT_SECURITY_URL"] = sunat_.SecurityURL();
    env["QUORVANE_SUNAT_API_URL"] = sunat_.APIURL();
    env["QUORVANE_SUNAT_SIRE_URL"] = sire_.URL();
    env["QUORVANE_SUNAT_WEB_URL"] = web_.URL();
    env["QUORVANE_SUNAT_DOWNLOAD_URL"] = download_.URL();
    env["QUORVANE_SUNAT_TC_URL"] = tc_.URL();
    env["QUORVANE_LOOKUP_URL"] = lookup_.URL();
    env["REFDATA_API_TOKEN"] = "token-refdata";
    // One SOL fake plays three hosts, each under its own name. The names end in .test, which
    // public DNS does not serve, so the resolve entries below are what lead them to the fake.
    env["QUORVANE_SUNAT_SOL_LOGIN_URL"] = sol_.BaseURL("api-seguridad.sunat.test");
    env["QUORVANE_SUNAT_SOL_MENU_URL"] = sol_.BaseURL("e-menu.sunat.test");
    env["QUORVANE_SUNAT_SOL_RXH_URL"] = sol_.BaseURL("ww1.sunat.test");
    env["QUORVANE_SOL_CLIENT_ID"] = "00000000-0000-4000-8000-000000000000";
    env["QUORVANE_SOL_STATE"] = "c3RhdGU=";
    // Joins the entries with commas, with none before the first: "a" and "b" become "a,b".
    std::string resolve;
    for (const auto& e : sol_.Resolve()) resolve += (resolve.empty() ? "" : ",") + e;
    env["QUORVANE_SOL_RESOLVE"] = resolve;
    s_ = std::make_unique<DesktopServer>(std::vector<std::string>{}, env);
    // A failed ASSERT here ends SetUp, and gtest then skips the test's body, so no test runs with
    // a missing server or an id_ of 0.
    ASSERT_GT(s_->port, 0) << s_->proc->Stderr();
    ASSERT_EQ(Body(s_->Get("/api/session"))["guest_mode"], true);  // the guest session
    auto saved = s_->Post("/api/companies", company().dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
    id_ = Body(saved)["id"].get<int64_t>();
  }

  fakes::SunatFake sunat_;
  fakes::FakeSIRE sire_;
  fakes::FakeSOL sol_{fakes::FakeSOL::Options{.ruc = kRUC, .password = kPassword}};
  FakeServer web_, download_, tc_, lookup_, other_;
  std::unique_ptr<DesktopServer> s_;
  int64_t id_ = 0;
};

TEST_F(SunatRoutes, EachRouteReachesItsFake) {
  // One expected call: the fake, the method (empty for any) and the start of the path, as countOf
  // takes them. The pointer refers to a fixture member and owns nothing.
  struct Reached {
    const FakeServer* fake;
    std::string method, prefix;
  };
  // One request to the server and all the calls it must cause; a null body is sent as empty text.
  struct Row {
    std::string name, method, target;
    Json body;
    std::vector<Reached> reached;
  };
  const Reached token{&sunat_.security(), "POST", "/v1/clientessol/"};
  const Reached sire{&sire_.Server(), "", "/v1/contribuyente/migeigv/"};
  // Vouchers and guides share one fake, so only the path prefix tells their calls apart.
  const Reached voucherAPI{&sunat_.api(), "GET", "/v1/contribuyente/consultacpe/comprobantes/"};
  const Reached guideAPI{&sunat_.api(), "GET", "/v1/contribuyente/gre/"};
  const Json voucher = {{"ruc", "20600000001"}, {"tipo", "01"},       {"serie", "F001"},     {"numero", "7"},
                        {"libro", "1"},         {"periodo", kPeriod}, {"empresa_ruc", kRUC}, {"fecha", "05/01/2025"}};
  const Json usd = {{"moneda", "USD"}, {"fecha", "15/02/2024"}, {"tipo_cambio", "3.80"}, {"importe_total", "380.00"}};
  // The rows run in this order on one server, so whatever earlier ones leave behind (the selected
  // company, its token, the downloaded proposal) is still there for later ones. Selecting the
  // company comes first; moving or inserting a row can change which calls the following ones make.
  const std::vector<Row> rows = {
      {"company selected", "POST", "/api/companies/select", {{"id", id_}}, {token}},
      {"company token", "POST", "/api/companies/token", {{"id", id_}}, {token}},
      {"sign-in with posted credentials",
       "POST",
       "/api/auth/token",
       {{"ruc", kRUC},
        {"usuarioSol", "USUARIO1"},
        {"claveSol", kPassword},
        {"clientId", kClientID},
        {"clientSecret", "sec-rutas-1"}},
       {token}},
      {"proposal", "POST", "/api/sire/proposal/download", {{"periodo", kPeriod}, {"libro", "RVIE"}}, {sire}},
      {"tickets", "GET", std::string("/api/sire/tickets?period=") + kPeriod, nullptr, {sire}},
      {"period status", "POST", "/api/sire/period-status", {{"period", kPeriod}}, {sire}},
      {"period state", "POST", "/api/sire/period-state", {{"book", "RCE"}, {"period", kPeriod}}, {sire}},
      // The company's token, still valid, serves the check: only SIRE is asked.
      {"declaration status",
       "POST",
       "/api/companies/declaration-status",
       {{"action", "verify_sunat"}, {"company_id", id_}, {"period", kDeclared}},
       {{&sire_.Server(), "GET", "/v1/contribuyente/migeigv/"}}},
      {"preliminaries", "GET", std::string("/api/sire/preliminaries?period=") + kPeriod, nullptr, {sire}},
      {"summary", "GET", std::string("/api/sire/summary?book=RVIE&period=") + kPeriod, nullptr, {sire}},
      {"stage 2 query",
       "POST",
       "/api/sire/stage2/operations",
       {{"action", "query_tc_summary_rce"}, {"period", kPeriod}},
       {sire}},
      {"post-adjustments", "GET", std::string("/api/sire/adjustments/manage?period=") + kPeriod, nullptr, {sire}},
      {"reports",
       "GET",
       std::string("/api/sire/reports?type=inconsistency_summary&period=") + kPeriod,
       nullptr,
       {sire}},
      {"voucher download", "POST", "/api/download/item", {{"comprobante", voucher}, {"tipo", "XML"}}, {voucherAPI}},
      {"fee-receipt search",
       "POST",
       "/api/rxh/search",
       {{"modo", "recibidos"}, {"periodo", "2024-03"}},
       {{&sol_.Server(), "", "/"}}},
      {"dispatch guides",
       "POST",
       "/api/gre/search",
       {{"modo", "AMBOS"}, {"fecha_inicio_str", "01/08/2025"}, {"fecha_fin_str", "05/08/2025"}},
       {guideAPI}},
      {"dispatch guide XML", "GET", "/api/gre/download-xml?codigo=20338570041-09-T002-12", nullptr, {guideAPI}},
      {"validity audit",
       "POST",
       "/api/sire/validate-cpe",
       {{"book", "RCE"}, {"items", Json::array({voucher})}},
       {{&sunat_.security(), "POST", "/v1/clientesextranet/"},
        {&sunat_.api(), "POST", "/v1/contribuyente/contribuyentes/"}}},
      {"RUC lookup", "GET", "/api/consulta-ruc?numero=20100000001", nullptr, {{&lookup_, "GET", "/"}}},
      {"document lookup", "GET", "/api/consulta/documento?numero=44556677", nullptr, {{&lookup_, "GET", "/"}}},
      {"exchange rates",
       "POST",
       "/api/sire/validate-tc",
       {{"book", "RCE"}, {"items", Json::array({usd})}},
       {{&lookup_, "GET", "/v1/tipo-cambio-sunat"},
        {&tc_, "POST", "/cl-at-ittipcam/"},
        {&web_, "GET", "/a/txt/tipoCambio.txt"}}},
      {"due-date calendar", "POST", "/api/tax-calendar/refresh", {{"year", 2025}}, {{&web_, "GET", "/orientacion/"}}},
      {"good-taxpayer register", "POST", "/api/buen-contribuyente/check", nullptr, {{&download_, "GET", "/"}}},
      {"SSCO list", "POST", "/api/sire/ssco/refresh", nullptr, {{&web_, "GET", "/padronesnotificaciones/"}}},
      {"proposal accepted",
       "POST",
       "/api/sire/proposal/accept",
       {{"book", "RVIE"}, {"period", kPeriod}, {"confirmation", std::string("ACEPTAR RVIE ") + kPeriod}},
       {sire}},
      {"RCE preliminary registered",
       "POST",
       "/api/sire/rce/register-preliminary",
       {{"period", kPeriod}, {"confirmation", std::string("REGISTRAR RCE ") + kPeriod}},
       {sire}},
      {"voucher batch",
       "POST",
       "/api/download/start",
       {{"comprobantes", Json::array({voucher})}, {"tipos", Json::array({"PDF"})}},
       {voucherAPI}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Earlier rows already left requests on the same fakes, so the counts are taken just before
    // the call: if SIRE has had 5 matching requests, this row needs a 6th.
    std::vector<size_t> before;
    for (const auto& r : row.reached) before.push_back(countOf(*r.fake, r.method, r.prefix));
    // Dumping a null Json would send the word null as the body.
    const std::string body = row.body.is_null() ? "" : row.body.dump();
    auto a = row.method == "GET" ? s_->Get(row.target) : s_->Post(row.target, body);
    // Any answer will do, an error status included: what a row checks is that its call arrived,
    // not that the route succeeded.
    EXPECT_NE(a.status, 0) << row.target;
    // Every listed call must arrive, each with its own wait of up to 10 seconds. A miss is
    // reported without stopping, so the remaining rows still run.
    for (size_t i = 0; i < row.reached.size(); ++i) {
      const auto& r = row.reached[i];
      // A batch asks SUNAT on its own threads, after its answer.
      EXPECT_TRUE(testsupport::Eventually([&] { return countOf(*r.fake, r.method, r.prefix) > before[i]; }, 10s))
          << row.target << " never reached " << r.method << " " << r.prefix << "; answer " << a.status << " " << a.body;
    }
  }
}

// The check of a month's declaration as the list's button asks for it:
// stored and answered with SUNAT's state of both registers.
TEST_F(SunatRoutes, DeclarationCheckedAtSunat) {
  // The company is named by its id alone; nothing in this test selects it first.
  auto a = s_->Post("/api/companies/declaration-status",
                    Json{{"action", "verify_sunat"}, {"company_id", id_}, {"period", kDeclared}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  const Json j = Body(a);
  EXPECT_EQ(j["verified"], 1);
  // The check went through for one company, yet the month does not count as declared: sales are
  // presented but purchases are not, and one register is not enough.
  EXPECT_EQ(j["presented_count"], 0);
  EXPECT_EQ(j["declarado"], false);
  EXPECT_EQ(j["detail"], "SUNAT SIRE — Ventas: Presentado · Compras: No presentado");
  // The token was asked for this company's own client id.
  EXPECT_GE(countOf(sunat_.security(), "POST", fakes::SunatFake::TokenPath(kClientID)), 1u);
  // Asks again through the company list, which shows the state was stored and not just returned by
  // the check.
  auto list = Body(s_->Get(std::string("/api/companies?period=") + kDeclared));
  ASSERT_EQ(list["empresas"].size(), 1u) << list.dump();
  EXPECT_NE(list["empresas"][0].dump().find("Ventas: Presentado · Compras: No presentado"), std::string::npos)
      << list.dump();
}

// SUNAT out of reach: one sentence for a person, without an address, the
// company's client id or a library's English words.
TEST(SunatUnreachable, DeclarationCheckAnswersOneSentence) {
  // Uses no fixture because no fake may answer: every address in the table goes to a loopback port
  // this test opens nothing on, so the server's connections are expected to fail.
  DesktopServer s({}, everyHostAt("http://127.0.0.1:9"));
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(Body(s.Get("/api/session"))["guest_mode"], true);
  auto saved = s.Post("/api/companies", company().dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto a = s.Post("/api/companies/declaration-status",
                  Json{{"company_id", Body(saved)["id"]}, {"period", kDeclared}}.dump());
  EXPECT_EQ(a.status, 502) << a.body;
  // An answer without the member gives empty text, which then fails the comparison below instead
  // of throwing.
  const std::string error = Body(a).value("error", "");
  EXPECT_EQ(error, "No se pudo conectar con SUNAT; intente nuevamente en unos minutos");
  // The exact sentence already excludes these; if it ever differs, this loop names which piece of
  // internal detail got into it. The search is case-sensitive, so "URL" does not match "url".
  for (const char* leak : {"http", "127.0.0.1", "/v1/", kClientID, "invalid", "URL", "Post"}) {
    EXPECT_EQ(error.find(leak), std::string::npos) << leak;
  }
}

}  // namespace
}  // namespace qv::e2e
