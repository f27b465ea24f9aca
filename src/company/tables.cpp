/*
 * Keeps the registered modules sorted by order and runs their purge steps, RUC checks and
 * declaration reads over that one list, with helpers for table layout and schema scripts. Purging
 * walks the list backwards, while declarations are read by rank. A purge or a layout change stops
 * at its first error; a declaration read that fails is passed over.
 */
#include "company/tables.h"

#include <algorithm>
#include <ranges>
#include <utility>

namespace qv::company {

// upper_bound finds the place after equal orders: adding another 20 to 10, 20, 30 puts it between
// 20 and 30.
void TableRegistry::Register(TableModule module) {
  auto at = std::upper_bound(modules_.begin(), modules_.end(), module.order,
                             [](int order, const TableModule& m) { return order < m.order; });
  modules_.insert(at, std::move(module));
}

base::Status TableRegistry::PurgeCompany(db::Tx& tx, std::int64_t company_id) const {
  for (const TableModule& m : modules_ | std::views::reverse) {
    QV_TRY(RunPurgeSteps(tx, m.purge, company_id));
  }
  return base::Ok();
}

base::Result<bool> TableRegistry::PinsRuc(db::Lease& lease, std::int64_t company_id) const {
  for (const TableModule& m : modules_) {
    if (!m.pins_ruc) continue;
    QV_ASSIGN_OR_RETURN(bool pinned, m.pins_ruc(lease, company_id));
    if (pinned) return true;
  }
  return false;
}

std::map<std::int64_t, RecordedDeclaration> TableRegistry::Declarations(db::Lease& lease,
                                                                        const std::string& period) const {
  std::vector<const TableModule*> sources;
  for (const TableModule& m : modules_) {
    if (m.declarations) sources.push_back(&m);
  }
  // A stable sort leaves equal ranks in module order, so between them the later module's entry
  // wins in the map.
  std::ranges::stable_sort(sources, {}, &TableModule::declaration_rank);
  std::map<std::int64_t, RecordedDeclaration> out;
  for (const TableModule* m : sources) {
    auto found = m->declarations(lease, period);
    if (!found) continue;
    for (RecordedDeclaration& d : *found) out[d.company_id] = std::move(d);
  }
  return out;
}

base::Status RunPurgeSteps(db::Tx& tx, const std::vector<PurgeStep>& steps, std::int64_t company_id) {
  for (const PurgeStep& step : steps) {
    QV_ASSIGN_OR_RETURN(auto exists, tx.TableExists(step.table));
    if (!exists) continue;
    QV_TRY(tx.Exec(step.sql, company_id));
  }
  return base::Ok();
}

base::Status PutColumnLast(db::Lease& lease, std::string_view table, std::string_view last_column,
                           std::string_view create_sql, std::string_view columns) {
  {
    // The block ends this query before the table is renamed. The highest cid is the last column.
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid DESC LIMIT 1", table));
    QV_ASSIGN_OR_RETURN(bool found, st.Next());
    if (!found || st.Text(0) == last_column) return base::Ok();
  }
  const std::string name(table);
  const std::string old = name + "_earlier_layout";
  const std::string cols(columns);
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  // Renaming first frees the name; otherwise an IF NOT EXISTS script would find the old table and
  // create nothing.
  QV_TRY(tx.ExecScript("ALTER TABLE " + name + " RENAME TO " + old));
  QV_TRY(tx.ExecScript(create_sql));
  // Naming the columns on both sides makes the copy independent of their position; a column not
  // listed goes with the old table.
  QV_TRY(tx.ExecScript("INSERT INTO " + name + " (" + cols + ") SELECT " + cols + " FROM " + old));
  QV_TRY(tx.ExecScript("DROP TABLE " + old));
  return tx.Commit();
}

base::Status ApplySchemaScript(db::Database* database, const char* script, const char* context) {
  if (database == nullptr) return base::Fail(base::ErrorKind::kInternal, "base de datos requerida");
  auto lease = database->Acquire();
  if (!lease) return base::Fail(context ? base::Wrap(lease.error(), context) : lease.error());
  if (auto s = lease->ApplySchema(script); !s) {
    return base::Fail(context ? base::Wrap(s.error(), context) : s.error());
  }
  return base::Ok();
}

}  // namespace qv::company
