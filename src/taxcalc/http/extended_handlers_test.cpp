/*
 * Drives the tax calculator's endpoints through a test rig and checks the status codes and JSON
 * bodies that come back. Requests go out by the rig's Call or Post, and the decoded answer is
 * compared field by field, with the raw text printed when a check fails. One test pins the
 * catalogues, the others follow liquidations and refusals through the calculate route.
 */
#include <gtest/gtest.h>

#include "support/api_test_rig.h"
#include "taxcalc/http/routes.h"

namespace qv::api {
namespace {

using testrig::Answer;

// GoogleTest builds a new fixture for each test, so each one starts with its own rig and no state
// carries over.
class TaxCalcRoutesTest : public ::testing::Test {
 protected:
  std::unique_ptr<testrig::Rig> rig = std::make_unique<testrig::Rig>(testrig::RigOptions{.calendar = false});
};

TEST_F(TaxCalcRoutesTest, CataloguesOfTheCurrentYear) {
  Answer a = rig->Call("GET", "/api/taxcalc/catalogos");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["anio_actual"], 2025);  // the rig's clock
  EXPECT_EQ(a.body["uit_actual"], 5350);
  EXPECT_EQ(a.body["uit_norma"], "D.S. 260-2024-EF");
  EXPECT_EQ(a.body["tributos"].size(), 51u);
  EXPECT_EQ(a.body["multas"].size(), 43u);
  EXPECT_EQ(a.body["infracciones"].size(), 133u);
  EXPECT_EQ(a.body["gradualidades"].size(), 92u);
  // Index 15 is the sixteenth MULTA row: the list keeps the order of the table, so a row inserted
  // before it breaks these checks.
  EXPECT_EQ(a.body["multas"][15]["codigo"], "6041");
  EXPECT_EQ(a.body["multas"][15]["infraccion"], "176.1");
  EXPECT_EQ(a.body["multas"][15]["requiere_tributo_asociado"], true);
}

TEST_F(TaxCalcRoutesTest, LiquidationThroughTheApi) {
  // The page's own form of a fine: alternative keys, timestamps, no key.
  Answer fine = rig->Post("/api/taxcalc/calculate",
                          {{"tipo_deuda", "MULTA"}, {"codigo", "MULTA_178"}, {"monto_base", 1000},
                           {"moneda", "PEN"}, {"fecha_vencimiento", "2024-12-31T00:00:00.000Z"},
                           {"fecha_liquidacion", "2025-12-31T00:00:00.000Z"}, {"orden_gradualidad", 4},
                           {"gradualidad_idx", 4}});
  ASSERT_EQ(fine.status, 200) << fine.raw;
  EXPECT_EQ(fine.body.size(), 14u);
  // 1,000 x 0.02005 = 20.05, which gives 1,020.05 to pay and 1,020 once rounded.
  EXPECT_EQ(fine.body["interes_acumulado"], 20.05);
  EXPECT_EQ(fine.body["total_deuda_pagar"], 1020.05);
  EXPECT_EQ(fine.body["deuda_redondeada"], 1020);
  EXPECT_EQ(fine.body["dias_mora"], 365);
  EXPECT_EQ(fine.body["tramos"][0]["factor_acum"], 0.02005);

  Answer tax = rig->Post("/api/taxcalc/calculate", {{"monto_base", 1000}, {"fecha_vencimiento", "15/01/2025"},
                                                    {"fecha_pago", "14/02/2025"}});
  ASSERT_EQ(tax.status, 200) << tax.raw;
  // 16 days of January and 14 of February make 30 days; 9 is 0.9 % of 1,000.
  EXPECT_EQ(tax.body["interes_total"], 9);
  EXPECT_EQ(tax.body["deuda_total"], 1009);
  EXPECT_TRUE(tax.body["notas"].is_null());

  Answer none = rig->Post("/api/taxcalc/calculate", {{"monto_base", 1000}, {"fecha_vencimiento", "2025-08-10"}});
  EXPECT_TRUE(none.body["tramos"].is_null()) << none.raw;  // liquidated today, the due date
}

TEST_F(TaxCalcRoutesTest, Refusals) {
  struct Case {
    const char* method;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "", 405, "Método no permitido"},
      {"POST", "{", 400, "Datos de entrada inválidos: "},
      {"POST", R"({"monto_base":"mil"})", 400, "Datos de entrada inválidos: campo monto_base inválido"},
      {"POST", R"({"tipo_calculo":"MULTA","monto_base":1,"fecha_vencimiento":"2019-01-01","fecha_pago":"2019-05-01"})",
       400, "Fecha fuera de las tablas de UIT o TILE disponibles"},
  };
  for (const auto& c : cases) {
    Answer a = rig->Call(c.method, "/api/taxcalc/calculate", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    // Only the start of the message is compared, so a case can leave out the tail that the JSON
    // parser words.
    EXPECT_TRUE(a.body.value("error", "").starts_with(c.error)) << a.raw;
    EXPECT_EQ(a.body["success"], false);
  }
}

}  // namespace
}  // namespace qv::api
