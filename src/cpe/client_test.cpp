// The validity client against a fake token and validity service on loopback.

#include "cpe/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fakes/fake_server.h"

namespace qv::cpe {
namespace {

using fakes::FakeResponse;
using namespace std::chrono_literals;

// Holds the id without blanks, so a request built from an untrimmed id would not reach the
// scripted answer.
constexpr char kTokenPath[] = "/v1/clientesextranet/cliente-1/oauth2/token/";

// Both services live on one fake server, told apart by path. Time for token expiry moves only when
// a test advances the fake clock, so hours pass without waiting.
class ValidityClient : public ::testing::Test {
 protected:
  // Each call builds a client with an empty token cache, so a test that needs caching must keep
  // one client across its calls.
  Client client() { return Client(ClientConfig{.security_url = fake_.URL(), .api_url = fake_.URL(), .clock = clock_}); }
  fakes::FakeServer fake_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  base::Context ctx_;
};

// Asks twice with the clock moved in between, and reads from the number of requests whether the
// second token came from the cache.
TEST_F(ValidityClient, TokenAges) {
  struct Case {
    std::string name;
    std::string answer;
    std::chrono::seconds age;
    size_t requests;  // after the second call
  };
  // The limit is lifetime minus 120 s. For 3600 s that is 3480: ages 3000 and 3400 are served,
  // 3500 is renewed. A lifetime of exactly 120 s gives a limit of 0, so even at age 0 the token is
  // requested again.
  for (const auto& c : std::vector<Case>{
           {"fresh lifetime served", R"({"access_token":"t","expires_in":3600})", 3000s, 1},
           {"under two minutes left: renewed", R"({"access_token":"t","expires_in":3600})", 3500s, 2},
           {"no lifetime means an hour", R"({"access_token":"t"})", 3400s, 1},
           {"zero lifetime means an hour", R"({"access_token":"t","expires_in":0})", 3500s, 2},
           {"a short lifetime is never served", R"({"access_token":"t","expires_in":120})", 0s, 2},
       }) {
    SCOPED_TRACE(c.name);
    // Clears what earlier cases left, so that the request count belongs to this case alone.
    fake_.Reset();
    fake_.Script("POST", kTokenPath, {FakeResponse{.body = c.answer}});
    auto cl = client();
    // Blanks around the id here and none in the second call: both must find the same cache entry.
    ASSERT_EQ(cl.GetToken(ctx_, " cliente-1 ", "secreto").value_or(""), "t");
    clock_->Advance(c.age);
    ASSERT_EQ(cl.GetToken(ctx_, "cliente-1", "secreto").value_or(""), "t");
    EXPECT_EQ(fake_.Count("POST", kTokenPath), c.requests);
  }
  // The first request of the last case, because each case resets the server.
  auto sent = fake_.Received().front();
  EXPECT_EQ(sent.Param("client_id"), "cliente-1");
  EXPECT_EQ(sent.Param("client_secret"), "secreto");
  EXPECT_EQ(sent.Param("grant_type"), "client_credentials");
  EXPECT_EQ(sent.Param("scope"), fake_.URL() + "/v1/contribuyente/contribuyentes");
}

TEST_F(ValidityClient, TokenRefusals) {
  struct Case {
    int status;
    std::string body, error;
  };
  // Expected texts are prefixes of the messages. The 401 in capitals and the 400 with
  // unauthorized_client must give the permission message, not the one for their status, and the
  // plain "prohibido" shows the raw body standing in for a JSON detail.
  for (const auto& c : std::vector<Case>{
           {200, R"({"error":"invalid_client","error_description":"mal"})", "SUNAT error: mal (invalid_client)"},
           {200, R"({"token_type":"Bearer"})", "SUNAT no devolvió access_token"},
           {200, "<html>", "decodificando token de SUNAT: "},
           {401, R"({"error_description":"CLIENTE NO AUTORIZADO"})",
            "Credencial no autorizada por SUNAT (cliente no autorizado)."},
           {400, R"({"error":"unauthorized_client"})", "Credencial no autorizada por SUNAT"},
           {400, R"({"message":"id raro"})", "SUNAT 400: id raro. Revise el Client ID o Client Secret de la empresa"},
           {403, "prohibido", "SUNAT 403: Credenciales rechazadas (prohibido)."},
           {502, R"({"error_description":"caido"})", "SUNAT 502: Error al generar token (caido)"},
       }) {
    fake_.Script("POST", kTokenPath, {FakeResponse{.status = c.status, .body = c.body}});
    // A new client per case, so nothing cached earlier can answer in place of the scripted
    // refusal.
    auto t = client().GetToken(ctx_, "cliente-1", "secreto-largo");
    ASSERT_FALSE(t) << c.body;
    EXPECT_TRUE(t.error().message().starts_with(c.error)) << t.error().message();
    // Error messages can end up in logs, so the secret must not appear in them.
    EXPECT_EQ(t.error().message().find("secreto-largo"), std::string::npos);
  }
  // A blank id counts as empty after trimming and is refused before any request.
  EXPECT_EQ(client().GetToken(ctx_, " ", "s").error().message(), "faltan credenciales API (Client ID / Client Secret)");
}

TEST_F(ValidityClient, ValidityRequest) {
  const std::string path = "/v1/contribuyente/contribuyentes/20100070970/validarcomprobante";
  fake_.Script("POST", path, {FakeResponse{.body = R"({"success":true,"data":{"estadoCp":"1"}})"}});
  auto cl = client();
  // Covers an omitted amount, one padded to two decimals and a whole number. The consulting RUC
  // and the issuer carry blanks that must be gone from the path and the body.
  for (double monto : {0.0, 118.5, 1000.0}) {
    auto r = cl.ValidateVoucher(ctx_, " 20100070970 ",
                                {.NumRUC = "20600000001 ",
                                 .CodComp = "01",
                                 .NumeroSerie = "F001",
                                 .Numero = "7",
                                 .FechaEmision = "01/03/2024",
                                 .Monto = monto},
                                "tok");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->EstadoComprobante, "ACEPTADO");
  }
  auto got = fake_.Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok");
  // Compares the entire body, which fixes the key order and shows that an amount of 0 leaves no
  // "monto" key.
  EXPECT_EQ(got[0].body,
            R"({"codComp":"01","fechaEmision":"01/03/2024","numRuc":"20600000001","numero":"7","numeroSerie":"F001"})");
  EXPECT_NE(got[1].body.find(R"("monto":"118.50")"), std::string::npos);
  EXPECT_NE(got[2].body.find(R"("monto":"1000.00")"), std::string::npos);

  // Empty, ten digits, a path fragment and a letter in the last place: each must fail locally,
  // which the unchanged count of three requests below confirms.
  for (const char* bad : {"", "2010007097", "20100070970/../x", "2010007097a"}) {
    auto r = cl.ValidateVoucher(ctx_, bad, {}, "tok");
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(fake_.Received().size(), 3u);
}

// Needs no server or clock, because the parser depends only on the status and the body.
TEST(ValidityAnswer, Parses) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string estado, ruc, domi, texto;
    std::vector<std::string> obs;
  };
  // Among the cases, a numeric estadoCp of 1 is translated like "1", whereas a numeric estadoRuc
  // of 0 stays "0" because the table key is "00". The stock "Operation Success" must not show up
  // in the text.
  for (
      const auto& c : std::vector<Case>{
          {"HTML error page", 500, "<html>oops</html>", "ERROR", "", "", "HTTP 500: Respuesta no JSON de SUNAT", {}},
          {"no data",
           200,
           R"({"success":true,"message":"Operation Success","data":null})",
           "SIN DATOS",
           "",
           "",
           "HTTP 200",
           {}},
          {"no data, failed",
           422,
           R"({"message":"Fecha invalida","errorCode":"1001"})",
           "ERROR",
           "",
           "",
           "Fecha invalida | Cód: 1001",
           {}},
          {"data not an object", 200, R"({"data":[1]})", "ERROR", "", "", "Error al decodificar 'data' de SUNAT", {}},
          {"numeric codes",
           200,
           R"({"success":true,"message":"Operation Success","data":{"estadoCp":1,"estadoRuc":"00","condDomiRuc":"12","observaciones":[" A ",null,"B"]}})",
           "ACEPTADO",
           "ACTIVO",
           "NO HABIDO",
           "A; B",
           {"A", "B"}},
          {"unknown codes kept",
           200,
           R"({"message":"ok","errorCode":"7","data":{"estadoCp":"7","estadoRuc":0,"observaciones":" una "}})",
           "7",
           "0",
           "",
           "ok | una | Cód: 7",
           {"una"}},
      }) {
    SCOPED_TRACE(c.name);
    auto r = ParseValidationResponse(c.status, c.body);
    EXPECT_EQ(r.EstadoComprobante, c.estado);
    EXPECT_EQ(r.EstadoRuc, c.ruc);
    EXPECT_EQ(r.CondicionDomi, c.domi);
    EXPECT_EQ(r.ObservacionTexto, c.texto);
    EXPECT_EQ(r.Observaciones, c.obs);
    // Holds for the early returns too: the body is kept even when it is not JSON.
    EXPECT_EQ(r.RawResponse, c.body);
  }
}

}  // namespace
}  // namespace qv::cpe
