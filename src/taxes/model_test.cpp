/*
 * Pins the figures, texts and refusals of the monthly liquidation, from the money and period
 * helpers up to the JSON form. The tests of the record build one with base(), edit the entered
 * boxes, and then either call Recalculate and read the derived boxes or hand the record straight
 * to a check. Recalculate has to run again after an edit, since assigning a box derives nothing.
 * Messages are compared as whole Spanish strings, so changing a word in one breaks a test here.
 */
#include "taxes/model.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace qv::taxes {
namespace {

// The record passes ValidatePreliminar as it stands: a positive company, an RUC of 11 digits, a
// real period and amounts at zero. A test therefore sees only the effect of its own edit. Sharing
// a name with the namespace is harmless, because lookup before "::" ignores functions and
// base::FakeClock still resolves.
PreliminarImpuestos base(std::string regimen = "RG", std::string period = "202503") {
  PreliminarImpuestos p;
  p.CompanyID = 7;
  p.RUC = "20100000001";
  p.PeriodoRaw = std::move(period);
  p.Regimen = std::move(regimen);
  return p;
}

TEST(Money, RoundSumParseMoneyAndPeriods) {
  // 0.004 becomes 0 cents before the sum, so 1050 cents are left, and their half sol rounds up to
  // 11.
  EXPECT_EQ(roundSum({10.50, 0.004}), 11);
  // The half goes away from zero on the negative side too: -1050 cents give -11, not -10.
  EXPECT_EQ(roundSum({-10.50}), -11);
  EXPECT_EQ(roundSum({0.49}), 0);
  EXPECT_EQ(roundSum({0.5}), 1);
  EXPECT_EQ(roundSum({-0.5}), -1);
  EXPECT_EQ(roundSum({2.345}), 2);
  // 10040 + 10040 = 20080 cents give 201; rounding each value to soles first would give 200.
  EXPECT_EQ(roundSum({100.40, 100.40}), 201);  // cents summed before rounding

  EXPECT_EQ(ParseMoney(" 1,234.56 "), 1234.56);
  EXPECT_EQ(ParseMoney("-"), 0);
  EXPECT_EQ(ParseMoney("abc"), 0);
  // Read as every typed amount is: both conventions, nothing that is no number.
  EXPECT_EQ(ParseMoney("1.234,56"), 1234.56);
  // A lone comma before three digits could be a thousands mark or a decimal one, so "1,234" counts
  // as unreadable instead of being guessed.
  for (const char* unreadable : {"inf", "nan", "1e3", "1,234"}) EXPECT_EQ(ParseMoney(unreadable), 0) << unreadable;

  // Separators are dropped and the first six digits decide: "2025-03" reads as 202503, and the
  // trailing 99 of "20251299" is ignored. Month 13 or a missing month gives an empty text.
  for (auto [in, out] : std::initializer_list<std::pair<const char*, const char*>>{{"202501", "202412"},
                                                                                   {"2025-03", "202502"},
                                                                                   {"20251299", "202511"},
                                                                                   {"202513", ""},
                                                                                   {"2025", ""},
                                                                                   {"", ""}}) {
    EXPECT_EQ(PreviousPeriod(in), out) << in;
  }
}

TEST(CurrentPeriod, IsPeruTimeWhateverTheMachineZone) {
  // 2026-02-01T03:00Z is still January 31 in Lima.
  base::FakeClock clock(base::SysTime(std::chrono::seconds(1769914800)));
  EXPECT_EQ(CurrentPeriod(clock), "202601");
  // Two hours later it is 05:00Z, midnight in Lima and the first instant of February there.
  clock.Advance(std::chrono::hours(2));
  EXPECT_EQ(CurrentPeriod(clock), "202602");
}

// An entered rate of 0 stands for the regime's default. RG keeps another rate when one is entered,
// while RER forces 1.5 % even over an entered 5 %. An empty or unknown regime is still computed,
// at 1.5 % and with code 3121.
TEST(Recalculate, RegimesAndIncomeTax) {
  // The field tasa is the rate entered before Recalculate, tasaOut the one left in the record
  // after it. The two small RER rows sit at the rounding edge: 3333 at 1.5 % is 49.995 and gives
  // 50, while 33 gives 0.495 and must give 0, which rounding to 0.50 on the way could turn into 1.
  struct Case {
    const char* regimen;
    double ingresos;
    double tasa;
    const char* texto;
    const char* codigo;
    double tasaOut;
    double renta;
  } cases[] = {
      {"RG", 10000, 0, "Régimen General", "3031", 0.015, 150},
      {"RG", 10000, 0.02, "Régimen General", "3031", 0.02, 200},
      {"  rer ", 10000, 0.05, "Régimen Especial (RER)", "3111", 0.015, 150},
      {"RER", 3333, 0, "Régimen Especial (RER)", "3111", 0.015, 50},
      {"RER", 33, 0, "Régimen Especial (RER)", "3111", 0.015, 0},
      {"RMT", 10000, 0, "Régimen MYPE Tributario", "3121", 0.01, 100},
      {"", 10000, 0, "", "3121", 0.015, 150},
      {"xyz", 10000, 0, "XYZ", "3121", 0.015, 150},
      {"NRUS", 10000, 0, "Nuevo RUS", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto p = base(c.regimen);
    p.IngresosNetos = c.ingresos;
    p.TasaRenta = c.tasa;
    // A sales IGV is entered for each regime so that the NRUS row can show it being left out of
    // the computed boxes.
    p.VtaIgv18 = 500;
    p.Recalculate();
    EXPECT_EQ(p.RegimenTexto, c.texto) << c.regimen;
    EXPECT_EQ(p.CodigoRenta, c.codigo) << c.regimen;
    EXPECT_EQ(p.TasaRenta, c.tasaOut) << c.regimen;
    EXPECT_EQ(p.ImpuestoRenta, c.renta) << c.regimen;
    // No credits, earlier payments or interest are entered, so the amount to pay equals the
    // computed tax.
    EXPECT_EQ(p.RentaAPagar, c.renta) << c.regimen;
    // The Nuevo RUS files no form 0621: no IGV is computed either.
    const double igv = c.regimen == std::string("NRUS") ? 0 : 500;
    EXPECT_EQ(p.DebitoFiscal, igv) << c.regimen;
    EXPECT_EQ(p.IgvAPagar, igv) << c.regimen;
    EXPECT_EQ(p.TotalAPagar, igv + c.renta) << c.regimen;
  }
}

TEST(Recalculate, PerceptionsRetentionsAndCreditBalance) {
  auto p = base();
  p.VtaIgv18 = 100;  // box 184 = 100
  // Perceptions are used before retentions. The 120 of the month and the 30 carried make 150; 100
  // of it covers box 184 and 50 is left over. Nothing remains to be covered after that, so the
  // whole 30 of retentions is carried on.
  p.Percepciones = 120;
  p.SaldoPercepAnt = 30;
  p.Retenciones = 30;
  p.Recalculate();
  EXPECT_EQ(p.TributoIgv184, 100);
  EXPECT_EQ(p.SaldoPercepNoApl, 50);
  EXPECT_EQ(p.SaldoRetencNoApl, 30);
  EXPECT_EQ(p.SubTotalIgv681, 0);
  EXPECT_EQ(p.IgvAPagar, 0);

  auto q = base();
  q.CompIgv18 = 300;
  q.VtaIgv18 = 100;  // box 184 = -200
  // With box 184 already negative there is no tax to cover, so both amounts stay unapplied in full
  // and do not enlarge the credit balance.
  q.Percepciones = 40;
  q.Retenciones = 10;
  q.Recalculate();
  EXPECT_EQ(q.TributoIgv184, -200);
  EXPECT_EQ(q.SaldoPercepNoApl, 40);
  EXPECT_EQ(q.SaldoRetencNoApl, 10);
  EXPECT_EQ(q.SubTotalIgv681, -200);
  EXPECT_EQ(q.SaldoFavorIgv, 200);
  EXPECT_TRUE(q.EsSaldoFavorIgv);
  // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign bit is tested apart to make sure that the
  // box holds no negative zero.
  EXPECT_FALSE(std::signbit(q.IgvAPagar));
  // Interest above the credit leaves something to pay, which turns the flag off although the
  // balance of 200 remains. The same record is calculated a second time, so this also shows that
  // derived boxes are not fed back into the result.
  q.InteresIgv = 250;  // 188 = max(0, -200 + 250) = 50
  q.Recalculate();
  EXPECT_EQ(q.IgvAPagar, 50);
  EXPECT_EQ(q.SaldoFavorIgv, 200);
  EXPECT_FALSE(q.EsSaldoFavorIgv);

  // Box 103 always subtracts, whatever its sign.
  auto d = base();
  d.VtaIgv18 = 100;
  d.DsctoIgv103 = 18;
  d.Recalculate();
  EXPECT_EQ(d.DebitoFiscal, 82);
  // Both signs end at 100 - 18 = 82, so a discount entered as a negative number cannot raise the
  // tax.
  d.DsctoIgv103 = -18;
  d.Recalculate();
  EXPECT_EQ(d.DebitoFiscal, 82);
}

TEST(Recalculate, ProrrataLabelsAndReadOnly) {
  auto p = base("RG", "202506");
  p.CompIgv18 = 100;
  p.IgvDGNG111 = 1800;
  p.Recalculate();
  // Without a history the mixed purchases give no credit, and the warning says why. The
  // calculation still finishes with the 100 of the other purchases.
  EXPECT_EQ(p.ProrrataWarning, "historial, inicio de actividades y referencia de prorrata requeridos");
  EXPECT_EQ(p.CreditoDGNG, 0);
  EXPECT_EQ(p.CreditoFiscal, 100);

  // Activities start in March, so the window up to June has four months. 700 of 1000 is 7000 basis
  // points, 1800 of IGV yields 1260, and the 100 of the other purchases makes 1360.
  ProrrataInput in{"202503", "HT-1", {}};
  // Months without operations are listed with zeros, because a month absent from the window is
  // refused.
  for (auto [m, t, n] : {std::tuple{"202503", 700, 300}, {"202504", 0, 0}, {"202505", 0, 0}, {"202506", 0, 0}})
    in.Months.push_back({m, t, n});
  p.Prorrata = in;
  p.Recalculate();
  // The earlier warning has to go once the history is complete, since the same record is
  // recalculated.
  EXPECT_EQ(p.ProrrataWarning, "");
  EXPECT_EQ(p.ProrrataBasisPoints, 7000);
  EXPECT_EQ(p.CreditoDGNG, 1260);
  EXPECT_EQ(p.CreditoFiscal, 1360);
  EXPECT_EQ(p.TasaReducidaLabel, "10%");
  EXPECT_EQ(p.PeriodoMostrar, "06/2025");

  // The label of the reduced rate follows the year of the period: 10% for 2025 and 10.5% for 2026.
  auto q = base("RG", "202601");
  q.Recalculate();
  EXPECT_EQ(q.TasaReducidaLabel, "10.5%");
  // A year below 2000 makes the label use the year of the clock, while the displayed period is
  // still cut from the raw text.
  q.PeriodoRaw = "1999xx";
  // The clock stands one day into the year because at 00:00Z on January 1 it is still the previous
  // year in Peru.
  base::FakeClock clock(base::SysTime(std::chrono::seconds(1767225600 + 86400)));  // 2026-01-02
  q.Recalculate(clock);
  EXPECT_EQ(q.TasaReducidaLabel, "10.5%");
  EXPECT_EQ(q.PeriodoMostrar, "xx/1999");

  auto frozen = base();
  // A read-only record keeps its stored figures: the new 999 reaches no derived box, and not even
  // the calculation version is written.
  frozen.ReadOnly = true;
  frozen.VtaIgv18 = 999;
  frozen.Recalculate();
  EXPECT_EQ(frozen.DebitoFiscal, 0);
  EXPECT_EQ(frozen.CalculationVersion, "");
}

// The share is the first amount over the sum of both, across the window. 1 of 4 gives 2500, 1 of 3
// gives 3333 and 2 of 3 gives 6667, rounded to the nearest point. Months may come in any order, as
// the reversed lists show.
TEST(CalculateProrrata, Table) {
  // Each tuple holds the period, the taxable and export cents, and then the non-taxable cents, in
  // the member order of ProrrataMonth.
  auto months = [](std::initializer_list<std::tuple<const char*, std::int64_t, std::int64_t>> ms) {
    std::vector<ProrrataMonth> out;
    for (auto [p, t, n] : ms) out.push_back({p, t, n});
    return out;
  };
  // A null err means that the row must succeed, and only then is bp compared. A window whose
  // amounts are all zero is an error, since there is nothing to divide by. The row with a repeated
  // month and a later negative amount fixes which refusal is reported.
  struct Case {
    std::optional<ProrrataInput> in;
    const char* period;
    std::int64_t bp;
    const char* err;
  } cases[] = {
      {std::nullopt, "202506", 0, "historial, inicio de actividades y referencia de prorrata requeridos"},
      {ProrrataInput{"202503", "", {}}, "202506", 0,
       "historial, inicio de actividades y referencia de prorrata requeridos"},
      {ProrrataInput{"202507", "r", {}}, "202506", 0, "inicio de actividades posterior al periodo"},
      {ProrrataInput{"202413", "r", {}}, "202506", 0,
       "el inicio de actividades 202413 no es un periodo válido: año y mes como AAAAMM, mes 01 a 12"},
      {ProrrataInput{"199912", "r", {}}, "202506", 0,
       "el inicio de actividades 199912 no es un periodo válido: año y mes como AAAAMM, mes 01 a 12"},
      // Across a year, from a start years back: December to March.
      {ProrrataInput{"202001", "r",
                     months({{"202412", 1, 3},
                             {"202501", 0, 0},
                             {"202502", 0, 0},
                             {"202503", 0, 0},
                             {"202411", 0, 0},
                             {"202410", 0, 0},
                             {"202409", 0, 0},
                             {"202408", 0, 0},
                             {"202407", 0, 0},
                             {"202406", 0, 0},
                             {"202405", 0, 0},
                             {"202404", 0, 0}})},
       "202503", 2500, nullptr},
      {ProrrataInput{"202503", "r", months({{"202502", 1, 1}})}, "202506", 0, "mes fuera de la ventana de prorrata"},
      {ProrrataInput{"202503", "r", months({{"202503", 1, 1}, {"202503", 1, 1}, {"202505", -1, 0}})}, "202506", 0,
       "mes de prorrata duplicado"},
      {ProrrataInput{"202503", "r", months({{"202503", -1, 0}})}, "202506", 0, "importes de prorrata inválidos"},
      {ProrrataInput{"202503", "r", months({{"202503", 1, 2}, {"202505", 0, 0}})}, "202506", 0,
       "falta el mes 202504 del historial de prorrata"},
      {ProrrataInput{"202503", "r", months({{"202503", 0, 0}, {"202504", 0, 0}, {"202505", 0, 0}, {"202506", 0, 0}})},
       "202506", 0, "prorrata sin operaciones: requiere tratamiento específico y no se asume 100%"},
      {ProrrataInput{"202503", "r", months({{"202506", 1, 2}, {"202505", 0, 0}, {"202504", 0, 0}, {"202503", 0, 0}})},
       "202506", 3333, nullptr},
      {ProrrataInput{"202503", "r", months({{"202506", 2, 1}, {"202505", 0, 0}, {"202504", 0, 0}, {"202503", 0, 0}})},
       "202506", 6667, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = CalculateProrrata(cases[i].in, cases[i].period);
    if (cases[i].err) {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().message(), cases[i].err) << i;
    } else {
      ASSERT_TRUE(r) << i << ": " << r.error().message();
      EXPECT_EQ(*r, cases[i].bp) << i;
    }
  }
  // A twelve-month window: a business started long ago lists the last twelve.
  ProrrataInput year{"201001", "r", {}};
  for (int m = 1; m <= 12; ++m)
    year.Months.push_back({m < 10 ? "20250" + std::to_string(m) : "2025" + std::to_string(m), 1, 0});
  // Nothing is non-taxable in the twelve months, so the share is the full 100 %.
  EXPECT_EQ(CalculateProrrata(year, "202512").value(), 10000);
  // December 2024 lies after the start of activities but one month before the window that ends in
  // 202512, so a thirteenth month is refused and not ignored.
  year.Months.push_back({"202412", 1, 0});
  EXPECT_EQ(CalculateProrrata(year, "202512").error().message(), "mes fuera de la ventana de prorrata");
}

TEST(ValidatePreliminar, RefusalsInOrder) {
  // A missing record is reported like one without identity, so callers get a message and not a
  // crash.
  EXPECT_EQ(ValidatePreliminar(nullptr).error().message(), "identidad o periodo de liquidación inválido");
  struct Case {
    // The lambdas capture nothing and so convert to a plain function pointer. The range limit is
    // inclusive and applies to the magnitude: -1e12 passes and 1e12 + 1 does not. NaN is refused
    // as out of range.
    void (*edit)(PreliminarImpuestos&);
    const char* err;
  } cases[] = {
      {[](PreliminarImpuestos&) {}, nullptr},
      {[](PreliminarImpuestos& p) { p.CompanyID = 0; }, "identidad o periodo de liquidación inválido"},
      {[](PreliminarImpuestos& p) { p.RUC = "2010000000"; }, "identidad o periodo de liquidación inválido"},
      {[](PreliminarImpuestos& p) { p.PeriodoRaw = "202513"; }, "identidad o periodo de liquidación inválido"},
      {[](PreliminarImpuestos& p) { p.PeriodoRaw = "199912"; }, "identidad o periodo de liquidación inválido"},
      {[](PreliminarImpuestos& p) { p.TotalAPagar = 1e12 + 1; }, "importe tributario fuera de rango"},
      {[](PreliminarImpuestos& p) { p.TasaRenta = NAN; }, "importe tributario fuera de rango"},
      {[](PreliminarImpuestos& p) { p.VtaBase18 = -1e12; }, nullptr},
      {[](PreliminarImpuestos& p) { p.InteresRenta = -1; },
       "saldos, deducciones, pagos e intereses no pueden ser negativos"},
      {[](PreliminarImpuestos& p) { p.SaldoFavorAntIgv = -0.01; },
       "saldos, deducciones, pagos e intereses no pueden ser negativos"},
      // Every box subtracted from the income tax follows the same rule.
      {[](PreliminarImpuestos& p) { p.PagosCuentaExceso = -5; },
       "saldos, deducciones, pagos e intereses no pueden ser negativos"},
      {[](PreliminarImpuestos& p) { p.SaldoFavorAntRenta = -1; },
       "saldos, deducciones, pagos e intereses no pueden ser negativos"},
      {[](PreliminarImpuestos& p) { p.Retenc3ra = -1; },
       "saldos, deducciones, pagos e intereses no pueden ser negativos"},
      {[](PreliminarImpuestos& p) { p.Retenc3raAnt = -1; },
       "saldos, deducciones, pagos e intereses no pueden ser negativos"},
      {[](PreliminarImpuestos& p) { p.CompSaldoExp305 = -1; },
       "saldos, deducciones, pagos e intereses no pueden ser negativos"},
      {[](PreliminarImpuestos& p) { p.Itan328 = -1; },
       "saldos, deducciones, pagos e intereses no pueden ser negativos"},
      {[](PreliminarImpuestos& p) { p.IngresosNetos = -1; }, "los ingresos netos (301) no pueden ser negativos"},
      // The rate is a fraction: 29.5 % is the most a monthly advance may be.
      {[](PreliminarImpuestos& p) { p.TasaRenta = -0.01; },
       "la tasa de la casilla 315 debe estar entre 0 % y 29.5 %; se recibió -1.00 %"},
      {[](PreliminarImpuestos& p) { p.TasaRenta = 0.295; }, nullptr},
      {[](PreliminarImpuestos& p) { p.TasaRenta = 0.2951; },
       "la tasa de la casilla 315 debe estar entre 0 % y 29.5 %; se recibió 29.51 %"},
      // Just past the limit: shown with the decimals that tell it apart.
      {[](PreliminarImpuestos& p) { p.TasaRenta = 0.29500001; },
       "la tasa de la casilla 315 debe estar entre 0 % y 29.5 %; se recibió 29.500001 %"},
      {[](PreliminarImpuestos& p) { p.TasaRenta = 10; },
       "la tasa de la casilla 315 debe estar entre 0 % y 29.5 %; se recibió 1000.00 %"},
      // Credit notes above the month's sales or purchases, and discounts of either sign, are allowed.
      {[](PreliminarImpuestos& p) {
         p.VtaIgv18 = p.CompBase18 = p.CompIgv18 = p.VtaNoGravadas = p.Exportacion = -10;
         p.Dscto102 = p.DsctoIgv103 = -3;
       },
       nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // A fresh record for each row keeps one edit from hiding behind the refusal caused by another.
    auto p = base();
    cases[i].edit(p);
    auto st = ValidatePreliminar(&p);
    if (cases[i].err) {
      ASSERT_FALSE(st) << i;
      EXPECT_EQ(st.error().message(), cases[i].err) << i;
    } else {
      EXPECT_TRUE(st) << i << ": " << st.error().message();
    }
  }
}

TEST(ValidateApproval, RegimeRules) {
  const char* kCasillas =
      "el RER no puede aprobarse con deducciones de renta de otros regímenes; revise las casillas "
      "303/305/326/327/328/336";
  const char* kRegimen = "Defina el régimen tributario de la empresa y regenere la liquidación antes de aprobarla";
  auto rer = base("RER");
  // A single cent in a deduction of another regime is enough to refuse RER, while RMT accepts the
  // same amount.
  rer.Itan328 = 0.01;
  EXPECT_EQ(ValidateApproval(rer).error().message(), kCasillas);
  auto rmt = base("RMT");
  rmt.Itan328 = 0.01;
  EXPECT_TRUE(ValidateApproval(rmt));
  // Recalculate computes figures for an empty or unknown regime, but approval needs a known one.
  EXPECT_EQ(ValidateApproval(base("")).error().message(), kRegimen);
  EXPECT_EQ(ValidateApproval(base("OTRO")).error().message(), kRegimen);
  // The Nuevo RUS files no form 0621.
  EXPECT_EQ(ValidateApproval(base(" nrus ")).error().message(), std::string(kNoPresenta0621));
  auto mixed = base("RG");
  // An unresolved prorrata only warns in Recalculate; here the same text becomes a refusal.
  mixed.IgvDGNG111 = 5;
  EXPECT_EQ(ValidateApproval(mixed).error().message(),
            "historial, inicio de actividades y referencia de prorrata requeridos");
}

TEST(PreliminarJSON, RoundTripsAndRefusesWrongTypes) {
  auto p = base("RER", "202601");
  p.VtaBase18 = 1000;
  p.VtaIgv18 = 180;
  p.Prorrata = ProrrataInput{"202501", "ref", {{"202601", 5, 6}}};
  p.ContextVersion = 9;
  p.Recalculate();
  const auto j = p.ToJSON();
  // An empty due date is left out of the object and not written as an empty string.
  EXPECT_FALSE(j.contains("vencimiento"));
  EXPECT_FALSE(j.contains("prorrata_warning") && p.ProrrataWarning.empty());
  auto back = PreliminarImpuestos::FromJSON(j);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the dumped texts covers the order of the keys as well as their values.
  EXPECT_EQ(back->ToJSON().dump(), j.dump());

  // The keys come in declaration order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "read_only");
  EXPECT_EQ(keys.back(), "es_saldo_favor_igv");
  // Gives the index of a key in the output, so the order of two keys can be compared as numbers.
  auto pos = [&](std::string_view k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("credito_fiscal"), pos("prorrata"));
  EXPECT_LT(pos("prorrata_basis_points"), pos("credito_dgng"));
  EXPECT_EQ(pos("tasa_renta"), pos("ingresos_netos") + 1);

  // Numbers are not converted from text, a fraction is no identifier, and the unsigned version
  // takes no negative value.
  EXPECT_FALSE(PreliminarImpuestos::FromJSON(base::Json::parse(R"({"vta_base_18":"10"})")));
  EXPECT_FALSE(PreliminarImpuestos::FromJSON(base::Json::parse(R"({"company_id":1.5})")));
  EXPECT_FALSE(PreliminarImpuestos::FromJSON(base::Json::parse(R"({"context_version":-1})")));
  // An explicit null is accepted for a money box, unlike a value of another type.
  EXPECT_TRUE(PreliminarImpuestos::FromJSON(base::Json::parse(R"({"vta_base_18":null,"company_id":3})")));

  const auto amounts = AmountsJSON(MonetaryAmounts(p));
  EXPECT_EQ(amounts.size(), 48u);
  EXPECT_FALSE(amounts.contains("tasa_renta"));
  auto q = base();
  q.VtaBase18 = 10.5;
  q.Dscto102 = -2.5;
  // This record was not recalculated, so its fractions are still there: 10.5 gives 1050 cents,
  // with no rounding to whole soles.
  const auto qa = AmountsJSON(MonetaryAmounts(q));
  EXPECT_EQ(qa["vta_base_18"], 1050);
  EXPECT_EQ(qa["dscto_102"], -250);
  EXPECT_EQ(qa.begin().key(), "base_dgng_110");  // byte order
}

}  // namespace
}  // namespace qv::taxes
