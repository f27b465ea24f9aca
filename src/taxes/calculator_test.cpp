#include "taxes/calculator.h"

#include <gtest/gtest.h>

#include "base/money.h"

#include <nlohmann/json.hpp>

namespace qv::taxes {
namespace {

using sirerow::ProposalItem;

ProposalItem row(std::string base, std::string igv) {
  ProposalItem r;
  r.CompPago = "01 F001-1";
  r.BIGravada = std::move(base);
  r.IGV = std::move(igv);
  return r;
}

company::Company acme(std::string regimen = "RER") {
  company::Company c;
  c.RUC = "20100000001";
  c.BusinessName = "ACME SAC";
  c.Regimen = std::move(regimen);
  return c;
}

TEST(CalculateFromProposals, RateClassOfSalesRows) {
  struct Case {
    const char* base;
    const char* igv;
    double b100, b101, b154, b155;
  } cases[] = {
      {"100.00", "18.00", 100, 18, 0, 0},     {"100.00", "10.50", 0, 0, 100, 11},  // 10.50 rounds to 11
      {"100.00", "15.50", 100, 16, 0, 0},                                          // exactly 0.155: general
      {"100.00", "6.00", 0, 0, 100, 6},                                            // exactly 0.06: reduced
      {"100.00", "5.00", 100, 5, 0, 0},       {"0.00", "18.00", 0, 0, 0, 0},       // no base: nothing, whatever the IGV
      {"-100.00", "-18.00", -100, -18, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = *CalculateFromProposals({row(c.base, c.igv)}, {}, "202501", acme());
    EXPECT_EQ(p.VtaBase18, c.b100) << c.base << " " << c.igv;
    EXPECT_EQ(p.VtaIgv18, c.b101) << c.base << " " << c.igv;
    EXPECT_EQ(p.VtaBaseRed, c.b154) << c.base << " " << c.igv;
    EXPECT_EQ(p.VtaIgvRed, c.b155) << c.base << " " << c.igv;
  }
  // The reduced-rate columns, when they hold anything, decide by themselves.
  auto explicitRed = row("100.00", "18.00");
  explicitRed.BIGravada10 = "50.00";
  explicitRed.IGV10 = "5.25";
  auto p = *CalculateFromProposals({explicitRed}, {}, "202501", acme());
  EXPECT_EQ(p.VtaBase18, 100);
  EXPECT_EQ(p.VtaBaseRed, 50);
  EXPECT_EQ(p.VtaIgvRed, 5);
}

// Dollar vouchers enter the boxes in soles at their own rate; one without a
// usable rate is left out, named, and blocks approval.
TEST(CalculateFromProposals, ForeignCurrencyRowsInSolesAtTheirRate) {
  auto in = [](std::string moneda, std::string tc, ProposalItem r) {
    r.Moneda = std::move(moneda);
    r.TipoCambio = std::move(tc);
    r.Tipo = "01";
    r.Serie = "F001";
    r.Numero = "7";
    return r;
  };
  ProposalItem exportRow;
  exportRow.ValorAdquisiciones = "5000.00";
  struct Case {
    const char* name;
    std::vector<ProposalItem> sales, purchases;
    double b100, b101, b106, b107, b108, b301;
    const char* warning;
  } cases[] = {
      // USD 1,000.00 + 180.00 at 3.750: 3,750 and 675.
      {"venta USD", {in("USD", "3.750", row("1000.00", "180.00"))}, {}, 3750, 675, 0, 0, 0, 3750, ""},
      // USD 5,000 export at 3.700: 18,500 in box 106.
      {"exportación USD", {in("USD", "3.700", exportRow)}, {}, 0, 0, 18500, 0, 0, 18500, ""},
      // RCE USD 200 + 36 at 3.760: 752 and 135.36 -> 135.
      {"compra USD", {}, {in("USD", "3.760", row("200.00", "36.00"))}, 0, 0, 0, 752, 135, 0, ""},
      // Soles rows ignore any rate written beside them; cents are converted before the sum:
      // 3 x USD 0.10 at 3.75 = 3 x 0.38 (0.375 half away) = 1.14 -> 1.
      {"PEN y centavos",
       {in("PEN", "3.750", row("100.00", "18.00")), in(" pen", "", row("0.00", "0")),
        in("USD", "3.75", row("0.10", "0")), in("USD", "3.75", row("0.10", "0")), in("USD", "3.75", row("0.10", "0"))},
       {},
       101,
       18,
       0,
       0,
       0,
       101,
       ""},
      // No usable rate: never summed at face value.
      {"sin T.C.",
       {in("USD", "", row("1000.00", "180.00")), in("PEN", "", row("100.00", "18.00"))},
       {in("EUR", "0.000", row("200.00", "36.00"))},
       100,
       18,
       0,
       0,
       0,
       100,
       "comprobantes en moneda extranjera sin tipo de cambio válido, no sumados en las casillas: RVIE 01 F001-7 "
       "(USD), RCE 01 F001-7 (EUR)"},
  };
  for (const auto& c : cases) {
    auto p = *CalculateFromProposals(c.sales, c.purchases, "202501", acme("RMT"));
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.VtaBase18, c.b100);
    EXPECT_EQ(p.VtaIgv18, c.b101);
    EXPECT_EQ(p.Exportacion, c.b106);
    EXPECT_EQ(p.CompBase18, c.b107);
    EXPECT_EQ(p.CompIgv18, c.b108);
    EXPECT_EQ(p.IngresosNetos, c.b301);
    EXPECT_EQ(p.MonedaAdvertencia, c.warning);
    p.CompanyID = 1;
    auto approval = ValidateApproval(p);
    if (*c.warning) {
      ASSERT_FALSE(approval);
      EXPECT_EQ(approval.error().message(), "No se puede aprobar: " + std::string(c.warning) +
                                                ". Corrija el tipo de cambio en el registro y regenere la liquidación");
    } else {
      EXPECT_TRUE(approval) << approval.error().message();
    }
  }
  // Stored and read back, the warning stays with the liquidation.
  auto p = *CalculateFromProposals({in("USD", "abc", row("1.00", "0.18"))}, {}, "202501", acme("RMT"));
  auto back = PreliminarImpuestos::FromJSON(p.ToJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->MonedaAdvertencia, p.MonedaAdvertencia);
  EXPECT_FALSE(CalculateFromProposals({}, {}, "202501", acme())->ToJSON().contains("moneda_advertencia"));
}

// Plain amounts are read by a shortcut, the rest by base::ParseRegisterCents:
// a hundred equal rows sum to the text's cents in whole soles, so both
// readers must agree to the cent, refusals (counted as zero) included.
TEST(CalculateFromProposals, EveryAmountFormReadsAsRegisterCents) {
  for (const char* text : {"0.00",
                           "12.34",
                           "-12.34",
                           "-0.00",
                           "007.05",
                           "999999999999.99",
                           "-999999999999.99",
                           "1000000000000.00",
                           "9999999999999.00",
                           "1,234.56",
                           " 12.30 ",
                           "+5.00",
                           "1.5",
                           "12",
                           ".50",
                           "-.50",
                           "1.234",
                           "12.3a",
                           "1-2.00",
                           "",
                           "-",
                           "abc",
                           "12.",
                           "1 2.00"}) {
    const auto want = base::ParseRegisterCents(text, "B.I. Gravada");
    std::vector<ProposalItem> rows(100, row(text, "0.00"));
    rows[0].CompPago = "07 FC01-6";
    auto p = CalculateFromProposals(rows, {}, "202501", acme());
    if (!want) {
      // Never read as 0: the liquidation is refused, naming the row.
      ASSERT_FALSE(p) << "\"" << text << "\"";
      EXPECT_EQ(p.error().message(), "fila 1 (07 FC01-6): " + want.error().message());
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    // 100 rows of the amount in cents: the amount in soles.
    EXPECT_EQ(p->VtaBase18, static_cast<double>(*want)) << "\"" << text << "\"";
  }
}

TEST(CalculateFromProposals, CentsBeforeRoundingAndNetIncome) {
  auto p =
      *CalculateFromProposals({row("0.40", "0.07"), row("0.40", "0.07"), row("0.40", "0.07")}, {}, "202501", acme());
  EXPECT_EQ(p.VtaBase18, 1);  // 120 cents, not three zeros

  auto exp = row("0.00", "0.00");
  exp.ValorAdquisiciones = "100.40";
  auto q = *CalculateFromProposals({row("100.40", "18.07"), exp}, {}, "202501", acme());
  EXPECT_EQ(q.IngresosNetos, 201);
  EXPECT_EQ(q.ImpuestoRenta, 3);  // RER: 1.5 % of 201

  auto disc = row("1000.00", "180.00");
  disc.DescuentoBase = "-100.00";  // subtracted as its absolute value
  disc.DescuentoIGV = "-18.00";
  disc.BINoGravada = "10.00";
  disc.AdqNoGravada = "5.00";
  auto d = *CalculateFromProposals({disc}, {}, "2025-01-99", acme());
  EXPECT_EQ(d.PeriodoRaw, "202501");
  EXPECT_EQ(d.PeriodoPrevio, "202412");
  EXPECT_EQ(d.Dscto102, -100);
  EXPECT_EQ(d.VtaNoGravadas, 15);
  EXPECT_EQ(d.IngresosNetos, 915);
  EXPECT_EQ(d.DebitoFiscal, 162);

  // Credit notes may take the boxes below zero; net income stops at zero.
  auto n = *CalculateFromProposals({row("-500.00", "-90.00"), row("100.00", "18.00")}, {}, "202501", acme());
  EXPECT_EQ(n.VtaIgv18, -72);
  EXPECT_EQ(n.IngresosNetos, 0);

  // An excluded or manual row counts like any other.
  auto excluded = row("100.00", "18.00");
  excluded.Excluded = true;
  excluded.Origin = "manual";
  EXPECT_EQ(CalculateFromProposals({excluded}, {}, "202501", acme())->VtaBase18, 100);
}

TEST(CalculateFromProposals, PurchasesAndAMonthByHand) {
  auto mixed = row("0.00", "0.00");
  mixed.BIGravYNoGrav = "1000.00";
  mixed.GravYNoGravIGV = "180.00";
  mixed.BINoGravada = "50.00";
  mixed.AdqNoGravada = "20.00";
  mixed.NoGravIGV = "9.00";  // gives no credit and is not read
  auto red = row("200.00", "21.00");
  // Sales 10,000 at 18 %, purchases 5,000 at 18 % plus 200 at the reduced rate.
  auto p = *CalculateFromProposals({row("10000.00", "1800.00")}, {row("5000.00", "900.00"), red, mixed}, "202601",
                                   acme("RER"));
  EXPECT_EQ(p.CompBase18, 5000);
  EXPECT_EQ(p.CompIgv18, 900);
  EXPECT_EQ(p.CompBaseRed, 200);
  EXPECT_EQ(p.CompIgvRed, 21);
  EXPECT_EQ(p.BaseDGNG110, 1000);
  EXPECT_EQ(p.IgvDGNG111, 180);
  EXPECT_EQ(p.BaseDNG113, 50);
  EXPECT_EQ(p.ValorAdqNG120, 20);
  // No pro-rata history yet: no mixed credit and the reason why.
  EXPECT_EQ(p.ProrrataWarning, "historial, inicio de actividades y referencia de prorrata requeridos");
  EXPECT_EQ(p.CreditoFiscal, 921);
  EXPECT_EQ(p.DebitoFiscal, 1800);
  EXPECT_EQ(p.TributoIgv184, 879);
  EXPECT_EQ(p.IgvAPagar, 879);
  EXPECT_EQ(p.ImpuestoRenta, 150);
  EXPECT_EQ(p.TotalAPagar, 1029);
  EXPECT_EQ(p.Empresa, "ACME SAC");
  EXPECT_EQ(p.CompanyID, 0);
  EXPECT_EQ(p.CalculationVersion, "rer-2026.10.02.1");
}

TEST(ValidateProposalAmounts, FirstBadRowNamed) {
  auto bad = row("1.234", "0.00");
  bad.CompPago = "07 FC01-9";
  auto st = ValidateProposalAmounts({row("1.00", "0.18"), bad});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "fila 2 (07 FC01-9): B.I. Gravada: el importe \"1.234\" es ambiguo (¿miles o decimales?); escriba los "
            "decimales, como 1,234.00 o 1.234,00, o el número sin separador, como 1234");
  auto big = row("1.00", "0.18");
  big.ImporteTotal = "1000000000001";
  EXPECT_EQ(ValidateProposalAmounts({big}).error().message(),
            "fila 1 (01 F001-1): Importe Total: el importe \"1000000000001\" está fuera de rango");
  // A draft row edited by hand reads as typed: "12,50" is 12.50.
  auto typed = row("12,50", "1.234,56");
  EXPECT_TRUE(ValidateProposalAmounts({typed}));
  auto ignored = row("1.00", "0.18");
  ignored.ICBPER = "x";  // not among the amounts read
  ignored.OtrosTributos = "x";
  EXPECT_TRUE(ValidateProposalAmounts({ignored}));
}

}  // namespace
}  // namespace qv::taxes
