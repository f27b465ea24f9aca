/*
 * Creates the tables for tax sources, versions, declarations, payments and payment links, and
 * describes them to the company code as one module. Their rows are written once: triggers abort
 * every update, and abort a delete unless company_purge_authorizations has a row for the same
 * company. That authorization must therefore be in place before the module's purge statements run.
 * The module also hands over presented, which turns the stored declarations of a period into
 * RecordedDeclaration entries.
 */
#include "taxes/schema.h"

#include "company/declaration.h"

namespace qv::taxes {

namespace {

// Table by table: the table, then (for sources and links) its triggers; the
// triggers of versions, declarations and payments come last.
constexpr const char* kTaxSchema = R"sql(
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

// The PDT 621 declarations presented for the period.
base::Result<std::vector<company::RecordedDeclaration>> presented(db::Lease& lease, const std::string& period) {
  std::vector<company::RecordedDeclaration> out;
  // A database where this schema has not been created gives an empty list; without the check the
  // query would fail on an unknown table.
  QV_ASSIGN_OR_RETURN(bool exists, lease.TableExists("tax_declarations"));
  if (!exists) return out;
  // The period is the only filter, so the result spans companies, and a company with two order
  // numbers in one period gives two entries. Ordering by id keeps the sequence the same from call
  // to call.
  QV_ASSIGN_OR_RETURN(
      auto st,
      lease.Query("SELECT company_id, order_number, presented_at FROM tax_declarations WHERE period = ? ORDER BY id",
                  period));
  for (;;) {
    // An error while stepping leaves the function here, so the caller gets either the full list or
    // the error, never a partial list.
    QV_ASSIGN_OR_RETURN(bool row, st.Next());
    if (!row) break;
    // Kept in a variable because it serves twice, in the detail and as updated_at: the entry is
    // dated by presented_at, not by the row's created_at. For order 123 the detail reads "PDT 621
    // N° Orden 123" with this text in brackets.
    const std::string when = st.Text(2);
    out.push_back({.company_id = st.Int(0),
                   .status = std::string(company::kPresentado),
                   .source = "PDT_621",
                   .detail = "PDT 621 N° Orden " + st.Text(1) + " (" + when + ")",
                   .updated_at = when});
  }
  return out;
}

}  // namespace

// Can run again on a database that already has the tables. Tables and update triggers are created
// only if absent, so changing their text in the script does not alter an existing database. The
// delete triggers are dropped and created again on each run, so a changed condition there does
// take effect.
base::Status EnsureSchema(db::Database* database) {
  return company::ApplySchemaScript(database, kTaxSchema, "creando persistencia tributaria");
}

company::TableModule Tables() {
  // Each purge statement takes the company id as its one parameter. The delete triggers stay in
  // force during a purge, so without an authorization for that company the first statement that
  // meets a row aborts. The tables refer by foreign key only to companies, not to each other; the
  // list runs in the reverse of the order in which the script creates them.
  return company::TableModule{
      .name = "persistencia tributaria",
      .order = 20,
      .create = EnsureSchema,
      .created_by_store = true,
      .purge =
          {
              {"tax_payment_links", "DELETE FROM tax_payment_links WHERE company_id = ?"},
              {"tax_payments", "DELETE FROM tax_payments WHERE company_id = ?"},
              {"tax_declarations", "DELETE FROM tax_declarations WHERE company_id = ?"},
              {"tax_versions", "DELETE FROM tax_versions WHERE company_id = ?"},
              {"tax_sources", "DELETE FROM tax_sources WHERE company_id = ?"},
          },
      .declarations = presented,
      .declaration_rank = 10,
  };
}

}  // namespace qv::taxes
