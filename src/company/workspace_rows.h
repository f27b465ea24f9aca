#pragma once
// Row helpers shared by the workspace store and its merge: the stored forms
// of times, periods, snapshot and view keys, and the upserts of snapshot and
// view rows. Internal to the company module.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text_pieces.h"
#include "base/timeutil.h"
#include "company/field_changes.h"
#include "company/workspace_snapshots.h"
#include "db/db.h"

namespace qv::company::rows {

inline constexpr const char* kAccountMatch = "LOWER(COALESCE(account_username, 'admin')) = ?";
inline constexpr const char* kSnapshotColumns =
    "SELECT account_username, ruc, period, module_key, payload_json, source_device, updated_at "
    "FROM workspace_module_snapshots ";

// Now in UTC, whole seconds (the stored form of updated_at).
std::string NowUTC(base::Clock& clock);
// A time as written in a row or a bundle; none when blank or unreadable.
std::optional<base::SysTime> ParseTime(std::string_view text);
// The incoming time in the stored form (UTC, whole seconds), or now.
std::string StoredTime(std::string_view incoming, base::Clock& clock);
bool ValidYear(int y);
// JSON text of a stored column as a value; text that does not parse (a
// damaged row) is shown as null rather than breaking the whole answer.
base::Json Embedded(const std::string& text);
// A seal in one text, as kept beside a carried secret.
std::string SealId(const BundleSeal& seal);

struct SnapshotKey {
  std::string account, ruc, period, module;
};
SnapshotKey MakeSnapshotKey(base::Clock& clock, std::string_view account, std::string_view ruc, std::string_view period,
                            std::string_view module_key);
// The record key of a snapshot in workspace_record_changes.
std::string SnapshotRecordKey(const SnapshotKey& k);
WorkspaceSnapshot ReadSnapshot(db::Stmt& st);
// Writes the snapshot row and its change: an edit made on this device at
// change.ChangedAt when own, else the change it came with.
base::Status UpsertSnapshot(db::Database& d, const base::Context& ctx, const SnapshotKey& k,
                            const base::TextPieces& payload, std::string_view device, std::string_view updated_at,
                            const RecordChange& change, bool own);

struct ViewKey {
  std::string account, module, id;
};
base::Status UpsertView(db::Database& d, const base::Context& ctx, const ViewKey& k, std::string_view name,
                        std::string_view type, std::string_view config, std::string_view updated_at);
// Normalises a view's fields; false when module key or id is missing.
bool ViewFields(std::string_view account, std::string_view module_key, std::string_view view_id,
                std::string_view view_name, std::string_view view_type, const base::Json* config, ViewKey& k,
                std::string& name, std::string& type, std::string& cfg);

}  // namespace qv::company::rows
