// The fee-receipt workbooks as another office suite sees them: the template
// and the report open in LibreOffice with their cells, and a template that
// LibreOffice saved again still imports here.

#include <gtest/gtest.h>

#include "excel/xlsx.h"
#include "rxh/import.h"
#include "rxh/report.h"
#include "support/libreoffice.h"

namespace qv::rxh {
namespace {

class RxhLibreOffice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::LibreOfficePath().empty()) GTEST_SKIP() << "LibreOffice no está instalado";
  }
};

TEST_F(RxhLibreOffice, TemplateSavedThereImportsHere) {
  for (const char* modo : {"EMITIDOS", "RECIBIDOS"}) {
    auto ours = BuildTemplateXLSX(modo);
    ASSERT_TRUE(ours.has_value()) << ours.error().message();
    auto resaved = testsupport::ConvertWithLibreOffice(*ours, "plantilla.xlsx", "xlsx:Calc MS Excel 2007 XML");
    ASSERT_TRUE(resaved.has_value()) << modo;
    ASSERT_NE(*resaved, *ours);  // LibreOffice's own package, not a copy
    auto r = ParseFile("plantilla.xlsx", *resaved, modo, "20100066603", "MI EMPRESA", "");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->Items.size(), 1u) << modo;
    EXPECT_EQ(r->Items[0].FechaEmision, "15/10/2026");
    EXPECT_EQ(r->Items[0].Periodo, "202610");
    EXPECT_EQ(r->Items[0].Monto, "1500.00");
  }
}

TEST_F(RxhLibreOffice, ReportOpensThereWithItsFigures) {
  ReciboRecord a;
  a.FechaEmision = "05/10/2026";
  a.TipoDocumento = "02";
  a.Serie = "E001";
  a.Numero = "7";
  a.Estado = "NO ANULADO";
  a.Nombre = "=HYPERLINK(\"x\")";  // stays text there too
  a.Moneda = "Soles";
  a.RentaBruta = 1500.5;
  a.ImpuestoRenta = 120.04;
  a.RentaNeta = 1380.46;
  ReportInfo info{"20100066603", "MI EMPRESA SAC", "RECIBIDOS", "2026/10", {}};
  auto ours = BuildReportXLSX(info, {a});
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  // Through LibreOffice's own format and back, so its reading is what is kept.
  auto ods = testsupport::ConvertWithLibreOffice(*ours, "reporte.xlsx", "ods");
  ASSERT_TRUE(ods.has_value());
  auto back = testsupport::ConvertWithLibreOffice(*ods, "reporte.ods", "xlsx:Calc MS Excel 2007 XML");
  ASSERT_TRUE(back.has_value());
  auto wb = excel::Workbook::OpenBytes(*back);
  ASSERT_TRUE(wb.has_value());
  const std::string sheet = "Recibos por Honorarios";
  for (auto [ref, want] : std::initializer_list<std::pair<const char*, const char*>>{{"A1", "RECIBOS POR HONORARIOS"},
                                                                                     {"B3", "MI EMPRESA SAC"},
                                                                                     {"B4", "20100066603"},
                                                                                     {"C8", "E001"},
                                                                                     {"H8", "=HYPERLINK(\"x\")"},
                                                                                     {"M12", "SOLES"}}) {
    auto v = wb->CellDisplay(sheet, ref);
    ASSERT_TRUE(v.has_value()) << ref;
    EXPECT_EQ(*v, want) << ref;
  }
  // Amounts keep their value whatever format LibreOffice writes them in.
  for (const char* ref : {"N8", "N12"}) {
    auto v = wb->CellDisplay(sheet, ref);
    ASSERT_TRUE(v.has_value()) << ref;
    std::string digits;
    for (char c : *v) {
      if (c != ',') digits += c;
    }
    EXPECT_DOUBLE_EQ(std::stod(digits), 1500.5) << ref << " " << *v;
  }
}

}  // namespace
}  // namespace qv::rxh
