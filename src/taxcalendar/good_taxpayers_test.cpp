/*
 * Checks which lines of a zipped good-taxpayer register parseGoodTaxpayers keeps, and the message
 * it gives when it refuses an archive. MakeZip builds the archives in memory around one shared
 * text, kRegister, which mixes lines that must survive with lines that must be dropped. The first
 * test reads rows back from it; the second covers wrong entry names, texts without a usable line
 * and bytes that are no ZIP.
 */
#include <gtest/gtest.h>

#include "support/zip_fixture.h"
#include "taxcalendar/calendar.h"

namespace qv::taxcalendar {
namespace {

using testing::MakeZip;

// The register as SUNAT publishes it: Windows-1252, "|"-separated, a heading.
const std::string kRegister =
    "RUC|RAZON SOCIAL|FECHA INICIO|RESOLUCION\r\n"
    "20100047218|COMPA\xd1\xcd"
    "A MINERA SAN JOS\xc9 S.A.|01/06/2024|R.S. 0123-2024\r\n"
    "\r\n"
    "20.601.234.567| Panader\xed"
    "a \"El A\xf1o\" E.I.R.L. |15/01/2025\n"
    "20100047218|OTRA RAZON|01/01/2020|R.S. 9\r"
    "2060123|CORTO|01/01/2025|x\n"
    "20555555551|SOLO DOS CAMPOS\n"
    "20444444441|CAMPOS|01/02/2025|R.S. 1|extra|mas\n";

TEST(ParseGoodTaxpayers, ReadsTheRegister) {
  auto rows = parseGoodTaxpayers(MakeZip({{"LEEME.pdf", "%PDF"}, {"BueCont_TXT.TXT", kRegister}}));
  ASSERT_TRUE(rows) << rows.error().message();
  // Dropped are the heading, the blank line, the repeated RUC, the 7-digit RUC and the line of two
  // fields, which leaves three.
  ASSERT_EQ(rows->size(), 3u);
  const auto& a = (*rows)[0];
  EXPECT_EQ(a.RUC, "20100047218");
  EXPECT_EQ(a.BusinessName, "COMPAÑÍA MINERA SAN JOSÉ S.A.");  // first occurrence wins
  EXPECT_EQ(a.EffectiveFrom, "01/06/2024");
  EXPECT_EQ(a.Resolution, "R.S. 0123-2024");
  const auto& b = (*rows)[1];
  EXPECT_EQ(b.RUC, "20601234567");
  EXPECT_EQ(b.BusinessName, "Panadería \"El Año\" E.I.R.L.");
  EXPECT_EQ(b.Resolution, "");  // three fields
  const auto& c = (*rows)[2];
  EXPECT_EQ(c.RUC, "20444444441");
  // Fields after the fourth are ignored, so a longer line still counts.
  EXPECT_EQ(c.Resolution, "R.S. 1");
}

TEST(ParseGoodTaxpayers, Refusals) {
  struct Case {
    const char* name;
    std::string archive;
    std::string want;
  } cases[] = {
      {"no text entry", MakeZip({{"padron.csv", kRegister}, {"txt", "x"}}),
       "el ZIP del padrón no contiene un archivo TXT"},
      {"no qualifying line", MakeZip({{"p.txt", "RUC|NOMBRE|FECHA\n123|X|Y\n20100047218|solo dos\n"}}),
       "el padrón oficial no contiene RUC válidos"},
      {"empty text", MakeZip({{"p.txt", ""}}), "el padrón oficial no contiene RUC válidos"},
  };
  // In the first case the full register sits under ".csv" and an entry is named just "txt": only
  // the extension selects an entry.
  for (const auto& c : cases) {
    auto r = parseGoodTaxpayers(c.archive);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  auto r = parseGoodTaxpayers("<html>no es un zip</html>");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("abriendo ZIP del padrón: ")) << r.error().message();
}

}  // namespace
}  // namespace qv::taxcalendar
