#pragma once
// The tables of the SIRE drafts: the sources a draft starts from and its saved
// versions.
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

namespace qv::siredraft {

// The script's own error, "base de datos requerida".
base::Status EnsureSchema(db::Database* database);

// The tables for start-up ("borradores SIRE") and the company purge.
company::TableModule Tables();

}  // namespace qv::siredraft
