/*
 * Decides whether a month's tax records let it close, through a chain of checks that returns at
 * the first failure. Presence comes first, then approval and stored evidence, and only then are
 * the declaration's amounts compared with the approved version and its payments reconciled.
 */
#include "taxes/closing.h"

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/money.h"
#include "taxes/model.h"
#include "taxes/pdt.h"
#include "taxes/reconcile.h"
#include "taxes/store.h"

namespace qv::taxes {

bool DeclarationMatches(const Pdt0621Resumen& d, const Version& v) {
  auto cents = [&](const char* key) {
    auto it = v.AmountsCents.find(key);
    return it == v.AmountsCents.end() ? std::int64_t{0} : it->second;
  };
  // Both sides are compared as whole cents, with no tolerance: 180.01 against 18000 cents does not
  // match.
  return base::AmountCents(d.C("188")) == cents("igv_a_pagar") &&
         base::AmountCents(d.C("324")) == cents("renta_a_pagar");
}

bool DeclarationReconciled(const PeriodRecords& recs) {
  if (!recs.CurrentDeclaration) return false;
  auto rec = ReconcileDeclaration(&*recs.CurrentDeclaration, recs.Payments);
  // A reconciliation that yields no result counts as not reconciled; its cause is not passed on.
  return rec && rec->Completed;
}

base::Status TaxRecordsAllowClosing(std::string_view ruc, std::string_view period, const PeriodRecords& recs) {
  // Must stay first: front() and the dereference below rely on a version and a declaration being
  // there.
  if (recs.Versions.empty() || !recs.Versions.front().Approved || !recs.CurrentDeclaration)
    return base::Fail(base::ErrorKind::kConflict, "Falta una liquidación aprobada y su declaración presentada");
  const Version& approved = recs.Versions.front();
  const Pdt0621Resumen& decl = *recs.CurrentDeclaration;
  QV_TRY(ValidateApproval(approved.Preliminar));
  QV_TRY(VerifyStoredEvidence(ruc, period, decl.Archivo, decl.EvidenceHash));
  for (const auto& p : recs.Payments) QV_TRY(VerifyStoredEvidence(ruc, p.Period, p.Source, p.EvidenceHash));
  if (!DeclarationMatches(decl, approved))
    return base::Fail(base::ErrorKind::kConflict,
                      "La declaración presentada no coincide con la última liquidación aprobada");
  if (!DeclarationReconciled(recs))
    return base::Fail(base::ErrorKind::kConflict, "La declaración y los pagos persistidos no están conciliados");
  return base::Ok();
}

}  // namespace qv::taxes
