// Opening the shared database: the layout of the company registry and of the
// account workspace, and the migrations of databases written by earlier
// releases. Every step is idempotent; there is no schema version table.

#include <array>

#include "base/log.h"
#include "base/strings.h"
#include "company/fields.h"
#include "company/store.h"

namespace qv::company {

using base::Fail;
using base::Result;
using base::Status;
using base::Wrap;

namespace {

// Company ids grow monotonically (AUTOINCREMENT): the id of a deleted company
// is never given to a new one, so a page still showing the old company
// cannot act on another.
constexpr const char* kCompaniesTable = R"sql(
CREATE TABLE IF NOT EXISTS companies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_username TEXT NOT NULL DEFAULT 'admin',
  ruc TEXT NOT NULL,
  business_name TEXT NOT NULL,
  sol_username TEXT NOT NULL,
  sol_password BLOB NOT NULL,
  client_id TEXT NOT NULL,
  client_secret BLOB NOT NULL,
  is_selected INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(account_username, ruc)
);
CREATE INDEX IF NOT EXISTS idx_companies_business_name ON companies(business_name COLLATE NOCASE);
)sql";

// The columns later releases added to the first layout: the company's
// added fields, and the owner.
const std::vector<std::string>& columnAdditions() {
  static const std::vector<std::string> additions = [] {
    auto out = CompanyColumnAdditions();
    out.push_back("ALTER TABLE companies ADD COLUMN account_username TEXT DEFAULT 'admin'");
    return out;
  }();
  return additions;
}

// NULL, blank or "default" in any case: the rows no account owns.
#define QV_UNOWNED(col) "(" col " IS NULL OR TRIM(" col ") = '' OR LOWER(TRIM(" col ")) = 'default')"

constexpr const char* kAccountRepair =
    "UPDATE companies SET account_username = 'admin' WHERE " QV_UNOWNED("account_username");

constexpr const char* kCompanyIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_companies_selected ON companies(account_username, is_selected);
CREATE INDEX IF NOT EXISTS idx_companies_account ON companies(account_username);
CREATE INDEX IF NOT EXISTS idx_companies_business_name ON companies(business_name COLLATE NOCASE);
-- The listing's own filter and order (the store's account match, selected
-- first, then by name): a listing reads its rows in order, with no sort.
CREATE INDEX IF NOT EXISTS idx_companies_listing ON companies(
  LOWER(COALESCE(account_username, 'admin')), is_selected DESC, business_name COLLATE NOCASE, ruc);
)sql";

// The table of one company per RUC rebuilt as one per account and RUC.
std::string rebuildCompaniesScript() {
  return "CREATE TABLE companies_mt_new (\n"
         "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
         "  account_username TEXT NOT NULL DEFAULT 'admin',\n  " +
         base::ReplaceAll(CompanyColumnDefinitions(), ", ", ",\n  ") +
         ",\n"
         "  created_at TEXT NOT NULL,\n"
         "  updated_at TEXT NOT NULL,\n"
         "  UNIQUE(account_username, ruc)\n"
         ");\n"
         "INSERT INTO companies_mt_new (id, account_username, " +
         CompanyColumnNames() +
         ", created_at, updated_at)\n"
         "SELECT id, CASE WHEN " QV_UNOWNED(
             "account_username") " THEN 'admin' ELSE LOWER(TRIM(account_username)) END, " +
         CompanyColumns(Nulls::kFallback) +
         ", created_at, updated_at\n"
         "FROM companies;\n"
         "DROP TABLE companies;\n"
         "ALTER TABLE companies_mt_new RENAME TO companies;\n"
         "CREATE INDEX IF NOT EXISTS idx_companies_selected ON companies(account_username, is_selected);\n"
         "CREATE INDEX IF NOT EXISTS idx_companies_account ON companies(account_username);\n";
}

// A module's result is the last column, so that a long one can be written a
// piece at a time.
constexpr const char* kSnapshotsTable = R"sql(CREATE TABLE IF NOT EXISTS workspace_module_snapshots (
  account_username TEXT NOT NULL DEFAULT 'admin',
  ruc TEXT NOT NULL,
  period TEXT NOT NULL,
  module_key TEXT NOT NULL,
  source_device TEXT NOT NULL DEFAULT 'desktop',
  updated_at TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (account_username, ruc, period, module_key)
))sql";
constexpr const char* kSnapshotColumns =
    "account_username, ruc, period, module_key, source_device, updated_at, payload_json";

// The auxiliary tables, one statement at a time: a failing statement (a
// snapshot repair that meets a conflict, for instance) must not keep the
// tables after it from being created.
constexpr std::array<const char*, 16> kAuxiliary = {
    R"sql(CREATE TABLE IF NOT EXISTS company_purge_authorizations (
  company_id INTEGER PRIMARY KEY
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS company_period_declarations (
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  period TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'PENDIENTE',
  source TEXT NOT NULL DEFAULT 'MANUAL',
  detail TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  PRIMARY KEY (company_id, period)
))sql",
    // When each synchronised field of a company last changed, for workspace
    // sync's field-by-field merge (see field_changes.h).
    R"sql(CREATE TABLE IF NOT EXISTS company_field_changes (
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  field TEXT NOT NULL,
  changed_at TEXT NOT NULL,
  seen_at TEXT NOT NULL DEFAULT '',
  own INTEGER NOT NULL DEFAULT 0,
  carried_secret TEXT NOT NULL DEFAULT '',
  carried_seal TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (company_id, field)
))sql",
    // Companies deleted here or on another device of the account, kept so
    // that a device coming back after any absence does not bring them back.
    R"sql(CREATE TABLE IF NOT EXISTS company_deletions (
  account_username TEXT NOT NULL,
  ruc TEXT NOT NULL,
  deleted_at TEXT NOT NULL,
  PRIMARY KEY (account_username, ruc)
))sql",
    // Values edited here that a later edit from another device replaced.
    R"sql(CREATE TABLE IF NOT EXISTS company_sync_replacements (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_username TEXT NOT NULL,
  ruc TEXT NOT NULL,
  business_name TEXT NOT NULL DEFAULT '',
  field TEXT NOT NULL,
  replaced_value TEXT NOT NULL DEFAULT '',
  value TEXT NOT NULL DEFAULT '',
  replaced_at TEXT NOT NULL,
  reported INTEGER NOT NULL DEFAULT 0
))sql",
    // When each record that travels beside a company's fields (declaration
    // marks, years, module results and notes) last changed, and where.
    R"sql(CREATE TABLE IF NOT EXISTS workspace_record_changes (
  account_username TEXT NOT NULL,
  ruc TEXT NOT NULL,
  record TEXT NOT NULL,
  record_key TEXT NOT NULL,
  changed_at TEXT NOT NULL,
  seen_at TEXT NOT NULL DEFAULT '',
  device TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (account_username, ruc, record, record_key)
))sql",
    // Whether the account's workspace holds changes the central server has
    // not been seen to hold yet; seq grows with every change, so a push
    // settles only what it read back.
    R"sql(CREATE TABLE IF NOT EXISTS workspace_push_owed (
  account_username TEXT PRIMARY KEY,
  seq INTEGER NOT NULL DEFAULT 0,
  owed INTEGER NOT NULL DEFAULT 0,
  since TEXT NOT NULL DEFAULT ''
))sql",
    // This database's device identifier (field_changes.h).
    R"sql(CREATE TABLE IF NOT EXISTS workspace_device (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  device TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS company_exercises (
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  ejercicio INTEGER NOT NULL,
  plan_contable TEXT NOT NULL DEFAULT 'PCGE_2026',
  created_at TEXT NOT NULL,
  PRIMARY KEY (company_id, ejercicio)
))sql",
    kSnapshotsTable,
    "DELETE FROM workspace_module_snapshots AS s WHERE " QV_UNOWNED("s.account_username") R"sql(
  AND EXISTS (SELECT 1 FROM workspace_module_snapshots a
              WHERE LOWER(a.account_username) = 'admin'
                AND a.ruc = s.ruc AND a.period = s.period AND a.module_key = s.module_key))sql",
    // OR IGNORE: two unowned rows of one module (say '' and 'default') cannot
    // both become 'admin'; the one left over stays as it was instead of
    // failing the whole repair.
    "UPDATE OR IGNORE workspace_module_snapshots SET account_username = 'admin' WHERE " QV_UNOWNED("account_username"),
    R"sql(CREATE TABLE IF NOT EXISTS workspace_saved_views (
  account_username TEXT NOT NULL DEFAULT 'admin',
  module_key TEXT NOT NULL,
  view_id TEXT NOT NULL,
  view_name TEXT NOT NULL,
  view_type TEXT NOT NULL DEFAULT 'table',
  config_json TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_username, module_key, view_id)
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS mvp_accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  full_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  machine_id TEXT NOT NULL DEFAULT '',
  app_mode TEXT NOT NULL DEFAULT 'desktop',
  login_count INTEGER NOT NULL DEFAULT 1,
  active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS mvp_telemetry_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_email TEXT NOT NULL DEFAULT '',
  machine_id TEXT NOT NULL DEFAULT '',
  event_type TEXT NOT NULL,
  module_id TEXT NOT NULL DEFAULT '',
  action_name TEXT NOT NULL DEFAULT '',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS support_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_username TEXT NOT NULL DEFAULT 'admin',
  report_type TEXT NOT NULL DEFAULT 'bug',
  company_ruc TEXT NOT NULL DEFAULT '',
  company_name TEXT NOT NULL DEFAULT '',
  module_id TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT '',
  severity TEXT NOT NULL DEFAULT '',
  rating INTEGER NOT NULL DEFAULT 0,
  title TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL,
  screenshot_data TEXT NOT NULL DEFAULT '',
  diagnostics_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'ENVIADO',
  created_at TEXT NOT NULL
))sql",
};

constexpr const char* kSupportIndex =
    "CREATE INDEX IF NOT EXISTS idx_support_reports_account ON support_reports(account_username, created_at DESC)";

constexpr std::array<const char*, 18> kLegacyTables = {
    "mype_loan_installments",
    "mype_loans",
    "mype_auxiliary_vouchers",
    "mype_bank_statements",
    "mype_budgets",
    "mype_company_profile",
    "mype_cost_centers",
    "mype_fixed_assets",
    "mype_honorarios",
    "mype_kardex_equivalences",
    "mype_kardex_movements",
    "mype_manual_entries",
    "mype_payroll_workers",
    "mype_pcge_accounts",
    "mype_pcge_rules",
    "mype_petty_cash_and_advances",
    "mype_tax_additions",
    "mype_treasury_movements",
};

#undef QV_UNOWNED

// Adds the columns an older table lacks. Adding one the table already has
// fails harmlessly; any other failure (a full disk) is a failure.
Status addMissingColumns(db::Lease& lease) {
  constexpr std::string_view kAdd = "ADD COLUMN ";
  for (std::string_view add : columnAdditions()) {
    auto added = lease.ExecScript(add);
    if (added) continue;
    std::string_view name = add.substr(add.find(kAdd) + kAdd.size());
    name = name.substr(0, name.find(' '));
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT 1 FROM pragma_table_info('companies') WHERE name = ?", name));
    QV_ASSIGN_OR_RETURN(bool present, st.Next());
    if (!present) return added;
  }
  return base::Ok();
}

// Adds a column to one of the auxiliary tables unless it has it (table and
// column are the program's own names).
Status addColumnIfMissing(db::Lease& lease, std::string_view table, std::string_view column,
                          std::string_view definition) {
  {
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", table, column));
    QV_ASSIGN_OR_RETURN(bool present, st.Next());
    if (present) return base::Ok();
  }
  return lease.ExecScript("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                          std::string(definition));
}

// Puts foreign keys back on after a step that turned them off; the step's
// own failure, if any, is the one reported.
Status foreignKeysBackOn(db::Lease& lease, Status step, const char* script = "PRAGMA foreign_keys = ON") {
  auto on = lease.ExecScript(script);
  if (!step) return step;
  return on;
}

// Rebuilds the companies table (foreign keys off, so the rows that refer to
// it stay) inside one transaction: the rebuild happens whole or not at all.
Status rebuildCompanies(db::Lease& lease, const std::string& script) {
  QV_TRY(lease.ExecScript("PRAGMA foreign_keys = OFF"));
  Status result = [&]() -> Status {
    QV_ASSIGN_OR_RETURN(auto tx, lease.Begin(/*deferred=*/true));
    if (auto s = tx.ExecScript(script); !s) return s;  // the Tx rolls back on return
    return tx.Commit();
  }();
  return foreignKeysBackOn(lease, std::move(result));
}

std::string companiesCreateSQL(db::Lease& lease) {
  auto st = lease.Query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'companies'");
  if (!st) return "";
  auto row = st->Next();
  if (!row || !*row) return "";
  return base::ToUpperASCII(st->Text(0));
}

Status migrateCompaniesMultiTenant(db::Lease& lease) {
  if (companiesCreateSQL(lease).find("RUC TEXT NOT NULL UNIQUE") == std::string::npos) return base::Ok();
  return rebuildCompanies(lease, rebuildCompaniesScript());
}

// Databases of earlier releases reuse the highest id after a deletion: the
// table is rebuilt in today's layout (AUTOINCREMENT), every row keeping its
// id, so every row that refers to a company keeps pointing at it and the
// sequence starts after the highest id. The old table is renamed with the
// legacy rename, which leaves the references of other tables on the name
// "companies" (the new table) instead of following the old one.
Status migrateMonotonicCompanyIds(db::Lease& lease) {
  const std::string create_sql = companiesCreateSQL(lease);
  if (create_sql.empty() || create_sql.find("AUTOINCREMENT") != std::string::npos) return base::Ok();
  QV_TRY(lease.ExecScript("PRAGMA foreign_keys = OFF; PRAGMA legacy_alter_table = ON"));
  Status result = [&]() -> Status {
    QV_ASSIGN_OR_RETURN(auto tx, lease.Begin(/*deferred=*/true));
    QV_TRY(tx.ExecScript("ALTER TABLE companies RENAME TO companies_id_old"));
    QV_TRY(tx.ExecScript(kCompaniesTable));
    // As at opening, so that the copy below finds every column it names.
    QV_TRY(addMissingColumns(tx.lease()));
    const std::string columns = "id, account_username, " + CompanyColumnNames() + ", created_at, updated_at";
    QV_TRY(tx.ExecScript("INSERT INTO companies (" + columns + ") SELECT " + columns + " FROM companies_id_old"));
    QV_TRY(tx.ExecScript("DROP TABLE companies_id_old"));
    return tx.Commit();
  }();
  return foreignKeysBackOn(lease, std::move(result), "PRAGMA legacy_alter_table = OFF; PRAGMA foreign_keys = ON");
}

Status dropOrphanedLegacyTables(db::Lease& lease) {
  bool any = false;
  for (const char* t : kLegacyTables) {
    auto exists = lease.TableExists(t);
    if (exists && *exists) any = true;
  }
  if (!any) return base::Ok();
  QV_TRY(lease.ExecScript("PRAGMA foreign_keys = OFF"));
  for (const char* t : kLegacyTables) {
    // Names come from the fixed list above, never from input.
    if (auto s = lease.ExecScript(std::string("DROP TABLE IF EXISTS ") + t); !s) return foreignKeysBackOn(lease, s);
  }
  // Only gives the space back: the tables are gone either way, and a disk
  // too full for the copy must not stop the start.
  base::LogIfFailed(lease.ExecScript("VACUUM"), "Compactando base de datos");
  return foreignKeysBackOn(lease, base::Ok());
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const base::Context& ctx, const std::string& path,
                                           std::shared_ptr<const secrets::Protector> protector, StoreOptions opts) {
  if (!protector) return Fail(base::ErrorKind::kInternal, "protector de credenciales requerido");

  db::OpenOptions dbo;
  // Listings read side by side on these instead of queueing for the writer.
  dbo.readers = 8;
  auto opened = db::Database::Open(path, dbo);
  if (!opened) {
    const auto* code = opened.error().Find<db::SqliteCode>();
    return Fail(Wrap(opened.error(), code && code->on_connect ? "conectando SQLite" : "abriendo SQLite"));
  }
  std::shared_ptr<db::Database> database = *opened;
  Status built = [&]() -> Status {
    auto lease = database->Acquire(ctx);
    if (!lease) return Fail(Wrap(lease.error(), "conectando SQLite"));

    if (auto s = lease->ExecScript(kCompaniesTable); !s) return Fail(Wrap(s.error(), "aplicando estructura SQLite"));
    if (auto s = addMissingColumns(*lease); !s) return Fail(Wrap(s.error(), "aplicando estructura SQLite"));
    if (auto n = lease->Exec(kAccountRepair); !n) return Fail(Wrap(n.error(), "aplicando estructura SQLite"));
    if (auto s = migrateCompaniesMultiTenant(*lease); !s) {
      return Fail(Wrap(s.error(), "migrando empresas multi-cuenta"));
    }
    if (auto s = migrateMonotonicCompanyIds(*lease); !s) {
      return Fail(Wrap(s.error(), "migrando identificadores de empresas"));
    }
    if (auto s = lease->ExecScript(kCompanyIndexes); !s) {
      return Fail(Wrap(s.error(), "creando índices de empresas"));
    }
    if (auto s = PutColumnLast(*lease, "workspace_module_snapshots", "payload_json", kSnapshotsTable, kSnapshotColumns);
        !s) {
      return Fail(Wrap(s.error(), "migrando resultados de módulos"));
    }
    for (const char* stmt : kAuxiliary) {
      if (auto s = lease->ExecScript(stmt); !s) return Fail(Wrap(s.error(), "aplicando estructura SQLite"));
    }
    if (auto s = lease->ExecScript(kSupportIndex); !s) return Fail(Wrap(s.error(), "aplicando estructura SQLite"));
    // Replacements of notes and declaration marks name their record and
    // period; those of company fields leave both empty.
    for (const char* column : {"record", "period"}) {
      if (auto s = addColumnIfMissing(*lease, "company_sync_replacements", column, "TEXT NOT NULL DEFAULT ''"); !s) {
        return Fail(Wrap(s.error(), "aplicando estructura SQLite"));
      }
    }
    if (auto s = dropOrphanedLegacyTables(*lease); !s) {
      return Fail(Wrap(s.error(), "limpiando tablas heredadas sin uso"));
    }
    return base::Ok();
  }();
  if (!built) {
    // The failure to build is the one reported; a failure to close is noted.
    base::LogIfFailed(database->Close(), "Cerrando SQLite");
    return Fail(built.error());
  }

  auto clock = opts.clock ? opts.clock : base::SystemClock();
  return std::unique_ptr<Store>(
      new Store(std::move(database), std::move(protector), std::move(clock), std::move(opts.tables)));
}

Status Store::Close() { return db_ ? db_->Close() : base::Ok(); }

}  // namespace qv::company
