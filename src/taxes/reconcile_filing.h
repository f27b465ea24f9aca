#pragma once
// A period's tax records as the RER dossier keeps them: the presented
// declaration filed as the dossier's evidence, the version a save or an
// approval stores, and the reconciliation computed from the stored records
// once the evidence they name still verifies, archived as the period's
// payment evidence. The caller holds the workspace's tax lock.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rer/store.h"
#include "taxes/pdt.h"
#include "taxes/reconcile.h"
#include "taxes/store.h"

namespace qv::filemanager {
class FileManager;
}

namespace qv::taxes {

struct FiledDeclaration {
  // The period's current declaration: a later presentation of the month
  // (a rectification) stays the current one.
  Pdt0621Resumen Current;
  rer::Closure Closure;
  std::string EvidencePath;  // where this PDF was archived
  std::string EvidenceHash;
};

// Files a presented PDT 0621 (d, read from pdf and checked by
// ValidateDeclaration) of the company: archived as "FV621/DET_0621.pdf" of
// its period's dossier, stored, and the FV621 obligation marked COMPLETADO
// with the period's current declaration once its evidence verifies.
base::Result<FiledDeclaration> FilePresentedDeclaration(const base::Context& ctx, const filemanager::FileManager& files,
                                                        rer::Store& dossiers, Store& records, std::int64_t company_id,
                                                        std::string_view ruc, const Pdt0621Resumen& d,
                                                        std::string_view pdf);

// The figures a save stores from the posted ones: refused unless the
// period's latest version is still `expected` ("La liquidación cambió;
// vuelva a cargarla", conflict); the regime and company stay the latest
// version's; an approval takes the stored latest figures, never the posted
// ones, under the workspace's context version.
base::Result<PreliminarImpuestos> VersionToSave(const PeriodRecords& recs, PreliminarImpuestos posted,
                                                std::int64_t expected, bool approved, std::uint64_t context_version);

// Errors: a declaration or payment whose evidence no longer verifies
// (conflict; a file that cannot be read, that failure's kind);
// ReconcileDeclaration's (invalid input).
base::Result<Reconciliation> ReconcileRecords(const PeriodRecords& recs, std::string_view ruc, std::string_view period);

struct FiledReconciliation {
  rer::Closure Closure;
  std::string EvidencePath;
};

// Archives rec as "PAGOS/conciliacion.json" of its period's dossier and
// marks the PAGO obligation COMPLETADO or PENDIENTE with that evidence.
// Errors: the archive's; once archived, "La conciliación se archivó, pero el
// expediente no se sincronizó: %w" (conflict).
base::Result<FiledReconciliation> FileReconciliation(const base::Context& ctx, const filemanager::FileManager& files,
                                                     rer::Store& dossiers, std::int64_t company_id,
                                                     std::string_view ruc, const Reconciliation& rec,
                                                     std::chrono::system_clock::time_point now);

}  // namespace qv::taxes
