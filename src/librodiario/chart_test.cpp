/*
 * Pins the embedded chart's size and names, and checks the parser on a small text of its own. Most
 * checks go through the shared repository, so an edit to the embedded table can change the
 * expected counts and names.
 */
#include "librodiario/chart.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace qv::librodiario {
namespace {

// The five level counts add up to 1859, so no account has a code of another length.
TEST(Chart, EmbeddedChartCounts) {
  const auto lista = GetRepository().Lista();
  std::map<int, int> byLevel;
  int d60 = 0, d62 = 0, d67 = 0;
  for (const auto& a : lista) {
    ++byLevel[a.Nivel];
    // The destination debit shows which expense group an account belongs to.
    if (a.AmarreDebe == "20111") ++d60;
    if (a.AmarreDebe == "9411") ++d62;
    if (a.AmarreDebe == "9711") ++d67;
  }
  // The 2019 chart's elements 1 to 8 and the operational block; element 0
  // has no source we could check, so it is not carried.
  EXPECT_EQ(lista.size(), 1859u);
  EXPECT_EQ(byLevel[2], 79);
  EXPECT_EQ(byLevel[3], 329);
  EXPECT_EQ(byLevel[4], 664);
  EXPECT_EQ(byLevel[5], 766);
  EXPECT_EQ(byLevel[6], 21);
  EXPECT_GT(d60, 0);
  EXPECT_GT(d62, 0);
  EXPECT_GT(d67, 0);
}

// Covers trimmed codes, exact hits, the nearest parent and the generic labels. 94119 is not in the
// chart, so it takes the name of 9411 with its own code added; 99 has no parent of two characters
// and gets the cost centre label.
TEST(Chart, LookupsAndFallbacks) {
  const Repository& r = GetRepository();
  struct Case {
    const char* code;
    const char* name;
  } cases[] = {
      {" 1212 ", "Emitidas en cartera"},
      {"20111", "Costo"},
      {"40111", "IGV – Cuenta propia"},
      {"4212", "Emitidas"},
      {"60", "COMPRAS"},
      {"60111", "Mercaderías manufacturadas - Costo"},
      {"601119", "Mercaderías manufacturadas - Costo"},
      {"6111", "Mercaderías"},
      {"70121", "Terceros"},
      {"7911", "Cargas imputables a cuentas de costos y gastos"},
      {"94", "GASTOS ADMINISTRATIVOS"},
      {"9411", "Gastos administrativos"},
      {"9711", "Gastos financieros"},
      {"63111", "Transporte de carga y fletes"},
      {"94119", "Gastos administrativos (94119)"},
      {"941199", "Gastos administrativos (941199)"},
      {"99", "Centro de Costo Analítico 99"},
      {"9", "Centro de Costo Analítico 9"},
      {"6", "Cuenta Contable PCGE 6"},
      {"AB", "Cuenta Contable PCGE AB"},
      {"", "Cuenta Contable PCGE "},
  };
  for (const auto& c : cases) EXPECT_EQ(r.NombreCuenta(c.code), c.name) << c.code;
  auto [a, ok] = r.BuscarCuenta("6011");
  EXPECT_TRUE(ok);
  EXPECT_EQ(a.AmarreDebe, "20111");
  EXPECT_EQ(a.AmarreHaber, "6111");
  // BuscarCuenta matches exact codes only, although NombreCuenta names this one from its parent.
  EXPECT_FALSE(r.BuscarCuenta("601119").second);
}

// The comment, the blank line and the rows lacking a name or a code are dropped. That leaves 10,
// 63111 and 6311, with the repeated 63111 still second but carrying its later name.
TEST(Chart, LaterLineWinsInFirstPlace) {
  const Chart c = ParseChart(
      "# comment\r\n10\tCAJA\r\n  \r\n63111\tDe carga\n6311\tTransporte\n63111\tTransporte de carga y fletes\n"
      "lonely\n\tsin codigo\n7\t\n");
  ASSERT_EQ(c.lista.size(), 3u);
  EXPECT_EQ(c.lista[1].Codigo, "63111");
  EXPECT_EQ(c.lista[1].Nombre, "Transporte de carga y fletes");
  EXPECT_EQ(c.cuentas.at("63111").Nombre, "Transporte de carga y fletes");
  // In the embedded chart too, 63111 keeps the official place.
  const auto lista = GetRepository().Lista();
  size_t at63111 = 0, at6312 = 0;
  for (size_t i = 0; i < lista.size(); ++i) {
    if (lista[i].Codigo == "63111") at63111 = i;
    if (lista[i].Codigo == "6312") at6312 = i;
  }
  EXPECT_LT(at63111, at6312);
}

// The threads join when the vector is destroyed, so their checks finish inside the test. Run
// alone, this test makes them race for the first build.
TEST(Chart, ConcurrentFirstUse) {
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([] { EXPECT_EQ(GetRepository().NombreCuenta("70121"), "Terceros"); });
}

}  // namespace
}  // namespace qv::librodiario
