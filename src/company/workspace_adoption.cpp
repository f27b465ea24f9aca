/*
 * Hands companies and workspace rows from one account name to another, and clears web guests whose
 * data has gone stale. Adoption moves a company when the target has none with its RUC and
 * otherwise merges it, then settles on one selected company and carries over snapshots, change
 * times and saved views in the same transaction. The legacy variant moves only companies, without
 * merging or a shared transaction. The purge first dates each guest from its rows, then deletes
 * the stale ones, one transaction each.
 */
#include "company/workspace_adoption.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "company/account.h"
#include "company/store.h"

namespace qv::company {

using base::Fail;
using base::Result;
using base::Status;

namespace {

// Serves in both select lists and conditions, so a name bound against it must already be in lower
// case: a row of "Ana" matches only "ana", and a null owner only "admin".
constexpr const char* kOwner = "LOWER(COALESCE(account_username, 'admin'))";

struct CompanyRef {
  std::int64_t id = 0;
  std::string ruc;
  bool selected = false;
};

// The colon matters: "guest:7" is a guest, while an account such as "guesthouse" is not.
bool isGuestName(std::string_view n) { return n == "guest" || n.starts_with("guest:"); }

// The account's companies (id, RUC, selected), selected first, then by id.
Result<std::vector<CompanyRef>> listCompanies(db::Lease& lease, const std::string& account) {
  QV_ASSIGN_OR_RETURN(auto st, lease.Query(std::string("SELECT id, ruc, is_selected FROM companies WHERE ") + kOwner +
                                               " = ? ORDER BY is_selected DESC, id",
                                           account));
  std::vector<CompanyRef> out;
  while (true) {
    QV_ASSIGN_OR_RETURN(auto row, st.Next());
    if (!row) break;
    // Trimmed because findByRUC compares this value with TRIM(ruc).
    out.push_back({st.Int(0), base::Trim(st.Text(1)), st.Int(2) != 0});
  }
  return out;
}

// The target's company of that RUC: its selected one, else the lowest id.
std::optional<std::int64_t> findByRUC(db::Lease& lease, const std::string& account, const std::string& ruc) {
  auto st = lease.Query(std::string("SELECT id FROM companies WHERE ") + kOwner +
                            " = ? AND TRIM(ruc) = ? ORDER BY is_selected DESC, id LIMIT 1",
                        account, ruc);
  if (!st) return std::nullopt;
  auto row = st->Next();
  if (!row || !*row) return std::nullopt;
  return st->Int(0);
}

std::optional<std::int64_t> selectedOf(db::Lease& lease, const std::string& account) {
  auto st = lease.Query(
      std::string("SELECT id FROM companies WHERE ") + kOwner + " = ? AND is_selected = 1 ORDER BY id LIMIT 1",
      account);
  if (!st) return std::nullopt;
  auto row = st->Next();
  if (!row || !*row) return std::nullopt;
  return st->Int(0);
}

// Leaves one selected company: keep when it is still selected, else the
// first selected of preferred (in order), else the lowest selected id.
Status keepOneSelected(db::Lease& lease, const std::string& account, std::optional<std::int64_t> keep,
                       const std::vector<std::int64_t>& preferred) {
  std::vector<std::int64_t> selected;
  if (auto st = lease.Query(
          std::string("SELECT id FROM companies WHERE ") + kOwner + " = ? AND is_selected = 1 ORDER BY id", account)) {
    while (true) {
      auto row = st->Next();
      if (!row || !*row) break;
      selected.push_back(st->Int(0));
    }
  }
  if (selected.size() <= 1) return base::Ok();
  auto isSelected = [&](std::int64_t id) { return std::find(selected.begin(), selected.end(), id) != selected.end(); };
  // With 4, 7 and 9 selected, keep 9 gives 9; without keep, preferred 7 then 4 gives 7; with
  // neither, the lowest id, 4, stays.
  std::int64_t winner = selected.front();
  if (keep && isSelected(*keep)) {
    winner = *keep;
  } else {
    for (std::int64_t id : preferred)
      if (isSelected(id)) {
        winner = id;
        break;
      }
  }
  QV_TRY(lease.Exec(std::string("UPDATE companies SET is_selected = 0 WHERE ") + kOwner + " = ? AND id <> ?", account,
                    winner));
  return base::Ok();
}

// The values a merge may carry over. The blobs are copied as the bytes stored and not decoded
// here.
struct MergeFields {
  std::string business_name, sol_username, client_id, cpe_client_id, whatsapp;
  db::Blob sol_password, client_secret, cpe_client_secret;
};

std::optional<MergeFields> readMergeFields(db::Lease& lease, std::int64_t id) {
  auto st = lease.Query(
      "SELECT business_name, sol_username, client_id, COALESCE(cpe_client_id, ''), COALESCE(whatsapp, ''), "
      "sol_password, client_secret, cpe_client_secret FROM companies WHERE id = ?",
      id);
  if (!st) return std::nullopt;
  auto row = st->Next();
  if (!row || !*row) return std::nullopt;
  MergeFields f;
  f.business_name = st->Text(0);
  f.sol_username = st->Text(1);
  f.client_id = st->Text(2);
  f.cpe_client_id = st->Text(3);
  f.whatsapp = st->Text(4);
  f.sol_password = st->Bytes(5);
  f.client_secret = st->Bytes(6);
  f.cpe_client_secret = st->Bytes(7);
  return f;
}

// Merges the guest company into the target's company of the same RUC.
// Returns whether the target company took at least one value.
Result<bool> mergeInto(db::Lease& lease, Store& store, std::int64_t guest_id, std::int64_t target_id) {
  auto g = readMergeFields(lease, guest_id);
  auto t = readMergeFields(lease, target_id);
  bool wrote = false;
  if (g && t) {
    bool took = false;
    // Blank text counts as missing, so a target value of spaces is replaced, but a real value of
    // the target is never overwritten.
    auto fill = [&](std::string& dst, const std::string& src) {
      if (base::TrimSpace(dst).empty() && !base::TrimSpace(src).empty()) {
        dst = src;
        took = true;
      }
    };
    auto fillBlob = [&](db::Blob& dst, const db::Blob& src) {
      if (dst.empty() && !src.empty()) {
        dst = src;
        took = true;
      }
    };
    fill(t->business_name, g->business_name);
    fill(t->sol_username, g->sol_username);
    fill(t->client_id, g->client_id);
    fill(t->cpe_client_id, g->cpe_client_id);
    fill(t->whatsapp, g->whatsapp);
    fillBlob(t->sol_password, g->sol_password);
    fillBlob(t->client_secret, g->client_secret);
    fillBlob(t->cpe_client_secret, g->cpe_client_secret);
    if (took) {
      const std::string now = base::FormatRFC3339Nano(store.TimeSource()->Now(), base::Zone::kLocal);
      QV_TRY(lease.Exec(
          "UPDATE companies SET business_name = ?, sol_username = ?, sol_password = ?, client_id = ?, "
          "client_secret = ?, cpe_client_id = ?, cpe_client_secret = ?, whatsapp = ?, updated_at = ? WHERE id = ?",
          t->business_name, t->sol_username, t->sol_password, t->client_id, t->client_secret, t->cpe_client_id,
          t->cpe_client_secret, t->whatsapp, now, target_id));
      wrote = true;
    }
  }
  // Moved before the delete below, which would take them along.
  QV_TRY(
      lease.Exec("UPDATE company_period_declarations SET company_id = ? WHERE company_id = ? AND period NOT IN "
                 "(SELECT period FROM company_period_declarations WHERE company_id = ?)",
                 target_id, guest_id, target_id));
  // A guest company with append-only history (drafts, liquidations, RER
  // events) refuses to be deleted: it stays with the guest, history intact.
  base::LogIfFailed(lease.Exec("DELETE FROM companies WHERE id = ?", guest_id), "Empresa de invitado conservada");
  // True only for fields taken: moved declarations or a deleted guest company do not count.
  return wrote;
}

}  // namespace

// Moves the guest's data to the target and returns how many companies counted: each one moved, and
// each merge that gave the target at least one value. One moved, one merged with a new whatsapp
// value and one merged with nothing new make 2. A closed database gives 0.
Result<int> AdoptGuestWorkspace(const base::Context& ctx, Store& store, std::string_view guest_name,
                                std::string_view target_name) {
  const std::string guest = base::ToLowerASCII(base::TrimSpace(guest_name));
  const std::string target = NormalizeAccount(target_name);
  // Data may not go to admin, to another guest or back to the same name; such calls return 0
  // without touching the database.
  if (guest.empty() || target == "admin" || isGuestName(target) || target == guest) return 0;

  auto lease = store.DB()->Acquire(ctx);
  if (!lease) {
    if (lease.error().Is(db::ErrClosed())) return 0;
    return Fail(lease.error());
  }
  auto companies = listCompanies(*lease, guest);
  if (!companies) return Fail(companies.error());

  // Read before anything moves: afterwards, a moved company with a lower id and its own selection
  // could pass for the target's choice.
  const auto target_selected = selectedOf(*lease, target);
  // Whole or not at all: a copy that fails never lets its source be deleted.
  QV_ASSIGN_OR_RETURN(auto tx, lease->Begin());
  std::vector<std::int64_t> moved_order;
  int adopted = 0;
  for (const CompanyRef& c : *companies) {
    if (ctx.Done()) break;
    // Looked up afresh for each company, on the lease that holds the transaction, so a company
    // moved a moment ago is found too: a second guest company with the same RUC merges into it.
    auto existing = findByRUC(*lease, target, c.ruc);
    if (!existing) {
      QV_ASSIGN_OR_RETURN(
          auto n,
          lease->Exec(std::string("UPDATE companies SET account_username = ? WHERE id = ? AND ") + kOwner + " = ?",
                      target, c.id, guest));
      if (n > 0) {
        ++adopted;
        // Order matters to keepOneSelected: the guest's selected company is listed first, so when
        // it is moved it also comes first here.
        moved_order.push_back(c.id);
      }
      continue;
    }
    // The merge also moves declarations for periods the target lacks: with 202401 and 202402 on
    // the guest and 202402 on the target, only 202401 moves.
    QV_ASSIGN_OR_RETURN(bool merged, mergeInto(*lease, store, c.id, *existing));
    if (merged) ++adopted;
  }
  QV_TRY(keepOneSelected(*lease, target, target_selected, moved_order));

  // Where a row of the target already holds the same unique key, OR IGNORE keeps it, and the
  // delete that follows drops the guest's copy. The copy has to come first. The two tables below
  // are handled alike.
  QV_TRY(lease->Exec(
      std::string("INSERT OR IGNORE INTO workspace_module_snapshots (account_username, ruc, period, module_key, "
                  "payload_json, source_device, updated_at) SELECT ?, ruc, period, module_key, payload_json, "
                  "source_device, updated_at FROM workspace_module_snapshots WHERE ") +
          kOwner + " = ?",
      target, guest));
  QV_TRY(lease->Exec(std::string("DELETE FROM workspace_module_snapshots WHERE ") + kOwner + " = ?", guest));
  // The records' change times go with them (the guest's name is stored
  // normalised there).
  QV_TRY(lease->Exec(
      "INSERT OR IGNORE INTO workspace_record_changes (account_username, ruc, record, record_key, changed_at, seen_at, "
      "device) SELECT ?, ruc, record, record_key, changed_at, seen_at, device FROM workspace_record_changes WHERE "
      "account_username = ?",
      target, guest));
  QV_TRY(lease->Exec("DELETE FROM workspace_record_changes WHERE account_username = ?", guest));
  QV_TRY(lease->Exec(
      std::string("INSERT OR IGNORE INTO workspace_saved_views (account_username, module_key, view_id, view_name, "
                  "view_type, config_json, updated_at) SELECT ?, module_key, view_id, view_name, view_type, "
                  "config_json, updated_at FROM workspace_saved_views WHERE ") +
          kOwner + " = ?",
      target, guest));
  QV_TRY(lease->Exec(std::string("DELETE FROM workspace_saved_views WHERE ") + kOwner + " = ?", guest));
  QV_TRY(tx.Commit());
  return adopted;
}

// Moves the companies of admin, and those without an owner, to the target. A RUC the target
// already has stays with admin: if admin holds A and B and the target A, only B moves. Each update
// stands alone, so earlier moves remain when a later one fails.
Status AdoptLegacyAdminCompanies(const base::Context& ctx, Store& store, std::string_view target_name) {
  const std::string target = NormalizeAccount(target_name);
  // The desktop guest ("guest") may take the legacy companies; a web
  // visitor's device workspace ("guest:<id>") never does.
  if (target.empty() || target == "admin" || target.starts_with("guest:")) return base::Ok();
  auto lease = store.DB()->Acquire(ctx);
  if (!lease) {
    if (lease.error().Is(db::ErrClosed())) return base::Ok();
    return Fail(lease.error());
  }
  {
    // Counts owners besides admin and the target; a single one is enough to leave the legacy
    // companies where they are.
    auto st = lease->Query(
        std::string("SELECT COUNT(DISTINCT ") + kOwner + ") FROM companies WHERE " + kOwner + " NOT IN ('admin', ?)",
        target);
    if (!st) return base::Ok();
    auto row = st->Next();
    if (!row || !*row || st->Int(0) > 0) return base::Ok();
  }
  auto admin = listCompanies(*lease, "admin");
  if (!admin) return Fail(admin.error());
  const auto target_selected = selectedOf(*lease, target);
  std::vector<std::int64_t> moved;
  for (const CompanyRef& c : *admin) {
    if (findByRUC(*lease, target, c.ruc)) continue;
    auto n =
        lease->Exec(std::string("UPDATE companies SET account_username = ? WHERE id = ? AND ") + kOwner + " = 'admin'",
                    target, c.id);
    if (n && *n > 0) moved.push_back(c.id);
  }
  return keepOneSelected(*lease, target, target_selected, moved);
}

// Deletes the data of web guests whose newest row is older than cutoff and returns the names
// cleared. It works in two stages: a scan that dates each guest, then one lease and transaction
// per guest, so a failure with one leaves the others' result standing.
Result<std::vector<std::string>> PurgeStaleWebGuests(const base::Context& ctx, Store& store, base::SysTime cutoff,
                                                     const GuestInUse& in_use) {
  std::vector<std::string> cleared;
  // Newest activity per guest; a guest with a time that cannot be read is
  // never judged stale.
  std::map<std::string, std::optional<base::SysTime>> newest;
  std::vector<std::string> order;
  {
    auto lease = store.DB()->Acquire(ctx);
    if (!lease) {
      if (lease.error().Is(db::ErrClosed())) return cleared;
      return Fail(lease.error());
    }
    const std::string sql = std::string("SELECT ") + kOwner + ", updated_at FROM companies WHERE substr(" + kOwner +
                            ", 1, 6) = 'guest:' UNION ALL SELECT " + kOwner +
                            ", updated_at FROM workspace_module_snapshots WHERE substr(" + kOwner +
                            ", 1, 6) = 'guest:' UNION ALL SELECT " + kOwner +
                            ", updated_at FROM workspace_saved_views WHERE substr(" + kOwner + ", 1, 6) = 'guest:'";
    auto st = lease->Query(sql);
    if (!st) return Fail(base::Wrap(st.error(), "buscando invitados inactivos"));
    std::map<std::string, bool> unreadable;
    while (true) {
      auto row = st->Next();
      if (!row) return Fail(base::Wrap(row.error(), "buscando invitados inactivos"));
      if (!*row) break;
      const std::string name = base::Trim(st->Text(0));
      // Six characters are the bare prefix "guest:" with no id behind it.
      if (name.size() <= 6) continue;
      auto t = base::ParseRFC3339(base::Trim(st->Text(1)));
      auto [it, inserted] = newest.try_emplace(name, std::nullopt);
      if (inserted) order.push_back(name);
      if (!t) {
        unreadable[name] = true;
      } else if (!it->second || *t > *it->second) {
        // With rows of 09:00 and 12:00 and a cutoff of 10:00, the entry ends at 12:00 and the
        // guest stays.
        it->second = *t;
      }
    }
    // Set after the scan, so that no readable time can replace it; the maximum time is never
    // before a cutoff.
    for (auto& [name, bad] : unreadable)
      if (bad) newest[name] = base::SysTime::max();
  }

  for (const std::string& guest : order) {
    if (ctx.Done()) break;
    const auto& t = newest[guest];
    // A time equal to the cutoff still counts as active.
    if (!t || *t >= cutoff) continue;
    // Asked right before the deletion, since a guest may have come back after the scan.
    if (in_use && in_use(guest)) continue;
    auto lease = store.DB()->Acquire(ctx);
    if (!lease) break;
    auto tx = lease->Begin();
    if (!tx) continue;
    // Once a step fails, the remaining ones and the commit are skipped, and the loop goes on with
    // the next guest.
    bool ok = true;
    std::vector<std::int64_t> ids;
    if (auto list = listCompanies(tx->lease(), guest)) {
      for (const auto& c : *list) ids.push_back(c.id);
    } else {
      ok = false;
    }
    for (std::int64_t id : ids) {
      if (!ok) break;
      // A plain delete can be refused by append-only history, so companies go through the store's
      // purge, within this transaction.
      auto purged = store.PurgeCompanyTx(ctx, *tx, guest, id);
      ok = purged.has_value();
    }
    if (ok)
      ok = tx->Exec(std::string("DELETE FROM workspace_module_snapshots WHERE ") + kOwner + " = ?", guest).has_value();
    if (ok) ok = tx->Exec(std::string("DELETE FROM workspace_saved_views WHERE ") + kOwner + " = ?", guest).has_value();
    if (ok) ok = tx->Exec("DELETE FROM workspace_record_changes WHERE account_username = ?", guest).has_value();
    if (ok && tx->Commit()) cleared.push_back(guest);
  }
  return cleared;
}

// Unlike the functions above, this one reports a closed database as an error. UNION already
// removes repeats; the set also joins names that differ only in outer spaces.
Result<std::set<std::string>> GuestsWithData(const base::Context& ctx, Store& store) {
  std::set<std::string> out;
  QV_ASSIGN_OR_RETURN(auto lease, store.DB()->Acquire(ctx));
  const std::string guests = std::string(" WHERE substr(") + kOwner + ", 1, 6) = 'guest:'";
  QV_ASSIGN_OR_RETURN(auto st, lease.Query(std::string("SELECT DISTINCT ") + kOwner + " FROM companies" + guests +
                                           " UNION SELECT " + kOwner + " FROM workspace_module_snapshots" + guests +
                                           " UNION SELECT " + kOwner + " FROM workspace_saved_views" + guests));
  while (true) {
    QV_ASSIGN_OR_RETURN(auto row, st.Next());
    if (!row) break;
    out.insert(base::Trim(st.Text(0)));
  }
  return out;
}

}  // namespace qv::company
