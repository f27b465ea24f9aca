#pragma once
// The rules by which a pulled workspace bundle meets this device's records,
// in one place; WorkspaceStore::ImportAccountWorkspace applies them.
//
// Every record that travels (a company's fields, its accounting years,
// declaration marks, module results and notes, the account's views, and the
// deletion markers) carries when it last changed; marks, years and results
// also which device wrote them and the newest change of the record their
// writer had received (field_changes.h).
//
// - A record takes the later change; equal times go to the larger device
//   identifier, so that every device decides alike. A record without a time
//   never replaces one that exists; empty values never erase.
// - A note or declaration mark written on this device that a later change
//   replaces, when that change's writer had not received it, is reported
//   with the value it had (company fields: FieldReplacement).
// - A deletion removes a company only when none of its records changed
//   after it, here or in the bundle; otherwise the company is kept with
//   every record, its marker dropped, and the person told why. A deletion
//   that the caller says must wait is not applied and its marker stays.
// - The whole merge is one transaction that reads what it compares: a
//   change committed here while a sync runs is either seen by the merge or
//   comes after it, never undone by it.

#include <string>
#include <string_view>

#include "company/field_changes.h"

namespace qv::company {

// a changed after b: by time, then by device on equal times. A change
// without a readable time is older than any other.
bool LaterRecordChange(const RecordChange& a, const RecordChange& b);

enum class RecordVerdict {
  kKeepLocal,
  kTakeIncoming,
  // The incoming change replaces an edit of this device that its writer
  // had not received: reported.
  kTakeIncomingReplacingOwn,
};
// One record present on both sides (local null: only in the bundle).
// this_device is the local device's identifier; same_value says whether
// both sides hold the same value.
RecordVerdict JudgeRecord(const RecordChange* local, const RecordChange& incoming, std::string_view this_device,
                          bool same_value);

enum class DeletionVerdict {
  kKeep,    // a record changed after the deletion: the company stays
  kRemove,  // nothing changed since: the company goes
  kWait,    // it would go, but its deletion must wait
};
// newest_change: the latest change of any of the company's records on
// either side.
DeletionVerdict JudgeDeletion(std::string_view deleted_at, std::string_view newest_change, bool must_wait);

}  // namespace qv::company
