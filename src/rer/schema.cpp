#include "rer/schema.h"

namespace qv::rer {

namespace {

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

}  // namespace

base::Status EnsureSchema(db::Database* database) {
  return company::ApplySchemaScript(database, kRerSchema, "creando estructura de expedientes RER");
}

company::TableModule Tables() {
  return company::TableModule{
      .name = "expedientes RER",
      .order = 10,
      .create = EnsureSchema,
      .purge = {
          // The events while their closures still exist.
          {"rer_events", "DELETE FROM rer_events WHERE closure_id IN (SELECT id FROM rer_closures WHERE company_id = ?)"},
          {"rer_obligations",
           "DELETE FROM rer_obligations WHERE closure_id IN (SELECT id FROM rer_closures WHERE company_id = ?)"},
          {"rer_closures", "DELETE FROM rer_closures WHERE company_id = ?"},
          {"rer_annual_accumulators", "DELETE FROM rer_annual_accumulators WHERE company_id = ?"},
      },
  };
}

}  // namespace qv::rer
