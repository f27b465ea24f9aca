/*
 * Builds reports in memory and opens the bytes again with excel::Workbook, so the assertions see
 * what a reader of the workbook would see. The tests cover the cell layout with its totals, a list
 * where nothing counts, and the refusal of texts too long for a cell. A shared helper supplies the
 * receipts, varying the series, the state and the gross amount.
 */
#include "rxh/report.h"

#include <gtest/gtest.h>

#include "excel/xlsx.h"

namespace qv::rxh {
namespace {

// The currency is given raw, "Soles", so the expected "SOLES" proves the report normalises it.
ReciboRecord rec(std::string serie, std::string estado, double bruta) {
  ReciboRecord r;
  r.FechaEmision = "05/10/2026";
  r.TipoDocumento = "02";
  r.Serie = std::move(serie);
  r.Numero = "1";
  r.Estado = std::move(estado);
  r.Nombre = "=HYPERLINK(\"x\")";  // text stays text
  r.Moneda = "Soles";
  r.RentaBruta = bruta;
  r.ImpuestoRenta = bruta * 0.08;
  r.RentaNeta = bruta * 0.92;
  return r;
}

TEST(RxhReport, CellsTotalsAndAnnulledRows) {
  // 1 November 03:00 UTC is still 31 October in Lima, whatever the machine's zone.
  using namespace std::chrono;
  const base::SysTime generated = sys_days(year(2026) / 11 / 1) + hours(3);
  ReportInfo info{"20100066603", "MI EMPRESA SAC", "RECIBIDOS", "2026/10", generated};
  // The annulled receipt sits between two live ones to show that it keeps its row but stays out of
  // the sum: 1000 + 1500.5 = 2500.5.
  auto bytes = BuildReportXLSX(
      info, {rec("E001", "NO ANULADO", 1000), rec("E002", "ANULADO", 500), rec("E003", "NO ANULADO", 1500.5)});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  auto wb = excel::Workbook::OpenBytes(*bytes);
  ASSERT_TRUE(wb.has_value());
  ASSERT_EQ(wb->SheetNames(), std::vector<std::string>{"Recibos por Honorarios"});
  const std::string sheet = "Recibos por Honorarios";
  // Three records fill Excel rows 8 to 10, row 11 stays empty and the totals start on row 12. The
  // empty M15 shows that a single currency gives a single totals line.
  struct Cell {
    const char* ref;
    const char* want;
  } cells[] = {
      {"A1", "RECIBOS POR HONORARIOS"},
      {"B3", "MI EMPRESA SAC"},
      {"B4", "20100066603"},
      {"B5", "RECIBIDOS"},
      {"F3", "2026/10"},
      {"F4", "31/10/2026 22:00"},
      {"F5", "3"},
      {"A7", "Fecha Emisión"},
      {"Q7", "Monto Pendiente"},
      {"C8", "E001"},
      {"C9", "E002"},
      {"H8", "=HYPERLINK(\"x\")"},
      {"M8", "SOLES"},
      {"N10", "1,500.50"},
      {"A11", ""},
      {"M12", "TOTALES POR MONEDA (SOLO NO ANULADOS)"},
      {"M13", "Moneda"},
      {"M14", "SOLES"},
      {"N14", "2,500.50"},
      {"M15", ""},
  };
  for (const auto& c : cells) {
    // Reads the cell as displayed, so "1,500.50" checks the number format along with the value.
    auto v = wb->CellDisplay(sheet, c.ref);
    ASSERT_TRUE(v.has_value()) << c.ref;
    EXPECT_EQ(*v, c.want) << c.ref;
  }
}

TEST(RxhReport, AllAnnulledHasNoTotalsBlock) {
  ReportInfo info{"20100066603", "MI EMPRESA SAC", "EMITIDOS", "202610", {}};
  auto bytes = BuildReportXLSX(info, {rec("E001", "ANULADO", 1000)});
  ASSERT_TRUE(bytes.has_value());
  auto wb = excel::Workbook::OpenBytes(*bytes);
  ASSERT_TRUE(wb.has_value());
  auto rows = wb->Rows("Recibos por Honorarios");
  ASSERT_TRUE(rows.has_value());
  // Seven rows down to the headings, the blank ones included, plus the one record; a totals block
  // would add more.
  EXPECT_EQ(rows->size(), 8u);
}

}  // namespace
}  // namespace qv::rxh

namespace qv::rxh {
namespace {

// A text longer than a cell holds is refused naming its member, before any
// sheet is written; one that fits exactly is written.
TEST(RxhReport, TextsLongerThanACellAreRefusedByName) {
  ReportInfo info{"20100066603", "MI EMPRESA SAC", "RECIBIDOS", "2026/10", {}};
  ReciboRecord longOne = rec("E002", "NO ANULADO", 10);
  // Exactly the limit, so this report must still be built.
  longOne.Descripcion = std::string(32767, 'a');
  ASSERT_TRUE(BuildReportXLSX(info, {rec("E001", "NO ANULADO", 10), longOne}));
  // Two bytes but one character: a count of bytes would report 32769 instead of the 32768 expected
  // below.
  longOne.Descripcion += "\xC3\xB1";  // one character more
  auto refused = BuildReportXLSX(info, {rec("E001", "NO ANULADO", 10), longOne});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::kInvalidInput);
  EXPECT_EQ(refused.error().message(),
            "items[1].descripcion tiene 32768 caracteres; una celda de Excel admite hasta 32767");
  // The label is not part of any receipt, so the error names it without an items[] prefix.
  info.PeriodoLabel = std::string(40000, '1');
  refused = BuildReportXLSX(info, {rec("E001", "NO ANULADO", 10)});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("periodo tiene 40000 caracteres")) << refused.error().message();
}

}  // namespace
}  // namespace qv::rxh
