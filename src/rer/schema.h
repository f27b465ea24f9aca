#pragma once
// The tables of the monthly RER dossiers: closures, their obligations and events,
// and the annual accumulators.
//
// The tables are append-only history that refers to companies: their delete
// triggers let a row go only while its company is listed in
// company_purge_authorizations, as the company purge does; that table is the
// company store's, created when it opens the database, before any package's
// tables. Every statement is
// idempotent; the delete triggers are dropped and created again on every
// start.

#include "base/error.h"
#include "company/tables.h"
#include "db/db.h"

namespace qv::rer {

// Errors: "creando estructura de expedientes RER: %w", "base de datos requerida".
base::Status EnsureSchema(db::Database* database);

// The tables for start-up ("expedientes RER") and the company purge; the
// dossiers hold their company's RUC and tell which months are declared.
company::TableModule Tables();

}  // namespace qv::rer
