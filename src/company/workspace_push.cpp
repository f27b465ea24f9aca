// What a push owes the central server, and whether a central copy read
// back holds everything of this device's.

#include <map>
#include <string>
#include <utility>

#include "base/timeutil.h"
#include "company/account.h"
#include "company/field_changes.h"
#include "company/store.h"
#include "company/workspace_snapshots.h"
#include "db/db.h"

namespace qv::company {

namespace {

// Mine is later than theirs: the central copy lacks my change.
bool lacks(std::string_view mine, std::string_view theirs) { return LaterChange(mine, theirs); }

// Compares one company that both copies hold, adding one line per field, year or declaration mark
// the central copy lacks. Records that only the central copy has are not reported, since the
// question is solely what of mine is missing there.
void missingOfCompany(const CloudCompanyRecord& mine, const CloudCompanyRecord& theirs, std::vector<std::string>& out) {
  const std::string who = "empresa " + mine.RUC;
  for (const auto& [field, change] : mine.FieldChanges) {
    auto it = theirs.FieldChanges.find(field);
    if (lacks(change.ChangedAt, it != theirs.FieldChanges.end() ? it->second.ChangedAt : theirs.UpdatedAt)) {
      out.push_back(who + " campo " + field);
    }
  }
  std::map<int, std::string> years;
  for (const auto& e : theirs.Exercises) years[e.Ejercicio] = e.ChangedAt;
  for (const auto& e : mine.Exercises) {
    auto it = years.find(e.Ejercicio);
    if (it == years.end() || lacks(e.ChangedAt, it->second))
      out.push_back(who + " ejercicio " + std::to_string(e.Ejercicio));
  }
  std::map<std::string, std::string> marks;
  for (const auto& d : theirs.Declarations) marks[d.Period] = d.ChangedAt;
  for (const auto& d : mine.Declarations) {
    auto it = marks.find(d.Period);
    if (it == marks.end() || lacks(d.ChangedAt, it->second)) out.push_back(who + " declaración " + d.Period);
  }
}

}  // namespace

// Indexes the central copy by key, then walks this device's records against it. An empty answer
// means nothing of mine is missing; otherwise each text names one missing item. The companies map
// holds pointers into central, which must not change while the map is in use.
std::vector<std::string> MissingFromCentral(const AccountWorkspaceBundle& central, const AccountWorkspaceBundle& mine) {
  std::vector<std::string> out;
  std::map<std::string, std::string> deleted;  // RUC -> the central copy's deletion time
  for (const auto& d : central.DeletedCompanies) deleted[d.RUC] = d.DeletedAt;
  std::map<std::string, const CloudCompanyRecord*> companies;
  for (const auto& c : central.Companies) companies[c.RUC] = &c;

  for (const auto& c : mine.Companies) {
    auto it = companies.find(c.RUC);
    if (it != companies.end()) {
      missingOfCompany(c, *it->second, out);
      continue;
    }
    // Gone from the central copy by a deletion this device has too (it
    // waits here for a batch): nothing of mine is missing.
    auto del = deleted.find(c.RUC);
    // True when the central deletion is at least as recent as one this device holds for the same
    // RUC. If mine is the later one, the company is reported here and the deletion again in the
    // loop below.
    const bool deletedHereToo =
        del != deleted.end() &&
        std::any_of(mine.DeletedCompanies.begin(), mine.DeletedCompanies.end(),
                    [&](const auto& d) { return d.RUC == c.RUC && !lacks(d.DeletedAt, del->second); });
    if (!deletedHereToo) out.push_back("empresa " + c.RUC);
  }
  for (const auto& d : mine.DeletedCompanies) {
    auto it = deleted.find(d.RUC);
    if (it == deleted.end() || lacks(d.DeletedAt, it->second)) out.push_back("eliminación " + d.RUC);
  }

  std::map<std::string, std::string> results;
  for (const auto& s : central.Snapshots) results[s.RUC + "|" + s.Period + "|" + s.ModuleKey] = s.ChangedAt;
  for (const auto& s : mine.Snapshots) {
    auto it = results.find(s.RUC + "|" + s.Period + "|" + s.ModuleKey);
    if (it == results.end() || lacks(s.ChangedAt, it->second))
      out.push_back("resultado " + s.ModuleKey + " " + s.Period + " de " + s.RUC);
  }
  // Views carry no separate change time, so their UpdatedAt is compared instead.
  std::map<std::string, std::string> views;
  for (const auto& v : central.SavedViews) views[v.ModuleKey + "|" + v.ViewID] = v.UpdatedAt;
  for (const auto& v : mine.SavedViews) {
    auto it = views.find(v.ModuleKey + "|" + v.ViewID);
    if (it == views.end() || lacks(v.UpdatedAt, it->second)) out.push_back("vista " + v.ModuleKey + " " + v.ViewID);
  }
  return out;
}

// Records that the account has something to push. Each call raises seq: the first inserts 1, the
// next makes it 2. That number is how SettlePush tells whether another change arrived while a push
// was under way.
base::Status WorkspaceStore::MarkPushOwed(const base::Context& ctx, std::string_view account) {
  if (!store_ || !store_->DB()) return base::Fail(base::ErrorKind::kUnavailable, "almacenamiento no disponible");
  const std::string now = base::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::seconds>(store_->TimeSource()->Now()), base::Zone::kUTC);
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
  // The values on the right are the row's before the update: since stays
  // the oldest change's while the push is still owed.
  QV_TRY(
      lease.Exec("INSERT INTO workspace_push_owed (account_username, seq, owed, since) VALUES (?, 1, 1, ?) "
                 "ON CONFLICT(account_username) DO UPDATE SET seq = seq + 1, owed = 1, "
                 "since = CASE WHEN owed = 1 AND since <> '' THEN since ELSE excluded.since END",
                 NormalizeAccount(account), now));
  return base::Ok();
}

base::Result<OwedPush> WorkspaceStore::PushOwed(const base::Context& ctx, std::string_view account) {
  if (!store_ || !store_->DB()) return base::Fail(base::ErrorKind::kUnavailable, "almacenamiento no disponible");
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto st,
                      lease.Query("SELECT owed, seq, since FROM workspace_push_owed WHERE account_username = ?",
                                  NormalizeAccount(account)));
  QV_ASSIGN_OR_RETURN(bool found, st.Next());
  // An account never marked has no row and reads as a default OwedPush, not as an error.
  if (!found) return OwedPush{};
  return OwedPush{st.Int(0) != 0, st.Int(1), st.Text(2)};
}

// Clears the debt only if seq is still the one the caller read through PushOwed before pushing.
// Read 4, push, and meanwhile a new mark makes it 5: the update matches no row, the push stays
// owed and the call still returns Ok.
base::Status WorkspaceStore::SettlePush(const base::Context& ctx, std::string_view account, std::int64_t seq) {
  if (!store_ || !store_->DB()) return base::Fail(base::ErrorKind::kUnavailable, "almacenamiento no disponible");
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
  // seq is left as it is, not reset, so a number from an earlier push cannot match a later debt.
  QV_TRY(lease.Exec("UPDATE workspace_push_owed SET owed = 0, since = '' WHERE account_username = ? AND seq = ?",
                    NormalizeAccount(account), seq));
  return base::Ok();
}

}  // namespace qv::company
