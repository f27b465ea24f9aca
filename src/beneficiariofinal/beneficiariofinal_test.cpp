/*
 * Checks the tier evaluation and the flat file directly, without a server. The tier cases sit on
 * and just beside the 300, 500 and 1,000 UIT limits, where rounding could contradict the tier. The
 * file cases compare the whole text, so a change in column order, defaults, date form or line
 * ending shows up.
 */
#include "beneficiariofinal/beneficiariofinal.h"

#include <gtest/gtest.h>

namespace qv::beneficiariofinal {
namespace {

TEST(BeneficiarioFinalTest, ObligationTiers) {
  // A uit of 0 or -1 in a case asks for the rate table's latest UIT. The expected figures take
  // that to be 5,500, so a newer UIT in the table changes what those cases give.
  struct Case {
    double income, uit;
    std::string shown;  // income / UIT as the answer writes it
    bool obligated;
    std::string tramo;
  } cases[] = {
      {1500000, 5500, "272.73", false, "No supera las 300 UIT (Exonerado temporalmente de presentación general)"},
      {1650000, 5500, "300.00", false, "No supera las 300 UIT (Exonerado temporalmente de presentación general)"},
      // 1,650,027 / 5,500 = 300.004909...: over 300 UIT, though it rounds to 300.00.
      {1650027, 5500, "300.0049", true, "Tramo III — Más de 300 UIT hasta 500 UIT"},
      {1650000.01, 5500, "300.000002", true, "Tramo III — Más de 300 UIT hasta 500 UIT"},
      {1649999.99, 5500, "300.00", false, "No supera las 300 UIT (Exonerado temporalmente de presentación general)"},
      {2000000, 5500, "363.64", true, "Tramo III — Más de 300 UIT hasta 500 UIT"},
      {2750000, 5500, "500.00", true, "Tramo III — Más de 300 UIT hasta 500 UIT"},
      // 2,750,001 / 5,500 = 500.00018...: over 500.
      {2750001, 0, "500.0002", true, "Tramo II — Más de 500 UIT hasta 1,000 UIT"},
      {3000000, 5500, "545.45", true, "Tramo II — Más de 500 UIT hasta 1,000 UIT"},
      {5500000, 5500, "1000.00", true, "Tramo II — Más de 500 UIT hasta 1,000 UIT"},
      {6000000, -1, "1090.91", true, "Tramo I — Más de 1,000 UIT"},
  };
  for (const auto& c : cases) {
    auto e = EvaluateObligation(c.income, c.uit);
    // The quotient itself stays unrounded even where the text shows two decimals: 1,500,000 /
    // 5,500 is 272.7272..., shown as 272.73.
    EXPECT_DOUBLE_EQ(e.IngresosEnUIT, c.income / (c.uit > 0 ? c.uit : 5500)) << c.income;
    EXPECT_EQ(e.IngresosEnUITTexto, c.shown) << c.income;
    EXPECT_EQ(e.Obligado, c.obligated) << c.income;
    EXPECT_EQ(e.Tramo, c.tramo) << c.income;
    EXPECT_EQ(e.UIT, c.uit > 0 ? c.uit : 5500);
    EXPECT_EQ(e.BaseLegal, "D.L. N° 1372 y R.S. N° 000041-2022/SUNAT (Formulario Virtual 3800)");
  }
}

TEST(BeneficiarioFinalTest, FlatFile) {
  // Covers the cleaning in one record: blanks around the number, a bar and a line break inside the
  // name, empty countries that become "PE", and a percentage that rounds from 12.345 to 12.35.
  // EstadoCivil and TipoPropiedad are left unset to get "01".
  Beneficiario full{.TipoDoc = "01",
                    .NumDoc = " 12345678 ",
                    .PaisResidencia = "",
                    .Nombres = "ANA|MARÍA\r\nX",
                    .ApellidoPaterno = "PÉREZ",
                    .ApellidoMaterno = "",
                    .Nacionalidad = "",
                    .FechaNacimiento = "1980-12-31",
                    .PorcentajeParticipa = 12.345,
                    .Criterion = "01",
                    .FechaDeterminacion = "5/3/2026"};
  // Only the number is usable here. The unreadable birth date goes through as trimmed text, while
  // 31-01-2026 is rewritten with slashes.
  Beneficiario sparse{.NumDoc = "X1", .FechaNacimiento = " no sé ", .FechaDeterminacion = "31-01-2026"};
  Beneficiario noDoc{.Nombres = "SIN DOC"};
  // The owner without a number stands in the middle, which shows that the row after it is still
  // written and that the error names position 2, not the count of lines.
  auto f = GenerateFlatFile("20999999999", "2026-01", {full, noDoc, sparse}, "202611");
  EXPECT_EQ(f.NombreArchivo, "RP_20999999999_202601.txt");
  EXPECT_EQ(f.Lineas, 2);
  EXPECT_EQ(f.Errores, std::vector<std::string>{"Fila 2: falta número de documento"});
  // Each line ends with a bar before the "\r\n", so the last field is closed like the others.
  EXPECT_EQ(f.Contenido,
            "01|12345678|PE|PÉREZ||ANA MARÍA  X|PE|31/12/1980|01|01|12.35|05/03/2026|\r\n"
            "01|X1|PE||||PE|no sé|01|01|0.00|31/01/2026|\r\n");

  // "2026" has fewer than six characters, so the name takes the current period; with no owners
  // there is still a file name and no error.
  EXPECT_EQ(GenerateFlatFile("20999999999", "2026", {}, "202611").NombreArchivo, "RP_20999999999_202611.txt");
  // A bad RUC stops the work before the owners are looked at, so even a complete owner yields no
  // line.
  auto noRuc = GenerateFlatFile("2099", "202601", {full}, "202611");
  EXPECT_EQ(noRuc.Lineas, 0);
  EXPECT_TRUE(noRuc.Contenido.empty());
  EXPECT_EQ(noRuc.Errores,
            std::vector<std::string>{
                "Seleccione una empresa activa con RUC válido de 11 dígitos antes de exportar el Formulario 3800"});
}

}  // namespace
}  // namespace qv::beneficiariofinal
