// POST /api/sire/validate-cpe through the route table, against a fake token
// and validity service on loopback.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cpe/client.h"
#include "fakes/fake_server.h"
#include "support/api_test_rig.h"
#include "validation/http/routes.h"

namespace qv::validation {
namespace {

using api::testrig::Rig;
using fakes::FakeRequest;
using fakes::FakeResponse;

constexpr char kRuc[] = "20100070970";

// Runs the route with a real cpe::Client whose token and validity addresses both point at one fake
// server. Each test picks the credentials through company() and the SUNAT answers through the
// voucher numbers of rows().
class ValidateCPE : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.Rebuild([this](api::ServerServices& svc) {
      svc.Shared.cpe =
          std::make_shared<cpe::Client>(cpe::ClientConfig{.security_url = fake_.URL(), .api_url = fake_.URL()});
    });
    fake_.Handle("POST", "/v1/clientesextranet/*", [](const FakeRequest& r) {
      if (r.Param("client_secret") == "rechazado")
        return FakeResponse{.status = 401, .body = R"({"error_description":"credenciales malas"})"};
      // The token carries the client id, so a later Authorization header shows which credential
      // pair was used.
      return FakeResponse{.body = R"({"access_token":"tok-)" + r.Param("client_id") + R"(","expires_in":3600})"};
    });
    // The voucher number picks the answer: 1 accepted, 2 annulled, 3 an HTML
    // error page, anything else no data.
    fake_.Handle("POST", "/v1/contribuyente/contribuyentes/*", [](const FakeRequest& r) {
      // A body that does not parse counts as an empty object, so its number is "" and it gets the
      // no-data answer.
      auto q = base::ParseJSON(r.body).value_or(base::Json::object());
      const std::string n = q.value("numero", "");
      // The state is the number 1 here and the text "2" below, so both forms have to be read.
      if (n == "1")
        return FakeResponse{.body = R"({"success":true,"data":{"estadoCp":1,"estadoRuc":"00","condDomiRuc":"00"}})"};
      if (n == "2") return FakeResponse{.body = R"({"success":true,"data":{"estadoCp":"2","estadoRuc":"00"}})"};
      if (n == "3") return FakeResponse{.status = 500, .body = "<html>error</html>", .content_type = "text/html"};
      return FakeResponse{.body = R"({"success":true,"message":"Operation Success","data":null})"};
    });
  }

  // Saves a company and selects it, so the latest call decides which one the route uses. With
  // general false, only the validity pair passed in is left.
  std::int64_t company(const std::string& cpeId, const std::string& cpeSecret, bool general = true) {
    company::Company c;
    c.RUC = kRuc;
    c.BusinessName = "EMPRESA <SAC>";
    c.SOLUsername = "USUARIO1";
    c.SOLPassword = "clave";
    c.ClientID = general ? "general" : "";
    c.ClientSecret = general ? "secreto-general" : "";
    c.CpeClientID = cpeId;
    c.CpeClientSecret = cpeSecret;
    auto id = rig_.store->Save(rig_.Guest(), c);
    EXPECT_TRUE(id);
    EXPECT_TRUE(rig_.store->Select(rig_.Guest(), *id));
    return *id;
  }

  // Numbers run from 1 to n, so rows(10) gets one accepted, one annulled, one HTML error and seven
  // no-data answers.
  static base::Json rows(int n) {
    base::Json items = base::Json::array();
    for (int i = 1; i <= n; ++i)
      items.push_back({{"tipo", "01"},
                       {"serie", "F001"},
                       {"numero", std::to_string(i)},
                       {"ruc", "20600000001"},
                       {"fecha", "2024-03-05"},
                       {"importe_total", "118.00"}});
    return items;
  }

  Rig rig_{api::testrig::RigOptions{.calendar = false}};
  fakes::FakeServer fake_;
};

TEST_F(ValidateCPE, RefusedBeforeTheBatch) {
  auto none = rig_.Post("/api/sire/validate-cpe", {{"items", rows(1)}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body["error"],
            "No hay una empresa activa seleccionada en el sistema. Seleccione o cree una empresa primero.");

  // The validity pair lacks its secret and there is no general pair, so neither is complete.
  company("cpe", "", false);
  auto noPair = rig_.Post("/api/sire/validate-cpe", {{"items", rows(1)}});
  EXPECT_EQ(noPair.status, 400);
  EXPECT_EQ(noPair.body["error"],
            "La empresa EMPRESA <SAC> (20100070970) no tiene credenciales de API SUNAT configuradas.\n\nRegístrelas en "
            "CONTROL ▸ Empresas (Client ID y Client Secret con permiso de Consulta Integrada).");
  // The raw text holds the escaped form, while the parsed body above compares equal to the plain
  // one.
  EXPECT_NE(noPair.raw.find("EMPRESA \\u003cSAC\\u003e"), std::string::npos);

  // The general pair is present too, and the fake would give it a token; the refusal shows that a
  // complete validity pair is used with no second try.
  company("cpe", "rechazado");
  auto refused = rig_.Post("/api/sire/validate-cpe", {{"items", rows(1)}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"],
            "Error de autenticación con SUNAT: SUNAT rechazó las credenciales de la empresa; verifique que estén "
            "habilitadas para Consulta de Comprobantes en SUNAT SOL");
  // "rechazado" is the client secret and must not appear in the answer. The "rechazó" of the
  // message does not match it.
  EXPECT_EQ(refused.raw.find("rechazado"), std::string::npos);

  // The company with the refused credentials is still selected, so the 200 shows that no token is
  // needed for an empty list.
  auto empty = rig_.Post("/api/sire/validate-cpe", {{"items", base::Json::array()}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body["message"], "No hay comprobantes para auditar");
  EXPECT_EQ(empty.body["report"]["book"], "RCE");
  EXPECT_EQ(empty.body["report"]["ruc_consultante"], "");

  // An item must be an object. Only the common prefix is checked, not the detail after it.
  auto bad = rig_.Call("POST", "/api/sire/validate-cpe", R"({"items": [1]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body["error"].get<std::string>().starts_with("Cuerpo de petición JSON no válido: "));
}

TEST_F(ValidateCPE, GeneralPairValidatesTenRows) {
  company("solo-id", "  ");  // an incomplete validity pair falls back to the general one
  // The blank book falls back to RCE, as the report shows.
  auto a = rig_.Post("/api/sire/validate-cpe", {{"book", ""}, {"items", rows(10)}});
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& rep = a.body["report"];
  EXPECT_EQ(rep["book"], "RCE");
  EXPECT_EQ(rep["ruc_consultante"], kRuc);
  EXPECT_EQ(rep["total_auditados"], 10);
  EXPECT_EQ(rep["total_aceptados"], 1);
  EXPECT_EQ(rep["total_anulados"], 1);
  EXPECT_EQ(rep["total_errores"], 1);
  EXPECT_EQ(rep["total_con_riesgo"], 2);
  ASSERT_EQ(rep["items"].size(), 10u);
  // Index 2 is voucher number 3, the HTML page with status 500; index 3 is number 4, the first
  // without data.
  EXPECT_EQ(rep["items"][2]["observaciones"], "HTTP 500: Respuesta no JSON de SUNAT");
  EXPECT_EQ(rep["items"][3]["estado_cp"], "SIN DATOS");
  // Sent as 2024-03-05, reported day first.
  EXPECT_EQ(rep["items"][0]["fecha"], "05/03/2024");
  // Ten rows share one token request, made with the general client id.
  EXPECT_EQ(fake_.Count("POST", "/v1/clientesextranet/general/oauth2/token/"), 1u);
  for (const auto& r : fake_.Received()) {
    // The fake also records the token request, which has another path and is passed over.
    if (r.path.find("validarcomprobante") == std::string::npos) continue;
    EXPECT_EQ(r.path, "/v1/contribuyente/contribuyentes/20100070970/validarcomprobante");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-general");
  }
}

// A sink that takes a number of lines, then reports the client gone.
class Collector : public net::StreamSink {
 public:
  explicit Collector(size_t keep) : keep_(keep) {}
  bool Write(std::string_view data) override {
    // With keep 1, the first line is stored and the second Write returns false, as if the client
    // had gone between them.
    if (lines.size() >= keep_) return false;
    lines.emplace_back(data);
    return true;
  }
  // Always false, so these tests end a stream through Write or by finishing, not through the idle
  // check.
  bool Stopping() const override { return false; }
  std::vector<std::string> lines;

 private:
  size_t keep_;
};

TEST_F(ValidateCPE, StreamsOneLinePerRowThenTheReport) {
  company("cpe", "secreto-cpe");
  net::ServerRequest r;
  r.method = "POST";
  r.path = "/api/sire/validate-cpe";
  r.ctx = rig_.Guest();
  base::Json body = {{"book", "RVIE"}, {"items", rows(10)}, {"stream", true}};
  r.body = body.dump();
  net::ResponseWriter w;
  // Called directly instead of through the rig, so the test can drive the provider with a sink of
  // its own.
  HandleValidateCPE(rig_.services.Shared.cpe, rig_.services.companyStore, r, w);
  ASSERT_TRUE(w.streaming());
  Collector sink(1000);
  // Each call is one pass; the loop ends when the provider returns false.
  while (w.provider()(sink)) {
  }
  // Ten item lines and one report line, which must come last.
  ASSERT_EQ(sink.lines.size(), 11u);
  // A set, because rows may finish in any order: the test asks for ten different values, not for a
  // sequence.
  std::set<int64_t> currents;
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(sink.lines[i].ends_with("}\n"));
    auto j = base::ParseJSON(sink.lines[i]);
    ASSERT_TRUE(j) << sink.lines[i];
    EXPECT_EQ((*j)["type"], "item");
    EXPECT_EQ((*j)["total"], 10);
    EXPECT_EQ((*j)["item"]["ruc_emisor"], kRuc);  // sales book: the company issues
    currents.insert((*j)["current"].get<int64_t>());
    // Keys are sorted, so "current" comes before "item", "total" and "type".
    EXPECT_TRUE(sink.lines[i].starts_with(R"({"current":)"));
  }
  EXPECT_EQ(currents.size(), 10u);
  auto last = base::ParseJSON(sink.lines[10]);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["type"], "report");
  EXPECT_EQ((*last)["report"]["total_auditados"], 10);
  // The stream made one token request for all ten rows, with the validity pair this time.
  EXPECT_EQ(fake_.Count("POST", "/v1/clientesextranet/cpe/oauth2/token/"), 1u);
}

TEST_F(ValidateCPE, AbortedStreamCancelsRowsNotYetTaken) {
  company("cpe", "secreto-cpe");
  // Slow answers: the client leaves after the first line.
  fake_.Handle("POST", "/v1/contribuyente/contribuyentes/*", [](const FakeRequest&) {
    return FakeResponse{.body = R"({"success":true,"data":{"estadoCp":1}})", .delay = std::chrono::milliseconds(50)};
  });
  std::vector<std::string> finalRows;
  net::ServerRequest r;
  r.method = "POST";
  r.ctx = rig_.Guest();
  r.body = base::Json{{"items", rows(40)}, {"stream", true}}.dump();
  {
    net::ResponseWriter w;
    HandleValidateCPE(rig_.services.Shared.cpe, rig_.services.companyStore, r, w);
    // Room for one line: the next Write fails, the handler cancels the run and its provider
    // returns false, which ends the loop below.
    Collector sink(1);
    while (w.provider()(sink)) {
    }
    EXPECT_EQ(sink.lines.size(), 1u);
  }  // the answer goes: the batch is cancelled and joined
  // Counted after the block, when w and the callback that holds the run are gone, so the number no
  // longer grows.
  size_t asked = 0;
  for (const auto& q : fake_.Received())
    if (q.path.find("validarcomprobante") != std::string::npos) ++asked;
  // Only an upper bound is checked, since how many rows were already taken at the cancel depends
  // on timing.
  EXPECT_LT(asked, 40u);
}

}  // namespace
}  // namespace qv::validation
