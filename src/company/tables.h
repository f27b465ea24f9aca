#pragma once
// The tables other packages keep per company. A package describes its tables
// once, as a TableModule: the idempotent script that creates and migrates
// them on every start, and the steps that remove one company's rows when the
// company is deleted. Start-up gathers the packages' modules in one
// TableRegistry; the company store runs their purge steps inside its delete
// transaction, so the company package never names another package's tables.
// A package answers the company store's questions about its records the
// same way (whether they hold the company's RUC, what declarations they show).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace qv::company {

// One statement of a purge, the company id bound as its only parameter. It is
// skipped while its table does not exist (a database that has not met the
// package yet).
struct PurgeStep {
  std::string table;
  std::string sql;
};

// A declaration a package's records show for one company in a period.
struct RecordedDeclaration {
  std::int64_t company_id = 0;
  std::string status;
  std::string source;
  std::string detail;
  std::string updated_at;  // empty when the records give no date
};

struct TableModule {
  // What the tables hold, as start-up names it ("expedientes RER").
  std::string name;
  // Modules are created in ascending order and purged in descending order: a
  // module whose tables refer to another's comes after it.
  int order = 0;
  // Creates or migrates the tables; runs on every start.
  std::function<base::Status(db::Database*)> create;
  // The package's store runs create itself when start-up builds it, so
  // start-up leaves the module to the store.
  bool created_by_store = false;
  // The company's rows, children before their parents. Append-only tables
  // let them go while the company is listed in company_purge_authorizations,
  // which the store does before the first step.
  std::vector<PurgeStep> purge;

  // Read on the store's lease; unset, the package has nothing to say.
  // True when the company has records that hold its RUC, so that the RUC
  // may no longer change.
  std::function<base::Result<bool>(db::Lease&, std::int64_t company_id)> pins_ruc;
  // The declarations the package's records show for a period ("AAAAMM").
  std::function<base::Result<std::vector<RecordedDeclaration>>(db::Lease&, const std::string& period)> declarations;
  // For one company, a declaration of a higher rank replaces one of a lower
  // rank (whatever the modules' order).
  int declaration_rank = 0;
};

class TableRegistry {
 public:
  // Modules of equal order keep their registration order.
  void Register(TableModule module);
  // In creation order.
  const std::vector<TableModule>& Modules() const { return modules_; }

  // Runs every module's purge steps for the company, the last module first,
  // inside the caller's transaction; the first failure stops them.
  base::Status PurgeCompany(db::Tx& tx, std::int64_t company_id) const;

  // True when a module says the company's records hold its RUC; a module's
  // error is the answer's.
  base::Result<bool> PinsRuc(db::Lease& lease, std::int64_t company_id) const;

  // Every module's declarations for the period by company, read in
  // ascending rank, a later one replacing an earlier one; a module whose
  // read fails adds nothing.
  std::map<std::int64_t, RecordedDeclaration> Declarations(db::Lease& lease, const std::string& period) const;

 private:
  std::vector<TableModule> modules_;
};

// Runs purge steps in order inside tx (see PurgeStep).
base::Status RunPurgeSteps(db::Tx& tx, const std::vector<PurgeStep>& steps, std::int64_t company_id);

// Rebuilds a table of an earlier layout, whose last column is not
// last_column, as create_sql ("CREATE TABLE IF NOT EXISTS <table> ...")
// lays it out, copying the columns listed, in one transaction; nothing when
// the table is missing or already so. A long value stored last in its row
// can be written in place a piece at a time (db::ZeroBlob). The old table's
// triggers and indexes go with it: the module's schema makes them again.
// Table and column names are the program's own, never input.
base::Status PutColumnLast(db::Lease& lease, std::string_view table, std::string_view last_column,
                           std::string_view create_sql, std::string_view columns);

// Runs a module's start-up script on its own lease. Errors: the script's,
// wrapped with context when one is given; "base de datos requerida".
base::Status ApplySchemaScript(db::Database* database, const char* script, const char* context);

}  // namespace qv::company
