/*
 * Creates the tables and triggers for RER closures, SIRE drafts and tax records, with one SQL
 * script per area run through runScript. The triggers make the event, draft and tax rows
 * append-only: an update aborts, and a delete aborts unless the row's company is listed in
 * company_purge_authorizations, so a purge must insert that row before it deletes. Each script
 * creates the authorization table itself, which lets the three run in any order. They all refer to
 * companies(id), and that table must exist before rows are written with foreign keys enforced.
 */
#include "company/history_schema.h"

namespace qv::company {

namespace {

// A company has one closure per period, and a closure one obligation per code; a second insert of
// either fails. In rer_obligations, applicable may be NULL, so readers have three cases to handle,
// unlike required and conditional. The accumulators hold one row per month, with amounts in whole
// cents that cannot go below zero. Only rer_events is guarded by triggers. It has no company
// column, so its delete trigger finds the company through rer_closures: the closure row must still
// be there when its events are deleted, or the delete aborts even for an authorized company.
constexpr const char* kRerSchema = R"sql(
CREATE TABLE IF NOT EXISTS company_purge_authorizations (
  company_id INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS rer_closures (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  ruc TEXT NOT NULL,
  period TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'ABIERTO',
  notes TEXT NOT NULL DEFAULT '',
  version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  closed_at TEXT,
  UNIQUE(company_id, period)
);
CREATE TABLE IF NOT EXISTS rer_obligations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  closure_id INTEGER NOT NULL REFERENCES rer_closures(id) ON DELETE CASCADE,
  code TEXT NOT NULL,
  name TEXT NOT NULL,
  required INTEGER NOT NULL DEFAULT 0,
  conditional INTEGER NOT NULL DEFAULT 0,
  applicable INTEGER,
  status TEXT NOT NULL DEFAULT 'PENDIENTE',
  source TEXT NOT NULL DEFAULT '',
  evidence_path TEXT NOT NULL DEFAULT '',
  evidence_hash TEXT NOT NULL DEFAULT '',
  reference TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  completed_at TEXT,
  updated_at TEXT NOT NULL,
  UNIQUE(closure_id, code)
);
CREATE INDEX IF NOT EXISTS idx_rer_closures_company_period ON rer_closures(company_id, period);
CREATE INDEX IF NOT EXISTS idx_rer_obligations_closure ON rer_obligations(closure_id);
CREATE TABLE IF NOT EXISTS rer_annual_accumulators (
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  year INTEGER NOT NULL,
  month INTEGER NOT NULL CHECK(month BETWEEN 1 AND 12),
  sales_cents INTEGER NOT NULL DEFAULT 0 CHECK(sales_cents >= 0),
  purchases_cents INTEGER NOT NULL DEFAULT 0 CHECK(purchases_cents >= 0),
  fixed_assets_cents INTEGER NOT NULL DEFAULT 0 CHECK(fixed_assets_cents >= 0),
  workers_per_shift INTEGER NOT NULL DEFAULT 0 CHECK(workers_per_shift >= 0),
  excluded_activity INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT '',
  reference TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  PRIMARY KEY(company_id, year, month)
);
CREATE INDEX IF NOT EXISTS idx_rer_annual_company_year ON rer_annual_accumulators(company_id, year, month);
CREATE TABLE IF NOT EXISTS rer_events (
  id INTEGER PRIMARY KEY,
  closure_id INTEGER NOT NULL REFERENCES rer_closures(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  actor TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS rer_events_no_update BEFORE UPDATE ON rer_events
BEGIN
  SELECT RAISE(ABORT, 'historial inmutable');
END;
DROP TRIGGER IF EXISTS rer_events_no_delete;
CREATE TRIGGER rer_events_no_delete BEFORE DELETE ON rer_events
WHEN NOT EXISTS (
  SELECT 1 FROM company_purge_authorizations a
  JOIN rer_closures c ON c.company_id = a.company_id
  WHERE c.id = OLD.closure_id
)
BEGIN
  SELECT RAISE(ABORT, 'historial inmutable');
END;
)sql";

// A saved draft is never edited: a correction is a new row with the next version number, which the
// caller supplies. The number is part of the primary key, so if two writers both save version 3 of
// the same book and period, the second insert fails instead of overwriting the first. A version
// names its source, so the source goes in first, and deleting a source cascades to its versions,
// where their own delete trigger checks the authorization again. Delete triggers are dropped and
// created anew on each run, so a changed condition reaches existing databases; a changed update
// trigger or table would not.
constexpr const char* kSireDraftSchema = R"sql(
CREATE TABLE IF NOT EXISTS company_purge_authorizations (
  company_id INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS sire_draft_sources (
  id TEXT PRIMARY KEY,
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  ruc TEXT NOT NULL,
  book TEXT NOT NULL,
  period TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sire_draft_versions (
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  ruc TEXT NOT NULL,
  book TEXT NOT NULL,
  period TEXT NOT NULL,
  version INTEGER NOT NULL,
  source_id TEXT NOT NULL REFERENCES sire_draft_sources(id) ON DELETE CASCADE,
  items TEXT NOT NULL,
  saved_at TEXT NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (company_id, ruc, book, period, version)
);
CREATE TRIGGER IF NOT EXISTS sire_source_immutable_update BEFORE UPDATE ON sire_draft_sources
BEGIN
  SELECT RAISE(ABORT, 'fuente SIRE inmutable');
END;
DROP TRIGGER IF EXISTS sire_source_immutable_delete;
CREATE TRIGGER sire_source_immutable_delete BEFORE DELETE ON sire_draft_sources
WHEN NOT EXISTS (SELECT 1 FROM company_purge_authorizations WHERE company_id = OLD.company_id)
BEGIN
  SELECT RAISE(ABORT, 'fuente SIRE inmutable');
END;
CREATE TRIGGER IF NOT EXISTS sire_version_immutable_update BEFORE UPDATE ON sire_draft_versions
BEGIN
  SELECT RAISE(ABORT, 'version SIRE inmutable');
END;
DROP TRIGGER IF EXISTS sire_version_immutable_delete;
CREATE TRIGGER sire_version_immutable_delete BEFORE DELETE ON sire_draft_versions
WHEN NOT EXISTS (SELECT 1 FROM company_purge_authorizations WHERE company_id = OLD.company_id)
BEGIN
  SELECT RAISE(ABORT, 'version SIRE inmutable');
END;
)sql";

// Table by table: the table, then (for sources and links) its triggers; the
// triggers of versions, declarations and payments come last.
constexpr const char* kTaxSchema = R"sql(
CREATE TABLE IF NOT EXISTS company_purge_authorizations (
  company_id INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS tax_sources (
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  period TEXT NOT NULL,
  hash TEXT NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY (company_id, period, hash)
);
CREATE TRIGGER IF NOT EXISTS tax_sources_no_update BEFORE UPDATE ON tax_sources
BEGIN
  SELECT RAISE(ABORT, 'fuente inmutable');
END;
DROP TRIGGER IF EXISTS tax_sources_no_delete;
CREATE TRIGGER tax_sources_no_delete BEFORE DELETE ON tax_sources
WHEN NOT EXISTS (SELECT 1 FROM company_purge_authorizations WHERE company_id = OLD.company_id)
BEGIN
  SELECT RAISE(ABORT, 'fuente inmutable');
END;
CREATE TABLE IF NOT EXISTS tax_versions (
  id INTEGER PRIMARY KEY,
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  period TEXT NOT NULL,
  number INTEGER NOT NULL,
  approved INTEGER NOT NULL,
  reason TEXT NOT NULL,
  actor TEXT NOT NULL,
  source_hash TEXT NOT NULL,
  snapshot_hash TEXT NOT NULL,
  snapshot TEXT NOT NULL,
  amounts TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (company_id, period, number)
);
CREATE TABLE IF NOT EXISTS tax_declarations (
  id INTEGER PRIMARY KEY,
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  ruc TEXT NOT NULL,
  period TEXT NOT NULL,
  order_number TEXT NOT NULL,
  presented_at TEXT NOT NULL,
  payload TEXT NOT NULL,
  evidence_path TEXT NOT NULL,
  evidence_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (company_id, period, order_number)
);
CREATE TABLE IF NOT EXISTS tax_payments (
  id INTEGER PRIMARY KEY,
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  period TEXT NOT NULL,
  order_number TEXT NOT NULL,
  tax_code TEXT NOT NULL,
  amount_cents INTEGER NOT NULL CHECK (amount_cents >= 0),
  payload TEXT NOT NULL,
  evidence_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (company_id, order_number, tax_code)
);
CREATE TABLE IF NOT EXISTS tax_payment_links (
  id INTEGER PRIMARY KEY,
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  period TEXT NOT NULL,
  order_number TEXT NOT NULL,
  tax_code TEXT NOT NULL,
  declaration_order TEXT NOT NULL,
  reason TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS tax_payment_links_no_update BEFORE UPDATE ON tax_payment_links
BEGIN
  SELECT RAISE(ABORT, 'asignación inmutable');
END;
DROP TRIGGER IF EXISTS tax_payment_links_no_delete;
CREATE TRIGGER tax_payment_links_no_delete BEFORE DELETE ON tax_payment_links
WHEN NOT EXISTS (SELECT 1 FROM company_purge_authorizations WHERE company_id = OLD.company_id)
BEGIN
  SELECT RAISE(ABORT, 'asignación inmutable');
END;
CREATE TRIGGER IF NOT EXISTS tax_versions_no_update BEFORE UPDATE ON tax_versions
BEGIN
  SELECT RAISE(ABORT, 'liquidación inmutable');
END;
DROP TRIGGER IF EXISTS tax_versions_no_delete;
CREATE TRIGGER tax_versions_no_delete BEFORE DELETE ON tax_versions
WHEN NOT EXISTS (SELECT 1 FROM company_purge_authorizations WHERE company_id = OLD.company_id)
BEGIN
  SELECT RAISE(ABORT, 'liquidación inmutable');
END;
CREATE TRIGGER IF NOT EXISTS tax_declarations_no_update BEFORE UPDATE ON tax_declarations
BEGIN
  SELECT RAISE(ABORT, 'declaración inmutable');
END;
DROP TRIGGER IF EXISTS tax_declarations_no_delete;
CREATE TRIGGER tax_declarations_no_delete BEFORE DELETE ON tax_declarations
WHEN NOT EXISTS (SELECT 1 FROM company_purge_authorizations WHERE company_id = OLD.company_id)
BEGIN
  SELECT RAISE(ABORT, 'declaración inmutable');
END;
CREATE TRIGGER IF NOT EXISTS tax_payments_no_update BEFORE UPDATE ON tax_payments
BEGIN
  SELECT RAISE(ABORT, 'pago inmutable');
END;
DROP TRIGGER IF EXISTS tax_payments_no_delete;
CREATE TRIGGER tax_payments_no_delete BEFORE DELETE ON tax_payments
WHEN NOT EXISTS (SELECT 1 FROM company_purge_authorizations WHERE company_id = OLD.company_id)
BEGIN
  SELECT RAISE(ABORT, 'pago inmutable');
END;
)sql";

// Runs one script on a leased connection and stops at the first error. No transaction is opened
// here, but a script that failed partway can be run again, because each CREATE either has IF NOT
// EXISTS or follows a DROP of the same trigger. That also makes it harmless to call on a database
// that is already set up. New columns in a script do not reach a table that exists, so they need a
// migration of their own.
base::Status runScript(db::Database* database, const char* script, const char* context) {
  if (database == nullptr) return base::Fail("base de datos requerida");
  auto lease = database->Acquire();
  // A null context passes the error on as it is; otherwise the error is wrapped with it, here and
  // for the script below.
  if (!lease) return base::Fail(context ? base::Wrap(lease.error(), context) : lease.error());
  if (auto s = lease->ExecScript(script); !s) {
    return base::Fail(context ? base::Wrap(s.error(), context) : s.error());
  }
  return base::Ok();
}

}  // namespace

// The context names the RER closures in the error, whether the lease or the script failed.
base::Status EnsureRerSchema(db::Database* database) {
  return runScript(database, kRerSchema, "creando estructura de expedientes RER");
}

// Passes no context, so a caller sees the database's own error and has to add which schema was
// being created.
base::Status EnsureSireDraftSchema(db::Database* database) {
  return runScript(database, kSireDraftSchema, nullptr);
}

// Versions are numbered per company and period, and a repeated number is refused. Payments are
// unique by company, order number and tax code without the period, so the same order and tax
// cannot be entered again under another month. tax_payment_links has no such key: since its rows
// cannot be updated, a payment is reassigned by adding a row, and readers must choose among
// several. Its order numbers are plain text with no foreign key, so the database does not check
// that the payment or declaration exists.
base::Status EnsureTaxSchema(db::Database* database) {
  return runScript(database, kTaxSchema, "creando persistencia tributaria");
}

}  // namespace qv::company
