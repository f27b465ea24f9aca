#include "taxcalc/calculator.h"
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::taxcalc {
namespace {

using namespace std::chrono;

const Date kToday = sys_days(year(2026) / month(12) / day(15));

CalculationResult liquidate(const CalculationRequest& req) {
  Service svc(GetRepository(), kToday);
  auto r = svc.Liquidate(req);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : CalculationResult{};
}

TEST(CalculatorTest, TaxDebtEarnsTimPerSegment) {
  auto one = liquidate({.MontoBase = 1000, .FechaVencimiento = "15/01/2025", .FechaPago = "2025-02-14"});
  ASSERT_EQ(one.Tramos.size(), 1u);
  EXPECT_EQ(one.Tramos[0].Desde, "16/01/2025");
  EXPECT_EQ(one.Tramos[0].Hasta, "14/02/2025");
  EXPECT_EQ(one.Tramos[0].Dias, 30);
  EXPECT_EQ(one.Tramos[0].Tasa, "TIM 0.90% mensual (R.S. 044-2021/SUNAT) · 0.03000% diario");
  EXPECT_DOUBLE_EQ(one.Tramos[0].FactorAcum, 0.009);
  EXPECT_DOUBLE_EQ(one.InteresTotal, 9.00);
  EXPECT_DOUBLE_EQ(one.DeudaTotal, 1009.00);
  EXPECT_DOUBLE_EQ(one.DeudaRedondeada, 1009);
  EXPECT_EQ(one.RegimenActualizacion, "TIM — Tasa de Interés Moratorio (Art. 33 C.T.)");
  EXPECT_TRUE(one.Notas.empty());

  auto two = liquidate({.MontoBase = 1000, .FechaVencimiento = "2021-03-15", .FechaPago = "2021/04/15"});
  ASSERT_EQ(two.Tramos.size(), 2u);
  EXPECT_EQ(two.Tramos[0].Dias, 16);
  EXPECT_DOUBLE_EQ(two.Tramos[0].InteresSoles, 5.33);
  EXPECT_EQ(two.Tramos[1].Desde, "01/04/2021");
  EXPECT_DOUBLE_EQ(two.Tramos[1].InteresSoles, 4.50);
  EXPECT_DOUBLE_EQ(two.InteresTotal, 9.83);
  EXPECT_EQ(two.DiasMora, 31);

  auto early = liquidate({.MontoBase = 1000, .FechaVencimiento = "2025-02-14", .FechaPago = "2025-02-14"});
  EXPECT_TRUE(early.Tramos.empty());
  EXPECT_EQ(early.DeudaTotal, 1000);

  auto old = liquidate({.MontoBase = 1000, .FechaVencimiento = "2000-06-30", .FechaPago = "2001-01-10"});
  ASSERT_EQ(old.Tramos.size(), 1u);
  EXPECT_EQ(old.Tramos[0].Desde, "01/01/2001");
  EXPECT_EQ(old.DiasMora, 10);
}

// SUNAT's published dollar TIM: 0.84 % to 31/01/2004, 0.75 % from
// 01/02/2004, 0.60 % from 01/03/2010, 0.50 % from 01/04/2020. The soles
// segments keep their own boundaries.
TEST(CalculatorTest, DollarAndSolesTimFollowTheirPublishedSegments) {
  struct Seg {
    std::string desde, hasta;
    int dias;
    std::string tasa;
    double interes;
  };
  struct Case {
    bool usd;
    double capital;
    std::string vence, paga;
    std::vector<Seg> segs;
    double total;
  } cases[] = {
      // 1,000 x 0.84 % / 30 x 16 = 4.48; 1,000 x 0.75 % / 30 x 15 = 3.75.
      {true,
       1000,
       "15/01/2004",
       "15/02/2004",
       {{"16/01/2004", "31/01/2004", 16, "TIM 0.84% mensual (R.S. 032-2003/SUNAT) · 0.02800% diario", 4.48},
        {"01/02/2004", "15/02/2004", 15, "TIM 0.75% mensual (R.S. 029-2004/SUNAT) · 0.02500% diario", 3.75}},
       8.23},
      // 2,000 x 0.75 % / 30 x 59 = 29.50 (0.84 % would give 33.04); 2,000 x 0.60 % / 30 x 31 = 12.40.
      {true,
       2000,
       "31/12/2009",
       "31/03/2010",
       {{"01/01/2010", "28/02/2010", 59, "TIM 0.75% mensual (R.S. 029-2004/SUNAT) · 0.02500% diario", 29.50},
        {"01/03/2010", "31/03/2010", 31, "TIM 0.60% mensual (R.S. 053-2010/SUNAT) · 0.02000% diario", 12.40}},
       41.90},
      // The dollar rate did not change in April 2021: one segment at 0.50 % under its own norm.
      // 3,000 x 0.50 % / 30 x 31 = 15.50.
      {true,
       3000,
       "15/03/2021",
       "15/04/2021",
       {{"16/03/2021", "15/04/2021", 31, "TIM 0.50% mensual (R.S. 066-2020/SUNAT) · 0.01667% diario", 15.50}},
       15.50},
      // Soles across 01/02/2004 stay one segment at 1.50 %: 1,000 x 1.5 % / 30 x 31 = 15.50.
      {false,
       1000,
       "15/01/2004",
       "15/02/2004",
       {{"16/01/2004", "15/02/2004", 31, "TIM 1.50% mensual (R.S. 032-2003/SUNAT) · 0.05000% diario", 15.50}},
       15.50},
  };
  for (const auto& c : cases) {
    auto r = liquidate(
        {.MontoBase = c.capital, .MonedaExtranjera = c.usd, .FechaVencimiento = c.vence, .FechaPago = c.paga});
    SCOPED_TRACE(c.vence + (c.usd ? " USD" : " PEN"));
    ASSERT_EQ(r.Tramos.size(), c.segs.size());
    for (size_t i = 0; i < c.segs.size(); ++i) {
      EXPECT_EQ(r.Tramos[i].Desde, c.segs[i].desde);
      EXPECT_EQ(r.Tramos[i].Hasta, c.segs[i].hasta);
      EXPECT_EQ(r.Tramos[i].Dias, c.segs[i].dias);
      EXPECT_EQ(r.Tramos[i].Tasa, c.segs[i].tasa);
      EXPECT_DOUBLE_EQ(r.Tramos[i].InteresSoles, c.segs[i].interes);
    }
    EXPECT_DOUBLE_EQ(r.InteresTotal, c.total);
  }

  // Every published dollar segment, rate and norm, as the table gives it.
  struct Published {
    Date desde;
    std::optional<Date> hasta;
    double pct;
    std::string norma;
  } published[] = {
      {sys_days(year(2003) / 2 / 7), sys_days(year(2004) / 1 / 31), 0.84, "R.S. 032-2003/SUNAT"},
      {sys_days(year(2004) / 2 / 1), sys_days(year(2010) / 2 / 28), 0.75, "R.S. 029-2004/SUNAT"},
      {sys_days(year(2010) / 3 / 1), sys_days(year(2020) / 3 / 31), 0.60, "R.S. 053-2010/SUNAT"},
      {sys_days(year(2020) / 4 / 1), std::nullopt, 0.50, "R.S. 066-2020/SUNAT"},
  };
  const auto usd = GetRepository().TimTramos(true);
  ASSERT_EQ(usd.size(), 6u);  // two earlier segments of 2001-2003 come first
  for (size_t i = 0; i < 4; ++i) {
    const TramoTim& t = usd[i + 2];
    EXPECT_EQ(t.Desde, published[i].desde) << i;
    EXPECT_EQ(t.Hasta, published[i].hasta) << i;
    EXPECT_DOUBLE_EQ(t.Mensual(true), published[i].pct) << i;
    EXPECT_EQ(t.NormaDe(true), published[i].norma) << i;
  }
  EXPECT_EQ(GetRepository().TimTramos(false).size(), 6u);
}

TEST(CalculatorTest, FinesFromTheTables) {
  struct Case {
    CalculationRequest req;
    double bruta, rebaja, capital;
    std::vector<std::string> notas;
  } cases[] = {
      {{.ClaveInfraccion = "176.1",
        .OrdenGradualidad = 1,
        .AnioInfraccion = 2025,
        .MontoBase = 123,
        .FechaVencimiento = "2025-06-01",
        .FechaPago = "2025-06-01"},
       5350,
       4280,
       1070,
       {"UIT aplicable 2025: S/ 5350.00 (D.S. 260-2024-EF)", "Sanción de la Tabla I del Código Tributario",
        "Régimen Gradualidad R63A2: Subsanación voluntaria SIN pago de la multa (Rebaja 80%)"}},
      {{.ClaveInfraccion = "176.1",
        .OrdenGradualidad = 5,
        .AnioInfraccion = 2025,
        .FechaVencimiento = "2025-06-01",
        .FechaPago = "2025-06-01"},
       5350,
       5136,
       214,
       {"UIT aplicable 2025: S/ 5350.00 (D.S. 260-2024-EF)", "Sanción de la Tabla I del Código Tributario",
        "Régimen Gradualidad R07-2025: R.S. 000007-2025/SUNAT (ingresos hasta 19 UIT), art. 176 num. 1 del Código "
        "Tributario, supuesto 5 (Rebaja 96%)"}},
      {{.ClaveInfraccion = "178.1",
        .OrdenGradualidad = 7,
        .AnioInfraccion = 2026,
        .MontoBase = 100,
        .FechaVencimiento = "2026-06-01",
        .FechaPago = "2026-06-01"},
       275,
       0,
       275,
       {"UIT aplicable 2026: S/ 5500.00 (D.S. 301-2025-EF)", "Sanción de la Tabla I del Código Tributario",
        "Tope 5% UIT aplicado: S/ 275.00",
        "Régimen Gradualidad R63-13A: Art. 13-A de la R.S. 063-2007/SUNAT, art. 178 num. 1 del Código Tributario, "
        "supuesto 7 (Rebaja 0%)"}},
      {{.ClaveInfraccion = "175.1",
        .OrdenGradualidad = 99,
        .AnioInfraccion = 2026,
        .MontoBase = 100000000,
        .FechaVencimiento = "2026-06-01",
        .FechaPago = "2026-06-01"},
       137500,
       0,
       137500,
       {"UIT aplicable 2026: S/ 5500.00 (D.S. 301-2025-EF)", "Sanción de la Tabla I del Código Tributario",
        "Tope máximo aplicado: S/ 137500.00 (25.00 UIT)"}},
      // Not in the catalogue: the base amount is the fine.
      {{.ClaveInfraccion = "999.9",
        .AnioInfraccion = 2026,
        .MontoBase = 812.345,
        .FechaVencimiento = "2026-06-01",
        .FechaPago = "2026-06-01"},
       812.345,
       0,
       812.345,
       {"UIT aplicable 2026: S/ 5500.00 (D.S. 301-2025-EF)"}},
      // After the table's end: the last UIT, told.
      {{.ClaveInfraccion = "176.1",
        .OrdenGradualidad = 3,
        .AnioInfraccion = 2028,
        .FechaVencimiento = "2026-06-01",
        .FechaPago = "2026-06-01"},
       5500,
       2750,
       2750,
       {"UIT aplicable 2028: S/ 5500.00 (D.S. 301-2025-EF)", "Se usó el último valor publicado en la tabla (UIT 2026)",
        "Sanción de la Tabla I del Código Tributario",
        "Régimen Gradualidad R63A2: Subsanación inducida SIN pago de la multa (Rebaja 50%)"}},
  };
  for (const auto& c : cases) {
    auto r = liquidate(c.req);
    EXPECT_DOUBLE_EQ(r.MultaBruta, c.bruta) << c.req.ClaveInfraccion;
    EXPECT_DOUBLE_EQ(r.CapitalInicial, c.bruta) << c.req.ClaveInfraccion;
    EXPECT_DOUBLE_EQ(r.RebajaGradualidad, c.rebaja) << c.req.ClaveInfraccion;
    EXPECT_DOUBLE_EQ(r.CapitalActualizable, c.capital) << c.req.ClaveInfraccion;
    EXPECT_EQ(r.Notas, c.notas) << c.req.ClaveInfraccion;
    EXPECT_EQ(r.RegimenActualizacion, "TILE — Interés Legal Efectivo (Ley 31962 / Art. 181 C.T.)");
  }
}

// The taxpayer's table decides the fine: 176.1 is 1 UIT in Table I, 0.5 UIT
// in Table II and 0.6 % of income (at least 5 % of the UIT) in Table III.
TEST(CalculatorTest, FineFollowsTheTaxpayersTable) {
  struct Case {
    std::string tabla, motivo, applied;
    int orden;
    double base, bruta, rebaja, capital;
    std::vector<std::string> notas;
  } cases[] = {
      {"",
       "",
       "I",
       0,
       0,
       5350,
       4280,
       1070,
       {"UIT aplicable 2025: S/ 5350.00 (D.S. 260-2024-EF)", "Sanción de la Tabla I del Código Tributario",
        "Régimen Gradualidad R63A2: Subsanación voluntaria SIN pago de la multa (Rebaja 80%)"}},
      // RER: 0.5 × 5,350 = 2,675.00; voluntary with payment, 90 %: 2,407.50 off.
      {"II",
       "régimen RER de la empresa activa",
       "II",
       2,
       0,
       2675,
       2407.5,
       267.5,
       {"UIT aplicable 2025: S/ 5350.00 (D.S. 260-2024-EF)",
        "Sanción de la Tabla II del Código Tributario (régimen RER de la empresa activa)",
        "Régimen Gradualidad R63A2: Subsanación voluntaria CON pago de la multa (Rebaja 90%)"}},
      // NRUS: 0.6 % of 100,000 = 600.00 is above 0.05 UIT (267.50).
      {"iii",
       "",
       "III",
       -1,
       100000,
       600,
       0,
       600,
       {"UIT aplicable 2025: S/ 5350.00 (D.S. 260-2024-EF)", "Sanción de la Tabla III del Código Tributario"}},
      // 0.6 % of 10,000 = 60.00 rises to 0.05 UIT = 267.50; induced without payment, 50 %.
      {"III",
       "",
       "III",
       3,
       10000,
       267.5,
       133.75,
       133.75,
       {"UIT aplicable 2025: S/ 5350.00 (D.S. 260-2024-EF)", "Sanción de la Tabla III del Código Tributario",
        "Tope mínimo aplicado: S/ 267.50 (0.05 UIT)",
        "Régimen Gradualidad R63A2: Subsanación inducida SIN pago de la multa (Rebaja 50%)"}},
  };
  for (const auto& c : cases) {
    auto r = liquidate({.ClaveInfraccion = "176.1",
                        .OrdenGradualidad = c.orden,
                        .AnioInfraccion = 2025,
                        .MontoBase = c.base,
                        .FechaVencimiento = "2025-06-01",
                        .FechaPago = "2025-06-01",
                        .Tabla = c.tabla,
                        .TablaMotivo = c.motivo});
    EXPECT_DOUBLE_EQ(r.MultaBruta, c.bruta) << c.tabla;
    EXPECT_DOUBLE_EQ(r.RebajaGradualidad, c.rebaja) << c.tabla;
    EXPECT_DOUBLE_EQ(r.CapitalActualizable, c.capital) << c.tabla;
    EXPECT_DOUBLE_EQ(r.DeudaTotal, c.capital) << c.tabla;
    EXPECT_EQ(r.Notas, c.notas) << c.tabla;
    EXPECT_EQ(r.Tabla, c.applied);
  }

  struct Regime {
    const char* regimen;
    std::string_view tabla;
  } regimes[] = {{"RG", "I"}, {"RMT", "I"}, {"", "I"}, {" rer ", "II"}, {"NRUS", "III"}};
  for (const auto& g : regimes) EXPECT_EQ(TablaDelRegimen(g.regimen), g.tabla) << g.regimen;
}

// Orders repeat across schemes: the scheme the page names picks the row.
TEST(CalculatorTest, ReductionRowBoundByKeySchemeAndOrder) {
  struct Case {
    const char* key;
    std::string regimen;
    int orden;
    double base, bruta, pct, capital;
  } cases[] = {
      {"176.1", "R63A2", 1, 0, 5350, 80, 1070},
      {"176.1", "R07-2025", 1, 0, 5350, 100, 0},
      {"176.1", "R07-2025", 4, 0, 5350, 97, 160.5},
      {"176.1", "R63A2", 5, 0, 5350, 0, 5350},  // R63A2 has no fifth row
      // 178.1: 50 % of 10,000 omitted = 5,000.00; row 3 of art. 13-A, 85 %.
      {"178.1", "R63-13A", 3, 10000, 5000, 85, 750},
      {"178.1", "R63-13A", 1, 10000, 5000, 95, 250},
      {"178.1", "", -1, 10000, 5000, 0, 5000},
  };
  for (const auto& c : cases) {
    auto r = liquidate({.ClaveInfraccion = c.key,
                        .OrdenGradualidad = c.orden,
                        .AnioInfraccion = 2025,
                        .MontoBase = c.base,
                        .FechaVencimiento = "2025-06-01",
                        .FechaPago = "2025-06-01",
                        .RegimenGradualidad = c.regimen});
    EXPECT_DOUBLE_EQ(r.MultaBruta, c.bruta) << c.key << " " << c.regimen << " " << c.orden;
    EXPECT_DOUBLE_EQ(r.RebajaPct, c.pct) << c.key << " " << c.regimen << " " << c.orden;
    EXPECT_DOUBLE_EQ(r.CapitalActualizable, c.capital) << c.key << " " << c.regimen << " " << c.orden;
  }
}

TEST(CalculatorTest, InfractionNotInForceIsLiquidatedOnlyWhenConfirmed) {
  Service svc(GetRepository(), kToday);
  CalculationRequest req{
      .ClaveInfraccion = "176.3", .AnioInfraccion = 2025, .FechaVencimiento = "2025-06-01", .FechaPago = "2025-06-01"};
  auto refused = svc.Liquidate(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::kConflict);
  EXPECT_EQ(refused.error().message(),
            "La infracción 176.3 figura como no vigente en la Tabla I: confirme que se cometió mientras estaba "
            "vigente para liquidarla");

  req.ConfirmarNoVigente = true;
  auto r = liquidate(req);
  EXPECT_DOUBLE_EQ(r.MultaBruta, 2675);  // 0.5 UIT of 2025
  EXPECT_EQ(r.Notas.at(2),
            "Advertencia: la infracción 176.3 figura como no vigente en la Tabla I; se liquidó a pedido del usuario");
}

TEST(CalculatorTest, FineUpdatedWithTile) {
  auto r = liquidate(
      {.TipoCalculo = "multa", .MontoBase = 1000, .FechaVencimiento = "31/12/2024", .FechaPago = "31/12/2025"});
  ASSERT_EQ(r.Tramos.size(), 1u);
  EXPECT_EQ(r.Tramos[0].Dias, 365);
  EXPECT_EQ(r.Tramos[0].Tasa, "Interés Legal 1.9771% efectiva anual");
  EXPECT_DOUBLE_EQ(r.Tramos[0].FactorAcum, 0.02005);
  EXPECT_DOUBLE_EQ(r.InteresTotal, 20.05);
  EXPECT_DOUBLE_EQ(r.DeudaTotal, 1020.05);
  ASSERT_FALSE(r.Notas.empty());
  EXPECT_EQ(r.Notas.back(), "Actualización con Tasa de Interés Legal Efectiva (Ley N.° 31962 — art. 181 C.T.).");
}

// A payment month the TILE table lacks takes no other month's rate: the
// liquidation names the month and goes on with the rate the user read from
// the SBS for it. Figures: capital × ((1 + TILE/100)^(días/360) − 1), with
// 366 days from 19/09/2023 to 18/09/2024.
TEST(CalculatorTest, TileOfAMonthTheTableLacks) {
  Service svc(GetRepository(), kToday);
  const std::string kNote = "Actualización con Tasa de Interés Legal Efectiva (Ley N.° 31962 — art. 181 C.T.).";
  struct Case {
    std::string name;
    CalculationRequest req;
    std::string missing;  // the month asked for; empty when liquidated
    double interes, factor;
    std::string tasa, nota;
  } cases[] = {
      // One UIT of 2025 (5,350) at the SBS rate of 18/09/2024: 5350 × 0.0265407 = 141.99.
      {"uit-2025-tasa-dada",
       {.ClaveInfraccion = "176.1",
        .OrdenGradualidad = -1,
        .AnioInfraccion = 2025,
        .FechaVencimiento = "18/09/2023",
        .FechaPago = "18/09/2024",
        .TasasTile = {{"2024-09", 2.61}}},
       "",
       141.99,
       0.02654,
       "Interés Legal 2.6100% efectiva anual",
       "TILE de 09/2024 ingresada por el usuario (SBS): 2.6100% efectiva anual"},
      // One UIT of 2023, the year of the infraction (4,950): 131.38.
      {"uit-2023-tasa-dada",
       {.ClaveInfraccion = "176.1",
        .OrdenGradualidad = -1,
        .AnioInfraccion = 2023,
        .FechaVencimiento = "18/09/2023",
        .FechaPago = "18/09/2024",
        .TasasTile = {{"2024-09", 2.61}}},
       "",
       131.38,
       0.02654,
       "Interés Legal 2.6100% efectiva anual",
       "TILE de 09/2024 ingresada por el usuario (SBS): 2.6100% efectiva anual"},
      // Without the rate: never January's 3.4516 (which gave 187.79).
      {"sin-tasa",
       {.ClaveInfraccion = "176.1",
        .OrdenGradualidad = -1,
        .AnioInfraccion = 2025,
        .FechaVencimiento = "18/09/2023",
        .FechaPago = "18/09/2024"},
       "2024-09",
       0,
       0,
       "",
       ""},
      // A rate for another month does not stand in either.
      {"tasa-de-otro-mes",
       {.TipoCalculo = "MULTA",
        .MontoBase = 1000,
        .FechaVencimiento = "2024-09-18",
        .FechaPago = "2024-10-18",
        .TasasTile = {{"2024-09", 2.61}}},
       "2024-10",
       0,
       0,
       "",
       ""},
      // After and before the table: asked for all the same.
      {"despues-de-la-tabla",
       {.TipoCalculo = "MULTA", .MontoBase = 1000, .FechaVencimiento = "2026-12-31", .FechaPago = "2027-03-01"},
       "2027-03",
       0,
       0,
       "",
       ""},
      {"antes-de-la-tabla",
       {.TipoCalculo = "MULTA", .MontoBase = 100, .FechaVencimiento = "2020-01-01", .FechaPago = "2020-12-31"},
       "2020-12",
       0,
       0,
       "",
       ""},
      // A month the table has keeps its own rate whatever is sent: 1000 over
      // 365 days at 1.9771 % is 20.05.
      {"mes-de-la-tabla",
       {.TipoCalculo = "MULTA",
        .MontoBase = 1000,
        .FechaVencimiento = "31/12/2024",
        .FechaPago = "31/12/2025",
        .TasasTile = {{"2025-12", 9.0}}},
       "",
       20.05,
       0.02005,
       "Interés Legal 1.9771% efectiva anual",
       ""},
  };
  for (const auto& c : cases) {
    auto r = svc.Liquidate(c.req);
    if (!c.missing.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      const auto* faltante = r.error().Find<TileFaltante>();
      ASSERT_NE(faltante, nullptr) << c.name;
      EXPECT_EQ(faltante->Mes, c.missing) << c.name;
      EXPECT_EQ(r.error().message(), fmt::format("La tabla no tiene la TILE de {}/{}: ingrese la tasa publicada por "
                                                 "la SBS para ese mes (% efectiva anual)",
                                                 c.missing.substr(5), c.missing.substr(0, 4)));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    ASSERT_EQ(r->Tramos.size(), 1u) << c.name;
    EXPECT_EQ(r->Tramos[0].Tasa, c.tasa) << c.name;
    EXPECT_DOUBLE_EQ(r->Tramos[0].FactorAcum, c.factor) << c.name;
    EXPECT_DOUBLE_EQ(r->InteresTotal, c.interes) << c.name;
    EXPECT_EQ(r->Notas.back(), kNote) << c.name;
    const bool told = std::find(r->Notas.begin(), r->Notas.end(), c.nota) != r->Notas.end();
    EXPECT_EQ(told, !c.nota.empty()) << c.name;
    for (const auto& n : r->Notas)
      EXPECT_EQ(n.find("último valor publicado en la tabla (TILE"), std::string::npos) << n;
  }
}

TEST(CalculatorTest, DatesOutsideTheTablesAndUnverifiedSanctionsAreRefused) {
  Service svc(GetRepository(), kToday);
  struct Case {
    CalculationRequest req;
    std::string error;
  } cases[] = {
      {{.ClaveInfraccion = "176.1",
        .AnioInfraccion = 2014,
        .FechaVencimiento = "2025-01-01",
        .FechaPago = "2025-01-01"},
       "Fecha fuera de las tablas de UIT o TILE disponibles"},
      {{.ClaveInfraccion = "173.1", .AnioInfraccion = 2025, .MontoBase = 100},
       "La sanción de la infracción 173.1 (Tabla I) no está disponible en las tablas"},
      {{.ClaveInfraccion = "178.1", .AnioInfraccion = 2025, .MontoBase = 100, .Tabla = "II"},
       "La sanción de la infracción 178.1 (Tabla II) no está disponible en las tablas"},
      {{.ClaveInfraccion = "176.3", .AnioInfraccion = 2025, .Tabla = "III"},
       "La infracción 176.3 no figura en la Tabla III del Código Tributario"},
      // Closure or seizure: there is no amount, not a fine of 0.00.
      {{.ClaveInfraccion = "174.1", .AnioInfraccion = 2025, .MontoBase = 100},
       "La infracción 174.1 (Tabla I) se sanciona con cierre, comiso o internamiento, no con multa: no hay importe "
       "que liquidar"},
      {{.ClaveInfraccion = "176.1", .AnioInfraccion = 2025, .Tabla = "IV"},
       "Tabla de infracciones inválida: use I, II o III"},
  };
  for (auto& c : cases) {
    if (c.req.FechaVencimiento.empty()) c.req.FechaVencimiento = c.req.FechaPago = "2025-06-01";
    auto r = svc.Liquidate(c.req);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalidInput);
  }
}

TEST(CalculatorTest, PartialPaymentsPayAccruedInterestFirst) {
  // 1000 due 15/01/2025: 9.00 accrued by 14/02. A payment of 5 leaves 4.00
  // unpaid interest, carried; the next payment pays it before capital.
  auto r = liquidate({.MontoBase = 1000,
                      .FechaVencimiento = "2025-01-15",
                      .FechaPago = "2025-04-15",
                      .PagosParciales = {{"2025-03-16", 504.0}, {"2025-02-14", 5.0}, {"2025-02-20", 0}}});
  ASSERT_EQ(r.Notas.size(), 2u);
  EXPECT_EQ(
      r.Notas[0],
      "Pago 14/02/2025 por S/ 5.00: Imputado a Interés S/ 5.00, Imputado a Capital S/ 0.00 (Saldo Cap: S/ 1000.00)");
  // 30 more days on 1000 = 9.00, plus the 4.00 carried.
  EXPECT_EQ(r.Notas[1],
            "Pago 16/03/2025 por S/ 504.00: Imputado a Interés S/ 13.00, Imputado a Capital S/ 491.00 (Saldo Cap: S/ "
            "509.00)");
  // 30 days on 509 = 4.58.
  EXPECT_DOUBLE_EQ(r.CapitalActualizable, 509);
  EXPECT_DOUBLE_EQ(r.InteresTotal, 4.58);
  EXPECT_DOUBLE_EQ(r.DeudaTotal, 513.58);
  EXPECT_EQ(r.DiasMora, 90);
  EXPECT_EQ(r.Tramos.size(), 3u);

  // Paying more than everything owed clears the capital; later payments
  // and the final interval are skipped.
  auto paid = liquidate({.MontoBase = 1000,
                         .FechaVencimiento = "2025-01-15",
                         .FechaPago = "2025-06-15",
                         .PagosParciales = {{"2025-02-14", 2000.0}, {"2025-03-01", 10.0}}});
  ASSERT_EQ(paid.Notas.size(), 1u);
  EXPECT_EQ(
      paid.Notas[0],
      "Pago 14/02/2025 por S/ 2000.00: Imputado a Interés S/ 9.00, Imputado a Capital S/ 1000.00 (Saldo Cap: S/ 0.00)");
  EXPECT_EQ(paid.DeudaTotal, 0);
  EXPECT_EQ(paid.DiasMora, 30);

  // A payment dated before the due date earns nothing and does not start
  // interest before the due date.
  auto before = liquidate({.MontoBase = 1000,
                           .FechaVencimiento = "2025-01-15",
                           .FechaPago = "2025-02-14",
                           .PagosParciales = {{"2025-01-05", 100.0}}});
  EXPECT_EQ(before.CapitalActualizable, 900);
  EXPECT_EQ(before.DiasMora, 30);
  EXPECT_DOUBLE_EQ(before.InteresTotal, 8.10);
}

TEST(CalculatorTest, RequestKeysAndAlternatives) {
  auto body = base::Json::parse(R"({"tipo_deuda":"MULTA","codigo":"MULTA_176","moneda":"usd","gradualidad_idx":2,
    "clave_infraccion":"176.1","fecha_vencimiento":"2025-01-15T00:00:00.000Z",
    "fecha_liquidacion":"2025-02-14T00:00:00.000Z","monto_base":500})");
  auto req = DecodeCalculationRequest(body);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->TipoCalculo, "MULTA");
  EXPECT_EQ(req->CodTributo, "MULTA_176");
  EXPECT_TRUE(req->MonedaExtranjera);
  EXPECT_EQ(req->OrdenGradualidad, 3);
  EXPECT_EQ(req->FechaVencimiento, "2025-01-15");
  EXPECT_EQ(req->FechaPago, "2025-02-14");

  auto scheme = DecodeCalculationRequest(base::Json::parse(
      R"({"tabla":"II","regimen_gradualidad":"R63-13A","confirmar_no_vigente":true,"monto_base":999999999999.99})"));
  ASSERT_TRUE(scheme.has_value());
  EXPECT_EQ(scheme->Tabla, "II");
  EXPECT_EQ(scheme->RegimenGradualidad, "R63-13A");
  EXPECT_TRUE(scheme->ConfirmarNoVigente);
  for (const char* body : {R"({"monto_base":1e21})", R"({"monto_base":-1e13})",
                           R"({"pagos_parciales":[{"fecha":"2025-01-01","monto":1e15}]})"}) {
    auto big = DecodeCalculationRequest(base::Json::parse(body));
    ASSERT_FALSE(big.has_value()) << body;
    EXPECT_TRUE(big.error().message().ends_with("fuera de rango (máximo 999,999,999,999.99)")) << big.error().message();
  }

  auto noKey = DecodeCalculationRequest(base::Json::parse(R"({"gradualidad_idx":2,"orden_gradualidad":0})"));
  EXPECT_EQ(noKey->OrdenGradualidad, 0);
  EXPECT_FALSE(DecodeCalculationRequest(base::Json::parse(R"({"monto_base":"x"})")).has_value());
  EXPECT_EQ(parseDateFlex(" 31/01/2025 "), sys_days(year(2025) / month(1) / day(31)));
  EXPECT_EQ(parseDateFlex("2025/01/31"), sys_days(year(2025) / month(1) / day(31)));
  for (const char* text : {"", " ", "31/02/2025", "2025-02-30", "1/2/2025", "2025-1-31", "hoy"})
    EXPECT_FALSE(parseDateFlex(text).has_value()) << text;
}

// A date the debt is liquidated with is never guessed: empty or not a day
// of the calendar, it is refused naming the field, not taken as today
// (which answered interest 0 and 0 days for a debt years overdue).
TEST(CalculatorTest, UnreadableDatesAreRefusedNamingTheField) {
  Service svc(GetRepository(), kToday);
  const char* kHow = " no es una fecha; use AAAA-MM-DD, DD/MM/AAAA o AAAA/MM/DD";
  struct Case {
    std::string vence, paga, pago_parcial;
    std::string error;
  } cases[] = {
      {"", "2025-02-14", "", "Fecha de vencimiento (fecha_vencimiento) requerida"},
      {"2025-02-30", "2025-02-14", "",
       std::string("Fecha de vencimiento (fecha_vencimiento) inválida: \"2025-02-30\"") + kHow},
      {"31/02/2025", "2025-02-14", "",
       std::string("Fecha de vencimiento (fecha_vencimiento) inválida: \"31/02/2025\"") + kHow},
      {"2025-01-15", " ", "", "Fecha de pago (fecha_pago) requerida"},
      {"2025-01-15", "2025-02-29", "", std::string("Fecha de pago (fecha_pago) inválida: \"2025-02-29\"") + kHow},
      {"2025-01-15", "2025-03-14", "14-02-2025",
       std::string("Fecha del pago parcial 1 (pagos_parciales[0].fecha) inválida: \"14-02-2025\"") + kHow},
  };
  for (const auto& c : cases) {
    CalculationRequest req{.MontoBase = 1000, .FechaVencimiento = c.vence, .FechaPago = c.paga};
    if (!c.pago_parcial.empty()) req.PagosParciales = {{c.pago_parcial, 100}};
    auto r = svc.Liquidate(req);
    ASSERT_FALSE(r.has_value()) << c.vence << " " << c.paga;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalidInput);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // 29/02 of a leap year is a day: 2024-01-15 to 2024-02-29 is 45 days at
  // 0.90 % a month, 1000 x 0.0003 x 45 = 13.50.
  auto leap = svc.Liquidate({.MontoBase = 1000, .FechaVencimiento = "2024-01-15", .FechaPago = "29/02/2024"});
  ASSERT_TRUE(leap.has_value());
  EXPECT_EQ(leap->DiasMora, 45);
  EXPECT_DOUBLE_EQ(leap->InteresTotal, 13.50);
}

}  // namespace
}  // namespace qv::taxcalc
