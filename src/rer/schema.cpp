/*
 * Defines the tables behind the monthly RER dossiers and describes them to the company package as
 * one TableModule. EnsureSchema runs the script; the purge statements and the two query callbacks
 * then work on the tables it made. Both callbacks first ask whether rer_closures exists, so they
 * give an empty answer on a database where the script has not run. The closure is the centre of
 * the data: obligations and events reach their company only through its id, which fixes the order
 * in which rows can be removed, while the accumulators carry company_id themselves.
 */
#include "rer/schema.h"

#include "company/declaration.h"

namespace qv::rer {

namespace {

// The script is run as a whole and must stay repeatable. IF NOT EXISTS leaves a table that is
// already there as it is, so an edited column list does not reach existing databases, whereas the
// delete trigger is dropped first and takes on a changed condition. UNIQUE(company_id, period) and
// UNIQUE(closure_id, code) are the conflict targets that store.cpp names in its inserts. A NULL in
// applicable means nobody has decided yet, which differs from 0. The delete trigger looks up the
// event's closure, so that closure must still exist when the event goes.
constexpr const char* kRerSchema = R"sql(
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

// A dossier holds the RUC it was opened for: the company's RUC stays.
base::Result<bool> hasDossiers(db::Lease& lease, std::int64_t company_id) {
  // Without this check the query below would fail on a database that lacks the table; a missing
  // table simply means no dossiers.
  QV_ASSIGN_OR_RETURN(bool exists, lease.TableExists("rer_closures"));
  if (!exists) return false;
  QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT 1 FROM rer_closures WHERE company_id = ? LIMIT 1", company_id));
  return st.Next();
}

// A month whose dossier is closed, or whose FV 621 obligation is done, is
// declared.
base::Result<std::vector<company::RecordedDeclaration>> closedMonths(db::Lease& lease, const std::string& period) {
  std::vector<company::RecordedDeclaration> out;
  QV_ASSIGN_OR_RETURN(bool exists, lease.TableExists("rer_closures"));
  if (!exists) return out;
  // The LEFT JOIN keeps a dossier that has no FV621 row, and COALESCE turns its missing columns
  // into empty text so the tests below need no null handling. The unique keys allow one closure
  // per company and period and one FV621 row per closure, so a company appears at most once.
  QV_ASSIGN_OR_RETURN(
      auto st,
      lease.Query(
          "SELECT c.company_id, c.status, COALESCE(o.status, ''), COALESCE(o.reference, '') FROM rer_closures c "
          "LEFT JOIN rer_obligations o ON o.closure_id = c.id AND o.code = 'FV621' WHERE c.period = ? ORDER BY c.id",
          period));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool row, st.Next());
    if (!row) break;
    // Either condition is enough: a dossier in EN_PROCESO whose FV621 is COMPLETADO is reported,
    // while one in ABIERTO with FV621 at PENDIENTE is skipped.
    if (st.Text(1) != "CERRADO" && st.Text(2) != "COMPLETADO") continue;
    const std::string ref = st.Text(3);
    // Status and source are the same for both cases; only the detail varies. A reference of 123
    // reads "FV 621 presentado (123)".
    out.push_back({.company_id = st.Int(0),
                   .status = std::string(company::kPresentado),
                   .source = "CIERRE_MENSUAL",
                   .detail = ref.empty() ? "Expediente mensual cerrado" : "FV 621 presentado (" + ref + ")"});
  }
  return out;
}

}  // namespace

base::Status EnsureSchema(db::Database* database) {
  return company::ApplySchemaScript(database, kRerSchema, "creando estructura de expedientes RER");
}

company::TableModule Tables() {
  // The purge entries list children before parents. Events and obligations are found through a
  // subselect on rer_closures, so once the closures were gone those statements would match
  // nothing.
  return company::TableModule{
      .name = "expedientes RER",
      .order = 10,
      .create = EnsureSchema,
      .created_by_store = true,
      .purge =
          {
              // The events while their closures still exist.
              {"rer_events",
               "DELETE FROM rer_events WHERE closure_id IN (SELECT id FROM rer_closures WHERE company_id = ?)"},
              {"rer_obligations",
               "DELETE FROM rer_obligations WHERE closure_id IN (SELECT id FROM rer_closures WHERE company_id = ?)"},
              {"rer_closures", "DELETE FROM rer_closures WHERE company_id = ?"},
              {"rer_annual_accumulators", "DELETE FROM rer_annual_accumulators WHERE company_id = ?"},
          },
      .pins_ruc = hasDossiers,
      .declarations = closedMonths,
      // A closed month tells more than the declaration alone.
      .declaration_rank = 20,
  };
}

}  // namespace qv::rer
