#pragma once
// The reconciliation of a period as the RER dossier keeps it: computed from
// the stored records once the evidence they name still verifies, archived as
// the period's payment evidence, and the dossier's payment obligation set
// from it. The caller holds the workspace's tax lock.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rer/store.h"
#include "taxes/reconcile.h"
#include "taxes/store.h"

namespace qv::filemanager {
class FileManager;
}

namespace qv::taxes {

// Errors: a declaration or payment whose evidence no longer verifies
// (conflict); ReconcileDeclaration's (invalid input).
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
