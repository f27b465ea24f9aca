#include "company/workspace_merge.h"

#include <sodium.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/calendar.h"
#include "base/period.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "company/account.h"
#include "company/declaration.h"
#include "company/field_changes.h"
#include "company/fields.h"
#include "company/store.h"
#include "company/workspace_rows.h"
#include "company/workspace_snapshots.h"

namespace qv::company {

using namespace rows;
using base::Fail;
using base::Json;
using base::Result;
using base::Status;

// ---------------------------------------------------------------------------
// Rules

bool LaterRecordChange(const RecordChange& a, const RecordChange& b) {
  auto ta = ParseTime(a.ChangedAt);
  if (!ta) return false;
  auto tb = ParseTime(b.ChangedAt);
  if (!tb) return true;
  if (*ta != *tb) return *ta > *tb;
  return a.Device > b.Device;
}

RecordVerdict JudgeRecord(const RecordChange* local, const RecordChange& incoming, std::string_view this_device,
                          bool same_value) {
  if (local == nullptr) return RecordVerdict::kTakeIncoming;
  if (!LaterRecordChange(incoming, *local)) return RecordVerdict::kKeepLocal;
  // This device's own edit, which the other writer had not received: the
  // two edits were made apart and the person loses one of them.
  const bool own = !this_device.empty() && local->Device == this_device;
  if (own && !same_value && LaterChange(local->ChangedAt, incoming.SeenAt)) {
    return RecordVerdict::kTakeIncomingReplacingOwn;
  }
  return RecordVerdict::kTakeIncoming;
}

DeletionVerdict JudgeDeletion(std::string_view deleted_at, std::string_view newest_change, bool must_wait) {
  if (LaterChange(newest_change, deleted_at)) return DeletionVerdict::kKeep;
  return must_wait ? DeletionVerdict::kWait : DeletionVerdict::kRemove;
}

// ---------------------------------------------------------------------------
// Merge

namespace {

// The module whose results are the person's notes on a company and period.
constexpr std::string_view kNotesModule = "CORLIX_COMPANY_NOTES";
constexpr std::string_view kRemovedReason =
    "Se eliminó en otro equipo de la cuenta y no tenía trabajo posterior a la eliminación en este equipo.";
constexpr std::string_view kDeferredReason =
    "Se eliminó en otro equipo de la cuenta; se quitará de este equipo cuando termine o se cancele la descarga en "
    "curso.";

// A deletion marker as the merge holds it.
struct Marker {
  std::string At;
  bool FromBundle = false;  // the bundle's marker is the later one
};

// A change of one of a company's records: when, and what to call it.
struct Work {
  std::string At;
  std::string What;
  bool Here = false;  // made on this device's copy
};

// What every step of one import reads, and its tally.
struct ImportRun {
  const base::Context& ctx;
  Store& store;
  db::Database& d;
  db::Tx& Tx;  // the merge's one transaction
  base::Clock& clock;
  const secrets::Protector& protector;
  std::string acct;
  std::string start;  // the creation time of a pulled company that carries none
  const BundleKey* key;
  bool canOpen;                                                 // key opens the bundle's seal
  bool hasSelected;                                             // the account has a selected company: one at most
  std::string sealId;                                           // the bundle's seal, kept beside a carried secret
  std::string Device;                                           // this device
  std::map<std::string, Marker, std::less<>> deleted;           // RUC -> the deletion that stands or waits
  std::map<std::string, std::vector<Work>, std::less<>> Works;  // RUC -> the bundle's changes of its records
  std::function<bool(std::string_view)> MustWait;
  ImportReport rep;
};

bool accountHasSelection(const ImportRun& in) {
  bool hasSelected = false;
  if (auto lease = in.d.Acquire(in.ctx)) {
    if (auto st = lease->Query(
            std::string("SELECT 1 FROM companies WHERE is_selected = 1 AND ") + kAccountMatch + " LIMIT 1", in.acct)) {
      auto row = st->Next();
      hasSelected = row && *row;
    }
  }
  return hasSelected;
}

// The account's company with this RUC: its id (0: none) and updated_at.
std::pair<std::int64_t, std::string> localCompany(const ImportRun& in, const std::string& ruc) {
  std::int64_t id = 0;
  std::string localUpdated;
  if (auto lease = in.d.Acquire(in.ctx)) {
    if (auto st = lease->Query(std::string("SELECT id, COALESCE(updated_at, '') FROM companies WHERE ruc = ? AND ") +
                                   kAccountMatch + " ORDER BY id LIMIT 1",
                               ruc, in.acct)) {
      auto row = st->Next();
      if (row && *row) {
        id = st->Int(0);
        localUpdated = st->Text(1);
      }
    }
  }
  return {id, localUpdated};
}

// The account's company as stored, by field key (secrets as sealed here).
struct LocalCompany {
  std::int64_t id = 0;
  std::string updatedAt;
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, secrets::Bytes, std::less<>> sealed;
  FieldChanges changes;
};

std::optional<LocalCompany> readLocal(const ImportRun& in, const std::string& ruc) {
  auto lease = in.d.Acquire(in.ctx);
  if (!lease) return std::nullopt;
  LocalCompany lo;
  {
    // As stored: a NULL is no value, which any incoming value replaces.
    static const std::string sql = "SELECT id, COALESCE(updated_at, ''), " + CompanyColumns(Nulls::kEmpty) +
                                   " FROM companies WHERE ruc = ? AND " + kAccountMatch + " ORDER BY id LIMIT 1";
    auto st = lease->Query(sql, ruc, in.acct);
    if (!st) return std::nullopt;
    auto row = st->Next();
    if (!row || !*row) return std::nullopt;
    lo.id = st->Int(0);
    lo.updatedAt = st->Text(1);
    CompanyProfile stored;
    SealedFields sealed;
    ReadCompanyFields(*st, 2, stored, sealed);
    for (const SyncedField& f : SyncedFields()) {
      if (f.Secret) {
        lo.sealed[std::string(f.Key)] = sealed[f.Key].value_or(secrets::Bytes{});
      } else {
        lo.values[std::string(f.Key)] = FieldText(stored, *FindCompanyField(f.Key));
      }
    }
  }
  if (auto changes = ReadFieldChanges(*lease, lo.id)) lo.changes = std::move(*changes);
  return lo;
}

// A record's value of a field; secrets as the bundle's sealed text.
std::string recordValue(const CloudCompanyRecord& rec, std::string_view key) {
  const CompanyField* f = FindCompanyField(key);
  return f != nullptr ? FieldText(rec, *f) : std::string();
}

// When the record's field was written; without a time of its own, with
// the record.
CloudFieldChange recordChange(const CloudCompanyRecord& rec, std::string_view key) {
  auto it = rec.FieldChanges.find(key);
  if (it != rec.FieldChanges.end() && ParseTime(it->second.ChangedAt)) return it->second;
  return CloudFieldChange{base::Trim(rec.UpdatedAt), ""};
}

// The record's newest change of any field.
std::string recordTime(const CloudCompanyRecord& rec) {
  std::string newest = base::Trim(rec.UpdatedAt);
  for (const auto& [key, change] : rec.FieldChanges) {
    if (LaterChange(change.ChangedAt, newest)) newest = change.ChangedAt;
  }
  return newest;
}

std::string unreadableReason(const ImportRun& in) {
  if (in.key == nullptr) {
    return "este equipo no tiene la llave de la cuenta; inicie sesión de nuevo con la contraseña de la cuenta";
  }
  // This device's sign-in refuses that other password: the way out is to
  // type them again here.
  return "se protegieron con otra contraseña de la cuenta; vuelva a ingresarlas en este equipo";
}

// The bundle's secret in clear text; nullopt when this device cannot open it.
std::optional<std::string> openSecret(const ImportRun& in, const std::string& ruc, std::string_view field,
                                      const std::string& sealed) {
  if (!in.canOpen || sealed.empty()) return std::nullopt;
  auto plain = in.key->OpenSecret(ruc, field, sealed);
  if (!plain || base::TrimSpace(*plain).empty()) return std::nullopt;
  return std::move(*plain);
}

struct Wiped {
  std::string text;
  ~Wiped() { sodium_memzero(text.data(), text.size()); }
};

void recordReplacement(ImportRun& in, db::Lease& lease, FieldReplacement r) {
  r.ReplacedAt = NowUTC(in.clock);
  if (!lease.Exec("INSERT INTO company_sync_replacements (account_username, ruc, business_name, field, "
                  "replaced_value, value, replaced_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  in.acct, r.RUC, r.BusinessName, r.Field, r.ReplacedValue, r.Value, r.ReplacedAt)) {
    ++in.rep.skipped;
  }
  in.rep.replaced.push_back(std::move(r));
}

// A company the account does not have yet; its id, 0 when it was skipped.
std::int64_t insertCompany(ImportRun& in, const CloudCompanyRecord& rec, const std::string& ruc) {
  Wiped sol{openSecret(in, ruc, "clave_sol", rec.SOLPassword).value_or("")};
  Wiped secret{openSecret(in, ruc, "client_secret", rec.ClientSecret).value_or("")};
  Wiped cpe{openSecret(in, ruc, "cpe_client_secret", rec.CpeClientSecret).value_or("")};
  auto solSealed = in.protector.Encrypt(sol.text);
  auto secretSealed = in.protector.Encrypt(secret.text);
  if (!solSealed || !secretSealed) {
    ++in.rep.skipped;
    return 0;
  }
  auto cpeSealed = in.protector.Encrypt(cpe.text);
  const secrets::Bytes cpeBytes = cpeSealed ? *cpeSealed : secrets::Bytes{};
  const std::string created = ParseTime(rec.UpdatedAt) ? base::Trim(rec.UpdatedAt) : in.start;
  // One selected company per account: a pulled company does not take the
  // selection from the one chosen here.
  const bool selected = rec.Selected && !in.hasSelected;
  auto lease = in.d.Acquire(in.ctx);
  if (!lease) {
    ++in.rep.skipped;
    return 0;
  }
  CompanyProfile row = rec;
  row.RUC = ruc;
  row.Selected = selected;
  const SealedFields sealed{
      {"clave_sol", *solSealed}, {"client_secret", *secretSealed}, {"cpe_client_secret", cpeBytes}};
  auto n = InsertCompanyRow(*lease, in.acct, row, sealed, created, created);
  if (!n) {
    ++in.rep.skipped;
    return 0;
  }
  const std::int64_t id = lease->LastInsertRowId();
  in.hasSelected = in.hasSelected || selected;
  ++in.rep.companiesInserted;
  if (!sol.text.empty()) ++in.rep.secretsApplied;
  if (!secret.text.empty()) ++in.rep.secretsApplied;
  if (!cpe.text.empty() && cpeSealed) ++in.rep.secretsApplied;

  bool unreadable = false;
  for (const auto& f : SyncedFields()) {
    const CloudFieldChange change = recordChange(rec, f.Key);
    FieldChange row{change.ChangedAt, change.SeenAt, false, "", ""};
    if (f.Secret) {
      const std::string sealedIn = recordValue(rec, f.Key);
      const bool opened = (f.Key == "clave_sol"       ? !sol.text.empty()
                           : f.Key == "client_secret" ? !secret.text.empty()
                                                      : !cpe.text.empty());
      if (!sealedIn.empty() && !opened) {
        unreadable = true;
        row.Carried = sealedIn;
        row.CarriedSeal = in.sealId;
      }
    }
    if (row.ChangedAt.empty() && row.Carried.empty()) continue;
    if (!WriteFieldChange(*lease, id, f.Key, row)) ++in.rep.skipped;
  }
  if (unreadable) in.rep.unreadable.push_back(UnreadableCredentials{ruc, rec.BusinessName, unreadableReason(in)});
  return id;
}

// The account's company merged field by field with a bundle record: each
// field takes the later change; empty values never erase; a secret only
// when this device opens it.
void mergeCompany(ImportRun& in, LocalCompany& lo, const CloudCompanyRecord& rec, const std::string& ruc) {
  auto lease = in.d.Acquire(in.ctx);
  if (!lease) {
    ++in.rep.skipped;
    return;
  }
  bool taken = false, unreadable = false;
  std::vector<FieldReplacement> replaced;
  for (const auto& f : SyncedFields()) {
    const CloudFieldChange inc = recordChange(rec, f.Key);
    FieldChange local{lo.updatedAt, "", false, "", ""};
    if (auto it = lo.changes.find(f.Key); it != lo.changes.end()) local = it->second;
    const bool newer = LaterChange(inc.ChangedAt, local.ChangedAt);
    // This device's own edit, which the other writer had not received: the
    // two edits were made apart.
    const bool apart = local.Own && LaterChange(local.ChangedAt, inc.SeenAt);
    const FieldChange incoming{inc.ChangedAt, inc.SeenAt, false, "", ""};
    // Column names come from the fixed field table, never from input.
    const std::string update = "UPDATE companies SET " + std::string(f.Column) + " = ? WHERE id = ?";

    if (!f.Secret) {
      const std::string value = recordValue(rec, f.Key);
      if (value.empty() || !newer) continue;
      const std::string old = lo.values[std::string(f.Key)];
      if (value != old) {
        auto n = f.Key == "ejercicio" ? lease->Exec(update, rec.Ejercicio, lo.id) : lease->Exec(update, value, lo.id);
        if (!n) {
          ++in.rep.skipped;
          continue;
        }
        if (apart)
          replaced.push_back(FieldReplacement{ruc, "", std::string(f.Key), std::string(f.Label), old, value, ""});
        lo.values[std::string(f.Key)] = value;
        taken = true;
      }
      if (!WriteFieldChange(*lease, lo.id, f.Key, incoming)) ++in.rep.skipped;
      continue;
    }

    const std::string sealedIn = recordValue(rec, f.Key);
    if (sealedIn.empty()) continue;
    Wiped localPlain;
    if (const auto& stored = lo.sealed[std::string(f.Key)]; !stored.empty()) {
      if (auto plain = in.protector.Decrypt(stored)) localPlain.text = std::move(*plain);
    }
    const bool present = !base::TrimSpace(localPlain.text).empty();
    if (!newer && present) continue;
    auto opened = openSecret(in, ruc, f.Key, sealedIn);
    if (!opened) {
      unreadable = true;
      // Kept sealed as it came, so this device's push carries it on.
      if (!present) {
        FieldChange carried = newer ? incoming : local;
        carried.Own = false;
        carried.Carried = sealedIn;
        carried.CarriedSeal = in.sealId;
        if (!WriteFieldChange(*lease, lo.id, f.Key, carried)) ++in.rep.skipped;
      }
      continue;
    }
    Wiped plain{std::move(*opened)};
    if (plain.text != localPlain.text) {
      auto sealedHere = in.protector.Encrypt(plain.text);
      if (!sealedHere || !lease->Exec(update, *sealedHere, lo.id)) {
        ++in.rep.skipped;
        continue;
      }
      ++in.rep.secretsApplied;
      if (present && apart)
        replaced.push_back(FieldReplacement{ruc, "", std::string(f.Key), std::string(f.Label), "", "", ""});
      taken = true;
    }
    if (newer || !local.Carried.empty()) {
      if (!WriteFieldChange(*lease, lo.id, f.Key, newer ? incoming : FieldChange{local.ChangedAt, local.SeenAt}))
        ++in.rep.skipped;
    }
  }
  if (LaterChange(rec.UpdatedAt, lo.updatedAt)) {
    if (!lease->Exec("UPDATE companies SET updated_at = ? WHERE id = ?", base::Trim(rec.UpdatedAt), lo.id))
      ++in.rep.skipped;
  }
  if (taken) {
    ++in.rep.companiesUpdated;
  } else {
    ++in.rep.companiesKeptLocal;
  }
  const std::string& name = lo.values["razon_social"];
  for (auto& r : replaced) {
    r.BusinessName = name;
    recordReplacement(in, *lease, std::move(r));
  }
  if (unreadable) in.rep.unreadable.push_back(UnreadableCredentials{ruc, name, unreadableReason(in)});
}

std::string resultName(std::string_view module, std::string_view period) {
  if (module == kNotesModule) return "nota " + std::string(period);
  return "resultado " + std::string(module) + " " + std::string(period);
}

// The text a note or mark is reported with: the note's words, the mark's
// status.
std::string noteText(const std::string& payload) {
  auto j = base::ParseJSON(payload);
  if (j && j->is_object()) {
    if (auto it = j->find("notes"); it != j->end() && it->is_string()) return it->get<std::string>();
  }
  return payload;
}

void recordRecordReplacement(ImportRun& in, RecordReplacement r) {
  r.ReplacedAt = NowUTC(in.clock);
  if (!in.Tx.Exec("INSERT INTO company_sync_replacements (account_username, ruc, business_name, field, record, "
                  "period, replaced_value, value, replaced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  in.acct, r.RUC, r.BusinessName, r.Record, r.Record, r.Period, r.ReplacedValue, r.Value,
                  r.ReplacedAt)) {
    ++in.rep.skipped;
  }
  in.rep.recordsReplaced.push_back(std::move(r));
}

std::optional<RecordChange> readRecordChange(ImportRun& in, std::string_view ruc, std::string_view record,
                                             std::string_view key) {
  auto st = in.Tx.Query(
      "SELECT changed_at, seen_at, device FROM workspace_record_changes WHERE account_username = ? "
      "AND ruc = ? AND record = ? AND record_key = ?",
      in.acct, ruc, record, key);
  if (!st) return std::nullopt;
  auto row = st->Next();
  if (!row || !*row) return std::nullopt;
  return RecordChange{st->Text(0), st->Text(1), st->Text(2)};
}

void writeRecordChange(ImportRun& in, std::string_view ruc, std::string_view record, std::string_view key,
                       const RecordChange& change) {
  if (!WriteRecordChange(in.Tx.lease(), in.acct, ruc, record, key, change)) ++in.rep.skipped;
}

// A bundle record's change: its own time, else its stored time.
RecordChange incomingChange(const std::string& changed, const std::string& updated, const std::string& seen,
                            const std::string& device) {
  return RecordChange{base::Trim(changed.empty() ? updated : changed), seen, device};
}

// ---- deletions ----

// This device's markers and the bundle's, the later per RUC. A marker is
// never dropped for its age: a device away for any time may still hold the
// company, and would bring it back unannounced. One whose time cannot be
// read compares with nothing and goes.
void readMarkers(ImportRun& in, const std::vector<CloudDeletionRecord>& list) {
  std::vector<std::string> expired;
  if (auto st = in.Tx.Query("SELECT ruc, deleted_at FROM company_deletions WHERE account_username = ?", in.acct)) {
    for (;;) {
      auto row = st->Next();
      if (!row || !*row) break;
      auto at = ParseTime(st->Text(1));
      if (!at) {
        expired.push_back(st->Text(0));
      } else {
        in.deleted[st->Text(0)] = Marker{st->Text(1), false};
      }
    }
  }
  for (const auto& ruc : expired) (void)ForgetDeletion(in.Tx.lease(), in.acct, ruc);
  for (const auto& d : list) {
    const auto parsed = base::Ruc::Parse(d.RUC);
    const auto at = ParseTime(d.DeletedAt);
    if (!parsed || !at) {
      ++in.rep.skipped;
      continue;
    }
    const std::string& ruc = parsed->str();
    const std::string when = base::FormatRFC3339Nano(*at, base::Zone::kUTC);
    auto known = in.deleted.find(ruc);
    if (known != in.deleted.end() && !LaterChange(when, known->second.At)) continue;
    if (!RecordDeletion(in.Tx.lease(), in.acct, ruc, when)) {
      ++in.rep.skipped;
      continue;
    }
    in.deleted[ruc] = Marker{when, true};
  }
}

// The bundle's record changes, by company.
void collectIncomingWork(ImportRun& in, const AccountWorkspaceBundle& b) {
  for (const auto& rec : b.Companies) {
    const auto parsed = base::Ruc::Parse(rec.RUC);
    if (!parsed) continue;
    auto& list = in.Works[parsed->str()];
    list.push_back(Work{recordTime(rec), "datos de la empresa"});
    for (const auto& e : rec.Exercises) list.push_back(Work{e.ChangedAt, "ejercicio " + std::to_string(e.Ejercicio)});
    for (const auto& d : rec.Declarations) {
      list.push_back(Work{incomingChange(d.ChangedAt, d.UpdatedAt, "", "").ChangedAt,
                          "declaración " + base::NormalizePeriod(d.Period)});
    }
  }
  for (const auto& s : b.Snapshots) {
    const auto parsed = base::Ruc::Parse(s.RUC);
    if (!parsed) continue;
    in.Works[parsed->str()].push_back(
        Work{incomingChange(s.ChangedAt, s.UpdatedAt, "", "").ChangedAt,
             resultName(base::ToUpperASCII(base::TrimSpace(s.ModuleKey)), base::NormalizePeriod(s.Period))});
  }
}

// This device's changes of the company's records: its fields, and every
// year, mark, result and note of it.
std::vector<Work> localWork(ImportRun& in, const LocalCompany& lo, const std::string& ruc) {
  std::vector<Work> out;
  const std::string company = "datos de la empresa";
  out.push_back(Work{lo.updatedAt, company, true});
  for (const auto& [field, change] : lo.changes) out.push_back(Work{change.ChangedAt, company, true});
  if (auto changes = ReadRecordChanges(in.Tx.lease(), in.acct, ruc)) {
    for (const auto& [kind, change] : *changes) {
      const auto& [record, key] = kind;
      std::string what;
      if (record == kDeclarationRecord) {
        what = "declaración " + key;
      } else if (record == kYearRecord) {
        what = "ejercicio " + key;
      } else {
        const auto bar = key.find('|');
        what = bar == std::string::npos ? "resultado " + key : resultName(key.substr(bar + 1), key.substr(0, bar));
      }
      out.push_back(Work{change.ChangedAt, std::move(what), true});
    }
  }
  // Rows written before records had change times count with their own.
  if (auto st = in.Tx.Query("SELECT period, updated_at FROM company_period_declarations WHERE company_id = ?", lo.id)) {
    for (;;) {
      auto row = st->Next();
      if (!row || !*row) break;
      out.push_back(Work{st->Text(1), "declaración " + st->Text(0), true});
    }
  }
  if (auto st = in.Tx.Query("SELECT period, module_key, updated_at FROM workspace_module_snapshots WHERE "
                            "LOWER(account_username) = ? AND ruc = ?",
                            in.acct, ruc)) {
    for (;;) {
      auto row = st->Next();
      if (!row || !*row) break;
      out.push_back(Work{st->Text(2), resultName(st->Text(1), st->Text(0)), true});
    }
  }
  return out;
}

// The changes made after the deletion, named once each, and the newest.
struct LaterWork {
  std::string Newest;
  std::vector<std::string> Names;
  bool Here = false;
};
LaterWork laterThan(const std::vector<Work>& works, const std::string& deletedAt) {
  LaterWork out;
  for (const auto& w : works) {
    if (LaterChange(w.At, out.Newest)) out.Newest = w.At;
    if (!LaterChange(w.At, deletedAt)) continue;
    if (w.Here) out.Here = true;
    if (std::find(out.Names.begin(), out.Names.end(), w.What) == out.Names.end()) out.Names.push_back(w.What);
  }
  return out;
}

std::string restoredReason(const Marker& m, const LaterWork& later) {
  std::string where = later.Here ? "en este equipo " : (m.FromBundle ? "" : "en otro equipo de la cuenta ");
  std::string names;
  for (std::size_t i = 0; i < later.Names.size() && i < 4; ++i) names += (i == 0 ? "" : ", ") + later.Names[i];
  if (later.Names.size() > 4) names += "…";
  return std::string(m.FromBundle ? "Se eliminó en otro equipo de la cuenta" : "Se eliminó en este equipo") +
         ", pero " + where + "se registró trabajo posterior a la eliminación (" + names +
         "); se conservó con todos sus datos.";
}

// The company stays against its deletion: the marker goes, and the person
// is told when the company was here or was deleted here.
void keepAgainstDeletion(ImportRun& in, const std::string& ruc, const std::string& name, const Marker& m,
                         const LaterWork& later, bool wasHere) {
  if (!ForgetDeletion(in.Tx.lease(), in.acct, ruc)) ++in.rep.skipped;
  if (wasHere || !m.FromBundle) in.rep.restored.push_back(CompanyOutcome{ruc, name, restoredReason(m, later)});
  in.deleted.erase(ruc);
}

// The deletions still standing against companies of this device: each
// removes its company unless a record of it changed after the deletion or
// the caller says it must wait.
void applyDeletions(ImportRun& in) {
  std::vector<std::pair<std::string, Marker>> standing(in.deleted.begin(), in.deleted.end());
  for (const auto& [ruc, m] : standing) {
    auto lo = readLocal(in, ruc);
    if (!lo) continue;
    const std::string name = lo->values["razon_social"];
    const LaterWork later = laterThan(localWork(in, *lo, ruc), m.At);
    const bool wait = in.MustWait && in.MustWait(ruc);
    switch (JudgeDeletion(m.At, later.Newest, wait)) {
      case DeletionVerdict::kKeep:
        keepAgainstDeletion(in, ruc, name, m, later, true);
        break;
      case DeletionVerdict::kWait:
        in.rep.deletionsDeferred.push_back(CompanyOutcome{ruc, name, std::string(kDeferredReason)});
        break;
      case DeletionVerdict::kRemove: {
        auto purged = in.store.PurgeCompanyTx(in.ctx, in.Tx, in.acct, lo->id);
        if (purged && *purged) {
          ++in.rep.companiesDeleted;
          in.rep.removed.push_back(CompanyOutcome{ruc, name, std::string(kRemovedReason)});
        } else {
          ++in.rep.skipped;
        }
        break;
      }
    }
  }
}

// ---- records of a company ----

void mergeYear(ImportRun& in, std::int64_t id, const std::string& ruc, int year, const std::string& plan,
               const std::string& createdAt, const RecordChange& incoming) {
  if (!ValidYear(year)) {
    ++in.rep.skipped;
    return;
  }
  const std::string key = std::to_string(year);
  bool exists = false;
  if (auto st = in.Tx.Query("SELECT 1 FROM company_exercises WHERE company_id = ? AND ejercicio = ?", id, year)) {
    auto row = st->Next();
    exists = row && *row;
  }
  // A year whose change here is known and not older keeps its chart; one
  // without a known change takes the bundle's, as it always did.
  const auto local = readRecordChange(in, ruc, kYearRecord, key);
  if (exists && local && JudgeRecord(&*local, incoming, in.Device, false) == RecordVerdict::kKeepLocal) return;
  std::string pl = base::Trim(plan);
  if (pl.empty()) pl = year < 2026 ? "PCGE_2019" : std::string(kDefaultPlanContable);
  auto n = in.Tx.Exec(
      "INSERT INTO company_exercises (company_id, ejercicio, plan_contable, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(company_id, ejercicio) DO UPDATE SET plan_contable = excluded.plan_contable",
      id, year, pl, StoredTime(createdAt, in.clock));
  if (!n) {
    ++in.rep.skipped;
    return;
  }
  if (ParseTime(incoming.ChangedAt)) writeRecordChange(in, ruc, kYearRecord, key, incoming);
}

// The company's declaration marks, each taking the later change.
void mergeDeclarations(ImportRun& in, std::int64_t id, const std::string& ruc, const std::string& name,
                       const CloudCompanyRecord& rec) {
  for (const auto& dec : rec.Declarations) {
    const std::string period = base::NormalizePeriod(dec.Period);
    if (!base::ValidPeriod(period)) {
      ++in.rep.skipped;
      continue;
    }
    std::optional<std::string> localStatus, localUpdated;
    if (auto st = in.Tx.Query(
            "SELECT status, updated_at FROM company_period_declarations WHERE company_id = ? AND period = ?", id,
            period)) {
      auto row = st->Next();
      if (row && *row) {
        localStatus = st->Text(0);
        localUpdated = st->Text(1);
      }
    }
    std::string status = base::ToUpperASCII(base::TrimSpace(dec.Status));
    if (status != kPresentado) status = std::string(kPendiente);
    const RecordChange incoming = incomingChange(dec.ChangedAt, dec.UpdatedAt, dec.SeenAt, dec.Device);
    std::optional<RecordChange> local;
    if (localStatus)
      local = readRecordChange(in, ruc, kDeclarationRecord, period).value_or(RecordChange{*localUpdated});
    const RecordVerdict verdict =
        JudgeRecord(local ? &*local : nullptr, incoming, in.Device, localStatus && *localStatus == status);
    if (verdict == RecordVerdict::kKeepLocal) continue;
    const std::string source = base::TrimSpace(dec.Source).empty() ? std::string("MANUAL") : dec.Source;
    auto n = in.Tx.Exec(
        "INSERT INTO company_period_declarations (company_id, period, status, source, detail, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(company_id, period) DO UPDATE SET status = excluded.status, "
        "source = excluded.source, detail = excluded.detail, updated_at = excluded.updated_at",
        id, period, status, source, base::Trim(dec.Detail), StoredTime(dec.UpdatedAt, in.clock));
    if (!n) {
      ++in.rep.skipped;
      continue;
    }
    RecordChange written = incoming;
    if (!ParseTime(written.ChangedAt)) written.ChangedAt = FieldChangeTime(in.clock);
    writeRecordChange(in, ruc, kDeclarationRecord, period, written);
    if (verdict == RecordVerdict::kTakeIncomingReplacingOwn) {
      recordRecordReplacement(in, RecordReplacement{ruc, name, "declaracion", period, *localStatus, status, ""});
    }
  }
}

// One bundle company: matched by RUC, held against its deletion, inserted
// or merged, then its accounting years and declaration marks.
void importCompany(ImportRun& in, const CloudCompanyRecord& rec) {
  // A record that names no company takes its years and declarations along.
  const auto parsed = base::Ruc::Parse(rec.RUC);
  if (!parsed) {
    ++in.rep.skipped;
    return;
  }
  const std::string& ruc = parsed->str();
  auto lo = readLocal(in, ruc);
  if (auto m = in.deleted.find(ruc); m != in.deleted.end()) {
    std::vector<Work> works = in.Works[ruc];
    if (lo) {
      auto here = localWork(in, *lo, ruc);
      works.insert(works.end(), here.begin(), here.end());
    }
    const LaterWork later = laterThan(works, m->second.At);
    if (JudgeDeletion(m->second.At, later.Newest, false) != DeletionVerdict::kKeep) {
      // The deletion stands: a copy from before it does not come back, and
      // a company still here is the deletion step's.
      if (!lo) ++in.rep.companiesKeptDeleted;
      return;
    }
    const Marker marker = m->second;
    keepAgainstDeletion(in, ruc, lo ? lo->values["razon_social"] : rec.BusinessName, marker, later, lo.has_value());
  }

  std::int64_t id = 0;
  std::string name = rec.BusinessName;
  if (lo) {
    id = lo->id;
    mergeCompany(in, *lo, rec, ruc);
    name = lo->values["razon_social"];
  } else {
    id = insertCompany(in, rec, ruc);
    if (id == 0) return;
  }

  // The company's year 0 means none was given; it goes with its chart's change.
  if (rec.Ejercicio != 0) {
    mergeYear(in, id, ruc, rec.Ejercicio, rec.PlanContable, "",
              RecordChange{recordChange(rec, "plan_contable").ChangedAt, "", ""});
  }
  for (const auto& e : rec.Exercises) {
    mergeYear(in, id, ruc, e.Ejercicio, e.PlanContable, e.CreatedAt, RecordChange{e.ChangedAt, "", e.Device});
  }
  mergeDeclarations(in, id, ruc, name, rec);
}

// ---- the account's results, notes and views ----

// The bundle's module results and notes, each taking the later change.
void importSnapshots(ImportRun& in, WorkspaceStore& ws, const std::vector<WorkspaceSnapshot>& snapshots) {
  for (const auto& s : snapshots) {
    if (s.Payload.empty()) {
      ++in.rep.skipped;
      continue;
    }
    auto payload = base::ParseJSON(s.Payload);
    // Coordinates outside the company/period form have no home here.
    if (!payload || !base::Ruc::Parse(s.RUC) || !base::ValidPeriod(base::NormalizePeriod(s.Period)) ||
        base::TrimSpace(s.ModuleKey).empty()) {
      ++in.rep.skipped;
      continue;
    }
    const SnapshotKey k = MakeSnapshotKey(in.clock, in.acct, s.RUC, base::NormalizePeriod(s.Period), s.ModuleKey);
    // A deleted company's results stay deleted with it.
    if (in.deleted.contains(k.ruc) && localCompany(in, k.ruc).first == 0) {
      ++in.rep.skipped;
      continue;
    }
    const std::string encoded = base::EncodeJSON(*payload);
    auto stored = ws.GetModuleSnapshot(in.ctx, in.acct, k.ruc, k.period, k.module);
    std::optional<RecordChange> local;
    bool same = false;
    if (stored) {
      local =
          readRecordChange(in, k.ruc, kSnapshotRecord, SnapshotRecordKey(k)).value_or(RecordChange{stored->UpdatedAt});
      auto storedJSON = base::ParseJSON(stored->Payload);
      same = storedJSON && base::EncodeJSON(*storedJSON) == encoded;
    }
    const RecordChange incoming = incomingChange(s.ChangedAt, s.UpdatedAt, s.SeenAt, s.Device);
    const RecordVerdict verdict = JudgeRecord(local ? &*local : nullptr, incoming, in.Device, same);
    if (verdict == RecordVerdict::kKeepLocal) {
      ++in.rep.snapshotsKeptLocal;
      continue;
    }
    std::string device = base::Trim(s.SourceDevice);
    if (device.empty()) device = "desktop";
    RecordChange written = incoming;
    if (!ParseTime(written.ChangedAt)) written.ChangedAt = FieldChangeTime(in.clock);
    if (!UpsertSnapshot(in.d, in.ctx, k, encoded, device, StoredTime(s.UpdatedAt, in.clock), written, false)) {
      ++in.rep.skipped;
      continue;
    }
    ++in.rep.snapshotsWritten;
    if (verdict == RecordVerdict::kTakeIncomingReplacingOwn && k.module == kNotesModule) {
      std::string name;
      if (auto st = in.Tx.Query(std::string("SELECT business_name FROM companies WHERE ruc = ? AND ") + kAccountMatch,
                                k.ruc, in.acct)) {
        if (auto row = st->Next(); row && *row) name = st->Text(0);
      }
      recordRecordReplacement(
          in, RecordReplacement{k.ruc, name, "nota", k.period, noteText(stored->Payload), noteText(encoded), ""});
    }
  }
}

// The bundle's saved views, each unless the local one is newer.
void importViews(ImportRun& in, WorkspaceStore& ws, const std::vector<SavedViewRecord>& views) {
  std::vector<SavedViewRecord> localViews;
  if (auto v = ws.ListWorkspaceViews(in.ctx, in.acct, "")) localViews = std::move(*v);
  for (const auto& v : views) {
    Json config = Embedded(v.Config);
    ViewKey k;
    std::string name, type, cfg;
    if (!ViewFields(in.acct, v.ModuleKey, v.ViewID, v.ViewName, v.ViewType, &config, k, name, type, cfg)) {
      ++in.rep.skipped;
      continue;
    }
    auto it = std::find_if(localViews.begin(), localViews.end(),
                           [&](const SavedViewRecord& l) { return l.ModuleKey == k.module && l.ViewID == k.id; });
    const RecordChange local{it != localViews.end() ? it->UpdatedAt : ""};
    if (it != localViews.end() &&
        JudgeRecord(&local, RecordChange{v.UpdatedAt}, in.Device, false) == RecordVerdict::kKeepLocal) {
      ++in.rep.viewsKeptLocal;
      continue;
    }
    if (UpsertView(in.d, in.ctx, k, name, type, cfg, StoredTime(v.UpdatedAt, in.clock))) {
      ++in.rep.viewsWritten;
    } else {
      ++in.rep.skipped;
    }
  }
}

}  // namespace

Result<ImportReport> WorkspaceStore::ImportAccountWorkspace(
    const base::Context& ctx, std::string_view account, const AccountWorkspaceBundle& bundle, const BundleKey* key,
    std::function<bool(std::string_view ruc)> deletionMustWait) {
  if (!store_ || !store_->DB()) return ImportReport{};
  const std::string acct = NormalizeAccount(account);
  QV_TRY(ValidateWorkspaceBundle(bundle, acct));

  // One transaction reads what the merge compares and writes what it
  // decides: nothing committed here meanwhile is undone.
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  QV_ASSIGN_OR_RETURN(std::string device, LocalDevice(tx.lease()));
  base::Clock& clock = *store_->TimeSource();
  ImportRun in{.ctx = ctx,
               .store = *store_,
               .d = *store_->DB(),
               .Tx = tx,
               .clock = clock,
               .protector = *store_->CredentialProtector(),
               .acct = acct,
               .start = base::FormatRFC3339Nano(clock.Now(), base::Zone::kUTC),
               .key = key,
               .canOpen = key != nullptr && key->Account() == acct && bundle.Seal && *bundle.Seal == key->Seal(),
               .hasSelected = false,
               .sealId = bundle.Seal ? SealId(*bundle.Seal) : std::string(),
               .Device = std::move(device),
               .deleted = {},
               .Works = {},
               .MustWait = std::move(deletionMustWait),
               .rep = {}};
  in.hasSelected = accountHasSelection(in);
  readMarkers(in, bundle.DeletedCompanies);
  collectIncomingWork(in, bundle);
  for (const auto& rec : bundle.Companies) importCompany(in, rec);
  applyDeletions(in);
  if (!in.rep.replaced.empty() || !in.rep.recordsReplaced.empty()) {
    // The newest replacements are what a person may still look for.
    (void)in.Tx.Exec(
        "DELETE FROM company_sync_replacements WHERE account_username = ? AND id NOT IN (SELECT id FROM "
        "company_sync_replacements WHERE account_username = ? ORDER BY id DESC LIMIT 200)",
        acct, acct);
  }
  importSnapshots(in, *this, bundle.Snapshots);
  importViews(in, *this, bundle.SavedViews);
  QV_TRY(tx.Commit());
  return std::move(in.rep);
}

Result<ImportReport> WorkspaceStore::ApplyWaitingDeletions(const base::Context& ctx, std::string_view account,
                                                           std::function<bool(std::string_view)> deletionMustWait) {
  // A merge of nothing: only this device's markers meet its companies.
  return ImportAccountWorkspace(ctx, account, AccountWorkspaceBundle{}, nullptr, std::move(deletionMustWait));
}

Result<bool> WorkspaceStore::MergePulledWorkspace(const base::Context& ctx, std::string_view account,
                                                  const Json& answer, ImportReport* report,
                                                  std::function<bool(std::string_view ruc)> deletionMustWait) {
  if (!answer.is_object()) return Fail(base::ErrorKind::kUnavailable, "respuesta del servidor central inválida");
  // A refusal is no empty workspace: the push that follows would replace
  // the account's copy.
  if (auto ok = answer.find("success"); ok != answer.end() && ok->is_boolean() && !ok->get<bool>()) {
    return Fail(base::ErrorKind::kUnavailable, "el servidor central rechazó la consulta del espacio de trabajo");
  }
  auto it = answer.find("workspace");
  if (it == answer.end() || it->is_null()) return false;
  const std::string acct = NormalizeAccount(account);
  QV_ASSIGN_OR_RETURN(auto bundle, ParseWorkspaceBundle(*it, acct));
  auto key = DefaultBundleKeyring().Get(acct);
  QV_ASSIGN_OR_RETURN(auto rep, ImportAccountWorkspace(ctx, acct, bundle, key.get(), std::move(deletionMustWait)));
  if (report != nullptr) *report = std::move(rep);
  return true;
}

namespace {

// The account's replacements not yet shown, of company fields or of records
// (notes and marks), oldest first; they are marked shown. Columns read:
// ruc, business_name, field, record, period, replaced_value, value,
// replaced_at, from 0.
template <class Row, class Read>
Result<std::vector<Row>> takeReplacements(db::Database& d, const base::Context& ctx, const std::string& acct,
                                          bool records, Read read) {
  std::vector<Row> out;
  QV_ASSIGN_OR_RETURN(auto lease, d.Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  std::int64_t last = 0;
  {
    QV_ASSIGN_OR_RETURN(auto st, tx.Query("SELECT id, ruc, business_name, field, record, period, replaced_value, "
                                          "value, replaced_at FROM company_sync_replacements WHERE account_username = "
                                          "? AND reported = 0 AND (record <> '') = ? ORDER BY id",
                                          acct, records));
    for (;;) {
      QV_ASSIGN_OR_RETURN(bool row, st.Next());
      if (!row) break;
      last = st.Int(0);
      out.push_back(read(st, 1));
    }
  }
  if (last == 0) return out;
  QV_TRY(tx.Exec(
      "UPDATE company_sync_replacements SET reported = 1 WHERE account_username = ? AND (record <> '') = ? AND id <= ?",
      acct, records, last));
  QV_TRY(tx.Commit());
  return out;
}

}  // namespace

Result<std::vector<FieldReplacement>> WorkspaceStore::TakeNewReplacements(const base::Context& ctx,
                                                                          std::string_view account) {
  if (!store_ || !store_->DB()) return std::vector<FieldReplacement>{};
  return takeReplacements<FieldReplacement>(
      *store_->DB(), ctx, NormalizeAccount(account), false, [](db::Stmt& st, int c) {
        const SyncedField* f = FindSyncedField(st.Text(c + 2));
        return FieldReplacement{
            st.Text(c),     st.Text(c + 1), st.Text(c + 2), f != nullptr ? std::string(f->Label) : st.Text(c + 2),
            st.Text(c + 5), st.Text(c + 6), st.Text(c + 7)};
      });
}

Result<std::vector<RecordReplacement>> WorkspaceStore::TakeNewRecordReplacements(const base::Context& ctx,
                                                                                 std::string_view account) {
  if (!store_ || !store_->DB()) return std::vector<RecordReplacement>{};
  return takeReplacements<RecordReplacement>(
      *store_->DB(), ctx, NormalizeAccount(account), true, [](db::Stmt& st, int c) {
        return RecordReplacement{st.Text(c),     st.Text(c + 1), st.Text(c + 3), st.Text(c + 4),
                                 st.Text(c + 5), st.Text(c + 6), st.Text(c + 7)};
      });
}

}  // namespace qv::company
