#pragma once
// The start-up scripts of the append-only history tables that reference
// companies: the RER dossier, the SIRE drafts and the tax liquidation. Each
// store runs its own script when it is built; the company purge relies on
// their delete triggers, which let a row go only while its company is listed
// in company_purge_authorizations. Every statement is idempotent; the delete
// triggers are dropped and created again on every start.

#include "base/error.h"
#include "db/db.h"

namespace qv::company {

// Errors: "creando estructura de expedientes RER: %w", "base de datos requerida".
base::Status EnsureRerSchema(db::Database* database);
// The script's own error, "base de datos requerida".
base::Status EnsureSireDraftSchema(db::Database* database);
// Errors: "creando persistencia tributaria: %w", "base de datos requerida".
base::Status EnsureTaxSchema(db::Database* database);

}  // namespace qv::company
