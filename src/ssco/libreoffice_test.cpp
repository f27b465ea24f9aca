// The SSCO list as a spreadsheet program saves it: the published workbook
// opened and saved again by LibreOffice reads to the same list.

#include <gtest/gtest.h>

#include "fakes/ssco_workbook.h"
#include "ssco/padron.h"
#include "support/libreoffice.h"

namespace qv::ssco {
namespace {

TEST(SSCOLibreOffice, ListSavedThereReadsTheSame) {
  // Machines without LibreOffice skip the test and do not fail it.
  if (testsupport::LibreOfficePath().empty()) GTEST_SKIP() << "LibreOffice no está instalado";
  // The rows mix a RUC with and without hyphens, accented and plain names, and empty resolution
  // and date cells, which a resave could change.
  const std::vector<fakes::SSCORow> list = {
      {"20-100-066-603", "Ñandú S.A.C.", "RS 001-2024", "10/01/2024", "15/02/2024"},
      {"20555666777", "ALFA SERVICIOS EIRL", "", "", "3/4/2024"},
      {"20111222333", "nandu sac", "RS 002-2024", "", "01/03/2024"},
  };
  // A fixed day later than every date in the list keeps the result independent of the clock.
  const auto today = base::SysTime(std::chrono::sys_days(std::chrono::June / 1 / 2024)) + std::chrono::hours(12);
  const std::string ours = fakes::SSCOWorkbook(list);
  auto resaved = testsupport::ConvertWithLibreOffice(ours, "ssco.xlsx", "xlsx:Calc MS Excel 2007 XML");
  ASSERT_TRUE(resaved.has_value());
  // Identical bytes would mean comparing a workbook with itself, which proves nothing.
  ASSERT_NE(*resaved, ours);
  auto want = ParsePadron(ours, today);
  auto got = ParsePadron(*resaved, today);
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Total, want->Total);
  EXPECT_EQ(got->FechaActualizacion, want->FechaActualizacion);
  // Equal sizes plus every wanted RUC being found mean that neither list has an extra one.
  ASSERT_EQ(got->PorRUC.size(), want->PorRUC.size());
  for (const auto& [ruc, entry] : want->PorRUC) {
    ASSERT_TRUE(got->PorRUC.contains(ruc)) << ruc;
    EXPECT_EQ(got->PorRUC.at(ruc).RazonSocial, entry.RazonSocial) << ruc;
    EXPECT_EQ(got->PorRUC.at(ruc).Resolucion, entry.Resolucion) << ruc;
    EXPECT_EQ(got->PorRUC.at(ruc).FechaFirme, entry.FechaFirme) << ruc;
  }
  // Names are compared by count only.
  EXPECT_EQ(got->PorNombre.size(), want->PorNombre.size());
}

}  // namespace
}  // namespace qv::ssco
