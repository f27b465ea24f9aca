/*
 * Moves a period's tax records into its dossier: evidence is archived first, and only then is the
 * matching obligation updated with its path and hash. Filing a declaration also stores it and
 * reads the period back, because the current declaration may be another one. ReconcileRecords
 * verifies the stored evidence before computing anything, and FileReconciliation archives that
 * result. Both filing functions take the closure's Version just before updating the obligation,
 * and a failure after archiving is reported as a conflict that says the file was kept.
 */
#include "taxes/reconcile_filing.h"

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "rer/evidence.h"

namespace qv::taxes {

base::Result<FiledDeclaration> FilePresentedDeclaration(const base::Context& ctx, const filemanager::FileManager& files,
                                                        rer::Store& dossiers, Store& records, std::int64_t company_id,
                                                        std::string_view ruc, const Pdt0621Resumen& d,
                                                        std::string_view pdf) {
  const std::string& period = d.PeriodoRaw;
  // The dossier is ensured before archiving, so a failure here leaves no file and no stored
  // declaration.
  if (auto c = dossiers.Ensure(ctx, company_id, ruc, period); !c) return base::Refuse(c.error());

  auto archived = rer::ArchiveTaxEvidence(&files, ruc, period, "FV621", "DET_0621.pdf", pdf);
  if (!archived) return base::Refuse(archived.error(), "No se pudo archivar el PDT");
  if (auto st = records.SaveDeclaration(ctx, company_id, d, archived->Path, archived->Sha256); !st)
    return base::Refuse(st.error());
  // Read back after saving because the obligation must point to the period's current declaration,
  // which need not be d. If the records name none, d is used.
  auto recs = records.Records(ctx, company_id, ruc, period);
  if (!recs) return base::Refuse(recs.error(), "No se pudo consultar el historial tributario");
  Pdt0621Resumen current = recs->CurrentDeclaration.value_or(d);
  if (auto st = VerifyStoredEvidence(ruc, period, current.Archivo, current.EvidenceHash); !st)
    return base::Refuse(st.error());
  // The file is read again so that the hash given to the obligation comes from its present bytes,
  // not from the stored value.
  auto stored = base::ReadFile(current.Archivo, rer::kMaxEvidenceBytes);
  if (!stored) return base::Refuse(base::ErrorKind::kConflict, "No se puede verificar la declaración seleccionada");

  constexpr std::string_view syncFailed = "El PDF se archivó, pero el expediente no se sincronizó";
  // Asked for again, now that the declaration is saved, to send the closure's Version as it stands
  // at the update.
  auto closure = dossiers.Ensure(ctx, company_id, ruc, period);
  if (!closure) return base::Refuse(base::Wrap(closure.error(), base::ErrorKind::kConflict, syncFailed));
  rer::ObligationUpdate u;
  u.Code = "FV621";
  u.Status = "COMPLETADO";
  u.Source = "PDF DET_0621";
  u.EvidencePath = current.Archivo;
  u.EvidenceHash = rer::Sha256Hex(*stored);
  u.Reference = current.NumOrden;
  u.Notes = "Declaración presentada identificada por RUC, periodo y número de orden.";
  u.Version = closure->Version;
  auto updated = dossiers.UpdateObligation(ctx, company_id, period, u);
  if (!updated) return base::Refuse(base::Wrap(updated.error(), base::ErrorKind::kConflict, syncFailed));
  // Current and the evidence path can name different files: if a rectification remains current,
  // the path and hash are still those of the PDF just archived.
  return FiledDeclaration{std::move(current), std::move(*updated), archived->Path, archived->Sha256};
}

base::Result<PreliminarImpuestos> VersionToSave(const PeriodRecords& recs, PreliminarImpuestos posted,
                                                std::int64_t expected, bool approved, std::uint64_t context_version) {
  // The front version is the latest. With version 2 stored, an expected 1 or 3 is refused alike,
  // and a period without versions is refused whatever is expected, even 0.
  if (recs.Versions.empty() || recs.Versions.front().Number != expected)
    return base::Fail(base::ErrorKind::kConflict, "La liquidación cambió; vuelva a cargarla");
  const Version& latest = recs.Versions.front();
  // Only the context version changes on approval; the posted figures are discarded here.
  if (approved) {
    PreliminarImpuestos p = latest.Preliminar;
    p.ContextVersion = context_version;
    return p;
  }
  // Posted figures are kept, but the regime and company cannot be changed through a save.
  posted.Regimen = latest.Preliminar.Regimen;
  posted.Empresa = latest.Preliminar.Empresa;
  return posted;
}

base::Result<Reconciliation> ReconcileRecords(const PeriodRecords& recs, std::string_view ruc,
                                              std::string_view period) {
  if (recs.CurrentDeclaration) {
    const auto& d = *recs.CurrentDeclaration;
    QV_TRY(VerifyStoredEvidence(ruc, period, d.Archivo, d.EvidenceHash));
  }
  // Each payment is verified under its own period, and this covers payments that the
  // reconciliation will later pass over. One that fails stops the whole computation.
  for (const auto& p : recs.Payments) QV_TRY(VerifyStoredEvidence(ruc, p.Period, p.Source, p.EvidenceHash));
  // With no current declaration the null pointer makes ReconcileDeclaration answer "declaración
  // 621 incompleta". Otherwise it points into recs, which outlives the call.
  const Pdt0621Resumen* current = recs.CurrentDeclaration ? &*recs.CurrentDeclaration : nullptr;
  auto rec = ReconcileDeclaration(current, recs.Payments);
  if (!rec) return base::Fail(rec.error());
  return rec;
}

base::Result<FiledReconciliation> FileReconciliation(const base::Context& ctx, const filemanager::FileManager& files,
                                                     rer::Store& dossiers, std::int64_t company_id,
                                                     std::string_view ruc, const Reconciliation& rec,
                                                     std::chrono::system_clock::time_point now) {
  base::Json evidence = base::Json::object();
  evidence["reconciliation"] = rec.ToJSON();
  evidence["recorded_at"] = base::FormatRFC3339Nano(now, base::Zone::kUTC);
  // A trial encoding: if the document cannot be encoded, the error returns before anything is
  // archived.
  QV_TRY(base::TryEncodeJSON(evidence));
  QV_ASSIGN_OR_RETURN(auto archived, rer::ArchiveTaxEvidence(&files, ruc, rec.Period, "PAGOS", "conciliacion.json",
                                                             base::EncodeJSONIndent(evidence)));

  constexpr std::string_view syncFailed = "La conciliación se archivó, pero el expediente no se sincronizó";
  auto closure = dossiers.Ensure(ctx, company_id, ruc, rec.Period);
  if (!closure) return base::Fail(base::Wrap(closure.error(), base::ErrorKind::kConflict, syncFailed));
  rer::ObligationUpdate u;
  u.Code = "PAGO";
  // An open reconciliation is filed as well: the obligation stays pending but carries the evidence
  // of what was found.
  u.Status = rec.Completed ? rer::kCompletado : rer::kPendiente;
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
