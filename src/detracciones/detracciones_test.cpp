#include "detracciones/detracciones.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::detracciones {
namespace {

TEST(DetraccionesTest, CatalogueListsEachCodeInForceOnce) {
  auto all = GetRepository().Listar();
  ASSERT_EQ(all.size(), 39u);
  EXPECT_EQ(all.front().Codigo, "001");
  EXPECT_EQ(all.back().Codigo, "041");
  int n022 = 0;
  for (const auto& t : all) n022 += t.Codigo == "022";
  EXPECT_EQ(n022, 1);
  auto t022 = GetRepository().BuscarPorCodigo(" 022 ");
  ASSERT_TRUE(t022);
  EXPECT_EQ(t022->Porcentaje, 12);
  EXPECT_EQ(t022->Desde, "2018-04-01");
  EXPECT_EQ(all[15].Codigo, "012");  // its position in the text
  auto view = CatView(*t022);
  EXPECT_EQ(base::EncodeJSON(view),
            R"({"codigo":"022","descripcion":"OTROS SERVICIOS EMPRESARIALES","tasa":12,"porcentaje":12,)"
            R"("importe_min":700,"monto_minimo":700,"norma":"Anexo 3"})");

  // Codes without a row in force keep every row, in text order.
  auto parsed = ParseCatalogue(
      "BIEN\t006\tA\t2\t12\t700\t2001-01-01\t2004-12-31\tB\nBIEN\t006\tA\t2\t10\t700\t2005-01-01\t2014-12-31\tB\n"
      "BIEN\t022\tX\t3\t10\t700\t2015-01-01\t2018-03-31\nBIEN\t022\tX\t3\t12\t700\t2018-04-01\nREGLA\ta\tb\tc\td\te\tf\n"
      "BIEN\t099\tcorta\t3\t1\t1\n");
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].Porcentaje, 12);
  EXPECT_EQ(parsed[1].Porcentaje, 10);
  EXPECT_EQ(parsed[2].Codigo, "022");
  EXPECT_EQ(parsed[2].Porcentaje, 12);
  EXPECT_EQ(parsed[2].Tipo, "S");
}

TEST(DetraccionesTest, EvaluateInvoice) {
  struct Case {
    const char* code;
    double amount;
    bool applies;
    double percent, monto;
  } cases[] = {
      {"022", 700.00, false, 12, 0}, {"022", 1000.00, true, 12, 120}, {"022", 1234.56, true, 12, 148},
      {"027", 500.00, true, 4, 20},  {"027", 400.00, false, 4, 0},    {"040", 0.01, true, 4, 0},
      {"040", 12.5, true, 4, 1},     {"999", 1000.00, true, 12, 120}, {"999", 700.00, false, 12, 0},
  };
  for (const auto& c : cases) {
    auto e = EvaluateInvoice(c.code, c.amount);
    EXPECT_EQ(e.Aplica, c.applies) << c.code << " " << c.amount;
    EXPECT_EQ(e.Porcentaje, c.percent) << c.code;
    EXPECT_EQ(e.Monto, c.monto) << c.code << " " << c.amount;
  }
}

LineaLoteBN line(double monto, std::string periodo = "2026-01") {
  LineaLoteBN l;
  l.DocAdquiriente = "20100000001";
  l.CodigoBien = "22";
  l.CuentaBN = "00-123-456789";
  l.Monto = monto;
  l.Periodo = std::move(periodo);
  l.SerieCPE = "F1";
  l.NumeroCPE = "1234";
  return l;
}

TEST(DetraccionesTest, BatchFileColumns) {
  auto b = GenerateBNBatch("20999999999", "1", "INTERNET", {line(120.40), line(35.50)});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->NombreArchivo, "D20999999999000001.txt");
  EXPECT_EQ(b->Total, 156);
  EXPECT_EQ(b->CantidadLineas, 2);
  EXPECT_TRUE(b->Errores.empty());
  const std::string header = "*20999999999" + std::string(35, ' ') + "000001" + "000000000015600";
  const std::string d1 = "620100000001" + std::string(35, ' ') + "         " + "022" + "00123456789" +
                         "000000000012000" + "01" + "202601" + "01" + "F1  " + "00001234";
  const std::string d2 = "620100000001" + std::string(35, ' ') + "         " + "022" + "00123456789" +
                         "000000000003600" + "01" + "202601" + "01" + "F1  " + "00001234";
  EXPECT_EQ(header.size(), 68u);
  EXPECT_EQ(d1.size(), 107u);
  EXPECT_EQ(b->Contenido, header + "\r\n" + d1 + "\r\n" + d2 + "\r\n");

  auto empty = GenerateBNBatch("20999999999", "", "", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->NombreArchivo, "D20999999999240001.txt");
  EXPECT_EQ(empty->Contenido, "*20999999999" + std::string(35, ' ') + "240001000000000000000\r\n");
  EXPECT_EQ(empty->CantidadLineas, 0);

  for (const char* bad : {"1234567", "12a"}) {
    auto r = GenerateBNBatch("20999999999", bad, "", {});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "número de lote de hasta 6 dígitos");
  }
}

TEST(DetraccionesTest, BatchRejectsLinesItCannotWrite) {
  auto wideDoc = line(10);
  wideDoc.DocAdquiriente = "201000000012";
  auto wideSerie = line(10);
  wideSerie.SerieCPE = "F0001";
  auto wideCode = line(10);
  wideCode.CodigoBien = "0222";
  auto ok = line(10);
  ok.Periodo = " 202612 ";
  auto b = GenerateBNBatch("20999999999", "7", "", {line(0), line(10, "2026"), line(10, "202613"), wideDoc,
                                                     wideSerie, wideCode, ok, line(10, "")});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->CantidadLineas, 8);
  EXPECT_EQ(b->Aceptadas, 1);
  EXPECT_EQ(b->Errores, (std::vector<std::string>{
                            "Línea 1: El monto debe ser mayor a 0",
                            "Línea 2: Periodo inválido (use AAAAMM)",
                            "Línea 3: Periodo inválido (use AAAAMM)",
                            "Línea 4: Número de documento excede el ancho del formato",
                            "Línea 5: Serie excede el ancho del formato",
                            "Línea 6: Código de bien o servicio excede el ancho del formato",
                            "Línea 8: Periodo inválido (use AAAAMM)",
                        }));
  EXPECT_EQ(b->Total, 10);
  EXPECT_NE(b->Contenido.find("202612"), std::string::npos);
  EXPECT_EQ(b->Contenido.size(), 70u + 109u);
}

}  // namespace
}  // namespace qv::detracciones
