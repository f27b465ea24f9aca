/*
 * Checks the reports against one small liquidation, from the row list to the finished files.
 * sample sets a few inputs and lets Recalculate derive the rest, so the expected figures follow
 * from them: IGV of 18,000 less 3,000 leaves 15,000, and 1.5% of 100,000 adds 1,500, for a total
 * of 16,500. The workbook is opened again with the project's reader and the PDF is judged by its
 * extracted text, fonts and page data, so these tests cover the written bytes too.
 */
#include "taxes/reports.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "excel/xlsx.h"
#include "support/pdf_check.h"
#include "taxes/preliminar.h"

namespace qv::taxes {
namespace {

// Recalculate runs last because it derives the totals from the fields set before it; a test that
// changes an amount afterwards has to call it again.
PreliminarImpuestos sample(std::string regimen = "RER", std::string period = "202601") {
  PreliminarImpuestos p;
  p.CompanyID = 1;
  p.RUC = "20100000001";
  p.Empresa = "ACME SAC";
  p.PeriodoRaw = std::move(period);
  p.PeriodoPrevio = "202512";
  p.Regimen = std::move(regimen);
  p.VtaBase18 = 1234567.5;
  p.VtaIgv18 = 18000;
  p.CompIgv18 = 3000;
  p.IngresosNetos = 100000;
  p.Vencimiento = "18/02/2026";
  p.Recalculate();
  return p;
}

TEST(Reports, FormatMiles) {
  for (auto [v, s] : std::initializer_list<std::pair<double, const char*>>{
           {999, "999"}, {1000, "1,000"}, {1234567.5, "1,234,568"}, {-2500, "-2,500"}, {0, "0"}, {0.4, "0"}})
    EXPECT_EQ(formatMiles(v), s) << v;
}

TEST(Reports, RowDefinitions) {
  auto p = sample();
  auto rows = buildExcelRowDefinitions(p);
  // An ASSERT, so that a short list ends the test before the fixed indexes below read past its
  // end.
  ASSERT_EQ(rows.size(), 45u);
  int sections = 0;
  for (const auto& r : rows) sections += !r.section.empty();
  EXPECT_EQ(sections, 5);
  EXPECT_EQ(rows[2].label, "154 / 155  Ventas Ley 31556 (10.5%)");
  EXPECT_EQ(rows[3].label, "102 / 103  (\u2212) Descuentos y devoluciones (NC per. ant.)");
  EXPECT_EQ(rows[27].label, "188  = IGV a pagar");
  EXPECT_EQ(rows[27].tribVal, 15000);
  EXPECT_EQ(rows[30].label, "315  Porcentaje / coeficiente (%)  (Régimen Especial (RER))");
  EXPECT_TRUE(rows[30].isPct);
  EXPECT_EQ(rows[30].baseVal, 1.5);
  EXPECT_TRUE(rows[44].isBig);
  EXPECT_EQ(rows[44].tribVal, 16500);

  // Purchase IGV of 30,000 against 18,000 on sales turns the balance into a credit. Row 27 keeps
  // its place but changes its label, and holds 12,000 as a positive amount.
  auto credit = sample("RG", "202512");
  credit.CompIgv18 = 30000;
  credit.Recalculate();
  rows = buildExcelRowDefinitions(credit);
  EXPECT_EQ(rows[27].label, "188  = Saldo a favor IGV");
  EXPECT_EQ(rows[27].tribVal, 12000);
  EXPECT_EQ(rows[9].label, "156 / 157  Compras Ley 31556 (10%)");
  // Discounts print their size under the "(−)" label, typed either way:
  // never "(−) … -100".
  for (double typed : {-100.0, 100.0}) {
    auto d = sample("RG", "202512");
    d.Dscto102 = typed;
    d.DsctoIgv103 = typed * 0.18;
    d.Recalculate();
    auto discounted = buildExcelRowDefinitions(d);
    EXPECT_EQ(discounted[3].baseVal, 100) << typed;
    EXPECT_EQ(discounted[3].tribVal, 18) << typed;
  }
}

TEST(Reports, WhatsAppMessageAndLink) {
  auto p = sample();
  auto s = BuildWhatsAppMessage(p, "987 654 321", "wa.example");
  EXPECT_EQ(s.Telefono, "51987654321");
  EXPECT_EQ(s.Mensaje,
            "*RESUMEN DE IMPUESTOS — PERÍODO 01/2026*\nACME SAC\nRUC: 20100000001   |   Régimen Especial (RER)\n\n"
            "Detalle de Tributos:\n• 1011  IGV — Oper. Int. Cta. Propia:  S/ 15,000\n"
            "• 3111  RENTA - REGIMEN ESPECIAL:  S/ 1,500\n————————————————\n*TOTAL A PAGAR:  S/ 16,500*\n\n"
            "Vencimiento: 18/02/2026");
  // Covers each kind of escape: * is %2A, a blank is +, the dash takes three bytes, Í two, / is
  // %2F and the line break %0A.
  EXPECT_TRUE(s.URL.starts_with(
      "https://wa.example/"
      "send?phone=51987654321&text=%2ARESUMEN+DE+IMPUESTOS+%E2%80%94+PER%C3%8DODO+01%2F2026%2A%0AACME+SAC"))
      << s.URL;

  // These eleven digits already include the 51, so nothing is put in front.
  EXPECT_EQ(BuildWhatsAppMessage(p, "+51 987654321", "h").Telefono, "51987654321");
  // A missing phone is no error: the parameter stays in the link with an empty value.
  auto none = BuildWhatsAppMessage(p, "", "h");
  EXPECT_EQ(none.Telefono, "");
  EXPECT_TRUE(none.URL.starts_with("https://h/send?phone=&text="));

  auto nrus = sample("NRUS");
  nrus.Vencimiento.clear();
  // The same purchase IGV gives a credit under RG; here it must leave no credit line and a total
  // of 0.
  nrus.CompIgv18 = 30000;
  nrus.Recalculate();
  const auto m = BuildWhatsAppMessage(nrus, "", "h").Mensaje;
  EXPECT_EQ(m.find("Saldo a favor"), std::string::npos);  // no IGV is computed for the Nuevo RUS
  EXPECT_EQ(m.find("RENTA"), std::string::npos);
  EXPECT_NE(m.find("*TOTAL A PAGAR:  S/ 0*"), std::string::npos);
  EXPECT_TRUE(m.ends_with("Vencimiento: consultar cronograma SUNAT"));
}

TEST(Reports, WorkbookReadsBackWithTheProjectReader) {
  auto p = sample();
  p.SaldosDePrevio = true;
  auto bytes = ExportToExcel(p);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto wb = excel::Workbook::OpenBytes(*bytes);
  ASSERT_TRUE(wb) << wb.error().message();
  ASSERT_EQ(wb->SheetNames(), std::vector<std::string>{"Preliminar Impuestos"});
  // A failed lookup reads as "?", so it cannot pass for a cell that is really blank, such as C10.
  auto cell = [&](const char* ref) { return wb->CellDisplay("Preliminar Impuestos", ref).value_or("?"); };
  EXPECT_EQ(cell("A1"), "PRELIMINAR DE IMPUESTOS (PDT 0621)  ·  01/2026");
  EXPECT_EQ(cell("A2"), "ACME SAC   ·   RUC 20100000001   ·   Régimen Especial (RER)");
  EXPECT_EQ(cell("A3"), "Vence: 18/02/2026   ·   ✓ Saldos anteriores tomados del PDT 202512");
  EXPECT_EQ(cell("A5"), "Casilla / Concepto");
  EXPECT_EQ(cell("A6"), "IGV — VENTAS (débito fiscal)");
  EXPECT_EQ(cell("A7"), "100 / 101  Ventas gravadas 18%");
  // The sheet row is the list index plus 6: row 7 is rows[1], row 36 is rows[30] and row 50 is
  // rows[44].
  EXPECT_EQ(cell("B7"), "1,234,568");
  EXPECT_EQ(cell("C7"), "18,000");
  // Box 105 has a base of zero, which prints, and no tribute, which leaves the next cell blank.
  EXPECT_EQ(cell("B10"), "0");
  EXPECT_EQ(cell("C10"), "");
  EXPECT_EQ(cell("B36"), "1.5%");
  EXPECT_EQ(cell("A50"), "TOTAL A PAGAR (IGV + Renta)");
  EXPECT_EQ(cell("C50"), "16,500");
}

// Without a due date the workbook and the PDF say why, as the screen does,
// never a bare "Vence:".
TEST(Reports, MissingDueDateSaysWhy) {
  struct Case {
    std::string advertencia, want;
  } cases[] = {
      {"cronograma oficial SUNAT no inicializado",
       "Vencimiento no confirmado: cronograma oficial SUNAT no inicializado"},
      {std::string(kDueDateUnavailable), "Vencimiento no confirmado: " + std::string(kDueDateUnavailable)},
      {"", "Vencimiento no confirmado: consulte el cronograma oficial SUNAT"},
  };
  for (const auto& c : cases) {
    auto p = sample();
    p.Vencimiento.clear();
    p.VencimientoAdvertencia = c.advertencia;
    auto wb = excel::Workbook::OpenBytes(ExportToExcel(p).value()).value();
    EXPECT_EQ(wb.CellDisplay("Preliminar Impuestos", "A3").value(), c.want);
    testing::PdfFile f(ExportToPDF(p).value());
    std::string text = f.Text();
    std::replace(text.begin(), text.end(), '\n', ' ');  // a long reason takes two lines
    text = testing::SquashBlanks(text);
    // The expected text is squashed in the same way as the extracted one, so differences in
    // spacing do not count.
    EXPECT_NE(text.find(testing::SquashBlanks(c.want)), std::string::npos) << text;
  }
}

TEST(Reports, PdfShowsEveryLabel) {
  auto p = sample();
  // Brings in the ✓ note. That mark and the − of the labels are not in the standard Latin text
  // fonts, hence the two symbol fonts looked for below.
  p.SaldosDePrevio = true;
  auto bytes = ExportToPDF(p);
  ASSERT_TRUE(bytes) << bytes.error().message();
  testing::PdfFile f(*bytes);
  const std::string info = testing::SquashBlanks(f.Info());
  EXPECT_NE(info.find("Pages: 2"), std::string::npos) << info;  // the table breaks onto a second page
  EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
  // Core fonts only, nothing embedded.
  const std::string fonts = f.Fonts();
  EXPECT_NE(fonts.find("Symbol"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("ZapfDingbats"), std::string::npos) << fonts;
  EXPECT_EQ(fonts.find(" yes "), std::string::npos) << fonts;
  const std::string text = testing::SquashBlanks(f.Text());
  // Walks the list itself, so a row added there is checked here without a change to the test.
  for (const auto& row : buildExcelRowDefinitions(p)) {
    EXPECT_NE(text.find(testing::SquashBlanks(row.label)), std::string::npos) << row.label;
  }
  // The rate reads 1.50% in the PDF, which has two fixed decimals, but 1.5% in the workbook.
  for (const char* s : {"PRELIMINAR DE IMPUESTOS (PDT 0621) · 01/2026", "ACME SAC · RUC 20100000001",
                        "Vencimiento: 18/02/2026 · ✓ Saldos anteriores tomados del PDT 202512", "CASILLA / CONCEPTO",
                        "S/ 1,234,568", "S/ 16,500", "1.50%", "Documento sujeto a validación contable"}) {
    EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

}  // namespace
}  // namespace qv::taxes
