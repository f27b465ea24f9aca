// The register audit routes as the page calls them.

#include "validation/http/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "base/json.h"
#include "support/api_test_rig.h"

namespace qv::validation {

using api::Server;

namespace {

// Calls the handlers as plain functions, without the route table, so the session guard and the
// body cap play no part in these tests.
class RegisterAuditEndpoints : public ::testing::Test {
 protected:
  // The type of handler picks the three-argument overload of HandleDetectCuadre, the one that
  // passes on an empty SavedDrafts.
  net::ResponseWriter call(void (*handler)(Server&, net::ServerRequest&, net::ResponseWriter&),
                           const std::string& method, const std::string& body) {
    net::ServerRequest r;
    r.method = method;
    r.body = body;
    r.remote_addr = "127.0.0.1:40000";
    net::ResponseWriter w;
    handler(*rig_.server, r, w);
    return w;
  }

  api::testrig::Rig rig_{api::testrig::RigOptions{.calendar = false}};
};

using HandlerFn = void (*)(Server&, net::ServerRequest&, net::ResponseWriter&);

// Walks both handlers through refusals and requests without rows. A case with an empty answer
// skips the exact comparison; those two bodies are parsed and checked after the loop.
TEST_F(RegisterAuditEndpoints, AnswersAndRefusals) {
  struct Case {
    std::string name;
    HandlerFn handler;
    std::string method, body;
    int status;
    std::string answer;  // the exact body
  };
  // The report as a default CorrelativosReport encodes it: its lists are null, whereas the answer
  // to a request without rows has them as [].
  const std::string emptyCorrelativos =
      R"("report":{"book":"","total_documentos":0,"total_series":0,"total_faltantes":0,"series_con_faltantes":0,)"
      R"("series_revisadas":null,"advertencias":null,"faltantes":null})";
  const std::string emptyCuadre =
      R"("report":{"book":"","total_items":0,"total_descuadres":0,"total_cuadrados":0,"total_por_exceso":0,)"
      R"("total_por_defecto":0,"diferencia_neta":0,"columnas_disponibles":null,"columna_default":"","items":null})";
  // The method is checked before the body, so the GET with no body gets 405 and not 400. In the
  // last case null items count as no rows, and the text after the closing brace does not make the
  // request fail.
  const std::vector<Case> cases = {
      {"wrong method", HandleDetectCorrelativos, "GET", "", 405, "Método no permitido\n"},
      {"wrong method", HandleDetectCuadre, "PUT", "{}", 405, "Método no permitido\n"},
      {"not JSON", HandleDetectCorrelativos, "POST", "{items", 400, ""},
      {"items not a list", HandleDetectCuadre, "POST", R"({"items": 3})", 400,
       R"({"success":false,)" + emptyCuadre +
           R"(,"error":"Cuerpo de petición JSON no válido: items debe ser una lista"})"
           "\n"},
      {"no rows", HandleDetectCorrelativos, "POST", R"({"book": "RCE", "items": []})", 200,
       R"({"success":true,"message":"No hay comprobantes para verificar","report":{"book":"RCE","total_documentos":0,)"
       R"("total_series":0,"total_faltantes":0,"series_con_faltantes":0,"series_revisadas":[],"advertencias":[],)"
       R"("faltantes":[]}})"
       "\n"},
      {"no rows, blank book", HandleDetectCuadre, "POST", R"({"book": " ", "items": null}  trailing)", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call(c.handler, c.method, c.body);
    EXPECT_EQ(w.status(), c.status);
    // A refused method is answered in plain text, the other cases in JSON.
    if (c.status == 405) {
      EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
    }
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body(), c.answer);
    }
  }
  // Only the start of the error is fixed here, while the report must match in full.
  auto bad = base::ParseJSON(call(HandleDetectCorrelativos, "POST", "{items").body());
  ASSERT_TRUE(bad);
  EXPECT_TRUE((*bad)["error"].get<std::string>().starts_with("Cuerpo de petición JSON no válido: "));
  // The first ten characters of the constant are "report":{ with its quotes, so cutting them and
  // putting a brace back leaves the bare report object.
  EXPECT_EQ(base::EncodeJSON((*bad)["report"]), "{" + emptyCorrelativos.substr(10));

  // The book is a single space, which the handler trims to nothing and replaces with RCE; the five
  // columns are then those of RCE.
  auto blank = base::ParseJSON(call(HandleDetectCuadre, "POST", R"({"book": " ", "items": null})").body());
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["report"]["book"], "RCE");
  EXPECT_EQ((*blank)["report"]["columnas_disponibles"].size(), 5u);
  EXPECT_EQ((*blank)["report"]["items"], base::Json::array());
}

TEST_F(RegisterAuditEndpoints, ReportsEscapedAndOrdered) {
  // The row is one cent over: 118.01 against 100.00 + 18.00 = 118.00. The cent goes to bi_gravada,
  // which moves from 100 to 100.01.
  auto w = call(HandleDetectCuadre, "POST",
                R"({"book": "RVIE", "items": [{"importe_total": "118.01", "bi_gravada": "100.00", "igv": "18.00",
                    "razon_social": "A<B & C>"}]})");
  ASSERT_EQ(w.status(), 200);
  // The raw string holds the backslashes as they are, so this looks for the six-character escapes
  // in the body and not for the characters they stand for.
  EXPECT_NE(w.body().find(R"("razon_social":"A\u003cB \u0026 C\u003e")"), std::string::npos) << w.body();
  EXPECT_TRUE(w.body().ends_with("}\n"));
  // Compares raw text because parsing would not show a change in the order of the members.
  EXPECT_TRUE(w.body().starts_with(R"({"success":true,"report":{"book":"RVIE","total_items":1,"total_descuadres":1,)"))
      << w.body();
  EXPECT_NE(
      w.body().find(R"("diferencia":0.01,"columna_ajuste":"bi_gravada","valor_actual":100,"valor_ajustado":100.01,)"),
      std::string::npos)
      << w.body();

  // Draft rows edited by hand, through the route: 1.180,00 = 1.000,00 + 180
  // balances; 12,50 against 10,00 + 1,80 is 0.70 over; "1,234" is named.
  auto typed = base::ParseJSON(call(HandleDetectCuadre, "POST",
                                    R"({"book": "RCE", "items": [
                    {"importe_total": "1.180,00", "bi_gravada": "1.000,00", "igv": "180"},
                    {"importe_total": "12,50", "bi_gravada": "10,00", "igv": "1,80"},
                    {"importe_total": "1,234", "bi_gravada": "1000.00"}]})")
                                   .body());
  ASSERT_TRUE(typed);
  // The first row balances. The other two count as descuadres, but only the second has a
  // difference, so the net is its 12.50 - 11.80 = 0.70.
  const auto& rep = (*typed)["report"];
  EXPECT_EQ(rep["total_cuadrados"], 1);
  EXPECT_EQ(rep["total_descuadres"], 2);
  EXPECT_EQ(rep["diferencia_neta"], 0.7);
  ASSERT_EQ(rep["items"].size(), 2u);
  EXPECT_EQ(rep["items"][0]["diferencia"], 0.7);
  // The balanced row is not listed, so index 0 is the second row sent. Its base takes the whole
  // difference: 10.00 + 0.70 = 10.70.
  EXPECT_EQ(rep["items"][0]["item_recalculado"]["bi_gravada"], "10.70");
  // A comma before three digits may mark thousands or decimals, so no difference is worked out and
  // the row carries an observation instead.
  EXPECT_TRUE(rep["items"][1]["diferencia"].is_null());
  EXPECT_TRUE(
      rep["items"][1]["observacion"].get<std::string>().starts_with("Importe Total: el importe \"1,234\" es ambiguo"))
      << rep["items"][1];

  // Numbers 1 and 3 of one series leave 2 missing, which is reported padded to eight digits. With
  // rows present the report's book is RVIE although RCE was sent; the request without rows above
  // gets its RCE back.
  auto g = base::ParseJSON(
      call(HandleDetectCorrelativos, "POST",
           R"({"book": "RCE", "items": [{"serie": "F001", "numero": "1"}, {"serie": "F001", "numero": "3"}]})")
          .body());
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)["report"]["book"], "RVIE");
  EXPECT_EQ((*g)["report"]["faltantes"][0]["numero"], "00000002");
  EXPECT_EQ((*g)["report"]["faltantes"][0]["item_propuesto"]["comp_pago"], "F001-00000002");
}

}  // namespace
}  // namespace qv::validation
