#pragma once
// When each field of a company last changed, so that workspace sync can
// merge two devices' edits field by field instead of keeping one whole row.
//
// Every field keeps the time its current value was written and the newest
// change of that field its writer had received before writing it ("seen").
// An incoming value newer than the local one replaces it; when the local
// value is this device's own edit and the incoming writer had not seen it,
// the two edits were made apart and the local one is reported as replaced.
// Rows live in company_field_changes (one per company and field); a company
// without rows counts every field as changed at its updated_at.
//
// Deletion markers (company_deletions) remember, per account and RUC, when a
// company was deleted here or on another device, so that a copy of it that
// is older than the deletion is not brought back by a merge.
//
// The records of a company that travel beside its fields (declaration
// marks, accounting years, module results and notes) keep the same facts in
// workspace_record_changes, one row per account, RUC, kind and key, with the
// device that wrote them; a record without a row counts as changed at its
// own stored time, by no device of the account.
//
// All functions run on the caller's lease (or transaction).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "db/db.h"

namespace qv::company {

struct SyncedField {
  std::string_view Key;     // bundle key
  std::string_view Column;  // companies column
  bool Secret = false;      // sealed in the table, never shown
  std::string_view Label;   // how the page names it
};

// The fields a bundle carries for a company, in bundle order.
std::span<const SyncedField> SyncedFields();
const SyncedField* FindSyncedField(std::string_view key);

struct FieldChange {
  std::string ChangedAt;  // UTC RFC 3339 with fractional seconds
  std::string SeenAt;     // empty: the writer had received none
  bool Own = false;       // written on this device, not taken from a bundle
  // Secrets only: the sealed text of a bundle this device could not open,
  // kept so that a push does not replace it with nothing, and the seal it
  // was made under ("salt|opslimit|memlimit").
  std::string Carried;
  std::string CarriedSeal;
};

using FieldChanges = std::map<std::string, FieldChange, std::less<>>;

// The time stamp written for a change made now.
std::string FieldChangeTime(base::Clock& clock);
// a is later than b; an unreadable or empty time is the earliest of all.
bool LaterChange(std::string_view a, std::string_view b);

base::Result<FieldChanges> ReadFieldChanges(db::Lease& lease, std::int64_t company_id);
base::Status WriteFieldChange(db::Lease& lease, std::int64_t company_id, std::string_view field,
                              const FieldChange& change);
// Records edits made on this device at `at`. A field whose current value
// is not this device's own edit passes its own time on as what was seen;
// one that is keeps what it had seen. `before` is the time of fields that
// have no row yet (the company's updated_at before this edit).
base::Status NoteOwnEdits(db::Lease& lease, std::int64_t company_id, std::span<const std::string_view> fields,
                          std::string_view at, std::string_view before);

// Kinds of record in workspace_record_changes; the key is the period
// (declarations), the year (accounting years) or "period|module" (module
// results).
inline constexpr std::string_view kDeclarationRecord = "declaracion";
inline constexpr std::string_view kYearRecord = "ejercicio";
inline constexpr std::string_view kSnapshotRecord = "resultado";

struct RecordChange {
  std::string ChangedAt;  // UTC RFC 3339 with fractional seconds
  std::string SeenAt;     // the newest change of the record its writer had received
  std::string Device;     // the writing device's identifier; empty: unknown
};

// This database's device identifier, made on first use.
base::Result<std::string> LocalDevice(db::Lease& lease);
// The account's record changes of one company, by kind and key.
using RecordChanges = std::map<std::pair<std::string, std::string>, RecordChange, std::less<>>;
base::Result<RecordChanges> ReadRecordChanges(db::Lease& lease, std::string_view account, std::string_view ruc);
base::Status WriteRecordChange(db::Lease& lease, std::string_view account, std::string_view ruc,
                               std::string_view record, std::string_view key, const RecordChange& change);
// An edit of the record made on this device at `at`: what the record held
// before, when another device wrote it, is what this edit saw.
base::Status NoteOwnRecordChange(db::Lease& lease, std::string_view account, std::string_view ruc,
                                 std::string_view record, std::string_view key, std::string_view at);
// The same for a record of the company with this id (any account's).
base::Status NoteOwnCompanyRecordChange(db::Lease& lease, std::int64_t company_id, std::string_view record,
                                        std::string_view key, std::string_view at);

// Deletion markers, per normalised account and RUC.
base::Status RecordDeletion(db::Lease& lease, std::string_view account, std::string_view ruc, std::string_view at);
base::Status ForgetDeletion(db::Lease& lease, std::string_view account, std::string_view ruc);

}  // namespace qv::company
