/*
 * Stores and reads the change times that a sync merge compares. The Write functions save an entry
 * exactly as given, while the Note functions work out what an edit had seen from the row already
 * there, within one upsert. Each function that takes a RUC trims it, but the account is used as
 * passed, so callers must normalise it first or the rows will not match. The first failing
 * statement ends a function with its error. No transaction is opened here, so an edit and its note
 * stand or fall together only when the caller runs both in one.
 */
#include "company/field_changes.h"

#include <vector>

#include "base/strings.h"
#include "base/timeutil.h"
#include "company/fields.h"

namespace qv::company {

using base::Result;
using base::Status;

namespace {

// The fields the company's description says sync merges, in its order.
const std::vector<SyncedField>& syncedFields() {
  // Built on first use and kept until the process ends, so the span and pointers handed out by
  // SyncedFields and FindSyncedField stay valid. A field with an empty label is left out and so
  // does not sync.
  static const std::vector<SyncedField> fields = [] {
    std::vector<SyncedField> out;
    for (const auto& f : CompanyFields()) {
      if (!f.Label.empty()) out.push_back(SyncedField{f.Key, f.Column, f.Secret(), f.Label});
    }
    return out;
  }();
  return fields;
}

// Blank and unreadable times both give no value, which lets LaterChange treat them alike.
std::optional<base::SysTime> parsed(std::string_view t) {
  t = base::TrimSpace(t);
  if (t.empty()) return std::nullopt;
  auto p = base::ParseRFC3339(t);
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

std::span<const SyncedField> SyncedFields() { return syncedFields(); }

const SyncedField* FindSyncedField(std::string_view key) {
  for (const auto& f : syncedFields()) {
    if (f.Key == key) return &f;
  }
  return nullptr;
}

std::string FieldChangeTime(base::Clock& clock) { return base::FormatRFC3339Nano(clock.Now(), base::Zone::kUTC); }

// Compares instants, not text: 2026-01-02T00:00:00Z is not later than 2026-01-01T20:00:00-05:00,
// which is 01:00 UTC on the 2nd. Equal times, or two unreadable ones, give false in both
// directions, so a false result does not mean that b is later.
bool LaterChange(std::string_view a, std::string_view b) {
  auto ta = parsed(a);
  if (!ta) return false;
  auto tb = parsed(b);
  if (!tb) return true;
  return *ta > *tb;
}

Result<FieldChanges> ReadFieldChanges(db::Lease& lease, std::int64_t company_id) {
  FieldChanges out;
  QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT field, changed_at, seen_at, own, carried_secret, carried_seal "
                                           "FROM company_field_changes WHERE company_id = ?",
                                           company_id));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool row, st.Next());
    if (!row) break;
    // The positions follow the SELECT list above, so a column added there must go last or shift
    // these.
    out[st.Text(0)] = FieldChange{st.Text(1), st.Text(2), st.Int(3) == 1, st.Text(4), st.Text(5)};
  }
  return out;
}

// Overwrites the whole row, the carried secret and its seal included. To change one part, start
// from the entry that was read, or the other parts are lost.
Status WriteFieldChange(db::Lease& lease, std::int64_t company_id, std::string_view field, const FieldChange& c) {
  QV_TRY(lease.Exec(
      "INSERT INTO company_field_changes (company_id, field, changed_at, seen_at, own, carried_secret, carried_seal) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(company_id, field) DO UPDATE SET changed_at = excluded.changed_at, "
      "seen_at = excluded.seen_at, own = excluded.own, carried_secret = excluded.carried_secret, "
      "carried_seal = excluded.carried_seal",
      company_id, field, c.ChangedAt, c.SeenAt, c.Own ? 1 : 0, c.Carried, c.CarriedSeal));
  return base::Ok();
}

// A field received at 10:00 and edited here at 11:00 gets seen_at 10:00; edited again at 12:00 it
// keeps 10:00, because own is already 1. A field without a row takes `before` instead. The carried
// secret is cleared because the edit replaces the value it stood for. If one field fails, those
// before it in the list have already been written.
Status NoteOwnEdits(db::Lease& lease, std::int64_t company_id, std::span<const std::string_view> fields,
                    std::string_view at, std::string_view before) {
  for (std::string_view f : fields) {
    // The UPDATE branch reads the row as it was: a value received from
    // elsewhere is what this edit saw; an own edit keeps what it had seen.
    QV_TRY(lease.Exec(
        "INSERT INTO company_field_changes (company_id, field, changed_at, seen_at, own) VALUES (?, ?, ?, ?, 1) "
        "ON CONFLICT(company_id, field) DO UPDATE SET seen_at = CASE WHEN own = 1 THEN seen_at ELSE changed_at END, "
        "changed_at = excluded.changed_at, own = 1, carried_secret = '', carried_seal = ''",
        company_id, f, at, before));
  }
  return base::Ok();
}

Result<std::string> LocalDevice(db::Lease& lease) {
  // Random once per database: every data folder is a device of its own.
  QV_TRY(lease.Exec("INSERT OR IGNORE INTO workspace_device (id, device) VALUES (1, LOWER(HEX(RANDOMBLOB(8))))"));
  // Read back rather than kept from the insert, because the insert is ignored once row 1 exists
  // and the stored identifier is the one that counts.
  QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT device FROM workspace_device WHERE id = 1"));
  QV_ASSIGN_OR_RETURN(bool row, st.Next());
  if (!row) return base::Fail(base::ErrorKind::kInternal, "identificador del equipo no disponible");
  return st.Text(0);
}

Result<RecordChanges> ReadRecordChanges(db::Lease& lease, std::string_view account, std::string_view ruc) {
  RecordChanges out;
  QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT record, record_key, changed_at, seen_at, device FROM "
                                           "workspace_record_changes WHERE account_username = ? AND ruc = ?",
                                           account, base::Trim(ruc)));
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool row, st.Next());
    if (!row) break;
    out[{st.Text(0), st.Text(1)}] = RecordChange{st.Text(2), st.Text(3), st.Text(4)};
  }
  return out;
}

// Keeps the device named in the entry, so a change made elsewhere stays attributed to its writer;
// NoteOwnRecordChange is the one that fills in this device.
Status WriteRecordChange(db::Lease& lease, std::string_view account, std::string_view ruc, std::string_view record,
                         std::string_view key, const RecordChange& c) {
  QV_TRY(lease.Exec(
      "INSERT INTO workspace_record_changes (account_username, ruc, record, record_key, changed_at, seen_at, device) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account_username, ruc, record, record_key) DO UPDATE SET "
      "changed_at = excluded.changed_at, seen_at = excluded.seen_at, device = excluded.device",
      account, base::Trim(ruc), record, key, c.ChangedAt, c.SeenAt, c.Device));
  return base::Ok();
}

// The stored device plays the part of the own flag in NoteOwnEdits. Over a row another device
// wrote at 10:00, an edit at 11:00 stores seen_at 10:00; a second edit at 12:00 finds this
// device's identifier and leaves 10:00. A row with an empty device counts as written elsewhere,
// and a first edit has seen nothing.
Status NoteOwnRecordChange(db::Lease& lease, std::string_view account, std::string_view ruc, std::string_view record,
                           std::string_view key, std::string_view at) {
  QV_ASSIGN_OR_RETURN(std::string device, LocalDevice(lease));
  // The UPDATE branch reads the row as it was: a value written elsewhere
  // is what this edit saw; an own edit keeps what it had seen.
  QV_TRY(lease.Exec(
      "INSERT INTO workspace_record_changes (account_username, ruc, record, record_key, changed_at, seen_at, device) "
      "VALUES (?, ?, ?, ?, ?, '', ?) ON CONFLICT(account_username, ruc, record, record_key) DO UPDATE SET "
      "seen_at = CASE WHEN device = excluded.device THEN seen_at ELSE changed_at END, "
      "changed_at = excluded.changed_at, device = excluded.device",
      account, base::Trim(ruc), record, key, at, device));
  return base::Ok();
}

Status NoteOwnCompanyRecordChange(db::Lease& lease, std::int64_t company_id, std::string_view record,
                                  std::string_view key, std::string_view at) {
  std::string account, ruc;
  {
    // NULL becomes 'admin' and the name is lower-cased, so that the key agrees with rows written
    // under a normalised account.
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT LOWER(COALESCE(account_username, 'admin')), ruc FROM companies "
                                             "WHERE id = ?",
                                             company_id));
    QV_ASSIGN_OR_RETURN(bool row, st.Next());
    // An unknown id is a success that records nothing, not an error.
    if (!row) return base::Ok();
    account = st.Text(0);
    ruc = st.Text(1);
  }
  return NoteOwnRecordChange(lease, account, ruc, record, key, at);
}

// A later call replaces the stored time without comparing the two, so the order of calls decides
// which deletion is remembered.
Status RecordDeletion(db::Lease& lease, std::string_view account, std::string_view ruc, std::string_view at) {
  QV_TRY(
      lease.Exec("INSERT INTO company_deletions (account_username, ruc, deleted_at) VALUES (?, ?, ?) "
                 "ON CONFLICT(account_username, ruc) DO UPDATE SET deleted_at = excluded.deleted_at",
                 account, base::Trim(ruc), at));
  return base::Ok();
}

// Also succeeds when there is no marker to remove.
Status ForgetDeletion(db::Lease& lease, std::string_view account, std::string_view ruc) {
  QV_TRY(lease.Exec("DELETE FROM company_deletions WHERE account_username = ? AND ruc = ?", account, base::Trim(ruc)));
  return base::Ok();
}

}  // namespace qv::company
