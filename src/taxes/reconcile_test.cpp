/*
 * Checks ReconcileDeclaration on declarations and payments built in memory, and the version rule
 * of VersionToSave. The two helpers give matching RUC, period and order number by default, so a
 * payment counts unless a test changes one of them. Tables cover the statuses and the refusals;
 * separate tests cover unassigned payments and the listing order. No store or file is involved.
 */
#include "taxes/reconcile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "taxes/reconcile_filing.h"

namespace qv::taxes {
namespace {

// Boxes are in whole currency units with decimals, while pay takes cents: decl(1.50, 0) is settled
// by a payment of 150.
Pdt0621Resumen decl(double b188, double b324) {
  Pdt0621Resumen d;
  d.RUC = "20100000001";
  d.PeriodoRaw = "202501";
  d.NumOrden = "1000000010";
  d.Casillas = {{"188", b188}, {"324", b324}};
  return d;
}

// An empty order makes a receipt that is never treated as a duplicate; an empty decl_order makes
// an unassigned payment. Day falls in February 2025 and only matters for the listing order.
Payment pay(std::string tax, std::int64_t cents, std::string order, std::string decl_order = "1000000010",
            std::string period = "202501", int day = 10) {
  Payment p;
  p.RUC = "20100000001";
  p.Period = std::move(period);
  p.TaxCode = std::move(tax);
  p.AmountCents = cents;
  p.OrderNumber = std::move(order);
  p.DeclarationOrder = std::move(decl_order);
  p.PaidAt = base::SysTime(std::chrono::sys_days(std::chrono::year(2025) / 2 / day));
  return p;
}

TEST(Reconcile, StatusesByTheCent) {
  // Each row gives the two boxes, the payments and what both taxes must report. igv_diff is
  // declared less paid, so for 1.50 a payment of 149 leaves 1 and one of 151 leaves -1. renta_code
  // is 3111 unless all the income payments share another code.
  struct Case {
    double b188, b324;
    std::vector<Payment> payments;
    const char* igv;
    std::int64_t igv_diff;
    const char* renta;
    const char* renta_code;
    bool completed;
  } cases[] = {
      {0, 0, {}, "SIN_DEUDA", 0, "SIN_DEUDA", "3111", true},
      {1.50, 0, {pay("1011", 150, "1")}, "PAGADO_TOTAL", 0, "SIN_DEUDA", "3111", true},
      {1.50, 0, {pay("1011", 149, "1")}, "PAGADO_PARCIAL", 1, "SIN_DEUDA", "3111", false},
      {1.50, 0, {pay("1011", 151, "1")}, "PAGO_EN_EXCESO", -1, "SIN_DEUDA", "3111", false},
      {0, 0, {pay("1011", 100, "1")}, "PAGO_EN_EXCESO", -100, "SIN_DEUDA", "3111", false},
      {1.50, 2, {}, "DEUDA_PENDIENTE", 150, "DEUDA_PENDIENTE", "3111", false},
      {0, 2, {pay("3121", 100, "1"), pay("3121", 100, "2")}, "SIN_DEUDA", 0, "PAGADO_TOTAL", "3121", true},
      {0, 2, {pay("3121", 100, "1"), pay("3031", 100, "2")}, "SIN_DEUDA", 0, "PAGADO_TOTAL", "3111", true},
      // The same receipt twice counts once; receipts without an order number all count.
      {1.50, 0, {pay("1011", 150, "1"), pay("1011", 150, "1")}, "PAGADO_TOTAL", 0, "SIN_DEUDA", "3111", true},
      {1.50, 0, {pay("1011", 75, ""), pay("1011", 75, "")}, "PAGADO_TOTAL", 0, "SIN_DEUDA", "3111", true},
      // Another period, RUC or declaration: neither counted nor unassigned.
      {1.50,
       0,
       {pay("1011", 150, "1", "999"), pay("1011", 150, "2", "1000000010", "202502")},
       "DEUDA_PENDIENTE",
       150,
       "SIN_DEUDA",
       "3111",
       false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto d = decl(cases[i].b188, cases[i].b324);
    auto r = ReconcileDeclaration(&d, cases[i].payments);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    // Both taxes are reported even when nothing is declared or paid, and the indexes used below
    // rely on IGV coming first.
    ASSERT_EQ(r->Taxes.size(), 2u);
    EXPECT_EQ(r->Taxes[0].TaxCode, "1011");
    EXPECT_EQ(r->Taxes[0].Status, cases[i].igv) << i;
    EXPECT_EQ(r->Taxes[0].DifferenceCents, cases[i].igv_diff) << i;
    EXPECT_EQ(r->Taxes[1].Status, cases[i].renta) << i;
    EXPECT_EQ(r->Taxes[1].TaxCode, cases[i].renta_code) << i;
    EXPECT_EQ(r->Completed, cases[i].completed) << i;
    // Payments that name another declaration or period are ignored, not listed as unassigned; only
    // an empty declaration order puts one there.
    EXPECT_TRUE(r->Unassigned.empty()) << i;
  }
}

TEST(Reconcile, UnassignedPaymentsKeepTheMonthOpen) {
  const auto d = decl(1.50, 0);
  // The second payment names no declaration. Had its 10 cents been counted, IGV would show 160
  // paid against 150 and become PAGO_EN_EXCESO; instead the tax is settled and the month alone
  // stays open.
  auto r = ReconcileDeclaration(&d, {pay("1011", 150, "1"), pay("1011", 10, "2", "")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Taxes[0].Status, "PAGADO_TOTAL");
  EXPECT_FALSE(r->Completed);
  const auto j = r->ToJSON();
  ASSERT_EQ(j["unassigned"].size(), 1u);
  EXPECT_EQ(j["unassigned"][0]["order_number"], "2");
  // The first and last occurrence coincide, so the key is written just once in the whole document.
  EXPECT_EQ(j.dump().find("\"unassigned\""), j.dump().rfind("\"unassigned\""));
  const auto settled = ReconcileDeclaration(&d, {pay("1011", 150, "1")})->ToJSON();
  // Empty lists are left out of the JSON instead of being written as empty arrays. Income tax, at
  // index 1, has no payments here.
  EXPECT_FALSE(settled.contains("unassigned"));
  EXPECT_FALSE(settled["taxes"][1].contains("payments"));
}

TEST(Reconcile, PaymentsListedEarliestFirst) {
  const auto d = decl(3, 0);
  // Given as days 20, 5 and 12, so the expected order 2, 3, 1 matches neither the input nor the
  // receipt numbers.
  auto r = ReconcileDeclaration(
      &d, {pay("1011", 100, "1", "1000000010", "202501", 20), pay("1011", 100, "2", "1000000010", "202501", 5),
           pay("1011", 100, "3", "1000000010", "202501", 12)});
  ASSERT_TRUE(r);
  std::vector<std::string> orders;
  for (const auto& p : r->Taxes[0].Payments) orders.push_back(p.OrderNumber);
  EXPECT_EQ(orders, (std::vector<std::string>{"2", "3", "1"}));
}

TEST(Reconcile, Refusals) {
  auto missing324 = decl(0, 0);
  missing324.Casillas.erase("324");
  auto missing188 = decl(0, 0);
  // Both boxes are gone, yet the error names 188, since it is checked first.
  missing188.Casillas.clear();
  auto negative = decl(-1, 0);
  auto noOrder = decl(0, 0);
  noOrder.NumOrden.clear();
  auto ok = decl(0, 0);
  // The two duplicate cases differ in what clashes: first the amount, 100 against 101, then only
  // the period with equal amounts. Both use receipt number 1 and the same tax code, which is what
  // makes them the same receipt.
  struct Case {
    const Pdt0621Resumen* d;
    std::vector<Payment> payments;
    const char* err;
  } cases[] = {
      {nullptr, {}, "declaración 621 incompleta"},
      {&noOrder, {}, "declaración 621 incompleta"},
      {&missing324, {}, "casilla 324 ausente o inválida; no se puede asumir deuda cero"},
      {&missing188, {}, "casilla 188 ausente o inválida; no se puede asumir deuda cero"},
      {&negative, {}, "casilla 188 ausente o inválida; no se puede asumir deuda cero"},
      {&ok, {pay("1011", 100, "1"), pay("1011", 101, "1")}, "constancias de pago duplicadas con importes diferentes"},
      {&ok,
       {pay("1011", 100, "1"), pay("1011", 100, "1", "x", "202502")},
       "constancias de pago duplicadas con importes diferentes"},
      {&ok, {pay("1011", 100'000'000'000'001, "1")}, "importe de pago inválido"},
      {&ok, {pay("1011", -1, "1")}, "importe de pago inválido"},
  };
  // The comparison is with the whole message, so the text and the box number in it are part of
  // what callers can rely on.
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = ReconcileDeclaration(cases[i].d, cases[i].payments);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message(), cases[i].err) << i;
  }
  // Exactly 10^14 cents is accepted, one cent above the limit was refused in the table.
  EXPECT_TRUE(ReconcileDeclaration(&ok, {pay("1011", 100'000'000'000'000, "1")}));
}

// A save keeps the stored version's regime and company; an approval stores
// the stored figures whatever was posted; a version that moved is refused.
TEST(VersionToSave, ApprovalTakesTheStoredFiguresAndAStaleVersionIsRefused) {
  PeriodRecords recs;
  Version latest;
  latest.Number = 2;
  latest.Preliminar.Empresa = "ACME SAC";
  latest.Preliminar.Regimen = "RER";
  latest.Preliminar.VtaBase18 = 1000;
  recs.Versions.push_back(latest);
  // The posted copy differs from the stored one in company, regime and figures, so each assertion
  // shows which side a value came from.
  PreliminarImpuestos posted;
  posted.Empresa = "OTRA";
  posted.Regimen = "GENERAL";
  posted.VtaBase18 = 9999;

  // A save mixes both sides: the posted 9999 with the stored company and regime.
  auto edit = VersionToSave(recs, posted, 2, false, 7);
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(edit->VtaBase18, 9999);
  EXPECT_EQ(edit->Empresa, "ACME SAC");
  EXPECT_EQ(edit->Regimen, "RER");

  // The same posted copy under approval gives the stored 1000, with the context version passed in
  // the call.
  auto approval = VersionToSave(recs, posted, 2, true, 7);
  ASSERT_TRUE(approval.has_value());
  EXPECT_EQ(approval->VtaBase18, 1000);
  EXPECT_EQ(approval->ContextVersion, 7u);

  // One below and one above the stored number 2: the versions must be equal, not merely recent
  // enough. Approval does not skip this check.
  for (std::int64_t expected : {1, 3}) {
    auto stale = VersionToSave(recs, posted, expected, true, 7);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().kind(), base::ErrorKind::kConflict);
    EXPECT_EQ(stale.error().message(), "La liquidación cambió; vuelva a cargarla");
  }
  // Without any version there is nothing to save over, so even an expected 0 is refused.
  EXPECT_FALSE(VersionToSave(PeriodRecords{}, posted, 0, false, 7).has_value());
}

}  // namespace
}  // namespace qv::taxes
