/*
 * Checks the valuation, the grouping and the exact text of both books, through Service alone.
 * Movements come from mov, which leaves the voucher type and unit empty so that the defaults "01"
 * and "NIU" are exercised too. A fixed clock keeps the fallback period the same on every run.
 */
#include "kardex/kardex.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace qv::kardex {
namespace {

// An exit passes cost 0, since its cost comes from the stock and not from the movement.
MovimientoInput mov(std::string fecha, std::string op, double qty, double cost, std::string code = "P1") {
  MovimientoInput m;
  m.Fecha = std::move(fecha);
  m.TipoOperacion = std::move(op);
  m.Cantidad = qty;
  m.CostoUnitario = cost;
  m.CodigoProducto = std::move(code);
  m.Descripcion = "Producto";
  m.Serie = "F001";
  m.Numero = "1";
  return m;
}

// The text ends in a line break, so the split gives an empty last piece, which is dropped to leave
// one element per row.
std::vector<std::string> lines(const std::string& text) {
  auto v = base::Split(text, "\r\n");
  if (!v.empty() && v.back().empty()) v.pop_back();
  return v;
}

// This is midnight UTC, still 31 December 2025 in Peru, so a book without a period falls in
// 202512.
std::shared_ptr<base::Clock> fixedClock() {
  return std::make_shared<base::FakeClock>(base::SysTime(std::chrono::seconds(1767225600)));  // 2026-01-01
}

// Each case ends in an exit, and the loop checks that last line together with the product's
// closing figures. The PEPS and average cases share their movements: 15 units cost 10 * 5 + 5 * 6
// = 80 by batches, but 15 * 5.5 = 82.50 by average.
TEST(Kardex, ValuationByMethod) {
  struct Case {
    const char* metodo;
    std::vector<MovimientoInput> movs;
    double exitTotal, exitUnit, saldoCant, saldoTotal, saldoUnit;
    const char* alerta;
  } cases[] = {
      // Ten at 5 and ten at 6, then fifteen out.
      {"PEPS",
       {mov("2024-03-01", "COMPRA", 10, 5), mov("2024-03-02", "COMPRA", 10, 6), mov("2024-03-03", "VENTA", 15, 0)},
       80.00,
       5.3333,
       5,
       30.00,
       6.00,
       ""},
      {"fifo",
       {mov("2024-03-01", "COMPRA", 10, 5), mov("2024-03-02", "COMPRA", 10, 6), mov("2024-03-03", "VENTA", 15, 0)},
       80.00,
       5.3333,
       5,
       30.00,
       6.00,
       ""},
      {"promedio",
       {mov("2024-03-01", "COMPRA", 10, 5), mov("2024-03-02", "COMPRA", 10, 6), mov("2024-03-03", "VENTA", 15, 0)},
       82.50,
       5.5,
       5,
       27.50,
       5.50,
       ""},
      // The two units beyond the queue go at the running unit cost.
      {"PEPS",
       {mov("2024-03-01", "COMPRA", 10, 5), mov("2024-03-02", "VENTA", 12, 0)},
       60.00,
       5,
       -2,
       -10.00,
       5.00,
       "STOCK NEGATIVO"},
      // An exit before any entry is valued at 0.
      {"PEPS", {mov("2024-03-01", "VENTA", 3, 0)}, 0, 0, -3, 0, 0, "STOCK NEGATIVO"},
      // Final stock exactly 2, 0, and just above the minimum.
      {"",
       {mov("2024-03-01", "COMPRA", 4, 1), mov("2024-03-02", "VENTA", 2, 0)},
       2,
       1,
       2,
       2,
       1,
       "STOCK BAJO (REPONER)"},
      {"",
       {mov("2024-03-01", "COMPRA", 4, 1), mov("2024-03-02", "VENTA", 4, 0)},
       4,
       1,
       0,
       0,
       1,
       "STOCK BAJO (REPONER)"},
      {"", {mov("2024-03-01", "COMPRA", 4.01, 1), mov("2024-03-02", "VENTA", 2, 0)}, 2, 1, 2.01, 2.01, 1, ""},
  };
  Service svc(fixedClock());
  for (const auto& c : cases) {
    // The movements are taken by value, so the call works on a copy and the case stays intact.
    auto r = svc.CalculateKardexWithMethod("202403", c.metodo, c.movs);
    // Stops the test here, because the next line indexes the first product.
    ASSERT_EQ(r.Productos.size(), 1u) << c.metodo;
    const auto& p = r.Productos[0];
    const auto& last = p.Movimientos.back();
    EXPECT_DOUBLE_EQ(last.SalidaTotal, c.exitTotal) << c.metodo;
    EXPECT_DOUBLE_EQ(last.SalidaCostoUnit, c.exitUnit) << c.metodo;
    EXPECT_DOUBLE_EQ(p.StockFinal, c.saldoCant) << c.metodo;
    EXPECT_DOUBLE_EQ(p.ValorInventario, c.saldoTotal) << c.metodo;
    EXPECT_DOUBLE_EQ(last.SaldoCostoUnit, c.saldoUnit) << c.metodo;
    EXPECT_EQ(p.AlertaStock, c.alerta) << c.metodo;
  }
}

// Three spellings of one code must meet in AB_C, and the z code is upper-cased and cut from 30 to
// 24 characters. The expected product order is the byte order of the keys.
TEST(Kardex, GroupingOrderingAndLabels) {
  std::vector<MovimientoInput> movs = {
      mov("15/03/2024", "VENTA", 1, 0, " ab c "),
      mov("2024-03-15", "saldo_inicial", 5, 2, "AB C"),  // same day: the entry is valued first
      mov("2024-03-02", "16", 1, 2, "ab_c"),             // "16" without table 12 is a purchase
      mov("2024-03-01", "", 1, 0, ""),                   // no code: the description groups it
      mov("2024-03-01", "COMPRA", 1, 1, ""),
      mov("2024-03-01", "ENTRADA", 1, 1, std::string(30, 'z')),
  };
  // With code and description both empty, these two movements reach the PROD-GEN fallback.
  movs[3].Descripcion = movs[4].Descripcion = "";
  movs[2].TipoTabla12 = "";
  Service svc(fixedClock());
  auto r = svc.CalculateKardexWithMethod("2024-03", "PEPS", movs);
  ASSERT_EQ(r.Productos.size(), 3u);
  EXPECT_EQ(r.Productos[0].CodigoProducto, "AB_C");
  EXPECT_EQ(r.Productos[1].CodigoProducto, "PROD-GEN");
  EXPECT_EQ(r.Productos[2].CodigoProducto, std::string(24, 'Z'));
  const auto& ab = r.Productos[0].Movimientos;
  ASSERT_EQ(ab.size(), 3u);
  EXPECT_EQ(ab[0].TipoOperacion, "02 - COMPRA");
  EXPECT_EQ(ab[1].TipoOperacion, "16 - SALDO INICIAL");
  EXPECT_EQ(ab[2].TipoOperacion, "01 - VENTA");
  // One unit out of the oldest batch, the purchase of 2 March at 2.
  EXPECT_DOUBLE_EQ(ab[2].SalidaTotal, 2.00);
  // PROD-GEN: the exit of the same day comes after the entry.
  EXPECT_EQ(r.Productos[1].Movimientos[0].TipoOperacion, "02 - COMPRA");
  EXPECT_EQ(r.Metodo, "PEPS");
  // AB_C closes at 1 + 5 - 1 = 5 and raises nothing; PROD-GEN closes at 0 and the z product at 1,
  // both low.
  EXPECT_EQ(r.AlertasStock, 2);
}

// The exit is passed second but dated last, so it must come out as row 3. Its date is also written
// day first, and both forms have to print alike.
TEST(Kardex, Books) {
  auto m1 = mov("2024-03-01", "COMPRA", 10, 5);
  m1.Descripcion = "Caja | grande\r\n";
  m1.Serie = "F|01";
  auto m2 = mov("03-03-2024", "VENTA", 15, 0);
  auto m3 = mov("2024-03-02", "COMPRA", 10, 6);
  Service svc(fixedClock());
  auto r = svc.CalculateKardexWithMethod(" 2024-03 ", "PEPS", {m1, m2, m3});
  auto b121 = lines(r.ContenidoPLE121);
  auto b131 = lines(r.ContenidoPLE131);
  ASSERT_EQ(b121.size(), 3u);
  ASSERT_EQ(b131.size(), 3u);
  // The bar inside the series "F|01" prints as a blank, which keeps the column count.
  EXPECT_EQ(b121[0], "20240300|M000001|M000001|0001|9|01|P1|||01/03/2024|01|F 01|1|02|NIU|10.00|0.00|1|");
  EXPECT_EQ(b121[2], "20240300|M000003|M000003|0001|9|01|P1|||03/03/2024|01|F001|1|01|NIU|0.00|-15.00|1|");
  // The unit cost 5.3333 prints as 5.33, beside a balance of 5 units at 6.00 worth 30.00. The "2"
  // after the unit is the PEPS method code.
  EXPECT_EQ(b131[2],
            "20240300|M000003|M000003|0001|9|01|P1|||03/03/2024|01|F001|1|01|Caja   grande|NIU|2|0.00|0.00|0.00|"
            "15.00|5.33|80.00|5.00|6.00|30.00|1|");
  EXPECT_EQ(base::Split(b131[0], "|").size(), 28u);  // 27 fields and the closing bar
  EXPECT_EQ(base::Split(b121[0], "|").size(), 19u);
  EXPECT_TRUE(r.ContenidoPLE121.ends_with("|1|\r\n"));

  // An empty period takes the clock's month and an empty method the average, written as code 1.
  auto promedio = svc.CalculateKardexWithMethod("", "", {m1});
  EXPECT_TRUE(promedio.ContenidoPLE131.starts_with("20251200|"));  // the month in Peru
  EXPECT_NE(promedio.ContenidoPLE131.find("|NIU|1|10.00|5.00|50.00|"), std::string::npos);

  // Without movements the books stay empty, yet the period is still echoed.
  auto none = svc.CalculateKardexWithMethod("202403", "PEPS", {});
  EXPECT_TRUE(none.Productos.empty());
  EXPECT_TRUE(none.ContenidoPLE121.empty());
  EXPECT_EQ(none.Periodo, "202403");
}

}  // namespace
}  // namespace qv::kardex
