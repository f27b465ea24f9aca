/*
 * Checks the consolidation on five small vouchers that cover plate spelling, a blank plate,
 * estimated and stated ISC, and fuel that earns no refund, then on an empty list.
 */
#include "combustible/combustible.h"

#include <gtest/gtest.h>

namespace qv::combustible {
namespace {

// Sets only the fields the consolidation computes with; the others keep their defaults.
ItemCombustible item(std::string placa, std::string tipo, double galones, double isc, double total) {
  ItemCombustible i;
  i.Placa = std::move(placa);
  i.TipoCombustible = std::move(tipo);
  i.CantidadGalones = galones;
  i.ISC = isc;
  i.Total = total;
  return i;
}

TEST(CombustibleTest, ConsolidatesByPlate) {
  auto r =
      ConsolidateReport("202601", {item(" abc 123", "Diesel B5", 10, 0, 150.10),
                                   item("ABC-123", "GASOHOL 90", 5.555, 0, 80), item("", "gasolina 95", 2, 3.3, 40),
                                   item("ZZZ-999", "DIESEL", 1, 0, 15), item("A1B-22", "diesel b5", 4, 2.5, 60)});
  // Five vouchers make four plates because " abc 123" and "ABC-123" normalise to the same text.
  ASSERT_EQ(r.Placas.size(), 4u);
  EXPECT_EQ(r.Placas[0].Placa, "A1B-22");
  EXPECT_EQ(r.Placas[1].Placa, "ABC-123");
  EXPECT_EQ(r.Placas[2].Placa, "SIN-PLACA");  // sorted by its text among the others
  EXPECT_EQ(r.Placas[3].Placa, "ZZZ-999");

  const auto& abc = r.Placas[1];
  EXPECT_EQ(abc.CantidadDocumentos, 2);
  // 10 + 5.555 = 15.555, rounded to cents.
  EXPECT_DOUBLE_EQ(abc.TotalGalones, 15.56);
  EXPECT_DOUBLE_EQ(abc.TotalISCDiesel, 14.90);  // the estimate; gasoline with ISC 0 adds nothing
  EXPECT_DOUBLE_EQ(abc.DevolucionISC70Pct, 10.43);
  EXPECT_DOUBLE_EQ(abc.TotalImporte, 230.10);
  EXPECT_EQ(abc.Comprobantes[0].Placa, "ABC-123");
  // The estimate, 1.49 x 10, is written back to the voucher as well as added to the total.
  EXPECT_DOUBLE_EQ(abc.Comprobantes[0].ISC, 14.90);
  EXPECT_DOUBLE_EQ(r.Placas[0].TotalISCDiesel, 2.5);  // a stated ISC is kept
  EXPECT_DOUBLE_EQ(r.Placas[2].TotalISCDiesel, 0);    // stated on gasoline: not refundable
  EXPECT_DOUBLE_EQ(r.Placas[2].Comprobantes[0].ISC, 3.3);
  // 10 + 5.555 + 2 + 1 + 4 = 22.555, rounded once at the end.
  EXPECT_DOUBLE_EQ(r.TotalGalones, 22.56);
  EXPECT_DOUBLE_EQ(r.TotalDevolucion, 13.22);  // 0.7 x (14.90 + 1.49 + 2.5)

  auto empty = ConsolidateReport("202601", {});
  EXPECT_TRUE(empty.Placas.empty());
  EXPECT_EQ(empty.TotalGalones, 0);
}

}  // namespace
}  // namespace qv::combustible
