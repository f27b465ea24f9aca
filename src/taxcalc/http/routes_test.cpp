/*
 * Exercises the calculator's routes end to end on a test rig, from the JSON sent to the status,
 * figures and messages returned. Besides plain liquidations, it plays the page's two-step
 * exchanges: a first request is refused with a field saying what is needed, and the same body goes
 * back with that one key added. Other tests save and activate companies to show that their regime
 * outranks the table sent. Expected amounts are written out as literals, so a change to the
 * embedded tables can move them.
 */
#include <gtest/gtest.h>

#include "support/api_test_rig.h"
#include "taxcalc/http/routes.h"

namespace qv::taxcalc {
namespace {

using api::testrig::Answer;
using base::Json;

// The rig is a member, and GoogleTest constructs the fixture anew for each test, so a company
// activated in one test is not active in the next.
class TaxCalcRoutesTest : public ::testing::Test {
 protected:
  std::unique_ptr<api::testrig::Rig> rig =
      std::make_unique<api::testrig::Rig>(api::testrig::RigOptions{.calendar = false});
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
  // Zero-based, so this is the sixteenth fine; the check pins the order of the table as well as
  // the row's content.
  EXPECT_EQ(a.body["multas"][15]["codigo"], "6041");
  EXPECT_EQ(a.body["multas"][15]["infraccion"], "176.1");
  EXPECT_EQ(a.body["multas"][15]["requiere_tributo_asociado"], true);
}

// The page's figures: the reference UIT is the latest published one, not
// the current year's (the rig's clock is in 2025, whose UIT is 5350).
TEST_F(TaxCalcRoutesTest, FiguresThePageComputesWith) {
  // Comparing the raw text also pins what a parsed comparison would let through: the alphabetical
  // key order, whole numbers without decimals and the final newline. Thresholds are in cents, so
  // S/ 700.00 reads 70000, while the UIT is in soles.
  Answer a = rig->Call("GET", "/api/taxcalc/parametros");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(
      a.raw,
      "{\"bancarizacion_dolares_centavos\":50000,\"bancarizacion_soles_centavos\":200000,\"igv_porcentaje\":18,"
      "\"igv_reducido_porcentaje\":10,\"spot_minimo_centavos\":70000,\"spot_porcentaje_estimado\":10,\"success\":true,"
      "\"uit_referencial\":5500,\"uit_referencial_anio\":2026,\"uit_referencial_norma\":\"D.S. 301-2025-EF\"}\n");
}

TEST_F(TaxCalcRoutesTest, LiquidationThroughTheApi) {
  // The page's own form of a fine: alternative keys, timestamps, no key.
  Answer fine = rig->Post("/api/taxcalc/calculate", {{"tipo_deuda", "MULTA"},
                                                     {"codigo", "MULTA_178"},
                                                     {"monto_base", 1000},
                                                     {"moneda", "PEN"},
                                                     {"fecha_vencimiento", "2024-12-31T00:00:00.000Z"},
                                                     {"fecha_liquidacion", "2025-12-31T00:00:00.000Z"},
                                                     {"orden_gradualidad", 4},
                                                     {"gradualidad_idx", 4}});
  ASSERT_EQ(fine.status, 200) << fine.raw;
  // Counts the top-level keys, so adding or dropping a field of the answer must be matched here.
  EXPECT_EQ(fine.body.size(), 16u);
  EXPECT_TRUE(fine.body["tabla"].is_null());  // no infraction key: no table row applied
  EXPECT_EQ(fine.body["rebaja_pct"], 0);
  // 1,000 x 0.02005 = 20.05. The exact total stays 1,020.05 and only deuda_redondeada drops the
  // cents. The due date itself is not counted: 1 January to 31 December 2025 is 365 days.
  EXPECT_EQ(fine.body["interes_acumulado"], 20.05);
  EXPECT_EQ(fine.body["total_deuda_pagar"], 1020.05);
  EXPECT_EQ(fine.body["deuda_redondeada"], 1020);
  EXPECT_EQ(fine.body["dias_mora"], 365);
  EXPECT_EQ(fine.body["tramos"][0]["factor_acum"], 0.02005);

  // With no debt type the request is liquidated as a tax. Both dates are day first: 16 days of
  // January and 14 of February make 30 days, and 9 is 0.9 % of 1,000.
  Answer tax = rig->Post("/api/taxcalc/calculate",
                         {{"monto_base", 1000}, {"fecha_vencimiento", "15/01/2025"}, {"fecha_pago", "14/02/2025"}});
  ASSERT_EQ(tax.status, 200) << tax.raw;
  EXPECT_EQ(tax.body["interes_total"], 9);
  EXPECT_EQ(tax.body["deuda_total"], 1009);
  EXPECT_TRUE(tax.body["notas"].is_null());
  EXPECT_TRUE(tax.body["tabla"].is_null());
  // Null here, against 0 for the fine above: a tax has no reduction at all, which is not the same
  // as a reduction of nothing.
  EXPECT_TRUE(tax.body["rebaja_pct"].is_null());

  // The page's form of a dollar debt: "moneda" USD takes the
  // foreign-currency TIM. US$ 1,000.00, 16/01/2005 to 14/02/2005, 30 days
  // at 0.75 % a month: 7.50; and in soles at 1.50 %: 15.00.
  struct Currency {
    const char* moneda;
    double interes, total;
  } currencies[] = {{"USD", 7.5, 1007.5}, {"usd", 7.5, 1007.5}, {"PEN", 15, 1015}};
  // The lower-case "usd" must give the dollar figures too; if the currency were matched by exact
  // case it would fall to the soles rate and give 15.
  for (const auto& c : currencies) {
    Answer a = rig->Post("/api/taxcalc/calculate", {{"tipo_deuda", "TRIBUTO"},
                                                    {"codigo", "IGV"},
                                                    {"monto_base", 1000},
                                                    {"moneda", c.moneda},
                                                    {"fecha_vencimiento", "2005-01-15T00:00:00.000Z"},
                                                    {"fecha_liquidacion", "2005-02-14T00:00:00.000Z"}});
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body["dias_mora"], 30) << c.moneda;
    EXPECT_EQ(a.body["interes_acumulado"], c.interes) << c.moneda;
    EXPECT_EQ(a.body["total_deuda_pagar"], c.total) << c.moneda;
  }
}

// A missing or impossible date is a 400 naming the field, never today with
// interest 0: the page's own form (timestamps, "fecha_liquidacion") and
// the plain keys alike.
TEST_F(TaxCalcRoutesTest, UnreadableDatesAreRefused) {
  // The shared tail of the messages for a date that is present but impossible; a missing or empty
  // date says "requerida" instead. The messages name fecha_pago even when the page sent
  // fecha_liquidacion, and they quote the date without its time part, as 31/02/2025 shows.
  const std::string how = " no es una fecha; use AAAA-MM-DD, DD/MM/AAAA o AAAA/MM/DD";
  struct Case {
    Json body;
    std::string error;
  } cases[] = {
      {{{"monto_base", 1000}, {"fecha_vencimiento", ""}, {"fecha_liquidacion", "2025-02-14T00:00:00.000Z"}},
       "Fecha de vencimiento (fecha_vencimiento) requerida"},
      {{{"monto_base", 1000}, {"fecha_liquidacion", "2025-02-14T00:00:00.000Z"}},
       "Fecha de vencimiento (fecha_vencimiento) requerida"},
      {{{"monto_base", 1000}, {"fecha_vencimiento", "2025-02-30"}, {"fecha_pago", "2025-03-14"}},
       "Fecha de vencimiento (fecha_vencimiento) inválida: \"2025-02-30\"" + how},
      {{{"monto_base", 1000}, {"fecha_vencimiento", "31/02/2025T00:00:00.000Z"}, {"fecha_pago", "2025-03-14"}},
       "Fecha de vencimiento (fecha_vencimiento) inválida: \"31/02/2025\"" + how},
      {{{"monto_base", 1000}, {"fecha_vencimiento", "2025-08-10"}}, "Fecha de pago (fecha_pago) requerida"},
      {{{"monto_base", 1000}, {"fecha_vencimiento", "2025-08-10"}, {"fecha_liquidacion", ""}},
       "Fecha de pago (fecha_pago) requerida"},
      {{{"tipo_deuda", "MULTA"},
        {"monto_base", 1000},
        {"fecha_vencimiento", "2025-08-10"},
        {"fecha_pago", "31/09/2025"}},
       "Fecha de pago (fecha_pago) inválida: \"31/09/2025\"" + how},
  };
  for (const auto& c : cases) {
    Answer a = rig->Post("/api/taxcalc/calculate", c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    // The refusal is checked in the body as well as in the status, and the message whole, not by
    // its start.
    EXPECT_EQ(a.body["success"], false);
    EXPECT_EQ(a.body["error"], c.error) << a.raw;
  }
}

// 176.1 in 2025: Table I is 1 UIT = 5,350.00, Table II (RER) 0.5 UIT =
// 2,675.00; the active company's regime decides, else the table sent.
TEST_F(TaxCalcRoutesTest, FineByTheActiveCompanysRegime) {
  // Due date and payment fall on the same day, so no days of arrears come into it and the checks
  // can look at the gross fine alone. The body asks for Table III, a table none of the companies
  // below leads to, so a result from it would show that the regime was ignored.
  const Json body{
      {"clave_infraccion", "176.1"}, {"anio_infraccion", 2025},           {"orden_gradualidad", -1},   {"tabla", "III"},
      {"monto_base", 100000},        {"fecha_vencimiento", "2025-06-01"}, {"fecha_pago", "2025-06-01"}};
  Answer chosen = rig->Post("/api/taxcalc/calculate", body);
  ASSERT_EQ(chosen.status, 200) << chosen.raw;
  EXPECT_EQ(chosen.body["tabla"], "III");
  EXPECT_EQ(chosen.body["multa_bruta"], 600);  // 0.6 % of 100,000
  // The second note carries the reason that the handler puts in TablaMotivo, here the wording for
  // a table sent while no company is active.
  EXPECT_EQ(chosen.body["notas"][1], "Sanción de la Tabla III del Código Tributario (elegida sin empresa activa)");

  struct Case {
    const char* ruc;
    const char* regimen;
    const char* tabla;
    double multa;
  } cases[] = {{"20111111111", "RER", "II", 2675}, {"20222222222", "RG", "I", 5350}, {"20333333333", "RMT", "I", 5350}};
  for (const auto& c : cases) {
    company::Company co;
    co.RUC = c.ruc;
    co.BusinessName = "EMPRESA " + co.RUC;
    co.Regimen = c.regimen;
    auto id = rig->store->Save(rig->Guest(), co);
    ASSERT_TRUE(id.has_value());
    rig->server->Workspace().activateCompanySession(*id, co.RUC, co.BusinessName);
    Answer a = rig->Post("/api/taxcalc/calculate", body);  // the table sent yields to the regime
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body["tabla"], c.tabla) << c.regimen;
    EXPECT_EQ(a.body["multa_bruta"], c.multa) << c.regimen;
    EXPECT_EQ(a.body["notas"][1], std::string("Sanción de la Tabla ") + c.tabla + " del Código Tributario (régimen " +
                                      c.regimen + " de la empresa activa)");
  }

  // Not in force: the page is asked to confirm before anything is liquidated.
  rig->server->clearActiveCompanySession();
  Json old{{"clave_infraccion", "176.3"},
           {"anio_infraccion", 2025},
           {"tabla", "I"},
           {"fecha_vencimiento", "2025-06-01"},
           {"fecha_pago", "2025-06-01"}};
  Answer ask = rig->Post("/api/taxcalc/calculate", old);
  EXPECT_EQ(ask.status, 409) << ask.raw;
  EXPECT_EQ(ask.body["requiere_confirmacion"], true);
  // The one key added is what turns the 409 into a liquidation; the rest of the body is unchanged.
  old["confirmar_no_vigente"] = true;
  Answer done = rig->Post("/api/taxcalc/calculate", old);
  ASSERT_EQ(done.status, 200) << done.raw;
  // Half of the 2025 UIT: 0.5 x 5,350.00 = 2,675.00, reached without a monto_base in the request.
  EXPECT_EQ(done.body["multa_bruta"], 2675);
}

// The answer names the month whose TILE is missing; sent back with the
// rate, the fine is liquidated with it.
TEST_F(TaxCalcRoutesTest, MissingTileIsAskedFor) {
  rig->server->clearActiveCompanySession();
  Json body{{"tipo_deuda", "MULTA"},
            {"monto_base", 5350},
            {"fecha_vencimiento", "2023-09-18"},
            {"fecha_liquidacion", "2024-09-18T00:00:00.000Z"}};
  Answer ask = rig->Post("/api/taxcalc/calculate", body);
  EXPECT_EQ(ask.status, 400) << ask.raw;
  // The month is that of the payment date, written as YYYY-MM. The page returns its rate under
  // this same key, while the message for the user writes it as 09/2024.
  EXPECT_EQ(ask.body["tile_faltante"], "2024-09");
  EXPECT_EQ(ask.body["error"],
            "La tabla no tiene la TILE de 09/2024: ingrese la tasa publicada por la SBS para ese "
            "mes (% efectiva anual)");
  body["tasas_tile"] = {{"2024-09", 2.61}};
  Answer done = rig->Post("/api/taxcalc/calculate", body);
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body["interes_acumulado"], 141.99);
  // One more than 365 because 29 February 2024 lies between the two dates.
  EXPECT_EQ(done.body["dias_mora"], 366);
}

TEST_F(TaxCalcRoutesTest, Refusals) {
  // Bodies are raw strings, not Json values, so that a case can send text that does not parse. Two
  // pairs are worth keeping: "mil" is the wrong type while 1e21 is a valid number beyond the
  // accepted range, and a TILE rate is refused both for a month without two digits ("2024-9") and
  // for a rate of 0.
  struct Case {
    const char* method;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "", 405, "Método no permitido"},
      {"POST", "{", 400, "Datos de entrada inválidos: "},
      {"POST", R"({"monto_base":"mil"})", 400, "Datos de entrada inválidos: \"monto_base\" debe ser un número"},
      {"POST", R"({"monto_base":1e21})", 400,
       "Datos de entrada inválidos: campo monto_base fuera de rango (máximo 999,999,999,999.99)"},
      {"POST",
       R"({"clave_infraccion":"174.1","anio_infraccion":2025,"fecha_vencimiento":"2025-06-01","fecha_pago":"2025-06-01"})",
       400, "La infracción 174.1 (Tabla I) se sanciona con cierre, comiso o internamiento, no con multa"},
      {"POST", R"({"tipo_calculo":"MULTA","monto_base":1,"tasas_tile":{"2024-9":2.61}})", 400,
       "Datos de entrada inválidos: campo tasas_tile inválido"},
      {"POST", R"({"tipo_calculo":"MULTA","monto_base":1,"tasas_tile":{"2024-09":0}})", 400,
       "Datos de entrada inválidos: campo tasas_tile inválido"},
  };
  for (const auto& c : cases) {
    Answer a = rig->Call(c.method, "/api/taxcalc/calculate", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    // A prefix is enough because the unfinished "{" ends in the parser's own wording. An answer
    // with no error key yields an empty string, which fails the check.
    EXPECT_TRUE(a.body.value("error", "").starts_with(c.error)) << a.raw;
    EXPECT_EQ(a.body["success"], false);
  }
}

}  // namespace
}  // namespace qv::taxcalc
