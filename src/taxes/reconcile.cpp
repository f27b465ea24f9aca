/*
 * Compares boxes 188 and 324 of a declaration with the payments that name it, working in integer
 * cents so that equality is exact. ReconcileDeclaration first refuses incomplete input, then drops
 * repeated receipts, sets aside the payments without a declaration, and totals the rest for IGV
 * and for income tax. The result is complete only if no payment was set aside and both taxes are
 * either without debt or paid exactly.
 */
#include "taxes/reconcile.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

namespace qv::taxes {

namespace {

// The same ceiling as a box's 10^12, expressed in cents. The limit itself is accepted.
constexpr std::int64_t kMaxPaymentCents = 100'000'000'000'000;  // 10^14

base::Json paymentsJSON(const std::vector<Payment>& ps) {
  base::Json a = base::Json::array();
  for (const auto& p : ps) a.push_back(p.ToJSON());
  return a;
}

// The order of the tests matters: 0 and 0 would otherwise count as PAGADO_TOTAL, and 150 declared
// with 0 paid as PAGADO_PARCIAL. With 0 declared, a payment of 100 falls through to
// PAGO_EN_EXCESO.
std::string statusOf(std::int64_t declared, std::int64_t paid) {
  if (declared == 0 && paid == 0) return "SIN_DEUDA";
  if (declared == paid) return "PAGADO_TOTAL";
  if (paid == 0) return "DEUDA_PENDIENTE";
  return paid < declared ? "PAGADO_PARCIAL" : "PAGO_EN_EXCESO";
}

bool isIncomeCode(const std::string& c) { return c == "3031" || c == "3111" || c == "3121"; }

}  // namespace

base::Json TaxReconciliation::ToJSON() const {
  base::Json j = {{"tax_code", TaxCode},
                  {"declared_cents", DeclaredCents},
                  {"paid_cents", PaidCents},
                  {"difference_cents", DifferenceCents},
                  {"status", Status}};
  if (!Payments.empty()) j["payments"] = paymentsJSON(Payments);
  return j;
}

base::Json Reconciliation::ToJSON() const {
  base::Json taxes = base::Json::array();
  for (const auto& t : Taxes) taxes.push_back(t.ToJSON());
  base::Json j = {{"ruc", RUC},
                  {"period", Period},
                  {"declaration_order", DeclarationOrder},
                  {"taxes", taxes},
                  {"completed", Completed}};
  if (!Unassigned.empty()) j["unassigned"] = paymentsJSON(Unassigned);
  return j;
}

base::Status CheckDeclaredBoxes(const Pdt0621Resumen& d) {
  for (const char* box : {"188", "324"}) {
    auto it = d.Casillas.find(box);
    // isfinite is needed for NaN, which would pass both range comparisons.
    if (it == d.Casillas.end() || !std::isfinite(it->second) || it->second < 0 || it->second > 1e12)
      return base::Fail(base::ErrorKind::kInvalidInput,
                        "casilla " + std::string(box) + " ausente o inválida; no se puede asumir deuda cero");
  }
  return base::Ok();
}

base::Result<Reconciliation> ReconcileDeclaration(const Pdt0621Resumen* d, const std::vector<Payment>& payments) {
  if (!d || d->RUC.empty() || d->PeriodoRaw.empty() || d->NumOrden.empty())
    return base::Fail(base::ErrorKind::kInvalidInput, "declaración 621 incompleta");
  QV_TRY(CheckDeclaredBoxes(*d));

  std::vector<const Payment*> kept;
  std::map<std::string, const Payment*> seen;
  for (const auto& p : payments) {
    if (p.AmountCents < 0 || p.AmountCents > kMaxPaymentCents)
      return base::Fail(base::ErrorKind::kInvalidInput, "importe de pago inválido");
    // Without an order number two receipts cannot be told to be the same one, so each counts.
    if (p.OrderNumber.empty()) {
      kept.push_back(&p);
      continue;
    }
    // The period is left out of the key on purpose of the check below: the same receipt under
    // another period or amount is a conflict, not a second payment. An identical repeat is dropped
    // and the first one stands.
    const std::string key = p.RUC + "/" + p.TaxCode + "/" + p.OrderNumber;
    auto [it, fresh] = seen.emplace(key, &p);
    if (fresh) {
      kept.push_back(&p);
    } else if (it->second->AmountCents != p.AmountCents || it->second->Period != p.Period) {
      return base::Fail(base::ErrorKind::kConflict, "constancias de pago duplicadas con importes diferentes");
    }
  }

  Reconciliation r{d->RUC, d->PeriodoRaw, d->NumOrden, {}, true, {}};
  for (const Payment* p : kept) {
    // These are not added to any tax's paid total: the declaration's order number is known to be
    // non-empty here, so the loop below passes them over.
    if (p->RUC == d->RUC && p->Period == d->PeriodoRaw && p->DeclarationOrder.empty()) {
      r.Unassigned.push_back(*p);
      r.Completed = false;
    }
  }
  for (const auto& [code, box] : {std::pair{"1011", "188"}, std::pair{"3111", "324"}}) {
    TaxReconciliation t;
    t.TaxCode = code;
    // Rounds instead of truncating, since a product such as 0.29 * 100 can fall just under 29.
    t.DeclaredCents = std::llround(std::max(0.0, d->C(box)) * 100);
    const bool igv = t.TaxCode == "1011";
    for (const Payment* p : kept) {
      if (p->RUC != d->RUC || p->Period != d->PeriodoRaw || p->DeclarationOrder != d->NumOrden) continue;
      if (igv ? p->TaxCode != "1011" : !isIncomeCode(p->TaxCode)) continue;
      t.Payments.push_back(*p);
      t.PaidCents += p->AmountCents;
    }
    // Income tax is reported under the code actually paid when all its payments share it: two 3121
    // give 3121, while 3121 with 3031 goes back to 3111.
    if (!igv && !t.Payments.empty()) {
      const std::string first = t.Payments.front().TaxCode;
      const bool same =
          std::all_of(t.Payments.begin(), t.Payments.end(), [&](const Payment& p) { return p.TaxCode == first; });
      t.TaxCode = same ? first : "3111";
    }
    t.DifferenceCents = t.DeclaredCents - t.PaidCents;
    t.Status = statusOf(t.DeclaredCents, t.PaidCents);
    // An overpayment keeps the period open too.
    if (t.Status != "SIN_DEUDA" && t.Status != "PAGADO_TOTAL") r.Completed = false;
    // Payments without a date sort first, and equal dates keep the order they were given in.
    std::stable_sort(t.Payments.begin(), t.Payments.end(), [](const Payment& a, const Payment& b) {
      return a.PaidAt.value_or(base::SysTime::min()) < b.PaidAt.value_or(base::SysTime::min());
    });
    r.Taxes.push_back(std::move(t));
  }
  return r;
}

}  // namespace qv::taxes
