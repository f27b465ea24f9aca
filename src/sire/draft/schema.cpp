#include "sire/draft/schema.h"

namespace qv::siredraft {

namespace {

// The rows' text is the last column, so that it can be written a piece at a
// time as it is produced.
constexpr const char* kVersionsTable = R"sql(CREATE TABLE IF NOT EXISTS sire_draft_versions (
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  ruc TEXT NOT NULL,
  book TEXT NOT NULL,
  period TEXT NOT NULL,
  version INTEGER NOT NULL,
  source_id TEXT NOT NULL REFERENCES sire_draft_sources(id) ON DELETE CASCADE,
  saved_at TEXT NOT NULL,
  reason TEXT NOT NULL,
  items TEXT NOT NULL,
  PRIMARY KEY (company_id, ruc, book, period, version)
))sql";
constexpr const char* kVersionColumns = "company_id, ruc, book, period, version, source_id, saved_at, reason, items";

// The source's text is its last column too.
constexpr const char* kSourcesTable = R"sql(CREATE TABLE IF NOT EXISTS sire_draft_sources (
  id TEXT PRIMARY KEY,
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  ruc TEXT NOT NULL,
  book TEXT NOT NULL,
  period TEXT NOT NULL,
  payload TEXT NOT NULL
))sql";

constexpr const char* kTriggers = R"sql(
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

}  // namespace

base::Status EnsureSchema(db::Database* database) {
  if (database != nullptr) {
    // Versions written by earlier releases, their text before the last two
    // columns, move to today's layout; the script then makes the triggers.
    auto lease = database->Acquire();
    if (!lease) return base::Fail(lease.error());
    QV_TRY(company::PutColumnLast(*lease, "sire_draft_versions", "items", kVersionsTable, kVersionColumns));
  }
  static const std::string script = std::string(kSourcesTable) + ";\n" + kVersionsTable + ";\n" + kTriggers;
  return company::ApplySchemaScript(database, script.c_str(), nullptr);
}

company::TableModule Tables() {
  return company::TableModule{
      .name = "borradores SIRE",
      .order = 30,
      .create = EnsureSchema,
      .created_by_store = true,
      .purge =
          {
              {"sire_draft_versions", "DELETE FROM sire_draft_versions WHERE company_id = ?"},
              {"sire_draft_sources", "DELETE FROM sire_draft_sources WHERE company_id = ?"},
          },
  };
}

}  // namespace qv::siredraft
