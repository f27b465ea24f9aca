#include "taxes/reconcile_filing.h"

#include <nlohmann/json.hpp>

#include "base/failure.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "rer/evidence.h"

namespace qv::taxes {

base::Result<Reconciliation> ReconcileRecords(const PeriodRecords& recs, std::string_view ruc,
                                              std::string_view period) {
  if (recs.CurrentDeclaration) {
    const auto& d = *recs.CurrentDeclaration;
    if (auto st = rer::VerifyEvidence(ruc, period, d.Archivo, d.EvidenceHash); !st)
      return base::Fail(base::AsKind(base::ErrorKind::kConflict, st.error()));
  }
  for (const auto& p : recs.Payments) {
    if (auto st = rer::VerifyEvidence(ruc, p.Period, p.Source, p.EvidenceHash); !st)
      return base::Fail(base::AsKind(base::ErrorKind::kConflict, st.error()));
  }
  const Pdt0621Resumen* current = recs.CurrentDeclaration ? &*recs.CurrentDeclaration : nullptr;
  auto rec = ReconcileDeclaration(current, recs.Payments);
  if (!rec) return base::Fail(base::AsKind(base::ErrorKind::kInvalidInput, rec.error()));
  return rec;
}

base::Result<FiledReconciliation> FileReconciliation(const base::Context& ctx, const filemanager::FileManager& files,
                                                     rer::Store& dossiers, std::int64_t company_id,
                                                     std::string_view ruc, const Reconciliation& rec,
                                                     std::chrono::system_clock::time_point now) {
  base::Json evidence = base::Json::object();
  evidence["reconciliation"] = rec.ToJSON();
  evidence["recorded_at"] = base::FormatRFC3339Nano(now, base::Zone::kUTC);
  QV_TRY(base::TryEncodeJSON(evidence));
  QV_ASSIGN_OR_RETURN(auto archived, rer::ArchiveTaxEvidence(&files, ruc, rec.Period, "PAGOS", "conciliacion.json",
                                                             base::EncodeJSONIndent(evidence)));

  constexpr std::string_view syncFailed = "La conciliación se archivó, pero el expediente no se sincronizó";
  auto closure = dossiers.Ensure(ctx, company_id, ruc, rec.Period);
  if (!closure) return base::Fail(base::Wrap(closure.error(), base::ErrorKind::kConflict, syncFailed));
  rer::ObligationUpdate u;
  u.Code = "PAGO";
  u.Status = rec.Completed ? "COMPLETADO" : "PENDIENTE";
  u.Source = "CONCILIACION FV621/PAGOS";
  u.EvidencePath = archived.Path;
  u.EvidenceHash = archived.Sha256;
  u.Reference = rec.DeclarationOrder;
  u.Notes = "Deuda cero o pagos conciliados por tributo.";
  u.Version = closure->Version;
  auto updated = dossiers.UpdateObligation(ctx, company_id, rec.Period, u);
  if (!updated) return base::Fail(base::Wrap(updated.error(), base::ErrorKind::kConflict, syncFailed));
  return FiledReconciliation{std::move(*updated), archived.Path};
}

}  // namespace qv::taxes
